/*
 * Checks the tables of indices and weights that resample one length to another. Each test calls
 * build(), which runs resampleWeights() on a new Table, then reads the flat result, where the
 * entries of output sample i start at i * window. Hand-worked cases pin exact values, random
 * lengths check properties that hold whatever the kernel, and the rest cover the identity flag and
 * zero lengths.
 */
#include "img/resample/zimage2dutils.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "img/core/zexception.h"

namespace vorn {
namespace {

struct Table
{
  std::vector<double> weights;
  std::vector<std::int64_t> indices;
  std::uint64_t window = 0;
  bool identity = false;
};

Table build(std::uint64_t in, std::uint64_t out, Interpolant interpolant, bool antialias)
{
  Table t;
  t.weights.assign(3, 9.0);  // stale content must go
  resampleWeights(in, out, interpolant, antialias, t.weights, t.indices, t.window, t.identity);
  return t;
}

struct SampleCase
{
  std::uint64_t sample;
  std::vector<std::int64_t> indices;
  // May be left empty, in which case only the indices of this sample are compared.
  std::vector<double> weights;
};

struct WeightCase
{
  std::uint64_t in, out;
  Interpolant interpolant;
  bool antialias;
  std::uint64_t window;
  std::vector<SampleCase> samples;
};

// Output sample i is centred at (i + 0.5) * in / out - 0.5, and taps beyond the ends repeat the
// edge sample. For 4 -> 8 linear, sample 0 lands at -0.25, between -1 and 0, so the weights are
// 0.25 and 0.75 and both indices read 0. With antialias, 8 -> 4 stretches the kernel by 2, and the
// window grows from 2 to 4.
TEST(ResampleWeights, TableCases)
{
  const std::vector<WeightCase> cases = {
    {4, 2, Interpolant::Nearest, false, 1, {{0, {1}, {1}}, {1, {3}, {1}}}},
    {4, 2, Interpolant::Nearest, true, 2, {{0, {0, 1}, {0.5, 0.5}}, {1, {2, 3}, {0.5, 0.5}}}},
    {2, 4, Interpolant::Nearest, false, 1, {{0, {0}, {1}}, {1, {0}, {1}}, {2, {1}, {1}}, {3, {1}, {1}}}},
    // Centres halfway between two samples read the higher one, exactly (no blend of two).
    {2, 3, Interpolant::Nearest, false, 1, {{0, {0}, {1}}, {1, {1}, {1}}, {2, {1}, {1}}}},
    {100, 150, Interpolant::Nearest, true, 1, {{1, {1}, {1}}, {4, {3}, {1}}}},
    {4,
     8,
     Interpolant::Linear,
     false,
     2,
     {{0, {0, 0}, {0.25, 0.75}}, {1, {0, 1}, {0.75, 0.25}}, {7, {3, 3}, {0.75, 0.25}}}},
    {8,
     4,
     Interpolant::Linear,
     true,
     4,
     {{0, {0, 0, 1, 2}, {0.125, 0.375, 0.375, 0.125}}, {3, {5, 6, 7, 7}, {0.125, 0.375, 0.375, 0.125}}}},
    {8, 4, Interpolant::Linear, false, 2, {{0, {0, 1}, {0.5, 0.5}}, {2, {4, 5}, {0.5, 0.5}}}},
    {3,
     7,
     Interpolant::Cubic,
     false,
     4,
     {{0, {0, 0, 0, 1}, {}}, {3, {0, 1, 2, 2}, {0, 1, 0, 0}}, {6, {1, 2, 2, 2}, {}}}},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out << " interpolant " << static_cast<int>(c.interpolant)
                                      << " antialias " << c.antialias);
    const Table t = build(c.in, c.out, c.interpolant, c.antialias);
    // These must hold before the loops below index with c.window, hence ASSERT and not EXPECT.
    ASSERT_EQ(t.window, c.window);
    ASSERT_EQ(t.weights.size(), c.window * c.out);
    ASSERT_EQ(t.indices.size(), c.window * c.out);
    for (const SampleCase& s : c.samples)
      for (std::uint64_t k = 0; k < c.window; ++k) {
        EXPECT_EQ(t.indices[s.sample * c.window + k], s.indices[k]) << "sample " << s.sample << " tap " << k;
        if (!s.weights.empty()) {
          EXPECT_NEAR(t.weights[s.sample * c.window + k], s.weights[k], 1e-15) << "sample " << s.sample << " tap " << k;
        }
      }
  }
}

TEST(ResampleWeights, IdentityOnlyForShortKernels)
{
  // At equal lengths each centre falls on an input sample, so these three kernels reduce to a
  // copy. The Lanczos tables are expected to keep a wider window and leave the flag unset.
  for (bool aa : {false, true}) {
    EXPECT_TRUE(build(17, 17, Interpolant::Nearest, aa).identity);
    EXPECT_TRUE(build(17, 17, Interpolant::Linear, aa).identity);
    EXPECT_TRUE(build(17, 17, Interpolant::Cubic, aa).identity);
    const Table l2 = build(17, 17, Interpolant::Lanczos2, aa);
    EXPECT_FALSE(l2.identity);
    EXPECT_GE(l2.window, 3u);
    EXPECT_FALSE(build(17, 17, Interpolant::Lanczos3, aa).identity);
  }
  EXPECT_FALSE(build(4, 8, Interpolant::Nearest, false).identity);
}

TEST(ResampleWeights, InvariantsOnRandomLengths)
{
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> length(1, 60);
  for (int n = 0; n < 400; ++n) {
    const std::uint64_t in = length(rng), out = length(rng);
    // Ten consecutive runs cover the ten pairs of kernel and antialias: n = 7 gives value 2 with
    // antialias on. The cast relies on the enumerators having the values 0 to 4.
    const auto interpolant = static_cast<Interpolant>(n % 5);
    const bool aa = (n / 5) % 2 == 1;
    SCOPED_TRACE(::testing::Message() << in << " -> " << out << " interpolant " << n % 5 << " aa " << aa);
    const Table t = build(in, out, interpolant, aa);
    ASSERT_EQ(t.weights.size(), t.window * out);
    for (std::uint64_t i = 0; i < out; ++i) {
      double sum = 0.0;
      for (std::uint64_t k = 0; k < t.window; ++k) {
        const std::int64_t idx = t.indices[i * t.window + k];
        ASSERT_GE(idx, 0);
        ASSERT_LT(idx, static_cast<std::int64_t>(in));
        sum += t.weights[i * t.window + k];
      }
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    if (interpolant == Interpolant::Nearest && !(aa && out < in)) {
      // One sample, picked exactly: floor((i + 0.5) * in / out).
      ASSERT_EQ(t.window, 1u);
      // The integer form has no rounding: for 2 -> 3 and i = 1 it is 3 * 2 / 6 = 1, where a
      // floating result just under 1 would read sample 0.
      for (std::uint64_t i = 0; i < out; ++i)
        EXPECT_EQ(t.indices[i], static_cast<std::int64_t>((2 * i + 1) * in / (2 * out)));
    }
    // Checked one way only, since equal lengths do not imply identity for the Lanczos kernels.
    if (t.identity) {
      EXPECT_EQ(in, out);
    }
  }
}

TEST(ResampleWeights, ZeroLengthThrows)
{
  EXPECT_THROW(build(0, 4, Interpolant::Linear, false), ZException);
  EXPECT_THROW(build(4, 0, Interpolant::Cubic, true), ZException);
}

}  // namespace
}  // namespace vorn
