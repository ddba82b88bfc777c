// Row and column kernels of the separable filter, included by each instruction-set unit inside its
// own namespace vorn::simd::<isa> after <immintrin.h>, over the lanes of img/core/zdoublelanes_isa_p.h.
// Deliberately without include guard: every unit compiles its own copy with its own flags. The
// loops run across output columns, sixteen at a time in registers (eight for the four-lane row
// sums), each column's sum formed in the same order on every width, so all units give the same
// bits (the build has no fused multiply-add). Bytes are widened sixteen at a time by the lanes'
// loadAs16, and sums stored as bytes by their storeRoundedBytes16 (saturateCast's rule).

namespace {

#include "img/core/zdoublelanes_isa_p.h"

constexpr std::size_t kColumns = 8;

// out[x] = sum_k kernel[k] * line[x + k] for x < width. With fourLanes (n >= 4) the sum is
// ((lane 0 + lane 2) + (lane 1 + lane 3)) + rest, else left to right; sums start with their
// first term.
// N, when not 0, is the tap count n known when compiling (the loops over the taps unroll and the
// kernel stays in registers); the sums are the same.
template <std::size_t B, std::size_t N = 0>
[[gnu::always_inline]] inline void rowBlock(const double* __restrict in, const double* __restrict kernel, std::size_t n,
                                            bool fourLanes, double* __restrict o)
{
  if (fourLanes) {
    double l0[B], l1[B], l2[B], l3[B];
    for (std::size_t i = 0; i < B; ++i) {
      l0[i] = kernel[0] * in[i];
      l1[i] = kernel[1] * in[i + 1];
      l2[i] = kernel[2] * in[i + 2];
      l3[i] = kernel[3] * in[i + 3];
    }
    const std::size_t full = n / 4 * 4;
    for (std::size_t k = 4; k < full; k += 4)
      for (std::size_t i = 0; i < B; ++i) {
        l0[i] += kernel[k] * in[i + k];
        l1[i] += kernel[k + 1] * in[i + k + 1];
        l2[i] += kernel[k + 2] * in[i + k + 2];
        l3[i] += kernel[k + 3] * in[i + k + 3];
      }
    double sum[B];
    for (std::size_t i = 0; i < B; ++i)
      sum[i] = (l0[i] + l2[i]) + (l1[i] + l3[i]);
    if (full < n) {
      double rest[B];
      for (std::size_t i = 0; i < B; ++i)
        rest[i] = kernel[full] * in[i + full];
      for (std::size_t k = full + 1; k < n; ++k)
        for (std::size_t i = 0; i < B; ++i)
          rest[i] += kernel[k] * in[i + k];
      for (std::size_t i = 0; i < B; ++i)
        sum[i] += rest[i];
    }
    for (std::size_t i = 0; i < B; ++i)
      o[i] = sum[i];
  } else {
    const std::size_t taps = N ? N : n;
    double sum[B];
    for (std::size_t i = 0; i < B; ++i)
      sum[i] = kernel[0] * in[i];
    for (std::size_t k = 1; k < taps; ++k)
      for (std::size_t i = 0; i < B; ++i)
        sum[i] += kernel[k] * in[i + k];
    for (std::size_t i = 0; i < B; ++i)
      o[i] = sum[i];
  }
}

template <std::size_t N>
void rowPassOf(const double* line, std::size_t width, const double* kernel, std::size_t n, bool fourLanes, double* out)
{
  std::size_t x = 0;
  for (; x + kColumns <= width; x += kColumns)
    rowBlock<kColumns, N>(line + x, kernel, n, fourLanes, out + x);
  for (; x < width; ++x)
    rowBlock<1, N>(line + x, kernel, n, fourLanes, out + x);
}

// Registers of lanes per 16 columns, the step of the left-to-right passes below.
constexpr u64 kVectors = 16 / kLanes;

// The left-to-right row sums of rowBlock for the 16 columns from in, in registers.
template <std::size_t N>
[[gnu::always_inline]] inline void rowSums16(const double* __restrict in, const double* __restrict kernel,
                                             std::size_t n, Vd* s)
{
  const Vd k0 = vset(kernel[0]);
#pragma GCC unroll 16
  for (u64 j = 0; j < kVectors; ++j)
    s[j] = vmul(k0, vload(in + j * kLanes));
  for (std::size_t k = 1; k < (N ? N : n); ++k) {
    const Vd kk = vset(kernel[k]);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      s[j] = vadd(s[j], vmul(kk, vload(in + k + j * kLanes)));
  }
}

template <std::size_t N>
void plainRowPassOf(const double* __restrict line, std::size_t width, const double* __restrict kernel, std::size_t n,
                    double* __restrict out)
{
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    Vd s[kVectors];
    rowSums16<N>(line + x, kernel, n, s);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      vstore(out + x + j * kLanes, s[j]);
  }
  for (; x < width; ++x)
    rowBlock<1, N>(line + x, kernel, n, false, out + x);
}

void rowPass(const double* line, std::size_t width, const double* kernel, std::size_t n, bool fourLanes, double* out)
{
  if (fourLanes)
    rowPassOf<0>(line, width, kernel, n, fourLanes, out);
  else if (n == 3)
    plainRowPassOf<3>(line, width, kernel, n, out);
  else
    plainRowPassOf<0>(line, width, kernel, n, out);
}

// out[x] = sum_k kernel[k] * rows[k][x], left to right from the first term.
template <std::size_t B, std::size_t N = 0>
[[gnu::always_inline]] inline void columnBlock(const double* const* rows, std::size_t x,
                                               const double* __restrict kernel, std::size_t n, double* __restrict o)
{
  double sum[B];
  for (std::size_t i = 0; i < B; ++i)
    sum[i] = kernel[0] * rows[0][x + i];
  for (std::size_t k = 1; k < (N ? N : n); ++k)
    for (std::size_t i = 0; i < B; ++i)
      sum[i] += kernel[k] * rows[k][x + i];
  for (std::size_t i = 0; i < B; ++i)
    o[i] = sum[i];
}

// The sums of columnBlock for the 16 columns from x, in registers.
template <std::size_t N>
[[gnu::always_inline]] inline void columnSums16(const double* const* rows, std::size_t x,
                                                const double* __restrict kernel, std::size_t n, Vd* s)
{
  const Vd k0 = vset(kernel[0]);
#pragma GCC unroll 16
  for (u64 j = 0; j < kVectors; ++j)
    s[j] = vmul(k0, vload(rows[0] + x + j * kLanes));
  for (std::size_t k = 1; k < (N ? N : n); ++k) {
    const Vd kk = vset(kernel[k]);
    const double* row = rows[k] + x;
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      s[j] = vadd(s[j], vmul(kk, vload(row + j * kLanes)));
  }
}

template <std::size_t N>
void columnPassOf(const double* const* rows, std::size_t width, const double* kernel, std::size_t n, double* out)
{
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    Vd s[kVectors];
    columnSums16<N>(rows, x, kernel, n, s);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      vstore(out + x + j * kLanes, s[j]);
  }
  for (; x < width; ++x)
    columnBlock<1, N>(rows, x, kernel, n, out + x);
}

void columnPass(const double* const* rows, std::size_t width, const double* kernel, std::size_t n, double* out)
{
  if (n == 3)
    columnPassOf<3>(rows, width, kernel, n, out);
  else
    columnPassOf<0>(rows, width, kernel, n, out);
}

// The uint8 store rule of saturateCast on a sum, for the last columns: NaN and values at or below 0
// give 0, 255 and above give 255, and the clamped value rounds half away from zero on its exact
// fraction (value minus its truncation), as the lanes' storeAs does.
inline std::uint8_t storedByte(double v)
{
  const double positive = __builtin_isgreater(v, 0.0) ? v : 0.0;
  const double c = __builtin_isless(positive, 255.0) ? positive : 255.0;
  const std::int32_t t = static_cast<std::int32_t>(c);
  return static_cast<std::uint8_t>(t + (__builtin_isgreaterequal(c - static_cast<double>(t), 0.5) ? 1 : 0));
}

// The left-to-right row pass of a line into rows[colSize - 1] and the column pass of rows into
// bytes in one sweep: each block's row sums are the last column term straight from registers.
template <std::size_t NR, std::size_t NC>
void rowAndColumnPassToBytesOf(const double* __restrict line, std::size_t width, const double* rowKernel,
                               std::size_t rowSize, double* const* rows, const double* colKernel, std::size_t colSize,
                               std::uint8_t* out)
{
  const std::size_t colTaps = NC ? NC : colSize;
  double* const newest = rows[colTaps - 1];
  const Vd last = vset(colKernel[colTaps - 1]);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    Vd h[kVectors], s[kVectors];
    rowSums16<NR>(line + x, rowKernel, rowSize, h);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      vstore(newest + x + j * kLanes, h[j]);
    if (colTaps == 1) {
#pragma GCC unroll 16
      for (u64 j = 0; j < kVectors; ++j)
        s[j] = vmul(last, h[j]);
    } else {
      columnSums16<NC ? NC - 1 : 0>(rows, x, colKernel, colTaps - 1, s);
#pragma GCC unroll 16
      for (u64 j = 0; j < kVectors; ++j)
        s[j] = vadd(s[j], vmul(last, h[j]));
    }
    storeRoundedBytes16(out + x, s);
  }
  for (; x < width; ++x) {
    rowBlock<1, NR>(line + x, rowKernel, rowSize, false, newest + x);
    double sum;
    columnBlock<1, NC>(rows, x, colKernel, colSize, &sum);
    out[x] = storedByte(sum);
  }
}

void rowAndColumnPassToBytes(const double* line, std::size_t width, const double* rowKernel, std::size_t rowSize,
                             double* const* rows, const double* colKernel, std::size_t colSize, std::uint8_t* out)
{
  if (rowSize == 3 && colSize == 3)
    rowAndColumnPassToBytesOf<3, 3>(line, width, rowKernel, rowSize, rows, colKernel, colSize, out);
  else
    rowAndColumnPassToBytesOf<0, 0>(line, width, rowKernel, rowSize, rows, colKernel, colSize, out);
}

void toDouble(const std::uint8_t* __restrict in, std::size_t n, double* __restrict out)
{
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    loadAs16(in + i, out + i);
  for (; i < n; ++i)
    out[i] = static_cast<double>(in[i]);
}

// ---- The single-precision path of the uint8 form (zseparablefilter.cpp bounds its error) ----
//
// Sixteen columns a step in lanes of floats, every sum left to right from its first term as the
// double path forms it; a step's sums are stored as their nearest integers, saturated to bytes,
// and the columns whose sum lies within `margin` of a rounding boundary k + 0.5 are listed for the
// caller to recompute in double.

#if defined(__AVX512F__)
constexpr u64 kFloatLanes = 16;
#elif defined(__AVX2__)
constexpr u64 kFloatLanes = 8;
#else
constexpr u64 kFloatLanes = 4;
#endif
// A register of float lanes as the compiler's vector type of the unit's width (the same type as
// __m128, __m256 or __m512): + and * work lane by lane, and the build contracts nothing into FMA.
using Vf = float __attribute__((vector_size(4 * kFloatLanes)));
using VfUnaligned = float __attribute__((vector_size(4 * kFloatLanes), aligned(4), may_alias));
inline Vf fload(const float* p)
{
  return *reinterpret_cast<const VfUnaligned*>(p);
}
inline void fstore(float* p, Vf v)
{
  *reinterpret_cast<VfUnaligned*>(p) = v;
}
inline Vf fset(float v)
{
  return Vf{} + v;
}

// Registers of float lanes per 16 columns.
constexpr u64 kFloatVectors = 16 / kFloatLanes;

// The 16 sums s stored at p as their nearest integers (ties to even, the processor's default
// rounding), saturated to 0 .. 255; returns a mask with bit j set where sum j lies within less than
// margin of that integer, that is farther than 0.5 - margin from both neighbouring boundaries.
// s - nearest is exact (the two lie within a factor of two of each other, or nearest is 0), so the
// test rounds nothing.
inline unsigned storeNearestBytes16(std::uint8_t* p, const Vf* s, float margin)
{
#if defined(__AVX512F__)
  const __m512i r = _mm512_cvtps_epi32(s[0]);
  const Vf d = _mm512_abs_ps(_mm512_sub_ps(s[0], _mm512_cvtepi32_ps(r)));
  const __m512i clamped = _mm512_min_epi32(_mm512_max_epi32(r, _mm512_setzero_si512()), _mm512_set1_epi32(255));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(clamped));
  return _mm512_cmp_ps_mask(d, fset(margin), _CMP_LT_OQ);
#elif defined(__AVX2__)
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 n0 = _mm256_round_ps(s[0], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 n1 = _mm256_round_ps(s[1], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 d0 = _mm256_and_ps(_mm256_sub_ps(s[0], n0), magnitude);
  const __m256 d1 = _mm256_and_ps(_mm256_sub_ps(s[1], n1), magnitude);
  const __m256i r0 = _mm256_cvttps_epi32(n0), r1 = _mm256_cvttps_epi32(n1);
  // Packing within the 128-bit lanes leaves the bytes of r0 and r1 interleaved by fours (r0 0-3,
  // r1 0-3 in the low lane, r0 4-7, r1 4-7 in the high one); the permutation restores their order.
  const __m256i words = _mm256_packs_epi32(r0, r1);
  const __m256i bytes =
    _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
  const __m256 m = fset(margin);
  if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_max_ps(d0, d1), m, _CMP_LT_OQ)) == 0xFF) [[likely]]
    return 0xFFFF;
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d0, m, _CMP_LT_OQ))) |
         static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d1, m, _CMP_LT_OQ))) << 8;
#else
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 m = fset(margin);
  __m128i r[4];
  __m128 d[4];
  for (u64 j = 0; j < 4; ++j) {
    r[j] = _mm_cvtps_epi32(s[j]);
    d[j] = _mm_and_ps(_mm_sub_ps(s[j], _mm_cvtepi32_ps(r[j])), magnitude);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3])));
  if (_mm_movemask_ps(_mm_cmplt_ps(_mm_max_ps(_mm_max_ps(d[0], d[1]), _mm_max_ps(d[2], d[3])), m)) == 0xF) [[likely]]
    return 0xFFFF;
  unsigned mask = 0;
  for (u64 j = 0; j < 4; ++j)
    mask |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(d[j], m))) << (4 * j);
  return mask;
#endif
}

// The nearest integer of one sum, as a lane of storeNearestBytes16 finds it, saturated to a byte;
// sure tells whether the sum lies within less than margin of it.
inline std::uint8_t nearestByte(float v, float margin, bool& sure)
{
  const int r = _mm_cvtss_si32(_mm_set_ss(v));
  const float d = v - static_cast<float>(r);
  sure = (d < 0.0f ? -d : d) < margin;
  return static_cast<std::uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

// The tap weights of a pass in registers. With Symmetric (three taps, the first and last equal)
// the sum of three terms is formed as w0 (a + c) + w1 b: every term still passes through at most
// three roundings, which is all the error bound counts (a + c is exact in the row pass, where
// a and c are voxels).
template <std::size_t N, bool Symmetric>
struct FloatTaps
{
  static constexpr std::size_t kHeld = N ? N : 1;
  Vf w[kHeld];
  const float* all;
  std::size_t n;
  FloatTaps(const float* kernel, std::size_t size)
    : all(kernel)
    , n(N ? N : size)
  {
    for (std::size_t k = 0; k < kHeld; ++k)
      w[k] = fset(kernel[k]);
  }
  Vf operator[](std::size_t k) const { return N ? w[k] : fset(all[k]); }
};

// The sum of a pass for one register of columns: tap k times term(k), left to right from the
// first term (or the symmetric form).
template <std::size_t N, bool Symmetric, class Term>
[[gnu::always_inline]] inline Vf floatSum(const FloatTaps<N, Symmetric>& taps, Term&& term)
{
  if constexpr (Symmetric) {
    return taps[0] * (term(0) + term(2)) + taps[1] * term(1);
  } else {
    Vf s = taps[0] * term(0);
    for (std::size_t k = 1; k < taps.n; ++k)
      s = s + taps[k] * term(k);
    return s;
  }
}

// One column's row sum, left to right.
inline float floatRowSum(const float* in, const float* kernel, std::size_t n)
{
  float s = kernel[0] * in[0];
  for (std::size_t k = 1; k < n; ++k)
    s += kernel[k] * in[k];
  return s;
}

template <std::size_t N, bool Symmetric>
void floatRowPassOf(const float* __restrict line, std::size_t width, const float* kernel, std::size_t n,
                    float* __restrict out)
{
  const FloatTaps<N, Symmetric> taps(kernel, n);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16)
#pragma GCC unroll 16
    for (u64 j = 0; j < kFloatVectors; ++j) {
      const float* in = line + x + j * kFloatLanes;
      fstore(out + x + j * kFloatLanes, floatSum(taps, [&](std::size_t k) { return fload(in + k); }));
    }
  for (; x < width; ++x)
    out[x] = floatRowSum(line + x, kernel, n);
}

inline bool symmetricThreeTaps(const float* kernel, std::size_t n)
{
  return n == 3 && kernel[0] == kernel[2];
}

void floatRowPass(const float* line, std::size_t width, const float* kernel, std::size_t n, float* out)
{
  if (symmetricThreeTaps(kernel, n))
    floatRowPassOf<3, true>(line, width, kernel, n, out);
  else if (n == 3)
    floatRowPassOf<3, false>(line, width, kernel, n, out);
  else
    floatRowPassOf<0, false>(line, width, kernel, n, out);
}

// The row pass of line into rows[colSize - 1] and the column pass into bytes in one sweep, as
// rowAndColumnPassToBytes does in double; the columns not sure to the margin go to unsure.
template <std::size_t NR, bool SymmetricRow, std::size_t NC, bool SymmetricColumn>
std::size_t floatRowAndColumnPassToBytesOf(const float* __restrict line, std::size_t width, const float* rowKernel,
                                           std::size_t rowSize, float* const* rowsIn, const float* colKernel,
                                           std::size_t colSize, float margin, std::uint8_t* out, std::uint32_t* unsure)
{
  // Taps and row pointers are held in locals: the byte stores may alias anything else, which would
  // reload them on every step.
  const FloatTaps<NR, SymmetricRow> rowTaps(rowKernel, rowSize);
  const FloatTaps<NC, SymmetricColumn> colTaps(colKernel, colSize);
  const std::size_t m = colTaps.n;
  const float* rows[NC ? NC : 1];
  if constexpr (NC != 0)
    for (std::size_t k = 0; k < NC; ++k)
      rows[k] = rowsIn[k];
  const auto rowAt = [&](std::size_t k) -> const float* { return NC ? rows[k] : rowsIn[k]; };
  float* const newest = rowsIn[m - 1];
  std::size_t count = 0;
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    Vf s[kFloatVectors];
#pragma GCC unroll 16
    for (u64 j = 0; j < kFloatVectors; ++j) {
      const std::size_t at = x + j * kFloatLanes;
      const Vf h = floatSum(rowTaps, [&](std::size_t k) { return fload(line + at + k); });
      fstore(newest + at, h);
      s[j] = floatSum(colTaps, [&](std::size_t k) { return k + 1 == m ? h : fload(rowAt(k) + at); });
    }
    const unsigned sure = storeNearestBytes16(out + x, s, margin);
    if (sure != 0xFFFF) [[unlikely]] {
      for (unsigned j = 0; j < 16; ++j)
        if (!(sure >> j & 1))
          unsure[count++] = static_cast<std::uint32_t>(x + j);
    }
  }
  for (; x < width; ++x) {
    const float h = floatRowSum(line + x, rowKernel, rowSize);
    newest[x] = h;
    float v = colKernel[0] * (m == 1 ? h : rowAt(0)[x]);
    for (std::size_t k = 1; k < m; ++k)
      v += colKernel[k] * (k + 1 == m ? h : rowAt(k)[x]);
    bool sure;
    out[x] = nearestByte(v, margin, sure);
    if (!sure)
      unsure[count++] = static_cast<std::uint32_t>(x);
  }
  return count;
}

std::size_t floatRowAndColumnPassToBytes(const float* line, std::size_t width, const float* rowKernel,
                                         std::size_t rowSize, float* const* rows, const float* colKernel,
                                         std::size_t colSize, float margin, std::uint8_t* out, std::uint32_t* unsure)
{
  if (rowSize == 3 && colSize == 3) {
    if (symmetricThreeTaps(rowKernel, rowSize) && symmetricThreeTaps(colKernel, colSize))
      return floatRowAndColumnPassToBytesOf<3, true, 3, true>(line, width, rowKernel, rowSize, rows, colKernel, colSize,
                                                              margin, out, unsure);
    return floatRowAndColumnPassToBytesOf<3, false, 3, false>(line, width, rowKernel, rowSize, rows, colKernel, colSize,
                                                              margin, out, unsure);
  }
  return floatRowAndColumnPassToBytesOf<0, false, 0, false>(line, width, rowKernel, rowSize, rows, colKernel, colSize,
                                                            margin, out, unsure);
}

void toFloat(const std::uint8_t* __restrict in, std::size_t n, float* __restrict out)
{
  std::size_t i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= n; i += 16)
    fstore(out + i,
           _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)))));
#elif defined(__AVX2__)
  for (; i + 32 <= n; i += 32)
#pragma GCC unroll 4
    for (std::size_t j = i; j < i + 32; j += 8)
      fstore(out + j,
             _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + j)))));
  for (; i + 8 <= n; i += 8)
    fstore(out + i,
           _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)))));
#else
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
    fstore(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
    fstore(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
    fstore(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
    fstore(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
  }
#endif
  for (; i < n; ++i)
    out[i] = static_cast<float>(in[i]);
}

}  // namespace

extern const SeparableFilterKernels separableFilterKernels = {
  &rowPass, &columnPass, &rowAndColumnPassToBytes, &toDouble, &toFloat, &floatRowPass, &floatRowAndColumnPassToBytes};
