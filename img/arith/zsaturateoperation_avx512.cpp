// Saturating add and subtract kernels: built with -mavx512f -mavx512bw only.
#include <immintrin.h>

#include "img/arith/zsaturateoperation_simd_p.h"

namespace vorn::simd::avx512 {
#include "img/arith/zsaturateoperation_isa_p.h"
}  // namespace vorn::simd::avx512
