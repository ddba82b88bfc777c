// ITK views of planes and channels: they alias the image's memory at the right offset for every
// voxel type, carry the geometry the image's info gives, and refuse wrong types and positions.
#include "img/segment/kelpitkview.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::infoOf;
using test::messageOf;

template <class T>
class ITKViews : public ::testing::Test
{
};
TYPED_TEST_SUITE(ITKViews, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(ITKViews, AliasTheBlockOfTheirPlaneAndChannel)
{
  using T = TypeParam;
  Kelp img(infoOf<T>(5, 4, 3, 2, 2));
  const std::uint64_t plane = 5 * 4, channel = plane * 3;
  const auto planeView = wrapKelpPlaneAsITKImg<T>(img, 2, 1, 1);
  EXPECT_EQ(planeView->GetBufferPointer(), img.typedData<T>(1) + channel + 2 * plane);
  EXPECT_EQ(planeView->GetLargestPossibleRegion().GetSize()[0], 5u);
  EXPECT_EQ(planeView->GetBufferedRegion().GetSize()[1], 4u);
  const auto channelView = wrapKelpChannelAsITKImg<T>(img, 1, 0);
  EXPECT_EQ(channelView->GetBufferPointer(), img.typedData<T>(0) + channel);
  EXPECT_EQ(channelView->GetLargestPossibleRegion().GetNumberOfPixels(), channel);
  EXPECT_EQ(channelView->GetBufferedRegion().GetSize()[2], 3u);

  // Writes through the view are the image's, and the image's are the view's.
  const itk::Index<3> at{{4, 3, 2}};
  channelView->SetPixel(at, T(7));
  EXPECT_EQ(img.value({4, 3, 2, 1, 0}), 7.0);
  img.setValue<double>({1, 2, 0, 1, 1}, 9.0);
  EXPECT_EQ(wrapKelpPlaneAsITKImg<T>(img, 0, 1, 1)->GetPixel(itk::Index<2>{{1, 2}}), T(9));
}

TYPED_TEST(ITKViews, NeverFreeTheImageMemory)
{
  using T = TypeParam;
  // The view's pixel container does not manage the memory: destroying it frees nothing of the image.
  Kelp img(infoOf<T>(3, 3, 1, 1, 1));
  {
    auto view = wrapKelpChannelAsITKImg<T>(img, 0, 0);
    EXPECT_FALSE(view->GetPixelContainer()->GetContainerManageMemory());
  }
  img.setValue<double>({2, 2, 0, 0, 0}, 1.0);  // still writable (the sanitizer build checks)
  EXPECT_EQ(img.value({2, 2, 0, 0, 0}), 1.0);
}

TEST(ITKViewGeometry, OriginIdentityAndSpacingInMicrometres)
{
  struct Row
  {
    std::string name;
    VoxelSizeUnit unit;
    double x, y, z;
    double sx, sy, sz;
  };
  const Row rows[] = {
    {"um", VoxelSizeUnit::um, 0.5, 0.25, 2.0, 0.5, 0.25, 2.0},
    {"cm", VoxelSizeUnit::cm, 1.0, 1.0, 1.0, 10000.0, 10000.0, 10000.0},
    {"none", VoxelSizeUnit::none, 0.5, 3.0, 7.0, 1.0, 1.0, 1.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KelpInfo info = infoOf<std::uint16_t>(4, 3, 1, 1, 1);
    info.voxelSizeUnit = r.unit;
    info.voxelSizeX = r.x;
    info.voxelSizeY = r.y;
    info.voxelSizeZ = r.z;
    info.position = {100.0, 200.0, 300.0};  // never reaches the view
    const Kelp img(info);
    const auto channel = wrapKelpChannelAsITKImg<std::uint16_t>(img, 0, 0);
    const auto plane = wrapKelpPlaneAsITKImg<std::uint16_t>(img, 0, 0, 0);
    EXPECT_NEAR(channel->GetSpacing()[0], r.sx, 1e-9 * r.sx);
    EXPECT_NEAR(channel->GetSpacing()[1], r.sy, 1e-9 * r.sy);
    EXPECT_NEAR(channel->GetSpacing()[2], r.sz, 1e-9 * r.sz);
    EXPECT_NEAR(plane->GetSpacing()[0], r.sx, 1e-9 * r.sx);
    EXPECT_NEAR(plane->GetSpacing()[1], r.sy, 1e-9 * r.sy);
    for (unsigned d = 0; d < 3; ++d) {
      EXPECT_EQ(channel->GetOrigin()[d], 0.0);
      EXPECT_EQ(channel->GetLargestPossibleRegion().GetIndex()[d], 0);
      for (unsigned e = 0; e < 3; ++e)
        EXPECT_EQ(channel->GetDirection()(d, e), d == e ? 1.0 : 0.0);
    }
    // Depth 1 gives a channel of size (width, height, 1).
    EXPECT_EQ(channel->GetLargestPossibleRegion().GetSize()[2], 1u);
  }
}

TEST(ITKViewErrors, WrongTypesAndPositions)
{
  const Kelp i16(infoOf<std::int16_t>(4, 3, 2, 2, 2));
  const std::string info = fmt::format("{}", i16.info());
  // The sizes match, the formats do not.
  EXPECT_EQ(messageOf([&] { wrapKelpPlaneAsITKImg<std::uint16_t>(i16, 0, 0, 0); }),
            "wrapKelpPlaneAsITKImg wrap img <" + info + "> to wrong type of itk img");
  const Kelp f64(infoOf<double>(4, 3, 2, 1, 1));
  EXPECT_EQ(messageOf([&] { wrapKelpChannelAsITKImg<float>(f64, 0, 0); }),
            fmt::format("wrapKelpChannelAsITKImg wrap img <{}> to wrong type of itk img", f64.info()));
  // The type is checked before the position.
  EXPECT_THAT(messageOf([&] { wrapKelpChannelAsITKImg<std::uint16_t>(i16, 9, 9); }),
              ::testing::HasSubstr("wrong type"));

  EXPECT_EQ(messageOf([&] { wrapKelpPlaneAsITKImg<std::int16_t>(i16, 2, 0, 0); }),
            "wrapKelpPlaneAsITKImg invalid pos of img, z:2 c:0, t:0, img:<" + info + ">");
  EXPECT_EQ(messageOf([&] { wrapKelpPlaneAsITKImg<std::int16_t>(i16, 0, 2, 1); }),
            "wrapKelpPlaneAsITKImg invalid pos of img, z:0 c:2, t:1, img:<" + info + ">");
  EXPECT_EQ(messageOf([&] { wrapKelpChannelAsITKImg<std::int16_t>(i16, 1, 2); }),
            "wrapKelpChannelAsITKImg invalid pos of img, c:1, t:2, img:<" + info + ">");
  // No blocks, or a zero extent, even at c = t = 0.
  const Kelp none;
  EXPECT_EQ(messageOf([&] { wrapKelpChannelAsITKImg<std::uint8_t>(none, 0, 0); }),
            fmt::format("wrapKelpChannelAsITKImg invalid pos of img, c:0, t:0, img:<{}>", none.info()));
  const Kelp flat(infoOf<std::uint8_t>(0, 3, 1, 1, 1));
  EXPECT_EQ(messageOf([&] { wrapKelpPlaneAsITKImg<std::uint8_t>(flat, 0, 0, 0); }),
            fmt::format("wrapKelpPlaneAsITKImg invalid pos of img, z:0 c:0, t:0, img:<{}>", flat.info()));
}

}  // namespace
}  // namespace vorn
