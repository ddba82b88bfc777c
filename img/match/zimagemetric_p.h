// The typed bodies of the image-pair metrics, instantiated per fixed voxel type in
// zimagemetricpairs{1,2,4,8}.cpp (by the fixed type's size, so the 100 pairs build in parallel).
#pragma once

#include <cmath>
#include <tuple>

#include <tbb/partitioner.h>

#include "img/match/zimagemetric.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {

// Voxels per leaf of the parallel reduction at most: the leaves are made by halving [0, n) until
// no part is longer, so they depend on n alone.
inline constexpr std::size_t kMetricBlockVoxels = std::size_t(1) << 15;

template <VoxelValue TFixed, VoxelValue TMoving>
void EvaluateMetricForOneBlock<TFixed, TMoving>::operator()(const tbb::blocked_range<std::size_t>& range)
{
  const std::size_t b = range.begin(), e = range.end();
  const double n = numVoxels;
  double s = sum;
  switch (type) {
    case ZImageMetricType::MeanDifferences:
      for (std::size_t i = b; i < e; ++i)
        s = s + (static_cast<double>(fixed[i]) - static_cast<double>(moving[i])) / n;
      break;
    case ZImageMetricType::MeanSquaredDifferences:
      for (std::size_t i = b; i < e; ++i) {
        const double d = static_cast<double>(fixed[i]) - static_cast<double>(moving[i]);
        s = s + (d * d) / n;
      }
      break;
    case ZImageMetricType::LogAbsoluteDifferences:
      for (std::size_t i = b; i < e; ++i)
        s = s + std::log(std::fabs(static_cast<double>(fixed[i]) - static_cast<double>(moving[i])) + 1.0) / n;
      break;
    case ZImageMetricType::NormalizedCrossCorrelation: {
      const double r = 1.0 / ((fixedStd * n) * movingStd);
      for (std::size_t i = b; i < e; ++i)
        s = s - ((static_cast<double>(fixed[i]) - fixedMean) * (static_cast<double>(moving[i]) - movingMean)) * r;
      break;
    }
    default:
      break;
  }
  sum = s;
}

namespace detail {

template <VoxelValue TFixed, VoxelValue TMoving>
double evaluateMetricTyped(const ZImageMetric& metric, const TFixed* fixed, const TMoving* moving, std::size_t n)
{
  EvaluateMetricForOneBlock<TFixed, TMoving> body;
  body.fixed = fixed;
  body.moving = moving;
  body.numVoxels = static_cast<double>(n);
  body.type = metric.type;
  if (metric.type == ZImageMetricType::NormalizedCrossCorrelation) {
    std::tie(body.fixedMean, body.fixedStd) = meanAndStd(fixed, fixed + n);
    std::tie(body.movingMean, body.movingStd) = meanAndStd(moving, moving + n);
    if (body.fixedStd == 0.0 || body.movingStd == 0.0)
      return 0.0;
  }
  if (metric.useMultithreading)
    tbb::parallel_deterministic_reduce(tbb::blocked_range<std::size_t>(0, n, kMetricBlockVoxels), body,
                                       tbb::simple_partitioner());
  else
    body(tbb::blocked_range<std::size_t>(0, n));
  return body.sum;
}

template <VoxelValue TFixed>
double evaluateMetricForFixed(const ZImageMetric& metric, const TFixed* fixed, VoxelFormat movingFormat,
                              std::uint64_t movingBytesPerVoxel, const void* moving, std::size_t width,
                              std::size_t height, std::size_t depth)
{
  checkImplementedMetric(metric.type);
  const std::size_t n = width * height * depth;
  return dispatchVoxel(movingFormat, movingBytesPerVoxel, [&](auto tag) {
    using TMoving = typename decltype(tag)::type;
    return evaluateMetricTyped(metric, fixed, static_cast<const TMoving*>(moving), n);
  });
}

}  // namespace detail

}  // namespace vorn

#define VORN_METRIC_INSTANCE_(T)                                                                                       \
  template double vorn::detail::evaluateMetricForFixed<T>(const vorn::ZImageMetric&, const T*, vorn::VoxelFormat,      \
                                                          std::uint64_t, const void*, std::size_t, std::size_t,        \
                                                          std::size_t);
