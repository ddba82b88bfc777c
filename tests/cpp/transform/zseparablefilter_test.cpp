#include "img/transform/zseparablefilter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zsaturate.h"
#include "img/transform/zseparablefilter_p.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/transformkernels.h"

namespace vorn {
namespace {

// The filter as written out: the padded plane, the row pass over every padded row into the
// intermediate plane (four lanes for double rows of 4 or more taps), then the column pass.
template <class T>
std::vector<T> reference(const std::vector<T>& src, std::size_t w, std::size_t h, const std::vector<double>& rk,
                         const std::vector<double>& ck, T fill)
{
  const std::size_t left = rk.size() / 2, top = ck.size() / 2;
  const std::size_t pw = w + rk.size() - 1, ph = h + ck.size() - 1;
  std::vector<T> padded(pw * ph, fill);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      padded[(y + top) * pw + x + left] = src[y * w + x];
  const auto plain = [](const std::vector<double>& k, const auto& at) {
    double s = k[0] * at(0);
    for (std::size_t i = 1; i < k.size(); ++i)
      s += k[i] * at(i);
    return s;
  };
  std::vector<double> mid(w * ph);
  for (std::size_t r = 0; r < ph; ++r)
    for (std::size_t x = 0; x < w; ++x) {
      const auto at = [&](std::size_t i) { return static_cast<double>(padded[r * pw + x + i]); };
      if (std::is_same_v<T, double> && rk.size() >= 4) {
        double lane[4] = {rk[0] * at(0), rk[1] * at(1), rk[2] * at(2), rk[3] * at(3)};
        const std::size_t full = rk.size() / 4 * 4;
        for (std::size_t i = 4; i < full; ++i)
          lane[i % 4] += rk[i] * at(i);
        double v = (lane[0] + lane[2]) + (lane[1] + lane[3]);
        if (full < rk.size()) {
          double rest = rk[full] * at(full);
          for (std::size_t i = full + 1; i < rk.size(); ++i)
            rest += rk[i] * at(i);
          v += rest;
        }
        mid[r * w + x] = v;
      } else {
        mid[r * w + x] = plain(rk, at);
      }
    }
  std::vector<T> out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      out[y * w + x] = saturateCast<T>(plain(ck, [&](std::size_t j) { return mid[(y + j) * w + x]; }));
  return out;
}

template <class T>
std::vector<T> filtered(std::vector<T> src, std::size_t w, std::size_t h, const std::vector<double>& rk,
                        const std::vector<double>& ck, T fill, bool parallel, bool inPlace = false)
{
  if (inPlace) {
    separableFilter2D(src.data(), w, h, rk.data(), rk.size(), ck.data(), ck.size(), src.data(), fill, parallel);
    return src;
  }
  std::vector<T> dst(w * h, T(0));
  separableFilter2D(src.data(), w, h, rk.data(), rk.size(), ck.data(), ck.size(), dst.data(), fill, parallel);
  return dst;
}

TEST(GaussianKernel1D, Constants)
{
  EXPECT_EQ(gaussianKernel1D(1.0, 3), (std::vector<double>{0.274068619061197, 0.45186276187760605, 0.274068619061197}));
  std::int64_t size = -1;
  const std::vector<double> g = gaussianKernel1D(2.5, 11, &size);
  EXPECT_EQ(size, 11);
  ASSERT_EQ(g.size(), 11u);
  EXPECT_EQ(g[5], 0.16396720767670223);
  EXPECT_EQ(g[0], 0.022190548492442994);
  EXPECT_EQ(g[10], 0.022190548492442994);
  for (double sigma : {0.3, 1.0, 7.0}) {
    EXPECT_EQ(gaussianKernel1D(sigma, 1), std::vector<double>{1.0});
    EXPECT_EQ(gaussianKernel1D(sigma, 2), (std::vector<double>{0.5, 0.5}));
  }
  EXPECT_TRUE(gaussianKernel1D(1.0, 0, &size).empty());
  EXPECT_EQ(size, 0);
  EXPECT_THROW(gaussianKernel1D(1.0, -1), std::length_error);
}

struct FilterCase
{
  std::size_t w, h;
  std::vector<double> rk, ck;
};

// Odd and even kernels, 1 to 11 taps (3 taps each way have their own loops), planes smaller than a
// kernel and planes of many bands and column tiles.
const std::vector<FilterCase> kFilterCases = {
  {1, 1, {1.0}, {1.0}},
  {5, 4, {0.25, 0.5, 0.25}, {1.0}},
  {7, 3, {0.1, -0.7}, {0.3, 0.2, -0.1, 0.9}},
  {3, 2, gaussianKernel1D(2.5, 11), gaussianKernel1D(2.5, 11)},
  {67, 301, gaussianKernel1D(2.5, 11), gaussianKernel1D(1.5, 7)},
  {129, 70, {0.5, 0.25, -0.125, 0.0625, 1, 2, 3, 4}, {0.2, 0.2, 0.2, 0.2, 0.2}},
  {2100, 19, gaussianKernel1D(1.0, 3), {1.0, -2.0, 0.5, 0.25, 1.5, -1.0}},
  {700, 150, gaussianKernel1D(2.5, 11), gaussianKernel1D(2.5, 11)},
  {1000, 140, gaussianKernel1D(1.0, 3), {0.3, -0.2, 0.9}},
  {1703, 90, gaussianKernel1D(1.0, 3), gaussianKernel1D(1.0, 3)},
  {45, 33, {0.5, 0.25, 0.125, 0.0625, 0.03125}, {0.75, -0.25}},
};

TEST(SeparableFilter2D, DoublePlanesMatchTheWrittenOutFilterOnEveryPath)
{
  test::TransformKernelLevelGuard guard;
  std::mt19937_64 rng(1);
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " taps " << c.rk.size() << "," << c.ck.size());
    std::vector<double> src(c.w * c.h);
    for (double& v : src)
      v = std::normal_distribution<double>(0, 100)(rng);
    const std::vector<double> expected = reference(src, c.w, c.h, c.rk, c.ck, 3.25);
    for (simd::Level level : test::availableTransformKernelLevels()) {
      simd::setForcedLevel(level);
      for (bool parallel : {false, true})
        for (bool inPlace : {false, true})
          EXPECT_TRUE(test::sameBits(filtered(src, c.w, c.h, c.rk, c.ck, 3.25, parallel, inPlace), expected))
            << "level " << static_cast<int>(level) << " parallel " << parallel << " in place " << inPlace;
    }
  }
}

TEST(SeparableFilter2D, Uint8PlanesMatchTheWrittenOutFilterOnEveryPath)
{
  test::TransformKernelLevelGuard guard;
  std::mt19937_64 rng(2);
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " taps " << c.rk.size() << "," << c.ck.size());
    std::vector<std::uint8_t> src(c.w * c.h);
    for (std::uint8_t& v : src)
      v = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> expected = reference<std::uint8_t>(src, c.w, c.h, c.rk, c.ck, 40);
    for (simd::Level level : test::availableTransformKernelLevels()) {
      simd::setForcedLevel(level);
      for (bool parallel : {false, true})
        for (bool inPlace : {false, true})
          EXPECT_EQ(filtered<std::uint8_t>(src, c.w, c.h, c.rk, c.ck, 40, parallel, inPlace), expected)
            << "level " << static_cast<int>(level) << " parallel " << parallel << " in place " << inPlace;
    }
  }
}

TEST(SeparableFilter2D, KernelsActAsCorrelations)
{
  const std::vector<double> src = {1, 2, 3, 4, 5, 6};  // 3 x 2
  // [a, b] reaches one sample further before than after.
  EXPECT_EQ(filtered(src, 3, 2, {10, 1}, {1.0}, 0.0, false), (std::vector<double>{1, 12, 23, 4, 45, 56}));
  // [0, 0, 1] moves the content one column to the left, the fill entering at the right.
  EXPECT_EQ(filtered(src, 3, 2, {0, 0, 1}, {1.0}, -9.0, false), (std::vector<double>{2, 3, -9, 5, 6, -9}));
  EXPECT_EQ(filtered(src, 3, 2, {1.0}, {0, 0, 1}, -9.0, true), (std::vector<double>{4, 5, 6, -9, -9, -9}));
  // One tap each way copies the plane, negative zero and NaN included.
  const std::vector<double> special = {-0.0, std::nan(""), 1e308, -5};
  const std::vector<double> copy = filtered(special, 2, 2, {1.0}, {1.0}, 0.0, true);
  EXPECT_TRUE(test::sameBits(copy, special));
}

TEST(SeparableFilter2D, ConstantPlaneWithItsValueAsFillStaysConstant)
{
  const std::vector<double> src(40 * 30, 7.5);
  const std::vector<double> g = gaussianKernel1D(2.5, 11);
  for (double v : filtered(src, 40, 30, g, g, 7.5, true))
    EXPECT_NEAR(v, 7.5, 1e-12);
  // A fill of 0 pulls the border towards 0.
  const std::vector<double> dark = filtered(src, 40, 30, g, g, 0.0, true);
  EXPECT_LT(dark[0], 7.5 * 0.5);
  EXPECT_NEAR(dark[15 * 40 + 20], 7.5, 1e-12);
}

TEST(SeparableFilter2D, Uint8SumsSaturateAndRoundHalfAway)
{
  const std::vector<std::uint8_t> src = {200, 200, 10, 1};
  EXPECT_EQ(filtered<std::uint8_t>(src, 4, 1, {1, 1}, {1.0}, 0, false), (std::vector<std::uint8_t>{200, 255, 210, 11}));
  EXPECT_EQ(filtered<std::uint8_t>(src, 4, 1, {-1.0}, {1.0}, 0, false), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(filtered<std::uint8_t>({5}, 1, 1, {0.5}, {1.0}, 0, false), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(filtered<std::uint8_t>({5}, 1, 1, {0.5}, {0.5}, 0, false), (std::vector<std::uint8_t>{1}));
}

// The vector store of the sums is saturateCast's rule on every path: a plane of ones under a
// one-tap kernel t gives sums t exactly, in rows long enough for the vector loop and its tail.
TEST(SeparableFilter2D, Uint8StoreIsSaturateCastOnEveryPath)
{
  test::TransformKernelLevelGuard guard;
  const double inf = std::numeric_limits<double>::infinity();
  const double sums[] = {std::nan(""),
                         -inf,
                         inf,
                         -0.0,
                         0.0,
                         -0.5,
                         0.49999999999999994,
                         0.5,
                         1.5,
                         2.5,
                         127.49999999999999,
                         254.49999999999997,
                         254.5,
                         254.99999999999997,
                         255.0,
                         255.5,
                         256.0,
                         1e300,
                         -1e300,
                         3e9,
                         -3e9};
  const std::vector<std::uint8_t> ones(37 * 2, 1);
  for (simd::Level level : test::availableTransformKernelLevels()) {
    simd::setForcedLevel(level);
    for (const double t : sums) {
      SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << " sum " << t);
      EXPECT_EQ(filtered<std::uint8_t>(ones, 37, 2, {t}, {1.0}, 0, false),
                std::vector<std::uint8_t>(ones.size(), saturateCast<std::uint8_t>(t)));
    }
  }
}

// The vector byte store rounds by truncating min(255, sum) + (0.5 - 2^-54): every sum within a few
// units of the last place of an integer or of a tie k + 0.5, from below 0 to above 255, stores as
// saturateCast stores it, in the vector loop and its tail. These one-tap kernels take the
// single-precision path, where the float sum of a tie's neighbours is often the tie itself (and
// nextafter(3.5, 0) rounds to 4 in float): those bytes are right only through the recompute in
// double.
TEST(SeparableFilter2D, Uint8StoreOfSumsNearTiesIsSaturateCastOnEveryPath)
{
  test::TransformKernelLevelGuard guard;
  std::vector<double> sums;
  for (int k = -3; k <= 257; ++k)
    for (const double centre : {k + 0.5, double(k)}) {
      double up = centre, down = centre;
      for (int i = 0; i < 4; ++i, up = std::nextafter(up, 1e9), down = std::nextafter(down, -1e9))
        sums.insert(sums.end(), {up, down});
    }
  const std::vector<std::uint8_t> ones(21 * 2, 1);
  for (simd::Level level : test::availableTransformKernelLevels()) {
    simd::setForcedLevel(level);
    for (const double t : sums) {
      const std::vector<std::uint8_t> got = filtered<std::uint8_t>(ones, 21, 2, {t}, {1.0}, 0, false);
      ASSERT_EQ(got, std::vector<std::uint8_t>(ones.size(), saturateCast<std::uint8_t>(t)))
        << "level " << static_cast<int>(level) << " sum " << std::setprecision(17) << t;
    }
  }
}

// Which kernels the uint8 form sums in single precision: those with a small error bound (its
// margin just below 0.5), not those with weights that are not finite, tiny or huge, nor those
// whose bound would send many sums to the recompute.
TEST(SeparableFilter2D, Uint8SinglePrecisionPathTakesTheKernelsItCanBound)
{
  struct Case
  {
    const char* name;
    std::vector<double> rk, ck;
    bool usable;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
    {"gaussian 3", gaussianKernel1D(1.0, 3), gaussianKernel1D(1.0, 3), true},
    {"gaussian 11", gaussianKernel1D(2.5, 11), gaussianKernel1D(2.5, 11), true},
    {"one tap", {1.0}, {1.0}, true},
    {"negative and zero", {0.5, -1.5, 0.0, 2.0}, {-1.0, 0.25}, true},
    {"one tap of 257", {257.0}, {1.0}, true},
    {"large sums", {100.0, 100.0}, {100.0}, false},
    {"NaN", {0.25, std::nan(""), 0.25}, {1.0}, false},
    {"infinity", {1.0}, {inf}, false},
    {"tiny weight", {1.0, 1e-13}, {1.0}, false},
    {"huge weight", {1e13}, {1e-13}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::SeparableFilterSinglePrecision single =
      detail::separableFilterSinglePrecision(c.rk.data(), c.rk.size(), c.ck.data(), c.ck.size());
    EXPECT_EQ(single.usable, c.usable);
    if (single.usable) {
      EXPECT_GT(single.margin, 0.4375f);
      EXPECT_LT(single.margin, 0.5f);
    }
  }
  const std::vector<double> g = gaussianKernel1D(1.0, 3);
  EXPECT_GT(detail::separableFilterSinglePrecision(g.data(), 3, g.data(), 3).margin, 0.4998f);
}

// A seeded sweep of kernels and planes: the uint8 form's bytes (single-precision sums, the sums
// near a rounding boundary recomputed in double, or the double path where the kernels leave the
// single-precision one) are those of the double filter written out, on every path. Kernels:
// Gaussians, symmetric and plain random ones with negative and unnormalised weights, exact binary
// fractions whose sums often fall on ties k + 0.5, decimal weights whose double sums lie a unit
// from a tie, and weights that leave the single-precision path; planes of 1 to 70 columns (the
// vector steps' tails) and some wider ones, of random voxels, few distinct values or one value.
TEST(SeparableFilter2D, Uint8SweepMatchesTheWrittenOutFilterOnEveryPath)
{
  test::TransformKernelLevelGuard guard;
  std::mt19937_64 rng(20);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const auto kernel = [&](int kind) {
    const std::size_t size = 1 + rng() % 7;
    std::vector<double> k(size);
    switch (kind) {
      case 0:
        return gaussianKernel1D(uniform(0.3, 3.0), static_cast<std::int64_t>(size));
      case 1:  // symmetric, positive, normalised
        for (std::size_t i = 0; i <= size / 2; ++i)
          k[i] = k[size - 1 - i] = uniform(0.0, 1.0);
        break;
      case 2:  // negative weights
        for (double& w : k)
          w = uniform(-1.0, 1.0);
        return k;
      case 3:  // unnormalised
        for (double& w : k)
          w = uniform(0.0, 3.0);
        return k;
      case 4:  // exact binary fractions: sums on ties
        for (double& w : k)
          w = static_cast<double>(static_cast<int>(rng() % 9) - 2) / 8.0;
        return k;
      case 5:  // decimal weights
        for (double& w : k)
          w = static_cast<double>(rng() % 10) / 10.0;
        return k;
      default:  // out of the single-precision path
        for (double& w : k)
          w = uniform(0.0, 1.0);
        k[rng() % size] = rng() % 2 ? 1e-14 : 300.0;
        return k;
    }
    double sum = 0.0;
    for (double w : k)
      sum += w;
    for (double& w : k)
      w /= sum;
    return k;
  };
  const std::vector<simd::Level> levels = test::availableTransformKernelLevels();
  int singlePrecision = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t w = trial % 10 == 9 ? 200 + rng() % 300 : 1 + rng() % 70;
    const std::size_t h = 1 + rng() % 24;
    const std::vector<double> rk = kernel(static_cast<int>(rng() % 7)), ck = kernel(static_cast<int>(rng() % 7));
    const auto fill = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> src(w * h);
    const int data = static_cast<int>(rng() % 3);
    for (std::uint8_t& v : src)
      v = data == 0 ? static_cast<std::uint8_t>(rng()) : data == 1 ? static_cast<std::uint8_t>(rng() % 3 * 127) : fill;
    singlePrecision += detail::separableFilterSinglePrecision(rk.data(), rk.size(), ck.data(), ck.size()).usable;
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << w << "x" << h << " taps " << rk.size() << ","
                                    << ck.size() << " fill " << int(fill));
    const std::vector<std::uint8_t> expected = reference<std::uint8_t>(src, w, h, rk, ck, fill);
    for (simd::Level level : levels) {
      simd::setForcedLevel(level);
      for (bool parallel : {false, true})
        for (bool inPlace : {false, true})
          ASSERT_EQ(filtered<std::uint8_t>(src, w, h, rk, ck, fill, parallel, inPlace), expected)
            << "level " << static_cast<int>(level) << " parallel " << parallel << " in place " << inPlace;
    }
  }
  // Both paths are swept.
  EXPECT_GT(singlePrecision, 120);
  EXPECT_LT(singlePrecision, 280);
}

TEST(SeparableFilter2D, EmptyPlanesWriteNothingAndEmptyKernelsAreRefused)
{
  std::vector<double> dst(4, -1.0);
  const std::vector<double> src(4, 2.0), k = {1.0};
  separableFilter2D(src.data(), 0, 2, k.data(), 1, k.data(), 1, dst.data(), 0.0, true);
  separableFilter2D(src.data(), 2, 0, k.data(), 1, k.data(), 1, dst.data(), 0.0, false);
  EXPECT_EQ(dst, std::vector<double>(4, -1.0));
  EXPECT_THAT(
    test::messageOf([&] { separableFilter2D(src.data(), 2, 2, k.data(), 0, k.data(), 1, dst.data(), 0.0, true); }),
    ::testing::HasSubstr("kernel sizes must be at least 1, got 0 (row) and 1 (column)"));
  std::vector<std::uint8_t> bytes(4, 9);
  EXPECT_THROW(separableFilter2D(bytes.data(), 2, 2, k.data(), 1, k.data(), 0, bytes.data(), 0, false), ZException);
  EXPECT_EQ(dst, std::vector<double>(4, -1.0));
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(4, 9));
}

}  // namespace
}  // namespace vorn
