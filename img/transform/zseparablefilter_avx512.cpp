// Separable filter kernels built with the AVX512 instruction set only.
#include "img/transform/zseparablefilter_simd_p.h"

namespace vorn::simd::avx512 {
#include "img/transform/zseparablefilter_kernels_p.h"
}  // namespace vorn::simd::avx512
