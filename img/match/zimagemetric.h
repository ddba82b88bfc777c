// The image-pair metrics that registration minimises (mean differences, mean squared
// differences, log absolute differences, negated normalised cross-correlation), over two voxel
// buffers of any pair of the ten voxel types.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"

namespace vorn {

class Kelp;

// clang-format off
#define VORN_IMAGE_METRIC_TYPE_LIST(V_)                                                                   \
  V_(MeanDifferences, 0) V_(MeanSquaredDifferences, 1) V_(LogAbsoluteDifferences, 2)                      \
  V_(NormalizedCrossCorrelation, 3) V_(NormalizedMutualInformation, 4)
// clang-format on
VORN_DEFINE_ENUM(ZImageMetricType, std::int32_t, VORN_IMAGE_METRIC_TYPE_LIST)

// The settings record of a metric evaluation; the metric only reads it.
struct ZImageMetric
{
  ZImageMetricType type = ZImageMetricType::MeanSquaredDifferences;
  // Read by no metric kind; every place that builds a record sets these values.
  std::int64_t reservedCount = 128;
  double reservedLow = 0.0;
  double reservedHigh = -2.0;
  // The sum runs as a parallel reduction over fixed-size blocks of voxels.
  bool useMultithreading = true;
  // The buffers mark voxels without data by NaN (a registration's borders and the outside of its
  // moving image): the masked evaluation runs at once instead of after a plain pass.
  bool maskNaN = false;
};

// The reduction body of evaluateMetric: one block of voxel indices adds its terms to `sum`.
template <VoxelValue TFixed, VoxelValue TMoving>
struct EvaluateMetricForOneBlock
{
  const TFixed* fixed = nullptr;
  const TMoving* moving = nullptr;
  double numVoxels = 0.0;
  ZImageMetricType type = ZImageMetricType::MeanDifferences;
  double fixedMean = 0.0;
  double movingMean = 0.0;
  double fixedStd = 0.0;
  double movingStd = 0.0;
  double sum = 0.0;

  EvaluateMetricForOneBlock() = default;
  EvaluateMetricForOneBlock(const EvaluateMetricForOneBlock& other, tbb::split)
    : EvaluateMetricForOneBlock(other)
  {
    sum = 0.0;
  }
  EvaluateMetricForOneBlock(const EvaluateMetricForOneBlock&) = default;

  // Adds the terms of voxels b .. e - 1, in increasing order, to sum.
  void operator()(const tbb::blocked_range<std::size_t>& range);
  void join(const EvaluateMetricForOneBlock& other) { sum = other.sum + sum; }
};

namespace detail {
// evaluateMetric with the moving voxel type given at run time: one instance per fixed voxel type,
// each holding the typed bodies of the ten moving types. Throws "Unsupported image type {} with {}
// bytes per voxel" for a moving type outside the ten.
template <VoxelValue TFixed>
double evaluateMetricForFixed(const ZImageMetric& metric, const TFixed* fixed, VoxelFormat movingFormat,
                              std::uint64_t movingBytesPerVoxel, const void* moving, std::size_t width,
                              std::size_t height, std::size_t depth);
// Throws ZException "image metric {} is not implemented" unless type is one of kinds 0 to 3.
void checkImplementedMetric(ZImageMetricType type);
}  // namespace detail

// The metric of type metric.type over the width x height x depth voxels of both buffers, voxel i
// against voxel i, every voxel read as a double first:
//   MeanDifferences: sum of (f - m) / n (the signed mean, fixed minus moving);
//   MeanSquaredDifferences: sum of (f - m)^2 / n;
//   LogAbsoluteDifferences: sum of ln(|f - m| + 1) / n;
//   NormalizedCrossCorrelation: minus the Pearson correlation with population deviations, 0.0
//   when either buffer has deviation 0 (then no pass over the voxels runs).
// Voxels where either buffer holds NaN take no part (masked, as missing voxels): the metric is that
// of the other voxels, n their count, and it is NaN when no voxel is left. The masked evaluation
// sums the terms undivided with their count in one pass (kind 3: the count and the sums, then the
// squared and cross deviations) and divides once; it runs after a plain pass whose result is NaN,
// or at once with maskNaN, so buffers without NaN keep the plain path's bits unless maskNaN is set.
// Each term is divided by n before it is added. With useMultithreading the voxels are summed in
// blocks whose bounds depend on n only, joined in a fixed tree, so the result is the same for any
// thread count; serially the terms are added in voxel order (the two agree up to rounding, and
// exactly when n fits one block). n = 0 gives 0.0 for kinds 0 to 2 and throws the statistics check
// "At least one sample is required" for kind 3. Kind 4 (NormalizedMutualInformation) and values
// outside the enumeration have no computation and throw ZException "image metric {} is not
// implemented" before any voxel is read. Reads each buffer once in its own voxel type (kind 3: two
// more passes for the means and deviations); allocates nothing per voxel.
template <VoxelValue TFixed, VoxelValue TMoving>
double evaluateMetric(const ZImageMetric& metric, const TFixed* fixed, const TMoving* moving, std::size_t width,
                      std::size_t height, std::size_t depth)
{
  return detail::evaluateMetricForFixed<TFixed>(metric, fixed, VoxelTraits<TMoving>::format,
                                                VoxelTraits<TMoving>::bytes, moving, width, height, depth);
}

// evaluateMetric for the voxel types of two images: channel 0 at time point 0 of each, over the
// fixed image's width x height x depth voxels. The moving image needs the same three extents, else
// ZException "evaluateMetric requires same size img as input: fixed <{}>, moving <{}>"; an empty
// image gives "evaluateMetric requires non-empty imgs as input: fixed <{}>, moving <{}>"; both, and a
// voxel type outside the ten, throw before any voxel is read.
double evaluateMetric(const ZImageMetric& metric, const Kelp& fixedImg, const Kelp& movingImg);

#define VORN_METRIC_EXTERN_(T, Format, Bytes)                                                                          \
  extern template double detail::evaluateMetricForFixed<T>(const ZImageMetric&, const T*, VoxelFormat, std::uint64_t,  \
                                                           const void*, std::size_t, std::size_t, std::size_t);
VORN_FOR_EACH_VOXEL_TYPE(VORN_METRIC_EXTERN_)
#undef VORN_METRIC_EXTERN_

}  // namespace vorn
