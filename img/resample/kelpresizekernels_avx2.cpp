// Row kernels of the separable resize: built with -mavx2 only.
#include <immintrin.h>

#include "img/resample/kelpresizekernels_simd_p.h"

namespace vorn::simd::avx2 {
#include "img/resample/kelpresizekernels_isa_p.h"
}  // namespace vorn::simd::avx2
