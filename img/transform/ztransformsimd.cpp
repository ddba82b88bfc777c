#include "img/transform/ztransformsimd.h"

#include <atomic>

#include "img/core/zexception.h"
#include "img/transform/zimagewarp_simd_p.h"

namespace vorn::detail {

namespace {

std::atomic<simd::Level> g_level{simd::Level::automatic};

simd::Level widestLevel()
{
  for (simd::Level level : {simd::Level::avx512, simd::Level::avx2})
    if (simd::levelAvailable(level))
      return level;
  return simd::Level::vector16;
}

}  // namespace

simd::Level transformKernelLevel()
{
  const simd::Level level = g_level.load(std::memory_order_relaxed);
  return level == simd::Level::automatic ? widestLevel() : level;
}

void setTransformKernelLevel(simd::Level level)
{
  VORN_CHECK(simd::levelAvailable(level), "the processor lacks the instruction set of the forced kernel path");
  g_level.store(level, std::memory_order_relaxed);
}

const simd::WarpKernels* warpKernels()
{
  switch (transformKernelLevel()) {
    case simd::Level::avx512: return &simd::avx512::warpKernels;
    case simd::Level::avx2: return &simd::avx2::warpKernels;
    default: return nullptr;
  }
}

}  // namespace vorn::detail
