/*
 * Checks how voxels are read between and beyond the grid, from the bottom up. First comes the
 * mapping of a single index by each boundary mode, then the inside test for points, then whole
 * samples in 2-D and 3-D. A sample passes through these stages in turn: the outsideToFill check,
 * the choice of interpolant, the floor or rounding of the point, and the boundary mode for each
 * tap. Small images with values that can be worked out by hand make every expected number
 * traceable. The typed suite at the end repeats the voxel-centre check for each voxel type.
 */
#include "img/transform/zimagesampling.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::kInf;
using test::kNaN;

// The struct is filled by position as interpolant, outsideToFill, mode, fill, while the arguments
// here come in a different order. A change to the struct's member order has to be followed in this
// return.
SamplingParameters settings(Interpolant interpolant, BoundaryMode mode, double fill = 0.0, bool outsideToFill = false)
{
  return {interpolant, outsideToFill, mode, fill};
}

// The expected number serves both as voxel index and as voxel value, because the row holds its own
// indices. For Constant outside the row it is the fill, -7.
struct IndexCase
{
  BoundaryMode mode;
  std::int64_t index;
  std::int64_t expected;
};

// A row of four voxels holding their own index: the tap read is the index the mode maps to.
TEST(PixelWithBoundary, IndexMapsOfARowOfFour)
{
  const std::vector<double> row = {0, 1, 2, 3};
  // Mirror repeats the edge voxel, so a row of four has a period of 8: -6 becomes -6 + 8 = 2, and
  // 5 becomes 7 - 5 = 2. Wrap has a period of 4: -5 becomes -5 + 8 = 3. The smallest int64 is a
  // multiple of 8 and so mirrors to 0; the largest leaves 3 when divided by 4. Negating or
  // offsetting these extremes before reducing them would overflow.
  const std::vector<IndexCase> cases = {
    {BoundaryMode::Mirror, -1, 0},
    {BoundaryMode::Mirror, -2, 1},
    {BoundaryMode::Mirror, -4, 3},
    {BoundaryMode::Mirror, -5, 3},
    {BoundaryMode::Mirror, -6, 2},
    {BoundaryMode::Mirror, 4, 3},
    {BoundaryMode::Mirror, 5, 2},
    {BoundaryMode::Mirror, 8, 0},
    {BoundaryMode::Clamp, -3, 0},
    {BoundaryMode::Clamp, 7, 3},
    {BoundaryMode::Wrap, -1, 3},
    {BoundaryMode::Wrap, -4, 0},
    {BoundaryMode::Wrap, -5, 3},
    {BoundaryMode::Wrap, 4, 0},
    {BoundaryMode::Wrap, 9, 1},
    {BoundaryMode::Constant, -1, -7},
    {BoundaryMode::Constant, 4, -7},
    {BoundaryMode::Constant, 2, 2},
    // Extremes map without overflow.
    {BoundaryMode::Mirror, std::numeric_limits<std::int64_t>::min(), 0},
    {BoundaryMode::Wrap, std::numeric_limits<std::int64_t>::max(), 3},
    {BoundaryMode::Clamp, std::numeric_limits<std::int64_t>::max(), 3},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << c.index);
    EXPECT_EQ(pixelWithBoundary2D(row.data(), 4, 1, c.index, 0, c.mode, -7.0), static_cast<double>(c.expected));
    // The same along y, and along each axis of a volume.
    EXPECT_EQ(pixelWithBoundary2D(row.data(), 1, 4, 0, c.index, c.mode, -7.0), static_cast<double>(c.expected));
    // The row now lies along z, in a volume one voxel wide and high, so x and y stay at 0.
    EXPECT_EQ(voxelWithBoundary3D(row.data(), 1, 1, 4, 0, 0, c.index, c.mode, -7.0), static_cast<double>(c.expected));
  }
  // Constant fills as soon as one axis is out of range.
  EXPECT_EQ(pixelWithBoundary2D(row.data(), 2, 2, 1, 2, BoundaryMode::Constant, -7.0), -7.0);
  // Clamp moves y from 2 to 1, and the voxel at x = 1, y = 1 of a plane two wide is element 1 + 2
  // * 1 = 3.
  EXPECT_EQ(pixelWithBoundary2D(row.data(), 2, 2, 1, 2, BoundaryMode::Clamp, -7.0), 3.0);
}

// The range on each axis runs from 0 inclusive to the size exclusive, so points past the last
// voxel centre, such as 9.999 in a width of 10, still count as inside. A NaN coordinate counts as
// outside; it is tried on x in 2-D and on z in 3-D.
TEST(PointInsideImage, HalfOpenAndNeverForNaN)
{
  EXPECT_TRUE(pointInsideImage2D(10, 5, 0, 0));
  EXPECT_TRUE(pointInsideImage2D(10, 5, 9.999, 4.5));
  EXPECT_FALSE(pointInsideImage2D(10, 5, 10, 0));
  EXPECT_FALSE(pointInsideImage2D(10, 5, -0.001, 0));
  EXPECT_FALSE(pointInsideImage2D(10, 5, kNaN, 0));
  EXPECT_TRUE(pointInsideImage3D(2, 2, 2, 1.5, 0, 1.9));
  EXPECT_FALSE(pointInsideImage3D(2, 2, 2, 1.5, 0, 2));
  EXPECT_FALSE(pointInsideImage3D(2, 2, 2, 0, 0, kNaN));
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
struct SampleCase
{
  const char* name;
  SamplingParameters params;
  double x;
  double expected;
};

// A row of ten voxels 10, 20, ..., 100.
class RowSample : public ::testing::TestWithParam<SampleCase>
{};

TEST_P(RowSample, SamplesTheRow)
{
  std::vector<double> row(10);
  for (int i = 0; i < 10; ++i)
    row[i] = 10.0 * (i + 1);
  const SampleCase& c = GetParam();
  // The image has height 1 and y is 0, so a row beyond it must get no weight. The cases with a
  // fill of 1e6 would show even a tiny leak from there.
  const double v = interpolate2D(c.params, row.data(), 10, 1, c.x, 0.0);
  // NaN equals nothing, itself included, so an expected NaN needs its own check.
  if (std::isnan(c.expected))
    EXPECT_TRUE(std::isnan(v)) << v;
  else
    EXPECT_DOUBLE_EQ(v, c.expected);
}

// Linear values follow from the two nearest taps. At -0.5 they are indices -1 and 0: Constant with
// fill 2 gives 0.5 * 2 + 0.5 * 10 = 6, and Wrap gives 0.5 * 100 + 0.5 * 10 = 55. At -1.5 Mirror
// reads 20 and 10, giving 15. At 9.25 Wrap gives 0.75 * 100 + 0.25 * 10 = 77.5. The last case uses
// the largest double below 2^63, which still fits an int64, so adding the tap offsets comes close
// to the limit without a saturated floor.
INSTANTIATE_TEST_SUITE_P(
  Rows, RowSample,
  ::testing::Values(
    // Nearest rounds half away from zero; index -1 is mapped by the mode.
    SampleCase{"nearestHalf", settings(Interpolant::Nearest, BoundaryMode::Constant), 0.5, 20},
    SampleCase{"nearestTwoAndAHalf", settings(Interpolant::Nearest, BoundaryMode::Constant), 2.5, 40},
    SampleCase{"nearestMinusHalfMirror", settings(Interpolant::Nearest, BoundaryMode::Mirror), -0.5, 10},
    SampleCase{"nearestMinusHalfClamp", settings(Interpolant::Nearest, BoundaryMode::Clamp), -0.5, 10},
    SampleCase{"nearestMinusHalfWrap", settings(Interpolant::Nearest, BoundaryMode::Wrap), -0.5, 100},
    SampleCase{"nearestMinusHalfConstant", settings(Interpolant::Nearest, BoundaryMode::Constant, 5), -0.5, 5},
    SampleCase{"nearestNaNReadsIndexZero", settings(Interpolant::Nearest, BoundaryMode::Constant, 5), kNaN, 10},
    SampleCase{"nearestInfinityIsOutside", settings(Interpolant::Nearest, BoundaryMode::Constant, 5), kInf, 5},
    SampleCase{"nearestInfinityClamps", settings(Interpolant::Nearest, BoundaryMode::Clamp), -kInf, 10},
    // outsideToFill works with Clamp only, and before the interpolant is looked at.
    SampleCase{"fillJustLeft", settings(Interpolant::Linear, BoundaryMode::Clamp, -1, true), -0.001, -1},
    SampleCase{"fillInsideLastHalf", settings(Interpolant::Linear, BoundaryMode::Clamp, -1, true), 9.5, 100},
    SampleCase{"fillAtWidth", settings(Interpolant::Linear, BoundaryMode::Clamp, -1, true), 10, -1},
    SampleCase{"fillNaNPoint", settings(Interpolant::Nearest, BoundaryMode::Clamp, -1, true), kNaN, -1},
    SampleCase{"fillIgnoredWithConstant", settings(Interpolant::Linear, BoundaryMode::Constant, 2, true), -0.5, 6},
    SampleCase{"fillIgnoredWithMirror", settings(Interpolant::Linear, BoundaryMode::Mirror, 2, true), -0.5, 10},
    SampleCase{"fillIgnoredWithWrap", settings(Interpolant::Linear, BoundaryMode::Wrap, 2, true), -0.5, 55},
    // On the last voxel the tap beyond it has weight 0 in every mode.
    SampleCase{"lastVoxelConstant", settings(Interpolant::Linear, BoundaryMode::Constant, 1e6), 9, 100},
    SampleCase{"lastVoxelWrap", settings(Interpolant::Linear, BoundaryMode::Wrap), 9, 100},
    SampleCase{"cubicAtIntegerPoint", settings(Interpolant::Cubic, BoundaryMode::Constant, 1e6), 4, 50},
    SampleCase{"cubicAtFirstVoxel", settings(Interpolant::Cubic, BoundaryMode::Constant, 1e6), 0, 10},
    SampleCase{"cubicReproducesAStraightLine", settings(Interpolant::Cubic, BoundaryMode::Clamp), 3.25, 42.5},
    SampleCase{"linearMirrorLeft", settings(Interpolant::Linear, BoundaryMode::Mirror), -1.5, 15},
    SampleCase{"linearWrapRight", settings(Interpolant::Linear, BoundaryMode::Wrap), 9.25, 77.5},
    // Lanczos kernels are not sampled: 0, or the fill value outside under outsideToFill.
    SampleCase{"lanczosGivesZero", settings(Interpolant::Lanczos3, BoundaryMode::Clamp, 7, true), 3, 0},
    SampleCase{"lanczosOutsideGivesFill", settings(Interpolant::Lanczos2, BoundaryMode::Clamp, 7, true), -3, 7},
    // A Linear or Cubic point that is not finite samples as a fill tap, in every mode.
    SampleCase{"linearNaNConstant", settings(Interpolant::Linear, BoundaryMode::Constant, 3), kNaN, 3},
    SampleCase{"linearInfinityMirror", settings(Interpolant::Linear, BoundaryMode::Mirror, 3), kInf, 3},
    SampleCase{"cubicNaNClamp", settings(Interpolant::Cubic, BoundaryMode::Clamp, 3), kNaN, 3},
    SampleCase{"cubicMinusInfinityWrap", settings(Interpolant::Cubic, BoundaryMode::Wrap, 3), -kInf, 3},
    // Floors beyond the int64 range saturate: the taps stay far outside.
    SampleCase{"linearHugeClamp", settings(Interpolant::Linear, BoundaryMode::Clamp), 1e30, 100},
    SampleCase{"linearHugeNegativeClamp", settings(Interpolant::Linear, BoundaryMode::Clamp), -1e30, 10},
    SampleCase{"cubicHugeConstant", settings(Interpolant::Cubic, BoundaryMode::Constant, 4), 1e300, 4},
    SampleCase{"cubicNearInt64MaxConstant", settings(Interpolant::Cubic, BoundaryMode::Constant, 4),
               9223372036854774784.0, 4}),
  [](const auto& info) { return std::string(info.param.name); });

// Saturated floors under Mirror and Wrap read some voxel of the image, never outside it.
TEST(Interpolate2D, SaturatedFloorsStayInsideUnderMirrorAndWrap)
{
  const std::vector<std::uint8_t> plane = {1, 2, 3, 4, 5, 6};
  for (BoundaryMode mode : {BoundaryMode::Mirror, BoundaryMode::Wrap})
    for (Interpolant interpolant : {Interpolant::Linear, Interpolant::Cubic})
      for (double x : {1e30, -1e30, 9.3e18, -9.3e18}) {
        // The same huge value is used for x and y, so both axes saturate in one call. All four
        // values lie beyond 2^63, which is about 9.22e18.
        const double v = interpolate2D(settings(interpolant, mode), plane.data(), 3, 2, x, x);
        EXPECT_TRUE(std::isfinite(v));
        // The bounds are wider than the voxel range of 1 to 6 because cubic weights can overshoot.
        // Which voxels are read is left open; only reads inside the image are required.
        EXPECT_GE(v, -3.0);
        EXPECT_LE(v, 10.0);
      }
}

TEST(Interpolate2D, ConstantFillIsConvertedToTheVoxelType)
{
  const std::vector<std::uint8_t> u8 = {200, 200};
  // The point -5 lies outside on x for both ways of filling, so the result is the fill alone and
  // the voxels of 200 never mix in.
  const auto sample = [&](double fill, bool outsideToFill, BoundaryMode mode) {
    return interpolate2D(settings(Interpolant::Nearest, mode, fill, outsideToFill), u8.data(), 2, 1, -5, 0);
  };
  // In range: truncated toward zero.
  EXPECT_EQ(sample(2.7, false, BoundaryMode::Constant), 2.0);
  // Truncation gives 0 here; rounding to the nearest integer would give -1 before the clamp.
  EXPECT_EQ(sample(-0.9, false, BoundaryMode::Constant), 0.0);
  // Outside the type: truncated, then clamped; NaN gives 0.
  EXPECT_EQ(sample(300.5, false, BoundaryMode::Constant), 255.0);
  EXPECT_EQ(sample(-5, false, BoundaryMode::Constant), 0.0);
  EXPECT_EQ(sample(kNaN, false, BoundaryMode::Constant), 0.0);
  EXPECT_EQ(sample(kInf, false, BoundaryMode::Constant), 255.0);
  // outsideToFill returns the value itself.
  EXPECT_EQ(sample(2.7, true, BoundaryMode::Clamp), 2.7);
  // Both linear taps, -3 and -2, are outside, so the blend consists of the converted fill only:
  // -1000 clamps to -128.
  const std::vector<std::int8_t> i8 = {1};
  EXPECT_EQ(interpolate2D(settings(Interpolant::Linear, BoundaryMode::Constant, -1000), i8.data(), 1, 1, -3, 0),
            -128.0);
  // The fill clamps to the largest int64, which then becomes 2^63 as a double. The literal below
  // rounds to the same double.
  const std::vector<std::int64_t> i64 = {1};
  EXPECT_EQ(interpolate2D(settings(Interpolant::Nearest, BoundaryMode::Constant, 1e300), i64.data(), 1, 1, -3, 0),
            9223372036854775807.0);
  // The fill takes on float precision on its way through the voxel type, so the result is not the
  // double 0.1. A fill beyond the float range turns into infinity here, whereas the warps clamp to
  // the largest float when they store.
  const std::vector<float> f32 = {1};
  EXPECT_EQ(interpolate2D(settings(Interpolant::Nearest, BoundaryMode::Constant, 0.1), f32.data(), 1, 1, -3, 0),
            static_cast<double>(0.1f));
  EXPECT_EQ(interpolate2D(settings(Interpolant::Nearest, BoundaryMode::Constant, 1e300), f32.data(), 1, 1, -3, 0),
            kInf);
}

TEST(Interpolate2D, SixtyFourBitVoxelsPassThroughDouble)
{
  // 2^53 + 1 is the first integer a double cannot hold; it rounds to the even neighbour 2^53. The
  // largest uint64 likewise rounds up to 2^64.
  const std::vector<std::int64_t> big = {(std::int64_t(1) << 53) + 1};
  EXPECT_EQ(interpolate2D(settings(Interpolant::Nearest, BoundaryMode::Clamp), big.data(), 1, 1, 0, 0),
            9007199254740992.0);
  const std::vector<std::uint64_t> top = {std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(interpolate2D(settings(Interpolant::Linear, BoundaryMode::Clamp), top.data(), 1, 1, 0, 0),
            18446744073709551616.0);
}

TEST(Interpolate2D, CubicIsNotClampedToTheTaps)
{
  // At 3.5 the four taps are indices 2 to 5, holding 0, 255, 255 and 255. The weights sum to 1, so
  // the result exceeds 255 only because the outer tap at index 2 has a negative weight.
  const std::vector<std::uint8_t> step = {0, 0, 0, 255, 255, 255};
  const double v = interpolate2D(settings(Interpolant::Cubic, BoundaryMode::Clamp), step.data(), 6, 1, 3.5, 0);
  EXPECT_GT(v, 255.0);
}

TEST(Interpolate2D, EmptyImageSamplesTheFillInEveryMode)
{
  // With a size of 0 there is no index for Mirror, Clamp or Wrap to map to, so the fill must be
  // returned before any voxel is read. One zero size is enough, whatever the other sizes are.
  const std::vector<float> none;
  for (BoundaryMode mode : {BoundaryMode::Constant, BoundaryMode::Mirror, BoundaryMode::Clamp, BoundaryMode::Wrap})
    for (Interpolant interpolant : {Interpolant::Nearest, Interpolant::Linear, Interpolant::Cubic}) {
      EXPECT_EQ(interpolate2D(settings(interpolant, mode, 6), none.data(), 0, 3, 0.5, 0.5), 6.0);
      EXPECT_EQ(interpolate3D(settings(interpolant, mode, 6), none.data(), 2, 2, 0, 0.5, 0.5, 0.5), 6.0);
    }
}

// Linear weights in 3-D and the x-slowest tap order: a trilinear function is reproduced.
TEST(Interpolate3D, LinearAndCubicReproduceALinearFunction)
{
  const std::size_t w = 6, h = 5, d = 4;
  // x runs fastest, then y, then z. The slopes 2, 3 and 5 differ, so swapped axes change the
  // result.
  std::vector<double> volume(w * h * d);
  for (std::size_t z = 0; z < d; ++z)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        volume[x + w * (y + h * z)] = 1.0 + 2.0 * x + 3.0 * y + 5.0 * z;
  for (Interpolant interpolant : {Interpolant::Linear, Interpolant::Cubic}) {
    // The cubic taps cover x 1 to 4, y 0 to 3 and z 0 to 3, all inside the volume. A point closer
    // to the border would blend in the Constant fill and no longer follow the linear function.
    const double v =
      interpolate3D(settings(interpolant, BoundaryMode::Constant), volume.data(), w, h, d, 2.25, 1.5, 1.75);
    EXPECT_NEAR(v, 1.0 + 4.5 + 4.5 + 8.75, 1e-12);
  }
  // The point rounds to x = 3, y = 1, z = 1.
  EXPECT_EQ(
    interpolate3D(settings(Interpolant::Nearest, BoundaryMode::Constant), volume.data(), w, h, d, 2.5, 1.4, 0.5),
    1.0 + 6.0 + 3.0 + 5.0);
  // A z outside with Constant blends the fill in.
  EXPECT_DOUBLE_EQ(
    interpolate3D(settings(Interpolant::Linear, BoundaryMode::Constant, 0), volume.data(), w, h, d, 0, 0, -0.5), 0.5);
  // z equals the depth, the first position that counts as outside, so the fill 9 comes back
  // unblended.
  EXPECT_EQ(
    interpolate3D(settings(Interpolant::Linear, BoundaryMode::Clamp, 9, true), volume.data(), w, h, d, 0, 0, 4.0), 9.0);
}

template <class T>
class SamplingTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(SamplingTyped, test::VoxelValueTypes, test::VoxelTypeNames);

// At voxel centres every interpolant returns the voxel (the extremes of the type included, 64-bit
// ones as their nearest double).
TYPED_TEST(SamplingTyped, VoxelCentresReturnTheVoxel)
{
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  // The extremes sit beside small values, so any weight left on a neighbour at a voxel centre
  // would swamp the result.
  const std::vector<T> plane = {L::lowest(), L::max(), T(0), T(1), T(3), T(2), L::max(), L::lowest(), T(7)};
  for (Interpolant interpolant : {Interpolant::Nearest, Interpolant::Linear, Interpolant::Cubic})
    for (BoundaryMode mode : {BoundaryMode::Constant, BoundaryMode::Mirror, BoundaryMode::Clamp, BoundaryMode::Wrap})
      for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 3; ++x) {
          const double v = interpolate2D(settings(interpolant, mode, 0), plane.data(), 3, 3, static_cast<double>(x),
                                         static_cast<double>(y));
          // The expected value makes the same conversion to double as the sampler, so 64-bit
          // extremes are compared after rounding.
          const double expected = static_cast<double>(plane[x + 3 * y]);
          EXPECT_EQ(v, expected) << static_cast<int>(interpolant) << " " << static_cast<int>(mode) << " " << x << ","
                                 << y;
        }
}

}  // namespace
}  // namespace vorn
