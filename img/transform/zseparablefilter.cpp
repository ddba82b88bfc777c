#include "img/transform/zseparablefilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "img/core/zalignedbuffer.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/transform/zseparablefilter_p.h"
#include "img/transform/zseparablefilter_simd_p.h"
#include "img/transform/ztransformsimd.h"

namespace vorn {

namespace detail {

// The single-precision path of the uint8 form. It forms the double path's sums in floats: the
// kernels rounded to float (rkf, ckf), row sums hf_r of sum_i rkf_i p_ri and column sums vf of
// sum_j ckf_j hf_j, p the voxels and fill (integers 0 .. 255, exact in both types), each sum left
// to right or, for three taps whose first and last are equal, as w0 (a + c) + w1 b. Either way
// every term passes through at most k roundings in a sum of k terms (a + c is exact for voxels),
// so with g(k, u) = k u / (1 - k u), |computed - sum x y| <= g(k, u) sum |x y| for unit roundoff u
// (inside the normal range; uf = 2^-24, ud = 2^-53). With R = sum |rk_i|, C = sum |ck_j|, the
// exact sum E = sum_j ck_j H_j of the exact row sums H_j = sum_i rk_i p_ji and the double path's
// sum D, vf lies within  bound = 255 R C (Kf + Kd)  of D, where
//   Kf = (1 + uf)^2 g(m, uf) (1 + g(n, uf)) + (1 + uf) ((1 + uf) g(n, uf) + uf) + uf
//        from |vf - E| <= |vf - sum ckf hf| + |sum ckf (hf - H)| + |sum (ckf - ck) H| with
//        |hf_j - H_j| <= 255 (g(n, uf) Rf + uf R), |hf_j| <= 255 Rf (1 + g(n, uf)),
//        |ckf - ck| <= uf |ck|, Rf <= (1 + uf) R, Cf <= (1 + uf) C (Rf, Cf: sums of |rkf|, |ckf|);
//   Kd = g(n, ud) + g(m, ud) (1 + g(n, ud))  from |D - E| likewise.
// A float sum farther than the bound from every rounding boundary k + 0.5 lies in the same
// interval (k - 0.5, k + 0.5) as D, strictly, and saturateCast of D is k clamped to 0 .. 255: the
// kernels store the nearest integer of vf, saturated, where |vf - nearest(vf)| < margin, margin
// the largest float not above 0.5 - bound, and list the other voxels, which the caller recomputes
// in double exactly as the double path forms them. The path is taken for kernels of fewer than
// 4096 taps whose nonzero weights lie in [2^-40, 2^40] (no nonzero product or sum leaves float's
// normal range) when the bound is below 1/16 (else many sums would be recomputed; this also keeps
// |vf| below 2^17, so its nearest integer and vf minus it are exact). The bound is evaluated in
// double from non-negative terms, then widened by 2^-20 of itself and by 2^-50, far more than the
// rounding of its own evaluation and of 0.5 - bound.
SeparableFilterSinglePrecision separableFilterSinglePrecision(const double* rk, std::size_t n, const double* ck,
                                                              std::size_t m)
{
  const auto weightSum = [](const double* k, std::size_t size, double& sum) {
    sum = 0.0;
    for (std::size_t i = 0; i < size; ++i) {
      const double a = std::fabs(k[i]);
      if (!(a == 0.0 || (a >= 0x1p-40 && a <= 0x1p40)))
        return false;
      sum += a;
    }
    return true;
  };
  double r = 0.0, c = 0.0;
  if (n >= 4096 || m >= 4096 || !weightSum(rk, n, r) || !weightSum(ck, m, c))
    return {};
  const auto g = [](std::size_t k, double u) {
    return static_cast<double>(k) * u / (1.0 - static_cast<double>(k) * u);
  };
  const double uf = 0x1p-24, ud = 0x1p-53;
  const double kf = (1 + uf) * (1 + uf) * g(m, uf) * (1 + g(n, uf)) + (1 + uf) * ((1 + uf) * g(n, uf) + uf) + uf;
  const double kd = g(n, ud) + g(m, ud) * (1 + g(n, ud));
  const double bound = 255.0 * r * c * (kf + kd) * (1 + 0x1p-20) + 0x1p-50;
  if (!(bound < 1.0 / 16))
    return {};
  const double limit = 0.5 - bound;
  float margin = static_cast<float>(limit);
  if (static_cast<double>(margin) > limit)
    margin = std::nextafter(margin, 0.0f);
  return {true, margin};
}

}  // namespace detail

namespace {

const simd::SeparableFilterKernels& kernelsOf(simd::Level level)
{
  switch (level) {
    case simd::Level::avx512:
      return simd::avx512::separableFilterKernels;
    case simd::Level::avx2:
      return simd::avx2::separableFilterKernels;
    default:
      return simd::vector16::separableFilterKernels;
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

// An uninitialised 64-byte aligned array of n elements of S (double or float).
template <class S>
class Scratch
{
public:
  explicit Scratch(std::size_t n)
    : m_data(static_cast<S*>(alignedAllocate(checkedMultiply(n, sizeof(S)))))
  {
  }
  Scratch(Scratch&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
  {
  }
  ~Scratch() { alignedFree(m_data); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  S* data() const noexcept { return m_data; }

private:
  S* m_data;
};

// Output rows per band: each band fills its rows from a ring of colKernelSize intermediate rows, so
// the scratch stays in cache; bands are fixed by the plane's size and the kernel, never by the
// thread count. About 2^17 voxels, but at least 8 rows per extra row pass a band makes around it.
std::size_t bandRows(std::size_t width, std::size_t colSize)
{
  return std::clamp<std::size_t>(std::max((std::size_t(1) << 17) / std::max<std::size_t>(width, 1), 8 * (colSize - 1)),
                                 8, 128);
}

// How many rows ahead of the row pass its source rows are prefetched.
constexpr std::size_t kPrefetchRows = 2;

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
  checkedAdd(width, rowSize - 1);
  checkedAdd(height, colSize - 1);
  const std::size_t rowBytes = checkedMultiply(width, sizeof(T));

  Scratch<double> kernelCopies(checkedAdd(rowSize, colSize));
  std::copy_n(rowKernel, rowSize, kernelCopies.data());
  std::copy_n(colKernel, colSize, kernelCopies.data() + rowSize);
  const double* rk = kernelCopies.data();
  const double* ck = kernelCopies.data() + rowSize;

  const simd::SeparableFilterKernels& kernels = kernelsOf(simd::activeLevel());
  const bool fourLanes = std::is_same_v<T, double> && rowSize >= 4;
  // The serial run walks the same bands one after the other (their source rows stay in cache
  // across the column tiles).
  const std::size_t rowsPerBand = bandRows(width, colSize);
  const std::size_t numBands = (height + rowsPerBand - 1) / rowsPerBand;

  // In place, a band reads its source from copies: of the rows above and below it, which belong to
  // other bands, taken before any band runs, and of its own rows, taken when it starts (the
  // column tiles of a band write rows that its next tile still reads).
  const bool inPlace = static_cast<const void*>(src) == static_cast<const void*>(dst);
  const std::size_t bottomPad = (colSize - 1) / 2;
  const std::size_t haloRows = topPad + bottomPad;
  std::unique_ptr<T[], AlignedDeleter> halos;
  // Rows first .. y0 - 1 and y1 .. last - 1 of band b, at halo row 0 and y0 - first.
  const auto bandRange = [&](std::size_t band, std::size_t& y0, std::size_t& y1, std::size_t& first,
                             std::size_t& last) {
    y0 = band * rowsPerBand;
    y1 = std::min(height, y0 + rowsPerBand);
    first = y0 > topPad ? y0 - topPad : 0;
    last = std::min(height, y1 + bottomPad);
  };
  if (inPlace && numBands > 1) {
    halos.reset(static_cast<T*>(alignedAllocate(checkedMultiply(checkedMultiply(numBands, haloRows), rowBytes))));
    const auto copyHalo = [&](std::size_t b) {
      std::size_t y0, y1, first, last;
      bandRange(b, y0, y1, first, last);
      T* halo = halos.get() + b * haloRows * width;
      std::copy_n(src + first * width, (y0 - first) * width, halo);
      std::copy_n(src + y1 * width, (last - y1) * width, halo + (y0 - first) * width);
    };
    if (useMultithreading)
      tbb::parallel_for(std::size_t(0), numBands, copyHalo);
    else
      for (std::size_t b = 0; b < numBands; ++b)
        copyHalo(b);
  }

  // The uint8 form sums in single precision where the kernels allow it, and recomputes in double the
  // few voxels whose float sum lies too near a rounding boundary (separableFilterSinglePrecision).
  const detail::SeparableFilterSinglePrecision single =
    std::is_same_v<T, std::uint8_t> ? detail::separableFilterSinglePrecision(rk, rowSize, ck, colSize)
                                    : detail::SeparableFilterSinglePrecision{};
  std::unique_ptr<float[], AlignedDeleter> floatKernels;
  if (single.usable) {
    floatKernels.reset(static_cast<float*>(alignedAllocate(checkedMultiply(rowSize + colSize, sizeof(float)))));
    for (std::size_t k = 0; k < rowSize + colSize; ++k)
      floatKernels[k] = static_cast<float>(rk[k]);  // rk and ck are one array
  }

  // The bands of one scratch element type S: double, or float on the single-precision path.
  const auto run = [&]<class S>(std::type_identity<S>) {
    const S* rks;
    const S* cks;
    if constexpr (std::is_same_v<S, float>) {
      rks = floatKernels.get();
      cks = floatKernels.get() + rowSize;
    } else {
      rks = rk;
      cks = ck;
    }
    // Bands are walked in tiles of columns whose scratch (a padded line, the ring of intermediate
    // rows, and room for a row of sums) stays in the first-level cache.
    // The tiles of a row are of about equal width, a multiple of 16 (the kernels' step) but for the
    // last one.
    const std::size_t maxTileWidth =
      std::max<std::size_t>(64, (std::size_t(32768) / (sizeof(S) * (colSize + 2))) / 16 * 16);
    const std::size_t numTiles = (width + maxTileWidth - 1) / maxTileWidth;
    const std::size_t tileWidth = std::min(width, ((width + numTiles - 1) / numTiles + 15) / 16 * 16);
    const std::size_t lineLength = checkedAdd(tileWidth, rowSize - 1);

    // Scratch of one thread, made on its first band and kept for its later ones.
    struct BandScratch
    {
      Scratch<S> line, ring;
      std::vector<S*> rows;
      std::unique_ptr<T[], AlignedDeleter> bandCopy;
      std::vector<std::uint32_t> unsure;
    };
    tbb::enumerable_thread_specific<BandScratch> scratch([&] {
      return BandScratch{Scratch<S>(lineLength), Scratch<S>(checkedMultiply(colSize, tileWidth)),
                         std::vector<S*>(colSize),
                         std::unique_ptr<T[], AlignedDeleter>(static_cast<T*>(
                           inPlace ? alignedAllocate(checkedMultiply(rowsPerBand, rowBytes)) : nullptr)),
                         std::vector<std::uint32_t>(std::is_same_v<S, float> ? tileWidth : 0)};
    });
    const auto runBands = [&](std::size_t firstBand, std::size_t lastBand) {
      BandScratch& own = scratch.local();
      S* line = own.line.data();
      S* ring = own.ring.data();
      std::vector<S*>& rows = own.rows;
      for (std::size_t band = firstBand; band < lastBand; ++band) {
        std::size_t y0, y1, first, last;
        bandRange(band, y0, y1, first, last);
        const T* halo = halos ? halos.get() + band * haloRows * width : nullptr;
        if (inPlace)
          std::copy_n(src + y0 * width, (y1 - y0) * width, own.bandCopy.get());
        const auto sourceRow = [&](std::size_t s) -> const T* {
          if (!inPlace)
            return src + s * width;
          if (s < y0)
            return halo + (s - first) * width;
          if (s >= y1)
            return halo + (y0 - first + s - y1) * width;
          return own.bandCopy.get() + (s - y0) * width;
        };
        // Output voxel (x, y) as the double path forms it: the left-to-right row sums of padded rows
        // y .. y + colSize - 1, then their left-to-right column sum, stored by saturateCast.
        const auto exactByte = [&](std::size_t x, std::size_t y) {
          double v = 0.0;
          for (std::size_t j = 0; j < colSize; ++j) {
            const bool inside = y + j >= topPad && y + j - topPad < height;
            const T* row = inside ? sourceRow(y + j - topPad) : nullptr;
            double h = 0.0;
            for (std::size_t i = 0; i < rowSize; ++i) {
              const bool column = inside && x + i >= leftPad && x + i - leftPad < width;
              const double p = static_cast<double>(column ? row[x + i - leftPad] : fillValue);
              h = i == 0 ? rk[0] * p : h + rk[i] * p;
            }
            v = j == 0 ? ck[0] * h : v + ck[j] * h;
          }
          return saturateCast<T>(v);
        };
        for (std::size_t x0 = 0; x0 < width; x0 += tileWidth) {
          const std::size_t tw = std::min(tileWidth, width - x0);
          // line[j] is padded column x0 + j, image column x0 + j - leftPad; the source columns
          // c0 .. c1 - 1 land at line offset c0 + leftPad - x0, the rest keeps the fill value.
          const std::size_t c0 = x0 > leftPad ? x0 - leftPad : 0;
          const std::size_t c1 = std::min(width, x0 + tw + (rowSize - 1 - leftPad));
          S* at = line + (c0 + leftPad - x0);
          // The columns outside the source keep the fill value for the whole band; those inside
          // take it only for padding rows.
          std::fill(line, at, static_cast<S>(fillValue));
          std::fill(at + (c1 - c0), line + tw + rowSize - 1, static_cast<S>(fillValue));
          bool lineHoldsFill = false;
          // Padded row r (0 .. paddedHeight - 1) holds source row r - topPad between the fill rows;
          // its row sums go to ring row slot = r % colSize.
          std::size_t slot = y0 % colSize;
          for (std::size_t r = y0; r < y1 + colSize - 1; ++r, slot = slot + 1 == colSize ? 0 : slot + 1) {
            const bool sourceRowInside = r >= topPad && r - topPad < height;
            if (!sourceRowInside && !lineHoldsFill)
              std::fill_n(at, c1 - c0, static_cast<S>(fillValue));
            lineHoldsFill = !sourceRowInside;
            if (sourceRowInside) {
              // The source row two rows further on is asked for now: the tile reads only part of
              // each row, which the processor's own prefetching follows poorly.
              if (r - topPad + kPrefetchRows < (inPlace ? last : height)) {
                const char* next = reinterpret_cast<const char*>(sourceRow(r - topPad + kPrefetchRows) + c0);
                for (std::size_t b = 0; b < (c1 - c0) * sizeof(T); b += 64)
                  __builtin_prefetch(next + b);
              }
              const T* s = sourceRow(r - topPad) + c0;
              if constexpr (std::is_same_v<T, double>)
                std::copy_n(s, c1 - c0, at);
              else if constexpr (std::is_same_v<S, float>)
                kernels.toFloat(s, c1 - c0, at);
              else
                kernels.toDouble(s, c1 - c0, at);
            }
            S* const mid = ring + slot * tileWidth;
            if (r + 1 < y0 + colSize) {
              if constexpr (std::is_same_v<S, float>)
                kernels.floatRowPass(line, tw, rks, rowSize, mid);
              else
                kernels.rowPass(line, tw, rks, rowSize, fourLanes, mid);
              continue;
            }
            const std::size_t y = r + 1 - colSize;
            // Ring rows of padded rows y .. r, the oldest in the slot after r's.
            for (std::size_t k = 0, at = slot + 1 == colSize ? 0 : slot + 1; k < colSize;
                 ++k, at = at + 1 == colSize ? 0 : at + 1)
              rows[k] = ring + at * tileWidth;
            T* out = dst + y * width + x0;
            if constexpr (std::is_same_v<T, double>) {
              kernels.rowPass(line, tw, rks, rowSize, fourLanes, mid);
              kernels.columnPass(rows.data(), tw, cks, colSize, out);
            } else if constexpr (std::is_same_v<S, float>) {
              const std::size_t unsure = kernels.floatRowAndColumnPassToBytes(
                line, tw, rks, rowSize, rows.data(), cks, colSize, single.margin, out, own.unsure.data());
              for (std::size_t k = 0; k < unsure; ++k)
                out[own.unsure[k]] = exactByte(x0 + own.unsure[k], y);
            } else {
              kernels.rowAndColumnPassToBytes(line, tw, rks, rowSize, rows.data(), cks, colSize, out);
            }
          }
        }
      }
    };

    throwIfCancelled();
    if (numBands > 1 && useMultithreading) {
      tbb::task_group_context context;
      const auto bands = [&](const tbb::blocked_range<std::size_t>& r) { runBands(r.begin(), r.end()); };
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, numBands, 1), carryCancellation(bands),
                        tbb::auto_partitioner(), context);
    } else {
      runBands(0, numBands);
    }
  };
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (single.usable) {
      run(std::type_identity<float>{});
      return;
    }
  }
  run(std::type_identity<double>{});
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
                       std::size_t rowKernelSize, const double* colKernel, std::size_t colKernelSize, std::uint8_t* dst,
                       std::uint8_t fillValue, bool useMultithreading)
{
  filterPlane(src, width, height, rowKernel, rowKernelSize, colKernel, colKernelSize, dst, fillValue,
              useMultithreading);
}

}  // namespace vorn
