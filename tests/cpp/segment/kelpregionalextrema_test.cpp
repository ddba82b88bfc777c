// Regional maxima: the plateau rule, the minimum value, connectivity in 2-D and 3-D, channels and
// time points apart, NaN, errors and progress. Random volumes are checked against scikit-image
// from pytest (test_segment.py).
#include "img/segment/kelpregionalextrema.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/progresslog.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::infoOf;
using test::kNaN;
using test::messageOf;
using test::voxelsOf;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::uint8_t> maxima(const Kelp& img, std::uint64_t conn)
{
  return voxelsOf<std::uint8_t>(KelpRegionalExtrema<false>().regionalMaxima(img, conn));
}

template <class T>
class RegionalMaximaTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(RegionalMaximaTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(RegionalMaximaTyped, ConstantMinimumAndSingleVoxel)
{
  using T = TypeParam;
  const T m = static_cast<T>(infoOf<T>(1, 1, 1, 1, 1).template minVoxelValue<std::int64_t>());
  Kelp img(infoOf<T>(4, 3, 2, 2, 2));
  // One plateau per channel and time point, without a greater neighbour.
  img.fill<T>(T(5));
  EXPECT_THAT(maxima(img, 0), Each(1));
  img.fill<T>(m);
  EXPECT_THAT(maxima(img, 0), Each(0));
  Kelp single(infoOf<T>(1, 1, 1, 1, 1));
  single.fill<T>(T(5));
  EXPECT_THAT(maxima(single, 26), ElementsAreArray({1}));
  single.fill<T>(m);
  EXPECT_THAT(maxima(single, 26), ElementsAreArray({0}));
}

struct MaximaCase
{
  std::string name;
  KelpInfo info;
  std::vector<double> values;
  std::uint64_t conn;
  std::vector<std::uint8_t> expected;
};

class RegionalMaximaTable : public ::testing::TestWithParam<MaximaCase>
{};

TEST_P(RegionalMaximaTable, Mask)
{
  const MaximaCase& c = GetParam();
  EXPECT_THAT(maxima(test::imageFromValues(c.info, c.values), c.conn), ElementsAreArray(c.expected));
}

// A 3 x 3 plane of 1 with 5 in the centre and 9 in a corner: the corner is diagonal to the centre.
const std::vector<double> kDiagonal = {9, 1, 1, 1, 5, 1, 1, 1, 1};
// 3 x 3 x 3 of 1 with 5 in the centre and 9 at (0, 0, 1): an edge neighbour of the centre.
std::vector<double> edgeNeighbor()
{
  std::vector<double> v(27, 1.0);
  v[13] = 5;
  v[9] = 9;
  return v;
}
std::vector<std::uint8_t> onlyAt(std::size_t n, std::vector<std::size_t> at)
{
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t i : at)
    out[i] = 1;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
  Cases, RegionalMaximaTable,
  ::testing::Values(
    // Zero is the minimum of Float and never a maximum, not even above negative values.
    MaximaCase{"FloatZeroAmongNegatives",
               infoOf<float>(3, 3, 1, 1, 1),
               {-1, -1, -1, -1, 0, -1, -1, -1, -1},
               8,
               std::vector<std::uint8_t>(9, 0)},
    MaximaCase{"FloatNegativeZero", infoOf<double>(3, 1, 1, 1, 1), {-1, -0.0, -1}, 8, {0, 0, 0}},
    // For Signed images 0 is an ordinary value.
    MaximaCase{"SignedZeroPlateau",
               infoOf<std::int16_t>(4, 2, 1, 1, 1),
               {-5, 0, 0, -5, -5, -5, -5, -5},
               8,
               {0, 1, 1, 0, 0, 0, 0, 0}},
    // A plateau touching one greater voxel is cleared whole; one of the same value apart is kept.
    MaximaCase{"PlateausJudgedApart",
               infoOf<std::uint8_t>(7, 2, 1, 1, 1),
               {7, 7, 1, 1, 1, 7, 7,  //
                7, 9, 1, 1, 1, 7, 7},
               8,
               {0, 0, 0, 0, 0, 1, 1,  //
                0, 1, 0, 0, 0, 1, 1}},
    // The diagonal 9 clears the centre with 8 neighbours, not with 4 (6 and 0 resolve to 4 and 8).
    MaximaCase{"Diagonal4", infoOf<std::uint8_t>(3, 3, 1, 1, 1), kDiagonal, 4, onlyAt(9, {0, 4})},
    MaximaCase{"Diagonal6", infoOf<std::uint8_t>(3, 3, 1, 1, 1), kDiagonal, 6, onlyAt(9, {0, 4})},
    MaximaCase{"Diagonal8", infoOf<std::uint8_t>(3, 3, 1, 1, 1), kDiagonal, 8, onlyAt(9, {0})},
    MaximaCase{"DiagonalAuto", infoOf<std::uint8_t>(3, 3, 1, 1, 1), kDiagonal, 0, onlyAt(9, {0})},
    // Depth 1 with two time points: 0 resolves to 26, which gives the mask of 8 in each time point.
    MaximaCase{"PlaneOverTimeAuto",
               infoOf<std::uint8_t>(3, 3, 1, 1, 2),
               {9, 1, 1, 1, 5, 1, 1, 1, 1, /* t1 */ 1, 1, 1, 1, 5, 1, 1, 1, 1},
               0,
               {1, 0, 0, 0, 0, 0, 0, 0, 0, /* t1 */ 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    MaximaCase{"Edge6", infoOf<std::uint16_t>(3, 3, 3, 1, 1), edgeNeighbor(), 6, onlyAt(27, {9, 13})},
    MaximaCase{"Edge18", infoOf<std::uint16_t>(3, 3, 3, 1, 1), edgeNeighbor(), 18, onlyAt(27, {9})},
    MaximaCase{"Edge26", infoOf<std::uint16_t>(3, 3, 3, 1, 1), edgeNeighbor(), 26, onlyAt(27, {9})},
    // A bright voxel at the same place in another channel does not count.
    MaximaCase{
      "ChannelsApart", infoOf<std::int32_t>(3, 1, 1, 2, 1), {1, 2, 1, /* c1 */ 9, 9, 9}, 8, {0, 1, 0, 1, 1, 1}},
    // Border voxels are judged on their neighbours inside the image.
    MaximaCase{"Border", infoOf<std::uint8_t>(4, 1, 1, 1, 1), {5, 3, 2, 1}, 8, {1, 0, 0, 0}},
    // NaN has no greater neighbour and is never greater; the clearing spreads through it from a
    // voxel with a greater neighbour, to any value.
    MaximaCase{"NaNBesideMaximum", infoOf<float>(4, 1, 1, 1, 1), {3, 5, kNaN, 2}, 8, {0, 1, 1, 1}},
    MaximaCase{"NaNSpreadsClearing", infoOf<float>(4, 1, 1, 1, 1), {5, 3, kNaN, 4}, 8, {1, 0, 0, 0}},
    MaximaCase{"NaNBetweenMinima", infoOf<double>(3, 1, 1, 1, 1), {0, kNaN, 0}, 8, {0, 1, 0}},
    MaximaCase{"NaNBesideMinimumSeed", infoOf<double>(4, 1, 1, 1, 1), {0, 0, kNaN, 7}, 8, {0, 0, 1, 1}}),
  [](const auto& info) { return info.param.name; });

TEST(RegionalMaxima, ResultInfoAndEmptyImages)
{
  KelpInfo info = infoOf<std::uint16_t>(3, 2, 2, 2, 3);
  info.validBitCount = 12;
  info.voxelSizeX = 0.25;
  info.voxelSizeUnit = VoxelSizeUnit::um;
  const Kelp mask = KelpRegionalExtrema<false>().regionalMaxima(Kelp(info), 18);
  KelpInfo expected = info;
  expected.bytesPerVoxel = 1;
  expected.voxelFormat = VoxelFormat::Unsigned;
  EXPECT_EQ(mask.info(), expected);

  EXPECT_TRUE(KelpRegionalExtrema<false>().regionalMaxima(Kelp(infoOf<float>(3, 0, 2, 1, 1)), 0).isEmpty());
  // The connectivity is checked first, also for an empty image.
  EXPECT_EQ(messageOf([] { KelpRegionalExtrema<false>().regionalMaxima(Kelp(), 5); }), "invalid conn input: 5");
  EXPECT_EQ(messageOf([] { KelpRegionalExtrema<true>().regionalMaxima(Kelp(), 27); }), "invalid conn input: 27");
}

TEST(RegionalMaxima, UnsupportedVoxelType)
{
  Kelp img(infoOf<std::uint16_t>(2, 2, 1, 1, 1));
  img.info().voxelFormat = VoxelFormat::Float;
  EXPECT_EQ(messageOf([&] { KelpRegionalExtrema<false>().regionalMaxima(img, 0); }),
            "Unsupported image type Float with 2 bytes per voxel");
}

TEST(RegionalMaxima, ProgressEndsAtOneAndCancellationStopsTheScan)
{
  Kelp img(infoOf<std::uint8_t>(8, 8, 4, 1, 2));
  img.fill<std::uint8_t>(3);
  {
    KelpRegionalExtrema<true> algo;
    test::ProgressLog log(algo);
    const Kelp mask = algo.regionalMaxima(img, 26);
    ASSERT_FALSE(log.fractions.empty());
    EXPECT_EQ(log.fractions.back(), 1.0);
    // Steps of at least 0.01 of the first time point's scan; the second one starts at 0 again and
    // stays below the last report.
    EXPECT_GT(log.fractions.size(), 50u);
  }
  {
    // Nothing passes the filter but the final report.
    KelpRegionalExtrema<true> algo;
    algo.setMinimumStep(2.0);
    test::ProgressLog log(algo);
    algo.regionalMaxima(img, 26);
    EXPECT_THAT(log.fractions, ElementsAreArray({1.0}));
  }
  {
    std::stop_source source;
    source.request_stop();
    KelpRegionalExtrema<true> algo;
    algo.setCancellationToken(source.get_token());
    test::ProgressLog log(algo);
    EXPECT_THROW(algo.regionalMaxima(img, 26), ZCancellationException);
    EXPECT_TRUE(log.fractions.empty());
    // An empty image does not consult the token.
    EXPECT_TRUE(algo.regionalMaxima(Kelp(), 26).isEmpty());
  }
}

}  // namespace
}  // namespace vorn
