// ND2 files through the ITK-backed format and the Java bridge's reader, served by the stand-in.
#include "img/formats/kelpitkimage.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/runtime/kelpinit.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/standin.h"

namespace vorn {
namespace {

using test::FixtureEntries;
using test::messageOf;
using test::standInInfo;
using test::standInValue;

// GoogleTest builds a new fixture object for each test, so every test gets its own folder and its
// own format object, and file names may repeat between tests.
class KelpITKImageNd2 : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (test::standInJarsDir().empty())
      GTEST_SKIP() << "no JDK 17 was found when the build was configured: the Java bridge stand-in is not built";
  }
  QString fixture(const std::string& name, const FixtureEntries& entries)
  {
    return QString::fromStdString(test::writeStandInFixture(dir.file(name), entries));
  }

  test::ScratchDir dir{"nd2"};
  KelpITKImage format;
};

// Checks every voxel of `img` (an Unsigned 2-byte or 1-byte image) against `expected` (x, y, z, c, t).
template <class T, class F>
void expectVoxels(const Kelp& img, F&& expected)
{
  const KelpInfo& info = img.info();
  for (std::uint64_t t = 0; t < info.numTimes; ++t) {
    // Each time point has its own buffer, so the pointer is fetched again here. Within it the
    // pointer just advances, which fixes the order as x fastest, then y, z and channel.
    const T* v = img.typedData<T>(t);
    for (std::uint64_t c = 0; c < info.numChannels; ++c)
      for (std::uint64_t z = 0; z < info.depth; ++z)
        for (std::uint64_t y = 0; y < info.height; ++y)
          for (std::uint64_t x = 0; x < info.width; ++x, ++v)
            ASSERT_EQ(*v, static_cast<T>(expected(x, y, z, c, t))) << x << " " << y << " " << z << " " << c << " " << t;
  }
}

TEST_F(KelpITKImageNd2, NamedAfterTheFileAndListed)
{
  EXPECT_EQ(format.extensions().back(), "nd2");
  // The sizes are x, y, z, then time, then channels: 2 time points and 3 channels. Coordinates
  // elsewhere put the channel before time.
  const FixtureEntries five = standInInfo(6, 5, 3, 2, 3, 3);
  EXPECT_EQ(format.extensions().count("nd2"), 1);
  // ".ND2" is ND2 too; ".nd2x" is not, and five dimensions are then refused.
  Kelp img;
  // Both names are given the same entries, so the different outcome can only come from the
  // extension.
  format.read(fixture("upper.ND2", five), img, KelpRegion(), 0);
  EXPECT_EQ(img.info().numChannels, 3u);
  EXPECT_EQ(messageOf([&] { format.read(fixture("other.nd2x", five), img, KelpRegion(), 0); }),
            "NDims not supported: 5");
  // Two dimensions: one channel, one plane, one time point.
  format.read(fixture("plane.nd2", standInInfo(6, 5, 1, 1, 1)), img, KelpRegion(), 0);
  const KelpInfo& info = img.info();
  EXPECT_EQ((std::vector<std::uint64_t>{info.width, info.height, info.depth, info.numChannels, info.numTimes}),
            (std::vector<std::uint64_t>{6, 5, 1, 1, 1}));
  expectVoxels<std::uint8_t>(img, [](auto x, auto y, auto, auto, auto) { return standInValue(x, y, 0, 0, 0); });
}

TEST_F(KelpITKImageNd2, RegionsOfFiveDimensions)
{
  const QString file = fixture("x.nd2", standInInfo(6, 5, 3, 2, 3, 3));
  struct Case
  {
    const char* name;
    KelpRegion region;
  };
  // Region ends are exclusive, and -1 means up to the end of that axis. The box from (1, 2, 1, 1,
  // 1) to (5, 4, 3, 3, 2) gives 4 x 2 x 2 voxels, channels 1 and 2, and time point 1 alone.
  const std::vector<Case> cases = {
    {"whole", KelpRegion()},
    {"channels 1 and 2 of a box", KelpRegion(ZVoxelCoordinate(1, 2, 1, 1, 1), ZVoxelCoordinate(5, 4, 3, 3, 2))},
    {"one channel over both time points",
     KelpRegion(ZVoxelCoordinate(0, 0, 0, 2, 0), ZVoxelCoordinate(-1, -1, 2, 3, -1))},
    {"one time point", KelpRegion(ZVoxelCoordinate(2, 0, 1, 0, 1), ZVoxelCoordinate(6, 5, 3, -1, 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kelp img;
    format.read(file, img, c.region, 0);
    // Voxel 0 of the result is the region's start in the file, so the start is added to each
    // index. The value function takes time before channel.
    const ZVoxelCoordinate& s = c.region.start;
    expectVoxels<std::uint16_t>(img, [&](auto x, auto y, auto z, auto ch, auto t) {
      return standInValue(s.x + x, s.y + y, s.z + z, s.t + t, s.c + ch);
    });
    EXPECT_EQ(img.info().voxelSizeUnit, VoxelSizeUnit::mm);
  }
  // The listing is made without a region and must show the extents of the whole file, whatever was
  // read before.
  std::vector<KelpInfo> infos;
  KelpSubBlockLists blocks;
  format.readInfos(file, infos, &blocks);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].numChannels, 3u);
  EXPECT_EQ(infos[0].numTimes, 2u);
}

// A raw x-data file of the whole image in the transfer order (components fastest, then x, y, z, t, c).
std::string writeRaw(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the reader opens the file.
  std::ofstream(path, std::ios::binary)
    .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

TEST_F(KelpITKImageNd2, ColourPixelsKeepTheComponentOfTheLargestSum)
{
  // Formula voxels grow with the component: the third is the largest everywhere.
  const QString formula = fixture("rgb.nd2", standInInfo(4, 3, 2, 2, 3, 1, 3));
  Kelp img;
  // The region starts at channel 1, so result channel 0 is file channel 1. The expected value
  // therefore uses c + 1, with component 2 as the kept one.
  format.read(formula, img, KelpRegion(ZVoxelCoordinate(0, 0, 0, 1, 0), ZVoxelCoordinate(-1, -1, -1, 3, -1)), 0);
  EXPECT_EQ(img.info().numChannels, 2u);
  EXPECT_EQ(img.info().numTimes, 2u);
  expectVoxels<std::uint8_t>(img,
                             [](auto x, auto y, auto z, auto c, auto t) { return standInValue(x, y, z, t, c + 1, 2); });

  // Two channels of 2 x 1 pixels of three components. Channel 0: components (1, 2, 3) and (6, 2, 0),
  // sums 7, 4, 3: the first wins. Channel 1: (0, 5, 5) and (9, 4, 4): sums 9, 9, 9, a tie the first wins.
  writeRaw(dir.file("tie.raw"), {1, 2, 3, 6, 2, 0, 0, 5, 5, 9, 4, 4});
  // The raw file is named without a folder and lies beside the fixture that refers to it.
  const QString tie = fixture("tie.nd2", standInInfo(2, 1, 1, 1, 2, 1, 3, true, true, {{"x-data", "tie.raw"}}));
  format.read(tie, img, KelpRegion(), 0);
  const std::uint8_t* v = img.typedData<std::uint8_t>(0);
  // The choice is made once for a channel, not for each pixel: channel 1 keeps component 0 and so
  // gives 0 for its first pixel, although the other two components hold 5 there.
  EXPECT_EQ((std::vector<int>{v[0], v[1], v[2], v[3]}), (std::vector<int>{1, 6, 0, 9}));
}

TEST_F(KelpITKImageNd2, ChannelNamesAndColoursFromTheMetadata)
{
  // The settings text lists the numbers 2 and 4, so the two image channels take their keys from
  // CH2 and CH4 rather than from CH1 and CH2.
  const FixtureEntries entries =
    standInInfo(3, 2, 1, 1, 2, 1, 1, true, true,
                {{"sSpecSettings", "Name: test\nCH2 {Laser Wavelength}: 488\nCH4 {Laser Wavelength}: 561\nEnd"},
                 {"CH2ChannelColor", "65280"},
                 {"CH2ChannelDyeName", "GFP"},
                 {"CH4ChannelColor", "255"},
                 {"CH4ChannelDyeName", "mCherry"}});
  Kelp img;
  format.read(fixture("named.nd2", entries), img, KelpRegion(), 0);
  EXPECT_EQ(img.info().channelNames, (std::vector<std::string>{"GFP", "mCherry"}));
  // Red sits in the lowest byte: 65280 is 255 x 256 and gives green, while 255 gives red. Alpha is
  // 255 in both.
  EXPECT_EQ(img.info().channelColors, (std::vector<col4>{{0, 255, 0, 255}, {255, 0, 0, 255}}));
  bool hasSettings = false;
  for (const KelpMetaTag& tag : img.metaTags().find(kWholeImageKey))
    hasSettings = hasSettings || tag.m_name == "sSpecSettings";
  EXPECT_TRUE(hasSettings);

  FixtureEntries bad = entries;
  // Finds the entry by key rather than by position, because the order of the generated entries is
  // not fixed here. The key must exist, or the index would lie past the end.
  bad[std::size_t(std::find_if(bad.begin(), bad.end(), [](auto& e) { return e.first == "CH4ChannelColor"; }) -
                  bad.begin())]
    .second = "green";
  // A colour that cannot be parsed fails the whole read; it is not replaced by a default.
  EXPECT_EQ(messageOf([&] { format.read(fixture("bad.nd2", bad), img, KelpRegion(), 0); }),
            "parse nd2 channel color green error");
}

}  // namespace
}  // namespace vorn
