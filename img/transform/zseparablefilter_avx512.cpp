// Separable filter kernels: built with -mavx512f -mavx512bw only.
// GCC 12 warns about the inputs that several AVX-512 intrinsics leave undefined on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "img/transform/zseparablefilter_simd_p.h"

namespace vorn::simd::avx512 {
#include "img/transform/zseparablefilter_isa_p.h"
}  // namespace vorn::simd::avx512
