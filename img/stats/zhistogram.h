// Histogram counting over voxel buffers: equal-width bins over a closed value range, optionally
// only where a mask buffer is not zero. The image's histogram (Kelp::histogram) is built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "img/core/voxeltype.h"

namespace vorn {

// Bins of an image's histogram: 256 for 1-byte voxel types, 65536 for every wider type.
constexpr std::size_t histogramBinCount(std::uint64_t bytesPerVoxel)
{
  return bytesPerVoxel > 1 ? 65536 : 256;
}

// The value type a mask of voxel type M is read as: integer masks only differ from 0 or not, so
// signed and unsigned masks of one width share one kernel.
template <VoxelValue M>
using HistogramMaskClass =
  typename std::conditional_t<isFloatVoxel<M>, std::type_identity<M>, std::make_unsigned<M>>::type;

template <class M>
concept HistogramMask = std::is_same_v<M, HistogramMaskClass<M>> && VoxelValue<M>;

// Adds the voxels of the buffers (each of voxelsPerBuffer values) that lie in [lo, hi] to counts;
// n = counts.size() equal-width bins span the range.
// - Integer T: when hi - lo + 1 equals n, value v counts in bin v - lo; otherwise in bin
//   trunc((v - lo) x n / ((hi + 1) - lo)), the difference exact and the rest in double, the top
//   bin taking a result of n.
// - Float T: bin trunc((v - lo) x (n / (hi - lo))), difference and scale in T's precision, the
//   product in double; hi counts in the top bin; NaN is never counted.
// Long inputs are counted in parallel on the calling thread's oneTBB arena; counts are exact, so
// the result never depends on the thread count. Throws ZException "Invalid histogram range lo:hi"
// unless lo < hi, and a failed check for empty counts, before anything is counted.
template <VoxelValue T>
void histogramRange(std::span<const T* const> buffers, std::size_t voxelsPerBuffer, std::span<std::uint64_t> counts,
                    T lo, T hi);

// As above, counting voxel i of buffer t only where masks[t][i] is not 0 (for float masks: +0.0 and
// -0.0 are zero, NaN is not). masks holds one buffer per image buffer, of the same length.
template <VoxelValue T, HistogramMask M>
void histogramRange(std::span<const T* const> buffers, std::span<const M* const> masks, std::size_t voxelsPerBuffer,
                    std::span<std::uint64_t> counts, T lo, T hi);

// X(T, M) for every mask class M of image type T: the value types HistogramMaskClass yields.
#define VORN_FOR_EACH_HISTOGRAM_MASK_CLASS(X, T)                                                                       \
  X(T, std::uint8_t) X(T, std::uint16_t) X(T, std::uint32_t) X(T, std::uint64_t) X(T, float) X(T, double)

#define VORN_HISTOGRAM_MASK_EXTERN_(T, M)                                                                              \
  extern template void histogramRange<T, M>(std::span<const T* const>, std::span<const M* const>, std::size_t,         \
                                            std::span<std::uint64_t>, T, T);
#define VORN_HISTOGRAM_EXTERN_(T, Format, Bytes)                                                                       \
  extern template void histogramRange<T>(std::span<const T* const>, std::size_t, std::span<std::uint64_t>, T, T);      \
  VORN_FOR_EACH_HISTOGRAM_MASK_CLASS(VORN_HISTOGRAM_MASK_EXTERN_, T)
VORN_FOR_EACH_VOXEL_TYPE(VORN_HISTOGRAM_EXTERN_)
#undef VORN_HISTOGRAM_EXTERN_
#undef VORN_HISTOGRAM_MASK_EXTERN_

}  // namespace vorn
