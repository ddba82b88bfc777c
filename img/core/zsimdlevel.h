// The vector kernel paths and the one switch every vector kernel of the library follows: arithmetic,
// resampling, byte interleaving, warps and the separable filter.
#pragma once

#include <cstdint>

namespace vorn::simd {

// Kernel paths: 16-byte vectors (any x86-64), AVX2, AVX-512 (F and BW).
enum class Level
{
  automatic,
  vector16,
  avx2,
  avx512
};

// True when this processor can run the path (automatic and vector16 always).
bool levelAvailable(Level level);

// The path the kernels take now: the forced one, else the widest this processor has up to the cap
// read once from the environment variable VORN_SIMD_LEVEL ("vector16", "avx2" or "avx512"). Without
// it the cap is AVX2: the AVX-512 kernels run only when asked for.
Level activeLevel();

// Makes every later kernel call take the path (automatic: back to the default). For tests and
// benchmarks; a path the processor lacks fails a check. Not to be changed while a kernel runs.
void setForcedLevel(Level level);

// True when the path in use runs AVX2 code (AVX2 or AVX-512), for kernels with AVX2 and 16-byte
// forms only.
inline bool avx2Active()
{
  const Level level = activeLevel();
  return level == Level::avx2 || level == Level::avx512;
}

// Changes with every setForcedLevel (never 0), for kernels that cache what they chose.
std::uint64_t levelGeneration();

}  // namespace vorn::simd
