/*
 * Tests the box sums of an image: each result voxel adds up the source voxels under a box,
 * positions outside the image add nothing, and an extent w under a box of tw grows to w + tw - 1.
 * Hand-worked sums come first, then refused inputs, then random images against a reference
 * implementation and SciPy's full convolution. blockSumPart takes half-open x, y and z ranges in
 * the coordinates of the full result and must return that slice of it. The random cases use fixed
 * seeds, so a failure repeats. The last test covers reflecting an image along all its dimensions.
 */
#include <array>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/resamplereference.h"
#include "tests/cpp/support/kernelpaths.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

template <class T>
Kelp image(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t c, std::uint64_t t, const std::vector<T>& v)
{
  // The voxels in v run with x fastest, then y, z, channel and time, which is the order the
  // expected lists below are written in.
  return test::imageOf(test::infoOf<T>(w, h, d, c, t), v);
}

using test::voxelsOf;

TEST(BlockSum, Cases)
{
  using U8 = std::vector<std::uint8_t>;
  // Three box positions touch the single voxel, 1 + 3 - 1 = 3, and each sums just that voxel.
  EXPECT_EQ(voxelsOf<std::uint8_t>(image<std::uint8_t>(1, 1, 1, 1, 1, U8{9}).blockSum(3, 1, 1)), (U8{9, 9, 9}));
  // Integer sums are exact and saturate only when stored.
  EXPECT_EQ(voxelsOf<std::uint8_t>(image<std::uint8_t>(3, 1, 1, 1, 1, U8{200, 200, 0}).blockSum(2, 1, 1)),
            (U8{200, 255, 200, 0}));
  // The middle sums of 200 lie within the unsigned 8-bit range, so they must be stored unclamped.
  EXPECT_EQ(voxelsOf<std::uint8_t>(image<std::uint8_t>(3, 1, 1, 1, 1, U8{100, 100, 100}).blockSum(2, 1, 1)),
            (U8{100, 200, 200, 100}));
  // The ranges 0:4, 0:1 and 0:1 span the whole result, since 3 + 2 - 1 = 4, so the part must equal
  // the full sum above.
  EXPECT_EQ(voxelsOf<std::uint8_t>(
              image<std::uint8_t>(3, 1, 1, 1, 1, U8{100, 100, 100}).blockSumPart(2, 1, 1, 0, 4, 0, 1, 0, 1)),
            (U8{100, 200, 200, 100}));
  using I8 = std::vector<std::int8_t>;
  // -100 + -100 = -200 lies below the type's minimum and is stored as -128.
  EXPECT_EQ(voxelsOf<std::int8_t>(image<std::int8_t>(2, 1, 1, 1, 1, I8{-100, -100}).blockSum(2, 1, 1)),
            (I8{-100, -128, -100}));
  EXPECT_EQ(voxelsOf<double>(image<double>(3, 1, 1, 1, 1, std::vector<double>{1, 2, 3}).blockSum(2, 1, 1)),
            (std::vector<double>{1, 3, 5, 3}));
  // The rows are 1 2 and 3 4. The 2x2 box gives a 3x3 result whose centre covers all four voxels,
  // 1 + 2 + 3 + 4 = 10, while each corner covers one.
  const Kelp plane = image<double>(2, 2, 1, 1, 1, std::vector<double>{1, 2, 3, 4});
  EXPECT_EQ(voxelsOf<double>(plane.blockSum(2, 2, 1)), (std::vector<double>{1, 3, 2, 4, 10, 6, 3, 7, 4}));
  // The ends are exclusive, so 1:3 selects columns 1 and 2, and likewise rows 1 and 2, of that 3x3
  // result.
  EXPECT_EQ(voxelsOf<double>(plane.blockSumPart(2, 2, 1, 1, 3, 1, 3, 0, 1)), (std::vector<double>{10, 6, 7, 4}));
  // Signed results start from 0, not from the type minimum the constructor fills in.
  EXPECT_EQ(voxelsOf<std::int16_t>(image<std::int16_t>(1, 1, 1, 1, 1, std::vector<std::int16_t>{5}).blockSum(1, 1, 2)),
            (std::vector<std::int16_t>{5, 5}));

  // A box of one voxel keeps each extent at w + 1 - 1 = w and each sum equal to its voxel. The
  // voxel size is set explicitly so that losing it on the way to the result would show.
  KelpInfo info(3, 2, 1, 1, 1, 4, VoxelFormat::Float);
  info.voxelSizeX = 0.25;
  Kelp one(info);
  one.fill(2.0f);
  const Kelp same = one.blockSum(1, 1, 1);
  EXPECT_EQ(same.info().width, 3u);
  EXPECT_EQ(same.info().voxelSizeX, 0.25);
  EXPECT_EQ(voxelsOf<float>(same), voxelsOf<float>(one));
}

TEST(BlockSum, Errors)
{
  const Kelp img = image<double>(2, 2, 1, 1, 1, std::vector<double>{1, 2, 3, 4});
  // Turns the exception into its text, so that a call which returns normally fails the comparison
  // instead of passing unnoticed.
  const auto message = [](auto&& f) {
    try {
      f();
    } catch (const ZException& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The box is checked before the image: an empty image still refuses a zero box extent, although
  // the last line of this test shows that it accepts a valid box.
  EXPECT_EQ(message([&] { (void)Kelp().blockSum(1, 0, 2); }), "wrong template size input for blockSum: 1, 0, 2)");
  EXPECT_EQ(message([&] { (void)img.blockSumPart(0, 1, 1, 0, 1, 0, 1, 0, 1); }),
            "wrong template size input for blockSumPart: 0, 1, 1)");
  // The full result is 3x3x1, so an x end of 4 lies one past the largest allowed.
  EXPECT_EQ(message([&] { (void)img.blockSumPart(2, 2, 1, 0, 4, 0, 3, 0, 1); }),
            "wrong region for blockSumPart: 0:4, 0:3, 0:1");
  // A range whose begin equals its end is refused too, rather than giving an image without voxels.
  EXPECT_EQ(message([&] { (void)img.blockSumPart(2, 2, 1, 1, 1, 0, 3, 0, 1); }),
            "wrong region for blockSumPart: 1:1, 0:3, 0:1");
  EXPECT_NO_THROW((void)img.blockSumPart(2, 2, 1, 0, 3, 0, 3, 0, 1));
  EXPECT_TRUE(Kelp().blockSum(2, 2, 2).isEmpty());
}

// Extents of the full result beyond the signed 64-bit index range (or beyond 64 bits, where they
// would wrap to a small image that the sums then overrun) are refused on every axis.
TEST(BlockSum, TemplateSizesBeyondTheIndexRangeAreRefused)
{
  // Only the width exceeds 1. On the other axes 1 + (2^64 - 2) - 1 stays at 2^64 - 2, so those
  // cases test the signed limit and not the wrap.
  const Kelp img = image<std::uint8_t>(4, 1, 1, 1, 1, std::vector<std::uint8_t>{1, 2, 3, 4});
  constexpr std::uint64_t kWrapping = std::numeric_limits<std::uint64_t>::max() - 1;  // 4 + tw - 1 wraps to 1
  // With extent 4 this gives 2^63 + 3, which fits 64 unsigned bits but no signed index.
  constexpr std::uint64_t kPastInt64 = std::uint64_t{1} << 63;
  struct Case
  {
    const char* name;
    std::uint64_t tw, th, td;
    std::uint64_t size, extent;  // the refused template size and its axis's extent
  } cases[] = {
    {"x wraps", kWrapping, 1, 1, kWrapping, 4},
    {"y wraps", 1, kWrapping, 1, kWrapping, 1},
    {"z wraps", 1, 1, kWrapping, kWrapping, 1},
    {"x past the signed range", kPastInt64, 1, 1, kPastInt64, 4},
    {"z past the signed range", 1, 1, kPastInt64 + 5, kPastInt64 + 5, 1},
  };
  const auto message = [](const char* op, std::uint64_t size, std::uint64_t extent) {
    return fmt::format("template size {} too large for extent {} in {}", size, extent, op);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { (void)img.blockSum(c.tw, c.th, c.td); },
                ::testing::ThrowsMessage<ZException>(message("blockSum", c.size, c.extent)));
    // The region 0:1 is valid on each axis, so the refusal has to come from the template size.
    EXPECT_THAT([&] { (void)img.blockSumPart(c.tw, c.th, c.td, 0, 1, 0, 1, 0, 1); },
                ::testing::ThrowsMessage<ZException>(message("blockSumPart", c.size, c.extent)));
  }
  // The largest template that keeps the full result's indices signed still sums correctly.
  const std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 3;
  // At the start the box has entered the image from the left: 1, 1 + 2, and so on up to the total
  // of 10, which then stays.
  EXPECT_EQ(voxelsOf<std::uint8_t>(img.blockSumPart(largest, 1, 1, 0, 5, 0, 1, 0, 1)),
            (std::vector<std::uint8_t>{1, 3, 6, 10, 10}));
  // At the far end the box leaves the image: position largest - 1 still covers all four voxels,
  // and each further one drops the leftmost, 10, 9, 7, 4. The end largest + 3 is the full extent.
  EXPECT_EQ(voxelsOf<std::uint8_t>(img.blockSumPart(largest, 1, 1, largest - 1, largest + 3, 0, 1, 0, 1)),
            (std::vector<std::uint8_t>{10, 9, 7, 4}));
}

// Takes the directory, then C D H W and the box as td th tw, slowest dimension first, so callers
// must pass the arguments in that order. The direct method adds products without a Fourier
// transform, which keeps sums of small integers exact.
const char* kScipyBoxSums = R"(
import sys, numpy as np, scipy.signal as sg
d, C, D, H, W, td, th, tw = sys.argv[1], *map(int, sys.argv[2:9])
a = np.fromfile(d + '/in0.raw', dtype=np.float64).reshape(C, D, H, W)
r = np.stack([sg.convolve(a[c], np.ones((td, th, tw)), mode='full', method='direct') for c in range(C)])
r.tofile(d + '/out.raw')
)";

// The box sums on two scratch rows and planes against the former whole-volume sums: templates
// smaller and larger than the image on each axis, several channels and time points, a view of one
// channel, voxels of the full range (integer sums then leave the type and are clamped only when
// stored) with NaN, infinities and -0.0 where the type has them.
template <class T>
class BlockSumTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(BlockSumTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(BlockSumTyped, EqualsReference)
{
  using T = TypeParam;
  struct Case
  {
    std::array<std::uint64_t, 5> extents;
    std::uint64_t tw, th, td;
  };
  const std::vector<Case> cases = {
    {{7, 5, 4, 2, 2}, 3, 2, 2},    {{4, 6, 3, 1, 1}, 6, 1, 4}, {{5, 1, 1, 1, 1}, 2, 3, 1}, {{1, 1, 1, 1, 1}, 1, 1, 1},
    {{2000, 3, 2, 1, 1}, 5, 2, 3}, {{9, 8, 7, 1, 1}, 1, 9, 1}, {{3, 4, 2, 1, 1}, 1, 1, 5},
  };
  std::mt19937_64 rng(8);
  for (const Case& c : cases) {
    const Kelp img = test::randomImage<T>(test::infoOf<T>(c.extents), rng);
    // The view selects the last channel, so with two channels its voxels start past those of the
    // first; sums that ignored this offset would differ from the reference.
    const Kelp view = img.view(static_cast<std::int64_t>(img.info().numChannels) - 1, -1);
    for (const Kelp* source : {&img, &view}) {
      SCOPED_TRACE(::testing::Message() << source->info().width << "x" << source->info().height << "x"
                                        << source->info().depth << " box " << c.tw << "x" << c.th << "x" << c.td);
      ASSERT_TRUE(
        test::sameImages<T>(source->blockSum(c.tw, c.th, c.td), detail::blockSumReference(*source, c.tw, c.th, c.td)));
    }
  }
}

TEST(BlockSumOracle, EqualsFullConvolutionAndPartsEqualSlices)
{
  std::mt19937_64 rng(4);
  struct Case
  {
    std::uint64_t W, H, D, C, tw, th, td;
  };
  for (const Case& c : std::vector<Case>{{7, 5, 4, 2, 3, 2, 2}, {4, 6, 3, 1, 6, 1, 4}, {5, 1, 1, 1, 2, 3, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << "x" << c.D << " box " << c.tw << "x" << c.th << "x"
                                      << c.td);
    std::vector<double> v(c.W * c.H * c.D * c.C);
    // The largest box holds 6 * 1 * 4 = 24 voxels, so no sum exceeds 24 * 50 = 1200 in magnitude.
    // The 16-bit sums below therefore never saturate and can be compared with the same oracle.
    std::uniform_int_distribution<int> u(-50, 50);
    for (double& x : v)
      x = u(rng);
    const Kelp img = image<double>(c.W, c.H, c.D, c.C, 1, v);
    const std::vector<double> oracle = test::fromBytes<double>(
      test::runPythonOracle("blocksum", kScipyBoxSums, {test::toBytes(v)},
                            fmt::format("{} {} {} {} {} {} {}", c.C, c.D, c.H, c.W, c.td, c.th, c.tw)));
    const Kelp full = img.blockSum(c.tw, c.th, c.td);
    EXPECT_EQ(voxelsOf<double>(full), oracle);  // small integers: exact in any order
    // The same on 16-bit integers, and the parts equal the slices of the full result.
    std::vector<std::int16_t> v16(v.begin(), v.end());
    const Kelp img16 = image<std::int16_t>(c.W, c.H, c.D, c.C, 1, v16);
    const Kelp full16 = img16.blockSum(c.tw, c.th, c.td);
    const std::vector<std::int16_t> all16 = voxelsOf<std::int16_t>(full16);
    for (std::size_t i = 0; i < oracle.size(); ++i)
      ASSERT_EQ(all16[i], oracle[i]) << i;
    const KelpInfo& fi = full.info();
    // The region cuts a different side on each axis: it drops the first column and the last row
    // and keeps only the last plane, so a mixed-up offset on one axis cannot hide behind another.
    // For the 7x5x4 image the full result is 9x6x5 and the region is 1:9, 0:5, 4:5.
    const std::uint64_t x0 = 1, x1 = fi.width, y0 = 0, y1 = fi.height - 1, z0 = fi.depth - 1, z1 = fi.depth;
    const Kelp part = img16.blockSumPart(c.tw, c.th, c.td, x0, x1, y0, y1, z0, z1);
    // The part is indexed by its own extents after subtracting the region's start, the full result
    // by absolute coordinates. Channels stay whole in both.
    for (std::uint64_t ch = 0; ch < c.C; ++ch)
      for (std::uint64_t z = z0; z < z1; ++z)
        for (std::uint64_t y = y0; y < y1; ++y)
          for (std::uint64_t x = x0; x < x1; ++x)
            ASSERT_EQ(
              part.typedData<std::int16_t>(0)[((ch * (z1 - z0) + z - z0) * (y1 - y0) + y - y0) * (x1 - x0) + x - x0],
              all16[((ch * fi.depth + z) * fi.height + y) * fi.width + x]);
  }
}

TEST(ReverseAll, ReflectsAllFiveDimensions)
{
  // Each of the two time points holds two channels of three voxels: 1 to 6 and 7 to 12.
  Kelp img = image<std::uint16_t>(3, 1, 1, 2, 2, std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  img.info().channelNames = {"a", "b"};
  img.reverseAll();
  // The order is reversed across channels and time points as well, so 12 moves from the last time
  // point to the first. The channel names keep their order.
  EXPECT_EQ(voxelsOf<std::uint16_t>(img), (std::vector<std::uint16_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(img.info().channelNames, (std::vector<std::string>{"a", "b"}));
  img.reverseAll();
  EXPECT_EQ(voxelsOf<std::uint16_t>(img), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // A view is reflected inside the memory it borrows.
  Kelp view = img.view(1, 0);
  // Channel 1 of time 0 holds 4, 5, 6; only these three change places in the parent image.
  view.reverseAll();
  EXPECT_EQ(voxelsOf<std::uint16_t>(img), (std::vector<std::uint16_t>{1, 2, 3, 6, 5, 4, 7, 8, 9, 10, 11, 12}));
  Kelp empty;
  EXPECT_TRUE(empty.reverseAll().isEmpty());
}

}  // namespace
}  // namespace vorn
