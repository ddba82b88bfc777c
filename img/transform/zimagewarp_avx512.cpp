// Warp row kernels built with the AVX-512 instruction set only: eight double lanes.
// GCC 12 warns about the inputs that several AVX-512 intrinsics leave undefined on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "img/transform/zimagewarp_simd_p.h"

namespace vorn::simd::avx512 {
#include "img/transform/zimagewarp_isa_p.h"
}  // namespace vorn::simd::avx512
