// Voxel-value conversions of images: a window of source values mapped linearly onto the range of
// a double (0 to 1) or unsigned 8-bit (0 to 255) destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "img/core/kelpinfo.h"
#include "img/core/voxeltype.h"

namespace vorn {

class Kelp;

// The smallest and largest voxel value of the info's type, as T: the type's limits for Signed
// and 4- and 8-byte Unsigned, 2^validBitCount - 1 as maximum of 1- and 2-byte Unsigned with fewer
// valid bits, 0 to 1 for Float. T must be the info's voxel type.
template <VoxelValue T>
std::pair<T, T> voxelValueRange(const KelpInfo& info)
{
  // maxVoxelValue gives the 8-byte Unsigned maximum as -1, which converts back to it.
  return {static_cast<T>(info.minVoxelValue<std::int64_t>()), static_cast<T>(info.maxVoxelValue())};
}

// Destination voxel types of the window mapping.
template <class D>
concept ConvertDestination = std::is_same_v<D, double> || std::is_same_v<D, std::uint8_t>;

// Maps each voxel of src[t] (voxelsPerBuffer values each) into des[t]: v <= low gives bottom,
// else v >= high gives top, else (v - low) / (high - low) x top + bottom in double, truncated
// toward zero for the 8-bit destination (so the inside of the window reaches at most 254). bottom
// and top are 0 and 1 for double, 0 and 255 for 8 bits. Differences are exact for integer sources
// and in the source's precision for floats. low == high stands for the whole range of the source
// type (0 to 1 for floats). NaN gives NaN, or 0 in 8 bits. 1- and 2-byte sources go through a
// lookup table built once per call; unsigned 8-bit to 8-bit over 0 to 255 is a plain copy.
// src and des hold the same number of buffers; a des buffer is either src's own or disjoint.
template <VoxelValue TVoxel, ConvertDestination TDesVoxel>
void convertVoxelBuffers(TVoxel low, TVoxel high, std::span<const TVoxel* const> src, std::span<TDesVoxel* const> des,
                         std::size_t voxelsPerBuffer);

// convertVoxelBuffers over the time points of src into des. src must hold TVoxel voxels and des
// TDesVoxel voxels of the same five extents (failed checks otherwise). An empty src does nothing.
template <VoxelValue TVoxel, ConvertDestination TDesVoxel>
void convertVoxels(TVoxel low, TVoxel high, const Kelp& source, Kelp& destination);

// A window bound given as double in the voxel type T: integers truncated toward zero, float to the
// nearest single-precision value, values beyond T's range clamped to it (infinities of floating
// types kept). NaN throws ZException "<op>: window bound is not a number".
template <VoxelValue T>
T windowBound(double bound, const char* op);

#define VORN_CONVERT_EXTERN_(T, Format, Bytes)                                                                         \
  extern template void convertVoxelBuffers<T, double>(T, T, std::span<const T* const>, std::span<double* const>,       \
                                                      std::size_t);                                                    \
  extern template void convertVoxelBuffers<T, std::uint8_t>(T, T, std::span<const T* const>,                           \
                                                            std::span<std::uint8_t* const>, std::size_t);              \
  extern template void convertVoxels<T, double>(T, T, const Kelp&, Kelp&);                                             \
  extern template void convertVoxels<T, std::uint8_t>(T, T, const Kelp&, Kelp&);                                       \
  extern template T windowBound<T>(double, const char*);
VORN_FOR_EACH_VOXEL_TYPE(VORN_CONVERT_EXTERN_)
#undef VORN_CONVERT_EXTERN_

}  // namespace vorn
