/*
 * Writes TIFF files with ZTiffWriter and checks them from the outside: a Python script run through
 * test::runPython prints the tags and dumps the decoded planes, which are compared with the bytes
 * of the source image. The images come from patterned, whose bytes follow from position and time
 * point, or from a seeded generator. writeAllPages writes one image twice, with strips prepared
 * ahead and without, so that the two files can be compared. The remaining tests cover SubIFD
 * pages, the compression table and its fallback, the BigTIFF limit, libtiff errors and providers
 * with a wrong slice.
 */
#include "img/tiff/ztiffwriter.h"

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/zexception.h"
#include "img/io/kelpio.h"
#include "img/io/kelpprovider.h"
#include "img/tiff/ztiff.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::ScratchDir;

// Prints one line per page (main chain, each page followed by its SubIFDs) with the tags the
// writer decides, and writes the pages' planes (channel first) to <n>.raw, decoded by tifffile
// from an uncompressed copy made by tiffcp.
const std::string kDescribeScript = R"PY(
import os, subprocess, sys
import numpy as np
import tifffile
path, out = sys.argv[1], sys.argv[2]
plain = os.path.join(out, 'plain.tif')
subprocess.run(['tiffcp', '-c', 'none', path, plain], check=True)

def line(p, kind):
    t = p.tags
    v = lambda name, default: t[name].value if name in t else default
    extra = v('ExtraSamples', -1)
    if isinstance(extra, tuple):
        extra = extra[0]
    print(kind, p.imagewidth, p.imagelength, p.samplesperpixel, int(p.planarconfig), int(p.photometric),
          int(v('Predictor', 0)), int(extra), int(v('NewSubfileType', 0)), len(p.subifds or ()),
          int(p.compression), 'big' if p.parent.is_bigtiff else 'classic')

with tifffile.TiffFile(path) as tif:
    for p in tif.pages:
        line(p, 'page')
        for off in p.subifds or ():
            tif.filehandle.seek(off)
            line(tifffile.TiffPage(tif, index=0), 'sub')
with tifffile.TiffFile(plain) as tif, open(os.path.join(out, 'pages.raw'), 'wb') as f:
    for p in tif.pages:
        a = p.asarray()
        if p.planarconfig == 1 and p.samplesperpixel > 1:
            a = np.moveaxis(a, -1, 0)
        f.write(np.ascontiguousarray(a).tobytes())
)PY";

// Fills the raw bytes whatever the voxel type, so float images can hold arbitrary bit patterns,
// NaN included; compare such images as bytes, not as numbers. The modulus 251 is prime, so the
// pattern does not repeat at a power of two, and i >> 9 shifts it by one every 512 bytes. Time
// points differ by 17: byte 0 is 0 at t 0 and 17 at t 1.
Kelp patterned(const KelpInfo& info)
{
  Kelp img(info);
  for (std::uint64_t t = 0; t < info.numTimes; ++t) {
    std::uint8_t* p = img.data(t);
    for (std::uint64_t i = 0; i < img.bytesPerTimePoint(); ++i)
      p[i] = static_cast<std::uint8_t>((i * 131 + t * 17 + (i >> 9)) % 251);
  }
  return img;
}

// Each case is checked twice: the first printed line pins the tags, and pages.raw pins the voxels,
// decoded by tools other than the writer under test.
TEST(ZTiffWriter, PagesReadBackWithTheirTags)
{
  struct Case
  {
    std::string name;
    KelpInfo info;
    Compression compression;
    // Handed to open as it is; the cases with -1 expect a file without an ExtraSamples tag, which
    // the script prints as -1.
    std::int32_t extraSamples;
    // The single channel to write, or -1 for all of them.
    std::int64_t c;
    std::string firstLine;  // what the describe script prints for the first page
    // The number of lines the script prints. Channels share a page, so this is depth times
    // numTimes: 2 for the f32 case with depth 1 and two time points.
    std::size_t pages;
  };
  // The numbers in firstLine are width, height, samples per pixel, planar configuration,
  // photometric, predictor, extra sample, NewSubfileType, SubIFD count and compression. A
  // predictor of 0 means the tag is absent. "page 10 6 4 2 2 0 2 0 0 32773 classic" is thus a 10 x
  // 6 page of 4 samples in separate planes, RGB, no predictor, extra sample 2, PackBits.
  const Case cases[] = {
    {"u8 lzw stack", KelpInfo(33, 20, 5, 1, 1, 1, VoxelFormat::Unsigned), Compression::LZW, -1, -1,
     "page 33 20 1 1 1 0 -1 0 0 5 classic", 5},
    {"u16 deflate", KelpInfo(17, 9, 2, 1, 1, 2, VoxelFormat::Unsigned), Compression::ADOBE_DEFLATE, -1, -1,
     "page 17 9 1 1 1 2 -1 0 0 8 classic", 2},
    {"i32 lzma", KelpInfo(17, 9, 1, 1, 1, 4, VoxelFormat::Signed), Compression::LZMA, -1, -1,
     "page 17 9 1 1 1 2 -1 0 0 34925 classic", 1},
    {"f32 zstd", KelpInfo(12, 7, 1, 1, 2, 4, VoxelFormat::Float), Compression::ZSTD, -1, -1,
     "page 12 7 1 1 1 3 -1 0 0 50000 classic", 2},
    {"f64 deflate", KelpInfo(12, 7, 1, 1, 1, 8, VoxelFormat::Float), Compression::DEFLATE, -1, -1,
     "page 12 7 1 1 1 3 -1 0 0 32946 classic", 1},
    {"u64 lzw", KelpInfo(12, 7, 1, 1, 1, 8, VoxelFormat::Unsigned), Compression::LZW, -1, -1,
     "page 12 7 1 1 1 0 -1 0 0 5 classic", 1},
    {"rgb plane contiguous", KelpInfo(10, 6, 1, 3, 1, 1, VoxelFormat::Unsigned), Compression::NONE, -1, -1,
     "page 10 6 3 1 2 0 -1 0 0 1 classic", 1},
    {"rgba stack separate", KelpInfo(10, 6, 2, 4, 1, 1, VoxelFormat::Unsigned), Compression::PACKBITS, 2, -1,
     "page 10 6 4 2 2 0 2 0 0 32773 classic", 2},
    {"two channels", KelpInfo(8, 5, 1, 2, 1, 2, VoxelFormat::Signed), Compression::NONE, 1, -1,
     "page 8 5 2 2 2 0 1 0 0 1 classic", 1},
    {"one channel of three", KelpInfo(8, 5, 2, 3, 1, 2, VoxelFormat::Unsigned), Compression::AUTO, -1, 1,
     "page 8 5 1 1 1 2 -1 0 0 5 classic", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("ztiffwriter_pages");
    const Kelp img = patterned(c.info);
    ZTiffWriter writer;
    writer.open(QString::fromStdString(dir.file("w.tif")), c.compression, c.extraSamples, false);
    // Collects the planes in the order of pages.raw: t outermost, then z, then channel. The script
    // moves the sample axis of contiguous pages to the front, so interleaved and separate files
    // compare with the same bytes.
    std::vector<char> expected;
    for (std::uint64_t t = 0; t < c.info.numTimes; ++t)
      for (std::uint64_t z = 0; z < c.info.depth; ++z) {
        writer.writePage(img, z, t, c.c, true, {});
        for (std::uint64_t ch = 0; ch < c.info.numChannels; ++ch) {
          // The sign test has to come first: cast to unsigned, -1 would become a huge channel
          // number and every plane would be skipped.
          if (c.c >= 0 && ch != static_cast<std::uint64_t>(c.c))
            continue;
          const Kelp plane = img.viewPlane(z, ch, t);
          const char* p = reinterpret_cast<const char*>(plane.data(0));
          expected.insert(expected.end(), p, p + plane.bytesPerTimePoint());
        }
      }
    // The script opens the file from another process, so it must be complete before runPython
    // starts.
    writer.close();
    // dir.file("") passes the scratch folder itself, where the script puts plain.tif and
    // pages.raw.
    const std::string printed = test::runPython(dir, kDescribeScript, {dir.file("w.tif"), dir.file("")});
    std::istringstream lines(printed);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, c.firstLine);
    // None of these images has meta images, so no "sub" lines add to the count.
    EXPECT_EQ(static_cast<std::size_t>(std::count(printed.begin(), printed.end(), '\n')), c.pages);
    EXPECT_EQ(test::readValues<char>(dir.file("pages.raw")), expected);
  }
}

// Writes every page of img (z fastest, then t) to file, with its strips prepared ahead (all pages at
// once) or by the codec in writePage.
void writeAllPages(const std::string& file, const Kelp& img, const KelpWriteParameters& params, bool prepared)
{
  // The pages are listed first because preparePages takes the whole list at once; strips[k] then
  // belongs to pages[k], and both loops below rely on that shared index.
  const KelpInfo& info = img.info();
  std::vector<std::pair<std::int64_t, std::int64_t>> pages;
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    for (std::uint64_t z = 0; z < info.depth; ++z)
      pages.emplace_back(static_cast<std::int64_t>(z), static_cast<std::int64_t>(t));
  ZTiffWriter writer;
  writer.open(QString::fromStdString(file), info, params);
  // A failed ASSERT leaves only this helper, not the calling test, which would go on to read
  // whatever file is there.
  ASSERT_TRUE(writer.preparesPages(info));
  const auto strips = writer.preparePages(img, pages);
  // writePage gets a pointer into strips, so strips has to live until the pages are written. A
  // null pointer leaves the encoding to the codec.
  for (std::size_t k = 0; k < pages.size(); ++k)
    writer.writePage(img, pages[k].first, pages[k].second, -1, true, {}, prepared ? &strips[k] : nullptr);
  writer.close();
}

// Deflate pages compressed ahead, in parallel, read back as the pages of libtiff's own codec do:
// the same tags (the predictor of 2- and 4-byte voxels included) and the same planes, for every
// integer type, separate channels, several time points and zlib levels.
TEST(ZTiffWriter, PreparedDeflatePagesReadAsTheCodecsPages)
{
  struct Case
  {
    const char* name;
    std::uint64_t bytes;
    VoxelFormat format;
    std::int32_t level;
  };
  // Each voxel size appears with both level 1 and level 9, once signed and once unsigned.
  const Case cases[] = {{"u8", 1, VoxelFormat::Unsigned, 1},  {"i8", 1, VoxelFormat::Signed, 9},
                        {"u16", 2, VoxelFormat::Unsigned, 9}, {"i16", 2, VoxelFormat::Signed, 1},
                        {"u32", 4, VoxelFormat::Unsigned, 1}, {"i32", 4, VoxelFormat::Signed, 9},
                        {"u64", 8, VoxelFormat::Unsigned, 9}, {"i64", 8, VoxelFormat::Signed, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("ztiffwriter_prepared");
    // Three slices at two time points give 6 pages, each holding two channels.
    const KelpInfo info(37, 9, 3, 2, 2, c.bytes, c.format);
    const Kelp img = patterned(info);
    KelpWriteParameters params;
    params.compression = Compression::ADOBE_DEFLATE;
    params.zlibCompressionLevel = c.level;
    std::string described[2];
    std::vector<char> planes[2];
    // Index 0 is the codec's file and index 1 the prepared one. Both runs of the script write the
    // same pages.raw, so it has to be read before the next pass overwrites it.
    for (int prepared = 0; prepared < 2; ++prepared) {
      const std::string file = dir.file(prepared ? "prepared.tif" : "codec.tif");
      writeAllPages(file, img, params, prepared != 0);
      described[prepared] = test::runPython(dir, kDescribeScript, {file, dir.file("")});
      planes[prepared] = test::readValues<char>(dir.file("pages.raw"));
    }
    EXPECT_EQ(described[1], described[0]);
    EXPECT_EQ(planes[1], planes[0]);
    // Keeps two equally empty or cut results from passing as equal. For u16 a time point has 37 *
    // 9 * 3 * 2 * 2 = 3996 bytes, so 7992 are expected.
    EXPECT_EQ(planes[1].size(), img.bytesPerTimePoint() * 2);
  }
  // The layouts that cannot be prepared: preparesPages must answer false, so that callers leave
  // these pages to writePage.
  ScratchDir dir("ztiffwriter_prepared");
  ZTiffWriter writer;
  KelpWriteParameters params;
  params.compression = Compression::ADOBE_DEFLATE;
  writer.open(QString::fromStdString(dir.file("f.tif")), KelpInfo(4, 4, 2, 1, 1, 4, VoxelFormat::Float), params);
  EXPECT_FALSE(writer.preparesPages(KelpInfo(4, 4, 2, 1, 1, 4, VoxelFormat::Float)));     // floating predictor
  EXPECT_FALSE(writer.preparesPages(KelpInfo(4, 4, 1, 3, 1, 1, VoxelFormat::Unsigned)));  // interleaved colour
  writer.close();
}

// LZW pages encoded ahead, in parallel, each strip by libtiff's codec in a TIFF of its own in
// memory: the file is byte for byte the one libtiff writes page by page, for every voxel type (the
// horizontal and floating-point predictors included), separate channels and several time points.
// writePage writes LZW strips row by row, the encoded bytes reaching the file a MiB at a time: the
// strips of noise encode to several MiB each and are still the bytes of one encode of the strip.
TEST(ZTiffWriter, PreparedLzwPagesAreTheCodecsBytes)
{
  const std::pair<std::uint64_t, VoxelFormat> types[] = {
    {1, VoxelFormat::Unsigned}, {1, VoxelFormat::Signed}, {2, VoxelFormat::Unsigned}, {2, VoxelFormat::Signed},
    {4, VoxelFormat::Unsigned}, {4, VoxelFormat::Signed}, {8, VoxelFormat::Unsigned}, {8, VoxelFormat::Signed},
    {4, VoxelFormat::Float},    {8, VoxelFormat::Float}};
  std::vector<Kelp> images;
  for (const auto& [bytes, format] : types)
    images.push_back(patterned(KelpInfo(37, 9, 3, 2, 2, bytes, format)));
  // The fixed seed gives the same noise in each run, so a failure can be reproduced.
  std::mt19937 random(11);
  for (const auto& [bytes, format] : {std::pair{std::uint64_t(2), VoxelFormat::Unsigned}, {4, VoxelFormat::Float}}) {
    // The reference is good only until the next emplace_back, which may move the elements; it is
    // used within this pass alone.
    Kelp& noise = images.emplace_back(KelpInfo(1201, 700, 2, 2, 1, bytes, format));
    std::uint8_t* p = noise.data(0);
    for (std::uint64_t i = 0; i < noise.bytesPerTimePoint(); ++i)
      p[i] = static_cast<std::uint8_t>(random());
  }
  for (const Kelp& img : images) {
    SCOPED_TRACE(fmt::format("{}", img.info()));
    ScratchDir dir("ztiffwriter_prepared_lzw");
    KelpWriteParameters params;
    params.compression = Compression::LZW;
    std::vector<char> files[2];
    for (int prepared = 0; prepared < 2; ++prepared) {
      const std::string file = dir.file(prepared ? "prepared.tif" : "codec.tif");
      writeAllPages(file, img, params, prepared != 0);
      files[prepared] = test::readValues<char>(file);
    }
    // Picks out the noise images, 1201 wide against 37 for the others. The smaller one has 1201 *
    // 700 * 2 * 2 * 2 = 6725600 raw bytes, and noise does not shrink under LZW, so a file below 4
    // MiB would mean lost data.
    if (img.info().width > 1000)
      EXPECT_GT(files[0].size(), std::size_t(4) << 20);
    // Compared as a bool so that a failure reports the two sizes instead of the contents.
    EXPECT_TRUE(files[1] == files[0]) << files[1].size() << " and " << files[0].size() << " bytes";
  }
}

TEST(ZTiffWriter, MetaImagesBecomeSubIfdPagesOnBigTiff)
{
  ScratchDir dir("ztiffwriter_subifd");
  Kelp img = patterned(KelpInfo(16, 8, 2, 1, 1, 2, VoxelFormat::Unsigned));
  // The key matches the page written below with z 1, t 0 and channel -1, so the second page gets
  // the SubIFDs and the first gets none.
  img.metaImages()[KelpPlaneKey{0, -1, 1}].push_back(patterned(KelpInfo(8, 4, 1, 1, 1, 2, VoxelFormat::Unsigned)));
  // The order of insertion is the order of the SubIFDs: this 4 x 2 image is read back as
  // subIfds[1].
  img.metaImages()[KelpPlaneKey{0, -1, 1}].push_back(patterned(KelpInfo(4, 2, 1, 1, 1, 2, VoxelFormat::Unsigned)));
  // There is no close() here; the end of the scope destroys the writer, which has to finish the
  // file before the script and ZTiff read it.
  const std::string file = dir.file("sub.tif");
  {
    ZTiffWriter writer;
    writer.open(QString::fromStdString(file), Compression::ADOBE_DEFLATE, -1, true);
    writer.writePage(img, 0, 0, -1, true, {KelpMetaTag("ImageDescription", QStringLiteral("hello"), 270)});
    writer.writePage(img, 1, 0, -1, true, {});
  }
  const std::string printed = test::runPython(dir, kDescribeScript, {file, dir.file("")});
  // Sub pages differ from main pages in their tags: NewSubfileType 1, separate planar
  // configuration and no predictor, although the voxels are 16-bit in both.
  EXPECT_EQ(printed, "page 16 8 1 1 1 2 -1 0 0 8 big\n"
                     "page 16 8 1 1 1 2 -1 0 2 8 big\n"
                     "sub 8 4 1 2 1 0 -1 1 0 8 big\n"
                     "sub 4 2 1 2 1 0 -1 1 0 8 big\n");

  // The same file is read again through the library's own reader, which must find the description
  // and the nested images.
  ZTiff tiff;
  tiff.open(QString::fromStdString(file));
  ASSERT_EQ(tiff.ifds().size(), 2u);
  EXPECT_EQ(tiff.ifds()[0].imageDescription(), "hello");
  ASSERT_EQ(tiff.ifds()[1].subIfds.size(), 2u);
  const Kelp thumb = tiff.readMetaImage(tiff.ifds()[1].subIfds[1]);
  const Kelp& source = img.metaImages().find(KelpPlaneKey{0, -1, 1})[1];
  // The sizes must agree before memcmp, which would otherwise read past the shorter block.
  ASSERT_EQ(thumb.bytesPerTimePoint(), source.bytesPerTimePoint());
  EXPECT_EQ(std::memcmp(thumb.data(0), source.data(0), source.bytesPerTimePoint()), 0);
}

TEST(ZTiffWriter, CompressionTable)
{
  EXPECT_EQ(tiffCompression(Compression::ADOBE_DEFLATE), 8);
  EXPECT_EQ(tiffCompression(Compression::ZSTD), 50000);
  EXPECT_THAT([] { tiffCompression(Compression::JPEGXR); },
              ::testing::ThrowsMessage<ZException>(::testing::StrEq("invalid Compression for Tiff: JPEGXR")));
  EXPECT_THAT([] { tiffCompression(Compression::AUTO); },
              ::testing::ThrowsMessage<ZException>(::testing::StrEq("invalid Compression for Tiff: AUTO")));
  EXPECT_TRUE(isTiffCompressionAvailable(Compression::NONE));
  EXPECT_FALSE(isTiffCompressionAvailable(Compression::T85));
  EXPECT_EQ(defaultTiffCompression(), Compression::LZW);

  ScratchDir dir("ztiffwriter_fallback");
  // Has to exist before open, which logs the warning checked below.
  test::LogCapture log;
  ZTiffWriter writer;
  writer.open(QString::fromStdString(dir.file("t85.tif")), Compression::T85, -1, false);
  // An unavailable compression does not make open fail: it warns and goes on with the default. A
  // path that cannot be opened, as below, throws.
  EXPECT_EQ(writer.m_compression, Compression::LZW);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING,
                           "Compression T85 is not supported or not applicable, switching to default compression."));
  EXPECT_THAT(
    [&] { writer.open(QStringLiteral("/nonexistent-folder/x.tif"), Compression::NONE, -1, false); },
    ::testing::ThrowsMessage<ZException>(::testing::HasSubstr("Can't open /nonexistent-folder/x.tif for writing")));
}

TEST(ZTiffWriter, BigTiffAboveTheThreshold)
{
  // A row of 943718400 four-byte voxels is exactly 0xE1000000 = 3774873600 bytes, which still fits
  // classic TIFF; one more voxel, 4 bytes, crosses the limit. Only the info is needed, so nothing
  // of that size is allocated.
  KelpInfo info(0xE1000000 / 4, 1, 1, 1, 1, 4, VoxelFormat::Float);
  EXPECT_FALSE(ZTiffWriter::needsBigTiff(info));
  info.width += 1;
  EXPECT_TRUE(ZTiffWriter::needsBigTiff(info));
}

TEST(ZTiffWriter, LibtiffErrorsThrow)
{
  ScratchDir dir("ztiffwriter_error");
  ZTiffWriter writer;
  // This open is not told the voxel type, so the mismatch of JPEG with 64-bit floats can only show
  // in writePage, where libtiff's error has to arrive as a ZException.
  writer.open(QString::fromStdString(dir.file("jpeg.tif")), Compression::JPEG, -1, false);
  const Kelp img = patterned(KelpInfo(16, 16, 1, 1, 1, 8, VoxelFormat::Float));
  EXPECT_THAT([&] { writer.writePage(img, 0, 0, -1, false, {}); },
              ::testing::ThrowsMessage<ZException>(::testing::HasSubstr("libtiff: ")));
}

// Both TIFF writers refuse a provider whose slice differs from the plane its info announces, since
// the pages would not read back as that info; the file already at the target stays as it was.
TEST(ZTiffWriter, ProviderSlicesMustHaveTheAnnouncedLayout)
{
  class Provider : public KelpSliceProvider
  {
  public:
    Provider(KelpInfo info, KelpInfo plane, KelpInfo odd)
      : m_info(std::move(info))
      , m_plane(std::move(plane))
      , m_odd(std::move(odd))
    {
    }
    KelpInfo imgInfo() const override { return m_info; }
    // The odd slice is neither the first slice nor in the first time point, so checking only the
    // first one would not be enough.
    Kelp slice(std::uint64_t z, std::uint64_t t) const override { return Kelp(z == 1 && t == 1 ? m_odd : m_plane); }

  private:
    KelpInfo m_info, m_plane, m_odd;
  };

  ScratchDir dir("ztiffwriter_slices");
  const KelpInfo info(5, 4, 3, 2, 2, 2, VoxelFormat::Unsigned);
  // The layout a slice must have: one z and one t, but all the channels.
  KelpInfo plane = info;
  plane.depth = 1;
  plane.numTimes = 1;
  struct Case
  {
    const char* field;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(KelpInfo&);
  };
  // Each case changes one field. "format" leaves the byte count as it was, so comparing sizes
  // alone would miss it.
  const Case cases[] = {
    {"width", [](KelpInfo& i) { i.width = 6; }},
    {"height", [](KelpInfo& i) { i.height = 3; }},
    {"channels", [](KelpInfo& i) { i.numChannels = 1; }},
    {"bytes", [](KelpInfo& i) { i.bytesPerVoxel = 1; }},
    {"format", [](KelpInfo& i) { i.voxelFormat = VoxelFormat::Signed; }},
    {"depth", [](KelpInfo& i) { i.depth = 2; }},
    {"times", [](KelpInfo& i) { i.numTimes = 2; }},
  };
  const std::string kept = "the file before the write";
  for (const auto& [format, name] : {std::pair{FileFormat::Tiff, "t.tif"}, std::pair{FileFormat::OmeTiff, "t.ome.tif"}})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.field);
      const std::string file = dir.file(name);
      // The temporary stream closes at the end of this statement, so the old content is on disk
      // before writeImg runs.
      std::ofstream(file, std::ios::binary) << kept;
      KelpInfo odd = plane;
      c.change(odd);
      Provider provider(info, plane, odd);
      EXPECT_THAT([&] { KelpIO::instance().writeImg(QString::fromStdString(file), provider, format, {}); },
                  ::testing::ThrowsMessage<ZException>(
                    ::testing::HasSubstr("slice (z 1, t 1) of the provider (" + toJsonString(odd) +
                                         ") does not match its info (" + toJsonString(info) + ")")));
      std::ifstream in(file, std::ios::binary);
      // The text must survive whole: a writer that truncated the target before checking the slices
      // would fail here.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
    }
}

}  // namespace
}  // namespace vorn
