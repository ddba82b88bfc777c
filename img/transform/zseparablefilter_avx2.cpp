// Separable filter kernels built with the AVX2 instruction set only.
#include "img/transform/zseparablefilter_simd_p.h"

namespace vorn::simd::avx2 {
#include "img/transform/zseparablefilter_kernels_p.h"
}  // namespace vorn::simd::avx2
