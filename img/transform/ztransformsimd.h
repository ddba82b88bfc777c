// The vector paths of the transform area's kernels (warps and separable filter): the one in use,
// and a way to force one for tests and benchmarks.
#pragma once

#include "img/arith/zsaturateoperation.h"

namespace vorn::detail {

// The path the warp and filter kernels take now (automatic resolved to the widest available).
simd::Level transformKernelLevel();
// Makes later calls take the path (automatic: the widest the processor has); a path the processor
// lacks fails a check. Not to be changed while a warp or a filter runs.
void setTransformKernelLevel(simd::Level level);

}  // namespace vorn::detail

namespace vorn::simd {
struct WarpKernels;
}

namespace vorn::detail {

// The warp row kernels of the path in use, or null on the baseline path (no vector warp kernels).
const simd::WarpKernels* warpKernels();

}  // namespace vorn::detail
