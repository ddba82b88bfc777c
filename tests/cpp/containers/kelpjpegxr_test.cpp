/*
 * Checks reading and writing of JPEG XR images against values computed by formula. The fixture
 * encodes a premultiplied picture into a scratch directory; the tests read it back whole, as a
 * window or as a channel range, and compare the bytes with what expectedRgba derives from the same
 * pbgraSample formula. Refused calls must name their cause and leave the caller's image as it was.
 * The last test goes the other way: it saves images through Kelp, reads them back and expects
 * identical bytes.
 */
#include "img/containers/kelpjpegxr.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/containers/zjpegxr.h"
#include "img/core/kelp.h"
#include "img/io/kelpio.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/jxrtestencoder.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::bytesOf;
using test::messageOf;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Taller than one band of the decoder (64 rows), so windows span several.
constexpr unsigned kWidth = 41, kHeight = 150;

// Pixel (x, y) of the premultiplied 32bppPBGRA fixture: blue, green, red, alpha with an odd alpha
// (so no quotient is a half) and colour at most alpha.
std::uint8_t pbgraSample(unsigned x, unsigned y, unsigned k)
{
  // Doubling and adding 1 gives odd values from 1 to 255, so expectedRgba never divides by zero.
  // Pixel (0, 2) gets 26 * 2 + 1 = 53.
  const unsigned alpha = ((x * 7 + y * 13) % 128) * 2 + 1;
  // The remainder by alpha + 1 keeps a colour within 0 to alpha, as premultiplied data requires;
  // at (0, 2) it is 6 % 54 = 6.
  return static_cast<std::uint8_t>(k == 3 ? alpha : (x * (k + 2) + y * 3) % (alpha + 1));
}

// Channel c of the decoded fixture: red, green, blue divided by alpha, then alpha.
std::uint8_t expectedRgba(unsigned x, unsigned y, unsigned c)
{
  const unsigned alpha = pbgraSample(x, y, 3);
  if (c == 3)
    return static_cast<std::uint8_t>(alpha);
  // The samples lie blue first, so red (c = 0) is sample 2 and blue (c = 2) is sample 0.
  const unsigned colour = pbgraSample(x, y, 2 - c);
  // Adding alpha before dividing by 2 * alpha rounds to the nearest integer: colour 6 under alpha
  // 53 is 28.87, and (3060 + 53) / 106 gives 29.
  return static_cast<std::uint8_t>(std::min(255u, (2 * colour * 255 + alpha) / (2 * alpha)));
}

class KelpJpegXRFile : public ::testing::Test
{
protected:
  void SetUp() override
  {
    std::vector<std::uint8_t> px(std::size_t(kWidth) * kHeight * 4);
    for (unsigned y = 0; y < kHeight; ++y)
      for (unsigned x = 0; x < kWidth; ++x)
        for (unsigned k = 0; k < 4; ++k)
          px[(std::size_t(y) * kWidth + x) * 4 + k] = pbgraSample(x, y, k);
    const std::vector<char> s = test::encodeWithJxrlib("32bppPBGRA", kWidth, kHeight, px);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to read a
    // picture that was not encoded.
    ASSERT_FALSE(s.empty());
    test::writeBytes(file.toStdString(), s.data(), s.size());
  }

  Kelp read(const KelpRegion& region)
  {
    Kelp img;
    format.read(file, img, region, 0);
    return img;
  }

  // The expected voxels of channels [c0, c1) over the window, planar.
  static std::vector<char> expected(unsigned x0, unsigned x1, unsigned y0, unsigned y1, unsigned c0, unsigned c1)
  {
    // Channel is the outermost loop and x the innermost, unlike the interleaved order that SetUp
    // hands to the encoder.
    std::vector<char> v;
    for (unsigned c = c0; c < c1; ++c)
      for (unsigned y = y0; y < y1; ++y)
        for (unsigned x = x0; x < x1; ++x)
          v.push_back(static_cast<char>(expectedRgba(x, y, c)));
    return v;
  }

  // Must stay declared before file, whose initialiser calls dir: members are initialised in
  // declaration order.
  ScratchDir dir{"kelpjpegxr"};
  QString file = QString::fromStdString(dir.file("pbgra.jxr"));
  KelpJpegXR format;
};

TEST_F(KelpJpegXRFile, InfosAndOnePlaneSubBlock)
{
  std::vector<KelpInfo> infos;
  KelpSubBlockLists blocks;
  format.readInfos(file, infos, &blocks);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].width, kWidth);
  EXPECT_EQ(infos[0].height, kHeight);
  EXPECT_EQ(infos[0].depth, 1u);
  EXPECT_EQ(infos[0].numTimes, 1u);
  EXPECT_EQ(infos[0].numChannels, 4u);
  EXPECT_TRUE(infos[0].lastChannelIsAlphaChannel);
  // Asserted rather than expected, because the comparison below indexes both lists.
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].size(), 1u);
  EXPECT_EQ(bytesOf(*blocks[0][0]->read()), expected(0, kWidth, 0, kHeight, 0, 4));
}

struct RegionCase
{
  const char* name;
  // An end of -1 runs to the end of its axis, and the fourth coordinate is the channel.
  KelpRegion region;
  // The window the region must resolve to, written out by hand with exclusive ends so that it does
  // not depend on resolveEnd.
  unsigned x0, x1, y0, y1, c0, c1;
};

class KelpJpegXRRegions
  : public KelpJpegXRFile
  , public ::testing::WithParamInterface<RegionCase>
{};

// The window comes from the decoder's region of interest; channels are decoded together, colour
// divided by alpha, then cropped to the region's channel range (end exclusive).
TEST_P(KelpJpegXRRegions, WindowAndChannels)
{
  const RegionCase& c = GetParam();
  const Kelp img = read(c.region);
  EXPECT_EQ(img.info().width, c.x1 - c.x0);
  EXPECT_EQ(img.info().height, c.y1 - c.y0);
  EXPECT_EQ(img.info().numChannels, c.c1 - c.c0);
  EXPECT_EQ(bytesOf(img), expected(c.x0, c.x1, c.y0, c.y1, c.c0, c.c1));
  // Describes the whole picture by hand, so that the expected alpha flag comes from regionInfo,
  // the general rule for cropped images, and not from the reader under test.
  KelpInfo full;
  full.width = kWidth;
  full.height = kHeight;
  full.depth = full.numTimes = 1;
  full.numChannels = 4;
  full.lastChannelIsAlphaChannel = true;
  full.updateDefaults();
  KelpRegion resolved = c.region;
  // Replaces the -1 ends with real ones before regionInfo is asked about the region.
  resolved.resolveEnd(full);
  EXPECT_EQ(img.info().lastChannelIsAlphaChannel, resolved.regionInfo(full).lastChannelIsAlphaChannel);
}

// The "window" rows 5 to 138 cross the band limits at rows 64 and 128, and "redOnly" is the very
// last pixel, (40, 149). "greenBlue" and "redOnly" leave alpha out, while "alphaOnly" keeps
// nothing else.
INSTANTIATE_TEST_SUITE_P(
  Regions, KelpJpegXRRegions,
  ::testing::Values(
    RegionCase{"whole", KelpRegion(), 0, kWidth, 0, kHeight, 0, 4},
    RegionCase{"window", KelpRegion({17, 5, 0, 0, 0}, {33, 139, -1, -1, -1}), 17, 33, 5, 139, 0, 4},
    RegionCase{"greenBlue", KelpRegion({0, 0, 0, 1, 0}, {-1, -1, -1, 3, -1}), 0, kWidth, 0, kHeight, 1, 3},
    RegionCase{"greenToAlpha", KelpRegion({3, 2, 0, 1, 0}, {9, 4, 1, 4, 1}), 3, 9, 2, 4, 1, 4},
    RegionCase{"alphaOnly", KelpRegion({0, 0, 0, 3, 0}, {-1, -1, -1, -1, -1}), 0, kWidth, 0, kHeight, 3, 4},
    RegionCase{"redOnly", KelpRegion({40, 149, 0, 0, 0}, {41, 150, 1, 1, 1}), 40, 41, 149, 150, 0, 1}),
  [](const auto& info) { return std::string(info.param.name); });

TEST_F(KelpJpegXRFile, RefusalsLeaveTheImage)
{
  // A small image with a layout unlike the fixture's, so that a partial overwrite by a refused
  // read would show in its bytes.
  Kelp img(KelpInfo(2, 2, 1, 1, 1, 1, VoxelFormat::Unsigned));
  const std::vector<char> before = bytesOf(img);
  EXPECT_EQ(messageOf([&] { format.read(file, img, KelpRegion(), 1); }), "invalid scene");
  KelpMetaTags tags;
  EXPECT_EQ(messageOf([&] { format.readMetaTags(file, tags, 1); }), "invalid scene");
  KelpPlaneMap<Kelp> images;
  EXPECT_EQ(messageOf([&] { format.readMetaImages(file, images, KelpRegion(), 1); }), "invalid scene");
  // With the valid scene 0 the same calls succeed and find nothing, which shows that the scene
  // number caused the refusals above.
  EXPECT_NO_THROW(format.readMetaTags(file, tags, 0));
  EXPECT_NO_THROW(format.readMetaImages(file, images, KelpRegion(), 0));
  EXPECT_TRUE(tags.empty());
  EXPECT_TRUE(images.empty());

  // In turn: an x end one past the width, an empty x range (5 to 5), and a z start of 1 in an
  // image of depth 1.
  for (const KelpRegion& bad :
       {KelpRegion({0, 0, 0, 0, 0}, {kWidth + 1, -1, -1, -1, -1}), KelpRegion({5, 0, 0, 0, 0}, {5, -1, -1, -1, -1}),
        KelpRegion({0, 0, 1, 0, 0}, KelpRegion().end)})
    EXPECT_THAT(messageOf([&] { format.read(file, img, bad, 0); }), StartsWith("Invalid image region. Image info: '{"));
  EXPECT_EQ(bytesOf(img), before);

  // The same bytes under another name: the decoder goes by the extension.
  const QString bin = QString::fromStdString(dir.file("pbgra.bin"));
  std::filesystem::copy_file(file.toStdString(), bin.toStdString());
  EXPECT_EQ(messageOf([&] { format.read(bin, img, KelpRegion(), 0); }), "Unsupported format");
  const QString upper = QString::fromStdString(dir.file("PBGRA.JXR"));
  std::filesystem::copy_file(file.toStdString(), upper.toStdString());
  // The upper-case extension is recognised too, here through the Kelp constructor, which picks the
  // format itself.
  EXPECT_EQ(bytesOf(Kelp(upper)), expected(0, kWidth, 0, kHeight, 0, 4));
  EXPECT_THAT(messageOf([&] { format.read(QString::fromStdString(dir.file("missing.jxr")), img, KelpRegion(), 0); }),
              StartsWith("File I/O error  <errno: No such file or directory>"));
}

// Writes through the registry: lossless for the accepted layouts, and a refused image leaves no file.
TEST(KelpJpegXR, WriteAndReadBack)
{
  const ScratchDir dir("kelpjpegxr_write");
  KelpWriteParameters lossless;
  lossless.jpegXRQuality = 1.0;
  for (const std::uint64_t channels : {1u, 3u, 4u}) {
    for (const std::uint64_t bytes : {1u, 2u}) {
      // Packs both loop values into one number for failure messages: 32 means 3 channels of 2
      // bytes.
      SCOPED_TRACE(channels * 10 + bytes);
      KelpInfo info(29, 17, 1, channels, 1, bytes, VoxelFormat::Unsigned);
      info.lastChannelIsAlphaChannel = channels == 4;
      Kelp img(info);
      // Fills byte by byte, whatever the sample size; the cast keeps the low 8 bits, so byte 200
      // gets 280 - 256 = 24.
      for (std::uint64_t i = 0; i < img.bytesPerTimePoint(); ++i)
        img.data(0)[i] = static_cast<std::uint8_t>(i * 7 / 5);
      // Each pass overwrites the same name. With FileFormat::Unknown given, the extension has to
      // select the format.
      const QString file = QString::fromStdString(dir.file("w.wdp"));
      img.save(file, FileFormat::Unknown, lossless);
      const Kelp back(file);
      EXPECT_EQ(back.info().numChannels, channels);
      EXPECT_EQ(back.info().lastChannelIsAlphaChannel, channels == 4);
      EXPECT_EQ(bytesOf(back), bytesOf(img));
    }
  }

  Kelp twoChannels(KelpInfo(8, 8, 1, 2, 1, 1, VoxelFormat::Unsigned));
  const QString refused = QString::fromStdString(dir.file("two.jxr"));
  EXPECT_THAT(messageOf([&] { twoChannels.save(refused, FileFormat::JpegXR, lossless); }),
              HasSubstr("image type currently not supported: {"));
  // Naming the format does not override the extension: a .png name is refused for JpegXR before
  // the channel count is reported.
  EXPECT_THAT(
    messageOf([&] { twoChannels.save(QString::fromStdString(dir.file("two.png")), FileFormat::JpegXR, lossless); }),
    HasSubstr("is not supported for writing"));
  EXPECT_FALSE(std::filesystem::exists(refused.toStdString()));
}

}  // namespace
}  // namespace vorn
