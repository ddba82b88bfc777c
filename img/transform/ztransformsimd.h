// The vector warp kernels of the path in use (img/core/zsimdlevel.h picks the path).
#pragma once

#include "img/core/zsimdlevel.h"

namespace vorn::simd {
struct WarpKernels;
}

namespace vorn::detail {

// The warp row kernels of the path in use, or null on the baseline path (no vector warp kernels).
const simd::WarpKernels* warpKernels();

}  // namespace vorn::detail
