// Signed distance maps: a worked row for every voxel type in 2-D and 3-D and with each flag, the
// result's info, independent channels and time points, and the degenerate inputs. Random volumes
// are checked exactly against SciPy from pytest (test_kelpsigneddistancemap.py).
#include "img/segment/kelpsigneddistancemap.h"

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::imageFromValues;
using test::infoOf;
using test::messageOf;
using test::voxelsOf;

Kelp distanceMap(const Kelp& img, bool insideIsPositive = true, bool squared = true)
{
  KelpSignedDistanceMap<false> map;
  map.setInsideIsPositive(insideIsPositive);
  map.setSquaredDistance(squared);
  return map.compute(img);
}

template <class T>
class DistanceMapTypes : public ::testing::Test
{
};
TYPED_TEST_SUITE(DistanceMapTypes, test::VoxelValueTypes, test::VoxelTypeNames);

// Object voxels 2 to 4 of a row: 2 and 4 touch the background (the border, distance 0), 3 lies one
// step inside; the background counts its distance to the border voxels' centres.
TYPED_TEST(DistanceMapTypes, WorkedRowInTwoAndThreeDimensions)
{
  using T = TypeParam;
  const double object = std::is_signed_v<T> ? -3.0 : 7.0;  // negative objects are objects too
  const std::vector<double> row{0, 0, object, object, object, 0, 0};
  const std::vector<float> squared{-4, -1, 0, 1, 0, -1, -4};
  const std::vector<float> plain{-2, -1, 0, 1, 0, -1, -2};
  const std::vector<float> outsidePositive{4, 1, 0, -1, 0, 1, 4};

  const Kelp plane = imageFromValues(infoOf<T>(7, 1, 1, 1, 1), row);
  EXPECT_EQ(voxelsOf<float>(distanceMap(plane)), squared);
  EXPECT_EQ(voxelsOf<float>(distanceMap(plane, true, false)), plain);
  EXPECT_EQ(voxelsOf<float>(distanceMap(plane, false, true)), outsidePositive);

  // One plane at two time points is mapped as two volumes of depth 1, with the same values.
  std::vector<double> twice(row);
  twice.insert(twice.end(), row.begin(), row.end());
  const Kelp volumes = imageFromValues(infoOf<T>(7, 1, 1, 1, 2), twice);
  std::vector<float> expected(squared);
  expected.insert(expected.end(), squared.begin(), squared.end());
  EXPECT_EQ(voxelsOf<float>(distanceMap(volumes)), expected);
}

TEST(DistanceMap, ResultInfoIsTheInputsAsFloat)
{
  KelpInfo info = infoOf<std::uint16_t>(6, 5, 4, 3, 2);
  info.validBitCount = 12;
  info.voxelSizeUnit = VoxelSizeUnit::um;
  info.voxelSizeX = 0.5;
  info.voxelSizeZ = 2.0;
  info.channelNames = {"a", "b", "c"};
  info.channelColors = {col4{1, 2, 3, 4}, col4{5, 6, 7, 8}, col4{9, 10, 11, 12}};
  info.timeStamps = {0.5, 1.5};
  info.position = {1.0, 2.0};
  const Kelp result = distanceMap(Kelp(info));
  KelpInfo expected = info;
  expected.bytesPerVoxel = 4;
  expected.voxelFormat = VoxelFormat::Float;
  expected.validBitCount = 0;
  EXPECT_EQ(result.info(), expected);
}

// Each channel of each time point is its own map, equal to the map of that block alone; voxel sizes
// do not matter.
TEST(DistanceMap, ChannelsAndTimePointsAreIndependentVolumes)
{
  KelpInfo info = infoOf<std::uint16_t>(9, 7, 5, 3, 2);
  info.voxelSizeUnit = VoxelSizeUnit::um;
  info.voxelSizeX = 0.5;
  info.voxelSizeZ = 2.0;
  Kelp img(info);
  test::fillVoxels<std::uint16_t>(img, [](std::uint64_t t, std::uint64_t i) {
    return static_cast<std::uint16_t>(((i * 7919 + t * 104729) >> 3) % 5 == 0 ? 0 : 300 + i % 3);
  });
  const Kelp result = distanceMap(img);
  for (std::int64_t t = 0; t < 2; ++t)
    for (std::int64_t c = 0; c < 3; ++c) {
      Kelp alone = img.crop(KelpRegion({0, 0, 0, c, t}, {-1, -1, -1, c + 1, t + 1}));
      alone.info().voxelSizeUnit = VoxelSizeUnit::none;
      EXPECT_EQ(voxelsOf<float>(result.crop(KelpRegion({0, 0, 0, c, t}, {-1, -1, -1, c + 1, t + 1}))),
                voxelsOf<float>(distanceMap(alone)))
        << "c " << c << " t " << t;
    }
}

// Without border voxels ITK leaves its initial value in every voxel.
TEST(DistanceMap, ChannelsWithoutBorderHoldTheLargestFloat)
{
  const std::vector<double> values{0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5};  // all background, then all object
  const Kelp img = imageFromValues(infoOf<std::uint8_t>(3, 2, 1, 2, 1), values);
  const std::vector<float> v = voxelsOf<float>(distanceMap(img));
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(v[i], FLT_MAX) << i;
}

TEST(DistanceMap, EmptyInputs)
{
  // No channels or no time points: the float result of the same extents, no map made.
  for (const KelpInfo& info : {infoOf<std::int8_t>(4, 3, 2, 0, 1), infoOf<std::int8_t>(4, 3, 2, 2, 0)}) {
    const Kelp result = distanceMap(Kelp(info));
    EXPECT_EQ(result.info().width, 4u);
    EXPECT_EQ(result.info().numChannels, info.numChannels);
    EXPECT_TRUE(result.info().voxelFormat == VoxelFormat::Float);
  }
  // Channels and time points but no voxels: the channel view refuses it.
  const Kelp flat(infoOf<std::uint8_t>(0, 3, 1, 2, 1));
  EXPECT_EQ(messageOf([&] { distanceMap(flat); }),
            fmt::format("wrapKelpChannelAsITKImg invalid pos of img, c:0, t:0, img:<{}>", flat.info()));
}

}  // namespace
}  // namespace vorn
