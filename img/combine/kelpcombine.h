// The typed voxel-wise combination behind Kelp::combine, instantiated for the ten voxel types.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"
#include "img/core/zsaturate.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {

class Kelp;

// The voxel-wise rules of the combination, shared with every other merge of several values of one
// voxel (the tile merge): extrema ignore NaN (all-NaN gives NaN), integer means come from the
// exact sum truncated toward zero, medians ignore NaN and integer medians are truncated.
namespace detail {

// r becomes s when s is larger or r is NaN: NaN is ignored unless every value is NaN.
template <class T>
inline void foldMax(T& r, T s)
{
  if (r < s || r != r)
    r = s;
}

template <class T>
inline void foldMin(T& r, T s)
{
  if (s < r || r != r)
    r = s;
}

template <class T>
T meanOf(const T* values, std::size_t n)
{
  if constexpr (isFloatVoxel<T>) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      sum += static_cast<double>(values[i]);
    return saturateCast<T>(sum / static_cast<double>(n));
  } else {
    // The exact sum, truncated toward zero by the integer division; the mean is within T's range.
    detail::Int128 sum = 0;
    for (std::size_t i = 0; i < n; ++i)
      sum += values[i];
    return static_cast<T>(sum / static_cast<detail::Int128>(n));
  }
}

// Reorders values.
template <class T>
T medianOf(T* values, std::size_t n)
{
  if constexpr (isFloatVoxel<T>) {
    return saturateCast<T>(median(values, values + n));
  } else {
    // Exact for 64-bit values too: the two middle values meet in 128 bits, truncated toward zero.
    T* mid = values + n / 2;
    std::nth_element(values, mid, values + n);
    if (n % 2 == 1)
      return *mid;
    const T below = *std::max_element(values, mid);
    return static_cast<T>((static_cast<detail::Int128>(below) + *mid) / 2);
  }
}

}  // namespace detail

// Combines the working list (two or more matching images of voxel type T) into output.
template <VoxelValue T>
void combineTyped(ImgMergeMode mode, const std::vector<const Kelp*>& images, Kelp& output);

#define VORN_COMBINE_EXTERN_(T, Format, Bytes)                                                                         \
  extern template void combineTyped<T>(ImgMergeMode, const std::vector<const Kelp*>&, Kelp&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_COMBINE_EXTERN_)
#undef VORN_COMBINE_EXTERN_

}  // namespace vorn
