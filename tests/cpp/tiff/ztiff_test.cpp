/*
 * Tests ZTiff on two kinds of input: fixtures written by a Python script, with the expected bytes
 * beside them, and small files that TiffBuilder puts together byte by byte. The usual path is to
 * open a file, walk ifds(), let ifdInfo describe a page, allocate a Kelp from that info and fill
 * it with readIfdImage. TiffFixtures shares one script run among its tests, while the crafted
 * tests each make their own scratch folder. In a crafted file the order of appends fixes the
 * offsets, and several cases depend on those numbers.
 */
#include "img/tiff/ztiff.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/zexception.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/ztiff_fixtures.h"

namespace vorn {
namespace {

using test::ScratchDir;
using ::testing::HasSubstr;

std::vector<char> readFile(const std::string& path)
{
  return test::readValues<char>(path);
}

// Decodes every page of ifds(), one plane image each, and returns the planes' bytes in page order.
std::vector<char> decodeAll(ZTiff& tiff)
{
  std::vector<char> bytes;
  for (std::size_t i = 0; i < tiff.ifds().size(); ++i) {
    KelpInfo info;
    tiff.ifdInfo(tiff.ifds()[i], info);
    // The plane gets its shape from ifdInfo, since readIfdImage refuses an image that does not
    // match the directory.
    Kelp img(info);
    tiff.readIfdImage(i, img);
    const char* p = reinterpret_cast<const char*>(img.data(0));
    bytes.insert(bytes.end(), p, p + img.bytesPerTimePoint());
  }
  return bytes;
}

// Runs the fixture script once for the suite and keeps its folder and the fixture names it prints.
// For a name, tif() is the input file and raw() the expected pixel bytes, page after page.
class TiffFixtures : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("ztiff_fixtures");
    std::istringstream names(test::runPython(*s_dir, test::kTiffFixtureScript, {s_dir->file("")}));
    s_names = new std::vector<std::string>();
    // One name per line. The check for blank lines keeps an empty name from becoming a fixture,
    // which would look for a file called .tif.
    for (std::string name; std::getline(names, name);)
      if (!name.empty())
        s_names->push_back(name);
  }
  static void TearDownTestSuite()
  {
    delete s_names;
    delete s_dir;
  }
  static std::string tif(const std::string& name) { return s_dir->file(name + ".tif"); }
  static std::vector<char> raw(const std::string& name) { return readFile(s_dir->file(name + ".raw")); }

  static ScratchDir* s_dir;
  static std::vector<std::string>* s_names;
};
ScratchDir* TiffFixtures::s_dir = nullptr;
std::vector<std::string>* TiffFixtures::s_names = nullptr;

TEST_F(TiffFixtures, EveryFixtureDecodesToItsSourceArrays)
{
  // The fixed count catches a script that printed too few names, as the loop below would pass on
  // an empty list. Adding a fixture means changing this number.
  ASSERT_EQ(s_names->size(), 37u);
  for (const std::string& name : *s_names) {
    SCOPED_TRACE(name);
    ZTiff tiff;
    std::string file = name;
    // This name has its own raw file but uses another fixture's TIFF: it is pil_palette.tif read
    // with the colour map off. The flag is set before open.
    if (name == "pil_palette_index") {
      file = "pil_palette";
      tiff.m_useColormap = false;  // index values instead of the palette's colours
    }
    tiff.open(QString::fromStdString(tif(file)));
    EXPECT_EQ(decodeAll(tiff), raw(name));
  }
}

TEST_F(TiffFixtures, InfosFollowTheDirectories)
{
  struct Case
  {
    std::string name;
    std::size_t pages;
    KelpInfo info;  // the fields ifdInfo fills
    bool alpha;
    bool tiled;
  };
  // pil_palette stores one index per pixel but is reported as 4 channels of 1 byte, because the
  // colour map is on by default. 2-bit samples are reported as 1 byte each. i16_2ch shows that the
  // alpha flag can be set on the second of two channels as well as on the fourth.
  const Case cases[] = {
    {"u8_strips", 3, KelpInfo(47, 33, 1, 1, 1, 1, VoxelFormat::Unsigned), false, false},
    {"u16_tiled", 1, KelpInfo(50, 40, 1, 1, 1, 2, VoxelFormat::Unsigned), false, true},
    {"f64_separate", 1, KelpInfo(7, 10, 1, 3, 1, 8, VoxelFormat::Float), false, false},
    {"i16_2ch", 1, KelpInfo(13, 12, 1, 2, 1, 2, VoxelFormat::Signed), true, false},
    {"u8_rgba_unassoc", 1, KelpInfo(5, 6, 1, 4, 1, 1, VoxelFormat::Unsigned), true, false},
    {"pil_palette", 1, KelpInfo(14, 9, 1, 4, 1, 1, VoxelFormat::Unsigned), true, false},
    {"bits2", 1, KelpInfo(13, 7, 1, 1, 1, 1, VoxelFormat::Unsigned), false, false},
    {"orientation6", 1, KelpInfo(5, 7, 1, 1, 1, 1, VoxelFormat::Unsigned), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZTiff tiff;
    tiff.open(QString::fromStdString(tif(c.name)));
    ASSERT_EQ(tiff.ifds().size(), c.pages);
    KelpInfo info;
    tiff.ifdInfo(tiff.ifds()[0], info);
    // c.info just carries the expected values. Its depth and time count are not compared, so a
    // wrong number there would go unnoticed.
    EXPECT_EQ(info.width, c.info.width);
    EXPECT_EQ(info.height, c.info.height);
    EXPECT_EQ(info.numChannels, c.info.numChannels);
    EXPECT_EQ(info.bytesPerVoxel, c.info.bytesPerVoxel);
    EXPECT_EQ(info.voxelFormat, c.info.voxelFormat);
    EXPECT_EQ(info.lastChannelIsAlphaChannel, c.alpha);
    EXPECT_EQ(tiff.ifds()[0].isTiled(), c.tiled);
  }
}

TEST_F(TiffFixtures, BigEndianValuesAreSwappedByType)
{
  ZTiff tiff;
  tiff.open(QString::fromStdString(tif("u16_bigendian")));
  EXPECT_FALSE(tiff.m_littleEndian);
  const KelpMetaTag* rational = tiff.ifds()[0].findTag(65000);
  ASSERT_NE(rational, nullptr);
  // Two rationals take 2 x 8 = 16 bytes, which the copy into v relies on.
  ASSERT_EQ(rational->m_count, 2u);
  std::uint32_t v[4];
  std::memcpy(v, rational->dataArray(), sizeof v);
  // The 32-bit halves of a rational have to be swapped one by one. Swapping 8 bytes as a whole
  // would exchange numerator and denominator and give 2, 1, 4, 3.
  EXPECT_THAT(v, ::testing::ElementsAre(1u, 2u, 3u, 4u));
  EXPECT_EQ(tiff.ifds()[0].imageWidth(), 19u);
  EXPECT_STREQ(tiffTagName(256), "ImageWidth");
  // A GPS tag number goes through the same lookup as the image tags, and an unknown number gets a
  // text rather than a null pointer.
  EXPECT_STREQ(tiffTagName(1), "GPSLatitudeRef");
  EXPECT_STREQ(tiffTagName(34412), "CarlZeissLSMInfo");
  EXPECT_STREQ(tiffTagName(65000), "Unknown tag");
}

TEST_F(TiffFixtures, StreamOpenReadsFromTheStreamPosition)
{
  const std::vector<char> file = readFile(tif("u16_rgb_tiled_separate"));
  std::string bytes = "leading bytes of another container";
  bytes.append(file.begin(), file.end());
  std::istringstream stream(bytes);
  // 34 is the length of the text put before the TIFF. Offsets inside the TIFF count from its own
  // first byte, so open has to take the stream's position as the origin; counting from the
  // stream's start would land 34 bytes too early.
  stream.seekg(34);
  ZTiff tiff;
  tiff.open(stream, false);
  EXPECT_EQ(decodeAll(tiff), raw("u16_rgb_tiled_separate"));

  std::istringstream tagsOnly(bytes);
  tagsOnly.seekg(34);
  ZTiff tags;
  tags.open(tagsOnly, true);
  ASSERT_EQ(tags.ifds().size(), 1u);
  EXPECT_EQ(tags.ifds()[0].imageLength(), 20u);
}

// Writes the fixtures into the folder named by VORN_TIFF_SEED_DIR, the fuzzer's seed corpus.
TEST(TiffSeedCorpus, WriteWhenAsked)
{
  const char* dir = std::getenv("VORN_TIFF_SEED_DIR");
  // GTEST_SKIP returns from the test, so without the variable neither the script nor the copy
  // below runs.
  if (!dir)
    GTEST_SKIP() << "VORN_TIFF_SEED_DIR is not set";
  // The script also writes raw files, so it works in a scratch folder and just the .tif files are
  // copied on. Seeds of the same name are replaced, which lets the test run again on a filled
  // folder.
  ScratchDir scratch("ztiff_seeds");
  test::runPython(scratch, test::kTiffFixtureScript, {scratch.file("")});
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(scratch.file("")))
    if (entry.path().extension() == ".tif")
      std::filesystem::copy_file(entry.path(), std::filesystem::path(dir) / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
}

// ---- Crafted files ----

// A little-endian classic TIFF put together entry by entry, for files no tool writes.
class TiffBuilder
{
public:
  struct Entry
  {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> values;         // little-endian bytes; out of line when above 4
    std::optional<std::uint32_t> field = {};  // a value field written as it is
  };

  // Byte order mark, version 42 and four zero bytes for the first directory's offset, which addIfd
  // fills in at offset 4.
  TiffBuilder() { m_bytes = {'I', 'I', 42, 0, 0, 0, 0, 0}; }

  // Puts bytes at the end of the file and returns the offset where they start. An odd size is
  // padded first because TIFF wants these offsets even: after the 8-byte header and 11 bytes of
  // pixels, 19 becomes 20.
  std::uint32_t append(const void* data, std::size_t n)
  {
    if (m_bytes.size() % 2)
      m_bytes.push_back(0);
    const auto at = static_cast<std::uint32_t>(m_bytes.size());
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + n);
    return at;
  }

  // Appends a directory (next offset 0) and returns its offset; the first one becomes the first.
  std::uint32_t addIfd(const std::vector<Entry>& entries)
  {
    // The value fields are worked out before the directory is begun. Long values are appended to
    // the same byte vector, so doing this while writing the entries would put them in the middle
    // of the directory.
    std::vector<std::uint32_t> fields;
    for (const Entry& e : entries) {
      std::uint32_t f = 0;
      // An explicit field wins over the values, which lets a test write an offset or number that
      // does not fit the data.
      if (e.field)
        f = *e.field;
      else if (e.values.size() <= 4)
        std::memcpy(&f, e.values.data(), e.values.size());
      else
        f = append(e.values.data(), e.values.size());
      fields.push_back(f);
    }
    if (m_bytes.size() % 2)
      m_bytes.push_back(0);
    const auto at = static_cast<std::uint32_t>(m_bytes.size());
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte next offset: nine entries
    // take 2 + 108 + 4 = 114 bytes.
    put16(static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      put16(entries[i].tag);
      put16(entries[i].type);
      put32(entries[i].count);
      put32(fields[i]);
    }
    put32(0);
    m_counts[at] = entries.size();
    // The header is linked to the first directory added and then left alone. Later ones are
    // reached through setNext, through a tag that holds their offset, or through patch(4, offset).
    if (!m_first) {
      m_first = true;
      patch(4, at);
    }
    return at;
  }
  // The next offset follows the count and the entries: a directory of 9 entries at 20 has it at 20
  // + 2 + 108 = 130. at() throws for an offset that addIfd did not return.
  void setNext(std::uint32_t ifd, std::uint32_t next) { patch(ifd + 2 + 12 * m_counts.at(ifd), next); }
  // Overwrites four bytes that must already exist. They are copied in the machine's byte order, so
  // the host must be little-endian for the file to agree with its header.
  void patch(std::size_t at, std::uint32_t v) { std::memcpy(m_bytes.data() + at, &v, 4); }

  // keep cuts the file after that many bytes to make truncated files; the default writes it whole.
  // The builder is unchanged, so it can be written again.
  std::string write(const ScratchDir& dir, const std::string& name, std::size_t keep = SIZE_MAX) const
  {
    const std::string path = dir.file(name);
    test::writeBytes(path, m_bytes.data(), std::min(keep, m_bytes.size()));
    return path;
  }
  std::size_t size() const { return m_bytes.size(); }

private:
  void put16(std::uint16_t v) { m_bytes.insert(m_bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
  void put32(std::uint32_t v)
  {
    for (int i = 0; i < 4; ++i)
      m_bytes.push_back(std::uint8_t(v >> (8 * i)));
  }

  std::vector<std::uint8_t> m_bytes;
  std::map<std::uint32_t, std::size_t> m_counts;
  bool m_first = false;
};

using Entry = TiffBuilder::Entry;

// Type 3 is SHORT, two bytes a value: one or two values fit in the entry itself, three or more are
// put out of line by addIfd.
Entry shorts(std::uint16_t tag, std::vector<std::uint16_t> v)
{
  std::vector<std::uint8_t> b(v.size() * 2);
  std::memcpy(b.data(), v.data(), b.size());
  return {tag, 3, static_cast<std::uint32_t>(v.size()), b};
}
Entry longs(std::uint16_t tag, std::vector<std::uint32_t> v)
{
  std::vector<std::uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return {tag, 4, static_cast<std::uint32_t>(v.size()), b};
}
// Writes the value field as given, with no values behind it, so type, count and field may
// contradict each other or the file.
Entry raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field)
{
  return {tag, type, count, {}, field};
}

// An uncompressed single-strip image of w x h voxels of `bits` bits and `samples` samples whose
// data are `data`; `extra` entries are added.
std::vector<Entry> imageEntries(TiffBuilder& b, std::uint32_t w, std::uint32_t h, std::uint16_t bits,
                                std::uint16_t samples, const std::vector<std::uint8_t>& data,
                                std::vector<Entry> extra = {})
{
  // The pixels go in before the directory. In a new builder they start at 8, so 12 bytes of pixels
  // put a directory without long values at 20, a number some tests write out.
  const std::uint32_t at = b.append(data.data(), data.size());
  // Tests change entries by position after the sort: 2 is BitsPerSample, 3 Compression, 4
  // PhotometricInterpretation, 7 RowsPerStrip and 8 StripByteCounts. An extra tag below 279 shifts
  // the positions behind it.
  std::vector<Entry> e{longs(256, {w}),        longs(257, {h}),  shorts(258, std::vector<std::uint16_t>(samples, bits)),
                       shorts(259, {1}),       shorts(262, {1}), longs(273, {at}),
                       shorts(277, {samples}), longs(278, {h}),  longs(279, {static_cast<std::uint32_t>(data.size())})};
  e.insert(e.end(), extra.begin(), extra.end());
  // TIFF wants the entries of a directory in ascending tag order, so the extra ones cannot stay at
  // the end.
  std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  return e;
}

// Opens the file and decodes each page, since some faults show when the directories are read and
// others when a plane is. The exception must carry both the message and the path.
void expectOpenFails(const std::string& path, const std::string& message)
{
  SCOPED_TRACE(path);
  ZTiff tiff;
  try {
    tiff.open(QString::fromStdString(path));
    KelpInfo info;
    for (std::size_t i = 0; i < tiff.ifds().size(); ++i) {
      tiff.ifdInfo(tiff.ifds()[i], info);
      Kelp img(info);
      tiff.readIfdImage(i, img);
    }
    ADD_FAILURE() << "no exception";
  } catch (const ZException& e) {
    EXPECT_THAT(e.what(), HasSubstr(message));
    EXPECT_THAT(e.what(), HasSubstr(path));
  }
}

TEST(ZTiffCrafted, BadStructuresFailNamingTheFile)
{
  ScratchDir dir("ztiff_bad");
  const std::vector<std::uint8_t> pixels(12, 7);
  struct Case
  {
    std::string name;
    // Run in the loop at the end, while dir and pixels, which the lambdas capture by reference,
    // are still alive.
    std::function<std::string()> make;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"chain cycle",
                   [&] {
                     TiffBuilder b;
                     const auto a = b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels));
                     const auto c = b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels));
                     b.setNext(a, c);
                     b.setNext(c, a);
                     return b.write(dir, "cycle.tif");
                   },
                   "Cycle detected in chaining of TIFF directories"});
  cases.push_back({"SubIFD naming its own directory",
                   [&] {
                     TiffBuilder b;
                     // This offset holds because a single SubIFD value stays inside its entry;
                     // anything appended between the pixels and the directory would move it.
                     const std::uint32_t self = 8 + 12;  // the pixels, then this directory
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels, {longs(330, {self})}));
                     return b.write(dir, "subifd_self.tif");
                   },
                   "Cycle detected"});
  cases.push_back({"Exif directory naming the first one",
                   [&] {
                     TiffBuilder b;
                     // 20 is this directory's own offset again, 8 + 12.
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels, {longs(34665, {20})}));
                     return b.write(dir, "exif_cycle.tif");
                   },
                   "Cycle detected"});
  cases.push_back({"SubIFDs nested without end",
                   [&] {
                     TiffBuilder b;
                     // 0 in the first round, which makes the innermost directory a plain one. Each
                     // later directory names the one before as its SubIFD, giving a chain of 12
                     // below the main directory.
                     std::uint32_t child = 0;
                     for (int i = 0; i < 12; ++i)
                       child = b.addIfd(child ? std::vector<Entry>{longs(330, {child})}
                                              : std::vector<Entry>{shorts(254, {1})});
                     const auto first = b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels, {longs(330, {child})}));
                     // addIfd linked the innermost directory, the first one added, so the header
                     // is turned to the outermost.
                     b.patch(4, first);
                     return b.write(dir, "deep.tif");
                   },
                   "nest deeper than"});
  cases.push_back({"count beyond the file",
                   [&] {
                     TiffBuilder b;
                     // Type 16 has 8 bytes a value, so the count claims 2^30 x 8 = 2^33 bytes. In
                     // 32 bits that product would wrap to 0 and pass a size check.
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels, {raw(65000, 16, 0x40000000u, 8)}));
                     return b.write(dir, "huge_count.tif");
                   },
                   "more than the file of"});
  cases.push_back({"values outside the file",
                   [&] {
                     TiffBuilder b;
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels, {raw(65000, 4, 4, 100000)}));
                     return b.write(dir, "bad_value_offset.tif");
                   },
                   "lie outside the file"});
  cases.push_back({"first directory outside the file",
                   [&] {
                     TiffBuilder b;
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels));
                     b.patch(4, 1u << 30);
                     return b.write(dir, "bad_first.tif");
                   },
                   "lies outside the file"});
  cases.push_back({"field type 14",
                   [&] {
                     TiffBuilder b;
                     // TIFF defines no field type 14, so there is no value size to read it with.
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels, {raw(65000, 14, 1, 0)}));
                     return b.write(dir, "type14.tif");
                   },
                   "Wrong tiff tag dataType: 14"});
  // The three bytes kept are II and the low byte of the version.
  cases.push_back({"truncated header", [&] { return TiffBuilder().write(dir, "short.tif", 3); }, "Expect 4 bytes"});
  cases.push_back({"bad magic",
                   [&] {
                     // Read little-endian, X (58) and Y (59) give 5958. The length is passed
                     // because the text holds zero bytes.
                     test::writeBytes(dir.file("magic.tif"), "XY*\0\0\0\0\0", 8);
                     return dir.file("magic.tif");
                   },
                   "bad magic number 0x5958"});
  cases.push_back({"bad version",
                   [&] {
                     // The plus sign is 43, BigTIFF's version, and the byte 1 after it adds 256,
                     // giving 299. A reader that looked at the low byte alone would take the file
                     // for BigTIFF.
                     test::writeBytes(dir.file("version.tif"), "II+\1\0\0\0\0", 8);
                     return dir.file("version.tif");
                   },
                   "bad version number 299"});
  cases.push_back({"12-bit samples",
                   [&] {
                     TiffBuilder b;
                     // 4 x 3 x 12 bits are 18 bytes, so the strip is complete and the refusal is
                     // about the sample size, not about missing data.
                     b.addIfd(imageEntries(b, 4, 3, 12, 1, std::vector<std::uint8_t>(18, 1)));
                     return b.write(dir, "bits12.tif");
                   },
                   "12 bits per sample tiff is not supported."});
  cases.push_back({"3-bit samples",
                   [&] {
                     TiffBuilder b;
                     b.addIfd(imageEntries(b, 8, 3, 3, 1, std::vector<std::uint8_t>(9, 1)));
                     return b.write(dir, "bits3.tif");
                   },
                   "3 bits per sample tiff is not supported."});
  // Sets compression 34712 over the same 12 stored bytes. At 4 x 3 the error expected is libtiff's
  // own; at 30000 x 30000, a plane of 900 MB, it is the message about the stored bytes.
  const auto jpeg2000 = [&](std::uint32_t width, std::uint32_t height, const char* name) {
    TiffBuilder b;
    auto e = imageEntries(b, width, height, 8, 1, pixels);
    e[3] = shorts(259, {34712});
    b.addIfd(e);
    return b.write(dir, name);
  };
  cases.push_back({"codec not in this libtiff", [&] { return jpeg2000(4, 3, "jp2000.tif"); }, "libtiff: "});
  // libtiff refuses the strip only when it is read, after the caller allocated the plane.
  cases.push_back({"codec not in this libtiff, plane beyond the stored bytes",
                   [&] { return jpeg2000(30000, 30000, "jp2000_big.tif"); },
                   "stores 12 bytes of image data in compression 34712, which libtiff cannot decode, for a plane of "
                   "30000 x 30000"});
  cases.push_back({"strip data outside the file",
                   [&] {
                     TiffBuilder b;
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, pixels, {}));
                     // The directory is at 8 + 12 = 20. After its 2-byte count and five entries of
                     // 12 bytes comes the sixth, whose value field is 8 bytes in: 90.
                     b.patch(8 + 12 + 2 + 5 * 12 + 8, 100000);  // StripOffsets
                     return b.write(dir, "cut_strip.tif");
                   },
                   "stores 0 bytes of image data, too few for a plane of 4 x 3"});
  // Planes the stored bytes cannot hold, even at the codec's largest expansion, are refused before
  // any plane is allocated (these once allocated gigabytes before the first read failed).
  cases.push_back({"deflate strip far too small for 65535 x 65535",
                   [&] {
                     TiffBuilder b;
                     // 65535 x 65535 bytes is about 4.3 GB. Deflate expands by about 1032 at most,
                     // so 30 bytes give roughly 31 KB.
                     auto e = imageEntries(b, 65535, 65535, 8, 1, std::vector<std::uint8_t>(30, 1));
                     e[3] = shorts(259, {8});
                     b.addIfd(e);
                     return b.write(dir, "huge_deflate.tif");
                   },
                   "stores 30 bytes of image data, too few for a plane of 65535 x 65535 with 1 samples of 8 bits "
                   "(compression 8)"});
  cases.push_back({"10496 samples of 64 bits in one small strip",
                   [&] {
                     TiffBuilder b;
                     // 11 x 16649 x 10496 samples of 8 bytes is about 15 GB, so the sample count
                     // has to enter the size check. Tag 339 sorts behind 279, which leaves
                     // Compression at position 3.
                     auto e =
                       imageEntries(b, 11, 16649, 64, 10496, std::vector<std::uint8_t>(792, 1), {shorts(339, {3})});
                     e[3] = shorts(259, {8});
                     b.addIfd(e);
                     return b.write(dir, "many_samples.tif");
                   },
                   "stores 792 bytes of image data, too few"});
  cases.push_back({"uncompressed strip one byte short",
                   [&] {
                     TiffBuilder b;
                     // One byte under the 4 x 3 = 12 needed, the tightest case of the size check.
                     b.addIfd(imageEntries(b, 4, 3, 8, 1, std::vector<std::uint8_t>(11, 1)));
                     return b.write(dir, "short_raw.tif");
                   },
                   "stores 11 bytes of image data, too few for a plane of 4 x 3"});
  // Each codec by its own largest expansion: zstd 4 bytes per 128 KiB, LZMA about 1/8000, WebP a
  // few bytes per piece of any size (these took gigabytes for a 2 x 2 region).
  for (const auto& [codec, name] : {std::pair{50000, "zstd"}, {34925, "lzma"}}) {
    // codec and name are copied into the lambda, as it runs after this loop has ended. The plane
    // is 2.5 GB; 3200 bytes allow about 105 MB with zstd (800 x 128 KiB) and about 26 MB with
    // LZMA.
    cases.push_back({std::string(name) + " strip of 3200 bytes claiming 50000 x 50000",
                     [&, codec = codec, name = name] {
                       TiffBuilder b;
                       auto e = imageEntries(b, 50000, 50000, 8, 1, std::vector<std::uint8_t>(3200, 1));
                       e[3] = shorts(259, {static_cast<std::uint16_t>(codec)});
                       b.addIfd(e);
                       return b.write(dir, std::string(name) + "_huge.tif");
                     },
                     fmt::format("stores 3200 bytes of image data, too few for a plane of 50000 x 50000 with 1 samples "
                                 "of 8 bits (compression {})",
                                 codec)});
  }
  cases.push_back({"webp strips of one row, one stored",
                   [&] {
                     TiffBuilder b;
                     auto e = imageEntries(b, 16000, 16000, 8, 1, std::vector<std::uint8_t>(3200, 1));
                     e[3] = shorts(259, {50001});
                     // One row per strip means 16000 strips, while the file lists one. With the
                     // whole image in a single strip, a few bytes could stand for all of it and
                     // the size check would have no ground to refuse.
                     e[7] = longs(278, {1});
                     b.addIfd(e);
                     return b.write(dir, "webp_huge.tif");
                   },
                   "stores 3200 bytes of image data, too few for a plane of 16000 x 16000"});
  // Without StripByteCounts, the bytes from the first strip to the end of the file.
  cases.push_back({"no byte counts, 30000 x 30000 in a small file",
                   [&] {
                     TiffBuilder b;
                     auto e = imageEntries(b, 30000, 30000, 8, 1, std::vector<std::uint8_t>(1000, 1));
                     e.pop_back();  // StripByteCounts, the last tag
                     b.addIfd(e);
                     return b.write(dir, "no_counts.tif");
                   },
                   "bytes of image data, too few for a plane of 30000 x 30000"});
  cases.push_back({"JPEG compressed YCbCr",
                   [&] {
                     TiffBuilder b;
                     auto e = imageEntries(b, 4, 3, 8, 3, pixels);
                     e[3] = shorts(259, {7});
                     e[4] = shorts(262, {6});
                     b.addIfd(e);
                     return b.write(dir, "jpeg_ycbcr.tif");
                   },
                   "JPEG compressed YCbCr tiff is not supported"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOpenFails(c.make(), c.message);
  }
}

TEST(ZTiffCrafted, EntriesAreReadByTheirDeclaredType)
{
  ScratchDir dir("ztiff_types");
  TiffBuilder b;
  // SHORT NewSubfileType 1 with bytes after it in the value field; BYTE BitsPerSample; an
  // orientation outside 1 to 8; an ExtraSamples entry without values; MaxSampleValue 256.
  b.addIfd(imageEntries(b, 4, 3, 8, 1, std::vector<std::uint8_t>(12, 5),
                        {raw(254, 3, 1, 0xFFFF0001u), shorts(274, {9}), raw(338, 3, 0, 0), shorts(281, {256})}));
  auto file = b.write(dir, "types.tif");
  ZTiff tiff;
  tiff.open(QString::fromStdString(file));
  const ZTiffIfd& ifd = tiff.ifds()[0];
  // A SHORT uses the first two bytes of the field, here 1; taken as a LONG it would be 4294901761.
  EXPECT_EQ(ifd.subfileType(), 1u);
  // The 9 in the file is no valid orientation and falls back to 1.
  EXPECT_EQ(ifd.orientation(), 1);
  // The entry exists but has count 0, so there is no value to read; -1 says so and keeps the alpha
  // flag below off.
  EXPECT_EQ(ifd.extraSamples(), -1);
  EXPECT_EQ(ifd.significantBits(), 8);  // 256 needs 9 bits, capped at the 8 bits per sample
  KelpInfo info;
  tiff.ifdInfo(ifd, info);
  EXPECT_FALSE(info.lastChannelIsAlphaChannel);

  struct MaxCase
  {
    std::uint16_t bits;
    std::uint16_t max;
    std::uint16_t significant;
  };
  // validBitCount is the number of bits the maximum needs: 4095 takes 12, 256 takes 9 and 1 takes
  // 1. A maximum of 0 says nothing, so the full 16 bits count.
  for (const MaxCase& c : {MaxCase{16, 4095, 12}, MaxCase{16, 256, 9}, MaxCase{16, 0, 16}, MaxCase{16, 1, 1}}) {
    SCOPED_TRACE(c.max);
    TiffBuilder m;
    Entry bits{258, 1, 1, {std::uint8_t(c.bits)}};  // BYTE
    auto e = imageEntries(m, 2, 2, c.bits, 1, std::vector<std::uint8_t>(8, 1), {shorts(281, {c.max})});
    // Position 2 is still BitsPerSample, because the added tag 281 sorts behind 279.
    e[2] = bits;
    m.addIfd(e);
    ZTiff t;
    t.open(QString::fromStdString(m.write(dir, "max.tif")));
    EXPECT_EQ(t.ifds()[0].bitsPerSample(), c.bits);
    t.ifdInfo(t.ifds()[0], info);
    EXPECT_EQ(info.validBitCount, c.significant);
  }
}

TEST(ZTiffCrafted, TruncatedDirectoryKeepsItsWholeEntries)
{
  ScratchDir dir("ztiff_truncated");
  TiffBuilder b;
  b.addIfd(imageEntries(b, 4, 3, 8, 1, std::vector<std::uint8_t>(12, 5)));
  // The whole file is 134 bytes: the directory at 20, 2 + 9 x 12 for count and entries, and the
  // 4-byte next offset. Cutting 4 + 12 + 5 leaves 113. Seven whole entries end at 106, so 7 bytes
  // of the eighth remain and must be dropped.
  const std::vector<char> bytes = readFile(b.write(dir, "cut.tif", b.size() - 4 - 12 - 5));
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  test::LogCapture log;
  ZTiff tiff;
  tiff.open(stream, true);
  ASSERT_EQ(tiff.ifds().size(), 1u);
  EXPECT_EQ(tiff.ifds()[0].tags.size(), 7u);
  EXPECT_EQ(tiff.ifds()[0].nextOffset, 0u);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "Could only read 7 of 9 entries in directory at offset 20"));
}

TEST(ZTiffCrafted, ChildDirectoriesAndMetaTags)
{
  ScratchDir dir("ztiff_children");
  TiffBuilder b;
  const std::string text = "a description";
  // An ASCII value counts its closing zero byte, so that byte is copied with the text.
  const std::vector<std::uint8_t> desc(text.c_str(), text.c_str() + text.size() + 1);
  const auto exif = b.addIfd({longs(33434, {1, 50})});
  const auto gps = b.addIfd({Entry{1, 2, 2, {'N', 0}}});
  // NewSubfileType 1 marks a reduced-resolution image; readMetaImage returns an empty image for
  // the main directory, which lacks this mark.
  const auto thumb = b.addIfd(imageEntries(b, 2, 1, 8, 1, {9, 8}, {longs(254, {1})}));
  // Built last because it needs the offsets of the other three. Until the patch below, the header
  // points at exif, the first directory added.
  const auto main = b.addIfd(imageEntries(b, 4, 2, 8, 1, std::vector<std::uint8_t>(8, 3),
                                          {Entry{270, 2, static_cast<std::uint32_t>(desc.size()), desc},
                                           longs(330, {thumb}), longs(34665, {exif}), longs(34853, {gps})}));
  b.patch(4, main);
  ZTiff tiff;
  tiff.open(QString::fromStdString(b.write(dir, "children.tif")));
  // The children hang on tags and not on the chain of next offsets, so they do not count as pages.
  ASSERT_EQ(tiff.ifds().size(), 1u);
  const ZTiffIfd& ifd = tiff.ifds()[0];
  EXPECT_EQ(ifd.imageDescription(), text);
  ASSERT_EQ(ifd.subIfds.size(), 1u);
  ASSERT_EQ(ifd.exifIfds.size(), 1u);
  ASSERT_EQ(ifd.gpsIfds.size(), 1u);
  std::vector<std::string> names;
  for (const KelpMetaTag& t : ifd.metaTags())
    names.push_back(t.m_name);
  // metaTags joins the describing tags of the directory with those of its Exif and GPS children.
  // Structural tags such as ImageWidth and the thumbnail's tags stay out.
  EXPECT_THAT(names, ::testing::ElementsAre("ImageDescription", "ExposureTime", "GPSLatitudeRef"));
  const Kelp thumbnail = tiff.readMetaImage(ifd.subIfds[0]);
  ASSERT_EQ(thumbnail.info().width, 2u);
  EXPECT_EQ(thumbnail.data(0)[0], 9);
  EXPECT_TRUE(tiff.readMetaImage(ifd).isEmpty());  // not a reduced-resolution directory
  // Selecting by offset after a SubIFD still reaches the main directory.
  Kelp img(KelpInfo(4, 2, 1, 1, 1, 1, VoxelFormat::Unsigned));
  tiff.readIfdImage(0, img);
  // The main image is filled with 3 and the thumbnail holds 9 and 8, so a 3 shows which directory
  // was read.
  EXPECT_EQ(img.data(0)[7], 3);
}

TEST(ZTiffCrafted, PagesThatDoNotMatchThePlaneAreRefused)
{
  ScratchDir dir("ztiff_mismatch");
  TiffBuilder b;
  const auto first = b.addIfd(imageEntries(b, 4, 3, 8, 1, std::vector<std::uint8_t>(12, 1)));
  const auto second = b.addIfd(imageEntries(b, 4, 3, 8, 3, std::vector<std::uint8_t>(36, 2)));
  // Without this link the second page would not be in ifds().
  b.setNext(first, second);
  ZTiff tiff;
  tiff.open(QString::fromStdString(b.write(dir, "mismatch.tif")));
  KelpInfo info;
  tiff.ifdInfo(tiff.ifds()[0], info);
  Kelp plane(info);
  // plane was shaped for page 0, with one channel and 12 bytes; page 1 has 3 samples and would
  // need 36.
  EXPECT_THAT([&] { tiff.readIfdImage(1, plane); },
              ::testing::ThrowsMessage<ZException>(HasSubstr("does not match the directory at offset")));
  // Page 1 is filled with 2, so a 0 here shows that the refusal came before this voxel was
  // written. The same handle must then still read page 0.
  EXPECT_EQ(plane.data(0)[0], 0);
  tiff.readIfdImage(0, plane);
  EXPECT_EQ(plane.data(0)[11], 1);
}

// Each handle keeps its own error state: reads of bad files, of good files and of a palette file
// in both colour-map modes on many threads at once each see only their own outcome.
TEST_F(TiffFixtures, ConcurrentReadsKeepTheirOwnErrors)
{
  ScratchDir dir("ztiff_threads");
  TiffBuilder b;
  auto e = imageEntries(b, 4, 3, 8, 1, std::vector<std::uint8_t>(12, 1));
  e[3] = shorts(259, {34712});
  b.addIfd(e);
  const std::string bad = b.write(dir, "bad.tif");
  // Read before the threads start. The threads share these arrays without a lock because they just
  // compare against them.
  const std::vector<char> good = raw("u16_bigtiff_tiled"), rgba = raw("pil_palette"), index = raw("pil_palette_index");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    // k is copied, as the loop goes on changing it while the threads run; the other locals are
    // captured by reference and live until the joins. k % 4 gives each of the four jobs two
    // threads of 25 rounds.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 25; ++i) {
        ZTiff tiff;
        try {
          switch (k % 4) {
            case 0:
              tiff.open(QString::fromStdString(bad));
              decodeAll(tiff);
              ++failures;  // must have thrown
              break;
            case 1:
              tiff.open(QString::fromStdString(tif("u16_bigtiff_tiled")));
              failures += decodeAll(tiff) != good;
              break;
            default:
              // Jobs 2 and 3 read the same palette file, 2 as colours and 3 as index values, so a
              // mode leaking from one handle into another would change the bytes.
              tiff.m_useColormap = k % 4 == 2;
              tiff.open(QString::fromStdString(tif("pil_palette")));
              failures += decodeAll(tiff) != (k % 4 == 2 ? rgba : index);
          }
        } catch (const ZException& ex) {
          // For the bad file the exception must carry libtiff's message; in the other jobs an
          // exception is a failure in itself.
          failures += k % 4 != 0 || std::string(ex.what()).find("libtiff: ") == std::string::npos;
        }
      }
    });
  }
  // Joining before the check gives the final count and keeps the captured locals alive until the
  // last thread is done.
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorn
