// Warp row kernels built with the AVX2 instruction set only: four double lanes.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "img/transform/zimagewarp_simd_p.h"

namespace vorn::simd::avx2 {
#include "img/transform/zimagewarp_isa_p.h"
}  // namespace vorn::simd::avx2
