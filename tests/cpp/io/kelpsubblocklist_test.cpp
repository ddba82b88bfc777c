/*
 * Checks how addTileSubBlocks and addPlaneSubBlocks turn one KelpInfo per scene into one list of
 * sub-blocks per scene. The infos are built by hand and the file on disk holds a single byte, so
 * the expected regions follow from the infos alone. Tiles and planes are compared by position in
 * the list, which makes their order part of the contract. The last test covers what happens with
 * no output list, with lists that already hold entries and with a missing file.
 */
#include "img/io/kelpsubblocklist.h"

#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFileInfo>
#include <QTemporaryDir>

#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

class SubBlockListTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(m_dir.isValid());
    // The stream is a temporary, so the file is written and closed before the test body runs. It
    // has to exist because filling a list for a missing path throws.
    std::ofstream(file().toStdString()) << "x";
  }

  QString file() const { return m_dir.filePath("data.dat"); }

  // The block must not be null. A block of another type makes the reference cast throw
  // std::bad_cast, and the result lives only as long as the list entry.
  static const KelpTileSubBlock& tile(const std::shared_ptr<KelpSubBlock>& block)
  {
    return dynamic_cast<const KelpTileSubBlock&>(*block);
  }

  static KelpRegion regionOf(ZVoxelCoordinate start, ZVoxelCoordinate end) { return KelpRegion(start, end); }

  QTemporaryDir m_dir;
};

TEST_F(SubBlockListTest, TilesOf512CoverEveryPlaneInOrder)
{
  const std::vector<KelpInfo> infos{KelpInfo(1000, 600, 2, 3, 1, 2, VoxelFormat::Unsigned),
                                    KelpInfo(10, 10, 1, 1, 2, 1, VoxelFormat::Unsigned)};
  std::vector<KelpSubBlocks> lists;
  addTileSubBlocks(file(), infos, &lists, FileFormat::Vaa3DRaw, false, true);
  ASSERT_EQ(lists.size(), 2u);
  // 1000 x 600 needs 2 columns and 2 rows of 512, times 2 planes and 1 time point. The 3 channels
  // stay together in each tile.
  ASSERT_EQ(lists[0].size(), 8u);
  // x runs fastest, then y, then z. Tiles at the far edges are cut to the image: the last column
  // is 1000 - 512 = 488 wide, the last row 600 - 512 = 88 high.
  const std::vector<KelpRegion> expected{
    regionOf({0, 0, 0, 0, 0}, {512, 512, 1, 3, 1}),   regionOf({512, 0, 0, 0, 0}, {1000, 512, 1, 3, 1}),
    regionOf({0, 512, 0, 0, 0}, {512, 600, 1, 3, 1}), regionOf({512, 512, 0, 0, 0}, {1000, 600, 1, 3, 1}),
    regionOf({0, 0, 1, 0, 0}, {512, 512, 2, 3, 1}),   regionOf({512, 0, 1, 0, 0}, {1000, 512, 2, 3, 1}),
    regionOf({0, 512, 1, 0, 0}, {512, 600, 2, 3, 1}), regionOf({512, 512, 1, 0, 0}, {1000, 600, 2, 3, 1}),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const KelpTileSubBlock& b = tile(lists[0][i]);
    EXPECT_EQ(b.source.region, expected[i]);
    EXPECT_EQ(b.source.scene, 0u);
    // The sources read the file the way the caller did.
    EXPECT_EQ(b.source.format, FileFormat::Vaa3DRaw);
    EXPECT_FALSE(b.source.expandXY);
    EXPECT_TRUE(b.source.expandWithMaxValue);
    EXPECT_EQ(b.source.filenames, QStringList{QFileInfo(file()).canonicalFilePath()});
    EXPECT_EQ(b.m_xRatio, 1u);
    EXPECT_EQ(b.m_yRatio, 1u);
    EXPECT_EQ(b.m_zRatio, 1u);
    EXPECT_EQ(b.m_downsampleCombineMode, ImgMergeMode::Interpolation);
  }
  ASSERT_EQ(lists[1].size(), 2u);
  // The 10 x 10 scene fits one tile, so its two blocks differ only in time.
  EXPECT_EQ(tile(lists[1][1]).source.region, regionOf({0, 0, 0, 0, 1}, {10, 10, 1, 1, 2}));
  EXPECT_EQ(tile(lists[1][1]).source.scene, 1u);
}

TEST_F(SubBlockListTest, OnePlaneEachTimeOuterZInner)
{
  const std::vector<KelpInfo> infos{KelpInfo(30, 20, 4, 2, 3, 1, VoxelFormat::Unsigned)};
  std::vector<KelpSubBlocks> lists;
  addPlaneSubBlocks(file(), infos, &lists, FileFormat::Tiff, true, false);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    // With 4 planes per time point, entry 6 is t = 1, z = 2.
    const auto t = static_cast<std::int64_t>(i / 4);
    const auto z = static_cast<std::int64_t>(i % 4);
    const KelpTileSubBlock& b = tile(lists[0][i]);
    EXPECT_EQ(b.source.region, regionOf({0, 0, z, 0, t}, {30, 20, z + 1, 2, t + 1})) << i;
    EXPECT_EQ(b.source.format, FileFormat::Tiff);
    EXPECT_TRUE(b.source.expandXY);
    EXPECT_FALSE(b.source.expandWithMaxValue);
  }
}

TEST_F(SubBlockListTest, NullListsAndExistingEntries)
{
  const std::vector<KelpInfo> infos{KelpInfo(4, 4, 1, 1, 1, 1, VoxelFormat::Unsigned),
                                    KelpInfo(4, 4, 1, 1, 1, 1, VoxelFormat::Unsigned)};
  // Without an output list both calls return quietly, the second even though its file does not
  // exist.
  addPlaneSubBlocks(file(), infos, nullptr, FileFormat::Unknown, true, false);
  addTileSubBlocks(QStringLiteral("/no/such/file"), infos, nullptr, FileFormat::Unknown, true, false);

  // The lists are resized, not cleared.
  std::vector<KelpSubBlocks> lists(1);
  // The null entry is a marker that must still be first after the call appends one plane behind
  // it.
  lists[0].push_back(nullptr);
  addPlaneSubBlocks(file(), infos, &lists, FileFormat::Unknown, true, false);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(lists[0][0], nullptr);
  EXPECT_EQ(lists[1].size(), 1u);

  EXPECT_EQ(test::messageOf([&] {
              addTileSubBlocks(QStringLiteral("/no/such/file"), infos, &lists, FileFormat::Unknown, true, false);
            }),
            "file /no/such/file does not exist");
}

}  // namespace
}  // namespace vorn
