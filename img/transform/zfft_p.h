// The FFT's passes and its two engines. Both engines work on the half-spectrum layout of
// ZComplexImg (width w = nx / 2 + 1, x fastest); the real volume of the forward transform is
// stored in the same block as rows of 2w doubles, each starting with its nx reals.
//
// A 3-D transform is three passes of 1-D transforms: along x (reals to the half spectrum and
// back), then along y and z on complex lines. Rows, and tiles of kTileColumns adjacent columns
// gathered into one contiguous block, run in chunks fixed by their size, on oneTBB within the
// thread count. Each chunk has its own line kernel (an engine's 1-D transforms with their own
// buffers), so no kernel is shared between threads. Every line is transformed alone: the result
// does not depend on the thread count.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstring>
#include <memory>

#include <tbb/task_arena.h>

#include "img/core/zalignedbuffer.h"
#include "img/core/zparallel.h"

namespace vorn::detail {

using FftComplex = std::complex<double>;

// The engines. Forward transforms run in place on the padded layout; only rows y < usedHeight,
// z < usedDepth may hold non-zero reals (the transforms of the others are skipped: they are zero).
// Inverses write outWidth x outHeight x outDepth doubles to `out` (dense, the corner at the
// origin of the inverse), each multiplied by scale.
//
// FFTW3: 1-D plans made with FFTW_ESTIMATE (the arrays are never written while planning), under
// one lock and on a planner made thread-safe once, kept in a cache; a plan FFTW cannot make throws
// ZException naming the length. Its inverse works in the spectrum's block, which it overwrites.
void fftwForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t usedHeight,
                        std::size_t usedDepth, unsigned threads);
void fftwInverseInPlace(FftComplex* spectrum, std::size_t nx, std::size_t ny, std::size_t nz, double* out,
                        std::size_t outWidth, std::size_t outHeight, std::size_t outDepth, double scale,
                        unsigned threads);
// Eigen's FFT module (its own kissfft back end). Its inverse leaves the spectrum unchanged.
// The longest line it takes (its plans index lengths in int).
inline constexpr std::size_t kEigenFftMaxLength = (std::size_t(1) << 30) - 1;
void eigenForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t usedHeight,
                         std::size_t usedDepth, unsigned threads);
void eigenInverse(const FftComplex* spectrum, std::size_t nx, std::size_t ny, std::size_t nz, double* out,
                  std::size_t outWidth, std::size_t outHeight, std::size_t outDepth, double scale, unsigned threads);

// The passes, for a line kernel K that offers, on its own buffers of at least n elements
// (64-byte aligned): reals() and coefficients(); forwardReal(n) from reals to the n / 2 + 1
// coefficients and inverseReal(n) back (unscaled, the coefficients may be overwritten); and
// forward(line, n) and inverse(line, n) in place on a 64-byte-aligned line of n complex elements.
// makeKernel() gives a new kernel.

// Columns per tile: the elements of one row of a tile are adjacent in memory, so a gather reads
// whole cache lines.
inline constexpr std::size_t kTileColumns = 8;
// How far ahead the gathers and scatters of tiles prefetch.
inline constexpr std::size_t kPrefetchRows = 16;

// The kTileColumns elements (two cache lines) of one tile row.
inline void prefetchTileRow(const FftComplex* p, bool forWriting)
{
  static_assert(kTileColumns * sizeof(FftComplex) == 128);
  if (forWriting) {
    __builtin_prefetch(p, 1);
    __builtin_prefetch(p + 4, 1);
  } else {
    __builtin_prefetch(p, 0);
    __builtin_prefetch(p + 4, 0);
  }
}

// The chunks a small pass is cut into, and their smallest size.
inline constexpr std::uint64_t kSplitChunks = 16;
inline constexpr std::uint64_t kMinChunkBytes = std::uint64_t(64) << 10;

struct FftPasses
{
  std::size_t nx, ny, nz, w;
  bool parallel = false;
  std::unique_ptr<tbb::task_arena> arena;  // none for one thread, or when the caller's serves

  FftPasses(std::size_t nx_, std::size_t ny_, std::size_t nz_, unsigned threads)
    : nx(nx_)
    , ny(ny_)
    , nz(nz_)
    , w(nx_ / 2 + 1)
    , parallel(threads > 1)
  {
    // An arena of its own only to use fewer threads than the caller's arena offers: one per
    // transform for nothing would make the pool's workers move to it and back at every pass.
    if (parallel && static_cast<int>(threads) < tbb::this_task_arena::max_concurrency())
      arena = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
  }

  // body(first, last) over [0, n) units of unitBytes each, in chunks of about kFlatChunkBytes; a
  // pass of less than kSplitChunks such chunks is cut into that many (of kMinChunkBytes at the
  // least), so that a small transform still spreads over the threads. Every line is transformed
  // alone: the cut never changes a result.
  template <class F>
  void forEachUnitChunk(std::uint64_t n, std::uint64_t unitBytes, F&& body) const
  {
    if (n == 0)
      return;
    if (!parallel) {
      body(std::uint64_t(0), n);
      return;
    }
    const std::uint64_t bytes =
      std::clamp<std::uint64_t>(n * unitBytes / kSplitChunks, kMinChunkBytes, kFlatChunkBytes);
    const std::uint64_t units = std::max<std::uint64_t>(1, bytes / std::max<std::uint64_t>(unitBytes, 1));
    if (arena)
      arena->execute([&] { forEachChunk(n, units, body); });
    else
      forEachChunk(n, units, body);
  }

  // Lines of n complex elements (n > 1), element k of a line at k * step from its start; line
  // (o, j) starts at o * outerStep + j for o < outer and j < w. Reads src, writes dst (which may
  // be src).
  template <class MakeKernel>
  void lines(const MakeKernel& makeKernel, const FftComplex* src, FftComplex* dst, std::size_t n, std::size_t step,
             std::size_t outer, std::size_t outerStep, bool inverse) const
  {
    const std::size_t blocks = (w + kTileColumns - 1) / kTileColumns;
    // Whole 64-byte lines, so that each line is aligned, and one more, so that the lines of a tile
    // do not share cache sets when n is a power of two.
    const std::size_t lineStride = (n + 3) / 4 * 4 + 4;
    forEachUnitChunk(outer * blocks, kTileColumns * n * sizeof(FftComplex),
                     [&](std::uint64_t first, std::uint64_t last) {
                       auto kernel = makeKernel();
                       const std::unique_ptr<FftComplex[], AlignedDeleter> tile(
                         static_cast<FftComplex*>(alignedAllocate(kTileColumns * lineStride * sizeof(FftComplex))));
                       for (std::uint64_t u = first; u < last; ++u) {
                         const std::size_t o = u / blocks, j0 = (u % blocks) * kTileColumns;
                         const std::size_t cols = std::min(kTileColumns, w - j0);
                         const std::size_t base = o * outerStep + j0;
                         // The rows of a tile lie a whole row or plane apart, so the hardware does not prefetch
                         // them: each gather and scatter asks for rows kPrefetchRows ahead itself.
                         for (std::size_t k = 0; k < n; ++k) {
                           const FftComplex* s = src + base + k * step;
                           if (k + kPrefetchRows < n)
                             prefetchTileRow(s + kPrefetchRows * step, false);
                           for (std::size_t j = 0; j < cols; ++j)
                             tile[j * lineStride + k] = s[j];
                         }
                         for (std::size_t j = 0; j < cols; ++j) {
                           if (inverse)
                             kernel.inverse(tile.get() + j * lineStride, n);
                           else
                             kernel.forward(tile.get() + j * lineStride, n);
                         }
                         for (std::size_t k = 0; k < n; ++k) {
                           FftComplex* d = dst + base + k * step;
                           if (k + kPrefetchRows < n)
                             prefetchTileRow(d + kPrefetchRows * step, true);
                           for (std::size_t j = 0; j < cols; ++j)
                             d[j] = tile[j * lineStride + k];
                         }
                       }
                     });
  }

  template <class MakeKernel>
  void forward(const MakeKernel& makeKernel, double* data, std::size_t usedHeight, std::size_t usedDepth) const
  {
    FftComplex* spectrum = reinterpret_cast<FftComplex*>(data);
    if (nx > 1) {
      forEachUnitChunk(usedHeight * usedDepth, nx * sizeof(double), [&](std::uint64_t first, std::uint64_t last) {
        auto kernel = makeKernel();
        for (std::uint64_t r = first; r < last; ++r) {
          FftComplex* row = spectrum + ((r / usedHeight) * ny + r % usedHeight) * w;
          std::memcpy(kernel.reals(), row, nx * sizeof(double));
          kernel.forwardReal(nx);
          std::memcpy(static_cast<void*>(row), kernel.coefficients(), w * sizeof(FftComplex));
        }
      });
    } else {
      // nx = 1: the coefficient is the real value itself; its imaginary half is padding.
      for (std::size_t z = 0; z < usedDepth; ++z)
        for (std::size_t y = 0; y < usedHeight; ++y)
          spectrum[z * ny + y].imag(0.0);
    }
    // Along y only the planes that hold input; along z every line.
    if (ny > 1)
      lines(makeKernel, spectrum, spectrum, ny, w, usedDepth, w * ny, false);
    if (nz > 1)
      lines(makeKernel, spectrum, spectrum, nz, w * ny, ny, w, false);
  }

  // The inverse of src; the line passes write `work` (which may be src itself), the first of them
  // reading src.
  template <class MakeKernel>
  void inverse(const MakeKernel& makeKernel, const FftComplex* src, FftComplex* work, double* out, std::size_t outWidth,
               std::size_t outHeight, std::size_t outDepth, double scale) const
  {
    const FftComplex* current = src;
    if (nz > 1) {
      lines(makeKernel, current, work, nz, w * ny, ny, w, true);
      current = work;
    }
    // Along y only the planes that reach the output.
    if (ny > 1) {
      lines(makeKernel, current, work, ny, w, outDepth, w * ny, true);
      current = work;
    }
    forEachUnitChunk(outHeight * outDepth, nx * sizeof(double), [&](std::uint64_t first, std::uint64_t last) {
      auto kernel = makeKernel();
      for (std::uint64_t r = first; r < last; ++r) {
        const FftComplex* row = current + ((r / outHeight) * ny + r % outHeight) * w;
        double* dst = out + r * outWidth;
        if (nx == 1) {
          dst[0] = row[0].real() * scale;
          continue;
        }
        std::memcpy(static_cast<void*>(kernel.coefficients()), row, w * sizeof(FftComplex));
        kernel.inverseReal(nx);
        const double* reals = kernel.reals();
        for (std::size_t x = 0; x < outWidth; ++x)
          dst[x] = reals[x] * scale;
      }
    });
  }
};

}  // namespace vorn::detail
