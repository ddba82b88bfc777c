// Blocks of resampling results taken from a few large blocks of earlier results released a moment
// ago. A fresh block of many MiB costs the system a page fault and the zeroing of every page on its
// first touch, which for a 2x downsampling takes about as long as the sums themselves; a script
// that resamples volume after volume releases a block of the size it next needs, and taking that
// block back skips both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"

namespace vorn {

// Released blocks kept at most, and the bytes they may hold together (an eighth of the memory
// limit, at most kRecycledBytesCap; a quarter of that when the limit is unknown). A kept block's pages are given back
// to the system (MADV_FREE) as soon as it needs memory, so a kept block only costs what the system has to spare.
inline constexpr std::size_t kRecycledBlocks = 4;
inline constexpr std::uint64_t kRecycledBytesCap = std::uint64_t(4) << 30;

// A block of `bytes` uninitialised bytes (64-byte aligned): a kept block of exactly that size
// when there is one, else a new one. Blocks below kHugeBufferBytes are never kept. Released, the
// block is kept while the bounds allow, else freed. Throws std::bad_alloc as alignedAllocate does.
Kelp::Block recycledBlock(std::size_t bytes);

// An image of `info` for overwriting (as Kelp::forOverwrite, with the same checks and failures)
// whose large blocks are recycled ones.
Kelp recycledImageForOverwrite(const KelpInfo& info);

// A deep copy of img (info, tags, meta images and voxels, as the copy constructor), its voxels in
// recycled blocks and copied in chunks on every core.
Kelp recycledCopy(const Kelp& img);

// True when img has voxels and its blocks hold all that its info describes.
bool blocksHoldVoxels(const Kelp& img);

// For tests: the blocks kept now and their bytes; dropRecycledBlocks frees them all.
std::size_t recycledBlockCount();
std::uint64_t recycledBlockBytes();
void dropRecycledBlocks();

}  // namespace vorn
