#include "img/register/zregistrationpair.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/SVD>
#include <fmt/format.h>
#include <QLatin1String>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/match/zimagemetric.h"
#include "img/register/kelpregistration.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"
#include "img/transform/zimagematrix2dtransform.h"

namespace vorn {

namespace {

// Values strictly below (dark) or above (bright) the background level become the common extreme.
void removeBackground(RegistrationImage& image, double level, double extreme, bool bright)
{
  for (double& v : image.values)
    if (bright ? v > level : v < level)
      v = extreme;
  (bright ? image.upper : image.lower) = extreme;
}

// Values beyond level +- 3 sd are clipped to that limit. A NaN sd (one foreground voxel) gives a
// NaN limit: no value compares beyond it, and fmin/fmax keep the bound.
void clipHighForeground(RegistrationImage& image, double level, double sd, bool bright)
{
  if (bright) {
    const double limit = level - 3.0 * sd;
    for (double& v : image.values)
      if (v < limit)
        v = limit;
    image.lower = std::fmax(image.lower, limit);
  } else {
    const double limit = level + 3.0 * sd;
    for (double& v : image.values)
      if (v > limit)
        v = limit;
    image.upper = std::fmin(image.upper, limit);
  }
}

// Both images through the preparation rules and one affine map to [0, 1]; false when either has no
// contrast left.
bool prepareIntensities(RegistrationImage& fixed, RegistrationImage& moving, const RegistrationForeground& fixedFg,
                        const RegistrationForeground& movingFg, const RegistrationPairSettings& settings)
{
  const bool bright = settings.brightBackground;
  if (settings.removeBackground) {
    const double extreme = bright ? std::max(fixed.upper, moving.upper) : std::min(fixed.lower, moving.lower);
    removeBackground(fixed, fixedFg.median, extreme, bright);
    removeBackground(moving, movingFg.median, extreme, bright);
  }
  if (settings.removeHighForeground) {
    clipHighForeground(fixed, fixedFg.median, fixedFg.stdDev, bright);
    clipHighForeground(moving, movingFg.median, movingFg.stdDev, bright);
  }
  if (!fixed.hasContrast() || !moving.hasContrast())
    return false;
  // One map for both images, so a value means the same intensity in each.
  const double lo = std::min(fixed.lower, moving.lower);
  const double scale = 1.0 / (std::max(fixed.upper, moving.upper) - lo);
  for (RegistrationImage* image : {&fixed, &moving})
    for (double& v : image->values)
      v = (v - lo) * scale;
  return true;
}

// Voxels of a plane within this distance of its border mix the smoothing's padding in (11 taps).
constexpr std::size_t kSmoothingReach = 5;

// Every plane's border band, whose smoothed values the padding made up, takes the value of the
// nearest voxel inside it: an edge that moves with the image, not a step at the grid's border.
void extendInnerValues(double* plane, std::size_t width, std::size_t height)
{
  const std::size_t b = kSmoothingReach;
  for (std::size_t y = b; y < height - b; ++y) {
    double* row = plane + y * width;
    std::fill(row, row + b, row[b]);
    std::fill(row + width - b, row + width, row[width - b - 1]);
  }
  for (std::size_t y = 0; y < b; ++y) {
    std::copy_n(plane + b * width, width, plane + y * width);
    std::copy_n(plane + (height - b - 1) * width, width, plane + (height - 1 - y) * width);
  }
}

// Plane by plane, never across z. Planes wider and higher than the smoothing's reach on both
// sides are padded with NaN: the fixed image's border band is then missing (the metric leaves it
// out) and the moving image's takes its inner values (extendInnerValues). Smaller planes are padded
// with 0.
std::vector<double> smoothPlanes(const std::vector<double>& values, std::size_t width, std::size_t height,
                                 std::size_t depth, bool useMultithreading, bool moving)
{
  std::vector<double> smoothed(values.size(), 0.0);
  const std::size_t plane = width * height;
  const bool band = width > 2 * kSmoothingReach && height > 2 * kSmoothingReach;
  const double pad = band ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  for (std::size_t z = 0; z < depth; ++z) {
    smoothForRegistration(values.data() + z * plane, width, height, 2.5, 2.5, smoothed.data() + z * plane, pad,
                          useMultithreading);
    if (band && moving)
      extendInnerValues(smoothed.data() + z * plane, width, height);
  }
  return smoothed;
}

// A registered 2-D matrix whose linear part stretches or shrinks some direction by more than this
// factor is refused: sections (and channels) differ by small distortions, so a scale far from 1
// is a solve that ran off (a stack of mild affine steps gave scales of 2.6 to 3.5 that way).
constexpr double kStretchLimit = 1.25;

// Refuses a result whose 2x2 linear part has a singular value outside [1 / limit, limit].
void checkStretch(const ZImageTransform& transform, const std::string& name)
{
  const auto* matrix2D = dynamic_cast<const ZImageMatrix2DTransform*>(&transform);
  if (!matrix2D)
    return;
  const Eigen::Matrix2d linear = matrix2D->matrix().topLeftCorner<2, 2>();
  const Eigen::Vector2d sv = Eigen::JacobiSVD<Eigen::Matrix2d>(linear).singularValues();
  if (!(sv[0] <= kStretchLimit && sv[1] >= 1.0 / kStretchLimit))
    throw ZException(fmt::format("Registration of {} failed: the transform found scales by {} and {}, beyond the "
                                 "factor {} a registration accepts",
                                 name, sv[0], sv[1], kStretchLimit));
}

// Smoothing with one isotropic kernel commutes with rotations and shifts but not with scaling or
// shear: for transforms that scale, the optimum on the smoothed planes lies off the one on the
// planes themselves (by about a hundredth of a voxel at scales 10 % off 1), and a stack of
// sections adds those up.
bool scales(const ZImageTransform& transform)
{
  return dynamic_cast<const ZImageAffine2DTransform*>(&transform) ||
         dynamic_cast<const ZImageSimilarity2DTransform*>(&transform);
}

// A step shorter than this ends the refinement on the unsmoothed planes: it starts at the optimum
// of the smoothed ones, a small fraction of a voxel away.
constexpr double kRefinementStepTolerance = 1e-4;

bool accepted(const QString& name, const std::vector<std::string_view>& names)
{
  return names.empty() || std::any_of(names.begin(), names.end(), [&](std::string_view n) {
           return name == QLatin1String(n.data(), static_cast<qsizetype>(n.size()));
         });
}

}  // namespace

void usePairRegistrationOptions(KelpRegistration& registration, ZRegistrationNumericDiffCostFunction& cost)
{
  cost.m_maskOutside = true;
  cost.m_linearGradient = true;
  registration.m_startFromPhaseCorrelation = true;
  // A thousandth of a voxel is far below what sections or channels that differ can tell apart.
  registration.m_optimizer.m_stepTolerance = 0.001;
  // The first solve (the longest) on planes of at most 256 voxels a side; finer levels refine.
  registration.m_coarsestExtent = 256;
}

std::optional<RegistrationPairResult> registerImagePair(RegistrationImage fixed, RegistrationImage moving,
                                                        const RegistrationForeground& fixedForeground,
                                                        const RegistrationForeground& movingForeground,
                                                        std::size_t width, std::size_t height, std::size_t depth,
                                                        const RegistrationPairSettings& settings, std::string name)
{
  if (!fixed.hasContrast() || !moving.hasContrast())
    return std::nullopt;
  if (!prepareIntensities(fixed, moving, fixedForeground, movingForeground, settings))
    return std::nullopt;
  std::vector<double> smoothedFixed =
    smoothPlanes(fixed.values, width, height, depth, settings.useMultithreading, false);
  std::vector<double> smoothedMoving =
    smoothPlanes(moving.values, width, height, depth, settings.useMultithreading, true);

  VORN_CHECK(accepted(settings.metric, settings.metrics), "impossible metric type selection");
  ZImageMetric metric;
  metric.type = registrationMetricType(settings.metric);
  VORN_CHECK(accepted(settings.transform, settings.transforms), "impossible transform type selection");
  RegistrationPairResult result;
  result.transform = createRegistrationTransform(settings.transform, width, height, depth);
  const bool refine = scales(*result.transform);
  if (!refine) {
    fixed = {};
    moving = {};
  }

  ZRegistrationNumericDiffCostFunction cost;
  cost.m_metric = &metric;
  cost.m_relativeStep = 1e-6;
  Kelp fixedImg;
  fixedImg.wrapDoubleData(smoothedFixed.data(), width, height, depth);
  Kelp movingImg;
  movingImg.wrapDoubleData(smoothedMoving.data(), width, height, depth);
  KelpRegistration registration;
  usePairRegistrationOptions(registration, cost);
  registration.setOptimizer(settings.optimizer);
  registration.m_useMultithreading = settings.useMultithreading;
  registration.m_costFunction = &cost;
  registration.m_numScales = std::max<std::uint64_t>(settings.numScales, 1);
  registration.m_transform = result.transform.get();
  registration.m_fixedImg = &fixedImg;
  registration.m_movingImg = &movingImg;
  registration.m_name = name;
  // Pairs are compared by the cost on the smoothed planes, whatever the refinement does.
  result.cost = registration.run();
  if (refine) {
    LOG(INFO) << "  Refinement on the unsmoothed planes";
    fixedImg.wrapDoubleData(fixed.values.data(), width, height, depth);
    movingImg.wrapDoubleData(moving.values.data(), width, height, depth);
    // One level from the transform as the main solve left it, with a finer stop.
    registration.m_startFromPhaseCorrelation = false;
    registration.m_coarsestExtent = 0;
    registration.m_numScales = 1;
    registration.m_optimizer.m_stepTolerance = kRefinementStepTolerance;
    registration.run();
  }
  checkStretch(*result.transform, name);
  return result;
}

}  // namespace vorn
