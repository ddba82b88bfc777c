// The resize engine: one parallel loop over bands of output rows for a whole call, the weight tables
// built once, the x pass four source rows at a time into a small per-thread ring of resampled rows,
// the vertical pass fused with the store, the row kernels chosen by instruction set at run time.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <type_traits>

#include <tbb/enumerable_thread_specific.h>

#include "img/arith/zsaturateoperation.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/resample/kelpresizekernels_p.h"
#include "img/resample/kelpresizekernels_simd_p.h"

namespace vorn::detail {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr u64 kRows = VORN_RESAMPLE_ROWS;
// Output voxels a band of rows aims at, and doubles the y sums of a volume band may take.
constexpr u64 kBandVoxels = u64{1} << 16;
constexpr u64 kBandCacheDoubles = u64{1} << 19;
// Output planes per task when the z axis is weighted.
constexpr u64 kPlaneChunk = 16;

template <class T>
inline constexpr bool hasVectorKernels = !(std::is_integral_v<T> && sizeof(T) == 8);

template <class T>
inline constexpr bool hasDyadicKernel = std::is_integral_v<T> && sizeof(T) <= 2;

// The row kernels of T on the instruction set in use; the 64-bit integers convert one voxel at a
// time around the double kernels.
template <VoxelValue T>
struct RowKernels
{
  void (*weightedColumns)(const double*, const i64*, const double*, u64, u64, double* const*);
  void (*pickedColumns)(const double*, const i64*, u64, u64, double* const*);
  void (*weightedRow)(const double* const*, const double*, u64, u64, double*);
  void (*interleave)(const T* const*, u64, double*) = nullptr;
  void (*store)(const double*, u64, T*) = nullptr;
  void (*weightedStore)(const double* const*, const double*, u64, u64, T*) = nullptr;
  void (*dyadicPairColumns)(const T*, const std::int32_t*, const std::int32_t*, u64, u64, i64, u64, u64, double,
                            double*) = nullptr;
  void (*dyadicUniformColumns)(const T*, const std::int32_t*, std::int32_t, u64, i64, u64, u64, double,
                               double*) = nullptr;

  explicit RowKernels(bool avx2)
  {
    if (avx2)
      assign<Avx2>();
    else
      assign<Vector16>();
  }

  void interleaveRows(const T* const* rows, u64 width, double* out) const
  {
    if constexpr (hasVectorKernels<T>) {
      interleave(rows, width, out);
    } else {
      for (u64 c = 0; c < width; ++c)
        for (u64 l = 0; l < kRows; ++l)
          out[c * kRows + l] = static_cast<double>(rows[l][c]);
    }
  }
  void storeRow(const double* values, u64 n, T* out) const
  {
    if constexpr (hasVectorKernels<T>) {
      store(values, n, out);
    } else {
      for (u64 j = 0; j < n; ++j)
        out[j] = storeSum<T>(values[j]);
    }
  }
  // `wide` is scratch of n doubles for the types without vector conversions.
  void weightedStoreRow(const double* const* rows, const double* weights, u64 taps, u64 n, T* out, double* wide) const
  {
    if constexpr (hasVectorKernels<T>) {
      weightedStore(rows, weights, taps, n, out);
    } else {
      weightedRow(rows, weights, taps, n, wide);
      storeRow(wide, n, out);
    }
  }

private:
  struct Vector16
  {};
  struct Avx2
  {};
  template <class Isa>
  void assign()
  {
    namespace v16 = simd::vector16;
    namespace v32 = simd::avx2;
    constexpr bool wide = std::is_same_v<Isa, Avx2>;
    weightedColumns = wide ? &v32::weightedColumns : &v16::weightedColumns;
    pickedColumns = wide ? &v32::pickedColumns : &v16::pickedColumns;
    weightedRow = wide ? &v32::weightedRow : &v16::weightedRow;
    if constexpr (hasVectorKernels<T>) {
      using Interleave = void (*)(const T* const*, u64, double*);
      using Store = void (*)(const double*, u64, T*);
      using WeightedStore = void (*)(const double* const*, const double*, u64, u64, T*);
      interleave = wide ? static_cast<Interleave>(&v32::interleaveRows) : static_cast<Interleave>(&v16::interleaveRows);
      store = wide ? static_cast<Store>(&v32::storeRow) : static_cast<Store>(&v16::storeRow);
      weightedStore =
        wide ? static_cast<WeightedStore>(&v32::weightedStoreRow) : static_cast<WeightedStore>(&v16::weightedStoreRow);
    }
    if constexpr (hasDyadicKernel<T>) {
      using Dyadic = decltype(dyadicPairColumns);
      dyadicPairColumns =
        wide ? static_cast<Dyadic>(&v32::dyadicPairColumns) : static_cast<Dyadic>(&v16::dyadicPairColumns);
      using Uniform = decltype(dyadicUniformColumns);
      dyadicUniformColumns =
        wide ? static_cast<Uniform>(&v32::dyadicUniformColumns) : static_cast<Uniform>(&v16::dyadicUniformColumns);
    }
  }
};

// The x axis as exact integer sums: every weight is m / 2^K with a 16-bit m, so with voxels of at
// most 16 bits every product and partial sum of the double x sum is exact and that sum equals the
// integer sum times 2^-K. Output columns [first, last) read taps first + 2j + k, the others are
// summed in double as the general path does.
struct DyadicColumns
{
  bool enabled = false;
  double scale = 1.0;
  i64 offset = 0;
  u64 first = 0, last = 0;
  u64 pairs = 0;
  std::vector<std::int32_t> pairWeights;  // pair p of column j at p * desWidth + j
  std::vector<std::int32_t> correction;   // 32768 x the weights' sum for uint16, else 0
  // True when every column of [first, last) takes the same pairs and correction (those of `first`,
  // copied into uniformPairs).
  bool uniform = false;
  std::vector<std::int32_t> uniformPairs;
};

// The tables and work split of one call.
struct Plan
{
  DyadicColumns dyadic;
  AxisTable x, y, z;
  ResizeGeometry g;
  u64 yTaps = 1, zTaps = 1;
  u64 ringRows = 0;   // x-resampled rows the ring holds
  u64 band = 1;       // output rows per band
  u64 bands = 1;      // bands per output plane
  u64 planeSpan = 1;  // source planes whose y sums a volume band keeps
  u64 srcPlane = 0, desPlane = 0;
  u64 srcRow0 = 0;  // the source row the source planes hold first (a band of rows: resizeVolumeRows)
};

// The rows one output row reads span at most this many source rows.
u64 largestSpan(const AxisTable& a, u64 outLength)
{
  if (!a.weighted)
    return 1;
  u64 span = 1;
  for (u64 o = 0; o < outLength; ++o) {
    const i64* t = a.indices.data() + o * a.window;
    const auto [lo, hi] = std::minmax_element(t, t + a.window);
    span = std::max<u64>(span, static_cast<u64>(*hi - *lo) + 1);
  }
  return span;
}

// The integer form of a weighted x axis at stride 2 when one exists for voxels of `bits` bits
// (8 or 16) that are read as 16-bit signed values (`unsignedShift` for uint16).
DyadicColumns dyadicColumns(const AxisTable& x, u64 srcWidth, u64 desWidth, bool unsignedShift)
{
  DyadicColumns d;
  const u64 w = x.window;
  if (!x.weighted || w == 0 || desWidth < 2)
    return d;
  // The smallest K at which every weight is an integer of at most 15 bits.
  int shift = -1;
  for (int k = 0; k <= 14 && shift < 0; ++k) {
    bool all = true;
    for (u64 i = 0; i < x.weights.size() && all; ++i) {
      const double m = std::ldexp(x.weights[i], k);
      all = m == std::floor(m) && std::fabs(m) <= 32767.0;
    }
    if (all)
      shift = k;
  }
  if (shift < 0)
    return d;
  // Every column's weight magnitudes sum below 2^15, so a sum of 16-bit voxels fits int32.
  for (u64 j = 0; j < desWidth; ++j) {
    double total = 0.0;
    for (u64 k = 0; k < w; ++k)
      total += std::fabs(std::ldexp(x.weights[j * w + k], shift));
    if (total >= 32768.0)
      return d;
  }
  // The longest run of columns whose taps are offset + 2j + k, reading within the row (a pair
  // of an odd window reads one voxel past its last tap).
  const u64 pairs = (w + 1) / 2;
  const u64 middle = desWidth / 2;
  const i64 offset = x.indices[middle * w] - static_cast<i64>(2 * middle);
  auto regular = [&](u64 j) {
    const i64 base = offset + static_cast<i64>(2 * j);
    if (base < 0 || static_cast<u64>(base) + 2 * pairs > srcWidth)
      return false;
    for (u64 k = 0; k < w; ++k)
      if (x.indices[j * w + k] != base + static_cast<i64>(k))
        return false;
    return true;
  };
  if (!regular(middle))
    return d;
  u64 first = middle, last = middle + 1;
  while (first > 0 && regular(first - 1))
    --first;
  while (last < desWidth && regular(last))
    ++last;
  d.enabled = true;
  d.scale = std::ldexp(1.0, -shift);
  d.offset = offset;
  d.first = first;
  d.last = last;
  d.pairs = pairs;
  d.pairWeights.assign(pairs * desWidth, 0);
  d.correction.assign(desWidth, 0);
  for (u64 j = first; j < last; ++j) {
    std::int32_t total = 0;
    for (u64 k = 0; k < w; ++k) {
      const auto m = static_cast<std::int32_t>(std::ldexp(x.weights[j * w + k], shift));
      total += m;
      auto& pair = d.pairWeights[(k / 2) * desWidth + j];
      pair |= k % 2 == 0 ? static_cast<std::int32_t>(static_cast<std::uint16_t>(m))
                         : static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(m)) << 16);
    }
    d.correction[j] = unsignedShift ? 32768 * total : 0;
  }
  d.uniform = true;
  for (u64 j = first; j < last && d.uniform; ++j) {
    d.uniform = d.correction[j] == d.correction[first];
    for (u64 p = 0; p < pairs && d.uniform; ++p)
      d.uniform = d.pairWeights[p * desWidth + j] == d.pairWeights[p * desWidth + first];
  }
  if (d.uniform)
    for (u64 p = 0; p < pairs; ++p)
      d.uniformPairs.push_back(d.pairWeights[p * desWidth + first]);
  return d;
}

AxisTable identityTable(u64 length)
{
  AxisTable t;
  t.window = 1;
  t.identity = true;
  t.weighted = false;
  t.weights.assign(length, 1.0);
  t.indices.resize(length);
  for (u64 i = 0; i < length; ++i)
    t.indices[i] = static_cast<i64>(i);
  return t;
}

struct Scratch
{
  std::vector<double> interleaved;
  std::vector<double> ring;
  std::vector<double> yCache;
  std::vector<double> wide;
  std::vector<i64> ringTag;
  std::vector<i64> yTag;
  std::vector<u64> needed;    // source rows of the band, ascending
  std::vector<i64> position;  // of source row first + r in `needed`, -1 when not needed
  std::vector<const double*> yRows, zRows;
};

template <class V>
void ensureSize(std::vector<V>& v, u64 n)
{
  if (v.size() < n)
    v.resize(n);
}

// The x-resampled source rows one band of output rows reads, computed four at a time into a ring.
// Rows are numbered by their position in the band's list of needed rows: the rows one output row
// reads lie within ringRows - kRows consecutive positions, so a group written at position p only
// replaces positions that no later output row of the band reads.
template <VoxelValue T>
class BandRows
{
public:
  BandRows(const Plan& p, const RowKernels<T>& k, Scratch& s, u64 r0, u64 r1)
    : m_p(p)
    , m_k(k)
    , m_s(s)
  {
    const AxisTable& y = p.y;
    const u64 taps = p.yTaps;
    m_first = static_cast<u64>(y.indices[r0 * y.window]);
    u64 last = m_first;
    for (u64 i = r0; i < r1; ++i)
      for (u64 k2 = 0; k2 < taps; ++k2) {
        const u64 r = static_cast<u64>(y.indices[i * y.window + k2]);
        m_first = std::min(m_first, r);
        last = std::max(last, r);
      }
    s.position.assign(last - m_first + 1, -1);
    for (u64 i = r0; i < r1; ++i)
      for (u64 k2 = 0; k2 < taps; ++k2)
        s.position[static_cast<u64>(y.indices[i * y.window + k2]) - m_first] = 0;
    s.needed.clear();
    for (u64 r = 0; r < s.position.size(); ++r)
      if (s.position[r] == 0) {
        s.position[r] = static_cast<i64>(s.needed.size());
        s.needed.push_back(m_first + r);
      }
    ensureSize(s.interleaved, kRows * p.g.srcWidth);
    ensureSize(s.ring, p.ringRows * p.g.desWidth);
    ensureSize(s.ringTag, p.ringRows);
  }

  // Forgets the ring's rows: the next reads come from `plane`.
  void reset(const T* plane)
  {
    m_plane = plane;
    std::fill_n(m_s.ringTag.begin(), m_p.ringRows, -1);
  }

  // Makes the rows of the taps present (taps ascending).
  void ensure(const i64* taps, u64 n)
  {
    for (u64 k = 0; k < n; ++k) {
      const u64 pos = positionOf(taps[k]);
      if (m_s.ringTag[pos % m_p.ringRows] != static_cast<i64>(pos))
        compute(pos);
    }
  }

  const double* row(i64 r) const { return m_s.ring.data() + (positionOf(r) % m_p.ringRows) * m_p.g.desWidth; }

private:
  u64 positionOf(i64 r) const { return static_cast<u64>(m_s.position[static_cast<u64>(r) - m_first]); }

  void compute(u64 pos)
  {
    const u64 count = m_s.needed.size();
    const T* rows[kRows];
    double* out[kRows];
    for (u64 l = 0; l < kRows; ++l) {
      const u64 q = std::min(pos + l, count - 1);
      rows[l] = m_plane + (m_s.needed[q] - m_p.srcRow0) * m_p.g.srcWidth;
      // Lanes past the last needed row repeat it and write the same values into its place.
      out[l] = m_s.ring.data() + (q % m_p.ringRows) * m_p.g.desWidth;
      m_s.ringTag[q % m_p.ringRows] = static_cast<i64>(q);
    }
    const AxisTable& x = m_p.x;
    if constexpr (hasDyadicKernel<T>) {
      if (m_p.dyadic.enabled) {
        for (u64 l = 0; l < kRows && pos + l < count; ++l)
          dyadicRow(rows[l], out[l]);
        return;
      }
    }
    m_k.interleaveRows(rows, m_p.g.srcWidth, m_s.interleaved.data());
    if (x.weighted)
      m_k.weightedColumns(m_s.interleaved.data(), x.indices.data(), x.weights.data(), x.window, m_p.g.desWidth, out);
    else
      m_k.pickedColumns(m_s.interleaved.data(), x.indices.data(), x.window, m_p.g.desWidth, out);
  }

  // The x sums of one row: the regular columns as exact integer sums, the edge columns as the
  // double sums of the general path.
  void dyadicRow(const T* row, double* out) const
  {
    const DyadicColumns& d = m_p.dyadic;
    const AxisTable& x = m_p.x;
    auto edge = [&](u64 j) {
      double sum = 0.0;
      for (u64 k = 0; k < x.window; ++k)
        sum += static_cast<double>(row[x.indices[j * x.window + k]]) * x.weights[j * x.window + k];
      out[j] = sum;
    };
    for (u64 j = 0; j < d.first; ++j)
      edge(j);
    if (d.uniform)
      m_k.dyadicUniformColumns(row, d.uniformPairs.data(), d.correction[d.first], d.pairs, d.offset, d.first, d.last,
                               d.scale, out);
    else
      m_k.dyadicPairColumns(row, d.pairWeights.data(), d.correction.data(), d.pairs, m_p.g.desWidth, d.offset, d.first,
                            d.last, d.scale, out);
    for (u64 j = d.last; j < m_p.g.desWidth; ++j)
      edge(j);
  }

  const Plan& m_p;
  const RowKernels<T>& m_k;
  Scratch& m_s;
  const T* m_plane = nullptr;
  u64 m_first = 0;
};

// Output rows [r0, r1) of one plane from one source plane.
template <VoxelValue T>
void planeBand(const Plan& p, const RowKernels<T>& k, Scratch& s, const T* src, T* des, u64 r0, u64 r1)
{
  BandRows<T> rows(p, k, s, r0, r1);
  rows.reset(src);
  const AxisTable& y = p.y;
  const u64 w = p.g.desWidth;
  ensureSize(s.yRows, p.yTaps);
  if (!hasVectorKernels<T>)
    ensureSize(s.wide, w);
  for (u64 i = r0; i < r1; ++i) {
    const i64* taps = y.indices.data() + i * y.window;
    rows.ensure(taps, p.yTaps);
    if (y.weighted) {
      for (u64 t = 0; t < y.window; ++t)
        s.yRows[t] = rows.row(taps[t]);
      k.weightedStoreRow(s.yRows.data(), y.weights.data() + i * y.window, y.window, w, des + i * w, s.wide.data());
    } else {
      k.storeRow(rows.row(taps[0]), w, des + i * w);
    }
  }
}

// Output rows [r0, r1) of the output planes [o0, o1) of one volume, z weighted: the y sums of the
// band's rows of each source plane are kept while the following output planes read it.
template <VoxelValue T>
void volumeBand(const Plan& p, const RowKernels<T>& k, Scratch& s, const T* src, T* des, u64 o0, u64 o1, u64 r0, u64 r1)
{
  BandRows<T> rows(p, k, s, r0, r1);
  const AxisTable& y = p.y;
  const AxisTable& z = p.z;
  const u64 w = p.g.desWidth;
  const u64 bandRows = r1 - r0;
  ensureSize(s.yRows, p.yTaps);
  ensureSize(s.zRows, z.window);
  ensureSize(s.yCache, p.planeSpan * bandRows * w);
  if (!hasVectorKernels<T>)
    ensureSize(s.wide, w);
  s.yTag.assign(p.planeSpan, -1);
  auto ySums = [&](u64 zs, u64 slot) {
    rows.reset(src + zs * p.srcPlane);
    for (u64 i = r0; i < r1; ++i) {
      double* out = s.yCache.data() + (slot * bandRows + (i - r0)) * w;
      const i64* taps = y.indices.data() + i * y.window;
      rows.ensure(taps, p.yTaps);
      if (y.weighted) {
        for (u64 t = 0; t < y.window; ++t)
          s.yRows[t] = rows.row(taps[t]);
        k.weightedRow(s.yRows.data(), y.weights.data() + i * y.window, y.window, w, out);
      } else {
        std::memcpy(out, rows.row(taps[0]), w * sizeof(double));
      }
    }
  };
  for (u64 o = o0; o < o1; ++o) {
    const i64* taps = z.indices.data() + o * z.window;
    for (u64 t = 0; t < z.window; ++t) {
      const u64 zs = static_cast<u64>(taps[t]);
      const u64 slot = zs % p.planeSpan;
      if (s.yTag[slot] != static_cast<i64>(zs)) {
        ySums(zs, slot);
        s.yTag[slot] = static_cast<i64>(zs);
      }
    }
    for (u64 i = r0; i < r1; ++i) {
      for (u64 t = 0; t < z.window; ++t)
        s.zRows[t] = s.yCache.data() + ((static_cast<u64>(taps[t]) % p.planeSpan) * bandRows + (i - r0)) * w;
      k.weightedStoreRow(s.zRows.data(), z.weights.data() + o * z.window, z.window, w,
                         des + (o * p.g.desHeight + i) * w, s.wide.data());
    }
  }
}

u64 ceilDiv(u64 a, u64 b)
{
  return a / b + (a % b != 0 ? 1 : 0);
}

// The tables and the work split of a call with these extents and this kernel.
template <VoxelValue T>
Plan makePlan(const ResizeGeometry& g, Interpolant interpolant, bool antialiasing, bool antialiasingForNearest,
              bool planeWise)
{
  Plan p;
  p.g = g;
  p.x = makeAxisTable(g.srcWidth, g.desWidth, interpolant, antialiasing, antialiasingForNearest);
  p.y = makeAxisTable(g.srcHeight, g.desHeight, interpolant, antialiasing, antialiasingForNearest);
  if (planeWise) {
    VORN_CHECK(g.srcDepth == g.desDepth);
    p.z = identityTable(g.desDepth);
    markWeightedAxes({&p.x, &p.y});
  } else {
    p.z = makeAxisTable(g.srcDepth, g.desDepth, interpolant, antialiasing, antialiasingForNearest);
    markWeightedAxes({&p.x, &p.y, &p.z});
  }
  p.yTaps = p.y.weighted ? p.y.window : 1;
  p.zTaps = p.z.weighted ? p.z.window : 1;
  p.srcPlane = g.srcWidth * g.srcHeight;
  p.desPlane = g.desWidth * g.desHeight;
  const u64 rowSpan = largestSpan(p.y, g.desHeight);
  p.ringRows = rowSpan + kRows;
  p.planeSpan = largestSpan(p.z, g.desDepth);
  // Bands long enough that the rows a band shares with its neighbour cost little, short enough to
  // spread a plane over the cores; with a weighted z axis the kept y sums bound them too.
  const double shared =
    std::ceil(4.0 * static_cast<double>(rowSpan) * static_cast<double>(g.desHeight) / static_cast<double>(g.srcHeight));
  u64 band = std::max(ceilDiv(kBandVoxels, g.desWidth),
                      shared < static_cast<double>(g.desHeight) ? static_cast<u64>(shared) : g.desHeight);
  if (p.z.weighted)
    band = std::max<u64>(1, std::min(band, kBandCacheDoubles / saturatingMultiply(p.planeSpan, g.desWidth)));
  p.band = std::min(band, g.desHeight);
  p.bands = ceilDiv(g.desHeight, p.band);

  if constexpr (hasDyadicKernel<T>)
    p.dyadic = dyadicColumns(p.x, g.srcWidth, g.desWidth, std::is_same_v<T, std::uint16_t>);
  return p;
}

// Output rows [r0, r1) of every output plane of the volumes, in the plan's bands (clipped to the rows).
template <VoxelValue T>
void runPlan(const Plan& p, tbb::enumerable_thread_specific<Scratch>& scratch, const ResizeVolume<T>* volumes,
             std::uint64_t count, bool parallel, u64 r0, u64 r1)
{
  const ResizeGeometry& g = p.g;
  const RowKernels<T> kernels(simd::avx2Active());
  const bool copies = !p.x.weighted && !p.y.weighted && !p.z.weighted;
  const u64 chunks = p.z.weighted ? ceilDiv(g.desDepth, kPlaneChunk) : g.desDepth;
  const u64 firstBand = r0 / p.band;
  const u64 bands = r1 > r0 ? ceilDiv(r1, p.band) - firstBand : 0;
  const u64 items = count * chunks * bands;
  forEachRowRange(items, parallel, [&](u64 first, u64 last) {
    Scratch& s = scratch.local();
    for (u64 item = first; item < last; ++item) {
      throwIfCancelled();  // a range may hold many bands
      const u64 b = firstBand + item % bands;
      const u64 chunk = (item / bands) % chunks;
      const ResizeVolume<T>& v = volumes[item / (bands * chunks)];
      const u64 b0 = std::max(r0, b * p.band), b1 = std::min({r1, g.desHeight, b * p.band + p.band});
      // Rows [b0, b1) of output planes [o0, o1) into the copy, from the cache they were written into.
      auto copyBand = [&](u64 o0, u64 o1) {
        if (v.copy != nullptr)
          for (u64 o = o0; o < o1; ++o) {
            const u64 at = o * p.desPlane + b0 * g.desWidth;
            std::memcpy(v.copy + at, v.des + at, (b1 - b0) * g.desWidth * sizeof(T));
          }
      };
      if (p.z.weighted) {
        const u64 o0 = chunk * kPlaneChunk, o1 = std::min(g.desDepth, o0 + kPlaneChunk);
        volumeBand(p, kernels, s, v.src, v.des, o0, o1, b0, b1);
        copyBand(o0, o1);
        continue;
      }
      const T* src = v.src + static_cast<u64>(p.z.first(chunk)) * p.srcPlane;
      T* des = v.des + chunk * p.desPlane;
      if (copies) {
        for (u64 i = b0; i < b1; ++i) {
          const T* row = src + (static_cast<u64>(p.y.first(i)) - p.srcRow0) * g.srcWidth;
          T* d = des + i * g.desWidth;
          for (u64 j = 0; j < g.desWidth; ++j)
            d[j] = row[p.x.first(j)];
        }
      } else {
        planeBand(p, kernels, s, src, des, b0, b1);
      }
      copyBand(chunk, chunk + 1);
    }
  });
}

}  // namespace

template <VoxelValue T>
void resizeVolumes(const ResizeVolume<T>* volumes, std::uint64_t count, const ResizeGeometry& g,
                   Interpolant interpolant, bool antialiasing, bool antialiasingForNearest, bool planeWise,
                   bool parallel)
{
  const Plan p = makePlan<T>(g, interpolant, antialiasing, antialiasingForNearest, planeWise);
  tbb::enumerable_thread_specific<Scratch> scratch;
  runPlan(p, scratch, volumes, count, parallel, 0, g.desHeight);
}

template <VoxelValue T>
struct ResizeRows<T>::Impl
{
  Plan plan;
  // Kept from band to band: the rows of a band change, not the scratch they need.
  tbb::enumerable_thread_specific<Scratch> scratch;
};

template <VoxelValue T>
ResizeRows<T>::ResizeRows(const ResizeGeometry& g, Interpolant interpolant, bool antialiasing,
                          bool antialiasingForNearest, bool planeWise)
  : m_impl(std::make_unique<Impl>())
{
  m_impl->plan = makePlan<T>(g, interpolant, antialiasing, antialiasingForNearest, planeWise);
}

template <VoxelValue T>
ResizeRows<T>::~ResizeRows() = default;

template <VoxelValue T>
std::pair<std::uint64_t, std::uint64_t> ResizeRows<T>::sourceRows(std::uint64_t r0, std::uint64_t r1) const
{
  const AxisTable& y = m_impl->plan.y;
  const u64 taps = m_impl->plan.yTaps;
  VORN_CHECK(r0 < r1 && r1 <= m_impl->plan.g.desHeight, "output rows of the resize");
  u64 first = std::numeric_limits<u64>::max(), last = 0;
  for (u64 i = r0; i < r1; ++i)
    for (u64 k = 0; k < taps; ++k) {
      const auto r = static_cast<u64>(y.indices[i * y.window + k]);
      first = std::min(first, r);
      last = std::max(last, r + 1);
    }
  return {first, last};
}

template <VoxelValue T>
void ResizeRows<T>::run(const ResizeVolume<T>* volumes, std::uint64_t count, std::uint64_t r0, std::uint64_t r1,
                        std::uint64_t srcRow0, std::uint64_t srcRows, bool parallel)
{
  // The plan's tables stay where they are (a copy per band would copy them all); only where the
  // band's source rows lie changes.
  Plan& p = m_impl->plan;
  const auto [first, last] = sourceRows(r0, r1);
  VORN_CHECK(first >= srcRow0 && last <= srcRow0 + srcRows && srcRow0 + srcRows <= p.g.srcHeight,
             "the band of source rows holds the rows its output rows read");
  p.srcRow0 = srcRow0;
  p.srcPlane = srcRows * p.g.srcWidth;
  runPlan(p, m_impl->scratch, volumes, count, parallel, r0, r1);
}

#define VORN_RESIZE_VOLUMES_INSTANCE_(T, Format, Bytes)                                                                \
  template void resizeVolumes<T>(const ResizeVolume<T>*, std::uint64_t, const ResizeGeometry&, Interpolant, bool,      \
                                 bool, bool, bool);
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE_VOLUMES_INSTANCE_)
#undef VORN_RESIZE_VOLUMES_INSTANCE_

#define VORN_RESIZE_ROWS_INSTANCE_(T, Format, Bytes) template class ResizeRows<T>;
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE_ROWS_INSTANCE_)
#undef VORN_RESIZE_ROWS_INSTANCE_

}  // namespace vorn::detail
