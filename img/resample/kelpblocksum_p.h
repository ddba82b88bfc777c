// The sum type of box sums and how a sum is stored: integer sums exact in 128 bits, clamped only
// when stored; floating sums in the voxel's own precision. Internal to resample (and its tests).
#pragma once

#include <type_traits>

#include "img/core/voxeltype.h"
#include "img/core/zsaturate.h"

namespace vorn::detail {

template <VoxelValue T>
using BoxSum = std::conditional_t<isFloatVoxel<T>, T, Int128>;

template <VoxelValue T>
T storeBoxSum(BoxSum<T> s)
{
  if constexpr (isFloatVoxel<T>)
    return s;
  else
    return clampInt128<T>(s);
}

}  // namespace vorn::detail
