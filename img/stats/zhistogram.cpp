#include "img/stats/zhistogram.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/core/zsaturate.h"

namespace vorn {
namespace {

// Voxels per work unit. Counts are exact integers, so any split gives the same histogram; the
// fixed size only keeps short inputs on the calling thread without per-thread counts.
constexpr std::size_t kChunkVoxels = std::size_t{1} << 18;

// The difference v - lo of integers with lo <= v, exact: modulo 2^64 it is right for every pair.
template <class T>
std::uint64_t exactOffset(T v, T lo)
{
  return static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lo);
}

// The whole type as range, one bin per value: no value can fall outside.
template <class T>
struct FullDirectBins
{
  T lo;
  void operator()(T v, std::uint64_t* counts) const { ++counts[exactOffset(v, lo)]; }
};

template <class T>
struct DirectBins
{
  T lo, hi;
  void operator()(T v, std::uint64_t* counts) const
  {
    if (v < lo || hi < v)
      return;
    ++counts[exactOffset(v, lo)];
  }
};

// A result of n or more (from rounding at the top of the range) goes to the top bin; the test is
// written so that no float-to-integer conversion sees a value out of range.
inline std::size_t binOf(double x, std::size_t n)
{
  return x < static_cast<double>(n - 1) ? static_cast<std::size_t>(x) : n - 1;
}

template <class T>
struct ScaledBins
{
  T lo, hi;
  double scale;
  std::size_t n;
  void operator()(T v, std::uint64_t* counts) const
  {
    if (v < lo || hi < v)
      return;
    ++counts[binOf(static_cast<double>(exactOffset(v, lo)) * scale, n)];
  }
};

template <class T>
struct FloatBins
{
  T lo, hi;
  double scale;
  std::size_t n;
  void operator()(T v, std::uint64_t* counts) const
  {
    // NaN fails both tests.
    if (!(lo <= v && v <= hi))
      return;
    ++counts[binOf(static_cast<double>(static_cast<T>(v - lo)) * scale, n)];
  }
};

struct NoMask
{};

template <class T, class M, class Bins>
void countBuffers(std::span<const T* const> buffers, std::span<const M* const> masks, std::size_t voxelsPerBuffer,
                  std::span<std::uint64_t> counts, const Bins& bins)
{
  if (buffers.empty() || voxelsPerBuffer == 0)
    return;
  const std::size_t chunksPerBuffer = (voxelsPerBuffer + kChunkVoxels - 1) / kChunkVoxels;
  const std::size_t chunks = buffers.size() * chunksPerBuffer;
  const auto countChunk = [&](std::size_t chunk, std::uint64_t* out) {
    const std::size_t t = chunk / chunksPerBuffer;
    const std::size_t begin = (chunk % chunksPerBuffer) * kChunkVoxels;
    const std::size_t length = std::min(kChunkVoxels, voxelsPerBuffer - begin);
    const T* v = buffers[t] + begin;
    if constexpr (std::is_same_v<M, NoMask>) {
      for (std::size_t i = 0; i < length; ++i)
        bins(v[i], out);
    } else {
      // The mask is looked at first: unselected voxels are never binned.
      const M* m = masks[t] + begin;
      for (std::size_t i = 0; i < length; ++i)
        if (m[i] != M(0))
          bins(v[i], out);
    }
  };
  if (chunks == 1) {
    countChunk(0, counts.data());
    return;
  }
  tbb::enumerable_thread_specific<std::vector<std::uint64_t>> local(
    [&] { return std::vector<std::uint64_t>(counts.size(), 0); });
  forEachRowRange(chunks, true, [&](std::uint64_t first, std::uint64_t last) {
    std::uint64_t* out = local.local().data();
    for (std::uint64_t c = first; c != last; ++c)
      countChunk(c, out);
  });
  local.combine_each([&](const std::vector<std::uint64_t>& partial) {
    for (std::size_t i = 0; i < counts.size(); ++i)
      counts[i] += partial[i];
  });
}

// Validates the range, picks the binning rule once and counts.
template <class T, class M>
void histogramKernel(std::span<const T* const> buffers, std::span<const M* const> masks, std::size_t voxelsPerBuffer,
                     std::span<std::uint64_t> counts, T lo, T hi)
{
  if (!(lo < hi))
    throw ZException(fmt::format("Invalid histogram range {}:{}", lo, hi));
  VORN_CHECK(!counts.empty(), "histogramRange: no bins to count into");
  const std::size_t n = counts.size();
  if constexpr (isFloatVoxel<T>) {
    const double scale = static_cast<double>(static_cast<T>(n) / static_cast<T>(hi - lo));
    countBuffers(buffers, masks, voxelsPerBuffer, counts, FloatBins<T>{lo, hi, scale, n});
  } else {
    const detail::Int128 width = static_cast<detail::Int128>(hi) - static_cast<detail::Int128>(lo) + 1;
    if (width == static_cast<detail::Int128>(n)) {
      if (lo == std::numeric_limits<T>::min() && hi == std::numeric_limits<T>::max())
        countBuffers(buffers, masks, voxelsPerBuffer, counts, FullDirectBins<T>{lo});
      else
        countBuffers(buffers, masks, voxelsPerBuffer, counts, DirectBins<T>{lo, hi});
    } else {
      const double scale = static_cast<double>(n) / ((static_cast<double>(hi) + 1.0) - static_cast<double>(lo));
      countBuffers(buffers, masks, voxelsPerBuffer, counts, ScaledBins<T>{lo, hi, scale, n});
    }
  }
}

}  // namespace

template <VoxelValue T>
void histogramRange(std::span<const T* const> buffers, std::size_t voxelsPerBuffer, std::span<std::uint64_t> counts,
                    T lo, T hi)
{
  histogramKernel<T, NoMask>(buffers, {}, voxelsPerBuffer, counts, lo, hi);
}

template <VoxelValue T, HistogramMask M>
void histogramRange(std::span<const T* const> buffers, std::span<const M* const> masks, std::size_t voxelsPerBuffer,
                    std::span<std::uint64_t> counts, T lo, T hi)
{
  VORN_CHECK(masks.size() == buffers.size(), "histogramRange: one mask buffer per image buffer is required");
  histogramKernel<T, M>(buffers, masks, voxelsPerBuffer, counts, lo, hi);
}

#define VORN_HISTOGRAM_MASK_INSTANCE_(T, M)                                                                            \
  template void histogramRange<T, M>(std::span<const T* const>, std::span<const M* const>, std::size_t,                \
                                     std::span<std::uint64_t>, T, T);
#define VORN_HISTOGRAM_INSTANCE_(T, Format, Bytes)                                                                     \
  template void histogramRange<T>(std::span<const T* const>, std::size_t, std::span<std::uint64_t>, T, T);             \
  VORN_FOR_EACH_HISTOGRAM_MASK_CLASS(VORN_HISTOGRAM_MASK_INSTANCE_, T)
VORN_FOR_EACH_VOXEL_TYPE(VORN_HISTOGRAM_INSTANCE_)
#undef VORN_HISTOGRAM_INSTANCE_
#undef VORN_HISTOGRAM_MASK_INSTANCE_

}  // namespace vorn
