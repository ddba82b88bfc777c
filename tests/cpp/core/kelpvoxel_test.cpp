/*
 * Writes voxels one at a time or by filling a whole Kelp, then reads them back through the two
 * forms of value, one taking a coordinate and returning double, the other taking five indices and
 * a result type. Typed tests repeat the round trip for each voxel type, while the plain tests fix
 * the conversions: stores round and saturate, float reads truncate and saturate, integer reads
 * keep the low bits. The last test fixes error texts and their order, which is emptiness, then
 * coordinate, then voxel type.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using test::infoOf;
using test::kInf;
using test::kNaN;

// The fixture has no state; it exists to attach the list of voxel types, so each TYPED_TEST is run
// once per type.
template <class T>
class KelpVoxelTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(KelpVoxelTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(KelpVoxelTyped, ExtremesRoundTripAndFillReachesEveryVoxel)
{
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  // Two time points of 3 * 2 * 2 * 2 = 24 voxels each; (2, 1, 1, 1, 1) is the last voxel on every
  // axis.
  Kelp img(infoOf<T>(3, 2, 2, 2, 2));
  // lowest() is used because min() of a floating type is its smallest positive normal value, not
  // its most negative one.
  for (T v : {L::lowest(), L::max(), T(0), T(1)}) {
    img.setValue(ZVoxelCoordinate(2, 1, 1, 1, 1), v);
    EXPECT_EQ(img.value<T>(2, 1, 1, 1, 1), v);
    // The expected value is cast too, since a double cannot hold every 64-bit integer: the uint64
    // maximum reads back as 2^64.
    EXPECT_EQ(img.value(ZVoxelCoordinate(2, 1, 1, 1, 1)), static_cast<double>(v));
    EXPECT_EQ(&img.fill(v), &img);
    // typedData gives the voxels of a single time point, so both must be walked to show that fill
    // reached everything.
    for (std::uint64_t t = 0; t < 2; ++t)
      for (std::uint64_t i = 0; i < img.info().timeVoxelNumber(); ++i)
        ASSERT_EQ(img.typedData<T>(t)[i], v);
  }
  // Saturated stores of out-of-range doubles land on the bounds (float types take them as they are).
  img.setValue(ZVoxelCoordinate(0, 0, 0, 0, 0), 1e300);
  img.setValue(ZVoxelCoordinate(1, 0, 0, 0, 0), -1e300);
  img.setValue(ZVoxelCoordinate(2, 0, 0, 0, 0), kNaN);
  if constexpr (isFloatVoxel<T>) {
    EXPECT_EQ(img.value<double>(0, 0, 0, 0, 0), static_cast<double>(static_cast<T>(1e300)));
    EXPECT_TRUE(std::isnan(img.value<double>(2, 0, 0, 0, 0)));
  } else {
    EXPECT_EQ(img.value<T>(0, 0, 0, 0, 0), L::max());
    EXPECT_EQ(img.value<T>(1, 0, 0, 0, 0), L::min());
    EXPECT_EQ(img.value<T>(2, 0, 0, 0, 0), T(0));
  }
}

TEST(KelpVoxel, ReadsAndTheirConversions)
{
  Kelp u16(infoOf<std::uint16_t>(1, 1, 1, 1, 1));
  u16.fill(65535);
  EXPECT_EQ(u16.value(ZVoxelCoordinate(0, 0, 0, 0, 0)), 65535.0);

  Kelp f(infoOf<float>(4, 1, 1, 1, 1));
  float* p = f.typedData<float>(0);
  // Reading as int cuts towards zero, so 2.9 gives 2 and -2.9 gives -2, unlike stores, which
  // round. NaN reads as 0, and 1e30 stops at the largest int.
  p[0] = 2.9f, p[1] = -2.9f, p[2] = std::numeric_limits<float>::quiet_NaN(), p[3] = 1e30f;
  EXPECT_EQ(f.value<int>(0, 0, 0, 0, 0), 2);
  EXPECT_EQ(f.value<int>(1, 0, 0, 0, 0), -2);
  EXPECT_EQ(f.value<int>(2, 0, 0, 0, 0), 0);
  EXPECT_EQ(f.value<int>(3, 0, 0, 0, 0), std::numeric_limits<int>::max());

  // Integer reads keep the low bits, as a plain conversion does.
  Kelp u32(infoOf<std::uint32_t>(1, 1, 1, 1, 1));
  // All 32 bits are set, so the same bits read as int are -1, while a double holds 4294967295
  // exactly.
  u32.fill(std::uint32_t{4294967295u});
  EXPECT_EQ(u32.value<int>(0, 0, 0, 0, 0), -1);
  EXPECT_EQ(u32.value<double>(0, 0, 0, 0, 0), 4294967295.0);
}

TEST(KelpVoxel, SaturatingStores)
{
  struct Case
  {
    const char* name;
    Kelp img;
    double value;
    double expected;
  };
  // The half values tell rounding rules apart: rounding to even would give 200 for 200.5 and -2
  // for -2.5.
  Case cases[] = {
    {"200.7 into uint8 rounds", Kelp(infoOf<std::uint8_t>(1, 1, 1, 1, 1)), 200.7, 201},
    {"200.5 into uint8 rounds away from zero", Kelp(infoOf<std::uint8_t>(1, 1, 1, 1, 1)), 200.5, 201},
    {"-2.5 into int8 rounds away from zero", Kelp(infoOf<std::int8_t>(1, 1, 1, 1, 1)), -2.5, -3},
    {"1.5 into float", Kelp(infoOf<float>(1, 1, 1, 1, 1)), 1.5, 1.5},
    {"inf into int32", Kelp(infoOf<std::int32_t>(1, 1, 1, 1, 1)), kInf, 2147483647},
    {"NaN into uint16", Kelp(infoOf<std::uint16_t>(1, 1, 1, 1, 1)), kNaN, 0},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.img.setValue(ZVoxelCoordinate(0, 0, 0, 0, 0), k.value);
    EXPECT_EQ(k.img.value(ZVoxelCoordinate(0, 0, 0, 0, 0)), k.expected);
  }

  Kelp u8(infoOf<std::uint8_t>(2, 1, 1, 1, 1));
  // Integer arguments saturate as doubles do. Plain conversion would wrap, giving 44 for 300 in
  // uint8 and 18446744073709551615 for -1 in uint64.
  u8.setValue(ZVoxelCoordinate(0, 0, 0, 0, 0), 300);
  u8.setValue(ZVoxelCoordinate(1, 0, 0, 0, 0), -1);
  EXPECT_EQ(u8.value<int>(0, 0, 0, 0, 0), 255);
  EXPECT_EQ(u8.value<int>(1, 0, 0, 0, 0), 0);
  Kelp u16(infoOf<std::uint16_t>(1, 1, 1, 1, 1));
  u16.setValue(ZVoxelCoordinate(0, 0, 0, 0, 0), -1);
  EXPECT_EQ(u16.value<int>(0, 0, 0, 0, 0), 0);
  Kelp u64(infoOf<std::uint64_t>(1, 1, 1, 1, 1));
  u64.setValue(ZVoxelCoordinate(0, 0, 0, 0, 0), -1);
  EXPECT_EQ(u64.value<std::uint64_t>(0, 0, 0, 0, 0), 0u);
}

TEST(KelpVoxel, Fill)
{
  Kelp u8(infoOf<std::uint8_t>(3, 2, 1, 2, 2));
  // -1 is clamped to 0; wrapped, it would be 255 and the sum would not be zero. The image has 3 *
  // 2 * 1 * 2 * 2 = 24 voxels.
  u8.fill(-1);
  EXPECT_EQ(u8.sum(), 0.0);
  u8.fill(300);
  EXPECT_EQ(u8.sum(), 255.0 * 24);

  Kelp f(infoOf<float>(3, 2, 1, 1, 2));
  // The first fill leaves non-zero voxels, so the zero sum proves that the second one overwrote
  // them.
  f.fill(5).fill(0);
  EXPECT_EQ(f.sum(), 0.0);
  // Negative zero compares equal to zero, so only the sign bit shows that it was kept. Index 5 is
  // the last of the 6 voxels in the second time point.
  f.fill(-0.0);
  EXPECT_TRUE(std::signbit(f.typedData<float>(1)[5]));

  Kelp d(infoOf<double>(3, 2, 1, 1, 1));
  d.fill(3);
  EXPECT_EQ(d.sum(), 18.0);

  Kelp s16(infoOf<std::int16_t>(3, 1, 1, 1, 1));
  s16.fill(5).fill(std::int16_t{-32768});
  EXPECT_EQ(s16.value<int>(2, 0, 0, 0, 0), -32768);

  // A height of 0 leaves no voxels. Filling such an image, or a default one, does nothing, whereas
  // value and setValue throw on an empty image.
  Kelp empty(infoOf<std::uint8_t>(3, 0, 1, 1, 2));
  EXPECT_NO_THROW(empty.fill(4));
  EXPECT_NO_THROW(Kelp().fill(4));
}

TEST(KelpVoxel, ErrorTextsAndOrder)
{
  Kelp img(infoOf<std::uint8_t>(4, 3, 2, 1, 1));
  img.fill(7);
  const std::string info = fmt::format("{}", img.info());
  struct Case
  {
    ZVoxelCoordinate p;
    std::string text;
  };
  // Each row leaves the image on one axis only, either at the first index past the end or at -1.
  const Case outside[] = {
    {{4, 0, 0, 0, 0}, "(4, 0, 0, 0, 0)"}, {{-1, 0, 0, 0, 0}, "(-1, 0, 0, 0, 0)"},
    {{0, 3, 0, 0, 0}, "(0, 3, 0, 0, 0)"}, {{0, 0, 2, 0, 0}, "(0, 0, 2, 0, 0)"},
    {{0, 0, 0, 1, 0}, "(0, 0, 0, 1, 0)"}, {{0, 0, 0, 0, -1}, "(0, 0, 0, 0, -1)"},
  };
  for (const Case& k : outside) {
    SCOPED_TRACE(k.text);
    EXPECT_THAT([&] { img.value(k.p); }, ThrowsMessage<ZException>(StrEq(
                                           fmt::format("value: Invalid coordinate {} of img <{}>", k.text, info))));
    EXPECT_THAT(
      [&] { img.setValue(k.p, 1); },
      ThrowsMessage<ZException>(StrEq(fmt::format("setValue: Invalid coordinate {} of img <{}>", k.text, info))));
  }
  EXPECT_EQ(img.sum(), 7.0 * 24);  // failed stores changed nothing

  // The form with five indices prints them without spaces, unlike the coordinate form above. Its
  // indices are unsigned, so -1 appears as 18446744073709551615.
  EXPECT_THAT([&] { img.value<int>(4, 0, 0, 0, 0); },
              ThrowsMessage<ZException>(StrEq(fmt::format("value: Invalid coordinate (4,0,0,0,0) of img <{}>", info))));
  EXPECT_THAT([&] { img.value<double>(0, 0, 0, 0, static_cast<std::uint64_t>(-1)); },
              ThrowsMessage<ZException>(
                StrEq(fmt::format("value: Invalid coordinate (0,0,0,0,18446744073709551615) of img <{}>", info))));

  // Emptiness is tested before the coordinate.
  const Kelp empty(infoOf<std::uint8_t>(4, 3, 0, 1, 1));
  const std::string emptyInfo = fmt::format("{}", empty.info());
  EXPECT_THAT([&] { empty.value(ZVoxelCoordinate(0, 0, 0, 0, 0)); },
              ThrowsMessage<ZException>(StrEq(fmt::format("Can not get voxel value of empty img <{}>", emptyInfo))));
  // Index 9 is also out of range, so this message shows that emptiness is tested first.
  EXPECT_THAT([&] { empty.value<int>(9, 0, 0, 0, 0); },
              ThrowsMessage<ZException>(StrEq(fmt::format("Can not get voxel value of empty img <{}>", emptyInfo))));
  Kelp none;
  EXPECT_THAT([&] { none.setValue(ZVoxelCoordinate(9, 0, 0, 0, 0), 1.0); },
              ThrowsMessage<ZException>(StrEq(fmt::format("Can not set voxel value to empty img <{}>", none.info()))));

  // The voxel type is tested last, and a failed store writes nothing.
  std::uint8_t memory[3] = {1, 2, 3};
  // One voxel of 3 bytes covers the array exactly. The array is declared before the image that
  // wraps it and so outlives it.
  KelpInfo bad = img.info();
  bad.width = bad.height = bad.depth = 1;
  bad.bytesPerVoxel = 3;
  Kelp odd;
  odd.wrapData(memory, bad);
  const auto unsupported = ThrowsMessage<ZException>(StrEq("Unsupported image type Unsigned with 3 bytes per voxel"));
  EXPECT_THAT([&] { odd.setValue(ZVoxelCoordinate(0, 0, 0, 0, 0), 5); }, unsupported);
  EXPECT_THAT([&] { odd.value(ZVoxelCoordinate(0, 0, 0, 0, 0)); }, unsupported);
  // Both the coordinate and the type are wrong here, and the coordinate is the one reported.
  EXPECT_THAT(
    [&] { odd.setValue(ZVoxelCoordinate(1, 0, 0, 0, 0), 5); },
    ThrowsMessage<ZException>(StrEq(fmt::format("setValue: Invalid coordinate (1, 0, 0, 0, 0) of img <{}>", bad))));
  // The weights put each byte in its own decimal digit: 1 + 20 + 300 = 321 means all three are
  // unchanged.
  EXPECT_EQ(memory[0] + memory[1] * 10 + memory[2] * 100, 321);
}

}  // namespace
}  // namespace vorn
