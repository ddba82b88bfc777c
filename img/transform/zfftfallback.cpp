// The FFT's fallback engine on Eigen's FFT module (its own kissfft back end): 1-D transforms
// along x (reals to the half spectrum and back), then along y and z on complex lines. Lines run
// in chunks fixed by their size, on oneTBB within the thread count; each chunk has its own Eigen
// FFT object, whose plan cache is not thread-safe. Every line is transformed alone, so the result
// does not depend on the thread count.
#include <algorithm>
#include <memory>
#include <vector>

#include <tbb/task_arena.h>
#include <unsupported/Eigen/FFT>

#include "img/core/zalignedbuffer.h"
#include "img/core/zparallel.h"
#include "img/transform/zfft_p.h"

namespace vorn::detail {

namespace {

using Complex = std::complex<double>;
using EigenFft = Eigen::FFT<double>;

// Columns gathered into one tile by the line passes along y and z: the elements of one row of a
// tile are adjacent in memory, so a gather reads whole cache lines.
constexpr std::size_t kTileColumns = 8;

EigenFft makeFft()
{
  EigenFft f;
  f.SetFlag(EigenFft::HalfSpectrum);  // reals to the nx / 2 + 1 coefficients and back
  f.SetFlag(EigenFft::Unscaled);      // the caller scales the result once
  return f;
}

// Runs body(first, last) over [0, n) units of unitBytes each, in chunks of about kFlatChunkBytes,
// inside `arena` (null: on the calling thread only).
template <class F>
void forEachUnitChunk(tbb::task_arena* arena, std::uint64_t n, std::uint64_t unitBytes, F&& body)
{
  if (n == 0)
    return;
  if (!arena) {
    body(std::uint64_t(0), n);
    return;
  }
  arena->execute([&] { forEachChunk(n, rowsPerChunk(unitBytes), body); });
}

// Transforms lines of n complex elements, element k of a line at k * step from its start. Line
// (o, j) starts at o * outerStep + j, for o < outer and j < w (w adjacent columns). Reads src,
// writes dst (which may be src). n > 1.
void transformLines(tbb::task_arena* arena, const Complex* src, Complex* dst, std::size_t n, std::size_t step,
                    std::size_t outer, std::size_t outerStep, std::size_t w, bool inverse)
{
  const std::size_t blocks = (w + kTileColumns - 1) / kTileColumns;
  forEachUnitChunk(arena, outer * blocks, kTileColumns * n * sizeof(Complex), [&](std::uint64_t first, std::uint64_t last) {
    EigenFft f = makeFft();
    std::vector<Complex> tile(kTileColumns * n), line(n);
    for (std::uint64_t u = first; u < last; ++u) {
      const std::size_t o = u / blocks, j0 = (u % blocks) * kTileColumns;
      const std::size_t cols = std::min(kTileColumns, w - j0);
      const std::size_t base = o * outerStep + j0;
      for (std::size_t k = 0; k < n; ++k) {
        const Complex* s = src + base + k * step;
        for (std::size_t j = 0; j < cols; ++j)
          tile[j * n + k] = s[j];
      }
      for (std::size_t j = 0; j < cols; ++j) {
        Complex* t = tile.data() + j * n;
        if (inverse)
          f.inv(line.data(), t, static_cast<EigenFft::Index>(n));
        else
          f.fwd(line.data(), t, static_cast<EigenFft::Index>(n));
        std::copy(line.begin(), line.end(), t);
      }
      for (std::size_t k = 0; k < n; ++k) {
        Complex* d = dst + base + k * step;
        for (std::size_t j = 0; j < cols; ++j)
          d[j] = tile[j * n + k];
      }
    }
  });
}

// The arena of a call, or none for a single thread.
std::unique_ptr<tbb::task_arena> makeArena(unsigned threads)
{
  if (threads <= 1)
    return nullptr;
  return std::make_unique<tbb::task_arena>(static_cast<int>(threads));
}

}  // namespace

void eigenForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t usedHeight,
                         std::size_t usedDepth, unsigned threads)
{
  const std::size_t w = nx / 2 + 1;
  Complex* spectrum = reinterpret_cast<Complex*>(data);
  const auto arena = makeArena(threads);
  // Along x, only rows that hold input: the transform of a zero row is zero.
  if (nx > 1) {
    forEachUnitChunk(arena.get(), usedHeight * usedDepth, nx * sizeof(double), [&](std::uint64_t first, std::uint64_t last) {
      EigenFft f = makeFft();
      std::vector<double> reals(nx);
      for (std::uint64_t r = first; r < last; ++r) {
        const std::size_t y = r % usedHeight, z = r / usedHeight;
        Complex* row = spectrum + (z * ny + y) * w;
        const double* in = reinterpret_cast<const double*>(row);
        std::copy(in, in + nx, reals.begin());
        f.fwd(row, reals.data(), static_cast<EigenFft::Index>(nx));
      }
    });
  } else {
    // nx = 1: the coefficient is the real value itself; its imaginary half is the padding.
    for (std::size_t z = 0; z < usedDepth; ++z)
      for (std::size_t y = 0; y < usedHeight; ++y)
        spectrum[z * ny + y].imag(0.0);
  }
  // Along y, only planes that hold input; along z, every line.
  if (ny > 1)
    transformLines(arena.get(), spectrum, spectrum, ny, w, usedDepth, w * ny, w, false);
  if (nz > 1)
    transformLines(arena.get(), spectrum, spectrum, nz, w * ny, ny, w, w, false);
}

void eigenInverse(const std::complex<double>* spectrum, std::size_t nx, std::size_t ny, std::size_t nz, double* out,
                  std::size_t outWidth, std::size_t outHeight, std::size_t outDepth, double scale, unsigned threads)
{
  const std::size_t w = nx / 2 + 1;
  const auto arena = makeArena(threads);
  // The line passes write a scratch copy, so the spectrum stays unchanged; the first pass that
  // runs reads the spectrum itself.
  std::unique_ptr<Complex[], AlignedDeleter> scratch;
  const Complex* current = spectrum;
  if (ny > 1 || nz > 1)
    scratch.reset(static_cast<Complex*>(alignedAllocate(w * ny * nz * sizeof(Complex))));
  if (nz > 1) {
    transformLines(arena.get(), current, scratch.get(), nz, w * ny, ny, w, w, true);
    current = scratch.get();
  }
  // Along y, only the planes that reach the output.
  if (ny > 1) {
    transformLines(arena.get(), current, scratch.get(), ny, w, outDepth, w * ny, w, true);
    current = scratch.get();
  }
  forEachUnitChunk(arena.get(), outHeight * outDepth, nx * sizeof(double), [&](std::uint64_t first, std::uint64_t last) {
    EigenFft f = makeFft();
    std::vector<double> reals(nx);
    for (std::uint64_t r = first; r < last; ++r) {
      const std::size_t y = r % outHeight, z = r / outHeight;
      const Complex* row = current + (z * ny + y) * w;
      if (nx > 1)
        f.inv(reals.data(), row, static_cast<EigenFft::Index>(nx));
      else
        reals[0] = row[0].real();
      double* dst = out + r * outWidth;
      for (std::size_t x = 0; x < outWidth; ++x)
        dst[x] = reals[x] * scale;
    }
  });
}

}  // namespace vorn::detail
