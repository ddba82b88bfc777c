// Separable filter kernels built with the AVX2 instruction set only.
#include <immintrin.h>

#include "img/transform/zseparablefilter_simd_p.h"

namespace vorn::simd::avx2 {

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
    _mm256_storeu_pd(out, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes)));
    _mm256_storeu_pd(out + 4, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4))));
    _mm256_storeu_pd(out + 8, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 8))));
    _mm256_storeu_pd(out + 12, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 12))));
  }
  static __m128i rounded4(const double* sums)
  {
    const __m256d c = _mm256_min_pd(_mm256_max_pd(_mm256_loadu_pd(sums), _mm256_setzero_pd()), _mm256_set1_pd(255.0));
    const __m256d t = _mm256_round_pd(c, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d up =
      _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(c, t), _mm256_set1_pd(0.5), _CMP_GE_OQ), _mm256_set1_pd(1.0));
    return _mm256_cvttpd_epi32(_mm256_add_pd(t, up));
  }
  static void store16(const double* sums, std::uint8_t* out)
  {
    const __m128i low = _mm_packus_epi32(rounded4(sums), rounded4(sums + 4));
    const __m128i high = _mm_packus_epi32(rounded4(sums + 8), rounded4(sums + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
  }
};

}  // namespace

#include "img/transform/zseparablefilter_kernels_p.h"
}  // namespace vorn::simd::avx2
