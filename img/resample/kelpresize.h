// The typed resampling kernels behind Kelp::resize and Kelp::zoom: one dense plane or one dense
// stack of planes of a voxel type, instantiated for the ten types in kelpresize2d.cpp and
// kelpresize3d.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "img/core/kelp.h"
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

// The image of a read at ratios without stored levels: the zoom by 1 / ratio of each axis
// (Cubic, antialiased, as Kelp::zoom) of the image `whole` describes (the read's full-resolution
// output), whose voxels are read a band of rows at a time: readRows(y0, y1) gives rows [y0, y1) of
// every plane, channel and time point. Bands of output rows are zoomed from their source rows and
// the kernel's support alone, about `bandBytes` of source each, one band read while the one before
// it is zoomed; the result has the bits and the info of the zoom of the whole image (the info of
// the first band with the zoomed extents). Nothing when the zoom keeps every extent (Kelp::zoom
// then gives the image itself, tags included) or `whole` has no voxels.
std::optional<Kelp> zoomByBands(const KelpInfo& whole, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio,
                                std::uint64_t bandBytes,
                                const std::function<Kelp(std::uint64_t y0, std::uint64_t y1)>& readRows);

// The in-place Kelp::resize (Kelp::zoom) of img, returning a deep copy of its result (of img when it
// stays): what the Python methods give. The copy is written band by band right after the result,
// while those voxels are in cache; results, copies and failures are those of the in-place form
// followed by a copy (img stays as it was on a failure).
Kelp resizeAndCopy(Kelp& img, std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth,
                   Interpolant interpolant, bool antialiasing, bool antialiasingForNearest, bool useMultithreading);
Kelp zoomAndCopy(Kelp& img, double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
                 bool antialiasingForNearest);

#define VORN_RESIZE_EXTERN_(T, Format, Bytes)                                                                          \
  extern template void resize2D<T>(const T*, std::uint64_t, std::uint64_t, T*, std::uint64_t, std::uint64_t,           \
                                   Interpolant, bool, bool, bool);                                                     \
  extern template void resize3D<T>(const T*, std::uint64_t, std::uint64_t, std::uint64_t, T*, std::uint64_t,           \
                                   std::uint64_t, std::uint64_t, Interpolant, bool, bool, bool);
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE_EXTERN_)
#undef VORN_RESIZE_EXTERN_

}  // namespace vorn
