#include "img/stitch/zstitchlayout_p.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"

namespace vorn::detail {
namespace {

using ::testing::ElementsAre;

ZVoxelCoordinate cell(std::int64_t x, std::int64_t y, std::int64_t set = 0)
{
  return {x, y, 0, set, 0};
}

// A 3 x 2 grid (tiles 0 1 2 / 3 4 5) and its twins 6 ... 11 in the second input set.
TileLayout gridOf3x2()
{
  std::map<std::uint64_t, ZVoxelCoordinate> cells;
  for (std::uint64_t k = 0; k < 6; ++k) {
    cells[k] = cell(static_cast<std::int64_t>(k % 3), static_cast<std::int64_t>(k / 3));
    cells[k + 6] = cell(static_cast<std::int64_t>(k % 3), static_cast<std::int64_t>(k / 3), 1);
  }
  return TileLayout::grid(cells, {ZVoxelCoordinate(90, 0, 0, 0, 0), ZVoxelCoordinate(0, 80, 0, 0, 0),
                                  ZVoxelCoordinate(0, 0, 7, 0, 0), ZVoxelCoordinate(0, 0, 0, 2, 0)});
}

// The step along an axis comes from the tile's own line, else from every line, else it is nominal.
TEST(TileLayout, GridStepsFromTheGoodPairsOfTheLineThenOfAllLinesThenNominal)
{
  const TileLayout layout = gridOf3x2();
  const std::vector<GoodPair> good = {
    {0, 1, {100, 1, 0, 0, 0}},    // row 0
    {2, 1, {-104, -1, 0, 0, 0}},  // row 0, named from the right
    {3, 4, {96, 3, 0, 0, 0}},     // row 1
    {0, 3, {2, 85, 0, 0, 0}},     // column 0
  };
  // Row 1's own pair for tile 5's x step; column 2 has no pair, so column 0's y step.
  EXPECT_EQ(layout.expectedOffset(1, 5, good), ZVoxelCoordinate(96 + 2, 3 + 85, 0, 0, 0));
  // Row 0 measured 100 and 104: the mean, 102 (and y 1).
  EXPECT_EQ(layout.expectedOffset(0, 2, good), ZVoxelCoordinate(204, 2, 0, 0, 0));
  EXPECT_EQ(layout.expectedOffset(2, 0, good), ZVoxelCoordinate(-204, -2, 0, 0, 0));
  // No pair across the sets: the nominal twin step, channels on.
  EXPECT_EQ(layout.expectedOffset(4, 10, good), ZVoxelCoordinate(0, 0, 0, 2, 0));
  // No good pair at all: nominal steps.
  EXPECT_EQ(layout.expectedOffset(0, 4, {}), ZVoxelCoordinate(90, 80, 0, 0, 0));
  EXPECT_EQ(layout.distance(0, 5), 3);
  EXPECT_EQ(layout.distance(0, 6), 1);
  EXPECT_TRUE(layout.has(11));
  EXPECT_FALSE(layout.has(12));
  EXPECT_FALSE(TileLayout().has(0));
}

TEST(TileLayout, StoredPositionsGiveTheirDifference)
{
  const TileLayout layout =
    TileLayout::stored({{0, ZVoxelCoordinate(0, 0, 0, 0, 0)}, {1, ZVoxelCoordinate(183, -4, 2, 0, 0)}});
  EXPECT_EQ(layout.expectedOffset(0, 1, {{0, 1, {180, 0, 0, 0, 0}}}), ZVoxelCoordinate(183, -4, 2, 0, 0));
  EXPECT_EQ(layout.distance(1, 0), 189);
}

TEST(GoodPairGroups, LargestFirstThenByTheirSmallestTile)
{
  const std::set<std::uint64_t> tiles = {0, 1, 2, 3, 4, 5, 7};
  const std::vector<GoodPair> good = {{5, 4, {}}, {0, 1, {}}, {7, 3, {}}, {3, 5, {}}};
  EXPECT_THAT(goodPairGroups(tiles, good), ElementsAre(ElementsAre(3, 4, 5, 7), ElementsAre(0, 1), ElementsAre(2)));
  EXPECT_THAT(goodPairGroups({2, 9}, {}), ElementsAre(ElementsAre(2), ElementsAre(9)));
}

// A 3 x 2 grid (tiles 0 1 2 / 3 4 5) placed 100 apart on x and 90 on y, and its seven pairs at
// those offsets: every loop closes.
std::map<std::uint64_t, ZVoxelCoordinate> placed3x2()
{
  std::map<std::uint64_t, ZVoxelCoordinate> placed;
  for (std::uint64_t k = 0; k < 6; ++k)
    placed[k] = cell(100 * static_cast<std::int64_t>(k % 3), 90 * static_cast<std::int64_t>(k / 3));
  return placed;
}

std::vector<GoodPair> pairs3x2()
{
  return {{0, 1, cell(100, 0)}, {1, 2, cell(100, 0)}, {3, 4, cell(100, 0)}, {4, 5, cell(100, 0)},
          {0, 3, cell(0, 90)},  {1, 4, cell(0, 90)},  {2, 5, cell(0, 90)}};
}

// A pair that disagrees with the placement is judged around its shortest loop through the other good
// pairs: up to one voxel per pair of the loop on every axis is a loop of true pairs.
TEST(LoopDisagreement, ThePairsBeyondTheirLoopsToleranceTheWorstNamed)
{
  EXPECT_FALSE(loopDisagreement(pairs3x2(), placed3x2()));
  EXPECT_FALSE(loopDisagreement({}, {}));

  std::vector<GoodPair> good = pairs3x2();
  good[3].offset = cell(104, -4);  // 4 -- 5 in the square 1 2 5 4: within 4
  EXPECT_FALSE(loopDisagreement(good, placed3x2()));
  good[3].offset = cell(100, 9);  // beyond
  std::optional<LoopDisagreement> loop = loopDisagreement(good, placed3x2());
  ASSERT_TRUE(loop);
  EXPECT_THAT(loop->tiles, ElementsAre(4, 1, 2, 5));
  EXPECT_EQ(loop->disagreement, cell(0, -9));
  EXPECT_EQ(loop->numDisagreeing, 1u);

  // Two pairs off: both counted, the larger named (the first of equal ones). 4 -- 5's shortest loop
  // runs through 1 -- 4, whose error adds in; 1 -- 4's runs through 3 and 0.
  good[5] = {4, 1, cell(-40, -90)};
  loop = loopDisagreement(good, placed3x2());
  ASSERT_TRUE(loop);
  EXPECT_THAT(loop->tiles, ElementsAre(4, 1, 2, 5));
  EXPECT_EQ(loop->disagreement, cell(-40, -9));
  EXPECT_EQ(loop->numDisagreeing, 2u);

  // Pairs a voxel off count around the loop, not in its tolerance: with 1 -- 4 and 2 -- 5 one voxel
  // off each, 4 -- 5 (9 off) still closes the square 4 1 2 5, by 9 - 2; 2 -- 5 closes the same
  // square the other way. 1 -- 4 closes 1 0 3 4 within one voxel.
  good = pairs3x2();
  good[5].offset = cell(0, 91);
  good[6].offset = cell(0, 89);
  good[3].offset = cell(100, -9);
  loop = loopDisagreement(good, placed3x2());
  ASSERT_TRUE(loop);
  EXPECT_THAT(loop->tiles, ElementsAre(4, 1, 2, 5));
  EXPECT_EQ(loop->disagreement, cell(0, 7));
  EXPECT_EQ(loop->numDisagreeing, 2u);

  // A pair that no other pairs close into a loop is not judged; a pair of an unplaced tile is
  // refused.
  EXPECT_FALSE(loopDisagreement({{0, 1, cell(300, 7)}}, placed3x2()));
  EXPECT_THROW(loopDisagreement({{0, 9, cell(1, 0)}}, placed3x2()), ZException);
}

}  // namespace
}  // namespace vorn::detail
