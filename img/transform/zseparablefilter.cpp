#include "img/transform/zseparablefilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/transform/zseparablefilter_simd_p.h"
#include "img/transform/ztransformsimd.h"

namespace vorn {

namespace simd::vector16 {
#include "img/transform/zseparablefilter_kernels_p.h"
}  // namespace simd::vector16

namespace {

const simd::SeparableFilterKernels& kernelsOf(simd::Level level)
{
  switch (level) {
    case simd::Level::avx512: return simd::avx512::separableFilterKernels;
    case simd::Level::avx2: return simd::avx2::separableFilterKernels;
    default: return simd::vector16::separableFilterKernels;
  }
}

// a + b, or the standard length error when the sum does not fit (scratch sizes).
std::size_t checkedAdd(std::size_t a, std::size_t b)
{
  if (a > std::numeric_limits<std::size_t>::max() - b)
    throw std::length_error("vector too long");
  return a + b;
}

std::size_t checkedMultiply(std::size_t a, std::size_t b)
{
  if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b)
    throw std::length_error("vector too long");
  return a * b;
}

// An uninitialised 64-byte aligned array of n doubles.
class Doubles
{
public:
  explicit Doubles(std::size_t n)
    : m_data(static_cast<double*>(alignedAllocate(checkedMultiply(n, sizeof(double)))))
  {
  }
  ~Doubles() { alignedFree(m_data); }
  Doubles(const Doubles&) = delete;
  Doubles& operator=(const Doubles&) = delete;
  double* data() const noexcept { return m_data; }

private:
  double* m_data;
};

// Output rows per band: each band fills its rows from a ring of colKernelSize intermediate rows, so
// the scratch stays in cache; bands are fixed by the plane's size, never by the thread count.
std::size_t bandRows(std::size_t width)
{
  return std::clamp<std::size_t>((std::size_t(1) << 18) / std::max<std::size_t>(width, 1), 8, 128);
}

template <class T>
void filterPlane(const T* src, std::size_t width, std::size_t height, const double* rowKernel, std::size_t rowSize,
                 const double* colKernel, std::size_t colSize, T* dst, T fillValue, bool useMultithreading)
{
  if (rowSize == 0 || colSize == 0)
    throw ZException(fmt::format("separableFilter2D: kernel sizes must be at least 1, got {} (row) and {} (column)",
                                 rowSize, colSize));
  if (width == 0 || height == 0)
    return;
  const std::size_t leftPad = rowSize / 2;
  const std::size_t topPad = colSize / 2;
  const std::size_t paddedWidth = checkedAdd(width, rowSize - 1);
  checkedAdd(height, colSize - 1);
  const std::size_t rowBytes = checkedMultiply(width, sizeof(T));

  Doubles kernelCopies(checkedAdd(rowSize, colSize));
  std::copy_n(rowKernel, rowSize, kernelCopies.data());
  std::copy_n(colKernel, colSize, kernelCopies.data() + rowSize);
  const double* rk = kernelCopies.data();
  const double* ck = kernelCopies.data() + rowSize;

  const simd::SeparableFilterKernels& kernels = kernelsOf(detail::transformKernelLevel());
  const bool fourLanes = std::is_same_v<T, double> && rowSize >= 4;
  const std::size_t rowsPerBand = useMultithreading ? bandRows(width) : height;
  const std::size_t numBands = (height + rowsPerBand - 1) / rowsPerBand;

  // In place, a band's own source rows are read before it writes them, but rows next to it belong
  // to other bands: those are kept aside before any band runs.
  const bool inPlace = static_cast<const void*>(src) == static_cast<const void*>(dst) && numBands > 1;
  std::vector<AlignedBytes> halos(inPlace ? numBands : 0);
  const std::size_t bottomPad = (colSize - 1) / 2;
  const auto haloRange = [&](std::size_t band, std::size_t& first, std::size_t& last) {
    const std::size_t y0 = band * rowsPerBand;
    const std::size_t y1 = std::min(height, y0 + rowsPerBand);
    first = y0 > topPad ? y0 - topPad : 0;
    last = std::min(height, y1 + bottomPad);
  };
  for (std::size_t b = 0; b < halos.size(); ++b) {
    std::size_t first, last;
    haloRange(b, first, last);
    halos[b] = AlignedBytes(checkedMultiply(last - first, rowBytes));
    std::memcpy(halos[b].data(), src + first * width, (last - first) * rowBytes);
  }

  const auto runBands = [&](std::size_t firstBand, std::size_t lastBand) {
    Doubles line(paddedWidth);
    Doubles ring(checkedMultiply(colSize, width));
    Doubles sums(std::is_same_v<T, double> ? 0 : width);
    std::vector<const double*> rows(colSize);
    for (std::size_t band = firstBand; band < lastBand; ++band) {
      const std::size_t y0 = band * rowsPerBand;
      const std::size_t y1 = std::min(height, y0 + rowsPerBand);
      std::size_t haloFirst = 0, haloLast = 0;
      if (inPlace)
        haloRange(band, haloFirst, haloLast);
      const auto sourceRow = [&](std::size_t s) -> const T* {
        if (inPlace && (s < y0 || s >= y1))
          return reinterpret_cast<const T*>(halos[band].data()) + (s - haloFirst) * width;
        return src + s * width;
      };
      // Padded row r (0 .. paddedHeight - 1) holds source row r - topPad between the fill rows.
      for (std::size_t r = y0; r < y1 + colSize - 1; ++r) {
        double* lineData = line.data();
        const bool sourceRowInside = r >= topPad && r - topPad < height;
        std::fill_n(lineData, paddedWidth, static_cast<double>(fillValue));
        if (sourceRowInside) {
          const T* s = sourceRow(r - topPad);
          if constexpr (std::is_same_v<T, double>)
            std::copy_n(s, width, lineData + leftPad);
          else
            kernels.toDouble(s, width, lineData + leftPad);
        }
        kernels.rowPass(lineData, width, rk, rowSize, fourLanes, ring.data() + (r % colSize) * width);
        if (r + 1 < y0 + colSize)
          continue;
        const std::size_t y = r + 1 - colSize;
        for (std::size_t k = 0; k < colSize; ++k)
          rows[k] = ring.data() + ((y + k) % colSize) * width;
        if constexpr (std::is_same_v<T, double>) {
          kernels.columnPass(rows.data(), width, ck, colSize, dst + y * width);
        } else {
          kernels.columnPass(rows.data(), width, ck, colSize, sums.data());
          T* out = dst + y * width;
          for (std::size_t x = 0; x < width; ++x)
            out[x] = saturateCast<T>(sums.data()[x]);
        }
      }
    }
  };

  if (numBands > 1) {
    tbb::task_group_context context;
    tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, numBands, 1),
      [&](const tbb::blocked_range<std::size_t>& r) { runBands(r.begin(), r.end()); }, tbb::auto_partitioner(),
      context);
  } else {
    runBands(0, numBands);
  }
}

}  // namespace

std::vector<double> gaussianKernel1D(double sigma, std::int64_t size, std::int64_t* sizeOut)
{
  if (size < 0)
    throw std::length_error("vector too long");
  std::vector<double> g(static_cast<std::size_t>(size));
  const double c = static_cast<double>(size - 1) * 0.5;
  double sum = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double d = static_cast<double>(i) - c;
    g[i] = std::exp(-(d * d) / ((sigma + sigma) * sigma));
    sum += g[i];
  }
  for (double& v : g)
    v /= sum;
  if (sizeOut)
    *sizeOut = size;
  return g;
}

void separableFilter2D(const double* src, std::size_t width, std::size_t height, const double* rowKernel,
                       std::size_t rowKernelSize, const double* colKernel, std::size_t colKernelSize, double* dst,
                       double fillValue, bool useMultithreading)
{
  filterPlane(src, width, height, rowKernel, rowKernelSize, colKernel, colKernelSize, dst, fillValue,
              useMultithreading);
}

void separableFilter2D(const std::uint8_t* src, std::size_t width, std::size_t height, const double* rowKernel,
                       std::size_t rowKernelSize, const double* colKernel, std::size_t colKernelSize,
                       std::uint8_t* dst, std::uint8_t fillValue, bool useMultithreading)
{
  filterPlane(src, width, height, rowKernel, rowKernelSize, colKernel, colKernelSize, dst, fillValue,
              useMultithreading);
}


}  // namespace vorn
