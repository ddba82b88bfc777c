// Separable filter kernels: built with -mavx2 only.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "img/transform/zseparablefilter_simd_p.h"

namespace vorn::simd::avx2 {
#include "img/transform/zseparablefilter_isa_p.h"
}  // namespace vorn::simd::avx2
