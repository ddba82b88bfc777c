// The typed block reduction behind Kelp::blockDownsample, instantiated for the ten voxel types.
#pragma once

#include <cstdint>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"

namespace vorn {

class Kelp;

// Writes every voxel of `out`, which has blockDownsample's target info, from `src`: output rows in
// parallel chunks, sums in the narrowest exact integer type, no scratch beyond a row (a block for
// Median) per task. With `copy` (of out's info) each row is also copied there once written.
template <VoxelValue T>
void blockDownsampleTyped(const Kelp& src, Kelp& out, std::uint64_t blockWidth, std::uint64_t blockHeight,
                          std::uint64_t blockDepth, ImgMergeMode mergeMode, Kelp* copy = nullptr);

// The in-place Kelp::blockDownsample of img, returning a deep copy of its result (of img when it
// stays): what the Python method gives. Each row of the copy is written right after the result's,
// from cache; results, copies and failures are those of the in-place form followed by a copy.
Kelp blockDownsampleAndCopy(Kelp& img, std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                            ImgMergeMode mergeMode);

#define VORN_BLOCK_DOWNSAMPLE_EXTERN_(T, Format, Bytes)                                                                \
  extern template void blockDownsampleTyped<T>(const Kelp&, Kelp&, std::uint64_t, std::uint64_t, std::uint64_t,        \
                                               ImgMergeMode, Kelp*);
VORN_FOR_EACH_VOXEL_TYPE(VORN_BLOCK_DOWNSAMPLE_EXTERN_)
#undef VORN_BLOCK_DOWNSAMPLE_EXTERN_

}  // namespace vorn
