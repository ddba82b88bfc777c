// Body of the separable resize's row kernels, included by each instruction-set unit inside its own
// namespace vorn::simd::<isa> after <immintrin.h>. Deliberately without include guard and without
// includes: every unit compiles its own copy with its own flags, so no inline code built for a wider
// instruction set can be shared with callers built for a narrower one.
//
// Every lane runs the scalar expression of its output: a sum starts at +0.0 and adds each separate,
// rounded product in tap order (no fused multiply-add, no reassociation), so the vector widths and
// the scalar nested sums agree to the bit. Conversions into integer voxels clamp first and then
// round half away from zero from the exact fraction, as saturateCast does.

namespace {

#include "img/core/zdoublelanes_isa_p.h"

constexpr u64 kRows = VORN_RESAMPLE_ROWS;
constexpr u64 kParts = kRows / kLanes;
constexpr double kFloatMax = 3.4028234663852886e38;

// ---- kLanes sums stored into voxels ----

// Floats clamp to the finite float range, as a double sum stored into a float voxel does.
#ifdef __AVX2__
inline void storeAs(float* p, Vd v)
{
  // minpd and maxpd return their second operand for a NaN, which keeps a NaN sum.
  _mm_storeu_ps(p, _mm256_cvtpd_ps(vmax(vset(-kFloatMax), vmin(vset(kFloatMax), v))));
}
#else
inline void storeAs(float* p, Vd v)
{
  const __m128 f = _mm_cvtpd_ps(vmax(vset(-kFloatMax), vmin(vset(kFloatMax), v)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(f));
}
#endif
inline void storeAs(double* p, Vd v)
{
  vstore(p, v);
}

// ---- columns of four interleaved rows ----

struct Column
{
  Vd part[kParts];
};

inline Column columnZero()
{
  Column c;
#pragma GCC unroll 8
  for (u64 i = 0; i < kParts; ++i)
    c.part[i] = vzero();
  return c;
}

inline Column columnLoad(const double* p)
{
  Column c;
#pragma GCC unroll 8
  for (u64 i = 0; i < kParts; ++i)
    c.part[i] = vload(p + i * kLanes);
  return c;
}

inline void columnMulAdd(Column& acc, const double* p, double w)
{
  const Vd wv = vset(w);
#pragma GCC unroll 8
  for (u64 i = 0; i < kParts; ++i)
    acc.part[i] = vadd(acc.part[i], vmul(vload(p + i * kLanes), wv));
}

#ifdef __AVX2__
// m[r] holds element r of four vectors' lanes; afterwards m[l] holds lane l of the four.
inline void transpose(Vd m[4])
{
  const Vd t0 = _mm256_unpacklo_pd(m[0], m[1]), t1 = _mm256_unpackhi_pd(m[0], m[1]);
  const Vd t2 = _mm256_unpacklo_pd(m[2], m[3]), t3 = _mm256_unpackhi_pd(m[2], m[3]);
  m[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  m[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  m[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  m[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Columns j .. j + kLanes - 1 into the four row outputs.
inline void storeColumns(const Column* c, double* const* out, u64 j)
{
  Vd m[4] = {c[0].part[0], c[1].part[0], c[2].part[0], c[3].part[0]};
  transpose(m);
#pragma GCC unroll 8
  for (u64 l = 0; l < 4; ++l)
    vstore(out[l] + j, m[l]);
}
#else
inline void storeColumns(const Column* c, double* const* out, u64 j)
{
  vstore(out[0] + j, _mm_unpacklo_pd(c[0].part[0], c[1].part[0]));
  vstore(out[1] + j, _mm_unpackhi_pd(c[0].part[0], c[1].part[0]));
  vstore(out[2] + j, _mm_unpacklo_pd(c[0].part[1], c[1].part[1]));
  vstore(out[3] + j, _mm_unpackhi_pd(c[0].part[1], c[1].part[1]));
}
#endif

inline void storeColumn(const Column& c, double* const* out, u64 j)
{
  double lanes[kRows];
#pragma GCC unroll 8
  for (u64 i = 0; i < kParts; ++i)
    vstore(lanes + i * kLanes, c.part[i]);
  for (u64 l = 0; l < kRows; ++l)
    out[l][j] = lanes[l];
}

template <class T>
void interleaveT(const T* const* rowPointers, u64 width, double* out)
{
  const T* const rows[kRows] = {rowPointers[0], rowPointers[1], rowPointers[2], rowPointers[3]};
  u64 c = 0;
#ifdef __AVX2__
  if constexpr (sizeof(T) == 2) {
    // Interleaved as 16-bit integers first: two columns of four rows per register, widened once.
    for (; c + 8 <= width; c += 8) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + c));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + c));
      const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + c));
      const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[3] + c));
      const __m128i lo01 = _mm_unpacklo_epi16(r0, r1), lo23 = _mm_unpacklo_epi16(r2, r3);
      const __m128i hi01 = _mm_unpackhi_epi16(r0, r1), hi23 = _mm_unpackhi_epi16(r2, r3);
      const __m128i pairs[4] = {_mm_unpacklo_epi32(lo01, lo23), _mm_unpackhi_epi32(lo01, lo23),
                                _mm_unpacklo_epi32(hi01, hi23), _mm_unpackhi_epi32(hi01, hi23)};
#pragma GCC unroll 8
      for (u64 k = 0; k < 4; ++k) {
        const __m256i wide = isSigned<T> ? _mm256_cvtepi16_epi32(pairs[k]) : _mm256_cvtepu16_epi32(pairs[k]);
        vstore(out + (c + 2 * k) * 4, _mm256_cvtepi32_pd(_mm256_castsi256_si128(wide)));
        vstore(out + (c + 2 * k + 1) * 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(wide, 1)));
      }
    }
  }
  for (; c + 4 <= width; c += 4) {
    Vd m[4] = {loadAs(rows[0] + c), loadAs(rows[1] + c), loadAs(rows[2] + c), loadAs(rows[3] + c)};
    transpose(m);
#pragma GCC unroll 8
    for (u64 k = 0; k < 4; ++k)
      vstore(out + (c + k) * 4, m[k]);
  }
#else
  for (; c + 2 <= width; c += 2) {
    const Vd r0 = loadAs(rows[0] + c), r1 = loadAs(rows[1] + c), r2 = loadAs(rows[2] + c), r3 = loadAs(rows[3] + c);
    vstore(out + c * 4, _mm_unpacklo_pd(r0, r1));
    vstore(out + c * 4 + 2, _mm_unpacklo_pd(r2, r3));
    vstore(out + c * 4 + 4, _mm_unpackhi_pd(r0, r1));
    vstore(out + c * 4 + 6, _mm_unpackhi_pd(r2, r3));
  }
#endif
  for (; c < width; ++c)
    for (u64 l = 0; l < kRows; ++l)
      out[c * 4 + l] = static_cast<double>(rows[l][c]);
}

inline Column weightedColumn(const double* t, const std::int64_t* ix, const double* wt, u64 window)
{
  Column acc = columnZero();
#pragma GCC unroll 8
  for (u64 k = 0; k < window; ++k)
    columnMulAdd(acc, t + 4 * ix[k], wt[k]);
  return acc;
}

// W is the window when known at compile time (the loops unroll), 0 otherwise.
template <u64 W>
void weightedColumnsT(const double* t, const std::int64_t* idx, const double* w, u64 window, u64 n,
                      double* const* outRows)
{
  double* const out[kRows] = {outRows[0], outRows[1], outRows[2], outRows[3]};
  const u64 win = W != 0 ? W : window;
  u64 j = 0;
  Column group[kLanes];
  for (; j + kLanes <= n; j += kLanes) {
#pragma GCC unroll 8
    for (u64 g = 0; g < kLanes; ++g)
      group[g] = weightedColumn(t, idx + (j + g) * win, w + (j + g) * win, win);
    storeColumns(group, out, j);
  }
  for (; j < n; ++j)
    storeColumn(weightedColumn(t, idx + j * win, w + j * win, win), out, j);
}

// The sum of tap rows at column j, K taps when known at compile time (rows and weights held in
// registers; the stores of a row may alias nothing the compiler could otherwise keep).
template <u64 K>
struct TapSum
{
  static constexpr u64 kHeld = K == 0 ? 1 : K;
  Vd weight[kHeld];
  const double* row[kHeld];
  const double* const* rows;
  const double* weights;
  u64 taps;

  TapSum(const double* const* r, const double* w, u64 t)
    : rows(r)
    , weights(w)
    , taps(t)
  {
#pragma GCC unroll 8
    for (u64 k = 0; k < K; ++k) {
      weight[k] = vset(w[k]);
      row[k] = r[k];
    }
  }
  Vd at(u64 j) const
  {
    Vd acc = vzero();
    if constexpr (K != 0) {
#pragma GCC unroll 8
      for (u64 k = 0; k < K; ++k)
        acc = vadd(acc, vmul(vload(row[k] + j), weight[k]));
    } else {
      for (u64 k = 0; k < taps; ++k)
        acc = vadd(acc, vmul(vload(rows[k] + j), vset(weights[k])));
    }
    return acc;
  }
  double scalarAt(u64 j) const
  {
    double acc = 0.0;
    for (u64 k = 0; k < (K != 0 ? K : taps); ++k)
      acc = acc + rows[k][j] * weights[k];
    return acc;
  }
};

// Stores f(j) for every vector of a row of n; the last vector overlaps its predecessor (the outputs
// never alias the inputs). A row shorter than a vector goes through a padded vector.
template <class T, class F>
inline void forEachVector(u64 n, T* out, F&& f)
{
  u64 j = 0;
  for (; j + kLanes <= n; j += kLanes)
    f(out + j, j);
  if (j < n)
    f(out + n - kLanes, n - kLanes);
}

template <u64 K, class T>
void weightedStoreRowT(const double* const* rows, const double* weights, u64 taps, u64 n, T* out)
{
  const TapSum<K> sum(rows, weights, taps);
  if (n >= kLanes) {
    forEachVector(n, out, [&](T* o, u64 j) { storeAs(o, sum.at(j)); });
    return;
  }
  double lanes[kLanes] = {};
  for (u64 j = 0; j < n; ++j)
    lanes[j] = sum.scalarAt(j);
  T stored[kLanes];
  storeAs(stored, vload(lanes));
  storeBytes(out, stored, n);
}

template <class T>
void storeRowT(const double* values, u64 n, T* out)
{
  if (n >= kLanes) {
    forEachVector(n, out, [&](T* o, u64 j) { storeAs(o, vload(values + j)); });
    return;
  }
  double lanes[kLanes] = {};
  for (u64 j = 0; j < n; ++j)
    lanes[j] = values[j];
  T stored[kLanes];
  storeAs(stored, vload(lanes));
  storeBytes(out, stored, n);
}

template <u64 K>
void weightedRowT(const double* const* rows, const double* weights, u64 taps, u64 n, double* out)
{
  const TapSum<K> sum(rows, weights, taps);
  if (n >= kLanes) {
    forEachVector(n, out, [&](double* o, u64 j) { vstore(o, sum.at(j)); });
    return;
  }
  for (u64 j = 0; j < n; ++j)
    out[j] = sum.scalarAt(j);
}

template <u64 K>
struct TapCount
{
  static constexpr u64 value = K;
};

// Calls f with the compile-time tap count for 1 to 8 taps, 0 otherwise.
template <class F>
inline void withTaps(u64 taps, F&& f)
{
  switch (taps) {
    case 1:
      f(TapCount<1>{});
      break;
    case 2:
      f(TapCount<2>{});
      break;
    case 3:
      f(TapCount<3>{});
      break;
    case 4:
      f(TapCount<4>{});
      break;
    case 5:
      f(TapCount<5>{});
      break;
    case 6:
      f(TapCount<6>{});
      break;
    case 7:
      f(TapCount<7>{});
      break;
    case 8:
      f(TapCount<8>{});
      break;
    default:
      f(TapCount<0>{});
      break;
  }
}

// ---- exact integer x sums of dyadic weights at stride 2 ----

// kPairs voxel pairs (2 kPairs voxels from p) as 16-bit signed values in one integer register.
#ifdef __AVX2__
using Vi = __m256i;
constexpr u64 kPairs = 8;
inline Vi pairsOf(const std::uint8_t* p)
{
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline Vi pairsOf(const std::int8_t* p)
{
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline Vi pairsOf(const std::int16_t* p)
{
  return _mm256_loadu_si256(reinterpret_cast<const Vi*>(p));
}
inline Vi pairsOf(const std::uint16_t* p)
{
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const Vi*>(p)), _mm256_set1_epi16(INT16_MIN));
}
inline Vi iload(const std::int32_t* p)
{
  return _mm256_loadu_si256(reinterpret_cast<const Vi*>(p));
}
inline Vi iadd(Vi a, Vi b)
{
  return _mm256_add_epi32(a, b);
}
inline Vi imadd(Vi a, Vi b)
{
  return _mm256_madd_epi16(a, b);
}
inline Vi izero()
{
  return _mm256_setzero_si256();
}
inline Vi iset1(std::int32_t v)
{
  return _mm256_set1_epi32(v);
}
inline void storeScaled(double* out, Vi sums, Vd scale)
{
  vstore(out, vmul(_mm256_cvtepi32_pd(_mm256_castsi256_si128(sums)), scale));
  vstore(out + 4, vmul(_mm256_cvtepi32_pd(_mm256_extracti128_si256(sums, 1)), scale));
}
#else
using Vi = __m128i;
constexpr u64 kPairs = 4;
inline Vi pairsOf(const std::uint8_t* p)
{
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline Vi pairsOf(const std::int8_t* p)
{
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
}
inline Vi pairsOf(const std::int16_t* p)
{
  return _mm_loadu_si128(reinterpret_cast<const Vi*>(p));
}
inline Vi pairsOf(const std::uint16_t* p)
{
  return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const Vi*>(p)), _mm_set1_epi16(INT16_MIN));
}
inline Vi iload(const std::int32_t* p)
{
  return _mm_loadu_si128(reinterpret_cast<const Vi*>(p));
}
inline Vi iadd(Vi a, Vi b)
{
  return _mm_add_epi32(a, b);
}
inline Vi imadd(Vi a, Vi b)
{
  return _mm_madd_epi16(a, b);
}
inline Vi izero()
{
  return _mm_setzero_si128();
}
inline Vi iset1(std::int32_t v)
{
  return _mm_set1_epi32(v);
}
inline void storeScaled(double* out, Vi sums, Vd scale)
{
  vstore(out, vmul(_mm_cvtepi32_pd(sums), scale));
  vstore(out + 2, vmul(_mm_cvtepi32_pd(_mm_unpackhi_epi64(sums, sums)), scale));
}
#endif

template <class T>
inline std::int32_t asSigned16(T v)
{
  if constexpr (sizeof(T) == 2 && !isSigned<T>)
    return static_cast<std::int32_t>(v) - 32768;
  else
    return static_cast<std::int32_t>(v);
}

template <class T>
void dyadicPairColumnsT(const T* row, const std::int32_t* pairWeights, const std::int32_t* correction, u64 pairs, u64 n,
                        std::int64_t first, u64 j0, u64 j1, double scale, double* out)
{
  const Vd s = vset(scale);
  u64 j = j0;
  for (; j + kPairs <= j1; j += kPairs) {
    Vi acc = iload(correction + j);
    const T* base = row + first + static_cast<std::int64_t>(2 * j);
    for (u64 p = 0; p < pairs; ++p)
      acc = iadd(acc, imadd(pairsOf(base + 2 * p), iload(pairWeights + p * n + j)));
    storeScaled(out + j, acc, s);
  }
  for (; j < j1; ++j) {
    std::int32_t acc = correction[j];
    const T* base = row + first + static_cast<std::int64_t>(2 * j);
    for (u64 p = 0; p < pairs; ++p) {
      const std::int32_t w = pairWeights[p * n + j];
      acc += asSigned16(base[2 * p]) * static_cast<std::int16_t>(w & 0xFFFF) +
             asSigned16(base[2 * p + 1]) * static_cast<std::int16_t>(w >> 16);
    }
    out[j] = static_cast<double>(acc) * scale;
  }
}

// The same sums for columns that all take the weight pairs w[p] and the correction c (an exact
// zoom by 1/2, say): the weights stay in registers, P pairs when known at compile time (0: pairs).
template <u64 P, class T>
void dyadicUniformColumnsT(const T* row, const std::int32_t* w, std::int32_t c, u64 pairs, std::int64_t first, u64 j0,
                           u64 j1, double scale, double* out)
{
  constexpr u64 kHeld = P == 0 ? 1 : P;
  Vi weight[kHeld];
#pragma GCC unroll 8
  for (u64 p = 0; p < P; ++p)
    weight[p] = iset1(w[p]);
  const Vi correction = iset1(c);
  const Vd s = vset(scale);
  u64 j = j0;
  for (; j + kPairs <= j1; j += kPairs) {
    Vi acc = correction;
    const T* base = row + first + static_cast<std::int64_t>(2 * j);
    if constexpr (P != 0) {
#pragma GCC unroll 8
      for (u64 p = 0; p < P; ++p)
        acc = iadd(acc, imadd(pairsOf(base + 2 * p), weight[p]));
    } else {
      for (u64 p = 0; p < pairs; ++p)
        acc = iadd(acc, imadd(pairsOf(base + 2 * p), iset1(w[p])));
    }
    storeScaled(out + j, acc, s);
  }
  for (; j < j1; ++j) {
    std::int32_t acc = c;
    const T* base = row + first + static_cast<std::int64_t>(2 * j);
    for (u64 p = 0; p < pairs; ++p)
      acc += asSigned16(base[2 * p]) * static_cast<std::int16_t>(w[p] & 0xFFFF) +
             asSigned16(base[2 * p + 1]) * static_cast<std::int16_t>(w[p] >> 16);
    out[j] = static_cast<double>(acc) * scale;
  }
}

}  // namespace

#define VORN_RESAMPLE_DYADIC_DEFINE_(T)                                                                                \
  void dyadicPairColumns(const T* row, const std::int32_t* pairWeights, const std::int32_t* correction,                \
                         std::uint64_t pairs, std::uint64_t n, std::int64_t first, std::uint64_t j0, std::uint64_t j1, \
                         double scale, double* out)                                                                    \
  {                                                                                                                    \
    dyadicPairColumnsT(row, pairWeights, correction, pairs, n, first, j0, j1, scale, out);                             \
  }                                                                                                                    \
  void dyadicUniformColumns(const T* row, const std::int32_t* pairWeights, std::int32_t correction,                    \
                            std::uint64_t pairs, std::int64_t first, std::uint64_t j0, std::uint64_t j1, double scale, \
                            double* out)                                                                               \
  {                                                                                                                    \
    withTaps(pairs, [&](auto k) {                                                                                      \
      dyadicUniformColumnsT<decltype(k)::value>(row, pairWeights, correction, pairs, first, j0, j1, scale, out);       \
    });                                                                                                                \
  }
VORN_FOR_EACH_DYADIC_KERNEL_TYPE(VORN_RESAMPLE_DYADIC_DEFINE_)
#undef VORN_RESAMPLE_DYADIC_DEFINE_

void weightedColumns(const double* interleaved, const std::int64_t* indices, const double* weights,
                     std::uint64_t window, std::uint64_t n, double* const* out)
{
  withTaps(window,
           [&](auto k) { weightedColumnsT<decltype(k)::value>(interleaved, indices, weights, window, n, out); });
}

void pickedColumns(const double* interleaved, const std::int64_t* indices, std::uint64_t stride, std::uint64_t n,
                   double* const* outRows)
{
  double* const out[kRows] = {outRows[0], outRows[1], outRows[2], outRows[3]};
  u64 j = 0;
  Column group[kLanes];
  for (; j + kLanes <= n; j += kLanes) {
#pragma GCC unroll 8
    for (u64 g = 0; g < kLanes; ++g)
      group[g] = columnLoad(interleaved + 4 * indices[(j + g) * stride]);
    storeColumns(group, out, j);
  }
  for (; j < n; ++j)
    storeColumn(columnLoad(interleaved + 4 * indices[j * stride]), out, j);
}

void weightedRow(const double* const* rows, const double* weights, std::uint64_t taps, std::uint64_t n, double* out)
{
  withTaps(taps, [&](auto k) { weightedRowT<decltype(k)::value>(rows, weights, taps, n, out); });
}

#define VORN_RESAMPLE_TYPED_DEFINE_(T)                                                                                 \
  void interleaveRows(const T* const* rows, std::uint64_t width, double* out)                                          \
  {                                                                                                                    \
    interleaveT(rows, width, out);                                                                                     \
  }                                                                                                                    \
  void storeRow(const double* values, std::uint64_t n, T* out)                                                         \
  {                                                                                                                    \
    storeRowT(values, n, out);                                                                                         \
  }                                                                                                                    \
  void weightedStoreRow(const double* const* rows, const double* weights, std::uint64_t taps, std::uint64_t n, T* out) \
  {                                                                                                                    \
    withTaps(taps, [&](auto k) { weightedStoreRowT<decltype(k)::value>(rows, weights, taps, n, out); });               \
  }
VORN_FOR_EACH_RESAMPLE_KERNEL_TYPE(VORN_RESAMPLE_TYPED_DEFINE_)
#undef VORN_RESAMPLE_TYPED_DEFINE_
