/*
 * Exercises the Kelp image: allocation, voxel operations, copies, views, snapshots, crops and
 * wrapped memory. An image holds an info and one block per time point, in which x runs fastest,
 * then y, z and channel. Much of what is checked is who holds those blocks: a copy or crop gets
 * new ones, a move passes them on, and views and snapshots share them and keep them alive. The
 * typed tests run once for each voxel type, and the patterned images let a test compute the value
 * expected at a position from its index.
 */
#include "img/core/kelp.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelpswapbytes.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::infoOf;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Voxel i of time point t gets a value unique within the image (mod the type's range).
template <class T>
void fillPattern(Kelp& img)
{
  // Values run from 0 to 96 and then repeat, so they fit even a signed 8-bit voxel and are exact
  // in floating point.
  const std::uint64_t n = img.info().timeVoxelNumber();
  test::fillVoxels<T>(img, [n](std::uint64_t t, std::uint64_t i) { return static_cast<T>((t * n + i) % 97); });
}

template <class T>
T voxelAt(const Kelp& img, std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t c, std::uint64_t t)
{
  // In a 4 x 3 x 2 image, voxel (1, 1, 1) of channel 0 is at 1 + 4 * (1 + 3 * 1) = 17. Time is not
  // part of the index, because it selects the block.
  const KelpInfo& i = img.info();
  return img.typedData<T>(t)[x + i.width * (y + i.height * (z + i.depth * c))];
}

template <class T>
class KelpTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(KelpTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(KelpTyped, AllocationFillsZeroOrSignedMinimum)
{
  using T = TypeParam;
  const Kelp img(infoOf<T>(5, 3, 2, 2, 3));
  // Signed integer images start at the type's lowest value, such as -128 for 8 bits, not at zero;
  // code that expects fresh images to be zero must fill them itself.
  const T expected = isSignedIntVoxel<T> ? std::numeric_limits<T>::min() : T(0);
  ASSERT_EQ(img.numBuffers(), 3u);
  EXPECT_TRUE(img.ownsData());
  EXPECT_FALSE(img.isEmpty());
  EXPECT_EQ(img.bytesPerTimePoint(), 5u * 3 * 2 * 2 * sizeof(T));
  for (std::uint64_t t = 0; t < 3; ++t) {
    // Each time point has its own block, so the 64-byte alignment has to hold for each of them and
    // not just for the first.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(img.data(t)) % 64, 0u);
    const T* p = img.typedData<T>(t);
    EXPECT_TRUE(std::all_of(p, p + img.info().timeVoxelNumber(), [&](T v) { return v == expected; }));
  }
}

TYPED_TEST(KelpTyped, SumMatchesReference)
{
  using T = TypeParam;
  Kelp img(infoOf<T>(7, 5, 3, 2, 3));
  fillPattern<T>(img);
  // A fraction shows that the sum does not pass through integers. 0.25 is exact in binary and the
  // other values are small whole numbers, so the comparison can be exact whatever the order of
  // adding.
  if constexpr (isFloatVoxel<T>)
    img.typedData<T>(1)[4] = T(0.25);
  double expected = 0.0;
  for (std::uint64_t t = 0; t < 3; ++t)
    for (std::uint64_t i = 0; i < img.info().timeVoxelNumber(); ++i)
      expected += static_cast<double>(img.typedData<T>(t)[i]);
  EXPECT_EQ(img.sum(), expected);
  EXPECT_EQ(Kelp(infoOf<T>(0, 5, 3, 2, 3)).sum(), 0.0);
}

TYPED_TEST(KelpTyped, SwapBytesReversesEveryVoxel)
{
  using T = TypeParam;
  Kelp img(infoOf<T>(5, 3, 1, 1, 2));
  fillPattern<T>(img);
  // This has to be a deep copy. If it shared blocks with img, the swap would change both and there
  // would be nothing left to compare with.
  const Kelp before = img;
  img.swapBytes();
  for (std::uint64_t t = 0; t < 2; ++t) {
    const std::uint8_t* a = before.data(t);
    const std::uint8_t* b = img.data(t);
    for (std::uint64_t i = 0; i < before.info().timeVoxelNumber(); ++i)
      for (std::size_t k = 0; k < sizeof(T); ++k)
        ASSERT_EQ(b[i * sizeof(T) + k], a[i * sizeof(T) + sizeof(T) - 1 - k]) << "voxel " << i;
  }
}

TEST(Kelp, ZeroExtentHasNoBlocks)
{
  const Kelp img(infoOf<std::uint8_t>(0, 4, 1, 1, 2));
  // Although the info asks for two time points, no block is made when one extent is zero. The
  // operations below must therefore cope with having no block at all.
  EXPECT_EQ(img.numBuffers(), 0u);
  EXPECT_TRUE(img.isEmpty());
  EXPECT_EQ(img.toDebugString(), "");
  const Kelp copy(img);
  EXPECT_EQ(copy.numBuffers(), 0u);
  EXPECT_EQ(copy.info(), img.info());
  Kelp filled(img);
  EXPECT_NO_THROW(filled.fill(7));
  EXPECT_NO_THROW(filled.swapBytes());
}

TEST(Kelp, AllocationFailureResetsAndReportsTheInfo)
{
  const std::uint64_t big = std::uint64_t(1) << 20;
  const KelpInfo tooMuch = infoOf<std::uint16_t>(big, big, 1, 1, 2);           // 4 TiB
  // Modulo 2^64 the product 2^40 * 2^40 is 0, so a size computed without an overflow check would
  // pass for that of an empty image.
  const KelpInfo overflowing = infoOf<double>(big << 20, big << 20, 1, 1, 1);  // 2^80 voxels
  for (const KelpInfo& info : {tooMuch, overflowing}) {
    // The message carries the complete info, so the caller can see which size was asked for.
    EXPECT_THAT([&] { Kelp img(info); },
                ThrowsMessage<ZException>(StrEq(fmt::format("Can not allocate memory for img <{}>", info))));
  }
}

TEST(Kelp, InvalidVoxelTypeFailsWhereTypesMatter)
{
  KelpInfo bad = infoOf<std::uint8_t>(2, 2, 1, 1, 1);
  bad.bytesPerVoxel = 3;
  const auto unsupported = ThrowsMessage<ZException>(StrEq("Unsupported image type Unsigned with 3 bytes per voxel"));
  // Construction fails because a new image gets filled, and the fill value depends on the voxel
  // type. wrapData below writes no voxels and so accepts the same info.
  EXPECT_THAT([&] { Kelp img(bad); }, unsupported);

  std::vector<std::uint8_t> memory(12, 5);
  Kelp img;
  img.wrapData(memory.data(), bad);
  EXPECT_THAT([&] { img.sum(); }, unsupported);
  EXPECT_THAT([&] { img.toDebugString(); }, unsupported);
  EXPECT_THAT([&] { img.fill(1); }, unsupported);
  // fill has to reject the type before it writes anything, so the wrapped bytes are all still 5.
  EXPECT_EQ(memory, std::vector<std::uint8_t>(12, 5));
  // Bytes do not depend on the type: a deep copy still works.
  EXPECT_EQ(std::memcmp(Kelp(img).data(0), memory.data(), 12), 0);
}

TEST(Kelp, InfoThatOutgrowsTheBlocksIsRefused)
{
  Kelp img(infoOf<std::uint8_t>(2, 2, 1, 1, 1));
  // info() gives write access without touching the blocks, so the two can drift apart: the info
  // now describes 1000 * 2 bytes, while the block has 4. Each operation below has to compare them
  // before it reads or writes.
  img.info().width = 1000;
  EXPECT_THAT([&] { img.sum(); }, ThrowsMessage<ZException>(HasSubstr("sum: voxel blocks of img do not match")));
  EXPECT_THROW(img.view(0, 0), ZException);
  EXPECT_THROW(img.fill(1), ZException);
  EXPECT_THROW(Kelp{img}, ZException);
  // With the width restored, the one block has the right size again, but the info now claims two
  // time points. The number of blocks is checked as well as their size.
  img.info().numTimes = 2;
  img.info().width = 2;
  EXPECT_THROW(img.toDebugString(), ZException);
}

TEST(Kelp, CopyMoveSwapAndAssignment)
{
  Kelp src(infoOf<std::int16_t>(4, 3, 2, 2, 2));
  fillPattern<std::int16_t>(src);
  src.metaTags().add(KelpMetaTag("ImageDescription", "hello"));
  // An image can carry other images as metadata, so copying, moving and clearing have to deal with
  // these too.
  src.metaImages()[{0, -1, -1}].push_back(Kelp(infoOf<std::uint8_t>(2, 2, 1, 1, 1)));

  Kelp copy(src);
  EXPECT_TRUE(copy.ownsData());
  EXPECT_EQ(copy.info(), src.info());
  EXPECT_EQ(copy.metaTags().find(kWholeImageKey).size(), 1u);
  ASSERT_EQ(copy.metaImages().find({0, -1, -1}).size(), 1u);
  // Copying is deep all the way down: the images held as metadata get their own blocks as well.
  EXPECT_NE(copy.metaImages().find({0, -1, -1})[0].data(0), src.metaImages().find({0, -1, -1})[0].data(0));
  for (std::uint64_t t = 0; t < 2; ++t) {
    EXPECT_NE(copy.data(t), src.data(t));
    EXPECT_EQ(std::memcmp(copy.data(t), src.data(t), src.bytesPerTimePoint()), 0);
  }

  // The address of the first block is kept to follow ownership: a move or a swap must pass on this
  // same pointer, and a copy must not.
  const std::uint8_t* block0 = src.data(0);
  Kelp moved(std::move(src));
  EXPECT_EQ(moved.data(0), block0);
  EXPECT_TRUE(src.isEmpty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(src.numBuffers(), 0u);
  EXPECT_TRUE(src.metaTags().empty());
  EXPECT_TRUE(src.metaImages().empty());

  Kelp other(infoOf<float>(1, 1, 1, 1, 1));
  // After the swap, other holds the patterned image with its tags and block0, and moved holds the
  // one-voxel float image.
  swap(moved, other);
  EXPECT_EQ(other.data(0), block0);
  EXPECT_EQ(moved.info().voxelFormat, VoxelFormat::Float);
  EXPECT_EQ(other.metaTags().find(kWholeImageKey).size(), 1u);

  Kelp assigned;
  assigned = other;  // deep
  EXPECT_NE(assigned.data(0), block0);
  EXPECT_EQ(std::memcmp(assigned.data(1), other.data(1), other.bytesPerTimePoint()), 0);
  // assigned already owns the deep copy made above. Moving into it replaces those blocks with the
  // ones of other.
  assigned = std::move(other);  // takes over
  EXPECT_EQ(assigned.data(0), block0);

  assigned.clear();
  EXPECT_TRUE(assigned.isEmpty());
  EXPECT_EQ(assigned.info(), KelpInfo());
  EXPECT_TRUE(assigned.metaTags().empty());
}

TEST(Kelp, ViewsKeepTheirBlocksAliveAfterTheSourceIsGone)
{
  Kelp view;
  Kelp copyOfView;
  Kelp::Block handedOut;
  {
    Kelp src(infoOf<std::uint32_t>(3, 2, 2, 3, 2));
    fillPattern<std::uint32_t>(src);
    // The view covers channel 1 at both time points and borrows the blocks of src, while the
    // assignment after it makes a deep copy of just that part.
    view = src.view(1, -1);
    copyOfView = view;
    // A block handed out by sharedData shares ownership of one time point and needs no image to
    // stay alive.
    handedOut = src.sharedData(1);
    EXPECT_EQ(handedOut.get(), src.data(1));
  }
  // Under the address sanitizer any read of a freed block fails here.
  const std::uint64_t perTime = 3 * 2 * 2 * 3;
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::uint64_t i = 0; i < 12; ++i) {
      // A channel has 3 * 2 * 2 = 12 voxels and a time point 36, so voxel 0 of the view at time 1
      // is 36 + 12 = 48 in the pattern.
      EXPECT_EQ(view.typedData<std::uint32_t>(t)[i], (t * perTime + 12 + i) % 97);
      EXPECT_EQ(copyOfView.typedData<std::uint32_t>(t)[i], (t * perTime + 12 + i) % 97);
    }
  EXPECT_EQ(reinterpret_cast<std::uint32_t*>(handedOut.get())[0], perTime % 97);
  EXPECT_TRUE(copyOfView.ownsData());
}

// A snapshot is the image as it was: the original may get new blocks, a new info or be cleared
// (what another thread's in-place call does) while the snapshot keeps reading its own.
TEST(Kelp, SnapshotSharesBlocksAndOutlivesChangesOfTheOriginal)
{
  Kelp src(infoOf<std::uint16_t>(4, 3, 2, 2, 2));
  fillPattern<std::uint16_t>(src);
  src.metaTags().add(KelpMetaTag("ImageDescription", "hello"));
  src.metaImages()[{0, -1, -1}].push_back(Kelp(infoOf<std::uint8_t>(2, 2, 1, 1, 1)));
  // Time points follow each other in this vector, so index timeVoxelNumber() = 48 is the first
  // voxel of time 1. That is used below to put back the changed voxel.
  const std::vector<std::uint16_t> before = test::voxelsOf<std::uint16_t>(src);

  const Kelp snap = src.snapshot();
  EXPECT_EQ(snap.info(), src.info());
  EXPECT_EQ(snap.ownsData(), src.ownsData());
  for (std::uint64_t t = 0; t < 2; ++t)
    EXPECT_EQ(snap.data(t), src.data(t));  // nothing copied
  EXPECT_EQ(snap.metaTags().find(kWholeImageKey).size(), 1u);
  ASSERT_EQ(snap.metaImages().find({0, -1, -1}).size(), 1u);
  // The images held as metadata share their blocks with the original too, unlike in a copy.
  EXPECT_EQ(snap.metaImages().find({0, -1, -1})[0].data(0), src.metaImages().find({0, -1, -1})[0].data(0));

  src.typedData<std::uint16_t>(1)[0] = 4321;  // voxels are shared...
  EXPECT_EQ(snap.typedData<std::uint16_t>(1)[0], 4321);
  // The old value has to return before src lets go of the blocks, or the final comparison with the
  // saved voxels would fail.
  src.typedData<std::uint16_t>(1)[0] = before[src.info().timeVoxelNumber()];
  // Resizing in place gives src new blocks and leaves the old ones to the snapshot, which still
  // reports a width of 4.
  src.resize(2, 2, 2, Interpolant::Nearest, false, false, false);  // ...blocks and info are not
  src.info().voxelSizeX = 9.0;
  EXPECT_EQ(snap.info().width, 4u);
  EXPECT_EQ(snap.info().voxelSizeX, 1.0);
  src.clear();
  // Under the address sanitizer any read of a freed block fails here.
  EXPECT_EQ(test::voxelsOf<std::uint16_t>(snap), before);
  EXPECT_FALSE(snap.view(-1, 0).snapshot().ownsData());  // a snapshot of a view still borrows
}

TEST(Kelp, ViewSelectsChannelsAndTimePoints)
{
  KelpInfo info = infoOf<std::uint16_t>(4, 3, 2, 3, 2);
  info.channelNames = {"a", "b", "c"};
  Kelp img(info);
  fillPattern<std::uint16_t>(img);

  // -1 stands for all channels or all time points; other values select one by index.
  const Kelp allChannels = img.view(-1, 1);
  EXPECT_FALSE(allChannels.ownsData());
  EXPECT_EQ(allChannels.info().numChannels, 3u);
  EXPECT_EQ(allChannels.info().numTimes, 1u);
  ASSERT_EQ(allChannels.numBuffers(), 1u);
  EXPECT_EQ(allChannels.data(0), img.data(1));
  EXPECT_TRUE(allChannels.metaTags().empty());

  const Kelp oneChannel = img.view(2, -1);
  EXPECT_EQ(oneChannel.info().numChannels, 1u);
  EXPECT_EQ(oneChannel.info().numTimes, 2u);
  EXPECT_EQ(oneChannel.info().channelNames, std::vector<std::string>{"c"});
  EXPECT_EQ(oneChannel.info().channelColors, std::vector<col4>{info.channelColors[2]});
  // The channel starts 2 * 48 = 96 bytes into the block of each time point, since 4 * 3 * 2 voxels
  // of two bytes make 48.
  EXPECT_EQ(oneChannel.data(1), img.data(1) + 2 * img.bytesPerChannel());

  const Kelp one = img.view(1, 0);
  EXPECT_EQ(one.data(0), img.data(0) + img.bytesPerChannel());
  EXPECT_EQ(one.info().numTimes, 1u);

  // Writes through a view reach the source.
  Kelp writable = img.view(0, 1);
  // Only channel 0 of time 1 may change. The first check reads the last voxel of that channel,
  // index 23; the second reads the voxel right after it, which still has its pattern value (72 +
  // 24) % 97 = 96.
  writable.fill(9);
  EXPECT_EQ(voxelAt<std::uint16_t>(img, 3, 2, 1, 0, 1), 9);
  EXPECT_NE(voxelAt<std::uint16_t>(img, 0, 0, 0, 1, 1), 9);

  // The error text shows the request as a region: channel 3 becomes the range 3 to 4, and the
  // fully selected axes appear as 0 to -1.
  const KelpRegion bad(ZVoxelCoordinate(0, 0, 0, 3, 0), ZVoxelCoordinate(-1, -1, -1, 4, 1));
  EXPECT_THAT([&] { img.view(3, 0); }, ThrowsMessage<ZException>(StrEq(
                                         fmt::format("Invalid view of img, c:3, t:0, rgn:{}, img:{}", bad, info))));
  EXPECT_THAT([&] { img.view(0, 2); }, ThrowsMessage<ZException>(HasSubstr("c:0, t:2, rgn:")));
  // Selecting everything with -1 is no way around the check: an image without channels, or one
  // with no data at all, has nothing to view.
  EXPECT_THROW(Kelp(infoOf<std::uint8_t>(2, 2, 2, 0, 1)).view(-1, -1), ZException);
  EXPECT_THROW(Kelp().view(-1, -1), ZException);
}

TEST(Kelp, ViewPlane)
{
  const KelpInfo info = infoOf<float>(4, 3, 5, 2, 2);
  Kelp img(info);
  fillPattern<float>(img);
  const Kelp plane = img.viewPlane(3, 1, 1);
  EXPECT_EQ(plane.info().depth, 1u);
  EXPECT_EQ(plane.info().numChannels, 1u);
  EXPECT_EQ(plane.info().numTimes, 1u);
  EXPECT_EQ(plane.info().width, 4u);
  // Planes are counted through the channels: channel 1 with 5 planes each, plus z 3, is plane 8.
  // At 4 * 3 * 4 = 48 bytes per plane that is byte 384.
  EXPECT_EQ(plane.data(0), img.data(1) + (1 * 5 + 3) * 4 * 3 * sizeof(float));
  EXPECT_EQ(plane.typedData<float>(0)[5], voxelAt<float>(img, 1, 1, 3, 1, 1));

  const KelpRegion region(ZVoxelCoordinate(0, 0, 5, 0, 0), ZVoxelCoordinate(-1, -1, 6, 1, 1));
  EXPECT_THAT(
    [&] { img.viewPlane(5, 0, 0); },
    ThrowsMessage<ZException>(StrEq(fmt::format("Invalid view of img, z:5, c:0, t:0, rgn:{}, img:{}", region, info))));
  // Unlike in view(), -1 does not mean all here. A plane needs one definite z, channel and time,
  // so the negative indices are refused like the ones past the end.
  for (auto [z, c, t] : {std::array<std::int64_t, 3>{-1, 0, 0}, {0, 2, 0}, {0, 0, 2}, {0, -1, 0}}) {
    SCOPED_TRACE(fmt::format("z {} c {} t {}", z, c, t));
    EXPECT_THAT([&] { img.viewPlane(z, c, t); },
                ThrowsMessage<ZException>(HasSubstr(fmt::format("z:{}, c:{}, t:{}, rgn:", z, c, t))));
  }
}

TEST(Kelp, CropMatchesReferenceOnEveryRunShape)
{
  const KelpInfo info = infoOf<std::int32_t>(6, 5, 4, 3, 3);
  Kelp img(info);
  // The fixed seed gives the same voxels on each run. Random values make a wrongly placed run far
  // easier to spot than a pattern that repeats every 97 voxels.
  std::mt19937 rng(7);
  for (std::uint64_t t = 0; t < 3; ++t)
    for (std::uint64_t i = 0; i < info.timeVoxelNumber(); ++i)
      img.typedData<std::int32_t>(t)[i] = static_cast<std::int32_t>(rng());
  img.metaTags().add(KelpMetaTag("a", "b"));

  struct Case
  {
    const char* name;
    ZVoxelCoordinate start, end;
  };
  // The cases differ in how much of the source is contiguous: whole time points, channels, planes
  // or rows, then 3 of the 6 voxels in a row, and at last a single voxel.
  const Case cases[] = {
    {"whole image", {0, 0, 0, 0, 0}, {-1, -1, -1, -1, -1}},
    {"whole xyz, some channels and times", {0, 0, 0, 1, 1}, {6, 5, 4, 3, 2}},
    {"whole xy, some planes", {0, 0, 1, 0, 0}, {-1, -1, 3, 2, -1}},
    {"whole x, some rows", {0, 1, 0, 1, 2}, {6, 4, -1, -1, -1}},
    {"part of every row", {2, 1, 1, 0, 0}, {5, 5, 4, 3, 3}},
    {"single voxel", {5, 4, 3, 2, 2}, {6, 5, 4, 3, 3}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KelpRegion region(k.start, k.end);
    // The region goes in with its -1 ends unresolved, because crop has to resolve them itself. The
    // test resolves its own copy afterwards to get the loop limits.
    const Kelp out = img.crop(region);
    region.resolveEnd(info);
    // The loops below index the result by the region's extents, so a wrong info has to stop the
    // test here.
    ASSERT_EQ(out.info(), region.regionInfo(info));
    EXPECT_TRUE(out.ownsData());
    EXPECT_TRUE(out.metaTags().empty());
    for (std::int64_t t = 0; t < region.end.t - region.start.t; ++t)
      for (std::int64_t c = 0; c < region.end.c - region.start.c; ++c)
        for (std::int64_t z = 0; z < region.end.z - region.start.z; ++z)
          for (std::int64_t y = 0; y < region.end.y - region.start.y; ++y)
            for (std::int64_t x = 0; x < region.end.x - region.start.x; ++x)
              ASSERT_EQ(voxelAt<std::int32_t>(out, x, y, z, c, t),
                        voxelAt<std::int32_t>(img, x + region.start.x, y + region.start.y, z + region.start.z,
                                              c + region.start.c, t + region.start.t))
                << x << "," << y << "," << z << "," << c << "," << t;
  }
}

TEST(Kelp, CropOfInvalidAndOutsideRegions)
{
  const KelpInfo info = infoOf<std::uint8_t>(6, 5, 4, 1, 1);
  const Kelp img(info);
  // An x range from 2 to 2 selects nothing; that gives an empty image and not an error.
  const KelpRegion startAtEnd(ZVoxelCoordinate(2, 0, 0, 0, 0), ZVoxelCoordinate(2, -1, -1, -1, -1));
  EXPECT_TRUE(img.crop(startAtEnd).isEmpty());
  EXPECT_TRUE(img.crop(KelpRegion(ZVoxelCoordinate(-1, 0, 0, 0, 0), ZVoxelCoordinate(-1, -1, -1, -1, -1))).isEmpty());
  // These regions leave the image: x starts at 6 where the last index is 5, and y ends at 6 where
  // the extent is 5. The error text shows the region as it was passed, with its -1 ends
  // unresolved.
  for (const KelpRegion& outside : {KelpRegion(ZVoxelCoordinate(6, 0, 0, 0, 0), ZVoxelCoordinate(-1, -1, -1, -1, -1)),
                                    KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(-1, 6, -1, -1, -1))}) {
    EXPECT_THAT(
      [&] { img.crop(outside); },
      ThrowsMessage<ZException>(StrEq(fmt::format("Try to crop img <{}> with invalid region <{}>", info, outside))));
  }
}

TEST(Kelp, WrapDataBorrowsTwoTimePoints)
{
  const KelpInfo info = infoOf<std::uint16_t>(3, 2, 1, 2, 2);
  const std::uint64_t perTime = 3 * 2 * 2;
  auto memory = std::make_shared<std::vector<std::uint16_t>>(2 * perTime);
  std::iota(memory->begin(), memory->end(), 100);
  std::uint16_t* base = memory->data();

  Kelp img;
  // One contiguous buffer serves both time points, so the second block starts perTime voxels after
  // the first, which is 24 bytes for 16-bit voxels.
  img.wrapData(base, info, memory);
  EXPECT_FALSE(img.ownsData());
  ASSERT_EQ(img.numBuffers(), 2u);
  EXPECT_EQ(img.data(0), reinterpret_cast<std::uint8_t*>(base));
  EXPECT_EQ(img.data(1), reinterpret_cast<std::uint8_t*>(base) + 2 * perTime);
  // Channel 1 starts after 3 * 2 = 6 voxels, so the value is 100 + 12 + 6 = 118.
  EXPECT_EQ(voxelAt<std::uint16_t>(img, 0, 0, 0, 1, 1), 100 + perTime + 6);

  // The owner handle keeps the memory alive for the image and its views.
  memory.reset();
  // After the reset the image holds the buffer. Once img is cleared as well, the view is what
  // keeps the vector alive for the read below.
  Kelp view = img.view(1, 1);
  img.clear();
  EXPECT_EQ(view.typedData<std::uint16_t>(0)[0], 100 + perTime + 6);

  // Without an owner, nothing is freed: the caller's memory outlives the image untouched.
  std::vector<double> doubles(4 * 3 * 2, 1.5);
  {
    Kelp wrapped;
    wrapped.wrapDoubleData(doubles.data(), 4, 3, 2);
    EXPECT_EQ(wrapped.info(), KelpInfo(4, 3, 2, 1, 1, 8, VoxelFormat::Float));
    EXPECT_EQ(wrapped.sum(), 1.5 * 24);
    // The fill goes straight into the caller's vector, which must show the new value after the
    // wrapping image is gone.
    wrapped.fill(2);
  }
  EXPECT_EQ(doubles, std::vector<double>(24, 2.0));
}

TEST(Kelp, WrapBlocksBorrowsSeparateTimePoints)
{
  const KelpInfo info = infoOf<std::int32_t>(2, 2, 1, 1, 2);
  auto first = std::make_shared<std::vector<std::int32_t>>(4, 7);
  auto second = std::make_shared<std::vector<std::int32_t>>(4, -9);
  // These handles share ownership of the vector but point at its bytes, so holding a block keeps
  // the whole vector alive.
  std::vector<Kelp::Block> blocks{Kelp::Block(first, reinterpret_cast<std::uint8_t*>(first->data())),
                                  Kelp::Block(second, reinterpret_cast<std::uint8_t*>(second->data()))};

  Kelp img;
  img.wrapBlocks(blocks, info);
  EXPECT_FALSE(img.ownsData());
  EXPECT_EQ(img.data(1), reinterpret_cast<std::uint8_t*>(second->data()));
  EXPECT_EQ(img.sum(), 4 * 7 - 4 * 9);

  // Each block keeps its own owner alive; a copy is deep.
  const std::weak_ptr<std::vector<std::int32_t>> watch = second;
  // All other handles have to go, including those in the blocks list. Then img alone keeps the
  // vectors, and the weak pointer can show that clearing it frees them.
  first.reset();
  second.reset();
  blocks.clear();
  Kelp copy(img);
  img.clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(copy.ownsData());
  EXPECT_EQ(copy.typedData<std::int32_t>(1)[3], -9);

  // The list has one null block where the info asks for two time points, and it must be refused
  // when wrapping, not at the first access.
  EXPECT_THROW(img.wrapBlocks({Kelp::Block()}, info), ZException);
}

TEST(Kelp, SwapBytesKernelOnUnalignedTails)
{
  // The largest swap ends at byte 8 + 33 * 8 = 272 of 336. Since the whole buffer is compared, a
  // write before or past the range shows up as well.
  std::vector<std::uint8_t> buffer(8 * 40 + 16);
  for (std::uint64_t width : {2, 4, 8}) {
    // Running through each count from 0 to 33 covers the remainders that a swap working in larger
    // chunks would have to finish singly. Offsets 1 and 3 also move the data off its natural
    // alignment.
    for (std::uint64_t count = 0; count <= 33; ++count) {
      for (std::size_t offset : {0, 1, 3, 8}) {
        SCOPED_TRACE(fmt::format("width {} count {} offset {}", width, count, offset));
        std::iota(buffer.begin(), buffer.end(), std::uint8_t(0));
        std::vector<std::uint8_t> expected = buffer;
        for (std::uint64_t i = 0; i < count; ++i)
          std::reverse(expected.begin() + offset + i * width, expected.begin() + offset + (i + 1) * width);
        detail::swapBytesInPlace(buffer.data() + offset, count, width);
        ASSERT_EQ(buffer, expected);
      }
    }
  }
}

TEST(Kelp, ToDebugString)
{
  Kelp img(infoOf<std::uint8_t>(2, 2, 1, 1, 1));
  std::uint8_t* p = img.data(0);
  p[0] = 1, p[1] = 2, p[2] = 3, p[3] = 4;
  // The prefix of a row is time, channel, z and y. Row, plane, channel and time point each end
  // with a newline and the image adds one more, which makes five after the last row.
  EXPECT_EQ(img.toDebugString(), "start img\n0:0:0:0: 1 2\n0:0:0:1: 3 4\n\n\n\n\nend img\n");

  Kelp signedImg(infoOf<std::int8_t>(1, 1, 2, 2, 2));
  fillPattern<std::int8_t>(signedImg);
  // The lowest value checks that 8-bit voxels are printed as signed numbers and not as characters.
  signedImg.typedData<std::int8_t>(1)[3] = -128;
  EXPECT_EQ(signedImg.toDebugString(), "start img\n"
                                       "0:0:0:0: 0\n\n0:0:1:0: 1\n\n\n0:1:0:0: 2\n\n0:1:1:0: 3\n\n\n\n"
                                       "1:0:0:0: 4\n\n1:0:1:0: 5\n\n\n1:1:0:0: 6\n\n1:1:1:0: -128\n\n\n\n"
                                       "\nend img\n");

  Kelp floats(infoOf<double>(3, 1, 1, 1, 1));
  double* d = floats.typedData<double>(0);
  d[0] = 0.1, d[1] = -2.0, d[2] = 1e300;
  // Floating-point values are printed in short form: 0.1 without rounding digits and -2 without a
  // decimal point.
  EXPECT_EQ(floats.toDebugString(), "start img\n0:0:0:0: 0.1 -2 1e+300\n\n\n\n\nend img\n");
}

}  // namespace
}  // namespace vorn
