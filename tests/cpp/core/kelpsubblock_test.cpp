/*
 * Builds KelpTileSubBlock objects from a source file, a region and three downsampling ratios, and
 * checks what they store, refuse and read. One fixture has only a one-byte file, since its tests
 * stop at construction; the other saves a generated image and keeps the same voxels in memory as
 * the reference. Expected results come from cropping and downsampling that in-memory image, then
 * comparing info and bytes with what the block gives from disk. Single-plane reads are compared
 * with the whole read, and the regions recorded by the test format show how much of the file each
 * one asked for.
 */
#include "img/core/kelpsubblock.h"

#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "tests/cpp/support/exception_test_support.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testformat.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both properties are checked at compile time: the base can't be instantiated by itself, and
// deleting a tile block through a base pointer runs the derived destructor.
static_assert(std::is_abstract_v<KelpSubBlock>);
static_assert(std::has_virtual_destructor_v<KelpSubBlock>);

class KelpTileSubBlockTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // usable directory.
    ASSERT_TRUE(m_dir.isValid());
    // The temporary stream closes at the end of this statement, so the byte is on disk before a
    // test starts. It is no readable TIFF, which is enough for tests that only construct blocks.
    std::ofstream(m_dir.filePath("tile.tif").toStdString()) << "x";
  }

  KelpSource source(const KelpRegion& region) const
  {
    return KelpSource(m_dir.filePath("tile.tif"), region, 2, FileFormat::Tiff);
  }

  QTemporaryDir m_dir;
};

TEST_F(KelpTileSubBlockTest, BaseFieldsFromRegion)
{
  // Corners are given in x, y, z, c, t order, and an end of -1 is open. The block's width is 356 -
  // 100 = 256 and its depth 10 - 0 = 10, both in source voxels: the ratios of 2 do not shrink
  // them. Its t is the region's start, 3.
  const KelpSource src = source(KelpRegion({100, 0, 0, 1, 3}, {356, 256, 10, -1, -1}));
  const KelpTileSubBlock block(src, 2, 2, 1, ImgMergeMode::Max);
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
  // The ends are exclusive, so x from 5 to 5 is empty and y from 9 to 8 is reversed. An end of -2
  // is refused as well, because only -1 stands for open. The last two rows show that c and t are
  // still validated although they may be open.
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
    const KelpSource src = source(c.region);
    EXPECT_THAT([&] { KelpTileSubBlock(src, 1, 1, 1, ImgMergeMode::Mean); },
                ::testing::ThrowsMessage<ZException>(
                  HasSubstr(fmt::format("region {} must be valid and bounded in x, y and z", c.region))));
  }
  // The accepted counterpart: c and t start above zero with open ends, and t takes the start value
  // 2.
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
  // The rows with several zeros fix the order of the checks: {0, 0, 0} reports x, and {4, 0, 0}
  // passes x and reports y before z is looked at.
  const Case cases[] = {
    {0, 1, 1, "Check failed: m_xRatio > 0 "}, {1, 0, 1, "Check failed: m_yRatio > 0 "},
    {1, 1, 0, "Check failed: m_zRatio > 0 "}, {0, 0, 0, "Check failed: m_xRatio > 0 "},
    {4, 0, 0, "Check failed: m_yRatio > 0 "},
  };
  // The region is valid and bounded, so the ratios are the only possible cause of a failure.
  const KelpSource src = source(KelpRegion({0, 0, 0, 0, 0}, {8, 8, 8, -1, -1}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { KelpTileSubBlock(src, c.x, c.y, c.z, ImgMergeMode::Interpolation); },
                ::testing::ThrowsMessage<ZException>(StartsWith(c.text)));
  }
}

// A 400 x 300 x 10 two-channel uint16 file of a test format that no extension selects, so only the
// source's own format can read it.
class KelpTileSubBlockReadTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(m_dir.isValid());
    // The three voxel sizes differ, so a ratio applied to the wrong axis changes the result.
    KelpInfo info(400, 300, 10, 2, 1, 2, VoxelFormat::Unsigned);
    info.voxelSizeX = 0.5;
    info.voxelSizeY = 0.25;
    info.voxelSizeZ = 2.0;
    m_img = Kelp(info);
    auto* p = m_img.typedData<std::uint16_t>(0);
    // The values step by 7919 modulo 65521, so they fit in 16 bits and repeat only after 65521
    // voxels; index 9 gives 71271 - 65521 = 5750. A plane has 120000 voxels, not a whole number of
    // periods, so neighbouring planes differ and a read of the wrong plane is noticed.
    for (std::uint64_t i = 0; i < info.timeVoxelNumber(); ++i)
      p[i] = static_cast<std::uint16_t>((i * 7919) % 65521);
    // Saving needs the v3draw extension that m_format lists. The rename to .dat comes afterwards,
    // so that reading can no longer find the format by extension.
    m_img.save(m_dir.filePath("tile.v3draw"));
    QFile::rename(m_dir.filePath("tile.v3draw"), file());
  }

  QString file() const { return m_dir.filePath("tile.dat"); }

  QTemporaryDir m_dir;
  // As a member it is constructed before SetUp runs, which the save there relies on. Its
  // readRegions holds the region of each read, and tests clear it before the call they want to
  // measure.
  test::ScopedTestFormat m_format{FileFormat::Vaa3DRaw, "Vaa3d raw", {"v3draw"}};
  Kelp m_img;
};

TEST_F(KelpTileSubBlockReadTest, ReadInfoAgreesWithRead)
{
  struct Case
  {
    KelpRegion region;
    std::uint64_t xRatio, yRatio, zRatio;
    ImgMergeMode mode;
    std::uint64_t width, height, depth;
  };
  // Output sizes round up, so a partial block at the end still yields a voxel. In the second row
  // 257 / 2 becomes 129. In the third, 397 / 5 becomes 80, 295 / 4 becomes 74 and 9 / 3 is 3. In
  // the fourth, depth 10 / 3 becomes 4, the last block holding a single source plane.
  const Case cases[] = {
    {KelpRegion({100, 0, 0, 0, 0}, {356, 256, 10, -1, -1}), 2, 2, 1, ImgMergeMode::Mean, 128, 128, 10},
    {KelpRegion({0, 0, 0, 0, 0}, {257, 256, 10, -1, -1}), 2, 2, 1, ImgMergeMode::Max, 129, 128, 10},
    {KelpRegion({3, 5, 1, 1, 0}, {400, 300, 10, 2, 1}), 5, 4, 3, ImgMergeMode::Median, 80, 74, 3},
    {KelpRegion({0, 0, 0, 0, 0}, {64, 48, 10, -1, -1}), 2, 2, 3, ImgMergeMode::Mean, 32, 24, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toJsonString(c.region));
    const KelpTileSubBlock block(KelpSource(file(), c.region, 0, FileFormat::Vaa3DRaw), c.xRatio, c.yRatio, c.zRatio,
                                 c.mode);
    const KelpInfo info = block.readInfo();
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.depth, c.depth);
    // A voxel grows with its ratio: in the third case the sizes become 0.5 * 5 = 2.5, 0.25 * 4 = 1
    // and 2 * 3 = 6.
    EXPECT_EQ(info.voxelSizeX, 0.5 * double(c.xRatio));
    EXPECT_EQ(info.voxelSizeY, 0.25 * double(c.yRatio));
    EXPECT_EQ(info.voxelSizeZ, 2.0 * double(c.zRatio));
    const std::shared_ptr<Kelp> img = block.read();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->info(), info);
    // The reference never touches the file: the same crop and reduction are applied to the image
    // in memory. The infos must match before memcmp, because the byte count comes from info and a
    // smaller buffer would be read past its end.
    const Kelp expected = m_img.crop(c.region).blockDownsample(c.xRatio, c.yRatio, c.zRatio, c.mode);
    ASSERT_EQ(expected.info(), info);
    EXPECT_EQ(0, std::memcmp(img->data(0), expected.data(0), info.timeByteNumber()));
    // A plane of one channel reads only its source planes of that channel and reduces them as the
    // whole read does, the last z block cut at the region's end.
    const std::int64_t firstChannel = c.region.start.c;
    // Channel and plane indices count from the region's start, not the file's. In the third case
    // the region begins at channel 1, so ch 0 has to read source channel 1.
    for (std::uint64_t ch = 0; ch < info.numChannels; ++ch)
      for (std::uint64_t z = 0; z < info.depth; ++z) {
        SCOPED_TRACE(testing::Message() << "channel " << ch << " plane " << z);
        const auto plane = static_cast<std::int64_t>(z);
        const auto k = static_cast<std::int64_t>(ch);
        const Kelp want = img->crop(KelpRegion({0, 0, plane, k, 0}, {-1, -1, plane + 1, k + 1, -1}));
        // Cleared for each plane, so that the size of 1 expected below counts this call alone.
        m_format->readRegions.clear();
        const std::shared_ptr<Kelp> got = block.readPlane(z, ch, 0, 1);
        ASSERT_TRUE(got);
        ASSERT_TRUE(got->info().isSameSize(want.info()));
        EXPECT_EQ(got->info().channelNames, want.info().channelNames);
        EXPECT_EQ(0, std::memcmp(got->data(0), want.data(0), want.info().timeByteNumber()));
        ASSERT_EQ(m_format->readRegions.size(), 1u);
        const KelpRegion& read = m_format->readRegions.front();
        EXPECT_EQ(read.start.c, firstChannel + k);
        EXPECT_EQ(read.end.c, firstChannel + k + 1);
        EXPECT_EQ(read.start.t, 0);
        EXPECT_EQ(read.end.t, 1);
        // A plane's first source plane is the region's start plus the plane index times the ratio:
        // plane 2 of the third case begins at 1 + 2 * 3 = 7.
        EXPECT_EQ(read.start.z, c.region.start.z + plane * static_cast<std::int64_t>(c.zRatio));
      }
    // The plane of every channel is one read of them all.
    m_format->readRegions.clear();
    const std::shared_ptr<Kelp> all = block.readPlane(0, 0, 0, info.numChannels);
    ASSERT_TRUE(all);
    const Kelp want = img->crop(KelpRegion({0, 0, 0, 0, 0}, {-1, -1, 1, -1, -1}));
    ASSERT_TRUE(all->info().isSameSize(want.info()));
    EXPECT_EQ(0, std::memcmp(all->data(0), want.data(0), want.info().timeByteNumber()));
    ASSERT_EQ(m_format->readRegions.size(), 1u);
    EXPECT_EQ(m_format->readRegions.front().start.c, firstChannel);
    EXPECT_EQ(m_format->readRegions.front().end.c, firstChannel + static_cast<std::int64_t>(info.numChannels));
    // One plane past the end starts at or beyond the region's end: 4 * 3 = 12 against 10 in the
    // fourth case. Plane 3 there starts at 9 and is still valid.
    EXPECT_THAT(test::messageOf([&] { block.readPlane(info.depth, 0, 0, 1); }),
                StartsWith("Check failed: first < source.region.end.z"));
    // A channel or time point beyond a bounded region fails the check; beyond an open one, the read.
    const auto beyond = [](std::int64_t end) {
      // A non-negative end is a bound the block can check itself. With an open end the limit is
      // known only from the image, so the error comes from the crop.
      return HasSubstr(end >= 0 ? "Check failed: n > 0 && (end < 0 || at + " : "Try to crop img");
    };
    EXPECT_THAT(test::messageOf([&] { block.readPlane(0, info.numChannels, 0, 1); }), beyond(c.region.end.c));
    // Here the first channel may exist but the count runs over: 1 + 2 = 3 channels are needed
    // where the file has 2.
    EXPECT_THAT(test::messageOf([&] { block.readPlane(0, 1, 0, info.numChannels); }), beyond(c.region.end.c));
    EXPECT_THAT(test::messageOf([&] { block.readPlane(0, 0, info.numTimes, 1); }), beyond(c.region.end.t));
  }
}

TEST_F(KelpTileSubBlockReadTest, RatiosOfOneReturnTheRegionAsRead)
{
  // The region is 40 x 40 x 3 voxels. With ratios of 1 there is nothing to combine, so the result
  // must equal the plain crop in both info and bytes, whatever the mode.
  const KelpRegion region({10, 20, 2, 0, 0}, {50, 60, 5, -1, -1});
  const KelpTileSubBlock block(KelpSource(file(), region, 0, FileFormat::Vaa3DRaw), 1, 1, 1,
                               ImgMergeMode::Interpolation);
  const Kelp expected = m_img.crop(region);
  const std::shared_ptr<Kelp> img = block.read();
  EXPECT_EQ(img->info(), expected.info());
  EXPECT_EQ(block.readInfo(), expected.info());
  EXPECT_EQ(0, std::memcmp(img->data(0), expected.data(0), expected.info().timeByteNumber()));
}

TEST_F(KelpTileSubBlockReadTest, SourceFormatSceneAndRegionAreHonoured)
{
  const KelpRegion region({0, 0, 0, 0, 0}, {8, 8, 8, -1, -1});
  const KelpTileSubBlock unknown(KelpSource(file(), region, 0, FileFormat::Unknown), 1, 1, 1, ImgMergeMode::Max);
  // The message holds the canonical path, which differs from file() when the temporary directory
  // is reached through a symbolic link.
  const std::string missing =
    fmt::format("File {} is not supported", QFileInfo(file()).canonicalFilePath().toStdString());
  EXPECT_EQ(test::messageOf([&] { unknown.readInfo(); }), missing);
  EXPECT_EQ(test::messageOf([&] { unknown.read(); }), missing);

  // Construction accepts a scene index the file does not have; the error appears only once the
  // file is consulted.
  const KelpTileSubBlock scene(KelpSource(file(), region, 1, FileFormat::Vaa3DRaw), 1, 1, 1, ImgMergeMode::Max);
  EXPECT_EQ(test::messageOf([&] { scene.readInfo(); }), "invalid scene");

  // The region is bounded and well formed, so the constructor takes it, but x runs to 410 in a
  // file 400 wide. readInfo and read each detect this with their own message.
  const KelpTileSubBlock outside(
    KelpSource(file(), KelpRegion({390, 0, 0, 0, 0}, {410, 8, 8, -1, -1}), 0, FileFormat::Vaa3DRaw), 1, 1, 1,
    ImgMergeMode::Max);
  EXPECT_THAT(test::messageOf([&] { outside.readInfo(); }), StartsWith("region {\"start\":[390,0,0,0,0]"));
  EXPECT_THAT(test::messageOf([&] { outside.read(); }), HasSubstr("Try to crop img"));
}

}  // namespace
}  // namespace vorn
