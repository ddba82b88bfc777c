// Row kernels of block downsampling: the 16-byte path, built for the baseline instruction set.
#include <immintrin.h>

#include "img/resample/kelpblockdownsample_simd_p.h"

namespace vorn::simd::vector16 {
#include "img/resample/kelpblockdownsample_isa_p.h"
}  // namespace vorn::simd::vector16
