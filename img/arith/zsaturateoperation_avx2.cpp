// Saturating add and subtract kernels: built with -mavx2 only.
#include <immintrin.h>

#include "img/arith/zsaturateoperation_simd_p.h"

namespace vorn::simd::avx2 {
#include "img/arith/zsaturateoperation_isa_p.h"
#include "img/arith/zsaturateoperation_rows_isa_p.h"
}  // namespace vorn::simd::avx2
