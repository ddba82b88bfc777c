// Separable filter kernels: the 16-byte path, built for the baseline instruction set.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "img/transform/zseparablefilter_simd_p.h"

namespace vorn::simd::vector16 {
#include "img/transform/zseparablefilter_isa_p.h"
}  // namespace vorn::simd::vector16
