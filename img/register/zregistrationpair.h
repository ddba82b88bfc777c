// The registration of one image pair as the tasks run it: both images brought to one intensity
// scale (background and bright foreground suppressed), smoothed plane by plane, and registered by a
// transform, metric and optimiser chosen by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "img/core/voxeltype.h"
#include "img/transform/zimagetransform.h"

namespace vorn {

// One image of a pair in double (x fastest, then y, then z), with the bounds that decide its
// contrast and the common intensity scale. The bounds start as the smallest and largest number read
// (NaN changes neither) and then change only by the preparation rules, never from the values.
struct RegistrationImage
{
  std::vector<double> values;
  double lower = std::numeric_limits<double>::max();
  double upper = -std::numeric_limits<double>::max();

  // False for a constant image, and for one without voxels or without a number.
  bool hasContrast() const { return lower < upper; }
};

// The count voxels at `voxels` as a RegistrationImage.
template <VoxelValue T>
RegistrationImage registrationImage(const T* voxels, std::size_t count)
{
  RegistrationImage image;
  image.values.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double v = static_cast<double>(voxels[i]);
    image.values[i] = v;
    // NaN passes neither comparison.
    if (v < image.lower)
      image.lower = v;
    if (v > image.upper)
      image.upper = v;
  }
  return image;
}

// The foreground of an image as its task measured it: the median and the sample standard deviation
// of its voxels above zero.
struct RegistrationForeground
{
  double median = 0.0;
  double stdDev = 0.0;
};

// What a task chooses for its pairs.
struct RegistrationPairSettings
{
  // Voxels on the background side of the foreground median become the pair's common extreme.
  bool removeBackground = true;
  // Voxels beyond median +- 3 sd on the foreground side are clipped to that limit.
  bool removeHighForeground = true;
  // Dark objects on a bright background: the two rules above look the other way.
  bool brightBackground = false;
  // Smoothing, warps and metric on the scheduler's threads.
  bool useMultithreading = true;
  // Resolution levels (0 counts as 1).
  std::uint64_t numScales = 1;
  QString metric;
  QString transform;
  QString optimizer;
  // The metric and transform names the task accepts, each a subset of the registration's tables;
  // empty accepts every name of the table.
  std::vector<std::string_view> metrics;
  std::vector<std::string_view> transforms;
};

struct RegistrationPairResult
{
  // The final cost of the finest level's solve.
  double cost = 0.0;
  // The registered transform: it maps positions of the fixed image's grid to the moving image.
  std::unique_ptr<ZImageTransform> transform;
};

class KelpRegistration;
class ZRegistrationNumericDiffCostFunction;

// The options registerImagePair runs its registrations with, beyond what the task's settings
// give: the overlap-only metric (m_maskOutside), the one-pass gradient (m_linearGradient), the
// phase-correlation start, a step tolerance of a thousandth of a voxel and levels down to 256
// voxels a side.
void usePairRegistrationOptions(KelpRegistration& registration, ZRegistrationNumericDiffCostFunction& cost);

// Registers `moving` onto `fixed`, both width x height x depth. In order: background removal and
// high-foreground clipping by each image's foreground and the settings; a common affine map of both
// images' bounds to [0, 1]; Gaussian smoothing of every plane (sigma 2.5, 11 taps, zero padding,
// never across z); then the metric, the transform (2-D for one plane, 3-D otherwise, centred at half
// the extents, sampling Linear with Clamp edges) and the optimiser by name, and the multi-resolution
// registration from the identity. Returns nothing when either image has no contrast before or after
// the preparation; the names are judged only after the preparation: a name outside its table or the
// task's list fails the check "impossible metric type selection", "impossible transform type
// selection" or "impossible optimizer type selection". NaN voxels take no part in the metric; a cost
// that is not finite at the start or the end of a solve throws ZException naming the pair by `name`
// (KelpRegistration::run), and so does a 2-D result that stretches or shrinks a direction by more
// than 1.25 ("Registration of {name} failed: the transform found scales by {} and {}, beyond the
// factor 1.25 a registration accepts"). The solve starts from the phase-correlation shift of the
// coarsest level where that lowers the cost. Holds both images and their smoothed copies.
std::optional<RegistrationPairResult> registerImagePair(RegistrationImage fixed, RegistrationImage moving,
                                                        const RegistrationForeground& fixedForeground,
                                                        const RegistrationForeground& movingForeground,
                                                        std::size_t width, std::size_t height, std::size_t depth,
                                                        const RegistrationPairSettings& settings, std::string name);

}  // namespace vorn
