// Reductions of a contiguous range of voxel values of one voxel type: sum, extrema, mean,
// standard deviation and median, for the ten voxel types.
//
// Every statistic is computed in double. The parallel reductions cut the range into chunks whose
// boundaries depend on the range's length only and join the chunk results in a fixed tree, so a
// result is bit-identical for any number of threads. Extrema and medians ignore NaN (all-NaN
// gives NaN); sums, means and standard deviations propagate it.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "img/core/voxeltype.h"

namespace vorn {

// Sum of [first, last) in double. Runs on the calling thread's oneTBB arena for long ranges.
// An empty range throws ZException ("Check failed: first != last At least one sample is required").
template <VoxelValue T>
double parallel_sum(const T* first, const T* last);

// Smallest and largest value of [first, last), as element values. NaN is ignored; a range of
// NaN only gives (NaN, NaN). The comparison is always the element type's less-than. Runs on the
// calling thread's oneTBB arena for long ranges. An empty range throws ZException.
template <VoxelValue T>
std::pair<T, T> parallel_minmax(const T* first, const T* last, std::ranges::less comp = {});

// Arithmetic mean of the values, in double (parallel_sum divided by the count, so short vectors
// stay on the calling thread). An empty vector throws ZException.
template <VoxelValue T>
double mean(const std::vector<T>& values);

// Mean and population standard deviation (divisor n) of [first, last), in double, from two passes
// over the range (mean first, then the squared deviations from it), each reduced like
// parallel_sum. An empty range throws ZException.
template <VoxelValue T>
std::pair<double, double> meanAndStd(const T* first, const T* last);

// Median of [first, last) in double: the middle value, or the mean of the two middle values of
// an even count (each converted to double first, so 254 and 255 give 254.5). NaN values are
// ignored; a range of NaN only gives NaN. Reorders the range in place (same values, other order):
// hand it a scratch copy, never an image buffer. Linear expected time, caller's thread only; ranges of
// more than 65536 values of 1- or 2-byte integer types are counted per value instead (same result).
// An empty range throws ZException.
template <VoxelValue T>
double median(T* first, T* last);

// Joins two (minimum, maximum) pairs, for instance those of two time points, with the NaN rule of
// parallel_minmax: a NaN member yields to the other pair's member.
template <VoxelValue T>
constexpr std::pair<T, T> mergeMinMax(const std::pair<T, T>& a, const std::pair<T, T>& b)
{
  // a != a is true for NaN only; for integers it folds away.
  T mn = (b.first < a.first || a.first != a.first) ? b.first : a.first;
  T mx = (a.second < b.second || a.second != a.second) ? b.second : a.second;
  return {mn, mx};
}

#define VORN_STATISTICS_EXTERN_(T, Format, Bytes)                                                                      \
  extern template double parallel_sum<T>(const T*, const T*);                                                          \
  extern template std::pair<T, T> parallel_minmax<T>(const T*, const T*, std::ranges::less);                           \
  extern template double mean<T>(const std::vector<T>&);                                                               \
  extern template std::pair<double, double> meanAndStd<T>(const T*, const T*);                                         \
  extern template double median<T>(T*, T*);
VORN_FOR_EACH_VOXEL_TYPE(VORN_STATISTICS_EXTERN_)
#undef VORN_STATISTICS_EXTERN_

}  // namespace vorn
