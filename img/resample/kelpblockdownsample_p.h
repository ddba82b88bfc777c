// The sum type of block means and the integer median, shared with the tests' reference. Internal
// to resample (and its tests).
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "img/core/voxeltype.h"
#include "img/core/zsaturate.h"

namespace vorn::detail {

// Exact integer sums: a block of 64-bit voxels cannot overflow 128 bits before it has 2^63 voxels.
template <VoxelValue T>
using BlockSum = std::conditional_t<isFloatVoxel<T>, double, std::conditional_t<isSignedIntVoxel<T>, Int128, UInt128>>;

// Middle of an integer block, truncated toward zero from the exact value.
template <VoxelValue T>
T integerMedian(T* first, T* last)
{
  const std::size_t n = static_cast<std::size_t>(last - first);
  T* upper = first + n / 2;
  std::nth_element(first, upper, last);
  if (n % 2 == 1)
    return *upper;
  const T lower = *std::max_element(first, upper);
  return static_cast<T>((static_cast<BlockSum<T>>(lower) + static_cast<BlockSum<T>>(*upper)) / 2);
}

}  // namespace vorn::detail
