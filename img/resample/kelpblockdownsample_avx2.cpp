// Row kernels of block downsampling: built with -mavx2 only.
#include <immintrin.h>

#include "img/resample/kelpblockdownsample_simd_p.h"

namespace vorn::simd::avx2 {
#include "img/resample/kelpblockdownsample_isa_p.h"
}  // namespace vorn::simd::avx2
