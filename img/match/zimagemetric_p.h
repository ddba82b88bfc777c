// The typed bodies of the image-pair metrics, instantiated per fixed voxel type in
// zimagemetricpairs{1,2,4,8}.cpp (by the fixed type's size, so the 100 pairs build in parallel).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>

#include <tbb/partitioner.h>

#include "img/core/zparallel.h"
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
void sumMetricTerms(EvaluateMetricForOneBlock<TFixed, TMoving>& body, std::size_t n, bool useMultithreading)
{
  if (useMultithreading)
    tbb::parallel_deterministic_reduce(tbb::blocked_range<std::size_t>(0, n, kMetricBlockVoxels), body,
                                       tbb::simple_partitioner());
  else
    body(tbb::blocked_range<std::size_t>(0, n));
}

// Partial sums of the masked evaluation over one block: the count of voxels where neither buffer
// holds NaN and three sums over them.
struct MaskedSums
{
  double count = 0.0;
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;

  friend MaskedSums operator+(const MaskedSums& x, const MaskedSums& y)
  {
    return {x.count + y.count, x.a + y.a, x.b + y.b, x.c + y.c};
  }
};

// The MaskedSums of sums(f, m, partial) over the voxels where neither value is NaN (f and m read as
// double), in blocks of kMetricBlockVoxels joined in a fixed tree in parallel, in voxel order
// serially.
template <VoxelValue TFixed, VoxelValue TMoving, class Add>
MaskedSums maskedSums(const TFixed* fixed, const TMoving* moving, std::size_t n, bool useMultithreading, Add add)
{
  const auto block = [&](std::uint64_t begin, std::uint64_t count) {
    MaskedSums r;
    for (std::uint64_t i = begin; i < begin + count; ++i) {
      const double f = static_cast<double>(fixed[i]);
      const double m = static_cast<double>(moving[i]);
      if (f != f || m != m)
        continue;
      r.count = r.count + 1.0;
      add(f, m, r);
    }
    return r;
  };
  if (!useMultithreading)
    return block(0, n);
  return deterministicReduce(n, kMetricBlockVoxels, MaskedSums{}, block,
                             [](const MaskedSums& x, const MaskedSums& y) { return x + y; });
}

// The metric over the voxels where neither buffer holds NaN, n their count: the undivided sum of
// the terms over n (kind 3: minus the Pearson correlation of those voxels, 0 when either side is
// constant over them). No such voxel gives NaN.
template <VoxelValue TFixed, VoxelValue TMoving>
double evaluateMaskedMetric(const ZImageMetric& metric, const TFixed* fixed, const TMoving* moving, std::size_t n)
{
  const bool mt = metric.useMultithreading;
  MaskedSums s;
  switch (metric.type) {
    case ZImageMetricType::MeanDifferences:
      s = maskedSums(fixed, moving, n, mt, [](double f, double m, MaskedSums& r) { r.a = r.a + (f - m); });
      break;
    case ZImageMetricType::MeanSquaredDifferences:
      s = maskedSums(fixed, moving, n, mt, [](double f, double m, MaskedSums& r) { r.a = r.a + (f - m) * (f - m); });
      break;
    case ZImageMetricType::LogAbsoluteDifferences:
      s = maskedSums(fixed, moving, n, mt,
                     [](double f, double m, MaskedSums& r) { r.a = r.a + std::log(std::fabs(f - m) + 1.0); });
      break;
    case ZImageMetricType::NormalizedCrossCorrelation: {
      const MaskedSums means = maskedSums(fixed, moving, n, mt, [](double f, double m, MaskedSums& r) {
        r.a = r.a + f;
        r.b = r.b + m;
      });
      if (means.count == 0.0)
        return std::numeric_limits<double>::quiet_NaN();
      const double mf = means.a / means.count, mm = means.b / means.count;
      s = maskedSums(fixed, moving, n, mt, [mf, mm](double f, double m, MaskedSums& r) {
        r.a = r.a + (f - mf) * (f - mf);
        r.b = r.b + (m - mm) * (m - mm);
        r.c = r.c + (f - mf) * (m - mm);
      });
      if (s.a == 0.0 || s.b == 0.0)
        return 0.0;
      return -s.c / std::sqrt(s.a * s.b);
    }
    default:
      return 0.0;
  }
  if (s.count == 0.0)
    return std::numeric_limits<double>::quiet_NaN();
  return s.a / s.count;
}

template <VoxelValue TFixed, VoxelValue TMoving>
double evaluateMetricTyped(const ZImageMetric& metric, const TFixed* fixed, const TMoving* moving, std::size_t n)
{
  // Only float buffers hold NaN; maskNaN, or a NaN mean or sum, sends them to the masked pass.
  constexpr bool mayHoldNaN = std::is_floating_point_v<TFixed> || std::is_floating_point_v<TMoving>;
  EvaluateMetricForOneBlock<TFixed, TMoving> body;
  body.fixed = fixed;
  body.moving = moving;
  body.numVoxels = static_cast<double>(n);
  body.type = metric.type;
  if constexpr (mayHoldNaN)
    if (metric.maskNaN)
      return evaluateMaskedMetric(metric, fixed, moving, n);
  if (metric.type == ZImageMetricType::NormalizedCrossCorrelation) {
    std::tie(body.fixedMean, body.fixedStd) = meanAndStd(fixed, fixed + n);
    std::tie(body.movingMean, body.movingStd) = meanAndStd(moving, moving + n);
    if constexpr (mayHoldNaN)
      if (std::isnan(body.fixedMean) || std::isnan(body.movingMean))
        return evaluateMaskedMetric(metric, fixed, moving, n);
    if (body.fixedStd == 0.0 || body.movingStd == 0.0)
      return 0.0;
  }
  sumMetricTerms(body, n, metric.useMultithreading);
  if constexpr (mayHoldNaN)
    if (std::isnan(body.sum))
      return evaluateMaskedMetric(metric, fixed, moving, n);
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
