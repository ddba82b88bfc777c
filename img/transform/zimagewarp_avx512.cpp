// Warp row kernels built with the AVX-512 instruction set only: eight double lanes.
// GCC 12 warns about the inputs that several AVX-512 intrinsics leave undefined on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "img/transform/zimagewarp_simd_p.h"

namespace vorn::simd::avx512 {

namespace {

struct V
{
  static constexpr int lanes = 8;
  using D = __m512d;
  using Q = __m512i;
  using Mask = __mmask8;

  static D set(double v) { return _mm512_set1_pd(v); }
  static D iota() { return _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0); }
  static D add(D a, D b) { return _mm512_add_pd(a, b); }
  static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D floor(D a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static Mask ge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
  static Mask lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  static Mask both(Mask a, Mask b) { return static_cast<Mask>(a & b); }
  static bool all(Mask m) { return m == 0xFF; }
  static Q toIndex(D v)
  {
    const D magic = set(4503599627370496.0);
    return _mm512_sub_epi64(_mm512_castpd_si512(_mm512_add_pd(v, magic)), _mm512_castpd_si512(magic));
  }
  static Q setq(long long v) { return _mm512_set1_epi64(v); }
  static Q addq(Q a, Q b) { return _mm512_add_epi64(a, b); }
  static Q subq(Q a, Q b) { return _mm512_sub_epi64(a, b); }
  static Q andq(Q a, Q b) { return _mm512_and_si512(a, b); }
  static Q xorq(Q a, Q b) { return _mm512_xor_si512(a, b); }
  template <int N>
  static Q srl(Q a)
  {
    return _mm512_srli_epi64(a, N);
  }
  template <int S>
  static Q gather32(const void* base, Q idx)
  {
    return _mm512_cvtepu32_epi64(_mm512_i64gather_epi32(idx, base, S));
  }
  template <int S>
  static Q gather64(const void* base, Q idx)
  {
    return _mm512_i64gather_epi64(idx, base, S);
  }
  static D u52ToDouble(Q v)
  {
    const D magic = set(4503599627370496.0);
    return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(v, _mm512_castpd_si512(magic))), magic);
  }
  static D s51ToDouble(Q v)
  {
    const D magic = set(6755399441055744.0);
    return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_add_epi64(v, _mm512_castpd_si512(magic))), magic);
  }
  static D f32LowToDouble(Q v) { return _mm512_cvtps_pd(_mm256_castsi256_ps(_mm512_cvtepi64_epi32(v))); }
  static D bitsToDouble(Q v) { return _mm512_castsi512_pd(v); }
  static void store(double* p, D v) { _mm512_storeu_pd(p, v); }
  static Mask eq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  static Q srlv(Q a, Q n) { return _mm512_srlv_epi64(a, n); }
  static D load(const double* p) { return _mm512_loadu_pd(p); }
  static Mask le(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  static D select(Mask m, D a, D b) { return _mm512_mask_blend_pd(m, b, a); }
  static D zeroNaN(D a) { return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, a, _CMP_ORD_Q), a); }
  static D min(D a, D b) { return _mm512_min_pd(a, b); }
  static D max(D a, D b) { return _mm512_max_pd(a, b); }
  static D trunc(D a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
  static void storeFloats(float* p, D v) { _mm256_storeu_ps(p, _mm512_cvtpd_ps(v)); }
  // Integral values within T's range, stored as T.
  template <class T>
  static void storeIntegers(T* p, D v)
  {
    if constexpr (sizeof(T) == 4) {
      const __m256i i32 = std::is_signed_v<T> ? _mm512_cvttpd_epi32(v) : _mm512_cvttpd_epu32(v);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), i32);
    } else {
      const __m512i i32 = _mm512_castsi256_si512(_mm512_cvttpd_epi32(v));
      if constexpr (sizeof(T) == 2)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(_mm512_cvtepi32_epi16(i32)));
      else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(i32));
    }
  }
};

}  // namespace

#include "img/transform/zimagewarp_kernels_p.h"

}  // namespace vorn::simd::avx512
