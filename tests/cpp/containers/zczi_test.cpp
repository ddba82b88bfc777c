/*
 * Checks the CZI reader from its smallest parts up to whole files. The first tests build directory
 * entries, tiles and XML in memory and check the tile records, the spatial index and the metadata
 * parser; the index is compared with a plain scan of the same list. The CziFiles tests share one
 * set of files, written once by an embedded Python script, and go through dumpSegments,
 * readImgInfos, sub-blocks and full reads. Parsed structures stay in a process-wide cache, so a
 * test that expects a message from the parse has to clear it first.
 */
#include "img/containers/zczi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/containers/kelpzeissczi.h"
#include "img/containers/zczitext.h"
#include "img/core/kelp.h"
#include "img/core/kelpmetatag.h"
#include "img/core/zexception.h"
#include "img/io/kelpio.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Identifiers and tile records ----

std::array<char, 16> id(std::string_view text)
{
  // Value initialisation pads the rest with zeros. The copy has no bound of its own, so the text
  // must have at most 16 characters.
  std::array<char, 16> a{};
  std::copy(text.begin(), text.end(), a.begin());
  return a;
}

// An X right after ZISRAWFILE makes the text longer, so it no longer matches. ZISRAWDIRECTORY
// already fills 15 bytes, so the X behind it is the sixteenth byte and is not compared.
TEST(CziIdentifier, ComparesAsTextOverFifteenBytes)
{
  EXPECT_TRUE(cziIdentifierIs(id("ZISRAWFILE"), "ZISRAWFILE"));
  EXPECT_FALSE(cziIdentifierIs(id("ZISRAWFILEX"), "ZISRAWFILE"));
  EXPECT_FALSE(cziIdentifierIs(id("ZISRAWFIL"), "ZISRAWFILE"));
  EXPECT_TRUE(cziIdentifierIs(id("ZISRAWDIRECTORYX"), "ZISRAWDIRECTORY"));
  EXPECT_FALSE(cziIdentifierIs(id("ZISRAWDIRECTORX"), "ZISRAWDIRECTORY"));
  EXPECT_TRUE(cziIdentifierIs(id("DELETED"), "DELETED"));
}

// Builds one axis of an entry. The name must fit the dimension field; size counts voxels at full
// resolution and stored those kept in the tile, so a pyramid tile has stored below size.
CziDimensionEntry dimension(std::string_view name, std::int32_t start, std::int32_t size, std::int32_t stored)
{
  CziDimensionEntry d;
  std::copy(name.begin(), name.end(), d.dimension.begin());
  d.start = start;
  d.size = size;
  d.storedSize = stored;
  return d;
}

CziDirectoryEntry entry(std::vector<CziDimensionEntry> dims, std::uint8_t pyramid = 0, std::int32_t pixelType = 0)
{
  CziDirectoryEntry e;
  e.schemaType = {'D', 'V'};
  e.pixelType = pixelType;
  e.pyramidType = pyramid;
  // Taken before the move on the next line, which leaves dims without its elements.
  e.dimensionCount = static_cast<std::int32_t>(dims.size());
  e.dimensions = std::move(dims);
  return e;
}

// One entry and the tile it must give. For an entry that is dropped (kept is false) ratio and
// order are not compared, so 0 and an empty text stand there.
struct TileCase
{
  const char* name;
  CziDirectoryEntry entry;
  bool kept;
  std::int64_t ratio;
  const char* order;
};

class CziTileRecord : public ::testing::TestWithParam<TileCase>
{};

TEST_P(CziTileRecord, FollowsTheEntry)
{
  const TileCase& c = GetParam();
  CziTile tile;
  CziDirectoryFacts facts;
  // Asserted, because the values compared below mean something only if the entry was kept as the
  // case expects.
  ASSERT_EQ(cziTileFromEntry(c.entry, tile, facts), c.kept);
  if (!c.kept)
    return;
  EXPECT_EQ(tile.ratio, c.ratio);
  EXPECT_EQ(tile.dimensionOrder, c.order);
}

// In the expected orders, unnamed T, C and Z follow the named axes in that sequence, and a missing
// Y goes behind a leading X but ahead of a leading C. Ratios are rounded: 24 / 10 = 2.4 gives 2,
// which agrees with 20 / 10 in y. A pyramid entry of 100 / 80 = 1.25 rounds to 1 and is dropped,
// as is a full-resolution entry stored smaller than its size. A zero size drops the entry even on
// the otherwise ignored axis M.
INSTANTIATE_TEST_SUITE_P(
  Entries, CziTileRecord,
  ::testing::Values(
    TileCase{"XYC", entry({dimension("X", 0, 8, 8), dimension("Y", 0, 8, 8), dimension("C", 0, 1, 1)}), true, 1,
             "XYCTZ"},
    TileCase{"XC", entry({dimension("X", 0, 8, 8), dimension("C", 0, 1, 1)}), true, 1, "XYCTZ"},
    TileCase{"CX", entry({dimension("C", 0, 1, 1), dimension("X", 0, 8, 8)}), true, 1, "YCXTZ"},
    TileCase{"NoXY", entry({dimension("Z", 0, 2, 2)}), true, 1, "XYZTC"},
    TileCase{"RatioRounded", entry({dimension("X", 0, 24, 10), dimension("Y", 0, 20, 10)}, 1), true, 2, "XYTCZ"},
    TileCase{"OtherIgnored", entry({dimension("X", 0, 8, 8), dimension("M", 0, 3, 3), dimension(" Y", 0, 8, 8)}), true,
             1, "XYTCZ"},
    TileCase{"ZeroSize", entry({dimension("X", 0, 8, 8), dimension("M", 0, 0, 0)}), false, 0, ""},
    TileCase{"ZeroStored", entry({dimension("X", 0, 8, 0)}), false, 0, ""},
    TileCase{"FullResolutionStoredSmaller", entry({dimension("X", 0, 8, 4)}), false, 0, ""},
    TileCase{"PyramidRatioOne", entry({dimension("X", 0, 100, 80)}, 2), false, 0, ""}),
  [](const auto& info) { return info.param.name; });

TEST(CziTileRecord, BreaksOfTheEntryRules)
{
  CziTile tile;
  CziDirectoryFacts facts;
  // The x ratio is 1024 / 256 = 4 and the y ratio 1024 / 512 = 2, and a tile can belong to one
  // level only.
  EXPECT_EQ(messageOf([&] {
              cziTileFromEntry(entry({dimension("X", 0, 1024, 256), dimension("Y", 0, 1024, 512)}, 1), tile, facts);
            }),
            "level does not match");
  // A tile may span a single position on these axes, so a size of 2 is an error and not a reason
  // to drop the entry.
  const std::pair<const char*, const char*> single[] = {{"R", "multiple rotations in one tile"},
                                                        {"S", "multiple scenes in one tile"},
                                                        {"I", "multiple illuminations in one tile"},
                                                        {"H", "multiple phases in one tile"},
                                                        {"V", "multiple views in one tile"}};
  for (const auto& [name, message] : single)
    EXPECT_EQ(messageOf([&] { cziTileFromEntry(entry({dimension(name, 0, 2, 2)}), tile, facts); }), message);
  // With size 1 the start becomes the tile's position: scene 3 and view 2. The entry names no x,
  // so start.x holds the marker kCziUnnamed.
  ASSERT_TRUE(cziTileFromEntry(entry({dimension("S", 3, 1, 1), dimension("V", 2, 1, 1)}), tile, facts));
  EXPECT_EQ(std::make_pair(tile.scene, tile.view), std::make_pair(3, 2));
  EXPECT_EQ(tile.start.x, kCziUnnamed);
  EXPECT_FALSE(facts.has3dTiles);

  // The facts accumulate over the entries passed with the same object. This one sets has3dTiles
  // through its z size of 2 and ties channel 1 to pixel type 0, which the next call contradicts
  // with type 1.
  ASSERT_TRUE(cziTileFromEntry(entry({dimension("C", 1, 1, 1), dimension("Z", 0, 2, 2)}, 0, 0), tile, facts));
  EXPECT_TRUE(facts.has3dTiles);
  EXPECT_EQ(messageOf([&] { cziTileFromEntry(entry({dimension("C", 1, 1, 1)}, 0, 1), tile, facts); }),
            "inconsistent czi channel pixel type");
}

// ---- Tile index ----

CziTile placed(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t ratio = 1,
               std::int64_t c = 0, std::int64_t z = 0, std::int64_t depth = 1)
{
  CziTile t;
  t.ratio = ratio;
  t.start = {x, y, z, c, 0};
  t.size = {w, h, depth, 1, 1};
  return t;
}

// What a read keeps without an index: the tiles of the level whose boxes meet the box on every
// axis, in list order.
std::vector<const CziTile*> scanned(const std::vector<CziTile>& tiles, std::int64_t level, const KelpRegion& box)
{
  std::vector<const CziTile*> out;
  for (const CziTile& t : tiles) {
    bool meets = t.ratio == level;
    for (int d = 0; d < 5; ++d) {
      const auto dim = static_cast<Dimension>(d);
      meets = meets && t.start[dim] < box.end[dim] && t.start[dim] + t.size[dim] > box.start[dim];
    }
    if (meets)
      out.push_back(&t);
  }
  return out;
}

struct IndexCase
{
  const char* name;
  std::vector<CziTile> tiles;
};

std::vector<IndexCase> indexCases()
{
  std::vector<IndexCase> cases;
  // A 30 x 20 grid of 7 x 5 tiles in two channels with holes, then tiles straddling the grid lines
  // (overlapping four tiles each) and, last in the list, one tile over the whole mosaic.
  IndexCase mosaic{"mosaic with holes, overlaps and a cover", {}};
  // Leaves out about one tile in eleven: position (0, 0) is a hole in channel 0 (0 % 11) but
  // present in channel 1 (1 % 11).
  for (std::int64_t c = 0; c < 2; ++c)
    for (std::int64_t gy = 0; gy < 20; ++gy)
      for (std::int64_t gx = 0; gx < 30; ++gx)
        if ((gx * 7 + gy * 3 + c) % 11 != 0)
          mosaic.tiles.push_back(placed(gx * 7, gy * 5, 7, 5, 1, c));
  // The first of these covers x 3 to 10 and y 2 to 7 and so crosses the lines at x = 7 and y = 5.
  // The factors 29 and 19 keep them within the 210 x 100 mosaic.
  for (std::int64_t k = 0; k < 40; ++k)
    mosaic.tiles.push_back(placed(3 + 7 * (k % 29), 2 + 5 * (k % 19), 7, 5, 1, k % 2));
  // 30 * 7 by 20 * 5 voxels, in channel 0 by default. Being last in the list, it shows whether the
  // index restores list order for a tile found in many places.
  mosaic.tiles.push_back(placed(0, 0, 210, 100));
  cases.push_back(std::move(mosaic));
  // Levels 1, 2 and 4 of one plane, starts below 0 at the coarser levels, tiles of mixed sizes.
  IndexCase pyramid{"pyramid levels with negative starts", {}};
  for (std::int64_t gy = 0; gy < 12; ++gy)
    for (std::int64_t gx = 0; gx < 12; ++gx) {
      // Every third tile is 40 wide on a pitch of 16 and so reaches into the next two columns.
      pyramid.tiles.push_back(placed(gx * 16, gy * 16, gx % 3 == 0 ? 40 : 16, 16));
      pyramid.tiles.push_back(placed(gx * 32 - 8, gy * 32 - 8, 32, 32, 2));
    }
  pyramid.tiles.push_back(placed(-16, -16, 256, 256, 4));
  cases.push_back(std::move(pyramid));
  // Two tiles a billion voxels apart (the grid cannot have a cell per tile width), and stacks of
  // tiles at one place in z, several planes deep.
  IndexCase sparse{"far apart, stacked in z", {}};
  sparse.tiles.push_back(placed(0, 0, 10, 10));
  // The depth alternates between 1 and 2, so the tile at z = 1 covers planes 1 and 2 and overlaps
  // the one at z = 2.
  for (std::int64_t z = 0; z < 6; ++z)
    sparse.tiles.push_back(placed(1'000'000'000, 3, 10, 10, 1, 0, z, z % 2 + 1));
  // Close to the first tile in space but last in the list, with the distant stack between them.
  sparse.tiles.push_back(placed(5, 5, 10, 10));
  cases.push_back(std::move(sparse));
  return cases;
}

// The index keeps exactly what a scan of the list keeps, in the same order, for boxes inside,
// across and outside the tiles, empty boxes (start == end) included.
TEST(CziTileIndex, KeepsWhatAScanOfTheListKeepsInListOrder)
{
  for (const IndexCase& k : indexCases()) {
    SCOPED_TRACE(k.name);
    // The index is given the list again at each query, so k.tiles has to stay unchanged while it
    // is in use.
    const CziTileIndex index(k.tiles);
    EXPECT_EQ(index.size(), k.tiles.size());
    // One span serves both axes. It starts at 0, so it includes the origin even if no tile does.
    std::int64_t lo = 0, hi = 0;
    for (const CziTile& t : k.tiles) {
      lo = std::min({lo, t.start.x, t.start.y});
      hi = std::max({hi, t.start.x + t.size.x, t.start.y + t.size.y});
    }
    // The same seed for each case makes a failing box reproducible.
    std::uint32_t state = 17;
    const auto next = [&](std::int64_t n) {  // a fixed sequence (a linear congruential generator)
      // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
      state = state * 1664525u + 1013904223u;
      // Drops the low 8 bits, which repeat after short periods in such a generator. That leaves 24
      // bits, so n must be positive and values from 2^24 up cannot occur.
      return static_cast<std::int64_t>(state >> 8) % n;
    };
    std::size_t found = 0;
    for (int i = 0; i < 3000; ++i) {
      // Every other box near a tile of the list (its start, or a little before or after), the
      // others anywhere over the tiles' span and a little beyond; some are empty.
      const CziTile& near = k.tiles[static_cast<std::size_t>(next(static_cast<std::int64_t>(k.tiles.size())))];
      KelpRegion box;
      for (const auto axis : {&ZVoxelCoordinate::x, &ZVoxelCoordinate::y}) {
        // Near a tile 10 wide that starts at 0, the box starts from -4 to 13. Elsewhere the range
        // is capped at 2^20 to stay below the 24 bits that next can give, so the tiles a billion
        // voxels away are reached through the first branch.
        const std::int64_t a = i % 2 == 0 ? near.start.*axis - 4 + next(near.size.*axis + 8)
                                          : lo - 5 + next(std::min<std::int64_t>(hi - lo + 10, 1 << 20));
        // Every thirteenth box is empty; of the others, those with i divisible by 3 are 1 to 6
        // voxels long and the rest 1 to 60.
        const std::int64_t extent = i % 13 == 0 ? 0 : 1 + next(i % 3 == 0 ? 6 : 60);
        box.start.*axis = a;
        box.end.*axis = a + extent;
      }
      box.start.z = next(4);
      box.end.z = box.start.z + 1 + next(3);
      box.start.c = next(2);
      box.end.c = box.start.c + 1 + next(2);
      box.start.t = 0;
      box.end.t = 1;
      for (const std::int64_t level : index.levels()) {
        const std::vector<const CziTile*> expected = scanned(k.tiles, level, box);
        // Compares pointers, so the same tiles of this very list must come back in the same order.
        // The assertion stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(index.meeting(k.tiles, level, box), expected) << fmt::format("{} at level {}", box, level);
        found += expected.size();
      }
    }
    // Without this the test would also pass if the boxes missed the tiles and both sides were
    // empty.
    EXPECT_GT(found, 500u);  // the boxes do meet tiles
    // tilesAt must equal a scan with a box that encloses all the tiles of the three cases.
    for (const std::int64_t level : index.levels())
      EXPECT_EQ(index.tilesAt(k.tiles, level), scanned(k.tiles, level,
                                                       KelpRegion({-1'000'000'000, -1'000'000'000, -100, -100, -100},
                                                                  {2'000'000'000, 2'000'000'000, 100, 100, 100})));
  }
}

// The index must choose the same level as cziLevel does from the plain list, including for
// requests such as 3 or 5 that no tile has as its ratio.
TEST(CziTileIndex, ChoosesTheLevelAsCziLevel)
{
  for (const IndexCase& k : indexCases()) {
    const CziTileIndex index(k.tiles);
    for (const std::uint64_t x : {1, 2, 3, 4, 5, 8})
      for (const std::uint64_t y : {1, 2, 4, 7})
        EXPECT_EQ(index.level(x, y), cziLevel(k.tiles, x, y)) << k.name << " " << x << " " << y;
  }
  // Without full-resolution tiles a request for ratio 1 falls back to the finest level there is, 2
  // and not the 4 listed first. An empty list answers 1.
  const std::vector<CziTile> coarse = {placed(0, 0, 8, 8, 4), placed(0, 0, 8, 8, 2)};
  EXPECT_EQ(CziTileIndex(coarse).level(1, 1), 2);
  EXPECT_EQ(CziTileIndex(std::vector<CziTile>{}).level(3, 3), 1);
  // A pyramid entry without x or y has level 0, which fails every read of its scene.
  const std::vector<CziTile> unleveled = {placed(0, 0, 8, 8), placed(0, 0, 8, 8, 0)};
  EXPECT_THAT(messageOf([&] { CziTileIndex(unleveled).level(1, 1); }), HasSubstr("Check failed"));
  // An index answers for the list it indexed only.
  EXPECT_THAT(messageOf([&] { CziTileIndex(unleveled).meeting(std::vector<CziTile>(3), 1, KelpRegion()); }),
              HasSubstr("Check failed"));
}

// ---- Metadata ----

TEST(CziColor, ParsesHexadecimalColoursOnly)
{
  col4 c;
  EXPECT_TRUE(parseCziColor("#FF00FF00", c));
  EXPECT_EQ(c, (col4{0, 255, 0, 255}));
  EXPECT_TRUE(parseCziColor("0a0B0c", c));
  EXPECT_EQ(c, (col4{10, 11, 12, 255}));
  test::LogCapture log;
  EXPECT_FALSE(parseCziColor("#GGHHII", c));
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "can not parse czi channel color GGHHII"));
  EXPECT_FALSE(parseCziColor("red", c));
  EXPECT_FALSE(parseCziColor("#FFF", c));
  // The one record is from GGHHII, which has a valid length but bad digits; a text of the wrong
  // length is refused silently.
  EXPECT_EQ(log.records().size(), 1u);
}

// The document mixes valid values with decoys: channels outside Metadata, a repeated colour, a
// scene nested in a scene, a distance with an unknown Id and a second Metadata element. Each
// expectation below shows which of them count.
TEST(CziMetadata, ReadsOnlyItsPathsAndResumesAfterABadScenePosition)
{
  CziParse p;
  parseCziMetadata(R"(<?xml version="1.0"?><Doc><Channels><Channel Name="not me"/></Channels><Metadata>
      <Information><Image><Dimensions>
        <Channels><Channel Name="a"><PixelType>Gray16</PixelType><Color>#00FF00</Color></Channel>
                  <Channel><PixelType>Gray8</PixelType><Color>#0000FF</Color><Color>#FF0000</Color></Channel></Channels>
        <S><Scenes><Scene><CenterPosition>1,2</CenterPosition></Scene>
                   <Scene><CenterPosition>1;2</CenterPosition><Scene><CenterPosition>7,8</CenterPosition></Scene></Scene>
                   <Scene><CenterPosition>3,4</CenterPosition></Scene></Scenes></S>
      </Dimensions></Image></Information>
      <Scaling><Items><Distance Id="X"><Value>1e-6</Value></Distance><Distance Id="Q"><Value>no</Value></Distance>
                      <Distance Id="Y"><Value>2e-6</Value></Distance></Items></Scaling>
      <DisplaySetting><Channels><Channel Name="d0"/><Channel Name="d1"/></Channels></DisplaySetting>
    </Metadata><Metadata><Scaling><Items><Distance/></Items></Scaling></Metadata></Doc>)",
                   p);
  // The second channel has no name of its own and takes "d1", the display setting at the same
  // index. The first keeps "a" over "d0".
  EXPECT_THAT(p.channelNames, ElementsAre("a", "d1"));
  // Of the two colours in the second channel the later one, red, wins.
  EXPECT_THAT(p.channelColors, ElementsAre(col4{0, 255, 0, 255}, col4{255, 0, 0, 255}));
  EXPECT_THAT(p.channelPixelTypes, ElementsAre(1, 0));
  EXPECT_TRUE(p.separateChannels);
  // "1;2" is not a position, so that scene adds none, and neither does the scene nested in it;
  // reading resumes with the next sibling, 3,4.
  EXPECT_THAT(p.sceneCenterX, ElementsAre(1.0, 3.0));
  EXPECT_TRUE(p.hasScenePositions);
  EXPECT_TRUE(p.hasVoxelSize);
  // The file gives metres and the parse holds micrometres, so 1e-6 becomes 1. No distance names Z,
  // which therefore stays at 1.
  EXPECT_DOUBLE_EQ(p.voxelSizeX, 1.0);
  EXPECT_DOUBLE_EQ(p.voxelSizeY, 2.0);
  EXPECT_EQ(p.voxelSizeZ, 1.0);

  CziParse colour;
  parseCziMetadata("<Metadata><Information><Image><Dimensions><Channels><Channel><PixelType>Bgr24</PixelType>"
                   "</Channel><Channel><PixelType>bgr24</PixelType></Channel></Channels></Dimensions></Image>"
                   "</Information></Metadata>",
                   colour);
  // The two pixel types differ only in the case of one letter, and the channels are still marked
  // as separate.
  EXPECT_TRUE(colour.separateChannels);
  CziParse none;
  parseCziMetadata("<Other/>", none);
  EXPECT_FALSE(none.hasChannelInfo || none.hasVoxelSize || none.separateChannels);
}

// ---- Files made by the fixture writer ----

// Every file of these tests, written once by one run of the fixture writer.
constexpr const char* kFixtures = R"PY(
import os, sys
sys.path.insert(0, os.path.join(sys.argv[2], 'tests', 'python'))
from czifixtures import *
import numpy as np
out = sys.argv[1]
def w(name, tiles, **kw):
    write_czi(os.path.join(out, name), tiles, **kw)
xy = [('X', 0, 4, 4), ('Y', 0, 2, 2)]
w('minimal.czi', [Tile(xy, bytes(range(8)), metadata=b'<m/>')], xml='<M/>')
label = czi_bytes([Tile(xy, bytes(8))])[0]
atts = [Attachment('TimeStamps', timestamps([0, 0.5])),
        Attachment('EventList', events([(1.5, 1, 'faster'), (2.0, 9, 'odd')])),
        Attachment('FocusPositions', focus_positions([1.25, -2])),
        Attachment('Experiment', b'<Experiment/>'), Attachment('Label', label), Attachment('Other', b'xyz', schema=b'B2')]
odd = Tile([('X', 0, 4, 4), ('Y', 0, 2, 2), ('ABCD', 0, 1, 1, 0.1)], bytes(8), compression=5, pyramid=3)
w('attachments.czi', [Tile(xy, bytes(8)), odd], attachments=atts, deleted=1)
w('pending.czi', [Tile(xy, bytes(8))], update_pending=1)
w('unknown-pixel.czi', [Tile(xy, bytes(8), pixel_type=7)])
nested = czi_bytes([Tile(xy, bytes(8))])[0]
for _ in range(10):
    nested = czi_bytes([Tile(xy, bytes(8))], attachments=[Attachment('Label', nested)])[0]
open(os.path.join(out, 'nested.czi'), 'wb').write(nested)
a = np.arange(3 * 4 * 5, dtype=np.uint8).reshape(3, 4, 5)
w('missing.czi', [Tile(plane_dims(0, 0, 5, 4, c=c), a[c].tobytes()) for c in range(3)] +
                 [Tile(plane_dims(5, 0, 5, 4, c=c), a[c].tobytes()) for c in (0, 2)])
b = np.arange(2 * 6 * 16, dtype=np.uint8).reshape(2, 6, 16)
w('mixed.czi', [Tile(plane_dims(x, 0, 8, 6, c=0), np.ascontiguousarray(b[0, :, x:x + 8]).tobytes()) for x in (0, 8)] +
               [Tile(plane_dims(0, 0, 16, 6, c=1), b[1].tobytes())])
g = (np.arange(16 * 24).reshape(16, 24) % 251).astype(np.uint8)
w('jpeg.czi', [Tile(plane_dims(0, 0, 24, 16, c=c), jpeg_bytes(g), compression=1) for c in range(3)])
w('pyramid.czi', [Tile(plane_dims(0, 0, 8, 8), bytes(64)),
                  Tile(plane_dims(0, 0, 8, 8, stored=(4, 4)), bytes(16), pyramid=1)])
open(os.path.join(out, 'short.czi'), 'wb').write(czi_bytes([Tile(xy, bytes(8))])[0][:543])
# Each codec, with the planar voxels (c, z, y, x) it must decode to in <name>.raw.
import io
from PIL import Image
r = np.random.default_rng(4)
grey = r.integers(0, 65535, (20, 36), dtype=np.uint16)
rgb = r.integers(0, 255, (20, 36, 3), dtype=np.uint8)
big = r.integers(0, 255, (64, 96), dtype=np.uint8)
png = io.BytesIO()
Image.fromarray(rgb).save(png, format='PNG')
def expect(name, a):
    np.ascontiguousarray(a).tofile(os.path.join(out, name + '.raw'))
w('lzw.czi', [Tile(plane_dims(0, 0, 36, 20), lzw_bytes(grey.tobytes()), pixel_type=1, compression=2)])
expect('lzw.czi', grey)
w('jxr.czi', [Tile(plane_dims(0, 0, 36, 20), jxr_bytes(grey), pixel_type=1, compression=4)])
expect('jxr.czi', grey)
w('png.czi', [Tile(plane_dims(0, 0, 36, 20), png.getvalue(), pixel_type=3, compression=5)])
expect('png.czi', np.moveaxis(rgb, -1, 0))
w('bgr.czi', [Tile(plane_dims(0, 0, 36, 20), rgb[..., ::-1].tobytes(), pixel_type=3)])
expect('bgr.czi', np.moveaxis(rgb, -1, 0))
w('mosaic.czi', [Tile(plane_dims(x, y, 12, 8), np.ascontiguousarray(big[y:y + 8, x:x + 12]).tobytes())
                 for y in range(0, 64, 8) for x in range(0, 96, 12)])
expect('mosaic.czi', big)
# A mosaic whose first tile does not decode while the others do.
w('badtile.czi', [Tile(plane_dims(0, 0, 12, 8), b'not a jpeg stream', compression=1)] +
                 [Tile(plane_dims(x, y, 12, 8), np.ascontiguousarray(big[y:y + 8, x:x + 12]).tobytes())
                  for y in range(0, 64, 8) for x in range(0, 96, 12) if x or y])
)PY";

// Runs the Python script once before the first test of the suite and removes the directory handle
// after the last. The tests share the files, so a test must not change them.
class CziFiles : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_dir = std::make_unique<test::ScratchDir>("czi_fixtures");
    // The script takes the output directory as its first argument and the source tree, where it
    // finds the czifixtures module, as its second.
    test::runPython(*s_dir, kFixtures, {s_dir->file(""), VORN_TEST_SOURCE_DIR});
  }
  static void TearDownTestSuite() { s_dir.reset(); }
  static QString file(const std::string& name) { return QString::fromStdString(s_dir->file(name)); }

  // Set only between SetUpTestSuite and TearDownTestSuite, so file() must not be called outside a
  // running test.
  static std::unique_ptr<test::ScratchDir> s_dir;
};

std::unique_ptr<test::ScratchDir> CziFiles::s_dir;

// getline drops the newline and yields nothing after a final one, so an empty last element means
// that the text ends with a blank line.
std::vector<std::string> lines(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST_F(CziFiles, AMinimalFileRendersOneBlockPerSegment)
{
  // Blocks appear in file order: metadata at 544, the sub-block at 864, the directory at 1184. The
  // attachment directory position is 0, and no block is printed for one. The sub-block's entry is
  // printed twice, once in its own segment and once in the directory.
  const std::vector<std::string> expected = {
    "",
    "FileHeaderSegment",
    "Major: 1",
    "Minor: 0",
    "PrimaryFileGuid: 00010203-0405-0607-0809-0a0b0c0d0e0f",
    "FileGuid: 10111213-1415-1617-1819-1a1b1c1d1e1f",
    "FilePart: 0",
    "DirectoryPosition: 1184",
    "MetadataPosition: 544",
    "UpdatePending: false",
    "AttachmentDirectoryPosition: 0",
    "",
    "MetadataSegment",
    "XmlSize: 4",
    "AttachmentSize: 0",
    "XML: <M/>",
    "",
    "SubBlockSegment",
    "MetadataSize: 4",
    "AttachmentSize: 0",
    "DataSize: 8",
    "SchemaType: DV",
    "PixelType: Gray8",
    "FilePosition: 864",
    "FilePart: 0",
    "Compression: Uncompressed",
    "PyramidType: None",
    "DimensionCount: 2",
    "Dimension: X; Start: 0; Size: 4; StartCoordinate: 0; StoredSize: 4",
    "Dimension: Y; Start: 0; Size: 2; StartCoordinate: 0; StoredSize: 2",
    "Metadata: <m/>",
    "",
    "SubBlockDirectorySegment",
    "EntryCount: 1",
    "Entry 0:",
    "SchemaType: DV",
    "PixelType: Gray8",
    "FilePosition: 864",
    "FilePart: 0",
    "Compression: Uncompressed",
    "PyramidType: None",
    "DimensionCount: 2",
    "Dimension: X; Start: 0; Size: 4; StartCoordinate: 0; StoredSize: 4",
    "Dimension: Y; Start: 0; Size: 2; StartCoordinate: 0; StoredSize: 2",
    "",
  };
  const std::string text = dumpSegments(file("minimal.czi"));
  EXPECT_EQ(lines(text), expected);
  EXPECT_EQ(text.back(), '\n');

  // The same text is the "metadata" tag of reads and of readMetaTags.
  KelpZeissCZI format;
  KelpMetaTags tags;
  // Scene 3 does not exist in this file, and the call still delivers the tag, stored under the key
  // of the whole image.
  format.readMetaTags(file("minimal.czi"), tags, 3);
  ASSERT_EQ(tags.find(kWholeImageKey).size(), 1u);
  const KelpMetaTag& tag = tags.find(kWholeImageKey).front();
  EXPECT_EQ(tag.m_name, "metadata");
  // The count includes the terminating zero, which is left off for the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag.dataArray()), tag.m_count - 1), text);
  const Kelp img(file("minimal.czi"));
  ASSERT_EQ(img.metaTags().find(kWholeImageKey).size(), 1u);
  const KelpMetaTag& read = img.metaTags().find(kWholeImageKey).front();
  EXPECT_EQ(read.m_count, text.size() + 1);
  // The read's tag views the rendering, its own copy of it is not made.
  EXPECT_TRUE(read.m_data.isShared());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.dataArray()), read.m_count), text + '\0');
}

TEST_F(CziFiles, AttachmentsNestedFilesAndUnknownValuesRender)
{
  const std::vector<std::string> text = lines(dumpSegments(file("attachments.czi")));
  // Compares whole lines including indentation, so the lines with four leading spaces can come
  // only from the CZI file nested in the Label attachment.
  const auto has = [&](const std::string& line) { return std::find(text.begin(), text.end(), line) != text.end(); };
  // The time stamps take 8 bytes plus two doubles of 8, hence DataSize 24. Codes without a name
  // are printed with their number; compression 5 is one of them, although the tile in png.czi
  // carries the same code and decodes. The last attachment has another schema and gets a notice in
  // place of its data.
  for (const char* line : {"Deleted Segment",
                           "Compression: Unknown (5)",
                           "PyramidType: Unknown (3)",
                           "Dimension: ABCD; Start: 0; Size: 1; StartCoordinate: 0.1; StoredSize: 1",
                           "AttachmentSegment",
                           "DataSize: 24",
                           "Name: TimeStamps",
                           "ContentFileType: CZTIMS",
                           "ContentGuid: 00010203-0405-0607-0809-0a0b0c0d0e0f",
                           "NumberTimeStamps: 2",
                           "TimeStamps (s): 0 0.5",
                           "NumberEvents: 2",
                           "Time (s): 1.5",
                           "EventType: The time interval has changed",
                           "DescriptionSize: 6",
                           "Description: faster",
                           "EventType: Unknown Type (9)",
                           "NumberPositions: 2",
                           "Positions (um): 1.25 -2",
                           "Data: <Experiment/>",
                           "    FileHeaderSegment",
                           "    Dimension: X; Start: 0; Size: 4; StartCoordinate: 0; StoredSize: 4",
                           "Not Supported Attachment Entry Schema Type",
                           "AttachmentDirectorySegment",
                           "EntryCount: 6",
                           "Entry 5:"})
    EXPECT_TRUE(has(line)) << line;
  EXPECT_FALSE(has("UpdatePending: true"));
  // A pending update does not stop the rendering, whereas parseCzi refuses such a file.
  EXPECT_THAT(lines(dumpSegments(file("pending.czi"))), ::testing::Contains("UpdatePending: true"));
}

TEST_F(CziFiles, RenderingFailures)
{
  EXPECT_EQ(messageOf([&] { dumpSegments(file("none.czi")); }), "File does not exist");
  // An existing directory gets the same message as a missing file.
  EXPECT_EQ(messageOf([&] { dumpSegments(QString::fromStdString(std::filesystem::temp_directory_path().string())); }),
            "File does not exist");
  // Cut to 543 bytes, one short of offset 544, where the segment after the header would begin.
  EXPECT_EQ(messageOf([&] { dumpSegments(file("short.czi")); }), "Invalid CZI file");
  // An unknown pixel type ends the rendering, unlike an unknown compression or pyramid type.
  EXPECT_EQ(messageOf([&] { dumpSegments(file("unknown-pixel.czi")); }), "Unknown Pixel Type");
}

TEST_F(CziFiles, LabelFilesNestDeeperThanTheCapAreNotRendered)
{
  test::LogCapture log;
  const std::vector<std::string> text = lines(dumpSegments(file("nested.czi")));
  // Each nesting level indents by four spaces. The fixture wraps a file ten times, which must
  // remain more than the cap, or the missing deeper header and the warning would prove nothing.
  const std::string deepest(4 * kMaxCziNestedFiles, ' ');
  EXPECT_THAT(text, ::testing::Contains(deepest + "FileHeaderSegment"));
  EXPECT_THAT(text, ::testing::Not(::testing::Contains(deepest + "    FileHeaderSegment")));
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "is not rendered"));
}

TEST_F(CziFiles, LogsOfMissingTilesAndOfRegionsThatMixTiles)
{
  test::LogCapture log;
  // Opens verbose level 1, at which the two info messages are logged; it is set back to 0 after
  // the last read that needs it.
  FLAGS_v = 1;
  KelpSubBlockLists lists;
  const std::vector<KelpInfo> infos = Kelp::readImgInfos(file("missing.czi"), &lists);
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "scene 0 has missing tiles"));
  // One sub-block per tile position: x = 0 with three channels and x = 5, where channel 1 has no
  // tile.
  ASSERT_EQ(lists.at(0).size(), 2u);

  // The region matches a tile of channel 0 exactly but cuts the 16 wide tile of channel 1 in half,
  // which triggers both messages.
  const Kelp part(file("mixed.czi"), KelpRegion({0, 0, 0, 0, 0}, {8, -1, -1, -1, -1}));
  FLAGS_v = 0;
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "not internal tiles"));
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "mixedTile?"));
  // Channel 1 comes from its wider tile: voxel (x, y) of it holds 96 + 16 y + x.
  EXPECT_EQ(part.value(ZVoxelCoordinate{7, 5, 0, 1, 0}), 96 + 16 * 5 + 7);
  EXPECT_EQ(part.value(ZVoxelCoordinate{7, 5, 0, 0, 0}), 16 * 5 + 7);
}

TEST_F(CziFiles, SubBlockInfosNameWhatTheyRead)
{
  KelpSubBlockLists lists;
  Kelp::readImgInfos(file("jpeg.czi"), &lists);
  // The three tiles lie at the same place in different channels and therefore form one sub-block.
  ASSERT_EQ(lists.at(0).size(), 1u);
  const KelpInfo info = lists[0][0]->readInfo();
  EXPECT_EQ(std::make_tuple(info.width, info.height, info.numChannels), std::make_tuple(24u, 16u, 3u));
  const std::shared_ptr<Kelp> img = lists[0][0]->read();
  EXPECT_TRUE(img->info().isSameSize(info));

  Kelp::readImgInfos(file("missing.czi"), &lists);
  // This sub-block has tiles for channels 0 and 2 only and still reports 3 channels, the count of
  // the whole image.
  const KelpInfo filling = lists.at(0).at(1)->readInfo();
  EXPECT_EQ(std::make_tuple(filling.width, filling.height, filling.numChannels), std::make_tuple(5u, 4u, 3u));

  // The file exists, so the error can come only from the empty tile list.
  const KelpCZISubBlock empty(file("jpeg.czi"), {}, false, 0, 0, VoxelFormat::Unsigned);
  EXPECT_THAT(messageOf([&] { empty.read(); }), HasSubstr("error: empty czi sub block"));
  EXPECT_THAT(messageOf([&] { empty.readInfo(); }), HasSubstr("error: empty czi sub block"));
  // Constructing a sub-block does not open the file; a missing one is noticed at the read.
  const KelpCZISubBlock gone(file("gone.czi"), std::vector<CziTile>(1), false, 0, 0, VoxelFormat::Unsigned);
  EXPECT_THAT(messageOf([&] { gone.read(); }),
              HasSubstr("read " + s_dir->file("gone.czi") + " error: Could not open file"));
}

TEST_F(CziFiles, AReadThatEndsWithAZoomCarriesNoTag)
{
  // Ratio 2 is a stored level, so its 4 x 4 tile is returned without a zoom and the tag stays.
  const Kelp level(file("pyramid.czi"), KelpRegion(), 0, 2, 2);
  EXPECT_EQ(level.info().width, 4u);
  EXPECT_EQ(level.metaTags().find(kWholeImageKey).size(), 1u);
  // No level has ratio 4, so the read ends by scaling down to 8 / 4 = 2 voxels, and the tag is
  // lost on the way.
  const Kelp zoomed(file("pyramid.czi"), KelpRegion(), 0, 4, 4);
  EXPECT_EQ(zoomed.info().width, 2u);
  EXPECT_TRUE(zoomed.metaTags().find(kWholeImageKey).empty());
  test::LogCapture log;
  EXPECT_EQ(Kelp::readImgInfos(file("minimal.czi")).size(), 1u);
  EXPECT_FALSE(log.contains(google::GLOG_WARNING, "no metadata in czi file"));
  // The warning comes from the parse, and the reads above left their parse in the structure cache.
  ZFileStructureCache::instance().clear();
  EXPECT_EQ(Kelp::readImgInfos(file("pyramid.czi")).size(), 1u);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "no metadata in czi file"));
}

TEST_F(CziFiles, EachCodecDecodesToItsSource)
{
  for (const char* name : {"lzw.czi", "jxr.czi", "png.czi", "bgr.czi", "mosaic.czi"}) {
    const Kelp img(file(name));
    const std::vector<char> expected = test::readValues<char>(s_dir->file(std::string(name) + ".raw"));
    // Asserted first, because memcmp reads expected.size() bytes from both buffers.
    ASSERT_EQ(img.info().timeByteNumber(), expected.size()) << name;
    EXPECT_EQ(std::memcmp(img.data(0), expected.data(), expected.size()), 0) << name;
  }
}

// A tile that fails to decode fails the read; the tiles decoded meanwhile are freed (the sanitizer
// run finds any that is not).
TEST_F(CziFiles, ATileThatDoesNotDecodeFailsTheRead)
{
  EXPECT_THROW(Kelp(file("badtile.czi")), ZException);
}

TEST(CziMemory, TheParserReadsFromMemory)
{
  // A header segment that declares a pending update, then nothing.
  std::vector<std::uint8_t> bytes(600, 0);
  std::copy_n("ZISRAWFILE", 10, bytes.begin());
  // The flag lies 68 bytes into the segment's content, which starts after a 32 byte segment
  // header.
  bytes[32 + 68] = 1;
  // The source views the vector and does not copy it: clearing the flag below changes the next
  // parse. The vector must therefore outlive the source and not reallocate.
  const CziMemorySource source(bytes);
  CziParse parse;
  EXPECT_EQ(messageOf([&] { parseCzi(source, parse); }), "can not read czi file with pending update");
  bytes[32 + 68] = 0;
  EXPECT_EQ(messageOf([&] { parseCzi(source, parse); }), "empty czi file");
  // Bytes 590 to 600 are wanted but the last valid one is 599, so a single byte too many is
  // already refused.
  EXPECT_EQ(messageOf([&] { source.read(590, bytes.data(), 11); }),
            "Invalid CZI file <memory>: 11 bytes at byte 590 run past its end (600 bytes)");
}

}  // namespace
}  // namespace vorn
