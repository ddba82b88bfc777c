// Block downsampling with the merge modes: one parallel loop over the output rows, the mode a
// template parameter, vector sums, extremes and quotients for blocks two voxels wide.
#include "img/resample/kelpblockdownsample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "img/arith/zsaturateoperation.h"
#include "img/core/kelp.h"
#include "img/core/zparallel.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/resample/kelpblockdownsample_p.h"
#include "img/resample/kelpblockdownsample_simd_p.h"
#include "img/resample/kelprecycledblocks.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {

namespace {

// Shrinks an image by reducing each block of voxels to one value: its mean, maximum, minimum,
// median or first voxel. The Kelp entry points derive the target info, check the input and
// dispatch on voxel type to blockDownsampleTyped, which turns the mode into a template parameter.
// reduceRows then splits the output rows into chunks, finds the source volume of each row and
// hands it to the row function of the mode. Tasks share the source, the geometry and the kernel
// table read-only, and each writes just its own output rows. Blocks at the far edges are clipped
// to the image and reduced over the voxels they hold.
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b)
{
  return a / b + (a % b != 0 ? 1 : 0);
}

using detail::BlockSum;
using detail::integerMedian;

}  // namespace

namespace {

using u64 = std::uint64_t;

// Gates every use of the vector kernels, which sum into 32-bit lanes; for other types the pointers
// of BlockKernels stay null and the scalar loops run.
template <class T>
inline constexpr bool hasBlockKernels = std::is_integral_v<T> && sizeof(T) <= 2;

// The vector row kernels of T (blocks two voxels wide) on the instruction set in use.
template <VoxelValue T>
struct BlockKernels
{
  void (*pairSums)(const T*, u64, bool, std::int32_t*) = nullptr;
  void (*pairMaxima)(const T*, u64, bool, T*) = nullptr;
  void (*pairMinima)(const T*, u64, bool, T*) = nullptr;
  void (*divideSums)(const std::int32_t*, u64, std::uint32_t, unsigned, T*) = nullptr;

  explicit BlockKernels(bool avx2)
  {
    // The kernels are overloaded on the voxel type, so the cast to the member's pointer type picks
    // the overload for T. All four pointers are set together, so testing one of a pair is enough.
    if constexpr (hasBlockKernels<T>) {
      namespace v16 = simd::vector16;
      namespace v32 = simd::avx2;
      using Sums = decltype(pairSums);
      using Extremes = decltype(pairMaxima);
      using Divide = decltype(divideSums);
      pairSums = avx2 ? static_cast<Sums>(&v32::pairSums) : static_cast<Sums>(&v16::pairSums);
      pairMaxima = avx2 ? static_cast<Extremes>(&v32::pairMaxima) : static_cast<Extremes>(&v16::pairMaxima);
      pairMinima = avx2 ? static_cast<Extremes>(&v32::pairMinima) : static_cast<Extremes>(&v16::pairMinima);
      divideSums = avx2 ? static_cast<Divide>(&v32::divideSums) : static_cast<Divide>(&v16::divideSums);
    }
  }
};

// Shared by all rows of one call. With width 7 and bw 2, outWidth is 4 and fullColumns is 3:
// columns 0 to 2 cover two voxels each and column 3 only voxel 6. outWidth is either fullColumns
// or one more.
struct BlockGeometry
{
  u64 width, height, depth;  // of the source
  u64 bw, bh, bd;            // block sizes
  u64 outWidth, outHeight, outDepth;
  u64 fullColumns;  // output columns whose blocks are bw wide
};

// The largest magnitude of a voxel of T, saturated to 64 bits.
template <VoxelValue T>
u64 largestMagnitude()
{
  // A signed integer reaches one further below zero than above it: 128 for int8, where max() is
  // 127.
  if constexpr (std::is_signed_v<T>)
    return static_cast<u64>(std::numeric_limits<T>::max()) + 1;
  else
    return static_cast<u64>(std::numeric_limits<T>::max());
}

// The multiply-and-shift of an exact quotient by d for dividends below 2^bits (bits + log2 d <= 63).
struct Divisor
{
  std::uint64_t multiplier = 1;
  unsigned shift = 0;

  // The multiplier is 2^shift / d rounded up, and the extra log bits in the shift keep that
  // rounding too small to reach the next quotient. For d = 6 and bits = 11, log is 3, shift 14 and
  // the multiplier 2731: 1529 * 2731 >> 14 gives 254 and 1530 gives 255, as true division does. d
  // must not be zero.
  Divisor(u64 d, unsigned bits)
  {
    const unsigned log = static_cast<unsigned>(std::bit_width(d - 1));  // ceil(log2 d)
    shift = bits + log;
    const detail::UInt128 power = detail::UInt128(1) << shift;
    multiplier = static_cast<std::uint64_t>((power + d - 1) / d);
  }
  // Divides the magnitude and restores the sign, so quotients truncate toward zero like the
  // built-in division that meanRow uses for the narrower last column: -7 by 2 gives -3. The
  // 128-bit type holds the product and also the magnitude of the most negative value.
  template <class A>
  A divide(A s) const
  {
    using U = detail::UInt128;
    const U a = s < 0 ? U(-static_cast<detail::Int128>(s)) : U(s);
    const auto q = static_cast<detail::Int128>((a * multiplier) >> shift);
    return static_cast<A>(s < 0 ? -q : q);
  }
};

// The rows of the block of output row (zo, yo) in visit order.
template <VoxelValue T, class F>
inline void forBlockRows(const BlockGeometry& g, const T* volume, u64 zo, u64 yo, F&& f)
{
  // The end is clipped to the volume: with depth 5 and bd 2, zo = 2 visits only z = 4.
  const u64 z0 = zo * g.bd, z1 = std::min(g.depth, z0 + g.bd);
  const u64 y0 = yo * g.bh, y1 = std::min(g.height, y0 + g.bh);
  // True for the first row of a block only. It tells f to overwrite its accumulator instead of
  // adding to it, so callers need not clear what the previous output row left there.
  bool start = true;
  for (u64 z = z0; z < z1; ++z)
    for (u64 y = y0; y < y1; ++y) {
      f(volume + (z * g.height + y) * g.width, start);
      start = false;
    }
}

// Counts the rows forBlockRows visits, with the same clipping. The two must agree, or the means
// are divided by the wrong count.
template <VoxelValue T>
u64 blockRows(const BlockGeometry& g, u64 zo, u64 yo)
{
  return (std::min(g.depth, zo * g.bd + g.bd) - zo * g.bd) * (std::min(g.height, yo * g.bh + g.bh) - yo * g.bh);
}

// Scratch of one task, kept across its rows.
template <VoxelValue T>
struct RowScratch
{
  // A mode uses at most one of these vectors. Resizing to the same length for the next row keeps
  // the allocation.
  std::vector<std::int32_t> narrow;
  std::vector<std::int64_t> wide;
  std::vector<detail::Int128> widest;
  std::vector<double> real;
  std::vector<T> block;
};

// Integer means: exact sums in A, narrow when A is int32 (the vector path for blocks two wide),
// the quotient of the full-width blocks by one multiply-and-shift, the narrower last one apart.
template <VoxelValue T, class A>
void meanRow(const BlockGeometry& g, const BlockKernels<T>& k, const T* volume, T* out, u64 zo, u64 yo,
             std::vector<A>& acc)
{
  const u64 n = g.outWidth, full = g.fullColumns;
  acc.resize(n);
  // The vector path needs int32 accumulators, a type with kernels and blocks exactly two wide. The
  // constexpr test keeps the kernel calls from being compiled for other accumulator types.
  const bool vector = [&] {
    if constexpr (std::is_same_v<A, std::int32_t> && hasBlockKernels<T>)
      return g.bw == 2 && k.pairSums != nullptr;
    return false;
  }();
  forBlockRows(g, volume, zo, yo, [&](const T* row, bool start) {
    if constexpr (std::is_same_v<A, std::int32_t> && hasBlockKernels<T>) {
      // The kernel reads two voxels per column, so it gets only the full columns; passing n could
      // read past the end of the row.
      if (vector)
        k.pairSums(row, full, start, acc.data());
    }
    if (!vector)
      for (u64 j = 0; j < full; ++j) {
        A s = start ? A(0) : acc[j];
        for (u64 dx = 0; dx < g.bw; ++dx)
          s += static_cast<A>(row[j * g.bw + dx]);
        acc[j] = s;
      }
    // The last column, narrower than bw, sums the voxels left in the row. When bw exceeds the
    // width, full is 0 and this is the only column.
    if (full < n) {
      A s = start ? A(0) : acc[full];
      for (u64 x = full * g.bw; x < g.width; ++x)
        s += static_cast<A>(row[x]);
      acc[full] = s;
    }
  });
  const u64 rows = blockRows<T>(g, zo, yo);
  if (full > 0) {
    const u64 count = g.bw * rows;
    const u64 bound = saturatingMultiply(largestMagnitude<T>(), count);
    // Here the bound may have saturated, so its bit width cannot size a Divisor; plain 128-bit
    // division is used instead.
    if constexpr (std::is_same_v<A, detail::Int128>) {
      for (u64 j = 0; j < full; ++j)
        out[j] = static_cast<T>(acc[j] / static_cast<A>(count));
    } else {
      // No sum exceeds bound in magnitude, so its bit width meets the Divisor's condition on
      // dividends. Both count and bound are taken per output row because the last rows of blocks
      // may be clipped.
      const Divisor d(count, static_cast<unsigned>(std::bit_width(bound)));
      bool done = false;
      if constexpr (std::is_same_v<A, std::int32_t> && hasBlockKernels<T>) {
        // The kernel multiplies 32-bit lanes, so the multiplier must fit in 32 bits. Unlike
        // pairSums it works on finished sums and therefore serves any block width.
        if (k.divideSums != nullptr && d.multiplier <= std::numeric_limits<std::uint32_t>::max()) {
          k.divideSums(acc.data(), full, static_cast<std::uint32_t>(d.multiplier), d.shift, out);
          done = true;
        }
      }
      if (!done)
        for (u64 j = 0; j < full; ++j)
          out[j] = static_cast<T>(d.divide(acc[j]));
    }
  }
  // This column has its own count: with width 7, bw 2 and two rows per block, it divides by 1 * 2
  // rather than 4.
  if (full < n)
    out[full] = static_cast<T>(acc[full] / static_cast<A>((g.width - full * g.bw) * rows));
}

// Floating means: a double sum per block in visit order, divided by the block's count.
template <VoxelValue T>
void realMeanRow(const BlockGeometry& g, const T* volume, T* out, u64 zo, u64 yo, std::vector<double>& acc)
{
  const u64 n = g.outWidth;
  // The sums are cleared up front, so the start flag is ignored below. The fixed visit order keeps
  // the rounding independent of how rows are shared among tasks.
  acc.assign(n, 0.0);
  forBlockRows(g, volume, zo, yo, [&](const T* row, bool) {
    for (u64 j = 0; j < n; ++j) {
      double s = acc[j];
      for (u64 x = j * g.bw, end = std::min(g.width, x + g.bw); x < end; ++x)
        s += static_cast<double>(row[x]);
      acc[j] = s;
    }
  });
  const u64 rows = blockRows<T>(g, zo, yo);
  for (u64 j = 0; j < n; ++j) {
    // The last block may be narrower, so the divisor is worked out per column.
    const u64 columns = std::min(g.width, j * g.bw + g.bw) - j * g.bw;
    out[j] = static_cast<T>(acc[j] / static_cast<double>(columns * rows));
  }
}

// Max and Min: integers in any order; floating values in visit order, a NaN taking no part.
template <VoxelValue T, bool Max>
void extremeRow(const BlockGeometry& g, const BlockKernels<T>& k, const T* volume, T* out, u64 zo, u64 yo)
{
  const u64 n = g.outWidth, full = g.fullColumns;
  // A NaN candidate is skipped and a NaN held so far gives way to the first number, so a block
  // yields NaN only if all its voxels are NaN. The strict comparison keeps the earlier of two
  // equal values.
  auto update = [](T& r, T v) {
    if constexpr (isFloatVoxel<T>) {
      if (std::isnan(v))
        return;
      if (std::isnan(r)) {
        r = v;
        return;
      }
    }
    if (Max ? r < v : v < r)
      r = v;
  };
  const bool vector = hasBlockKernels<T> && g.bw == 2 && k.pairMaxima != nullptr;
  // The output row itself is the accumulator between source rows, so it holds partial results
  // until the last row of the block is done.
  forBlockRows(g, volume, zo, yo, [&](const T* row, bool start) {
    u64 first = 0;
    if (vector) {
      (Max ? k.pairMaxima : k.pairMinima)(row, full, start, out);
      first = full;
    }
    // After the vector kernel only the narrower last column, if there is one, is left for this
    // loop.
    for (u64 j = first; j < n; ++j) {
      const u64 x0 = j * g.bw, x1 = std::min(g.width, x0 + g.bw);
      // On the first row the block's own first voxel is the seed, so no sentinel value is needed;
      // visiting it again in the loop changes nothing.
      T r = start ? row[x0] : out[j];
      for (u64 x = x0; x < x1; ++x)
        update(r, row[x]);
      out[j] = r;
    }
  });
}

// Medians: each block copied in visit order into the task's scratch.
template <VoxelValue T>
void medianRow(const BlockGeometry& g, const T* volume, T* out, u64 zo, u64 yo, std::vector<T>& block)
{
  const u64 z0 = zo * g.bd, z1 = std::min(g.depth, z0 + g.bd);
  const u64 y0 = yo * g.bh, y1 = std::min(g.height, y0 + g.bh);
  // Sized for a full-width block. The last column may fill less, so the medians below take count
  // as the end rather than the vector's size, which would bring in voxels of the previous block.
  block.resize(g.bw * (z1 - z0) * (y1 - y0));
  for (u64 j = 0; j < g.outWidth; ++j) {
    const u64 x0 = j * g.bw, x1 = std::min(g.width, x0 + g.bw);
    u64 count = 0;
    for (u64 z = z0; z < z1; ++z)
      for (u64 y = y0; y < y1; ++y) {
        const T* row = volume + (z * g.height + y) * g.width;
        for (u64 x = x0; x < x1; ++x)
          block[count++] = row[x];
      }
    if constexpr (isFloatVoxel<T>)
      out[j] = static_cast<T>(median(block.data(), block.data() + count));
    else
      out[j] = integerMedian(block.data(), block.data() + count);
  }
}

template <VoxelValue T, ImgMergeMode M>
void reduceRows(const Kelp& src, Kelp& out, Kelp* copy, const BlockGeometry& g, const BlockKernels<T>& k)
{
  const KelpInfo& si = src.info();
  const u64 perVolume = g.outDepth * g.outHeight;
  const u64 rows = si.numTimes * si.numChannels * perVolume;
  // Chunks of output rows reading about kFlatChunkBytes of source each.
  const u64 readPerRow = saturatingMultiply(saturatingMultiply(g.width * sizeof(T), g.bh), g.bd);
  forEachChunk(rows, rowsPerChunk(readPerRow), [&](u64 first, u64 last) {
    // Created inside the chunk, so no two chunks share an accumulator.
    RowScratch<T> scratch;
    const u64 bound = saturatingMultiply(largestMagnitude<T>(), g.bw * g.bh * g.bd);
    for (u64 r = first; r < last; ++r) {
      // Rows are numbered by y, then z, channel and time. With 2 channels, outDepth 3 and
      // outHeight 4, row 29 lies in volume 2, so t = 1 and c = 0, with zo = 5 / 4 = 1 and yo = 29
      // % 4 = 1.
      const u64 volumeIndex = r / perVolume;
      const u64 t = volumeIndex / si.numChannels, c = volumeIndex % si.numChannels;
      const u64 zo = (r % perVolume) / g.outHeight, yo = r % g.outHeight;
      const T* volume = src.typedData<T>(t) + c * g.width * g.height * g.depth;
      const u64 at = ((c * g.outDepth + zo) * g.outHeight + yo) * g.outWidth;
      T* o = out.typedData<T>(t) + at;
      if constexpr (M == ImgMergeMode::Mean) {
        if constexpr (isFloatVoxel<T>) {
          // The accumulator is the narrowest type that holds the bound. For uint16, 32768 voxels
          // reach 2147450880 and still fit int32, while 32769 move to int64. uint64 always takes
          // the 128-bit sums.
          realMeanRow(g, volume, o, zo, yo, scratch.real);
        } else if (bound <= static_cast<u64>(std::numeric_limits<std::int32_t>::max())) {
          meanRow(g, k, volume, o, zo, yo, scratch.narrow);
        } else if (bound <= static_cast<u64>(std::numeric_limits<std::int64_t>::max()) &&
                   bound < std::numeric_limits<u64>::max()) {
          meanRow(g, k, volume, o, zo, yo, scratch.wide);
        } else {
          meanRow(g, k, volume, o, zo, yo, scratch.widest);
        }
      } else if constexpr (M == ImgMergeMode::Max || M == ImgMergeMode::Min) {
        extremeRow<T, M == ImgMergeMode::Max>(g, k, volume, o, zo, yo);
      } else if constexpr (M == ImgMergeMode::Median) {
        medianRow(g, volume, o, zo, yo, scratch.block);
      } else {
        // Takes the lowest corner of each block, which lies inside the image even when the block
        // is clipped.
        const T* row = volume + (zo * g.bd * g.height + yo * g.bh) * g.width;
        for (u64 j = 0; j < g.outWidth; ++j)
          o[j] = row[j * g.bw];
      }
      // Must follow the reduction, since the row may hold partial results until then. The same
      // offset serves both images because copy has out's info.
      if (copy != nullptr)
        std::memcpy(copy->typedData<T>(t) + at, o, g.outWidth * sizeof(T));
    }
  });
}

}  // namespace

template <VoxelValue T>
void blockDownsampleTyped(const Kelp& src, Kelp& out, std::uint64_t blockWidth, std::uint64_t blockHeight,
                          std::uint64_t blockDepth, ImgMergeMode mergeMode, Kelp* copy)
{
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  // Positional initialisation in the field order of BlockGeometry. All fields have the same type,
  // so the compiler would not notice two swapped values. blockWidth must already be known to be
  // nonzero.
  const BlockGeometry g{si.width,   si.height, si.depth,  blockWidth, blockHeight,
                        blockDepth, oi.width,  oi.height, oi.depth,   si.width / blockWidth};
  const BlockKernels<T> k(simd::avx2Active());
  switch (mergeMode) {
    case ImgMergeMode::Max:
      reduceRows<T, ImgMergeMode::Max>(src, out, copy, g, k);
      break;
    case ImgMergeMode::Min:
      reduceRows<T, ImgMergeMode::Min>(src, out, copy, g, k);
      break;
    case ImgMergeMode::Mean:
      reduceRows<T, ImgMergeMode::Mean>(src, out, copy, g, k);
      break;
    case ImgMergeMode::Median:
      reduceRows<T, ImgMergeMode::Median>(src, out, copy, g, k);
      break;
    // Any mode not listed above falls back to the first voxel of each block.
    default:
      reduceRows<T, ImgMergeMode::First>(src, out, copy, g, k);
      break;
  }
}

namespace {

KelpInfo downsampledInfo(const KelpInfo& src, std::uint64_t blockWidth, std::uint64_t blockHeight,
                         std::uint64_t blockDepth)
{
  // Must come before the divisions below, which a zero block size would break.
  VORN_CHECK(blockWidth > 0 && blockHeight > 0 && blockDepth > 0,
             fmt::format("block size {} x {} x {}", blockWidth, blockHeight, blockDepth));
  KelpInfo info = src;
  // Sizes round up so that a partial block keeps its voxel, while the voxel size scales by the
  // whole block: 7 voxels of size 0.5 with blocks of 2 become 4 voxels of size 1.0, an extent of
  // 4.0 instead of 3.5. A zero size stays zero.
  info.width = ceilDiv(src.width, blockWidth);
  info.height = ceilDiv(src.height, blockHeight);
  info.depth = ceilDiv(src.depth, blockDepth);
  info.voxelSizeX = src.voxelSizeX * static_cast<double>(blockWidth);
  info.voxelSizeY = src.voxelSizeY * static_cast<double>(blockHeight);
  info.voxelSizeZ = src.voxelSizeZ * static_cast<double>(blockDepth);
  return info;
}

}  // namespace

Kelp Kelp::blockDownsample(std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                           ImgMergeMode mergeMode) const
{
  const KelpInfo info = downsampledInfo(m_info, blockWidth, blockHeight, blockDepth);
  if (mergeMode == ImgMergeMode::Interpolation) {
    // An empty target is returned directly and never reaches resize.
    if (info.width == 0 || info.height == 0 || info.depth == 0)
      return Kelp(info);
    return resize(info.width, info.height, info.depth, Interpolant::Cubic, true, false, true);
  }
  // An empty image skips these checks and leaves through the empty-target return below.
  if (!isEmpty()) {
    checkVoxelType(m_info);
    checkBlocks("blockDownsample");
  }
  if (info.isEmpty())
    return Kelp(info);
  // Every voxel is written, by the tasks that own its row.
  Kelp out = recycledImageForOverwrite(info);
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    blockDownsampleTyped<T>(*this, out, blockWidth, blockHeight, blockDepth, mergeMode);
  });
  return out;
}

Kelp blockDownsampleAndCopy(Kelp& img, std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                            ImgMergeMode mergeMode)
{
  const bool ones = blockWidth == 1 && blockHeight == 1 && blockDepth == 1;
  // downsampledInfo comes last because it throws on a zero block size; the earlier tests
  // short-circuit, so a case that belongs to the in-place form gets there first.
  if (ones || mergeMode == ImgMergeMode::Interpolation || img.isEmpty() || !blocksHoldVoxels(img) ||
      downsampledInfo(img.info(), blockWidth, blockHeight, blockDepth).isEmpty()) {
    // Anything but a plain reduction of voxels (and its failures) takes the in-place form.
    img.blockDownsample(blockWidth, blockHeight, blockDepth, mergeMode);
    return recycledCopy(img);
  }
  const KelpInfo info = downsampledInfo(img.info(), blockWidth, blockHeight, blockDepth);
  checkVoxelType(img.info());
  Kelp out = recycledImageForOverwrite(info);
  Kelp copy = recycledImageForOverwrite(info);
  dispatchVoxel(img.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    blockDownsampleTyped<T>(img, out, blockWidth, blockHeight, blockDepth, mergeMode, &copy);
  });
  // Swapped only after the reduction, since the tasks read img until then. An exception before
  // this point leaves img unchanged.
  img.swap(out);
  return copy;
}

Kelp& Kelp::blockDownsample(std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                            ImgMergeMode mergeMode)
{
  // Unit blocks return before any check or mode handling, so the image stays as it is in
  // Interpolation mode too.
  if (blockWidth == 1 && blockHeight == 1 && blockDepth == 1)
    return *this;
  // as_const selects the const overload; without it this call would resolve to this same function
  // and recurse without end. Working on a separate result also keeps the image intact if the
  // reduction throws.
  Kelp result = std::as_const(*this).blockDownsample(blockWidth, blockHeight, blockDepth, mergeMode);
  swap(result);
  return *this;
}

// Defines the instantiations that the header declares extern; a voxel type missing here would fail
// at link time. Format and Bytes are unused and only match the arguments the type list passes.
#define VORN_BLOCK_DOWNSAMPLE_INSTANCE_(T, Format, Bytes)                                                              \
  template void blockDownsampleTyped<T>(const Kelp&, Kelp&, std::uint64_t, std::uint64_t, std::uint64_t, ImgMergeMode, \
                                        Kelp*);
VORN_FOR_EACH_VOXEL_TYPE(VORN_BLOCK_DOWNSAMPLE_INSTANCE_)
#undef VORN_BLOCK_DOWNSAMPLE_INSTANCE_

}  // namespace vorn
