// Saturating add and subtract kernels: built with -mavx2 only.
#include <immintrin.h>

#include "zsaturateoperation_simd.h"

namespace vorn::simd::avx2 {
#include "zsaturateoperation_isa.h"
}  // namespace vorn::simd::avx2
