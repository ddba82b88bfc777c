#include "img/core/voxeltype.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"

namespace vorn {
namespace {

struct TypeOnly
{
  VoxelFormat voxelFormat;
  std::uint64_t bytesPerVoxel;
};

TEST(VoxelDispatch, ReachesEveryTypeOnce)
{
  int reached = 0;
#define VORN_CHECK_DISPATCH_(T, Format, Bytes)                                                 \
  {                                                                                            \
    TypeOnly info{VoxelFormat::Format, Bytes};                                                 \
    auto name = dispatchVoxel(info, [](auto tag) { return voxelTypeName<typename decltype(tag)::type>(); }); \
    EXPECT_EQ(name, voxelTypeName<T>());                                                       \
    EXPECT_TRUE(isSupportedVoxelType(VoxelFormat::Format, Bytes));                             \
    ++reached;                                                                                 \
  }
  VORN_FOR_EACH_VOXEL_TYPE(VORN_CHECK_DISPATCH_)
#undef VORN_CHECK_DISPATCH_
  EXPECT_EQ(reached, 10);
}

TEST(VoxelDispatch, PairsAreOrdered)
{
  TypeOnly a{VoxelFormat::Signed, 2}, b{VoxelFormat::Float, 8};
  auto names = dispatchVoxelPair(a, b, [](auto ta, auto tb) {
    return std::string(voxelTypeName<typename decltype(ta)::type>()) + "," +
           std::string(voxelTypeName<typename decltype(tb)::type>());
  });
  EXPECT_EQ(names, "int16,float64");
}

TEST(VoxelDispatch, InvalidPairs)
{
  auto noop = [](auto) { return 0; };
  struct Case
  {
    TypeOnly info;
    std::string message;
  };
  for (const Case& c : {
         Case{{VoxelFormat::Float, 2}, "Unsupported image type Float with 2 bytes per voxel"},
         Case{{VoxelFormat::Unsigned, 3}, "Unsupported image type Unsigned with 3 bytes per voxel"},
         Case{{VoxelFormat::Signed, 0}, "Unsupported image type Signed with 0 bytes per voxel"},
         Case{{static_cast<VoxelFormat>(0), 1}, "invalid enum value 0 of type VoxelFormat"},
       }) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT([&] { dispatchVoxel(c.info, noop); }, ::testing::ThrowsMessage<ZException>(c.message));
    EXPECT_FALSE(isSupportedVoxelType(c.info.voxelFormat, c.info.bytesPerVoxel));
  }
}

}  // namespace
}  // namespace vorn
