// The registration cost that the gradient solver minimises: the moving image warped onto the fixed
// image's grid by a transform, compared with the fixed image by an image-pair metric, and its
// gradient by forward differences; with the names by which callers choose metric and transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "img/core/kelp.h"
#include "img/core/voxeltype.h"
#include "img/match/zimagemetric.h"
#include "img/transform/zimagetransform.h"

class QString;

namespace vorn {

// What the optimiser sees of a cost: a value and a gradient over the parameters of m_transform.
// The fields are set by the registration driver (transform, images) and by the caller that builds
// the cost; none of them is owned, and all must outlive every evaluation.
class ZRegistrationCostFunction
{
public:
  virtual ~ZRegistrationCostFunction();

  // Stores value in m_useMultithreading (a subclass passes it on to what it computes with).
  virtual void setUseMultithreading(bool value);
  // Writes the cost at parameters (numParameters() values) into *cost and, when gradient is not
  // null, numParameters() partial derivatives into gradient. Returns true; failures are thrown.
  virtual bool evaluate(const double* parameters, double* cost, double* gradient) = 0;
  // Fixes what the values compare for a solve that starts at parameters (null: nothing fixed, as
  // at construction), so that the cost is one continuous function during the solve. Returns
  // whether that changed what the values compare. The base fixes nothing and returns false.
  virtual bool freezeAt(const double* parameters);

  // m_transform's number of parameters, 0 while no transform is set.
  std::size_t numParameters() const;

  // The transform whose parameter vector is the cost's parameter vector.
  ZImageTransform* m_transform = nullptr;
  const Kelp* m_fixedImg = nullptr;
  const Kelp* m_movingImg = nullptr;
  bool m_useMultithreading = true;
};

// The cost of the metric m_metric between the fixed image (one channel, one time point) and the
// first channel at the first time point of the moving image warped onto the fixed grid by
// m_transform with its own sampling settings: 2-D transforms warp the moving image's first plane,
// 3-D transforms its volume. Each value stores the parameters in the transform, warps into a
// one-channel image of the fixed extents in the moving voxel type and evaluates the metric on the
// two buffers in their own voxel types (any of the 100 type pairs). That image is kept from value
// to value (made anew when the extents or the moving type change) and freed with the cost: a
// fresh plane per value would spend a large share of each value on page faults. The gradient is
// a forward difference per parameter with step |p[i]| * m_relativeStep, or, where that is 0, the
// mean of |p[j]| * m_relativeStep over all parameters (m_relativeStep itself when that is 0 too):
// n + 1 values for n parameters. After a gradient the transform holds the last perturbed vector.
// Not re-entrant: one cost serves one solve on one thread; the parallelism is inside each value.
class ZRegistrationNumericDiffCostFunction : public ZRegistrationCostFunction
{
public:
  // Also sets the transform's and the metric settings' multithreading flags when they are set.
  void setUseMultithreading(bool value) override;
  // Throws the failed check "Metric or Transform is not set" without metric or transform, and
  // "Unsupported image type {} with {} bytes per voxel" for an image (fixed first) of another type.
  bool evaluate(const double* parameters, double* cost, double* gradient) override;

  // With m_maskOutside, a float moving image and the transform's Clamp sampling: the fixed voxels
  // whose position at those parameters falls outside the moving image take no part in the values
  // until the next freeze (the moving image is warped there with NaN outside, and the metric masks
  // the NaN voxels of that warp), unless that leaves out half of the grid or more (then nothing is
  // left out: a solve could otherwise shrink the overlap to where the images happen to agree);
  // returns whether the set of voxels left out changed. Left as it is, the
  // set would change with the parameters, and every voxel crossing the edge would add a jump to
  // the cost, which spoils forward differences and line searches alike.
  bool freezeAt(const double* parameters) override;

  ZImageMetric* m_metric = nullptr;
  double m_relativeStep = 1e-6;
  // See freezeAt: the parts of the grid that the moving image does not cover pull the result
  // nowhere, where the Clamp edges (streaks of edge voxels) pull it towards the identity.
  bool m_maskOutside = false;
  // Where linearRegistrationCost serves the pair (2-D matrix transforms sampling Linear with Clamp
  // edges, double images): value and gradient in one pass, the gradient from each sample's bilinear
  // gradient instead of a forward difference per parameter (about n + 1 times fewer warps and
  // metric terms). The transform then holds the parameters evaluated, not the last perturbed ones.
  bool m_linearGradient = false;

private:
  // The warped moving image of the last value.
  Kelp m_warpedImg;
  // The warp that fixed the voxels left out (NaN), or empty.
  Kelp m_frozenImg;
};

// The metric kind of a name, compared exactly: "Mean Differences" 0, "Mean Squared Differences" 1,
// "Log Absolute Differences" 2, "Normalized Cross-Correlation" 3, "Normalized Mutual Information"
// 4 (which has no computation: evaluating it throws). Any other name fails the check with
// "impossible metric type selection".
ZImageMetricType registrationMetricType(const QString& name);

// A new transform of a name, compared exactly, at its identity parameters: "YTranslation",
// "Translation", "Rigid", "Similarity" and "Affine" give the 2-D classes for depth 1;
// "Translation" and "Rigid" the 3-D classes for depth 2 or more. The rigid, similarity and affine
// transforms rotate about (width, height[, depth]) x 0.5. The sampling is Linear, no filling
// outside, boundary mode Clamp, fill value 0. Any other name (or a 2-D-only name for a volume)
// fails the check with "impossible transform type selection".
std::unique_ptr<ZImageTransform> createRegistrationTransform(const QString& name, std::uint64_t width,
                                                             std::uint64_t height, std::uint64_t depth);

namespace detail {
// The value of the cost for a fixed image of voxel type TFixed: dispatches on the moving image's
// voxel type to the pair evaluator of (TFixed, moving type). Instances by the fixed type's size in
// zregistrationpairs{1,2,4,8}.cpp.
template <VoxelValue TFixed>
double registrationValueForFixed(const ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                                 const Kelp& movingImg, Kelp& warped, const Kelp* missing);
}  // namespace detail

#define VORN_REGISTRATION_EXTERN_(T, Format, Bytes)                                                                    \
  extern template double detail::registrationValueForFixed<T>(const ZImageTransform&, const ZImageMetric&,             \
                                                              const Kelp&, const Kelp&, Kelp&, const Kelp*);
VORN_FOR_EACH_VOXEL_TYPE(VORN_REGISTRATION_EXTERN_)
#undef VORN_REGISTRATION_EXTERN_

}  // namespace vorn
