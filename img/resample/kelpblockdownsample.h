// The typed block reduction behind Kelp::blockDownsample, instantiated for the ten voxel types.
#pragma once

#include <cstdint>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"

namespace vorn {

class Kelp;

// Writes every voxel of `out`, which has blockDownsample's target info, from `src`: output rows in
// parallel chunks, sums in the narrowest exact integer type, no scratch beyond a row (a block for
// Median) per task.
template <VoxelValue T>
void blockDownsampleTyped(const Kelp& src, Kelp& out, std::uint64_t blockWidth, std::uint64_t blockHeight,
                          std::uint64_t blockDepth, ImgMergeMode mergeMode);

#define VORN_BLOCK_DOWNSAMPLE_EXTERN_(T, Format, Bytes)                                                                \
  extern template void blockDownsampleTyped<T>(const Kelp&, Kelp&, std::uint64_t, std::uint64_t, std::uint64_t,        \
                                               ImgMergeMode);
VORN_FOR_EACH_VOXEL_TYPE(VORN_BLOCK_DOWNSAMPLE_EXTERN_)
#undef VORN_BLOCK_DOWNSAMPLE_EXTERN_

}  // namespace vorn
