// Reference implementations the resampling tests and benchmarks compare the library with: plain
// loops on one thread (or whole-plane double buffers for resize), the same results bit for bit.
#pragma once

#include <cstdint>

#include "img/core/kelp.h"
#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"

namespace vorn::detail {

// Resize through whole-plane kernels: the x sums of every source row a plane reads (and, for
// volumes, the x and y sums of every source plane of the z window) held in double buffers.
template <VoxelValue T>
void resize2DReference(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, T* des, std::uint64_t desWidth,
                       std::uint64_t desHeight, Interpolant interpolant, bool antialiasing, bool antialiasingForNearest,
                       bool useMultithreading);
template <VoxelValue T>
void resize3DReference(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, std::uint64_t srcDepth, T* des,
                       std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
                       bool antialiasing, bool antialiasingForNearest, bool useMultithreading);

// Kelp::blockSum's result made with the whole result volume of exact sums (int128 for integers)
// and a saved copy of every sequence a pass reads.
Kelp blockSumReference(const Kelp& img, std::uint64_t tw, std::uint64_t th, std::uint64_t td);

// Kelp::blockDownsample's reduction voxel by voxel on one thread, into `out` of the target info.
template <VoxelValue T>
void blockDownsampleReference(const Kelp& src, Kelp& out, std::uint64_t blockWidth, std::uint64_t blockHeight,
                              std::uint64_t blockDepth, ImgMergeMode mergeMode);

}  // namespace vorn::detail
