/*
 * Checks the mapping from a runtime pair of voxel format and byte size to a C++ type. The list
 * macro VORN_FOR_EACH_VOXEL_TYPE drives the positive tests, so each listed type is sent through
 * the dispatcher, the name lookup and the support check. Invalid pairs must throw, and
 * checkVoxelType has to give the same message as dispatchVoxel.
 */
#include "img/core/voxeltype.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "img/core/zexception.h"

namespace vorn {
namespace {

// The dispatcher needs only these two members from its argument, so a small aggregate can replace
// a full KelpInfo.
struct TypeOnly
{
  VoxelFormat voxelFormat;
  std::uint64_t bytesPerVoxel;
};

TEST(VoxelDispatch, ReachesEveryTypeOnce)
{
  int reached = 0;
// Expanded once per list entry. The pair is passed as runtime values, and the generic lambda gets
// a tag whose nested type is the one selected; its name must match that of the listed T.
#define VORN_CHECK_DISPATCH_(T, Format, Bytes)                                                                         \
  {                                                                                                                    \
    TypeOnly info{VoxelFormat::Format, Bytes};                                                                         \
    auto name = dispatchVoxel(info, [](auto tag) { return voxelTypeName<typename decltype(tag)::type>(); });           \
    EXPECT_EQ(name, voxelTypeName<T>());                                                                               \
    EXPECT_TRUE(isSupportedVoxelType(VoxelFormat::Format, Bytes));                                                     \
    ++reached;                                                                                                         \
  }
  // A type added to the list raises the count expected below and also needs a name in
  // NamesAreNumPyDtypeNames.
  VORN_FOR_EACH_VOXEL_TYPE(VORN_CHECK_DISPATCH_)
#undef VORN_CHECK_DISPATCH_
  EXPECT_EQ(reached, 10);
}

TEST(VoxelDispatch, PairsAreOrdered)
{
  // The two types differ, so swapped arguments would give "float64,int16".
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
  // Two bytes suit the integer formats but not Float, so the pair is judged as a whole. In the
  // last row the size is valid and the format is no enumerator, which gives a different message.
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

// The names are NumPy's dtype names, in the list's order.
TEST(VoxelDispatch, NamesAreNumPyDtypeNames)
{
  std::vector<std::string> names;
#define VORN_NAME_OF_(T, Format, Bytes) names.emplace_back(voxelTypeName<T>());
  VORN_FOR_EACH_VOXEL_TYPE(VORN_NAME_OF_)
#undef VORN_NAME_OF_
  EXPECT_THAT(names, ::testing::ElementsAre("uint8", "uint16", "uint32", "uint64", "float32", "float64", "int8",
                                            "int16", "int32", "int64"));
}

// The named check accepts what the dispatcher accepts and refuses the rest with its message.
TEST(VoxelDispatch, CheckVoxelTypeAgreesWithDispatch)
{
  // Each expansion ends in a comma, which an initializer list allows after its last element.
  const TypeOnly valid[] = {
#define VORN_TYPE_ONLY_(T, Format, Bytes) TypeOnly{VoxelFormat::Format, Bytes},
    VORN_FOR_EACH_VOXEL_TYPE(VORN_TYPE_ONLY_)
#undef VORN_TYPE_ONLY_
  };
  for (const TypeOnly& info : valid)
    EXPECT_NO_THROW(checkVoxelType(info));
  for (const TypeOnly& info : {TypeOnly{VoxelFormat::Float, 2}, TypeOnly{VoxelFormat::Unsigned, 3},
                               TypeOnly{VoxelFormat::Signed, 0}, TypeOnly{static_cast<VoxelFormat>(0), 1}}) {
    // The expected text is caught from the dispatcher at run time, so a reworded message does not
    // break this test as long as both functions agree.
    std::string expected;
    try {
      dispatchVoxel(info, [](auto) {});
    } catch (const ZException& e) {
      expected = e.what();
    }
    SCOPED_TRACE(expected);
    // An empty text here would mean that the dispatcher did not throw, leaving nothing to compare.
    ASSERT_FALSE(expected.empty());
    EXPECT_THAT([&] { checkVoxelType(info); }, ::testing::ThrowsMessage<ZException>(expected));
  }
}

}  // namespace
}  // namespace vorn
