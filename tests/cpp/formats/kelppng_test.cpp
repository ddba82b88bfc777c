/*
 * Checks KelpPng through its separate entry points: readInfos and readMetaTags, which leave the
 * pixels alone, read, which decodes them, and write with checkWrite. A Python script builds small
 * PNG files, many deliberately damaged, and the tests compare voxels, tags, log warnings and exact
 * error messages. Tags are turned into plain lines by tagLines so that one string comparison
 * covers their names, texts and order. Two tables hold the cases of bad input and of images that
 * checkWrite accepts or refuses.
 */
#include "img/formats/kelppng.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::messageOf;
using test::ScratchDir;
using ::testing::StartsWith;

// Fixtures from the chunk writer of the Python tests (tests/python/pngsupport.py); beside them
// what Pillow makes of them.
constexpr const char* kFixtureScript = R"PY(
import os, sys, zlib
import numpy as np
from PIL import Image

out, source = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(source, 'tests', 'python'))
import pngsupport as ps

def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

rng = np.random.default_rng(5)
grey = rng.integers(0, 256, (4, 5), dtype=np.uint8)
rgb = rng.integers(0, 256, (48, 64, 3), dtype=np.uint8)

before = [ps.time(2024, 3, 5, 14, 7, 9), ps.text('Author', 'A. Person'), ps.itext('Title', 'Gr\u00fc\u00dfe'),
          ps.ztext('Comment', 'zipped words')]
after = [ps.time(2025, 12, 31, 23, 59, 58), ps.text('Late', 'after the pixels'),
         ps.itext('Note', 'compressed international text', compressed=True)]
write('tags.png', ps.png(grey, 8, ps.GREY, before, after))
im = Image.open(os.path.join(out, 'tags.png'))
im.load()
lines = ['Time\t2024-3-5T14:7:9', 'Time\t2025-12-31T23:59:58']
lines += ['%s\t%s' % (k, im.text[k]) for k in ('Author', 'Title', 'Comment', 'Late', 'Note')]
with open(os.path.join(out, 'tags.png.tags'), 'w', encoding='utf-8') as f:
    f.write('\n'.join(lines) + '\n')

# Many image-data chunks, a private iDOT chunk and an ancillary chunk whose CRC is wrong.
bad_text = ps.chunk(b'tEXt', b'Broken\0crc', crc=1)
write('many_idats.png', ps.png(rgb, 8, ps.RGB, [ps.idot(48), bad_text], idat_parts=300))
np.ascontiguousarray(rgb.transpose(2, 0, 1)).tofile(os.path.join(out, 'many_idats.png.raw'))
write('plain.png', ps.png(rgb, 8, ps.RGB))
# Image data that does not inflate, with right CRCs: only a read that inflates it sees the fault.
write('bad_zlib.png', ps.png(rgb, 8, ps.RGB, compressed=b'these bytes are no zlib stream'))
good = ps.png(rgb, 8, ps.RGB)
write('bad_signature.png', b'GIF89a\0\0' + good[8:])
write('ascii_signature.png', b'\x89PNG\r\n\x1a\x00' + good[8:])
write('bad_idat_crc.png', ps.png(rgb, 8, ps.RGB, idat_crc=12345))
write('rgb_2bit.png', ps.png(np.zeros((2, 2, 3), np.uint8), 2, ps.RGB))
write('depth_3.png', ps.png(np.zeros((2, 2), np.uint8), 3, ps.GREY, compressed=zlib.compress(b'\0' * 6)))
idat = good.index(b'IDAT')
write('truncated.png', good[:idat + (len(good) - idat) // 2])
write('empty.png', b'')
write('huge_ihdr.png', ps.png(np.zeros((1, 1), np.uint8), 8, ps.GREY).replace(
    ps.ihdr(1, 1, 8, ps.GREY), ps.ihdr(60000, 60000, 8, ps.GREY)))
# A text chunk whose length says 0x7FFFFFFF in a file of 125 bytes, and a compressed text that
# inflates to far more than its file holds.
small = ps.png(np.zeros((1, 1), np.uint8), 8, ps.GREY)
lying = bytearray(ps.text('Comment', 'x' * 38))
lying[0:4] = b'\x7f\xff\xff\xff'
write('text_past_end.png', small[:33] + bytes(lying) + small[33:])
assert len(small) + len(lying) == 125
write('big_ztext.png', ps.png(grey, 8, ps.GREY, [ps.ztext('Big', 'ab' * 100000)]))
# As compressible as image data gets: deflate's top ratio must let it through.
write('zeros.png', ps.png(np.zeros((2000, 2000), np.uint8), 8, ps.GREY))
)PY";

// PngBadInput derives from this class, and as a suite of its own it runs the script again into a
// new directory.
class PngFiles : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("kelppng_fixtures");
    // The second argument is the source tree, where the script finds the pngsupport module it
    // imports.
    test::runPython(*s_dir, kFixtureScript, {s_dir->file(""), VORN_TEST_SOURCE_DIR});
  }
  static void TearDownTestSuite() { delete s_dir; }
  static QString file(const std::string& name) { return QString::fromStdString(s_dir->file(name)); }
  // Takes the full file name with its last suffix, such as many_idats.png.raw.
  static std::vector<char> raw(const std::string& name) { return test::readValues<char>(s_dir->file(name)); }

  static ScratchDir* s_dir;
  // Built anew for each test, as googletest makes a new fixture object every time; only the
  // directory is shared.
  KelpPng m_png;
};
ScratchDir* PngFiles::s_dir = nullptr;

// Gives one line per tag, name and text parted by a tab, in stored order. The last counted byte is
// not part of the text, so "Created by kelp" with its 15 characters has a count of 16. The count
// must be at least 1, or the subtraction would give no usable length.
std::string tagLines(const KelpMetaTags& tags)
{
  std::string lines;
  for (const KelpMetaTag& tag : tags.find(kWholeImageKey)) {
    EXPECT_EQ(tag.m_dataType, 2);
    lines += tag.m_name + "\t" + std::string(reinterpret_cast<const char*>(tag.dataArray()), tag.m_count - 1) + "\n";
  }
  return lines;
}

TEST(KelpPngFormat, Identity)
{
  KelpPng png;
  EXPECT_EQ(png.name(), "Png");
  EXPECT_EQ(png.description(), "Png");
  EXPECT_EQ(png.extensions(), QStringList{"png"});
  EXPECT_EQ(png.fileFormat(), FileFormat::Png);
  EXPECT_TRUE(png.canRead() && png.canWrite());
}

// Times first (before, then after the image data), then the text chunks in the same order; an
// international text keeps its text.
TEST_F(PngFiles, TimeAndTextTagsEqualPillowsText)
{
  // The script spells out the two time lines itself, without padding, as in 2024-3-5T14:7:9; the
  // text lines hold what Pillow read from the same file.
  const std::vector<char> expected = raw("tags.png.tags");
  KelpMetaTags tags;
  m_png.readMetaTags(file("tags.png"), tags, 0);
  EXPECT_EQ(tagLines(tags), std::string(expected.begin(), expected.end()));
  Kelp img;
  // A full read must attach the same tags to the image, including those stored after the pixels.
  m_png.read(file("tags.png"), img, KelpRegion(), 0);
  EXPECT_EQ(tagLines(img.metaTags()), std::string(expected.begin(), expected.end()));
}

// The metadata passes step over the image data: they neither inflate it nor warn about each of
// its chunks, while other warnings still reach the log.
TEST_F(PngFiles, MetadataPassesStepOverTheImageData)
{
  {
    // The inner block limits the capture to the two metadata passes; the full read below is not
    // part of what the log checks cover.
    test::LogCapture log;
    std::vector<KelpInfo> infos;
    m_png.readInfos(file("many_idats.png"), infos, nullptr);
    // NumPy's shape of 48 x 64 x 3 is height, width and channels, so the width here is 64.
    EXPECT_EQ(infos.at(0), KelpInfo(64, 48, 1, 3, 1, 1, VoxelFormat::Unsigned));
    KelpMetaTags tags;
    m_png.readMetaTags(file("many_idats.png"), tags, 0);
    // The only text chunk has a wrong CRC. It is dropped with a warning and gives no tag, but does
    // not make the pass fail.
    EXPECT_TRUE(tags.empty());
    EXPECT_FALSE(log.contains(google::GLOG_WARNING, "IDAT"));
    EXPECT_TRUE(log.contains(google::GLOG_WARNING, "Libpng warning: tEXt: CRC error"));
  }
  Kelp img;
  m_png.read(file("many_idats.png"), img, KelpRegion(), 0);
  // The image data is split into 300 parts that must be joined again. The raw file was transposed
  // to put channels first, as Kelp stores them.
  EXPECT_EQ(test::bytesOf(img), raw("many_idats.png.raw"));

  std::vector<KelpInfo> infos;
  // The chunks have right CRCs around data that is no zlib stream, so success here shows that
  // nothing was inflated; the read below has to inflate it and fails.
  m_png.readInfos(file("bad_zlib.png"), infos, nullptr);
  EXPECT_EQ(infos.at(0).width, 64u);
  EXPECT_EQ(messageOf([&] { m_png.read(file("bad_zlib.png"), img, KelpRegion(), 0); }),
            "Libpng error: IDAT: incorrect header check");
}

// A compressed text that inflates to more than its file's size is kept by every pass, as by read.
TEST_F(PngFiles, CompressedTextLargerThanTheFileIsKeptByEveryPass)
{
  // The text is 200000 characters long but compresses to a small fraction of that. A length limit
  // taken from the file's size would lose it.
  const std::string expected = "Big\t" + [] {
    std::string t;
    for (int i = 0; i < 100000; ++i)
      t += "ab";
    return t;
  }() + "\n";
  KelpMetaTags tags;
  m_png.readMetaTags(file("big_ztext.png"), tags, 0);
  EXPECT_EQ(tagLines(tags), expected);
  Kelp img;
  m_png.read(file("big_ztext.png"), img, KelpRegion(), 0);
  EXPECT_EQ(tagLines(img.metaTags()), expected);
}

TEST_F(PngFiles, DeflatesTopRatioBoundsTheImageData)
{
  std::vector<KelpInfo> infos;
  // The header alone is well formed, so its extents are reported although the file can not hold
  // the pixels.
  m_png.readInfos(file("huge_ihdr.png"), infos, nullptr);
  EXPECT_EQ(infos.at(0).width, 60000u);
  Kelp img;
  // Each row has one filter byte ahead of its pixels: 60000 x 60001 = 3600060000 bytes. Deflate
  // expands by at most about 1032 to 1, so 67 bytes could give only some 69000.
  EXPECT_EQ(messageOf([&] { m_png.read(file("huge_ihdr.png"), img, KelpRegion(), 0); }),
            "png header declares 60000 x 60000 pixels, 3600060000 bytes of image data, more than a file of 67 "
            "bytes can hold");
  EXPECT_TRUE(img.isEmpty());
  // The counterpart: 2000 rows of 2001 bytes, all zero, compress close to that top ratio and must
  // still be read. A stricter bound would refuse this valid file.
  m_png.read(file("zeros.png"), img, KelpRegion(), 0);
  EXPECT_EQ(img.info().width, 2000u);
  EXPECT_EQ(img.sum(), 0.0);
}

// One failing call and what it must report. The scene is not used by readInfos, and the region is
// used by read alone.
struct BadInput
{
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  const char* file;
  int operation;  // 0 read, 1 readInfos, 2 readMetaTags
  std::size_t scene;
  KelpRegion region;
  const char* message;  // the message starts with this
  const char* warning;  // logged before, or empty
};

class PngBadInput
  : public PngFiles
  , public ::testing::WithParamInterface<BadInput>
{};

TEST_P(PngBadInput, FailsWithItsMessage)
{
  const BadInput& c = GetParam();
  test::LogCapture log;
  Kelp img;
  KelpMetaTags tags;
  std::vector<KelpInfo> infos;
  // The three outputs are declared outside the lambda so that they can be inspected after the
  // exception.
  const std::string message = messageOf([&] {
    switch (c.operation) {
      case 0:
        m_png.read(file(c.file), img, c.region, c.scene);
        break;
      case 1:
        m_png.readInfos(file(c.file), infos, nullptr);
        break;
      default:
        m_png.readMetaTags(file(c.file), tags, c.scene);
        break;
    }
  });
  EXPECT_THAT(message, StartsWith(c.message));
  // Whichever output the operation was given must still be empty; the other two were not touched.
  EXPECT_TRUE(img.isEmpty() && tags.empty() && infos.empty());
  // An empty warning means that the log is not checked, not that it must be empty.
  if (*c.warning) {
    EXPECT_TRUE(log.contains(google::GLOG_WARNING, c.warning)) << c.warning;
  }
}

// The default region selects the whole image. It stands ahead of the table, whose rows copy it.
const KelpRegion kWhole;

// text_past_end.png goes through all three operations, since each walks the chunks. Its bad chunk
// starts at offset 33, after the 8 bytes of signature and the 25 of the header chunk.
// TruncatedInfos fails although the header is intact, because readInfos also goes on over the
// image data. The bad regions end at row 49 of 48, or start and end at the same column.
INSTANTIATE_TEST_SUITE_P(
  Files, PngBadInput,
  ::testing::Values(
    BadInput{"BadSignature", "bad_signature.png", 1, 0, kWhole, "Libpng error: Not a PNG file", ""},
    BadInput{"SignatureOfATextTransfer", "ascii_signature.png", 0, 0, kWhole,
             "Libpng error: PNG file corrupted by ASCII conversion", ""},
    BadInput{"BadIdatCrc", "bad_idat_crc.png", 0, 0, kWhole, "Libpng error: IDAT: CRC error", ""},
    BadInput{"RgbOfTwoBits", "rgb_2bit.png", 1, 0, kWhole, "Libpng error: Invalid IHDR data",
             "Libpng warning: Invalid color type/bit depth combination in IHDR"},
    BadInput{"BitDepthThree", "depth_3.png", 0, 0, kWhole, "Libpng error: Invalid IHDR data",
             "Libpng warning: Invalid bit depth in IHDR"},
    BadInput{"TextPastTheEnd", "text_past_end.png", 0, 0, kWhole,
             "png chunk 'tEXt' at offset 33 declares 2147483647 bytes of data, past the end of the file of 125 bytes",
             ""},
    BadInput{"TextPastTheEndInfos", "text_past_end.png", 1, 0, kWhole, "png chunk 'tEXt' at offset 33 declares", ""},
    BadInput{"TextPastTheEndTags", "text_past_end.png", 2, 0, kWhole, "png chunk 'tEXt' at offset 33 declares", ""},
    BadInput{"Truncated", "truncated.png", 0, 0, kWhole, "Libpng error: Read Error", ""},
    BadInput{"TruncatedInfos", "truncated.png", 1, 0, kWhole, "Libpng error: Read Error", ""},
    BadInput{"Empty", "empty.png", 1, 0, kWhole, "Libpng error: Read Error", ""},
    BadInput{"Missing", "missing.png", 0, 0, kWhole, "Could not open file ", ""},
    BadInput{"ReadScene1", "plain.png", 0, 1, kWhole, "invalid scene", ""},
    BadInput{"TagsScene1", "plain.png", 2, 1, kWhole, "invalid scene", ""},
    BadInput{"RegionPastTheImage", "plain.png", 0, 0, KelpRegion({0, 40, 0, 0, 0}, {-1, 49, -1, -1, -1}),
             "Invalid image region. Image info: '{\"width\":64,\"height\":48,", ""},
    BadInput{"EmptyRegion", "plain.png", 0, 0, KelpRegion({3, 0, 0, 0, 0}, {3, -1, -1, -1, -1}),
             "Invalid image region.", ""}),
  [](const auto& info) { return std::string(info.param.name); });

TEST(KelpPngWrite, ReadsBackWithTheDescriptionTagAndNoPixelSize)
{
  ScratchDir dir("kelppng_write");
  const QString file = QString::fromStdString(dir.file("w.png"));
  KelpInfo info(5, 3, 1, 2, 1, 2, VoxelFormat::Unsigned);
  // Two channels fit PNG only as grey with alpha, so write would refuse the image without this
  // flag.
  info.lastChannelIsAlphaChannel = true;
  Kelp img(info);
  // The 60 bytes hold 30 values over both channels. The step 4099 is 0x1003, whose two bytes
  // differ, so a mistake in swapping to PNG's big-endian samples changes the result. Later
  // products wrap: 16 x 4099 = 65584 is stored as 48.
  for (std::uint64_t i = 0; i < img.bytesPerTimePoint() / 2; ++i)
    img.typedData<std::uint16_t>(0)[i] = static_cast<std::uint16_t>(i * 4099);
  KelpPng png;
  png.write(file, img, {});
  KelpMetaTags tags;
  png.readMetaTags(file, tags, 0);
  // The image was given no tags, so this single line is what write adds by itself.
  EXPECT_EQ(tagLines(tags), "Description\tCreated by kelp\n");
  Kelp back;
  png.read(file, back, KelpRegion(), 0);
  EXPECT_TRUE(back.info().isSameSize(info));
  EXPECT_EQ(back.info().bytesPerVoxel, 2u);
  EXPECT_TRUE(back.info().lastChannelIsAlphaChannel);
  // No pixel size was set before writing, and reading must not make one up.
  EXPECT_EQ(back.info().voxelSizeUnit, VoxelSizeUnit::none);
  EXPECT_EQ(test::bytesOf(back), test::bytesOf(img));
  EXPECT_EQ(tagLines(back.metaTags()), "Description\tCreated by kelp\n");
}

struct CheckWriteCase
{
  const char* name;
  std::uint64_t channels;
  bool alpha;
  std::uint64_t bytes;
  VoxelFormat format;
  std::uint64_t depth;
  Compression compression;
  const char* message;  // empty: accepted; "{}" takes the info
};

// Needs no fixture directory, as checkWrite is given only a name, an image description and the
// parameters.
class PngCheckWrite : public ::testing::TestWithParam<CheckWriteCase>
{};

TEST_P(PngCheckWrite, RefusesWhatPngCannotHold)
{
  const CheckWriteCase& c = GetParam();
  KelpInfo info(8, 6, c.depth, c.channels, 1, c.bytes, c.format);
  info.lastChannelIsAlphaChannel = c.alpha;
  KelpWriteParameters params;
  params.compression = c.compression;
  // The row's name also selects the input: the one called FileName gets a .jpg path, the others a
  // .png path.
  const QString name = std::string(c.name) == "FileName" ? "/d/a.jpg" : "/d/a.png";
  if (std::string(c.message).empty()) {
    EXPECT_NO_THROW(KelpPng().checkWrite(name, info, params));
    return;
  }
  // The expected text is known only at run time, hence fmt::runtime. A message without "{}" simply
  // ignores the extra argument.
  EXPECT_EQ(messageOf([&] { KelpPng().checkWrite(name, info, params); }), fmt::format(fmt::runtime(c.message), info));
}

constexpr VoxelFormat kU = VoxelFormat::Unsigned;

// The first four rows are accepted, with one to four channels. Two and four channels need the
// alpha flag and three must not have it, while a single channel passes even with the flag set. The
// refused rows each depart from such an image in one respect, such as a depth of 2, signed values
// or 4 bytes per voxel.
INSTANTIATE_TEST_SUITE_P(
  Table, PngCheckWrite,
  ::testing::Values(
    CheckWriteCase{"Grey", 1, true, 1, kU, 1, Compression::AUTO, ""},
    CheckWriteCase{"GreyAlpha16", 2, true, 2, kU, 1, Compression::DEFLATE, ""},
    CheckWriteCase{"Rgb", 3, false, 1, kU, 1, Compression::AUTO, ""},
    CheckWriteCase{"Rgba16", 4, true, 2, kU, 1, Compression::AUTO, ""},
    CheckWriteCase{"FileName", 1, false, 1, kU, 1, Compression::AUTO, "filename /d/a.jpg is not supported for writing"},
    CheckWriteCase{"Lzw", 1, false, 1, kU, 1, Compression::LZW, "compression LZW is not supported"},
    CheckWriteCase{"Volume", 1, false, 1, kU, 2, Compression::AUTO, "only 2d image is supported: {}"},
    CheckWriteCase{"RgbWithAlpha", 3, true, 1, kU, 1, Compression::AUTO, "image can not be represented as png: {}"},
    CheckWriteCase{"TwoWithoutAlpha", 2, false, 1, kU, 1, Compression::AUTO, "image can not be represented as png: {}"},
    CheckWriteCase{"FourWithoutAlpha", 4, false, 1, kU, 1, Compression::AUTO,
                   "image can not be represented as png: {}"},
    CheckWriteCase{"FiveChannels", 5, true, 1, kU, 1, Compression::AUTO, "image can not be represented as png: {}"},
    CheckWriteCase{"ThirtyTwoBits", 1, false, 4, kU, 1, Compression::AUTO, "image can not be represented as png: {}"},
    CheckWriteCase{"Signed", 1, false, 1, VoxelFormat::Signed, 1, Compression::AUTO,
                   "image can not be represented as png: {}"}),
  [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
