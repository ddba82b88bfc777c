// Warp row kernels built with the AVX2 instruction set only: four double lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "img/transform/zimagewarp_simd_p.h"

namespace vorn::simd::avx2 {

namespace {

struct V
{
  static constexpr int lanes = 4;
  using D = __m256d;
  using Q = __m256i;
  using Mask = __m256d;

  static D set(double v) { return _mm256_set1_pd(v); }
  static D iota() { return _mm256_setr_pd(0.0, 1.0, 2.0, 3.0); }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D floor(D a) { return _mm256_floor_pd(a); }
  static Mask ge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static Mask lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static Mask both(Mask a, Mask b) { return _mm256_and_pd(a, b); }
  static bool all(Mask m) { return _mm256_movemask_pd(m) == 0xF; }
  // An integral double in [0, 2^52) as int64: its bits above those of 2^52.
  static Q toIndex(D v)
  {
    const D magic = set(4503599627370496.0);
    return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(v, magic)), _mm256_castpd_si256(magic));
  }
  static Q setq(long long v) { return _mm256_set1_epi64x(v); }
  static Q addq(Q a, Q b) { return _mm256_add_epi64(a, b); }
  static Q subq(Q a, Q b) { return _mm256_sub_epi64(a, b); }
  static Q andq(Q a, Q b) { return _mm256_and_si256(a, b); }
  static Q xorq(Q a, Q b) { return _mm256_xor_si256(a, b); }
  template <int N>
  static Q srl(Q a)
  {
    return _mm256_srli_epi64(a, N);
  }
  template <int S>
  static Q gather32(const void* base, Q idx)
  {
    return _mm256_cvtepu32_epi64(_mm256_i64gather_epi32(static_cast<const int*>(base), idx, S));
  }
  template <int S>
  static Q gather64(const void* base, Q idx)
  {
    return _mm256_i64gather_epi64(static_cast<const long long*>(base), idx, S);
  }
  // Exact conversions of small integers held in 64-bit lanes: [0, 2^52) and (-2^51, 2^51).
  static D u52ToDouble(Q v)
  {
    const D magic = set(4503599627370496.0);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_castpd_si256(magic))), magic);
  }
  static D s51ToDouble(Q v)
  {
    const D magic = set(6755399441055744.0);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, _mm256_castpd_si256(magic))), magic);
  }
  // The float in the low half of each lane.
  static D f32LowToDouble(Q v)
  {
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    return _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(v, pick))));
  }
  static D bitsToDouble(Q v) { return _mm256_castsi256_pd(v); }
  static void store(double* p, D v) { _mm256_storeu_pd(p, v); }
  static Mask eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static Q srlv(Q a, Q n) { return _mm256_srlv_epi64(a, n); }
  static D load(const double* p) { return _mm256_loadu_pd(p); }
  static Mask le(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  static D select(Mask m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
  static D zeroNaN(D a) { return _mm256_and_pd(_mm256_cmp_pd(a, a, _CMP_ORD_Q), a); }
  static D min(D a, D b) { return _mm256_min_pd(a, b); }
  static D max(D a, D b) { return _mm256_max_pd(a, b); }
  static D trunc(D a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
  static void storeFloats(float* p, D v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
  // Integral values within T's range, stored as T.
  template <class T>
  static void storeIntegers(T* p, D v)
  {
    if constexpr (sizeof(T) == 4 && std::is_unsigned_v<T>) {
      const __m128i biased = _mm256_cvttpd_epi32(_mm256_sub_pd(v, set(2147483648.0)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(biased, _mm_set1_epi32(INT32_MIN)));
    } else {
      const __m128i i32 = _mm256_cvttpd_epi32(v);
      if constexpr (sizeof(T) == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), i32);
      } else {
        const __m128i i16 = std::is_signed_v<T> ? _mm_packs_epi32(i32, i32) : _mm_packus_epi32(i32, i32);
        if constexpr (sizeof(T) == 2)
          _mm_storel_epi64(reinterpret_cast<__m128i*>(p), i16);
        else
          _mm_storeu_si32(p, std::is_signed_v<T> ? _mm_packs_epi16(i16, i16) : _mm_packus_epi16(i16, i16));
      }
    }
  }
};

}  // namespace

#include "img/transform/zimagewarp_kernels_p.h"

}  // namespace vorn::simd::avx2
