#include "img/match/zcrosscorrelation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zparallel.h"
#include "img/core/zsysteminfo.h"
#include "img/core/zsimdlevel.h"
#include "img/match/zcrosscorrelation_p.h"
#include "img/match/zcrosscorrelationrows_p.h"
#include "img/match/zimagemetric.h"

namespace vorn {

namespace detail {

namespace {

// Map columns per task of the NCC conversion: the accumulators of a block stay in registers and
// the first-level cache.
constexpr std::size_t kColumnBlock = 64;
// The bytes of window planes the NCC conversion keeps at once.
constexpr std::size_t kWindowBytes = std::size_t(16) << 20;
// Map entries below which a map loop stays on the calling thread: waking the pool costs more than
// such a loop takes (a few microseconds per thousand entries).
constexpr std::size_t kParallelEntries = std::size_t(1) << 15;

std::unique_ptr<double[]> doubles(std::size_t n)
{
  return std::unique_ptr<double[]>(new double[n]);
}

// Prefix sums of the values and of their squares along every row of a one-channel image: entry x of
// row r (y + height z) the sum over the row's first x voxels, 0 <= x <= width. Only the entries a map
// box reads are kept (slot[x] is the place of entry x in a row of `stride`, and `all` says every
// entry is): a box of a few offsets keeps a few entries per row, not the whole image again. Each
// kept entry is the running sum of the row, whatever else is kept.
struct RowPrefixSums
{
  std::size_t stride = 0;
  std::vector<std::uint32_t> slot;
  std::unique_ptr<double[]> sum, square;

  RowPrefixSums(const Kelp& img, const std::vector<bool>& keep)
  {
    const KelpInfo& info = img.info();
    slot.assign(info.width + 1, 0);
    for (std::size_t x = 0; x <= info.width; ++x)
      if (keep[x])
        slot[x] = static_cast<std::uint32_t>(stride++);
    const bool all = stride == info.width + 1;
    const std::size_t rows = info.height * info.depth;
    sum = doubles(rows * stride);
    square = doubles(rows * stride);
    dispatchVoxel(info, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* v = img.typedData<T>(0);
      forEachRowRange(rows, rows * info.width >= kParallelEntries, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t r = first; r < last; ++r) {
          const T* in = v + r * info.width;
          double* p = sum.get() + r * stride;
          double* q = square.get() + r * stride;
          double s = 0.0, s2 = 0.0;
          if (keep[0]) {
            p[0] = 0.0;
            q[0] = 0.0;
          }
          if (all) {
            for (std::size_t x = 0; x < info.width; ++x) {
              const double d = static_cast<double>(in[x]);
              s += d;
              s2 += d * d;
              p[x + 1] = s;
              q[x + 1] = s2;
            }
            continue;
          }
          for (std::size_t x = 0; x < info.width; ++x) {
            const double d = static_cast<double>(in[x]);
            s += d;
            s2 += d * d;
            if (keep[x + 1]) {
              p[slot[x + 1]] = s;
              q[slot[x + 1]] = s2;
            }
          }
        }
      });
    });
  }
};

// The prefix rows of one plane of a map's z walk: a plane of the image's own prefix sums (2-D
// images, or planes of depth 1), or the running sum of the planes of the current z window.
class PlaneWindow
{
public:
  PlaneWindow(const RowPrefixSums& prefix, std::size_t height, std::size_t depth)
    : m_prefix(prefix)
    , m_planeSize(height * prefix.stride)
    , m_depth(depth)
  {
    if (depth > 1) {
      m_sum = doubles(m_planeSize);
      m_square = doubles(m_planeSize);
    }
  }

  // Moves the window to the planes [lo, hi] (from the previous window, or from nothing the first
  // time): one plane enters or leaves at each end per step, as the z walk goes.
  void moveTo(std::size_t lo, std::size_t hi)
  {
    if (m_depth == 1) {
      m_lo = lo;
      m_hi = hi;
      m_valid = true;
      return;
    }
    if (!m_valid) {
      std::fill_n(m_sum.get(), m_planeSize, 0.0);
      std::fill_n(m_square.get(), m_planeSize, 0.0);
      for (std::size_t z = lo; z <= hi; ++z)
        addPlane(z, 1.0);
      m_valid = true;
    } else {
      for (std::size_t z = hi; z > m_hi; --z)  // planes entering above
        addPlane(z, 1.0);
      for (std::size_t z = lo; z < m_lo; ++z)  // planes entering below
        addPlane(z, 1.0);
      for (std::size_t z = m_lo; z < lo; ++z)  // planes leaving below
        addPlane(z, -1.0);
      for (std::size_t z = m_hi; z > hi; --z)  // planes leaving above
        addPlane(z, -1.0);
    }
    m_lo = lo;
    m_hi = hi;
  }

  const double* sum() const { return m_depth == 1 ? m_prefix.sum.get() : m_sum.get(); }
  const double* square() const { return m_depth == 1 ? m_prefix.square.get() : m_square.get(); }

private:
  void addPlane(std::size_t z, double sign)
  {
    const double* s = m_prefix.sum.get() + z * m_planeSize;
    const double* q = m_prefix.square.get() + z * m_planeSize;
    double* ts = m_sum.get();
    double* tq = m_square.get();
    forEachChunk(m_planeSize, kFlatChunkBytes / sizeof(double), [&](std::uint64_t first, std::uint64_t last) {
      if (sign > 0)
        for (std::uint64_t i = first; i < last; ++i) {
          ts[i] += s[i];
          tq[i] += q[i];
        }
      else
        for (std::uint64_t i = first; i < last; ++i) {
          ts[i] -= s[i];
          tq[i] -= q[i];
        }
    });
  }

  const RowPrefixSums& m_prefix;
  std::size_t m_planeSize;
  std::size_t m_depth;
  std::unique_ptr<double[]> m_sum, m_square;
  std::size_t m_lo = 0, m_hi = 0;
  bool m_valid = false;
};

// Two neighbouring entries of the NCC conversion at once, in SSE2 (every x86-64 processor has
// it): the operations of the scalar form below, each correctly rounded as there, so both give the
// same bits. The NCC values of the entries of sums x go to `to` (which may be x).
inline void pairCorrelations(double* to, const double* x, const double* sf, const double* sm, const double* sff,
                             const double* smm, const double* n)
{
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), minusOne = _mm_set1_pd(-1.0);
  const __m128d vn = _mm_loadu_pd(n), vsf = _mm_loadu_pd(sf), vsm = _mm_loadu_pd(sm);
  const __m128d cov = _mm_sub_pd(_mm_loadu_pd(x), _mm_div_pd(_mm_mul_pd(vsf, vsm), vn));
  __m128d vf = _mm_sub_pd(_mm_loadu_pd(sff), _mm_div_pd(_mm_mul_pd(vsf, vsf), vn));
  __m128d vm = _mm_sub_pd(_mm_loadu_pd(smm), _mm_div_pd(_mm_mul_pd(vsm, vsm), vn));
  vf = _mm_and_pd(_mm_cmpgt_pd(vf, zero), vf);  // NaN gives 0 too
  vm = _mm_and_pd(_mm_cmpgt_pd(vm, zero), vm);
  const __m128d root = _mm_sqrt_pd(_mm_mul_pd(vm, vf));
  __m128d r = _mm_div_pd(cov, root);
  const __m128d above = _mm_cmpgt_pd(r, one);
  r = _mm_or_pd(_mm_and_pd(above, one), _mm_andnot_pd(above, r));
  const __m128d below = _mm_cmplt_pd(r, minusOne);
  r = _mm_or_pd(_mm_and_pd(below, minusOne), _mm_andnot_pd(below, r));
  _mm_storeu_pd(to, _mm_and_pd(_mm_cmpgt_pd(root, _mm_set1_pd(1e-8)), r));
}

// The running box sums of one block of map columns along y: for map row j, the sums over the
// fixed rows fixedLo(j)..fixedHi(j) and the moving rows movingLo(j)..movingHi(j) of each column's
// x window, from prefix rows.
struct ColumnBlockSums
{
  std::size_t n = 0;
  std::size_t fa[kColumnBlock], fb[kColumnBlock], ma[kColumnBlock], mb[kColumnBlock];
  double sf[kColumnBlock], sff[kColumnBlock], sm[kColumnBlock], smm[kColumnBlock];

  void addFixedRow(const double* s, const double* q, double sign)
  {
    for (std::size_t c = 0; c < n; ++c) {
      sf[c] += sign * (s[fb[c]] - s[fa[c]]);
      sff[c] += sign * (q[fb[c]] - q[fa[c]]);
    }
  }
  void addMovingRow(const double* s, const double* q, double sign)
  {
    for (std::size_t c = 0; c < n; ++c) {
      sm[c] += sign * (s[mb[c]] - s[ma[c]]);
      smm[c] += sign * (q[mb[c]] - q[ma[c]]);
    }
  }
};

// The baseline kernel of the correlation row sums: the same products and sums, lane by lane in
// increasing x, as the AVX2 one.
void baselineRowSumsOf(const double* moving, std::size_t n, const double* const* fixed, std::size_t rows, double* acc)
{
  constexpr std::size_t kLanes = kCorrelationLanes;
  for (std::size_t r = 0; r < rows; ++r) {
    double a[kLanes];
    std::copy_n(acc + r * kLanes, kLanes, a);
    const double* f = fixed[r];
    for (std::size_t x = 0; x < n; ++x) {
      const double m = moving[x];
      for (std::size_t k = 0; k < kLanes; ++k)
        a[k] += f[x + k] * m;
    }
    std::copy_n(a, kLanes, acc + r * kLanes);
  }
}

}  // namespace

CorrelationRowSums correlationRowSums()
{
  return simd::avx2Active() ? &simd::avx2::correlationRowSums : &baselineRowSumsOf;
}

MapBox fullMapBox(const KelpInfo& fixed, const KelpInfo& moving)
{
  return {0, fixed.width + moving.width - 1, 0, fixed.height + moving.height - 1, 0, fixed.depth + moving.depth - 1};
}

bool isValidMapBox(const MapBox& box, const KelpInfo& fixed, const KelpInfo& moving)
{
  const MapBox full = fullMapBox(fixed, moving);
  return box.x0 < box.x1 && box.x1 <= full.x1 && box.y0 < box.y1 && box.y1 <= full.y1 && box.z0 < box.z1 &&
         box.z1 <= full.z1;
}

KelpInfo mapInfo(const KelpInfo& fixed, const MapBox& box)
{
  KelpInfo info = fixed;
  info.width = box.width();
  info.height = box.height();
  info.depth = box.depth();
  info.bytesPerVoxel = sizeof(double);
  info.voxelFormat = VoxelFormat::Float;
  info.validBitCount = 0;
  return info;
}

void correlationSumsToNcc(const Kelp& fixedImg, const Kelp& movingImg, const MapBox& box, const MapSums& from,
                          double* to)
{
  const KelpInfo& fi = fixedImg.info();
  const KelpInfo& mi = movingImg.info();
  const std::size_t wF = fi.width, hF = fi.height, dF = fi.depth;
  const std::size_t wM = mi.width, hM = mi.height, dM = mi.depth;
  // The prefix entries the box's x windows start and end at.
  std::vector<bool> fixedKeep(wF + 1, false), movingKeep(wM + 1, false);
  for (std::size_t i = box.x0; i < box.x1; ++i) {
    const AxisOverlap ox(i, wF, wM);
    fixedKeep[ox.fixedLo] = fixedKeep[ox.fixedHi + 1] = true;
    movingKeep[ox.movingLo] = movingKeep[ox.movingHi + 1] = true;
  }
  const RowPrefixSums fixedPrefix(fixedImg, fixedKeep);
  const RowPrefixSums movingPrefix(movingImg, movingKeep);
  PlaneWindow fixedPlanes(fixedPrefix, hF, dF);
  PlaneWindow movingPlanes(movingPrefix, hM, dM);
  const std::size_t bw = box.width(), bh = box.height();
  const std::size_t blocks = (bw + kColumnBlock - 1) / kColumnBlock;
  // The window planes of a run of z offsets are made first, in z order (each from the one before,
  // as the walk has always moved them), and kept; then every column block of every offset of the
  // run is one task. A volume's kept planes stay within kWindowBytes (one offset at the least); an
  // image of depth 1 keeps none, its window is its own prefix sums.
  const std::size_t fixedPlane = dF > 1 ? hF * fixedPrefix.stride : 0;
  const std::size_t movingPlane = dM > 1 ? hM * movingPrefix.stride : 0;
  const std::size_t perOffset = 2 * (fixedPlane + movingPlane);
  const std::size_t run =
    std::clamp<std::size_t>(perOffset == 0 ? box.depth() : kWindowBytes / sizeof(double) / perOffset, 1, box.depth());
  const std::unique_ptr<double[]> kept = perOffset == 0 ? nullptr : doubles(run * perOffset);
  struct Window
  {
    const double *fs, *fq, *ms, *mq;
  };
  std::vector<Window> windows(run);

  for (std::size_t k0 = box.z0; k0 < box.z1; k0 += run) {
    const std::size_t offsets = std::min(run, box.z1 - k0);
    // The fixed image's walk and the moving image's are independent: side 0 and side 1 at once,
    // each keeping its planes in its own part of an offset's slot.
    const auto walk = [&](std::uint64_t firstSide, std::uint64_t lastSide) {
      for (std::uint64_t side = firstSide; side < lastSide; ++side) {
        const bool fixedSide = side == 0;
        PlaneWindow& planes = fixedSide ? fixedPlanes : movingPlanes;
        const std::size_t size = fixedSide ? fixedPlane : movingPlane;
        for (std::size_t i = 0; i < offsets; ++i) {
          const AxisOverlap oz(k0 + i, dF, dM);
          if (fixedSide)
            planes.moveTo(oz.fixedLo, oz.fixedHi);
          else
            planes.moveTo(oz.movingLo, oz.movingHi);
          const double* sum = planes.sum();
          const double* square = planes.square();
          if (size != 0) {
            double* slot = kept.get() + i * perOffset + (fixedSide ? 0 : 2 * fixedPlane);
            std::copy_n(sum, size, slot);
            std::copy_n(square, size, slot + size);
            sum = slot;
            square = slot + size;
          }
          (fixedSide ? windows[i].fs : windows[i].ms) = sum;
          (fixedSide ? windows[i].fq : windows[i].mq) = square;
        }
      }
    };
    forEachRowRange(2, offsets * perOffset >= kParallelEntries, walk);
    const bool parallel = offsets * bw * bh >= kParallelEntries;
    forEachRowRange(offsets * blocks, parallel, [&](std::uint64_t firstTask, std::uint64_t lastTask) {
      for (std::uint64_t task = firstTask; task < lastTask; ++task) {
        const std::size_t k = k0 + task / blocks, b = task % blocks;
        const AxisOverlap oz(k, dF, dM);
        const Window& win = windows[task / blocks];
        const double* fs = win.fs;
        const double* fq = win.fq;
        const double* ms = win.ms;
        const double* mq = win.mq;
        double* plane = to + (k - box.z0) * bw * bh;
        const double* fromPlane = from.data + (k - box.z0) * from.width * from.height;
        ColumnBlockSums acc;
        const std::size_t c0 = b * kColumnBlock;
        acc.n = std::min(kColumnBlock, bw - c0);
        std::uint64_t countX[kColumnBlock];
        for (std::size_t c = 0; c < acc.n; ++c) {
          const AxisOverlap ox(box.x0 + c0 + c, wF, wM);
          acc.fa[c] = fixedPrefix.slot[ox.fixedLo];
          acc.fb[c] = fixedPrefix.slot[ox.fixedHi + 1];
          acc.ma[c] = movingPrefix.slot[ox.movingLo];
          acc.mb[c] = movingPrefix.slot[ox.movingHi + 1];
          countX[c] = ox.count;
          acc.sf[c] = acc.sff[c] = acc.sm[c] = acc.smm[c] = 0.0;
        }
        AxisOverlap window(box.y0, hF, hM);
        for (std::size_t r = window.fixedLo; r <= window.fixedHi; ++r)
          acc.addFixedRow(fs + r * fixedPrefix.stride, fq + r * fixedPrefix.stride, 1.0);
        for (std::size_t r = window.movingLo; r <= window.movingHi; ++r)
          acc.addMovingRow(ms + r * movingPrefix.stride, mq + r * movingPrefix.stride, 1.0);
        for (std::size_t j = box.y0; j < box.y1; ++j) {
          if (j > box.y0) {
            const AxisOverlap next(j, hF, hM);
            if (next.fixedHi > window.fixedHi)
              acc.addFixedRow(fs + next.fixedHi * fixedPrefix.stride, fq + next.fixedHi * fixedPrefix.stride, 1.0);
            if (next.fixedLo > window.fixedLo)
              acc.addFixedRow(fs + window.fixedLo * fixedPrefix.stride, fq + window.fixedLo * fixedPrefix.stride, -1.0);
            if (next.movingLo < window.movingLo)
              acc.addMovingRow(ms + next.movingLo * movingPrefix.stride, mq + next.movingLo * movingPrefix.stride, 1.0);
            if (next.movingHi < window.movingHi)
              acc.addMovingRow(ms + window.movingHi * movingPrefix.stride, mq + window.movingHi * movingPrefix.stride,
                               -1.0);
            window = next;
          }
          const std::uint64_t countYZ = window.count * oz.count;
          double* row = plane + (j - box.y0) * bw + c0;
          const double* x = fromPlane + (j - box.y0) * from.width + c0;
          double counts[kColumnBlock];
          for (std::size_t c = 0; c < acc.n; ++c)
            counts[c] = static_cast<double>(countX[c] * countYZ);
          std::size_t c = 0;
          for (; c + 2 <= acc.n; c += 2)
            pairCorrelations(row + c, x + c, acc.sf + c, acc.sm + c, acc.sff + c, acc.smm + c, counts + c);
          for (; c < acc.n; ++c) {
            const double n = counts[c];
            const double cov = x[c] - (acc.sf[c] * acc.sm[c]) / n;
            double vf = acc.sff[c] - (acc.sf[c] * acc.sf[c]) / n;
            double vm = acc.smm[c] - (acc.sm[c] * acc.sm[c]) / n;
            vf = vf > 0.0 ? vf : 0.0;  // NaN gives 0 too
            vm = vm > 0.0 ? vm : 0.0;
            row[c] = clampedCorrelationValue(cov, vm * vf);
          }
        }
      }
    });
  }
}

Kelp overlapCounts(const KelpInfo& fixed, const KelpInfo& moving, const MapBox& box)
{
  Kelp out = Kelp::forOverwrite(mapInfo(fixed, box));
  double* v = out.typedData<double>(0);
  const std::size_t bw = box.width(), bh = box.height(), bd = box.depth();
  // The count of an entry is the product of its three axis overlaps.
  std::vector<std::uint64_t> countX(bw), countY(bh), countZ(bd);
  for (std::size_t c = 0; c < bw; ++c)
    countX[c] = AxisOverlap(box.x0 + c, fixed.width, moving.width).count;
  for (std::size_t r = 0; r < bh; ++r)
    countY[r] = AxisOverlap(box.y0 + r, fixed.height, moving.height).count;
  for (std::size_t k = 0; k < bd; ++k)
    countZ[k] = AxisOverlap(box.z0 + k, fixed.depth, moving.depth).count;
  const auto rows = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t r = first; r < last; ++r) {
      const std::uint64_t yz = countY[r % bh] * countZ[r / bh];
      double* row = v + r * bw;
      for (std::size_t c = 0; c < bw; ++c)
        row[c] = static_cast<double>(countX[c] * yz);
    }
  };
  if (bw * bh * bd < kParallelEntries)
    rows(0, bh * bd);
  else
    forEachChunk(bh * bd, rowsPerChunk(bw * sizeof(double)), rows);
  return out;
}

void finishMaps(Kelp& fixedImg, Kelp& movingImg, const MapBox& box, Kelp sums, const MapBox& place, Kelp& nccImg,
                Kelp& numOverlapVoxelsImg)
{
  const MapSums from{sums.typedData<double>(0) + (place.z0 * sums.info().height + place.y0) * sums.info().width +
                       place.x0,
                     sums.info().width, sums.info().height};
  const bool inPlace = from.width == box.width() && from.height == box.height() && sums.info().depth == box.depth();
  // A box inside a larger map is converted into a map of its own, which the conversion writes wholly.
  Kelp ncc = inPlace ? std::move(sums) : Kelp::forOverwrite(mapInfo(fixedImg.info(), box));
  correlationSumsToNcc(fixedImg, movingImg, box, from, ncc.typedData<double>(0));
  sums.clear();
  Kelp counts = overlapCounts(fixedImg.info(), movingImg.info(), box);
  fixedImg.clear();
  movingImg.clear();
  nccImg = std::move(ncc);
  numOverlapVoxelsImg = std::move(counts);
}

bool hasNonFiniteVoxels(const Kelp& img)
{
  const KelpInfo& info = img.info();
  if (info.voxelFormat != VoxelFormat::Float || img.isEmpty())
    return false;
  const std::uint64_t perTime = info.width * info.height * info.depth * info.numChannels;
  std::atomic<bool> found = false;
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_floating_point_v<T>) {
      for (std::uint64_t t = 0; t < info.numTimes && !found; ++t) {
        const T* v = img.typedData<T>(t);
        forEachChunk(perTime, kFlatChunkBytes / sizeof(T), [&](std::uint64_t first, std::uint64_t last) {
          bool any = false;
          for (std::uint64_t i = first; i < last; ++i)
            any |= !std::isfinite(v[i]);
          if (any)
            found = true;
        });
      }
    }
  });
  return found;
}

MaskedValues maskedValues(const Kelp& img)
{
  const KelpInfo& info = img.info();
  const std::uint64_t n = info.width * info.height * info.depth;
  KelpInfo doubles = info;
  doubles.voxelFormat = VoxelFormat::Float;
  doubles.bytesPerVoxel = 8;
  MaskedValues out{Kelp::forOverwrite(doubles), Kelp::forOverwrite(doubles)};
  double* values = out.values.typedData<double>(0);
  double* mask = out.mask.typedData<double>(0);
  // Per chunk the sum and count of the finite values, joined in chunk order: the mean does not
  // depend on the thread count.
  const std::uint64_t chunk = kFlatChunkBytes / sizeof(double);
  const std::uint64_t chunks = (n + chunk - 1) / chunk;
  std::vector<double> sums(chunks, 0.0), counts(chunks, 0.0);
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* v = img.typedData<T>(0);
    forEachChunk(chunks, 1, [&](std::uint64_t firstChunk, std::uint64_t lastChunk) {
      for (std::uint64_t c = firstChunk; c < lastChunk; ++c) {
        double sum = 0.0, count = 0.0;
        for (std::uint64_t i = c * chunk, end = std::min(n, (c + 1) * chunk); i < end; ++i) {
          const double d = static_cast<double>(v[i]);
          const bool finite = std::isfinite(d);
          values[i] = finite ? d : 0.0;
          mask[i] = finite ? 1.0 : 0.0;
          sum += values[i];
          count += mask[i];
        }
        sums[c] = sum;
        counts[c] = count;
      }
    });
  });
  double sum = 0.0, count = 0.0;
  for (std::uint64_t c = 0; c < chunks; ++c) {
    sum += sums[c];
    count += counts[c];
  }
  const double mean = count > 0 ? sum / count : 0.0;
  forEachChunk(n, chunk, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i)
      values[i] = mask[i] != 0.0 ? values[i] - mean : 0.0;
  });
  return out;
}

void maskedMapsOfBox(Kelp& fixedImg, Kelp& movingImg, const MapBox& box, Kelp& nccImg, Kelp& numOverlapVoxelsImg)
{
  const KelpInfo fi = fixedImg.info();
  const KelpInfo mi = movingImg.info();
  MaskedValues f = maskedValues(fixedImg);
  MaskedValues m = maskedValues(movingImg);
  fixedImg.clear();
  movingImg.clear();
  Kelp ncc = Kelp::forOverwrite(mapInfo(fi, box));
  Kelp counts = Kelp::forOverwrite(mapInfo(fi, box));
  const double* fa = f.values.typedData<double>(0);
  const double* fm = f.mask.typedData<double>(0);
  const double* ma = m.values.typedData<double>(0);
  const double* mm = m.mask.typedData<double>(0);
  double* out = ncc.typedData<double>(0);
  double* outCounts = counts.typedData<double>(0);
  const std::size_t bw = box.width(), bh = box.height();
  forEachRowRange(bw * bh * box.depth(), true, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t e = first; e < last; ++e) {
      const AxisOverlap ox(box.x0 + e % bw, fi.width, mi.width);
      const AxisOverlap oy(box.y0 + (e / bw) % bh, fi.height, mi.height);
      const AxisOverlap oz(box.z0 + e / (bw * bh), fi.depth, mi.depth);
      double n = 0, sf = 0, sm = 0, sff = 0, smm = 0, x = 0;
      for (std::size_t k = 0; k < oz.count; ++k)
        for (std::size_t j = 0; j < oy.count; ++j) {
          const std::size_t fRow = ((oz.fixedLo + k) * fi.height + oy.fixedLo + j) * fi.width + ox.fixedLo;
          const std::size_t mRow = ((oz.movingLo + k) * mi.height + oy.movingLo + j) * mi.width + ox.movingLo;
          for (std::size_t i = 0; i < ox.count; ++i) {
            const double a = fa[fRow + i], am = fm[fRow + i], b = ma[mRow + i], bm = mm[mRow + i];
            n += am * bm;
            sf += a * bm;
            sm += am * b;
            sff += a * a * bm;
            smm += am * b * b;
            x += a * b;
          }
        }
      // The sums are direct: what cancels below this share of a sum of squares is its rounding.
      constexpr double kRelativeTolerance = 1e-10;
      out[e] = maskedCorrelation(n, sf, sm, sff, smm, x, kRelativeTolerance * sff, kRelativeTolerance * smm);
      outCounts[e] = n;
    }
  });
  nccImg = std::move(ncc);
  numOverlapVoxelsImg = std::move(counts);
}

unsigned __int128 prefixSumBytes(const KelpInfo& fixed, const KelpInfo& moving)
{
  using U = unsigned __int128;
  const U f = U(fixed.width + 1) * fixed.height * fixed.depth;
  const U m = U(moving.width + 1) * moving.height * moving.depth;
  // Sums and squares of both images, and a window plane of each for volumes.
  return (2 * (f + m) + 2 * (U(fixed.width + 1) * fixed.height + U(moving.width + 1) * moving.height)) * sizeof(double);
}

void checkMapMemory(const char* op, const KelpInfo& fixed, const KelpInfo& moving, unsigned __int128 bytes)
{
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  if (bytes > std::numeric_limits<std::size_t>::max() || (limit != 0 && bytes > limit))
    throw ZException(fmt::format("{}: fixed img <{}> and moving img <{}> need {} bytes for their maps, more than "
                                 "the {} bytes of memory of this machine",
                                 op, fixed, moving,
                                 bytes > std::numeric_limits<std::uint64_t>::max()
                                   ? std::string("more than 2^64")
                                   : std::to_string(static_cast<std::uint64_t>(bytes)),
                                 limit));
}

}  // namespace detail

namespace {

using detail::MapBox;

// The correlation sums of the box over every overlap, by direct summation in z, y, x order. A task
// takes kCorrelationLanes neighbouring x offsets of up to kCorrelationRows neighbouring box rows at
// one z offset: it walks the moving rows once, each converted to doubles once, against the fixed
// rows each of its box rows meets there (converted, with zeros beyond the fixed image, whose
// products add nothing); every sum still takes its products in its own z, y, x order.
template <VoxelValue TFixed, VoxelValue TMoving>
void xCorrPartTyped(const Kelp& fixedImg, const Kelp& movingImg, const MapBox& box, double* out)
{
  constexpr std::size_t kLanes = detail::kCorrelationLanes;
  constexpr std::size_t kRows = detail::kCorrelationRows;
  const TFixed* f = fixedImg.typedData<TFixed>(0);
  const TMoving* m = movingImg.typedData<TMoving>(0);
  const auto wF = static_cast<std::int64_t>(fixedImg.info().width);
  const auto hF = static_cast<std::int64_t>(fixedImg.info().height);
  const auto dF = static_cast<std::int64_t>(fixedImg.info().depth);
  const auto wM = static_cast<std::int64_t>(movingImg.info().width);
  const auto hM = static_cast<std::int64_t>(movingImg.info().height);
  const auto dM = static_cast<std::int64_t>(movingImg.info().depth);
  const std::size_t bw = box.width(), bh = box.height();
  const std::size_t groups = (bw + kLanes - 1) / kLanes, rowBlocks = (bh + kRows - 1) / kRows;
  const std::size_t stride = static_cast<std::size_t>(wM) + kLanes - 1;
  const detail::CorrelationRowSums kernel = detail::correlationRowSums();
  forEachRowRange(groups * rowBlocks * box.depth(), true, [&](std::uint64_t first, std::uint64_t last) {
    // The moving row, and the last kRows fixed rows converted (slot fy % kRows holds fixed row fy of
    // plane `plane`): consecutive moving rows meet overlapping runs of fixed rows.
    std::vector<double> movingRow(static_cast<std::size_t>(wM)), fixedRows(kRows * stride);
    std::int64_t slotRow[kRows], slotPlane[kRows];
    for (std::uint64_t task = first; task < last; ++task) {
      const std::size_t g = task % groups, rb = (task / groups) % rowBlocks, kz = task / (groups * rowBlocks);
      const std::size_t lanes = std::min(kLanes, bw - g * kLanes), rows = std::min(kRows, bh - rb * kRows);
      const std::int64_t ox0 = static_cast<std::int64_t>(box.x0 + g * kLanes) - (wM - 1);
      const std::int64_t oy0 = static_cast<std::int64_t>(box.y0 + rb * kRows) - (hM - 1);
      const std::int64_t oz = static_cast<std::int64_t>(box.z0 + kz) - (dM - 1);
      // The columns of a converted fixed row that lie inside the fixed image; the rest stay 0.
      const auto jLo = static_cast<std::size_t>(std::clamp<std::int64_t>(-ox0, 0, static_cast<std::int64_t>(stride)));
      const auto jHi = static_cast<std::size_t>(
        std::clamp<std::int64_t>(wF - ox0, static_cast<std::int64_t>(jLo), static_cast<std::int64_t>(stride)));
      std::fill_n(slotRow, kRows, -1);
      double acc[kRows * kLanes] = {};
      const double* fixedRow[kRows];
      const std::int64_t za = std::max<std::int64_t>(-oz, 0), zb = std::min(dM, dF - oz);
      for (std::int64_t z = za; z < zb; ++z)
        for (std::int64_t y = 0; y < hM; ++y) {
          // The box rows whose fixed row y + oy0 + r lies inside the fixed image.
          const std::int64_t rLo = std::max<std::int64_t>(0, -(y + oy0));
          const std::int64_t rHi = std::min(static_cast<std::int64_t>(rows), hF - (y + oy0));
          if (rLo >= rHi)
            continue;
          const TMoving* mr = m + (z * hM + y) * wM;
          for (std::int64_t x = 0; x < wM; ++x)
            movingRow[static_cast<std::size_t>(x)] = static_cast<double>(mr[x]);
          for (std::int64_t r = rLo; r < rHi; ++r) {
            const std::int64_t fy = y + oy0 + r;
            const auto slot = static_cast<std::size_t>(fy % static_cast<std::int64_t>(kRows));
            double* row = fixedRows.data() + slot * stride;
            if (slotRow[slot] != fy || slotPlane[slot] != z) {
              const TFixed* fr = f + ((z + oz) * hF + fy) * wF;
              std::fill(row, row + jLo, 0.0);
              for (std::size_t j = jLo; j < jHi; ++j)
                row[j] = static_cast<double>(fr[static_cast<std::int64_t>(j) + ox0]);
              std::fill(row + jHi, row + stride, 0.0);
              slotRow[slot] = fy;
              slotPlane[slot] = z;
            }
            fixedRow[r - rLo] = row;
          }
          kernel(movingRow.data(), static_cast<std::size_t>(wM), fixedRow, static_cast<std::size_t>(rHi - rLo),
                 acc + rLo * static_cast<std::int64_t>(kLanes));
        }
      for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(acc + r * kLanes, lanes, out + (kz * bh + rb * kRows + r) * bw + g * kLanes);
    }
  });
}

Kelp correlationSumsOfBox(const Kelp& fixedImg, const Kelp& movingImg, const MapBox& box)
{
  Kelp out = Kelp::forOverwrite(detail::mapInfo(fixedImg.info(), box));
  double* v = out.typedData<double>(0);
  dispatchVoxelPair(fixedImg.info(), movingImg.info(), [&](auto fixedTag, auto movingTag) {
    xCorrPartTyped<typename decltype(fixedTag)::type, typename decltype(movingTag)::type>(fixedImg, movingImg, box, v);
  });
  return out;
}

void checkPart(const char* op, const Kelp& fixedImg, const Kelp& movingImg, const MapBox& box)
{
  if (!detail::isValidMapBox(box, fixedImg.info(), movingImg.info()))
    throw ZException(fmt::format("{}: invalid part ({}:{},{}:{},{}:{}) of fixedImg <{}> and movingImg <{}>", op, box.x0,
                                 box.x1, box.y0, box.y1, box.z0, box.z1, fixedImg.info(), movingImg.info()));
}

}  // namespace

std::size_t nextFftSize(std::size_t n)
{
  VORN_CHECK(n >= 1, "nextFftSize of 0");
  for (std::size_t m = n;; ++m) {
    std::size_t r = m;
    while (r % 2 == 0)
      r /= 2;
    while (r % 3 == 0)
      r /= 3;
    while (r % 5 == 0)
      r /= 5;
    if (r == 1)
      return m;
    VORN_CHECK(m != std::numeric_limits<std::size_t>::max(), "no 2, 3, 5-smooth size at or above n");
  }
}

void checkXCorrInput(const Kelp& fixedImg, const Kelp& movingImg, const QString& name)
{
  const auto accepted = [](const Kelp& img) {
    return !img.isEmpty() && img.info().numChannels == 1 && img.info().numTimes == 1;
  };
  if (!accepted(fixedImg) || !accepted(movingImg))
    throw ZException(fmt::format("{} input img dimension is not supported: fixed img <{}>, moving img <{}>", name,
                                 fixedImg.info(), movingImg.info()));
}

Kelp xCorrPart(const Kelp& fixedImg, const Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0,
               std::size_t y1, std::size_t z0, std::size_t z1)
{
  checkXCorrInput(fixedImg, movingImg, QStringLiteral("xCorrPart"));
  const MapBox box{x0, x1, y0, y1, z0, z1};
  checkPart("xCorrPart", fixedImg, movingImg, box);
  return correlationSumsOfBox(fixedImg, movingImg, box);
}

void normXCorrPart(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1,
                   std::size_t z0, std::size_t z1, Kelp& nccImg, Kelp& numOverlapVoxelsImg)
{
  checkXCorrInput(fixedImg, movingImg, QStringLiteral("normXCorrPart"));
  const MapBox box{x0, x1, y0, y1, z0, z1};
  checkPart("normXCorrPart", fixedImg, movingImg, box);
  const KelpInfo& fi = fixedImg.info();
  const KelpInfo& mi = movingImg.info();
  detail::checkMapMemory("normXCorrPart", fi, mi,
                         2 * static_cast<unsigned __int128>(box.width()) * box.height() * box.depth() * sizeof(double) +
                           detail::prefixSumBytes(fi, mi));
  if (detail::hasNonFiniteVoxels(fixedImg) || detail::hasNonFiniteVoxels(movingImg)) {
    detail::maskedMapsOfBox(fixedImg, movingImg, box, nccImg, numOverlapVoxelsImg);
    return;
  }
  detail::finishMaps(fixedImg, movingImg, box, correlationSumsOfBox(fixedImg, movingImg, box),
                     detail::MapBox{0, box.width(), 0, box.height(), 0, box.depth()}, nccImg, numOverlapVoxelsImg);
}

void cropOverlapRegion(const Kelp& img1, const Kelp& img2, const ZVoxelCoordinate& offset, Kelp& img1Part,
                       Kelp& img2Part)
{
  ZVoxelCoordinate start1, end1, start2, end2;
  bool overlaps = true;
  for (const Dimension dim : kAllDimensions) {
    const std::int64_t o = offset[dim];
    const auto extent1 = static_cast<std::int64_t>(img1.info().size(dim));
    const auto extent2 = static_cast<std::int64_t>(img2.info().size(dim));
    std::int64_t reach = 0;  // offset + extent2, saturated
    if (__builtin_add_overflow(o, extent2, &reach))
      reach = std::numeric_limits<std::int64_t>::max();
    const std::int64_t s = std::max<std::int64_t>(o, 0), e = std::min(extent1, reach);
    if (!(s < e)) {
      overlaps = false;
      break;
    }
    start1[dim] = s;
    end1[dim] = e;
    start2[dim] = s - o;
    end2[dim] = e - o;
  }
  if (!overlaps)
    throw ZException(fmt::format("Trying to crop overlap region of non-overlap img1 <{}> and img2 <{}> with offset: {}",
                                 img1.info(), img2.info(), offset));
  Kelp part1 = img1.crop(KelpRegion(start1, end1));
  Kelp part2 = img2.crop(KelpRegion(start2, end2));
  img1Part = std::move(part1);
  img2Part = std::move(part2);
}

double getNCCOfOffset(const Kelp& fixedImg, const Kelp& movingImg, const ZVoxelCoordinate& offset)
{
  checkXCorrInput(fixedImg, movingImg, QStringLiteral("getNCCOfOffset"));
  Kelp fixedPart, movingPart;
  cropOverlapRegion(fixedImg, movingImg, offset, fixedPart, movingPart);
  const KelpInfo& f = fixedPart.info();
  const KelpInfo& m = movingPart.info();
  if (f.voxelFormat != m.voxelFormat || f.bytesPerVoxel != m.bytesPerVoxel) {
    if (!fixedPart.isType<double>())
      fixedPart = fixedPart.toDouble();
    if (!movingPart.isType<double>())
      movingPart = movingPart.toDouble();
  }
  ZImageMetric metric;
  metric.type = ZImageMetricType::NormalizedCrossCorrelation;
  return -evaluateMetric(metric, fixedPart, movingPart);
}

double clampedCorrelation(double cov, double v)
{
  return detail::clampedCorrelationValue(cov, v);
}

}  // namespace vorn
