/*
 * Checks that a KelpTileSubBlock derives the position, size and ratios of its KelpSubBlock base
 * from the region and ratios given to its constructor, and keeps the source unchanged. The other
 * tests cover the constructor's refusals: regions without a definite box in x, y and z, and ratios
 * of zero.
 */
#include "img/kelpsubblock.h"

#include <fstream>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "img/zexception.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

static_assert(std::is_abstract_v<KelpSubBlock>);
// Destroying a derived block through a base pointer is defined only with a virtual destructor.
static_assert(std::has_virtual_destructor_v<KelpSubBlock>);

class KelpTileSubBlockTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(m_dir.isValid());
    std::ofstream(m_dir.filePath("tile.tif").toStdString()) << "x";
  }

  // Scene 2 differs from the scene index 0, so a block that dropped the scene would be noticed.
  KelpSource source(const KelpRegion& region) const
  {
    return KelpSource(m_dir.filePath("tile.tif"), region, 2, FileFormat::Tiff);
  }

  QTemporaryDir m_dir;
};

TEST_F(KelpTileSubBlockTest, BaseFieldsFromRegion)
{
  // Ends are exclusive and -1 leaves an axis open. The width is 356 - 100 = 256, and t is the
  // region's start, 3, although its end is open.
  const KelpSource src = source(KelpRegion({100, 0, 0, 1, 3}, {356, 256, 10, -1, -1}));
  const KelpTileSubBlock block(src, 2, 2, 1, ImgMergeMode::Max);
  // Reading through the base shows that the values reach the inherited fields, which are separate
  // names from the m_ ratios of the tile.
  const KelpSubBlock& base = block;
  EXPECT_EQ(base.t, 3);
  EXPECT_EQ(base.x, 100);
  EXPECT_EQ(base.y, 0);
  EXPECT_EQ(base.z, 0);
  EXPECT_EQ(base.width, 256u);
  EXPECT_EQ(base.height, 256u);
  EXPECT_EQ(base.depth, 10u);
  EXPECT_EQ(base.xRatio, 2u);
  EXPECT_EQ(base.yRatio, 2u);
  EXPECT_EQ(base.zRatio, 1u);
  EXPECT_EQ(block.m_xRatio, 2u);
  EXPECT_EQ(block.m_yRatio, 2u);
  EXPECT_EQ(block.m_zRatio, 1u);
  EXPECT_EQ(block.m_downsampleCombineMode, ImgMergeMode::Max);
  EXPECT_EQ(block.source.filenames, src.filenames);
  EXPECT_EQ(block.source.region, src.region);
  EXPECT_EQ(block.source.scene, 2u);
  EXPECT_EQ(block.source.format, FileFormat::Tiff);
}

// Open or empty extents in x, y or z would become huge unsigned sizes; c and t may stay open.
TEST_F(KelpTileSubBlockTest, RefusesUnboundedOrInvalidRegions)
{
  struct Case
  {
    const char* name;
    KelpRegion region;
  };
  // Each row breaks one rule, apart from the default region. A reversed y of 9 to 8 would give a
  // size of -1, and -2 is not accepted as another way to write an open end. The last two rows show
  // that c and t may be open but must still be valid.
  const Case cases[] = {
    {"whole image", KelpRegion()},
    {"open x", KelpRegion({0, 0, 0, 0, 0}, {-1, 8, 8, -1, -1})},
    {"open y", KelpRegion({0, 0, 0, 0, 0}, {8, -1, 8, -1, -1})},
    {"open z", KelpRegion({0, 0, 0, 0, 0}, {8, 8, -1, -1, -1})},
    {"negative end", KelpRegion({0, 0, 0, 0, 0}, {8, 8, -2, -1, -1})},
    {"empty x", KelpRegion({5, 0, 0, 0, 0}, {5, 8, 8, -1, -1})},
    {"reversed y", KelpRegion({0, 9, 0, 0, 0}, {8, 8, 8, -1, -1})},
    {"negative start", KelpRegion({-1, 0, 0, 0, 0}, {8, 8, 8, -1, -1})},
    {"empty c", KelpRegion({0, 0, 0, 2, 0}, {8, 8, 8, 2, -1})},
    {"negative t", KelpRegion({0, 0, 0, 0, -1}, {8, 8, 8, -1, -1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the lambda, so an exception from the source itself cannot pass for the block's
    // refusal.
    const KelpSource src = source(c.region);
    EXPECT_THAT([&] { KelpTileSubBlock(src, 1, 1, 1, ImgMergeMode::Mean); },
                ::testing::ThrowsMessage<ZException>(
                  HasSubstr(fmt::format("region {} must be valid and bounded in x, y and z", c.region))));
  }
  const KelpTileSubBlock open(source(KelpRegion({0, 0, 0, 1, 2}, {8, 8, 8, -1, -1})), 1, 1, 1, ImgMergeMode::Mean);
  EXPECT_EQ(open.t, 2);
  EXPECT_EQ(open.width, 8u);
}

TEST_F(KelpTileSubBlockTest, ZeroRatioFailsCheckInAxisOrder)
{
  struct Case
  {
    std::uint64_t x, y, z;
    const char* text;
  };
  // The last two rows set several ratios to zero to fix the order of the checks: x is reported
  // before y, and y before z.
  const Case cases[] = {
    {0, 1, 1, "Check failed: m_xRatio > 0 "},
    {1, 0, 1, "Check failed: m_yRatio > 0 "},
    {1, 1, 0, "Check failed: m_zRatio > 0 "},
    {0, 0, 0, "Check failed: m_xRatio > 0 "},
    {4, 0, 0, "Check failed: m_yRatio > 0 "},
  };
  // A valid region leaves the ratios as the only reason to fail.
  const KelpSource src = source(KelpRegion({0, 0, 0, 0, 0}, {8, 8, 8, -1, -1}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { KelpTileSubBlock(src, c.x, c.y, c.z, ImgMergeMode::Interpolation); },
                ::testing::ThrowsMessage<ZException>(StartsWith(c.text)));
  }
}

}  // namespace
}  // namespace vorn
