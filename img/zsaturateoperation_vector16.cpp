// Saturating add and subtract kernels: the 16-byte path, built for the baseline instruction set.
#include <immintrin.h>

#include "zsaturateoperation_simd.h"

namespace vorn::simd::vector16 {
#include "zsaturateoperation_isa.h"
}  // namespace vorn::simd::vector16
