// Kernel paths of the transform area for tests: the paths this processor has, a guard that
// restores the automatic choice, and bitwise comparison of results.
#pragma once

#include <cstring>
#include <vector>

#include "img/transform/ztransformsimd.h"

namespace vorn::test {

// Restores the automatic kernel path when a test ends.
struct TransformKernelLevelGuard
{
  ~TransformKernelLevelGuard() { simd::setForcedLevel(simd::Level::automatic); }
};

inline std::vector<simd::Level> availableTransformKernelLevels()
{
  std::vector<simd::Level> levels;
  for (simd::Level level : {simd::Level::vector16, simd::Level::avx2, simd::Level::avx512})
    if (simd::levelAvailable(level))
      levels.push_back(level);
  return levels;
}

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

}  // namespace vorn::test
