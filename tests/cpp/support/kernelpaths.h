// For tests that compare the fast kernels with their reference paths: the vector kernel paths this
// processor runs (forced one at a time), images of random voxels with the special values of their
// type, and bit-for-bit image comparison in which any NaN equals any NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "img/arith/zsaturateoperation.h"
#include "img/core/kelp.h"

namespace vorn::test {

// The 16-byte and AVX2 paths, those this processor runs.
inline std::vector<simd::Level> kernelLevels()
{
  std::vector<simd::Level> levels{simd::Level::vector16};
  if (simd::levelAvailable(simd::Level::avx2))
    levels.push_back(simd::Level::avx2);
  return levels;
}

inline const char* levelName(simd::Level level)
{
  return level == simd::Level::vector16 ? "vector16" : level == simd::Level::avx2 ? "avx2" : "other";
}

// Forces a kernel path for the scope.
class ForcedLevel
{
public:
  explicit ForcedLevel(simd::Level level) { simd::setForcedLevel(level); }
  ~ForcedLevel() { simd::setForcedLevel(simd::Level::automatic); }
  ForcedLevel(const ForcedLevel&) = delete;
  ForcedLevel& operator=(const ForcedLevel&) = delete;
};

// Uniform over T's range (floats over [-300, 700)); with specials, the extremes of the type and,
// for floats, NaN, infinities, -0.0 and the largest float sprinkled in.
template <class T>
void fillRandom(T* v, std::uint64_t n, std::mt19937_64& rng, bool specials = true)
{
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      v[i] = static_cast<T>((unit(rng) - 0.3) * 1000.0);
    } else {
      using L = std::numeric_limits<T>;
      std::uniform_int_distribution<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>> d(L::min(),
                                                                                                            L::max());
      v[i] = static_cast<T>(d(rng));
    }
  }
  if (!specials)
    return;
  std::uniform_int_distribution<std::uint64_t> at(0, n - 1);
  const std::uint64_t count = n / 16 + 1;
  for (std::uint64_t k = 0; k < count; ++k) {
    T s;
    if constexpr (std::is_floating_point_v<T>) {
      const T table[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                         -std::numeric_limits<T>::infinity(), T(-0.0),
                         std::numeric_limits<T>::max(),       T(0.5)};
      s = table[k % 6];
    } else {
      const T table[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0)};
      s = table[k % 3];
    }
    v[at(rng)] = s;
  }
}

// An image of random voxels (fillRandom) of every channel and time point.
template <class T>
Kelp randomImage(const KelpInfo& info, std::mt19937_64& rng, bool specials = true)
{
  Kelp img(info);
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    fillRandom(img.typedData<T>(t), info.timeVoxelNumber(), rng, specials);
  return img;
}

// The same bits, but for the payload and sign of NaN, which the processor takes from whichever
// NaN operand comes first.
template <class T>
bool sameBits(T a, T b)
{
  if constexpr (std::is_floating_point_v<T>)
    if (std::isnan(a) && std::isnan(b))
      return true;
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every voxel of n at a and b has the same bits (sameBits); the first difference is reported.
template <class T>
::testing::AssertionResult sameVoxels(const T* a, const T* b, std::uint64_t n)
{
  for (std::uint64_t i = 0; i < n; ++i)
    if (!sameBits(a[i], b[i]))
      return ::testing::AssertionFailure() << "voxel " << i << " of " << n << ": " << +a[i] << " vs " << +b[i];
  return ::testing::AssertionSuccess();
}

// Equal infos and equal voxels of every time point.
template <class T>
::testing::AssertionResult sameImages(const Kelp& a, const Kelp& b)
{
  if (!(a.info() == b.info()))
    return ::testing::AssertionFailure() << "infos differ";
  if (a.numBuffers() != b.numBuffers())
    return ::testing::AssertionFailure() << "time points differ";
  for (std::uint64_t t = 0; t < a.numBuffers(); ++t) {
    auto r = sameVoxels(a.typedData<T>(t), b.typedData<T>(t), a.info().timeVoxelNumber());
    if (!r)
      return r << " at time point " << t;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vorn::test
