// Vector row kernels of the warps, included by each instruction-set unit inside its own namespace
// vorn::simd::<isa> after <immintrin.h>, over the lanes of img/core/zdoublelanes_isa_p.h.
// Deliberately without include guard: every unit compiles its own copy with its own flags and calls
// nothing inline from elsewhere.
//
// Each lane runs the scalar sampler's operations in the same order (coordinates, floors, weights,
// products and sums; the build has no fused multiply-add), so a lane gives the same bits as the
// scalar path. Taps are converted to double exactly. Inside the image each lane reads its row of
// taps in one piece (plain loads, lane by lane: on the processors we run on they overlap far better
// than gathers); near the edges each tap is read at its clamped index (Clamp), and replaced by the
// fill value where it lies outside (Constant). Groups with a coordinate that is not finite, or
// with taps outside under Mirror or Wrap, are left to the scalar sampler.

namespace {

#include "img/core/zdoublelanes_isa_p.h"

// The small loops over taps, rows and planes carry "#pragma GCC unroll": unrolled, the taps and
// weights stay in registers instead of going through the stack (the library builds with -O2).
#define VORN_WARP_INLINE [[gnu::always_inline]] inline

#if defined(__AVX512F__)
VORN_WARP_INLINE void vstoreq(long long* p, Vq v)
{
  _mm512_store_si512(p, v);
}
#else
VORN_WARP_INLINE void vstoreq(long long* p, Vq v)
{
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}
#endif

using D = Vd;
using Q = Vq;
constexpr int kWarpLanes = static_cast<int>(kLanes);

// Element I of the packed elements of T in each 64-bit lane, converted to double exactly.
template <class T, int I>
VORN_WARP_INLINE D element(Q chunk)
{
  constexpr int bits = 8 * static_cast<int>(sizeof(T));
  const Q v = vsrl<bits * I>(chunk);
  if constexpr (std::is_same_v<T, double>) {
    return vbitsToDouble(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return vf32LowToDouble(v);
  } else {
    const Q field = vandq(v, vsetq(static_cast<long long>((1ULL << bits) - 1)));
    if constexpr (std::is_signed_v<T>) {
      const Q sign = vsetq(1LL << (bits - 1));
      return vs51ToDouble(vsubq(vxorq(field, sign), sign));
    } else {
      return vu52ToDouble(field);
    }
  }
}

VORN_WARP_INLINE int loadInt(const char* p)
{
  int v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// The Bytes (4 or 8) bytes at lanes[l] + offset of each lane l, zero-extended into its 64-bit lane.
// Lane by lane: plain loads run well ahead of the gathers here.
template <int Bytes>
VORN_WARP_INLINE Q loadLanes(const char* const* lanes, std::ptrdiff_t offset)
{
#if defined(__AVX512F__)
  __m128i pair[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    if constexpr (Bytes == 8) {
      const __m128d low = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes[2 * i] + offset)));
      pair[i] = _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double*>(lanes[2 * i + 1] + offset)));
    } else {
      const __m128i low = _mm_cvtsi32_si128(loadInt(lanes[2 * i] + offset));
      pair[i] = _mm_cvtepu32_epi64(_mm_insert_epi32(low, loadInt(lanes[2 * i + 1] + offset), 1));
    }
  }
  const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(pair[0]), pair[1], 1);
  const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(pair[2]), pair[3], 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
#else
  if constexpr (Bytes == 8) {
    const auto pairOf = [&](int i) {
      const __m128d low = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes[i] + offset)));
      return _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double*>(lanes[i + 1] + offset)));
    };
    return _mm256_inserti128_si256(_mm256_castsi128_si256(pairOf(0)), pairOf(2), 1);
  } else {
    __m128i v = _mm_cvtsi32_si128(loadInt(lanes[0] + offset));
    v = _mm_insert_epi32(v, loadInt(lanes[1] + offset), 1);
    v = _mm_insert_epi32(v, loadInt(lanes[2] + offset), 2);
    v = _mm_insert_epi32(v, loadInt(lanes[3] + offset), 3);
    return _mm256_cvtepu32_epi64(v);
  }
#endif
}

// taps[i] = lanes[l][offset + i] for i < N in each lane l (elements of T), as doubles.
template <class T, int N>
VORN_WARP_INLINE void loadTaps(const char* const* lanes, std::ptrdiff_t offset, D* taps)
{
  constexpr int bytes = static_cast<int>(sizeof(T)) * N;
#if !defined(__AVX512F__)
  if constexpr (N == 4) {
    // Four lanes of four taps: each lane's taps read as doubles in one piece, then transposed.
    const auto row = [&](int l) { return loadAs(reinterpret_cast<const T*>(lanes[l]) + offset); };
    const D r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    const D a = _mm256_unpacklo_pd(r0, r1), b = _mm256_unpackhi_pd(r0, r1);
    const D c = _mm256_unpacklo_pd(r2, r3), d = _mm256_unpackhi_pd(r2, r3);
    taps[0] = _mm256_permute2f128_pd(a, c, 0x20);
    taps[1] = _mm256_permute2f128_pd(b, d, 0x20);
    taps[2] = _mm256_permute2f128_pd(a, c, 0x31);
    taps[3] = _mm256_permute2f128_pd(b, d, 0x31);
    return;
  }
#endif
  if constexpr (bytes <= 4) {
    const Q chunk = loadLanes<4>(lanes, offset * static_cast<std::ptrdiff_t>(sizeof(T)));
    [&]<int... I>(std::integer_sequence<int, I...>)
    {
      ((taps[I] = element<T, I>(chunk)), ...);
    }
    (std::make_integer_sequence<int, N>{});
  } else {
    constexpr int perChunk = 8 / static_cast<int>(sizeof(T));
#pragma GCC unroll 16
    for (int p = 0; p < N / perChunk; ++p) {
      const Q chunk = loadLanes<8>(lanes, (offset + p * perChunk) * static_cast<std::ptrdiff_t>(sizeof(T)));
      [&]<int... I>(std::integer_sequence<int, I...>)
      {
        ((taps[p * perChunk + I] = element<T, I>(chunk)), ...);
      }
      (std::make_integer_sequence<int, perChunk>{});
    }
  }
}

struct Weights
{
  D w[4];
};

VORN_WARP_INLINE Weights cubicWeights(D t)
{
  const D h = vmul(vmul(vset(0.5), t), t);
  const D c = vmul(h, t);
  return {{vsub(vsub(vmul(vset(2.0), h), vmul(vset(0.5), t)), c),
           vadd(vsub(vset(1.0), vmul(vset(5.0), h)), vmul(vset(3.0), c)),
           vsub(vadd(vmul(vset(4.0), h), vmul(vset(0.5), t)), vmul(vset(3.0), c)), vsub(c, h)}};
}

// Whether floor - Before .. floor + After lies inside [0, n) in every lane.
template <int Before, int After>
VORN_WARP_INLINE Vmask inside(D floored, double n)
{
  return vboth(vge(floored, vset(Before)), vlt(floored, vset(n - After)));
}

// One tap per lane at element index idx (an integral double), as double. One- and two-byte voxels
// are read four bytes at a time, from an address kept inside the buffer of `bytes` bytes.
template <class T>
VORN_WARP_INLINE D loadElement(const T* data, D idx, double bytes)
{
  if constexpr (sizeof(T) == 8) {
    return element<T, 0>(vgather64<8>(data, vtoIndex(idx)));
  } else if constexpr (sizeof(T) == 4) {
    return element<T, 0>(vgather32<4>(data, vtoIndex(idx)));
  } else {
    const D offset = vmul(idx, vset(static_cast<double>(sizeof(T))));
    const D address = vmin(offset, vset(bytes - 4.0));
    const Q shift = vtoIndex(vmul(vsub(offset, address), vset(8.0)));
    return element<T, 0>(vsrlv(vgather32<1>(data, vtoIndex(address)), shift));
  }
}

// The sampling settings a kernel needs near the edges.
struct Edges
{
  bool clamp;      // Clamp, else Constant
  D fill;          // the fill value converted to the voxel type, as double
  double w, h, d;  // extents
};

// Tap coordinate t on an axis of extent n: its clamped value, and whether it lies inside.
VORN_WARP_INLINE D clampAxis(D t, double n)
{
  return vmin(vmax(t, vset(0.0)), vset(n - 1.0));
}

VORN_WARP_INLINE Vmask insideAxis(D t, double n)
{
  return vboth(vge(t, vset(0.0)), vlt(t, vset(n)));
}

// The 2-D combinations of the taps t[j][i] = tap(x0 - before + i, y0 - before + j), in the scalar
// sampler's order.
VORN_WARP_INLINE D linear2D(const D (&t)[2][2], D ex, D ey)
{
  const D gx = vsub(vset(1.0), ex);
  const D gy = vsub(vset(1.0), ey);
  D r = vset(0.0);
  r = vadd(r, vmul(t[0][0], vmul(gx, gy)));
  r = vadd(r, vmul(t[1][0], vmul(gx, ey)));
  r = vadd(r, vmul(t[0][1], vmul(ex, gy)));
  r = vadd(r, vmul(t[1][1], vmul(ex, ey)));
  return r;
}

VORN_WARP_INLINE D rowSum(const D (&t)[4], const Weights& wx)
{
  D sum = vset(0.0);
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i)
    sum = vadd(sum, vmul(t[i], wx.w[i]));
  return sum;
}

// Samples one group: rowTaps(j, k, taps) reads the N taps of tap row j of tap plane k.
template <int N, bool Volume, class RowTaps>
VORN_WARP_INLINE D combine(RowTaps&& rowTaps, D ex, D ey, D ez)
{
  if constexpr (N == 2 && !Volume) {
    D t[2][2];
    rowTaps(0, 0, t[0]);
    rowTaps(1, 0, t[1]);
    return linear2D(t, ex, ey);
  } else if constexpr (N == 4 && !Volume) {
    const Weights wx = cubicWeights(ex);
    const Weights wy = cubicWeights(ey);
    D r = vset(0.0);
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
      D t[4];
      rowTaps(j, 0, t);
      r = vadd(r, vmul(rowSum(t, wx), wy.w[j]));
    }
    return r;
  } else if constexpr (N == 2) {
    D t[2][2][2];  // [k][j][i]
#pragma GCC unroll 16
    for (int k = 0; k < 2; ++k)
#pragma GCC unroll 16
      for (int j = 0; j < 2; ++j)
        rowTaps(j, k, t[k][j]);
    const D wx[2] = {vsub(vset(1.0), ex), ex};
    const D wy[2] = {vsub(vset(1.0), ey), ey};
    const D wz[2] = {vsub(vset(1.0), ez), ez};
    D r = vset(0.0);
#pragma GCC unroll 16
    for (int i = 0; i < 2; ++i)
#pragma GCC unroll 16
      for (int j = 0; j < 2; ++j)
#pragma GCC unroll 16
        for (int k = 0; k < 2; ++k)
          r = vadd(r, vmul(t[k][j][i], vmul(vmul(wx[i], wy[j]), wz[k])));
    return r;
  } else {
    const Weights wx = cubicWeights(ex);
    const Weights wy = cubicWeights(ey);
    const Weights wz = cubicWeights(ez);
    D r = vset(0.0);
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      D plane = vset(0.0);
#pragma GCC unroll 16
      for (int j = 0; j < 4; ++j) {
        D t[4];
        rowTaps(j, k, t);
        plane = vadd(plane, vmul(rowSum(t, wx), wy.w[j]));
      }
      r = vadd(r, vmul(plane, wz.w[k]));
    }
    return r;
  }
}

// Samples one group of points (sx, sy, sz) of a plane (Volume false: sz unused) or a volume;
// false when the group is left to the scalar sampler.
template <class T, int N, bool Volume>
VORN_WARP_INLINE bool sampleGroup(const T* data, const Edges& edges, bool edgesVectorised, D sx, D sy, D sz, D& result)
{
  constexpr int before = N == 4 ? 1 : 0;
  constexpr int after = N == 4 ? 2 : 1;
  const double w = edges.w, h = edges.h, d = edges.d;
  const D fx = vfloor(sx);
  const D fy = vfloor(sy);
  const D fz = Volume ? vfloor(sz) : vset(0.0);
  const D ex = vsub(sx, fx);
  const D ey = vsub(sy, fy);
  const D ez = vsub(sz, fz);
  Vmask interior = vboth(inside<before, after>(fx, w), inside<before, after>(fy, h));
  if constexpr (Volume)
    interior = vboth(interior, inside<before, after>(fz, d));
  const D planeVoxels = vset(w * h);
  const double bytes = w * h * d * static_cast<double>(sizeof(T));
  // The element index of the first tap (x0 - before, y0 - before, z0 - before).
  D first = vsub(fx, vset(before));
  first = vadd(first, vmul(vset(w), vsub(fy, vset(before))));
  if constexpr (Volume)
    first = vadd(first, vmul(planeVoxels, vsub(fz, vset(before))));
  // One-byte pairs are gathered four bytes at a time: the last two must still lie in the buffer.
  if constexpr (N == 2 && sizeof(T) == 1) {
    const double lastTapRow = Volume ? w + w * h : w;
    interior = vboth(interior, vlt(first, vset(w * h * d - 3.0 - lastTapRow)));
  }
  if (vall(interior)) {
    // The first tap's address in each lane; tap rows and planes are fixed offsets from there.
    alignas(64) long long index[kWarpLanes];
    vstoreq(index, vtoIndex(first));
    const char* lanes[kWarpLanes];
#pragma GCC unroll 8
    for (int l = 0; l < kWarpLanes; ++l)
      lanes[l] = reinterpret_cast<const char*>(data + index[l]);
    const auto stride = static_cast<std::ptrdiff_t>(w);
    const auto planeStride = static_cast<std::ptrdiff_t>(w * h);
    result = combine<N, Volume>(
      [&](int j, int k, D* taps)
        __attribute__((always_inline)) { loadTaps<T, N>(lanes, stride * j + planeStride * k, taps); },
      ex, ey, ez);
    return true;
  }
  if (!edgesVectorised)
    return false;
  // Coordinates that are not finite sample as the fill value or under outsideToFill: scalar.
  Vmask finite = vboth(veq(vsub(sx, sx), vset(0.0)), veq(vsub(sy, sy), vset(0.0)));
  if constexpr (Volume)
    finite = vboth(finite, veq(vsub(sz, sz), vset(0.0)));
  if (!vall(finite))
    return false;
  result = combine<N, Volume>(
    [&](int j, int k, D* taps) {
      const D ty = vadd(fy, vset(j - before));
      D rowIndex = vmul(vset(w), clampAxis(ty, h));
      Vmask rowInside = insideAxis(ty, h);
      if constexpr (Volume) {
        const D tz = vadd(fz, vset(k - before));
        rowIndex = vadd(rowIndex, vmul(planeVoxels, clampAxis(tz, d)));
        rowInside = vboth(rowInside, insideAxis(tz, d));
      }
#pragma GCC unroll 16
      for (int i = 0; i < N; ++i) {
        const D tx = vadd(fx, vset(i - before));
        const D value = loadElement(data, vadd(clampAxis(tx, w), rowIndex), bytes);
        taps[i] = edges.clamp ? value : vselect(vboth(rowInside, insideAxis(tx, w)), value, edges.fill);
      }
    },
    ex, ey, ez);
  return true;
}

// The edge settings of a row job; edgesVectorised is false for Mirror and Wrap, for outsideToFill
// and for buffers too small to be read four bytes at a time.
template <class T, class Job>
Edges edgesOf(const Job& row, double depth, bool& edgesVectorised)
{
  edgesVectorised =
    (row.mode == 2 || row.mode == 0) && !row.fillOutside &&
    static_cast<double>(row.width) * static_cast<double>(row.height) * depth * static_cast<double>(sizeof(T)) >= 8.0;
  return {row.mode == 2, vset(row.fill), static_cast<double>(row.width), static_cast<double>(row.height), depth};
}

// Samples the groups of the span, each at the source coordinates that coordinatesOf(px, sx, sy, sz)
// gives for its points px (sz unused in a plane), and lists the groups left to the scalar sampler.
template <class T, int N, bool Volume, class Job, class Coordinates>
VORN_WARP_INLINE std::size_t warpRow(const Job& row, double depth, double* values, std::int64_t* skipped,
                                     Coordinates&& coordinatesOf)
{
  const T* data = static_cast<const T*>(row.data);
  bool edgesVectorised;
  const Edges edges = edgesOf<T>(row, depth, edgesVectorised);
  std::size_t numSkipped = 0;
  std::int64_t x = row.first;
  for (; x + kWarpLanes <= row.end; x += kWarpLanes) {
    D sx, sy, sz;
    coordinatesOf(vadd(vset(static_cast<double>(x)), viota()), sx, sy, sz);
    D r;
    if (sampleGroup<T, N, Volume>(data, edges, edgesVectorised, sx, sy, sz, r))
      vstore(values + x, r);
    else
      skipped[numSkipped++] = x;
  }
  if (x < row.end)
    skipped[numSkipped++] = x;
  return numSkipped;
}

template <class T, int N>
std::size_t warpRow2D(const WarpRow2D& row, double* values, std::int64_t* skipped)
{
  const D py = vset(row.y);
  const D m01y = vmul(vset(row.m[1]), py);
  const D m11y = vmul(vset(row.m[4]), py);
  const D m00 = vset(row.m[0]), m02 = vset(row.m[2]), m10 = vset(row.m[3]), m12 = vset(row.m[5]);
  return warpRow<T, N, false>(row, 1.0, values, skipped, [&](D px, D& sx, D& sy, D& sz) {
    sx = vadd(vadd(vmul(m00, px), m01y), m02);
    sy = vadd(vadd(vmul(m10, px), m11y), m12);
    sz = sy;
  });
}

template <class T, int N>
std::size_t warpRow3D(const WarpRow3D& row, double* values, std::int64_t* skipped)
{
  const D py = vset(row.y);
  const D pz = vset(row.z);
  const double* m = row.m;
  // ((m00 x + m01 y) + m02 z) + m03 per output axis, the products of y and z taken once per row.
  const D a0 = vset(m[0]), a1 = vmul(vset(m[1]), py), a2 = vmul(vset(m[2]), pz), a3 = vset(m[3]);
  const D b0 = vset(m[4]), b1 = vmul(vset(m[5]), py), b2 = vmul(vset(m[6]), pz), b3 = vset(m[7]);
  const D c0 = vset(m[8]), c1 = vmul(vset(m[9]), py), c2 = vmul(vset(m[10]), pz), c3 = vset(m[11]);
  return warpRow<T, N, true>(row, static_cast<double>(row.depth), values, skipped, [&](D px, D& sx, D& sy, D& sz) {
    sx = vadd(vadd(vadd(vmul(a0, px), a1), a2), a3);
    sy = vadd(vadd(vadd(vmul(b0, px), b1), b2), b3);
    sz = vadd(vadd(vadd(vmul(c0, px), c1), c2), c3);
  });
}

// The warps' store rule (saturateCast for the integers, the float clamp), written on vectors:
// NaN gives 0, the bounds clamp, and the rounding goes half away from zero on the exact fraction,
// so it gives saturateCast's values bit for bit. The scalar tail spells the same steps.
template <class T>
void storeRow(const double* __restrict values, std::int64_t n, void* voxels)
{
  T* __restrict out = static_cast<T*>(voxels);
  constexpr double kFloatMax = 3.4028234663852886e38;
  constexpr double lo = std::is_same_v<T, float> ? -kFloatMax : static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = std::is_same_v<T, float> ? kFloatMax : static_cast<double>(std::numeric_limits<T>::max());
  std::int64_t i = 0;
  for (; i + kWarpLanes <= n; i += kWarpLanes) {
    const D v = vload(values + i);
    if constexpr (std::is_same_v<T, float>) {
      // Comparisons with NaN are false: NaN passes through unchanged.
      vstoreFloats(out + i, vselect(vle(v, vset(lo)), vset(lo), vselect(vge(v, vset(hi)), vset(hi), v)));
    } else {
      const D c = vmin(vmax(vzeroNaN(v), vset(lo)), vset(hi));
      const D t = vtruncated(c);
      const D f = vsub(c, t);
      const D up = vselect(vge(f, vset(0.5)), vset(1.0), vset(0.0));
      const D down = vselect(vle(f, vset(-0.5)), vset(1.0), vset(0.0));
      vstoreIntegers<T>(out + i, vsub(vadd(t, up), down));
    }
  }
  for (; i < n; ++i) {
    const double v = values[i];
    if constexpr (std::is_same_v<T, float>) {
      out[i] = static_cast<float>(v <= lo ? lo : v >= hi ? hi : v);
    } else {
      double c = v != v ? 0.0 : v;
      c = c < lo ? lo : c > hi ? hi : c;
      const double t = __builtin_trunc(c);
      const double f = c - t;
      out[i] = static_cast<T>(static_cast<long long>(f >= 0.5 ? t + 1.0 : f <= -0.5 ? t - 1.0 : t));
    }
  }
}

}  // namespace

extern const WarpKernels warpKernels = {
  kWarpLanes,
  {&warpRow2D<std::uint8_t, 2>, &warpRow2D<std::uint16_t, 2>, &warpRow2D<std::uint32_t, 2>, &warpRow2D<float, 2>,
   &warpRow2D<double, 2>, &warpRow2D<std::int8_t, 2>, &warpRow2D<std::int16_t, 2>, &warpRow2D<std::int32_t, 2>},
  {&warpRow2D<std::uint8_t, 4>, &warpRow2D<std::uint16_t, 4>, &warpRow2D<std::uint32_t, 4>, &warpRow2D<float, 4>,
   &warpRow2D<double, 4>, &warpRow2D<std::int8_t, 4>, &warpRow2D<std::int16_t, 4>, &warpRow2D<std::int32_t, 4>},
  {&warpRow3D<std::uint8_t, 2>, &warpRow3D<std::uint16_t, 2>, &warpRow3D<std::uint32_t, 2>, &warpRow3D<float, 2>,
   &warpRow3D<double, 2>, &warpRow3D<std::int8_t, 2>, &warpRow3D<std::int16_t, 2>, &warpRow3D<std::int32_t, 2>},
  {&warpRow3D<std::uint8_t, 4>, &warpRow3D<std::uint16_t, 4>, &warpRow3D<std::uint32_t, 4>, &warpRow3D<float, 4>,
   &warpRow3D<double, 4>, &warpRow3D<std::int8_t, 4>, &warpRow3D<std::int16_t, 4>, &warpRow3D<std::int32_t, 4>},
  {&storeRow<std::uint8_t>, &storeRow<std::uint16_t>, &storeRow<std::uint32_t>, &storeRow<float>, nullptr,
   &storeRow<std::int8_t>, &storeRow<std::int16_t>, &storeRow<std::int32_t>},
};
