// Separable filter kernels built with the AVX512 instruction set only.
// GCC 12 warns about the inputs that several AVX-512 intrinsics leave undefined on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "img/transform/zseparablefilter_simd_p.h"

namespace vorn::simd::avx512 {

namespace {

// 16 bytes widened to doubles; and saturateCast to uint8 of 16 sums: max and min return their
// second operand for NaN (so NaN gives 0), then truncation and one more where the exact fraction
// is at least 0.5.
struct ByteStore
{
  static constexpr bool vector = true;
  static void load16(const std::uint8_t* in, double* out)
  {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm512_storeu_pd(out, _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(bytes)));
    _mm512_storeu_pd(out + 8, _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(bytes, bytes))));
  }
  static __m256i rounded8(const double* sums)
  {
    const __m512d c = _mm512_min_pd(_mm512_max_pd(_mm512_loadu_pd(sums), _mm512_setzero_pd()), _mm512_set1_pd(255.0));
    const __m512d t = _mm512_roundscale_pd(c, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask8 up = _mm512_cmp_pd_mask(_mm512_sub_pd(c, t), _mm512_set1_pd(0.5), _CMP_GE_OQ);
    return _mm512_cvttpd_epi32(_mm512_mask_add_pd(t, up, t, _mm512_set1_pd(1.0)));
  }
  static void store16(const double* sums, std::uint8_t* out)
  {
    const __m512i all = _mm512_inserti64x4(_mm512_castsi256_si512(rounded8(sums)), rounded8(sums + 8), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtepi32_epi8(all));
  }
};

}  // namespace

#include "img/transform/zseparablefilter_kernels_p.h"
}  // namespace vorn::simd::avx512
