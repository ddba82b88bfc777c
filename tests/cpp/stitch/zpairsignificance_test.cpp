#include "img/stitch/zpairsignificance_p.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"

namespace vorn::detail {
namespace {

constexpr std::uint64_t kSize = 160;
constexpr std::uint64_t kMargin = 48;  // cut from each side of the filtered field: no border effect

// White noise (seeded) of (kSize + 2 kMargin)^2 voxels, Gaussian-filtered with sigma on x and y
// (none for sigma 0), cropped to kSize x kSize. Its autocorrelation is exp(-d^2 / (4 sigma^2)),
// whose integral over the plane, the correlation area, is 4 pi sigma^2.
std::vector<double> smoothField(double sigma, unsigned seed)
{
  const std::uint64_t n = kSize + 2 * kMargin;
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> field(n * n);
  for (double& v : field)
    v = normal(rng);
  if (sigma > 0) {
    const auto radius = static_cast<std::int64_t>(std::ceil(4 * sigma));
    std::vector<double> kernel;
    for (std::int64_t d = -radius; d <= radius; ++d)
      kernel.push_back(std::exp(-0.5 * static_cast<double>(d * d) / (sigma * sigma)));
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<double> out(n * n, 0.0);
      for (std::uint64_t y = 0; y < n; ++y)
        for (std::uint64_t x = 0; x < n; ++x)
          for (std::int64_t d = -radius; d <= radius; ++d) {
            const auto i = static_cast<std::int64_t>(pass == 0 ? x : y) + d;
            if (i < 0 || i >= static_cast<std::int64_t>(n))
              continue;
            const std::uint64_t at =
              pass == 0 ? y * n + static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i) * n + x;
            out[y * n + x] += kernel[static_cast<std::size_t>(d + radius)] * field[at];
          }
      field.swap(out);
    }
  }
  std::vector<double> cropped;
  for (std::uint64_t y = kMargin; y < kMargin + kSize; ++y)
    for (std::uint64_t x = kMargin; x < kMargin + kSize; ++x)
      cropped.push_back(field[y * n + x]);
  return cropped;
}

double deviation(const std::vector<double>& values)
{
  double sum = 0, squares = 0;
  for (const double v : values) {
    sum += v;
    squares += v * v;
  }
  const auto n = static_cast<double>(values.size());
  return std::sqrt(squares / n - (sum / n) * (sum / n));
}

// One plane of kSize x kSize voxels of type T: the values scaled by `scale` and offset by `offset`.
template <class T>
Kelp planeOf(const std::vector<double>& values, double scale = 1.0, double offset = 0.0)
{
  Kelp img(KelpInfo(kSize, kSize, 1, 1, 1, VoxelTraits<T>::bytes, VoxelTraits<T>::format));
  T* v = img.typedData<T>(0);
  for (std::size_t i = 0; i < values.size(); ++i)
    v[i] = static_cast<T>(std::round(values[i] * scale + offset));
  return img;
}

template <>
Kelp planeOf<float>(const std::vector<double>& values, double scale, double offset)
{
  Kelp img(KelpInfo(kSize, kSize, 1, 1, 1, 4, VoxelFormat::Float));
  float* v = img.typedData<float>(0);
  for (std::size_t i = 0; i < values.size(); ++i)
    v[i] = static_cast<float>(values[i] * scale + offset);
  return img;
}

constexpr std::array<std::uint64_t, 3> kOrigin = {0, 0, 0};
constexpr std::array<std::uint64_t, 3> kWhole = {kSize, kSize, 1};

PairSignificance whole(const Kelp& a, const Kelp& b, double ncc = 0.8, double numOffsets = 1e5)
{
  return pairSignificance(a, kOrigin, b, kOrigin, kWhole, ncc, numOffsets, 0.5);
}

TEST(PairSignificance, CorrelationLengthIsTheIntegralOfAGaussianAutocorrelation)
{
  // rho = exp(-1 / (4 s^2)) for s = 3 gives 2 sqrt(pi) 3.
  EXPECT_NEAR(correlationLength(std::exp(-1.0 / 36.0)), 6.0 * std::sqrt(std::numbers::pi), 1e-9);
  EXPECT_EQ(correlationLength(0.0), 1.0);   // independent neighbours: one voxel per sample
  EXPECT_EQ(correlationLength(-0.5), 1.0);  // anticorrelated: clamped, still one voxel
  // A constant field: long, finite.
  EXPECT_TRUE(std::isfinite(correlationLength(1.0)));
  EXPECT_GT(correlationLength(1.0), 1e4);
}

// White noise holds one sample per voxel; a field smoothed over sigma voxels about 4 pi sigma^2
// voxels per sample, in whatever voxel type it is stored.
TEST(PairSignificance, AreaFollowsTheSmoothnessOfTheField)
{
  const std::vector<double> white = smoothField(0, 1);
  const PairSignificance noise = whole(planeOf<float>(white), planeOf<float>(smoothField(0, 2)));
  EXPECT_EQ(noise.numVoxels, static_cast<double>(kSize * kSize));
  EXPECT_LT(noise.correlationArea, 1.2);
  EXPECT_NEAR(noise.effectiveSamples, noise.numVoxels / noise.correlationArea, 1e-9);
  double previous = noise.correlationArea;
  for (const double sigma : {2.0, 4.0, 8.0}) {
    SCOPED_TRACE(sigma);
    const std::vector<double> field = smoothField(sigma, 3);
    const PairSignificance f = whole(planeOf<float>(field), planeOf<float>(smoothField(sigma, 4)));
    const double expected = 4 * std::numbers::pi * sigma * sigma;
    EXPECT_GT(f.correlationArea, previous);
    EXPECT_NEAR(f.correlationArea / expected, 1.0, 0.2);
    previous = f.correlationArea;
    // The same fields as 16-bit voxels (a standard deviation of 3000 levels) measure the same area.
    const PairSignificance u = whole(planeOf<std::uint16_t>(field, 3000 / deviation(field), 30000),
                                     planeOf<std::uint16_t>(smoothField(sigma, 4), 3000 / deviation(field), 30000));
    EXPECT_NEAR(u.correlationArea / f.correlationArea, 1.0, 0.02);
  }
}

// A voxel NaN in either box leaves the pair out: the count drops by exactly those voxels and the
// area barely moves; an all-NaN overlap holds nothing to trust.
TEST(PairSignificance, NanVoxelsAreIgnored)
{
  const std::vector<double> field = smoothField(4, 5);
  const Kelp b = planeOf<float>(smoothField(4, 6));
  const PairSignificance clean = whole(planeOf<float>(field), b);
  std::vector<double> holed = field;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> at(0, holed.size() - 1);
  std::size_t holes = 0;
  for (int k = 0; k < 500; ++k) {
    double& v = holed[at(rng)];
    holes += std::isnan(v) ? 0 : 1;
    v = k % 10 == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  }
  const PairSignificance s = whole(planeOf<float>(holed), b);
  EXPECT_EQ(s.numVoxels, clean.numVoxels - static_cast<double>(holes));
  EXPECT_NEAR(s.correlationArea / clean.correlationArea, 1.0, 0.05);
  EXPECT_TRUE(std::isfinite(s.z));
  const PairSignificance none = whole(planeOf<float>(std::vector<double>(kSize * kSize, std::nan(""))), b);
  EXPECT_EQ(none.numVoxels, 0);
  EXPECT_FALSE(none.significant);
}

// The same NCC is significant over white noise and not over a smooth field, and over a smooth
// field only on a large enough overlap. The boxes start anywhere inside their images.
TEST(PairSignificance, SameNccJudgedByTheSamplesItRestsOn)
{
  const Kelp white = planeOf<float>(smoothField(0, 8));
  const Kelp smooth = planeOf<float>(smoothField(8, 9));
  EXPECT_TRUE(whole(white, white, 0.6).significant);
  EXPECT_FALSE(whole(smooth, smooth, 0.6).significant);
  EXPECT_TRUE(whole(smooth, smooth, 0.99).significant);
  const std::array<std::uint64_t, 3> strip = {16, kSize, 1};
  const PairSignificance narrow = pairSignificance(smooth, {kSize - 16, 0, 0}, smooth, kOrigin, strip, 0.99, 1e5, 0.5);
  EXPECT_FALSE(narrow.significant);
  EXPECT_EQ(narrow.numVoxels, 16.0 * kSize);
  // z and its threshold as defined: atanh(r) sqrt(n_eff - 3) against sqrt(2 ln m) + margin.
  const PairSignificance w = whole(white, white, 0.6, 1e5);
  EXPECT_NEAR(w.z, std::atanh(0.6) * std::sqrt(w.effectiveSamples - 3), 1e-9);
  EXPECT_NEAR(w.critical, std::sqrt(2 * std::log(1e5 / w.correlationArea)) + 0.5, 1e-9);
  EXPECT_EQ(whole(white, white, -0.3).z, 0.0);
}

TEST(PairSignificance, RefusesBoxesOutsideTheImages)
{
  const Kelp img = planeOf<float>(smoothField(0, 10));
  EXPECT_THROW(pairSignificance(img, {1, 0, 0}, img, kOrigin, kWhole, 0.9, 10, 0.5), ZException);
}

}  // namespace
}  // namespace vorn::detail
