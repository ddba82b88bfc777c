// The typed resampling kernels behind Kelp::resize and Kelp::zoom: one dense plane or one dense
// stack of planes of a voxel type, instantiated for the ten types in kelpresize2d.cpp and
// kelpresize3d.cpp.
#pragma once

#include <cstdint>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"

namespace vorn {

// Resizes one dense plane (x fastest) of srcWidth x srcHeight voxels into desWidth x desHeight
// voxels; all sizes at least 1. See Kelp::resize. Rows run in parallel bands with useMultithreading,
// with bit-identical results; scratch is a few rows per thread.
template <VoxelValue T>
void resize2D(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, T* des, std::uint64_t desWidth,
              std::uint64_t desHeight, Interpolant interpolant, bool antialiasing, bool antialiasingForNearest,
              bool useMultithreading);
// Resizes one dense stack of planes; all sizes at least 1.
template <VoxelValue T>
void resize3D(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, std::uint64_t srcDepth, T* des,
              std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
              bool antialiasing, bool antialiasingForNearest, bool useMultithreading);

#define VORN_RESIZE_EXTERN_(T, Format, Bytes)                                                                   \
  extern template void resize2D<T>(const T*, std::uint64_t, std::uint64_t, T*, std::uint64_t, std::uint64_t,   \
                                   Interpolant, bool, bool, bool);                                             \
  extern template void resize3D<T>(const T*, std::uint64_t, std::uint64_t, std::uint64_t, T*, std::uint64_t,   \
                                   std::uint64_t, std::uint64_t, Interpolant, bool, bool, bool);
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE_EXTERN_)
#undef VORN_RESIZE_EXTERN_

}  // namespace vorn
