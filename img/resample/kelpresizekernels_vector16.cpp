// Row kernels of the separable resize: the 16-byte path, built for the baseline instruction set.
#include <immintrin.h>

#include "img/resample/kelpresizekernels_simd_p.h"

namespace vorn::simd::vector16 {
#include "img/resample/kelpresizekernels_isa_p.h"
}  // namespace vorn::simd::vector16
