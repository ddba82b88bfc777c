/*
 * Maps the active SIMD level to the address of that unit's warp kernel table.
 */
#include "img/transform/ztransformsimd.h"

#include "img/transform/zimagewarp_simd_p.h"

namespace vorn::detail {

const simd::WarpKernels* warpKernels()
{
  switch (simd::activeLevel()) {
    case simd::Level::avx512:
      return &simd::avx512::warpKernels;
    case simd::Level::avx2:
      return &simd::avx2::warpKernels;
    default:
      // Any level without its own case gets null, so callers must test the result.
      return nullptr;
  }
}

}  // namespace vorn::detail
