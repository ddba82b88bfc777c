/*
 * Tests boxes of voxels in x, y, z, channel and time, and the helpers built on them. A region runs
 * from start up to but not including end, and an end of -1 reaches to the extent of the image. The
 * tests check the predicates on such boxes, the image description cut down to a box, the
 * conversion of a linear index to a coordinate, the split into overlapping tiles, and the JSON
 * text that also serves in messages.
 */
#include "img/core/kelpregion.h"

#include <boost/json/value_from.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(KelpRegion, PredicatesTruthTable)
{
  // A region, the image width it is judged against, and the expected answer of each predicate.
  struct Case
  {
    const char* name;
    KelpRegion region;
    std::uint64_t width;
    bool invalid, inside, whole;
  };
  const ZVoxelCoordinate o;
  const ZVoxelCoordinate all{-1, -1, -1, -1, -1};
  // Limits x alone and leaves the other axes open, so the expected answers depend only on x and
  // the width.
  const auto x = [](std::int64_t sx, std::int64_t ex) { return KelpRegion({sx, 0, 0, 0, 0}, {ex, -1, -1, -1, -1}); };
  // The three answers are independent. isInvalid() knows no extents, so x 5..end is valid even at
  // width 5, where it is not inside. x 4..2 is invalid yet inside, as both ends lie within 10.
  // coversWholeImage() disregards time: it holds for a part of t and even for a start at the time
  // extent.
  for (const Case& c : {
         Case{"default", KelpRegion(), 6, false, true, true},
         Case{"resolved ends", KelpRegion(o, {6, 4, 3, 2, 2}), 6, false, true, true},
         Case{"x 5..5", x(5, 5), 6, true, true, false},
         Case{"x 5..end width 6", x(5, -1), 6, false, true, false},
         Case{"x 5..end width 5", x(5, -1), 5, false, false, false},
         Case{"x 4..2", x(4, 2), 10, true, true, false},
         Case{"x 0..7 width 6", x(0, 7), 6, false, false, false},
         Case{"x 0..-2", x(0, -2), 6, true, true, false},
         Case{"negative start", KelpRegion({0, -1, 0, 0, 0}, all), 6, true, false, false},
         Case{"part of t only", KelpRegion({0, 0, 0, 0, 1}, {-1, -1, -1, -1, 2}), 6, false, true, true},
         Case{"part of c", KelpRegion({0, 0, 0, 1, 0}, all), 6, false, true, false},
         Case{"t at extent", KelpRegion({0, 0, 0, 0, 2}, all), 6, false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    const KelpInfo info(c.width, 4, 3, 2, 2, 1, VoxelFormat::Unsigned);
    EXPECT_EQ(c.region.isInvalid(), c.invalid);
    EXPECT_EQ(c.region.isInside(info), c.inside);
    EXPECT_EQ(c.region.coversWholeImage(info), c.whole);
  }
}

TEST(KelpRegion, ResolveEndAndRegionInfo)
{
  KelpInfo info(10, 8, 6, 4, 3, 2, VoxelFormat::Signed);
  info.channelNames = {"c0", "c1", "c2", "c3"};
  info.timeStamps = {0.5, 1.5, 2.5};
  info.voxelSizeX = 0.25;
  info.position = {1, 2, 3};

  // With open ends filled in, the sizes are 10 - 2 = 8, 5 - 0 = 5, 6 - 1 = 5, 3 - 1 = 2 and 3 - 1
  // = 2.
  KelpRegion region({2, 0, 1, 1, 1}, {-1, 5, -1, 3, -1});
  const KelpInfo sub = region.regionInfo(info);
  EXPECT_EQ(sub.width, 8u);
  EXPECT_EQ(sub.height, 5u);
  EXPECT_EQ(sub.depth, 5u);
  EXPECT_EQ(sub.numChannels, 2u);
  EXPECT_EQ(sub.numTimes, 2u);
  EXPECT_EQ(sub.channelNames, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(sub.channelColors, (std::vector<col4>{info.channelColors[1], info.channelColors[2]}));
  EXPECT_EQ(sub.timeStamps, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(sub.voxelFormat, VoxelFormat::Signed);
  EXPECT_EQ(sub.bytesPerVoxel, 2u);
  EXPECT_EQ(sub.voxelSizeX, 0.25);
  // The position is carried over unshifted, although the region starts at x = 2 and z = 1.
  EXPECT_EQ(sub.position, info.position);

  // Done after regionInfo() so that the call above works on open ends; resolveEnd() replaces them
  // in the region itself.
  region.resolveEnd(info);
  EXPECT_EQ(region.end, ZVoxelCoordinate(10, 5, 6, 3, 3));
  EXPECT_EQ(KelpRegion().regionInfo(info), info);

  // An info read from a file may have fewer names or stamps than its extents: only existing entries are taken.
  KelpInfo short_ = info;
  short_.channelNames = {"only"};
  short_.timeStamps.clear();
  // Channels 1 and 2 are asked for but only name 0 exists, so the names come out empty while the
  // channel count stays 2.
  const KelpInfo subShort = KelpRegion({0, 0, 0, 1, 1}, {-1, -1, -1, 3, -1}).regionInfo(short_);
  EXPECT_EQ(subShort.numChannels, 2u);
  EXPECT_TRUE(subShort.channelNames.empty());
  EXPECT_TRUE(subShort.timeStamps.empty());
}

TEST(KelpRegion, IndexToCoord)
{
  const KelpInfo cube(2, 2, 2, 2, 2, 1, VoxelFormat::Unsigned);
  EXPECT_EQ(indexToCoord(0, cube), ZVoxelCoordinate());
  // A time point has 2 * 2 * 2 * 2 = 16 voxels. Division rounds down, so -1 is voxel 15 of time
  // point -1, and -17 is voxel 15 of time point -2. Time may also run past its extent, as index 32
  // does.
  EXPECT_EQ(indexToCoord(-1, cube), ZVoxelCoordinate(1, 1, 1, 1, -1));
  EXPECT_EQ(indexToCoord(32, cube), ZVoxelCoordinate(0, 0, 0, 0, 2));
  EXPECT_EQ(indexToCoord(-16, cube), ZVoxelCoordinate(0, 0, 0, 0, -1));
  EXPECT_EQ(indexToCoord(-17, cube), ZVoxelCoordinate(1, 1, 1, 1, -2));

  // x fastest; every index maps back to itself, and all but t stay inside their extents.
  const KelpInfo info(3, 2, 4, 2, 3, 1, VoxelFormat::Unsigned);
  // A time point has 48 voxels and the image 144, so this range leaves the image at both ends.
  for (std::int64_t i = -200; i <= 200; ++i) {
    const ZVoxelCoordinate p = indexToCoord(i, info);
    SCOPED_TRACE(fmt::format("{} -> {}", i, p));
    EXPECT_EQ(p.x + 3 * (p.y + 2 * (p.z + 4 * (p.c + 2 * p.t))), i);
    EXPECT_TRUE(p.x >= 0 && p.x < 3 && p.y >= 0 && p.y < 2 && p.z >= 0 && p.z < 4 && p.c >= 0 && p.c < 2);
  }

  const KelpInfo empty(3, 0, 1, 1, 1, 1, VoxelFormat::Unsigned);
  EXPECT_THAT([&] { (void)indexToCoord(0, empty); },
              ThrowsMessage<ZException>(fmt::format("Can not convert index to coord with empty img info <{}>", empty)));
  // 2^32 * 2^32 does not fit in 64 bits, so the conversion must fail even for a small index.
  const KelpInfo huge(std::uint64_t(1) << 32, std::uint64_t(1) << 32, 1, 1, 1, 1, VoxelFormat::Unsigned);
  EXPECT_THAT([&] { (void)indexToCoord(5, huge); }, ThrowsMessage<ZException>(HasSubstr("Check failed")));
}

TEST(KelpRegion, SplitIntoXYTiles)
{
  const KelpInfo info(5000, 3000, 2, 3, 2, 1, VoxelFormat::Unsigned);
  // Filled beforehand to show that the call replaces the contents of core instead of appending.
  std::vector<KelpRegion> core = {KelpRegion()};
  // The result holds the expanded tiles, core the plain ones. Width 5000 splits at 4096; the
  // overlap of 256 gives 4096 + 256 = 4352 and 4096 - 256 = 3840, cut off at the image border.
  // Channel 1 becomes the range 1..2, and time -1 keeps all time points.
  const std::vector<KelpRegion> tiles = splitIntoXYTiles(info, core, 4096, 256, 1, -1);
  EXPECT_EQ(core, (std::vector<KelpRegion>{KelpRegion({0, 0, 0, 1, 0}, {4096, 3000, -1, 2, -1}),
                                           KelpRegion({4096, 0, 0, 1, 0}, {5000, 3000, -1, 2, -1})}));
  EXPECT_EQ(tiles, (std::vector<KelpRegion>{KelpRegion({0, 0, 0, 1, 0}, {4352, 3000, -1, 2, -1}),
                                            KelpRegion({3840, 0, 0, 1, 0}, {5000, 3000, -1, 2, -1})}));

  // Row by row; the core tiles partition the image, the expanded ones grow by `expand` inside it.
  const KelpInfo small(10, 7, 1, 1, 1, 1, VoxelFormat::Unsigned);
  // Three columns by two rows give six tiles. Tile 4 is the middle of the second row: its core
  // 4..8 by 4..7 grows to 3..9 by 3..7, since y already ends at the border.
  const auto grid = splitIntoXYTiles(small, core, 4, 1, -1, 0);
  ASSERT_EQ(core.size(), 6u);
  ASSERT_EQ(grid.size(), 6u);
  EXPECT_EQ(core[1], KelpRegion({4, 0, 0, 0, 0}, {8, 4, -1, -1, 1}));
  EXPECT_EQ(core[5], KelpRegion({8, 4, 0, 0, 0}, {10, 7, -1, -1, 1}));
  EXPECT_EQ(grid[1], KelpRegion({3, 0, 0, 0, 0}, {9, 5, -1, -1, 1}));
  EXPECT_EQ(grid[4], KelpRegion({3, 3, 0, 0, 0}, {9, 7, -1, -1, 1}));
  // The core ends in x and y are real coordinates, not -1, so areas can be summed; 10 * 7 = 70 is
  // the whole image.
  std::int64_t area = 0;
  for (const KelpRegion& r : core)
    area += (r.end.x - r.start.x) * (r.end.y - r.start.y);
  EXPECT_EQ(area, 70);

  EXPECT_TRUE(splitIntoXYTiles(KelpInfo(0, 7, 1, 1, 1, 1, VoxelFormat::Unsigned), core, 4, 1, -1, -1).empty());
  EXPECT_TRUE(core.empty());
  // The overlap must be strictly smaller than the tile size, so the equal value 4 is refused too.
  for (std::uint64_t expand : {4u, 5u})
    EXPECT_THAT([&] { (void)splitIntoXYTiles(small, core, 4, expand, -1, -1); },
                ThrowsMessage<ZException>(HasSubstr("Check failed: expand < tileSize")));
}

TEST(KelpRegion, JsonAndMessageText)
{
  EXPECT_EQ(toJsonString(KelpRegion()), R"({"start":[0,0,0,0,0],"end":[-1,-1,-1,-1,-1]})");
  const KelpRegion r({1, 2, 3, 4, 5}, {6, 7, 8, -1, 10});
  EXPECT_EQ(fmt::format("<{}>", r), R"(<{"start":[1,2,3,4,5],"end":[6,7,8,-1,10]}>)");
  const boost::json::value jv = boost::json::value_from(r);
  // Coordinates are stored as signed numbers, the kind that can also carry the -1 of an open end.
  EXPECT_TRUE(jv.at("start").at(0).is_int64());
}

}  // namespace
}  // namespace vorn
