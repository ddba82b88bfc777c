// Saturating add and subtract kernels: built with -mavx512f -mavx512bw only.
#include <immintrin.h>

#include "zsaturateoperation_simd.h"

namespace vorn::simd::avx512 {
#include "zsaturateoperation_isa.h"
}  // namespace vorn::simd::avx512
