#include "img/stitch/kelpmerge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/kelpregion.h"
#include "img/core/kelpsource.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"
#include "img/core/kelpwriteparameters.h"
#include "img/io/kelpio.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tile held in memory that counts its reads.
class MemoryTile : public KelpSubBlock
{
public:
  explicit MemoryTile(Kelp img)
    : KelpSubBlock(0, 0, 0, 0, img.info().width, img.info().height, img.info().depth, 1, 1, 1)
    , m_img(std::move(img))
  {
  }
  std::shared_ptr<Kelp> read() const override
  {
    ++reads;
    return std::make_shared<Kelp>(m_img);
  }
  KelpInfo readInfo() const override { return m_img.info(); }
  std::shared_ptr<Kelp> readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t, std::uint64_t n) const override
  {
    ++planeReads;
    const auto at = [](std::uint64_t k) { return static_cast<std::int64_t>(k); };
    auto plane = std::make_shared<Kelp>(
      m_img.crop(KelpRegion({0, 0, at(z), at(c), at(t)}, {-1, -1, at(z) + 1, at(c) + at(n), at(t) + 1})));
    channelPlaneReads += static_cast<int>(plane->info().numChannels * plane->info().numTimes);
    return plane;
  }

  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> planeReads{0};
  // The planes of one channel at one time point that readPlane delivered (n for a plane of n channels).
  mutable std::atomic<int> channelPlaneReads{0};
  Kelp m_img;
};

template <class T = std::uint8_t>
Kelp filled(std::type_identity_t<T> value, std::uint64_t w = 4, std::uint64_t h = 3, std::uint64_t d = 1,
            std::uint64_t c = 1, std::uint64_t t = 1)
{
  Kelp img(KelpInfo(w, h, d, c, t, VoxelTraits<T>::bytes, VoxelTraits<T>::format));
  T* p = nullptr;
  for (std::uint64_t i = 0; i < t; ++i) {
    p = img.typedData<T>(i);
    std::fill(p, p + img.info().timeVoxelNumber(), value);
  }
  return img;
}

ZVoxelCoordinate at(std::int64_t x, std::int64_t y = 0, std::int64_t z = 0, std::int64_t c = 0, std::int64_t t = 0)
{
  return {x, y, z, c, t};
}

template <class T>
T voxel(const Kelp& img, std::uint64_t x, std::uint64_t y = 0, std::uint64_t z = 0, std::uint64_t c = 0,
        std::uint64_t t = 0)
{
  const KelpInfo& i = img.info();
  return img.typedData<T>(t)[((c * i.depth + z) * i.height + y) * i.width + x];
}

ZVoxelCoordinate minus(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b)
{
  return {a.x - b.x, a.y - b.y, a.z - b.z, a.c - b.c, a.t - b.t};
}

ZVoxelCoordinate locationOf(const KelpMerge& merge, const KelpSubBlock& tile)
{
  return merge.resolvedLocations().at(&tile);
}

TEST(KelpMerge, EmptyBeforeResolving)
{
  const KelpMerge merge;
  EXPECT_EQ(merge.numBlocks(), 0u);
  EXPECT_TRUE(merge.imgInfo().isEmpty());
  EXPECT_EQ(merge.imgInfo().width, 0u);
  EXPECT_TRUE(merge.wholeImg().isEmpty());
  EXPECT_THAT(messageOf([&] { merge.block(0); }), HasSubstr("block index 0 out of range [0, 0)"));
  EXPECT_THAT(messageOf([&] { merge.blockCoord(0); }), HasSubstr("block index 0 out of range [0, 0)"));
}

TEST(KelpMerge, OnePairPlacesTheSecondTile)
{
  MemoryTile a(filled(1)), b(filled(2));
  KelpMerge merge;
  merge.addImgPair(a, b, at(100), 0.25, "A", "B");
  const std::vector<std::string> report = merge.resolveLocations();
  EXPECT_THAT(report, ElementsAre("tile A connects to tile B with cost 0.25, offset (100, 0, 0, 0, 0)",
                                  "tile B final offset (100, 0, 0, 0, 0)", "tile A final offset (0, 0, 0, 0, 0)"));
  EXPECT_EQ(locationOf(merge, a), at(0));
  EXPECT_EQ(locationOf(merge, b), at(100));
  EXPECT_EQ(merge.imgInfo().width, 104u);
  EXPECT_EQ(merge.minCoord(), at(0));
  EXPECT_EQ(a.reads + b.reads, 0);  // placing reads infos only
}

TEST(KelpMerge, ReversedPairReplacesTheStoredOneNegated)
{
  MemoryTile a(filled(1)), b(filled(2));
  KelpMerge merge;
  merge.addImgPair(a, b, at(5, 6), 1, "A", "B");
  merge.addImgPair(b, a, at(7, -8, 1), 2, "B", "A");
  const std::vector<std::string> report = merge.resolveLocations();
  EXPECT_EQ(report.front(), "tile A connects to tile B with cost 2, offset (-7, 8, -1, 0, 0)");
  EXPECT_EQ(minus(locationOf(merge, b), locationOf(merge, a)), at(-7, 8, -1));
}

struct Placement
{
  std::string name;
  int tiles;
  std::vector<std::tuple<int, int, ZVoxelCoordinate, double>> pairs;
  std::vector<ZVoxelCoordinate> expected;  // relative to tile 0
};

class KelpMergePlacement : public ::testing::TestWithParam<Placement>
{};

TEST_P(KelpMergePlacement, PlacesAlongTheCheapestConnections)
{
  const Placement& p = GetParam();
  std::vector<std::unique_ptr<MemoryTile>> tiles;
  for (int i = 0; i < p.tiles; ++i)
    tiles.push_back(std::make_unique<MemoryTile>(filled<std::uint16_t>(i, 8, 8)));
  KelpMerge merge;
  for (const auto& [i, j, offset, cost] : p.pairs)
    merge.addImgPair(*tiles[i], *tiles[j], offset, cost, QString("t%1").arg(i), QString("t%1").arg(j));
  merge.resolveLocations();
  const ZVoxelCoordinate origin = locationOf(merge, *tiles[0]);
  for (int i = 0; i < p.tiles; ++i)
    EXPECT_EQ(minus(locationOf(merge, *tiles[i]), origin), p.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
  Cases, KelpMergePlacement,
  ::testing::Values(
    // A-B 1, B-C 1, A-C 5 (whose offset disagrees): C is placed through B.
    Placement{"triangle", 3, {{0, 1, at(6), 1}, {1, 2, at(6), 1}, {0, 2, at(50), 5}}, {at(0), at(6), at(12)}},
    // 2 x 2 grid with four pairs (Prim), the worst pair disagreeing, and with three (Prim).
    Placement{"grid4",
              4,
              {{0, 1, at(6), -0.9}, {0, 2, at(0, 6), -0.9}, {1, 3, at(0, 60), -0.1}, {2, 3, at(6), -0.8}},
              {at(0), at(6), at(0, 6), at(6, 6)}},
    Placement{"grid3",
              4,
              {{0, 1, at(6), -0.9}, {0, 2, at(0, 6), -0.9}, {3, 1, at(0, -6), -0.8}},
              {at(0), at(6), at(0, 6), at(6, 6)}},
    // Six in a row, five pairs (Kruskal), negative offsets too.
    Placement{
      "row6",
      6,
      {{0, 1, at(6), -0.5}, {1, 2, at(6), -0.6}, {3, 2, at(-6), -0.7}, {3, 4, at(6), -0.8}, {4, 5, at(6), -0.9}},
      {at(0), at(6), at(12), at(18), at(24), at(30)}}),
  [](const auto& info) { return info.param.name; });

TEST(KelpMerge, KnownLocationsNeverMove)
{
  MemoryTile a(filled(1)), b(filled(2)), c(filled(3));
  KelpMerge merge;
  merge.addImg(a, at(10, 20), "A");
  merge.addImg(b, at(-30, 5), "B");
  merge.addImgPair(a, b, at(1, 1), -1, "A", "B");  // disagrees with both locations
  merge.addImgPair(b, c, at(0, 3), -0.5, "B", "C");
  const std::vector<std::string> report = merge.resolveLocations();
  EXPECT_EQ(locationOf(merge, a), at(10, 20));
  EXPECT_EQ(locationOf(merge, b), at(-30, 5));
  EXPECT_EQ(locationOf(merge, c), at(-30, 8));
  EXPECT_EQ(std::count_if(report.begin(), report.end(),
                          [](const std::string& s) { return s.find("connects") != std::string::npos; }),
            1);
  EXPECT_EQ(report.front(), "tile B connects to tile C with cost -0.5, offset (0, 3, 0, 0, 0)");
  EXPECT_EQ(merge.minCoord(), at(-30, 5));
}

TEST(KelpMerge, KnownTilesOnlyKeepTheirLocations)
{
  MemoryTile a(filled(1)), b(filled(2));
  KelpMerge merge;
  merge.addImg(a, at(0), "a");
  merge.addImg(b, at(60), "b");
  EXPECT_THAT(merge.resolveLocations(),
              ElementsAre("tile b final offset (60, 0, 0, 0, 0)", "tile a final offset (0, 0, 0, 0, 0)"));
}

// One known tile and a chain of two pairs: three vertices and two edges, placed in every address
// order (the chain's far pair sorting first once failed "img1HasLocation && img2HasLocation").
TEST(KelpMerge, ChainFromOneKnownTileInEveryAddressOrder)
{
  std::array<MemoryTile, 3> storage{MemoryTile(filled(1)), MemoryTile(filled(2)), MemoryTile(filled(3))};
  std::array<int, 3> order{0, 1, 2};
  int orders = 0;
  do {
    const MemoryTile& known = storage[order[0]];
    const MemoryTile& middle = storage[order[1]];
    const MemoryTile& far = storage[order[2]];
    KelpMerge merge;
    merge.addImg(known, at(7), "K");
    merge.addImgPair(known, middle, at(3), -0.5, "K", "M");
    merge.addImgPair(middle, far, at(0, 2), -0.5, "M", "F");
    merge.resolveLocations();
    EXPECT_EQ(locationOf(merge, middle), at(10));
    EXPECT_EQ(locationOf(merge, far), at(10, 2));
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 6);
}

TEST(KelpMerge, BadInputIsRefused)
{
  MemoryTile a(filled(1)), b(filled(2)), c(filled(3)), d(filled(4));
  MemoryTile wide(filled<std::uint16_t>(1));
  MemoryTile empty(Kelp{});
  {
    KelpMerge merge;
    EXPECT_EQ(messageOf([&] { merge.resolveLocations(); }), "Merge Imgs error: no Input Img");
  }
  {
    KelpMerge merge;
    merge.addImg(a, at(0));
    merge.addImgPair(b, wide, at(1));
    EXPECT_EQ(messageOf([&] { merge.resolveLocations(); }), "Merge Imgs error: imgs are not same type");
    EXPECT_EQ(merge.numBlocks(), 0u);
  }
  {
    // One known tile and an unrelated pair; and two separate groups.
    KelpMerge merge;
    merge.addImg(a, at(0));
    merge.addImgPair(b, c, at(1));
    EXPECT_EQ(messageOf([&] { merge.resolveLocations(); }), "MST error: vertices are not fully connected");
    merge.addImgPair(c, d, at(1));
    EXPECT_EQ(messageOf([&] { merge.resolveLocations(); }), "MST error: vertices are not fully connected");
  }
  {
    KelpMerge merge;
    merge.addImgPair(a, a, at(1));
    EXPECT_THAT(messageOf([&] { merge.resolveLocations(); }), StartsWith("Check failed: vs != vt "));
  }
  {
    KelpMerge merge;
    merge.addImg(a, at(0));
    merge.addImg(empty, at(4));
    EXPECT_EQ(messageOf([&] { merge.resolveLocations(); }), "No max coord for empty img");
  }
  {
    // Channel 1 lies between the tiles' channels 0 and 2.
    KelpMerge merge;
    merge.addImg(a, at(0), "a");
    merge.addImg(b, at(0, 0, 0, 2), "b");
    EXPECT_EQ(messageOf([&] { merge.resolveLocations(); }),
              "Merge Imgs error: channel 1 of the merged image is covered by no tile");
    KelpMerge times;
    times.addImg(a, at(0), "a");
    times.addImg(b, at(0, 0, 0, 0, 3), "b");
    EXPECT_EQ(messageOf([&] { times.resolveLocations(); }),
              "Merge Imgs error: time point 1 of the merged image is covered by no tile");
  }
  {
    KelpMerge merge;
    merge.addImg(a, at(0));
    merge.resolveLocations();
    EXPECT_THAT(messageOf([&] { merge.block(1); }), HasSubstr("block index 1 out of range [0, 1)"));
  }
}

TEST(KelpMerge, OverlapBoxesExtentAndBlockCoordinates)
{
  MemoryTile a(filled(1, 100, 100)), b(filled(2, 100, 100));
  // Tiles at x 0 and 60, and the same pair moved to negative coordinates.
  for (const ZVoxelCoordinate& corner : {at(0), at(-40, -7, -2, 0, 0)}) {
    SCOPED_TRACE(corner.x);
    KelpMerge merge;
    merge.addImg(a, corner, "a");
    merge.addImg(b, at(corner.x + 60, corner.y, corner.z), "b");
    merge.resolveLocations();
    EXPECT_EQ(merge.imgInfo().width, 160u);
    EXPECT_EQ(merge.imgInfo().height, 100u);
    ASSERT_EQ(merge.overlapBoxes().size(), 1u);
    EXPECT_EQ(merge.overlapBoxes()[0],
              (ZVoxelBox{at(corner.x + 60, corner.y, corner.z), at(corner.x + 99, corner.y + 99, corner.z)}));
    EXPECT_EQ(merge.minCoord(), corner);
    // Merge order: b (the name sorting last) first; coordinates count from the merged corner.
    EXPECT_EQ(merge.blockCoord(0), at(60));
    EXPECT_EQ(merge.blockCoord(1), at(0));
    // block(i) is the tile's own voxels.
    const Kelp block = merge.block(0);
    EXPECT_EQ(block.info().width, 100u);
    EXPECT_EQ(voxel<std::uint8_t>(block, 0), 2);
  }
}

TEST(KelpMerge, FirstShowsTheNameSortingFirstAndInterpolationMatches)
{
  MemoryTile t2(filled(2)), t10(filled(10));
  for (ImgMergeMode mode : {ImgMergeMode::First, ImgMergeMode::Interpolation}) {
    KelpMerge merge;
    merge.addImg(t10, at(0), "t10");
    merge.addImg(t2, at(2), "t2");
    merge.setMergeMode(mode);
    merge.resolveLocations();
    const Kelp img = merge.wholeImg();
    EXPECT_EQ(voxel<std::uint8_t>(img, 0), 10);
    EXPECT_EQ(voxel<std::uint8_t>(img, 2), 2);
    EXPECT_EQ(voxel<std::uint8_t>(img, 3), 2);
    EXPECT_EQ(voxel<std::uint8_t>(img, 5), 2);
  }
}

// A tile whose read fails.
class FailingTile : public MemoryTile
{
public:
  using MemoryTile::MemoryTile;
  std::shared_ptr<Kelp> read() const override { throw ZException("tile t3 cannot be read"); }
};

// Tiles are read several at once, as many as the read-ahead allows: one by one on a small memory,
// all together on a large one. Both give the merge of one by one in merge order (First depends on
// that order), each tile read once, and a tile that fails fails the merge.
TEST(KelpMerge, TilesReadTogetherOrOneByOneMergeAlike)
{
  // Five 6 x 5 tiles along x, each overlapping the next by two columns; tile k holds 10 * (k + 1)
  // plus a value that differs between its voxels.
  std::vector<std::unique_ptr<MemoryTile>> tiles;
  for (std::uint16_t k = 0; k < 5; ++k) {
    Kelp img = filled<std::uint16_t>(0, 6, 5);
    for (std::uint64_t i = 0; i < 30; ++i)
      img.typedData<std::uint16_t>(0)[i] = static_cast<std::uint16_t>(10 * (k + 1) + (i * 7 + k * 3) % 13);
    tiles.push_back(std::make_unique<MemoryTile>(std::move(img)));
  }
  const std::uint64_t tileBytes = 6 * 5 * sizeof(std::uint16_t);
  for (ImgMergeMode mode : {ImgMergeMode::Max, ImgMergeMode::First}) {
    KelpMerge merge;
    for (std::size_t k = 0; k < tiles.size(); ++k)
      merge.addImg(*tiles[k], at(static_cast<std::int64_t>(4 * k)), QString("t%1").arg(k + 1));
    merge.setMergeMode(mode);
    merge.resolveLocations();
    // Expected: Max the largest covering value; First the tile last in merge order (descending
    // names), the covering tile of the lowest number.
    Kelp expected = filled<std::uint16_t>(0, 22, 5);
    for (std::uint64_t y = 0; y < 5; ++y)
      for (std::uint64_t x = 0; x < 22; ++x) {
        std::uint16_t& out = expected.typedData<std::uint16_t>(0)[y * 22 + x];
        for (std::size_t k = tiles.size(); k-- > 0;) {
          if (x < 4 * k || x >= 4 * k + 6)
            continue;
          const std::uint16_t v = voxel<std::uint16_t>(tiles[k]->m_img, x - 4 * k, y);
          out = mode == ImgMergeMode::Max ? std::max(out, v) : v;
        }
      }
    for (const std::uint64_t memory : {16 * tileBytes - 1, 16 * 5 * tileBytes}) {
      SCOPED_TRACE(fmt::format("mode {}, memory {}", static_cast<int>(mode), memory));
      detail::SystemMemoryOverrideForTesting override(memory);
      for (const auto& tile : tiles)
        tile->reads = 0;
      const Kelp img = merge.wholeImg();
      for (const auto& tile : tiles)
        EXPECT_EQ(tile->reads, 1);
      ASSERT_TRUE(img.info().isSameSize(expected.info()));
      for (std::uint64_t i = 0; i < expected.info().timeVoxelNumber(); ++i)
        ASSERT_EQ(img.typedData<std::uint16_t>(0)[i], expected.typedData<std::uint16_t>(0)[i]) << i;
    }
  }
  FailingTile failing(filled<std::uint16_t>(0, 6, 5));
  KelpMerge merge;
  for (std::size_t k = 0; k < tiles.size(); ++k)
    merge.addImg(k == 2 ? failing : *tiles[k], at(static_cast<std::int64_t>(4 * k)), QString("t%1").arg(k + 1));
  merge.resolveLocations();
  for (const std::uint64_t memory : {16 * tileBytes - 1, 16 * 5 * tileBytes}) {
    detail::SystemMemoryOverrideForTesting override(memory);
    EXPECT_THAT(messageOf([&] { (void)merge.wholeImg(); }), HasSubstr("tile t3 cannot be read"));
  }
}

TEST(KelpMerge, ChannelNamesComeFromTheFirstCoveringRecord)
{
  Kelp two = filled(1, 4, 3, 1, 2);
  two.info().channelNames = {"a0", "a1"};
  Kelp one = filled(2);
  one.info().channelNames = {"b0"};
  one.info().timeStamps = {5.5};
  MemoryTile a(two), b(one);
  for (const auto& [nameA, nameB, channel1] : {std::tuple{"A", "B", "b0"}, std::tuple{"B", "A", "a1"}}) {
    KelpMerge merge;
    merge.addImg(a, at(0), nameA);
    merge.addImg(b, at(0, 0, 0, 1), nameB);
    merge.resolveLocations();
    EXPECT_EQ(merge.imgInfo().numChannels, 2u);
    EXPECT_THAT(merge.imgInfo().channelNames, ElementsAre("a0", channel1));
  }
}

template <class T>
class KelpMergeKernels : public ::testing::Test
{
};
TYPED_TEST_SUITE(KelpMergeKernels, test::VoxelValueTypes, test::VoxelTypeNames);

// Tiles a (x 0..2) and b (x 2..4) of one row share x = 2; a third tile c at x 6..8 leaves a gap at x 5.
template <class T>
Kelp mergeRow(ImgMergeMode mode, T a, T b, T c = T(7))
{
  MemoryTile first(filled<T>(a, 3, 1)), second(filled<T>(b, 3, 1)), third(filled<T>(c, 3, 1));
  KelpMerge merge;
  merge.addImg(first, at(0), "a");
  merge.addImg(second, at(2), "b");
  merge.addImg(third, at(6), "c");
  merge.setMergeMode(mode);
  merge.resolveLocations();
  return merge.wholeImg();
}

TYPED_TEST(KelpMergeKernels, OverlapValuesByMode)
{
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  // (a, b, Min, Mean, Median, Max) at the shared voxel: the extremes of T and truncated means.
  struct Row
  {
    T a, b, min, mean, median, max;
  };
  std::vector<Row> rows{{T(10), T(11), T(10), T(10), T(10), T(11)},
                        {L::max(), L::max(), L::max(), L::max(), L::max(), L::max()},
                        {L::max(), T(L::max() - 1), T(L::max() - 1), T(L::max() - 1), T(L::max() - 1), L::max()}};
  if constexpr (isSignedIntVoxel<T>)
    rows.push_back({T(-5), T(3), T(-5), T(-1), T(-1), T(3)});
  if constexpr (isFloatVoxel<T>)
    rows = {{T(1), T(2), T(1), T(1.5), T(1.5), T(2)}, {T(-3), T(-1), T(-3), T(-2), T(-2), T(-1)}};
  const T gap = isSignedIntVoxel<T> ? L::min() : T(0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const Row& row = rows[r];
    for (const auto& [mode, expected] :
         {std::pair{ImgMergeMode::Min, row.min}, std::pair{ImgMergeMode::Mean, row.mean},
          std::pair{ImgMergeMode::Median, row.median}, std::pair{ImgMergeMode::Max, row.max}}) {
      SCOPED_TRACE(static_cast<int>(mode));
      const Kelp img = mergeRow<T>(mode, row.a, row.b);
      ASSERT_EQ(img.info().width, 9u);
      EXPECT_EQ(voxel<T>(img, 0), row.a);
      EXPECT_EQ(voxel<T>(img, 2), expected);
      EXPECT_EQ(voxel<T>(img, 4), row.b);
      EXPECT_EQ(voxel<T>(img, 5), gap);
      EXPECT_EQ(voxel<T>(img, 6), T(7));
    }
  }
}

// Three tiles in an L leave the corner of the mosaic uncovered: there the whole image and each
// channel hold the value a new image starts with, even where the memory they take held other
// values before (a block of the same size is filled and freed first, which the allocator reuses).
TYPED_TEST(KelpMergeKernels, UncoveredCornerHoldsTheStartValue)
{
  using T = TypeParam;
  const T gap = isSignedIntVoxel<T> ? std::numeric_limits<T>::min() : T(0);
  MemoryTile a(filled<T>(T(3), 20, 16, 3, 2)), b(filled<T>(T(4), 20, 16, 3, 2)), c(filled<T>(T(5), 20, 16, 3, 2));
  for (const ImgMergeMode mode : {ImgMergeMode::Max, ImgMergeMode::First, ImgMergeMode::Mean}) {
    SCOPED_TRACE(static_cast<int>(mode));
    KelpMerge merge;
    merge.addImg(a, at(0), "a");
    merge.addImg(b, at(18), "b");
    merge.addImg(c, at(0, 14), "c");
    merge.setMergeMode(mode);
    merge.resolveLocations();
    const auto check = [&](const Kelp& img) {
      const KelpInfo& i = img.info();
      ASSERT_EQ(i.width, 38u);
      ASSERT_EQ(i.height, 30u);
      for (std::uint64_t ch = 0; ch < i.numChannels; ++ch)
        for (std::uint64_t z = 0; z < i.depth; ++z)
          for (std::uint64_t y = 0; y < i.height; ++y)
            for (std::uint64_t x = 0; x < i.width; ++x) {
              const bool covered = x < 20 || y < 16;
              ASSERT_EQ(voxel<T>(img, x, y, z, ch) == gap, !covered) << x << " " << y << " " << z << " " << ch;
            }
    };
    {
      const Kelp dirty = filled<T>(T(7), 38, 30, 3, 2);
    }
    check(merge.wholeImg());
    for (std::uint64_t z = 0; z < 3; ++z) {
      {
        const Kelp dirty = filled<T>(T(7), 38, 30, 1, 1);
      }
      check(merge.channelPlane(1, z, 0));
    }
  }
}

TEST(KelpMergeKernels, NaNRules)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [mode, expected] : {std::pair{ImgMergeMode::Min, 2.0}, std::pair{ImgMergeMode::Max, 2.0},
                                       std::pair{ImgMergeMode::Median, 2.0}, std::pair{ImgMergeMode::Mean, nan}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const Kelp one = mergeRow<double>(mode, nan, 2.0);
    EXPECT_EQ(std::isnan(voxel<double>(one, 2)), std::isnan(expected));
    if (!std::isnan(expected)) {
      EXPECT_EQ(voxel<double>(one, 2), expected);
    }
    EXPECT_TRUE(std::isnan(voxel<double>(mergeRow<double>(mode, nan, nan), 2)));
  }
}

TEST(KelpMergeKernels, MaxKeepsNegativeFloatsAndZeroInGaps)
{
  const Kelp img = mergeRow<float>(ImgMergeMode::Max, -4.0f, -6.0f, -1.0f);
  EXPECT_EQ(voxel<float>(img, 0), -4.0f);
  EXPECT_EQ(voxel<float>(img, 2), -4.0f);
  EXPECT_EQ(voxel<float>(img, 3), -6.0f);
  EXPECT_EQ(voxel<float>(img, 5), 0.0f);
  EXPECT_EQ(voxel<float>(img, 8), -1.0f);
}

// Three tiles meeting in one region: three pairwise boxes share it, each voxel is merged once from
// all three tiles; channels and time points are merged like x, y and z.
TEST(KelpMergeKernels, ThreeTilesMeetingInSeveralChannelsAndTimes)
{
  MemoryTile a(filled<std::int16_t>(30, 4, 4, 1, 2, 2)), b(filled<std::int16_t>(10, 4, 4, 1, 2, 2)),
    c(filled<std::int16_t>(20, 4, 4, 1, 2, 2));
  for (const auto& [mode, expected] : {std::pair{ImgMergeMode::Median, 20}, std::pair{ImgMergeMode::Mean, 20},
                                       std::pair{ImgMergeMode::Min, 10}, std::pair{ImgMergeMode::Max, 30}}) {
    KelpMerge merge;
    merge.addImg(a, at(0, 0, 0, 0, 0), "a");
    merge.addImg(b, at(2, 0, 0, 1, 1), "b");
    merge.addImg(c, at(1, 2, 0, 0, 1), "c");
    merge.setMergeMode(mode);
    merge.resolveLocations();
    EXPECT_EQ(merge.overlapBoxes().size(), 3u);
    const Kelp img = merge.wholeImg();
    ASSERT_EQ(img.info().numChannels, 3u);
    ASSERT_EQ(img.info().numTimes, 3u);
    // (2..3, 2..3, c 1, t 1) lies in all three tiles.
    EXPECT_EQ(voxel<std::int16_t>(img, 2, 2, 0, 1, 1), expected);
    EXPECT_EQ(voxel<std::int16_t>(img, 3, 3, 0, 1, 1), expected);
    // a and c only (x 1, y 2, c 0, t 1).
    const int ac = mode == ImgMergeMode::Min ? 20 : mode == ImgMergeMode::Max ? 30 : 25;
    EXPECT_EQ(voxel<std::int16_t>(img, 1, 2, 0, 0, 1), ac);
  }
}

// Two overlapping Float tiles with negatives saved as a vorn file: with the memory shrunk below
// three times the image, the writer takes the tiles one by one, each maxed with its neighbour.
TEST(KelpMerge, SaveWritesTheSameImageTileByTileAndWhole)
{
  Kelp left = filled<float>(-2.0f, 6, 5);
  Kelp right = filled<float>(-3.0f, 6, 5);
  left.typedData<float>(0)[5] = -7.0f;   // (5, 0), inside the overlap
  right.typedData<float>(0)[1] = 4.0f;   // (5, 0) of the merged image
  right.typedData<float>(0)[6] = -1.0f;  // (4, 1) of the merged image
  MemoryTile a(left), b(right);
  KelpMerge merge;
  merge.addImg(a, at(0), "a");
  merge.addImg(b, at(4), "b");
  merge.resolveLocations();
  QTemporaryDir dir;
  const QString whole = dir.filePath("whole.vorn");
  const QString tiles = dir.filePath("tiles.vorn");
  merge.save(whole);
  EXPECT_EQ(a.reads + b.reads, 2);
  {
    detail::SystemMemoryOverrideForTesting memory(2 * 10 * 5 * sizeof(float));
    merge.save(tiles);
  }
  EXPECT_EQ(a.reads + b.reads, 6);  // each tile for its own block and for its neighbour's
  const Kelp expected = merge.wholeImg();
  EXPECT_EQ(voxel<float>(expected, 5, 0), 4.0f);
  EXPECT_EQ(voxel<float>(expected, 4, 1), -1.0f);
  EXPECT_EQ(voxel<float>(expected, 0, 0), -2.0f);
  for (const QString& file : {whole, tiles}) {
    const Kelp back(file);
    ASSERT_TRUE(back.info().isSameSize(expected.info()));
    for (std::uint64_t i = 0; i < expected.info().timeVoxelNumber(); ++i)
      ASSERT_EQ(back.typedData<float>(0)[i], expected.typedData<float>(0)[i]) << file.toStdString() << " " << i;
  }
  // Mean with overlaps builds the whole image whatever the memory.
  merge.setMergeMode(ImgMergeMode::Mean);
  const int before = a.reads + b.reads;
  {
    detail::SystemMemoryOverrideForTesting memory(2 * 10 * 5 * sizeof(float));
    merge.save(dir.filePath("mean.vorn"));
  }
  EXPECT_EQ(a.reads + b.reads - before, 4);  // pasted, then loaded for the overlap pass
  EXPECT_EQ(Kelp(dir.filePath("mean.vorn")).value(ZVoxelCoordinate(5, 0, 0, 0, 0)), -1.5);
}

// Plane by plane from the tiles, as the stitching task writes its channel files when the merge
// goes to the writer tile by tile: the channels of the whole merged image, in Max with overlaps
// (NaN, negative values, tiles at other channels and time points) and in First without overlaps,
// each plane from that plane of the covering tiles only.
TEST(KelpMerge, ChannelPlanesAreTheChannelOfTheWholeImage)
{
  Kelp two = filled<float>(-2.0f, 6, 5, 2, 2, 2);
  Kelp one = filled<float>(-3.0f, 6, 5, 2, 1, 2);
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::uint64_t i = 0; i < two.info().timeVoxelNumber(); ++i)
      two.typedData<float>(t)[i] = static_cast<float>(i % 7) - 3.0f + static_cast<float>(t);
  one.typedData<float>(1)[3] = std::numeric_limits<float>::quiet_NaN();
  one.typedData<float>(0)[20] = 9.0f;
  MemoryTile a(two), b(one), c(one);
  for (const ImgMergeMode mode : {ImgMergeMode::Max, ImgMergeMode::First}) {
    SCOPED_TRACE(static_cast<int>(mode));
    KelpMerge merge;
    merge.addImg(a, at(0), "a");
    merge.addImg(b, mode == ImgMergeMode::Max ? at(4, 1, 0, 1) : at(6, 0, 0, 1), "b");
    merge.addImg(c, at(0, 5, 1, 2, 0), "c");
    merge.setMergeMode(mode);
    merge.resolveLocations();
    const Kelp whole = merge.wholeImg();
    const KelpInfo& info = whole.info();
    ASSERT_EQ(info.numChannels, 3u);
    ASSERT_EQ(info.depth, 3u);
    const int reads = a.reads + b.reads + c.reads;
    const int planeReads = a.planeReads + b.planeReads + c.planeReads;
    const int channelPlaneReads = a.channelPlaneReads + b.channelPlaneReads + c.channelPlaneReads;
    for (std::uint64_t ch = 0; ch < info.numChannels; ++ch) {
      const KelpMergeChannel channel(merge, ch);
      const KelpInfo channelInfo = channel.imgInfo();
      ASSERT_TRUE(
        channelInfo.isSameSize(KelpInfo(info.width, info.height, info.depth, 1, info.numTimes, 4, VoxelFormat::Float)));
      EXPECT_EQ(channelInfo.channelNames.at(0), info.channelNames.at(ch));
      for (std::uint64_t t = 0; t < info.numTimes; ++t)
        for (std::uint64_t z = 0; z < info.depth; ++z) {
          const Kelp plane = channel.slice(z, t);
          ASSERT_TRUE(plane.info().isSameSize(KelpInfo(info.width, info.height, 1, 1, 1, 4, VoxelFormat::Float)));
          for (std::uint64_t y = 0; y < info.height; ++y)
            for (std::uint64_t x = 0; x < info.width; ++x) {
              const float w = voxel<float>(whole, x, y, z, ch, t), v = voxel<float>(plane, x, y, 0, 0, 0);
              ASSERT_TRUE(w == v || (std::isnan(w) && std::isnan(v)))
                << ch << " " << t << " " << z << " " << x << " " << y;
            }
        }
    }
    EXPECT_EQ(a.reads + b.reads + c.reads, reads);
    // Per time point a plane read for each channel plane a tile covers: a covers channels 0-1 and
    // planes 0-1, b channel 1 and planes 0-1, c channel 2 and planes 1-2. Each read delivers that
    // channel at that time point only, whatever the channels and time points of the tile.
    EXPECT_EQ(a.planeReads + b.planeReads + c.planeReads - planeReads, 2 * (2 * 2 + 2 + 2));
    EXPECT_EQ(a.channelPlaneReads + b.channelPlaneReads + c.channelPlaneReads - channelPlaneReads, 2 * (2 * 2 + 2 + 2));
    EXPECT_THAT(messageOf([&] { KelpMergeChannel(merge, 3); }), StartsWith("Check failed: c < info.numChannels"));
    EXPECT_THAT(messageOf([&] { merge.channelPlane(0, 3, 0); }), StartsWith("Check failed: c < m_info.numChannels"));
  }
}

// A stop asked for while a channel file is written plane by plane (here from inside the read of
// plane 2 of a tile) ends the write there: the old file stays and no temporary file is left.
TEST(KelpMerge, StopDuringAChannelFileKeepsTheOldFile)
{
  std::stop_source stop;
  class StoppingTile : public MemoryTile
  {
  public:
    StoppingTile(Kelp img, std::stop_source& source)
      : MemoryTile(std::move(img))
      , m_stop(source)
    {
    }
    std::shared_ptr<Kelp> readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t, std::uint64_t n) const override
    {
      if (z == 2)
        m_stop.request_stop();
      return MemoryTile::readPlane(z, c, t, n);
    }

  private:
    std::stop_source& m_stop;
  };
  StoppingTile a(filled<std::uint16_t>(5, 40, 30, 6), stop);
  MemoryTile b(filled<std::uint16_t>(9, 40, 30, 6));
  KelpMerge merge;
  merge.addImg(a, at(0), "a");
  merge.addImg(b, at(30), "b");
  merge.resolveLocations();
  test::ScratchDir dir("kelpmerge_stop");
  const QString target = QString::fromStdString(dir.file("ch1.v3draw"));
  {
    std::ofstream(target.toStdString()) << "old";
  }
  KelpMergeChannel planes(merge, 0);
  const std::stop_token token = stop.get_token();
  const CancellationScope scope(token);
  EXPECT_THROW((void)KelpIO::instance().writePendingImg(target, planes, FileFormat::Unknown, KelpWriteParameters()),
               ZCancellationException);
  EXPECT_LE(a.planeReads, 3);
  std::ifstream in(target.toStdString());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), std::filesystem::directory_iterator()), 1);
}

// A tile held in memory that counts the voxel bytes its reads hold at once, over all tiles sharing
// the counter.
struct HeldBytes
{
  void add(std::int64_t bytes)
  {
    const std::int64_t now = held += bytes;
    std::int64_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  std::atomic<std::int64_t> held{0};
  std::atomic<std::int64_t> most{0};
};

class HeldTile : public MemoryTile
{
public:
  HeldTile(Kelp img, HeldBytes& counter)
    : MemoryTile(std::move(img))
    , m_counter(counter)
  {
  }
  std::shared_ptr<Kelp> read() const override { return held(MemoryTile::read()); }
  std::shared_ptr<Kelp> readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t, std::uint64_t n) const override
  {
    return held(MemoryTile::readPlane(z, c, t, n));
  }

private:
  std::shared_ptr<Kelp> held(std::shared_ptr<Kelp> img) const
  {
    const auto bytes = static_cast<std::int64_t>(img->info().numVoxels() * img->info().bytesPerVoxel);
    m_counter.add(bytes);
    HeldBytes* counter = &m_counter;
    return std::shared_ptr<Kelp>(new Kelp(std::move(*img)), [counter, bytes](Kelp* p) {
      delete p;
      counter->add(-bytes);
    });
  }
  HeldBytes& m_counter;
};

// A TIFF result saved tile by tile is written plane by plane from the planes of the covering tiles,
// a read-ahead's worth of them at a time, never from whole tiles: the file is byte for byte the one
// the whole image writes (LZW, uncompressed; deflate and 3-channel stacks go whole, as their planes
// alone would store other bytes).
TEST(KelpMerge, TiffSavedTileByTileHoldsTilePlanesAndEqualsTheWholeSave)
{
  struct Case
  {
    const char* name;
    Compression compression;
    std::uint64_t depth, channels;
    bool byPlanes;
  };
  const Case cases[] = {
    {"lzw 2-D", Compression::AUTO, 1, 1, true},
    {"lzw stack of 2 channels", Compression::LZW, 4, 2, true},
    {"none stack", Compression::NONE, 3, 1, true},
    {"lzw colour plane", Compression::LZW, 1, 3, true},
    {"deflate stack", Compression::ADOBE_DEFLATE, 3, 1, false},
    {"lzw colour stack", Compression::LZW, 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBytes counter;
    std::vector<std::unique_ptr<HeldTile>> tiles;
    KelpMerge merge;
    const std::array<std::pair<std::int64_t, std::int64_t>, 4> locations{{{0, 0}, {52, 1}, {2, 41}, {50, 43}}};
    for (std::size_t k = 0; k < locations.size(); ++k) {
      Kelp img = filled<std::uint16_t>(0, 64, 48, c.depth, c.channels);
      std::uint16_t* p = img.typedData<std::uint16_t>(0);
      for (std::uint64_t i = 0; i < img.info().timeVoxelNumber(); ++i)
        p[i] = static_cast<std::uint16_t>((i * 2654435761u + k * 977u) >> 7);
      tiles.push_back(std::make_unique<HeldTile>(std::move(img), counter));
      merge.addImg(*tiles.back(), at(locations[k].first, locations[k].second), QString("t%1").arg(k));
    }
    merge.resolveLocations();
    const KelpInfo info = merge.imgInfo();
    test::ScratchDir dir("kelpmerge_tiff_tiles");
    KelpWriteParameters params;
    params.compression = c.compression;
    const QString whole = QString::fromStdString(dir.file("whole.tif"));
    const QString tiled = QString::fromStdString(dir.file("tiled.tif"));
    merge.save(whole, FileFormat::Unknown, params);
    const std::uint64_t imageBytes = info.numVoxels() * info.bytesPerVoxel;
    // A sixteenth of this memory is the read-ahead: a tile plane of all channels at a time.
    const std::uint64_t memory = 2 * imageBytes;
    const std::uint64_t tilePlane = 64 * 48 * c.channels * 2;
    ASSERT_LT(memory / 16, 2 * tilePlane);
    int reads = 0;
    int planeReads = 0;
    for (const auto& tile : tiles) {
      reads += tile->reads;
      planeReads += tile->planeReads;
    }
    counter.most = 0;
    {
      detail::SystemMemoryOverrideForTesting shrunk(memory);
      ASSERT_FALSE(merge.savesWhole());
      merge.save(tiled, FileFormat::Unknown, params);
    }
    for (const auto& tile : tiles) {
      reads -= tile->reads;
      planeReads -= tile->planeReads;
    }
    if (c.byPlanes) {
      EXPECT_EQ(reads, 0);
      EXPECT_EQ(-planeReads, static_cast<int>(4 * c.depth));  // each plane of each tile once
      EXPECT_EQ(counter.most, static_cast<std::int64_t>(tilePlane));
    } else {
      EXPECT_EQ(-reads, 4);
      EXPECT_EQ(planeReads, 0);
    }
    EXPECT_EQ(counter.held, 0);
    std::ifstream a(whole.toStdString(), std::ios::binary), b(tiled.toStdString(), std::ios::binary);
    const std::string wholeBytes{std::istreambuf_iterator<char>(a), {}};
    const std::string tiledBytes{std::istreambuf_iterator<char>(b), {}};
    ASSERT_FALSE(wholeBytes.empty());
    EXPECT_TRUE(wholeBytes == tiledBytes) << wholeBytes.size() << " and " << tiledBytes.size() << " bytes";
  }
}

// tifffile writes a 2 x 2 mosaic of overlapping tiles; the merge saves it in Max as vorn files whole
// and tile by tile (memory shrunk below three times the image); h5py reads both back and NumPy's
// NaN-ignoring maximum of the covering tiles is the reference.
TEST(KelpMerge, SaveBranchesAgreeWithNumPyThroughH5py)
{
  const std::string layout = R"(
import sys
import numpy as np
LOCS = [(0, 0), (7, 0), (0, 8), (7, 8)]
SHAPE = (2, 10, 9)
DTYPES = ["float32", "int16", "uint16", "float64"]
def tile(dtype, k):
    rng = np.random.default_rng([3, DTYPES.index(dtype), k])
    if dtype.startswith("float"):
        a = (rng.standard_normal(SHAPE) * 50 - 20).astype(dtype)
        a.flat[rng.integers(0, a.size, 4)] = np.nan
        return a
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, SHAPE, dtype=dtype, endpoint=True)
)";
  test::ScratchDir dir("kelpmerge_branches");
  const test::PythonResult made = test::runTestPython("kelpmerge_make", layout + R"(
import tifffile
for dtype in DTYPES:
    for k in range(len(LOCS)):
        tifffile.imwrite(f"{sys.argv[1]}/{dtype}_t{k}.tif", tile(dtype, k))
print("made")
)",
                                                      {dir.file("")});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::array<std::pair<std::int64_t, std::int64_t>, 4> locations{{{0, 0}, {7, 0}, {0, 8}, {7, 8}}};
  for (const char* dtype : {"float32", "int16", "uint16", "float64"}) {
    SCOPED_TRACE(dtype);
    std::vector<std::unique_ptr<KelpTileSubBlock>> tiles;
    KelpMerge merge;
    for (std::size_t k = 0; k < locations.size(); ++k) {
      tiles.push_back(std::make_unique<KelpTileSubBlock>(
        KelpSource(QString::fromStdString(dir.file(fmt::format("{}_t{}.tif", dtype, k))),
                   KelpRegion(at(0), ZVoxelCoordinate(9, 10, 2, 1, 1)), 0, FileFormat::Unknown),
        1, 1, 1, ImgMergeMode::Interpolation));
      merge.addImg(*tiles.back(), at(locations[k].first, locations[k].second), QString("t%1").arg(k));
    }
    merge.resolveLocations();
    const KelpInfo info = merge.imgInfo();
    ASSERT_EQ(info.width, 16u);
    ASSERT_EQ(info.height, 18u);
    merge.save(QString::fromStdString(dir.file(fmt::format("{}_whole.vorn", dtype))));
    detail::SystemMemoryOverrideForTesting memory(2 * info.numVoxels() * info.bytesPerVoxel);
    merge.save(QString::fromStdString(dir.file(fmt::format("{}_tiles.vorn", dtype))));
  }
  const test::PythonResult checked = test::runTestPython("kelpmerge_check", layout + R"(
import h5py
for dtype in DTYPES:
    stack = np.full((len(LOCS), 2, 18, 16), np.nan)
    for k, (x, y) in enumerate(LOCS):
        stack[k, :, y:y + SHAPE[1], x:x + SHAPE[2]] = tile(dtype, k)
    with np.testing.suppress_warnings() as sup:
        sup.filter(RuntimeWarning)
        expected = np.nanmax(stack, axis=0).astype(dtype)
    for branch in ("whole", "tiles"):
        with h5py.File(f"{sys.argv[1]}/{dtype}_{branch}.vorn", "r") as f:
            got = np.stack([f[f"Img/TimePoint0/Channel0/Z{z}/Data"][...] for z in range(2)])
        assert got.dtype == np.dtype(dtype), (dtype, branch, got.dtype)
        np.testing.assert_array_equal(got, expected, err_msg=f"{dtype} {branch}")
print("agree")
)",
                                                         {dir.file("")});
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_THAT(checked.output, HasSubstr("agree"));
}

}  // namespace
}  // namespace vorn
