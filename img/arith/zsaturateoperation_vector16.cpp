// Saturating add and subtract kernels: the 16-byte path, built for the baseline instruction set.
#include <immintrin.h>

#include "img/arith/zsaturateoperation_simd_p.h"

namespace vorn::simd::vector16 {
#include "img/arith/zsaturateoperation_isa_p.h"
#include "img/arith/zsaturateoperation_rows_isa_p.h"
}  // namespace vorn::simd::vector16
