/*
 * Checks JPEG reading and the checks before writing against references made independently: Pillow
 * output on disk, or streams built in memory with libjpeg. A script writes the fixtures into a
 * scratch directory shared by a suite, and the tests read them back through KelpJpeg and compare
 * bytes, tag text, log warnings or exception messages. The arithmetic-coding tests and the
 * stored-region test go one layer lower, handing memory to JpegDecoder and then calling
 * readJpegPixels. Failure tests often reuse an image that already holds pixels, so that they also
 * prove a failed read leaves its target alone.
 */
#include "img/formats/kelpjpeg.h"

#include <jpeglib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "img/formats/zorientation.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/memoryprobe.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::messageOf;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixtures made with Pillow, Exif blocks with a small builder of TIFF streams; beside them what
// Pillow makes of them: the Exif tags as text (tag and value per line) and thumbnails decoded.
constexpr const char* kFixtureScript = R"PY(
import io, os, struct, sys
import numpy as np
from PIL import Image

out = sys.argv[1]

def path(name):
    return os.path.join(out, name)

def encode(bo, typ, value):
    """The value bytes and count of a TIFF entry."""
    if typ in (1, 7):
        return bytes(value), len(value)
    if typ == 2:
        data = value.encode() + b'\0'
        return data, len(data)
    if typ in (5, 10):
        f = 'I' if typ == 5 else 'i'
        return b''.join(struct.pack(bo + f + f, n, d) for n, d in value), len(value)
    f = {3: 'H', 4: 'I', 9: 'i'}[typ]
    return b''.join(struct.pack(bo + f, v) for v in value), len(value)

def tiff_stream(ifds, chain, bo, tail=b''):
    """A TIFF stream of named directories {name: [(tag, type, value)]}, laid out in dict order; the
    main chain links the names of `chain`. A value ('ifd', name) is the offset of that directory,
    ('tail', k) the offset of the tail bytes plus k."""
    def serialize(name, offsets):
        entries = sorted(ifds[name])
        at = offsets[name] + 2 + 12 * len(entries) + 4
        body, data = bytearray(struct.pack(bo + 'H', len(entries))), bytearray()
        for tag, typ, value in entries:
            if isinstance(value, tuple) and value[0] == 'ifd':
                typ, value = 4, [offsets[value[1]]]
            elif isinstance(value, tuple) and value[0] == 'tail':
                typ, value = 4, [offsets['tail'] + value[1]]
            payload, count = encode(bo, typ, value)
            if len(payload) <= 4:
                field = payload.ljust(4, b'\0')
            else:
                field = struct.pack(bo + 'I', at + len(data))
                data += payload + b'\0' * (len(payload) & 1)
            body += struct.pack(bo + 'HHI', tag, typ, count) + field
        nxt = chain[chain.index(name) + 1] if name in chain and chain.index(name) + 1 < len(chain) else None
        body += struct.pack(bo + 'I', offsets[nxt] if nxt else 0)
        return bytes(body + data)
    offsets = dict.fromkeys(list(ifds) + ['tail'], 0)
    for _ in range(2):  # sizes do not depend on offset values; the second pass has them right
        at = 8
        for name in ifds:
            offsets[name] = at
            at += len(serialize(name, offsets))
        offsets['tail'] = at
    head = struct.pack(bo + '2sHI', b'II' if bo == '<' else b'MM', 42, offsets[chain[0]])
    return head + b''.join(serialize(n, offsets) for n in ifds) + tail

def picture(h, w, seed):
    y, x = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(seed)
    a = np.stack([(x * 9 + y * 3) % 256, (y * 11) % 256, (x * y) % 256], axis=-1)
    return np.clip(a + rng.integers(-20, 20, a.shape), 0, 255).astype(np.uint8)

def jpeg_bytes(array, **kw):
    b = io.BytesIO()
    Image.fromarray(array).save(b, 'JPEG', **kw)
    return b.getvalue()

def canonical(value):
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return value.hex()
    if not isinstance(value, tuple):
        value = (value,)
    return ' '.join('%d/%d' % (v.numerator, v.denominator) if hasattr(v, 'denominator') and not isinstance(v, int)
                    else str(v) for v in value)

main = picture(16, 24, 1)
thumb = jpeg_bytes(picture(6, 8, 2), quality=90)

def exif_ifds(orientation, thumb_offset=('tail', 0)):
    ifd0 = [(270, 2, 'a scene'), (271, 2, 'Vorn Camera'), (272, 2, 'V1'), (282, 5, [(72, 1)]),
            (305, 2, 'kelp tests'), (306, 2, '2024:03:05 14:07:09'), (315, 2, 'A. Person'),
            (33432, 2, '(c) nobody'), (34665, 4, ('ifd', 'exif')), (34853, 4, ('ifd', 'gps'))]
    if orientation is not None:
        ifd0.append((274, 3, [orientation]))
    return {
        'ifd0': ifd0,
        'exif': [(33434, 5, [(1, 250)]), (34855, 3, [400]), (36867, 2, '2024:03:05 14:07:09'),
                 (37510, 7, b'ASCII\0\0\0hi')],
        'gps': [(0, 1, [2, 2, 0, 0]), (1, 2, 'N'), (2, 5, [(52, 1), (30, 1), (1234, 100)])],
        'ifd1': [(259, 3, [6]), (513, 4, thumb_offset), (514, 4, [len(thumb)])],
    }

def save(name, array, exif_tiff=None, **kw):
    data = jpeg_bytes(array, exif=b'Exif\0\0' + exif_tiff if exif_tiff is not None else b'', **kw)
    with open(path(name), 'wb') as f:
        f.write(data)
    return data

for name, bo, orientation in (('tags_be.jpg', '>', 6), ('tags_le.jpg', '<', 1)):
    stream = tiff_stream(exif_ifds(orientation), ['ifd0', 'ifd1'], bo, thumb)
    save(name, main, stream)
    exif = Image.open(path(name)).getexif()
    lines = ['%d %s' % (t, canonical(exif[t])) for t in sorted(exif) if t in (270, 271, 272, 274, 305, 306, 315, 33432)]
    for pointer in (0x8769, 0x8825):
        sub = exif.get_ifd(pointer)
        lines += ['%d %s' % (t, canonical(sub[t])) for t in sorted(sub)]
    with open(path(name + '.tags'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    shown = np.asarray(Image.open(io.BytesIO(thumb)))
    if orientation == 6:
        shown = np.rot90(shown, -1)
    np.ascontiguousarray(shown.transpose(2, 0, 1)).tofile(path(name + '.thumb'))

plain = save('plain.jpg', main)
save('no274.jpg', main, tiff_stream(exif_ifds(None), ['ifd0', 'ifd1'], '<', thumb))
save('orient9.jpg', main, tiff_stream(exif_ifds(9), ['ifd0', 'ifd1'], '<', thumb))
save('damaged_exif.jpg', main, b'XX*\0' + bytes(range(40)))
short = tiff_stream(exif_ifds(1), ['ifd0', 'ifd1'], '<')
save('thumb_at_end.jpg', main, tiff_stream(exif_ifds(1, [len(short)]), ['ifd0', 'ifd1'], '<'))
save('thumb_past_end.jpg', main, tiff_stream(exif_ifds(1, [len(short) + 5]), ['ifd0', 'ifd1'], '<'))
save('thumb_not_jpeg.jpg', main, tiff_stream(exif_ifds(1), ['ifd0', 'ifd1'], '<', b'not a jpeg at all'))
np.ascontiguousarray(np.asarray(Image.open(path('plain.jpg'))).transpose(2, 0, 1)).tofile(path('plain.jpg.raw'))

# Streams cut halfway through their scan data, and one that lacks only its end marker.
big = picture(64, 96, 3)
for name, data in (('big.jpg', jpeg_bytes(big)), ('big_progressive.jpg', jpeg_bytes(big, progressive=True))):
    sos = data.index(b'\xff\xda')
    with open(path(name), 'wb') as f:
        f.write(data)
    with open(path('cut_' + name), 'wb') as f:
        f.write(data[:sos + (len(data) - sos) // 2])
assert plain[-2:] == b'\xff\xd9'
with open(path('no_eoi.jpg'), 'wb') as f:
    f.write(plain[:-2])
# A small grey stream whose frame header declares 65500 x 65500 pixels.
tiny = bytearray(jpeg_bytes(np.full((8, 8), 77, np.uint8)))
sof = tiny.index(b'\xff\xc0')
tiny[sof + 5:sof + 9] = struct.pack('>HH', 65500, 65500)
with open(path('huge.jpg'), 'wb') as f:
    f.write(tiny)
assert len(tiny) < 400
Image.fromarray(main).convert('CMYK').save(path('cmyk.jpg'))
with open(path('text.jpg'), 'wb') as f:
    f.write(b'hello, not a jpeg')
open(path('empty.jpg'), 'wb').close()
)PY";

// Fixture over the files the script writes. Googletest runs the suite setup separately for this
// class and for the parameterized suites derived from it, so the script runs anew for them. The
// files are shared by the tests of a suite and must therefore be treated as read-only.
class JpegFiles : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The directory has to exist before the script runs, because the script gets its path as its
    // only argument and writes everything there.
    s_dir = new ScratchDir("kelpjpeg_fixtures");
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
  }
  // The pointer is not reset here, so file() and raw() may be used only between the setup and
  // teardown of a suite; the next suite's setup assigns a new directory.
  static void TearDownTestSuite() { delete s_dir; }
  static QString file(const std::string& name) { return QString::fromStdString(s_dir->file(name)); }
  static std::vector<char> raw(const std::string& name) { return test::readValues<char>(s_dir->file(name)); }

  // Static because the suite setup runs without a fixture object, while googletest builds a new
  // object, and with it a new m_jpeg, for each test.
  static ScratchDir* s_dir;
  KelpJpeg m_jpeg;
};
ScratchDir* JpegFiles::s_dir = nullptr;

// A tag's values as the fixture script writes Pillow's: text, hexadecimal bytes, or numbers
// (rationals as n/d) separated by blanks.
std::string canonical(const KelpMetaTag& tag)
{
  // Raw value bytes, read below according to the TIFF type number. Nothing is swapped here, so the
  // values must already be in host byte order, whatever the order in the file.
  const std::uint8_t* p = tag.dataArray();
  // The first argument serves only to pick the element type through decltype; perValue is the
  // number of elements in one value, 2 for rationals. Three latitude rationals mean 3 * 2 = 6
  // elements and give "52/1 30/1 1234/100", with fractions left unreduced as the script prints
  // them.
  auto numbers = [&](auto zero, std::size_t perValue) {
    std::string s;
    for (std::uint64_t i = 0; i < tag.m_count * perValue; ++i) {
      decltype(zero) v;
      // Copying instead of casting the pointer avoids relying on the alignment of the byte array.
      std::memcpy(&v, p + i * sizeof v, sizeof v);
      // No separator before the first element; in rationals an odd index is a denominator and gets
      // a slash, and other elements get a blank.
      s += (i == 0 ? "" : perValue == 2 && i % 2 == 1 ? "/" : " ") + std::to_string(v);
    }
    return s;
  };
  // The cases cover the types the expected text needs: 2 is text, 1 and 7 are bytes, 3 and 4 are
  // unsigned 16 and 32 bit integers, 5 and 10 are unsigned and signed rationals.
  switch (tag.m_dataType) {
    case 2:
      // The length comes from strlen, not from m_count, which in TIFF counts the terminating zero
      // too; the expected text has no such zero. This needs the data to be zero-terminated.
      return std::string(reinterpret_cast<const char*>(p), std::strlen(reinterpret_cast<const char*>(p)));
    case 1:
    // Two digits per byte without blanks, as Python's bytes.hex() prints them: the GPS version 2,
    // 2, 0, 0 becomes "02020000".
    case 7: {
      std::string s;
      for (std::uint64_t i = 0; i < tag.m_count; ++i)
        s += fmt::format("{:02x}", p[i]);
      return s;
    }
    case 3:
      return numbers(std::uint16_t{}, 1);
    case 4:
      return numbers(std::uint32_t{}, 1);
    case 5:
      return numbers(std::uint32_t{}, 2);
    case 10:
      return numbers(std::int32_t{}, 2);
    default:
      // A type not handled above yields a text that differs from the expected line, so the
      // comparison fails and names the type.
      return fmt::format("type {}", tag.m_dataType);
  }
}

std::string tagLines(const KelpMetaTags& tags)
{
  // Lines follow the order in which the tags are stored, and nothing is sorted here. The expected
  // file lists the main directory's tags, then the Exif directory's, then the GPS directory's,
  // ascending within each, so comparing the texts also checks the reader's order.
  std::string lines;
  for (const KelpMetaTag& tag : tags.find(kWholeImageKey))
    lines += fmt::format("{} {}\n", tag.m_tag, canonical(tag));
  return lines;
}

TEST(KelpJpegFormat, IdentityAndRegistration)
{
  KelpJpeg jpeg;
  EXPECT_EQ(jpeg.name(), "Jpeg");
  EXPECT_EQ(jpeg.description(), "Jpeg");
  EXPECT_EQ(jpeg.extensions(), (QStringList{"jpg", "jpeg"}));
  EXPECT_EQ(jpeg.fileFormat(), FileFormat::Jpeg);
  EXPECT_TRUE(jpeg.canRead() && jpeg.canWrite());
  // Neither the capital letters of the extension nor the absence of the file matters here: the
  // decision is expected from the name.
  EXPECT_TRUE(jpeg.canReadFile("/d/A.JPEG"));
}

TEST_F(JpegFiles, ExifTagsEqualPillowsInBothByteOrders)
{
  // The two files differ in the byte order of their Exif block and in orientation, 6 and 1, so the
  // orientation tag's own line differs between them as well.
  for (const std::string name : {"tags_be.jpg", "tags_le.jpg"}) {
    SCOPED_TRACE(name);
    KelpMetaTags tags;
    m_jpeg.readMetaTags(file(name), tags, 0);
    const std::vector<char> expected = raw(name + ".tags");
    EXPECT_EQ(tagLines(tags), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(tags.size(), 1u);  // the whole-image key only
  }
}

TEST_F(JpegFiles, ThumbnailsEqualPillowsDecodeTurnedAsTheImage)
{
  for (const std::string name : {"tags_be.jpg", "tags_le.jpg"}) {
    SCOPED_TRACE(name);
    Kelp img;
    m_jpeg.read(file(name), img, KelpRegion(), 0);
    // One thumbnail is expected, under this one key; the size check below makes sure that nothing
    // else was filed beside it.
    const std::vector<Kelp>& thumbs = img.metaImages().find(KelpPlaneKey{0, -1, 0});
    ASSERT_EQ(thumbs.size(), 1u);
    EXPECT_EQ(img.metaImages().size(), 1u);
    // The script stores the expected pixels channel after channel, and for orientation 6 turns
    // them clockwise by a quarter first, so equal bytes prove both the plane layout and the
    // direction of the turn.
    EXPECT_EQ(test::bytesOf(thumbs[0]), raw(name + ".thumb"));
    const bool turned = name == "tags_be.jpg";  // orientation 6
    // A quarter turn swaps the sides: the 8 x 6 thumbnail becomes 6 wide and the 24 x 16 image
    // becomes 16 wide. The file with orientation 1 keeps 8 and 24.
    EXPECT_EQ(thumbs[0].info().width, turned ? 6u : 8u);
    EXPECT_EQ(img.info().width, turned ? 16u : 24u);
    EXPECT_FALSE(img.metaTags().find(kWholeImageKey).empty());
  }
}

TEST_F(JpegFiles, WithoutExifOrOrientationTheImageIsAsStored)
{
  // One reference serves all three files, because they are encoded from the same array with the
  // same settings and differ only in their Exif block.
  const std::vector<char> plain = raw("plain.jpg.raw");
  // The cases are no Exif block at all, a block without tag 274, and a block whose orientation is
  // 9, outside the defined range of 1 to 8.
  for (const std::string name : {"plain.jpg", "no274.jpg", "orient9.jpg"}) {
    SCOPED_TRACE(name);
    std::vector<KelpInfo> infos;
    m_jpeg.readInfos(file(name), infos, nullptr);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], KelpInfo(24, 16, 1, 3, 1, 1, VoxelFormat::Unsigned));
    Kelp img;
    m_jpeg.read(file(name), img, KelpRegion(), 0);
    // The info announced from the header and the info of the image actually read must agree, since
    // callers choose regions by the former.
    EXPECT_EQ(img.info(), infos[0]);
    EXPECT_EQ(test::bytesOf(img), plain);
  }
  Kelp img;
  m_jpeg.read(file("plain.jpg"), img, KelpRegion(), 0);
  EXPECT_TRUE(img.metaTags().empty());
  EXPECT_TRUE(img.metaImages().empty());
}

TEST_F(JpegFiles, DamagedExifStillReadsWithWarnings)
{
  // Has to be in place before the read, since the warnings are logged during it.
  test::LogCapture log;
  Kelp img;
  m_jpeg.read(file("damaged_exif.jpg"), img, KelpRegion(), 0);
  // The Exif block starts with "XX" instead of a TIFF byte order mark. That costs the metadata but
  // not the pixels, which come out as stored.
  EXPECT_EQ(test::bytesOf(img), raw("plain.jpg.raw"));
  EXPECT_TRUE(img.metaTags().empty());
  EXPECT_TRUE(img.metaImages().empty());
  // Orientation, tags and thumbnail each log their own warning for the same damage, so one failing
  // does not keep the others from being tried.
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "failed to read Orientation from Exif: Not a TIFF or MDI file"));
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "failed to read metadata from jpeg: Not a TIFF or MDI file"));
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "failed to read thumbnail from jpeg: Not a TIFF or MDI file"));
}

// A fixture whose thumbnail cannot be read, with the text expected after the common prefix of the
// warning.
struct ThumbnailFailure
{
  const char* file;
  const char* warning;
};

class JpegThumbnailFailures
  : public JpegFiles
  , public ::testing::WithParamInterface<ThumbnailFailure>
{};

TEST_P(JpegThumbnailFailures, WarnAndKeepTheTags)
{
  test::LogCapture log;
  Kelp img;
  m_jpeg.read(file(GetParam().file), img, KelpRegion(), 0);
  EXPECT_TRUE(img.metaImages().empty());
  // The 15 tags are 8 from the main directory, orientation included, 4 from the Exif directory and
  // 3 from the GPS directory. The resolution entry, tag 282, is in the file but not among them.
  EXPECT_EQ(img.metaTags().find(kWholeImageKey).size(), 15u);
  EXPECT_TRUE(
    log.contains(google::GLOG_WARNING, std::string("failed to read thumbnail from jpeg: ") + GetParam().warning))
    << GetParam().warning;
}

// The TIFF stream is 8 header bytes plus directories of 220, 92, 66 and 42 bytes, 428 in all, not
// counting the "Exif" prefix. Valid offsets therefore end at 427: 428 is the first refused, and
// 433 is the script's length plus 5. In the third file 0x6e 0x6f are the letters "no". Adding a
// fixture tag changes these numbers. Test names stop at the dot, which googletest does not allow
// in them.
INSTANTIATE_TEST_SUITE_P(
  Exif, JpegThumbnailFailures,
  ::testing::Values(
    ThumbnailFailure{"thumb_at_end.jpg", "thumbnail offset 428 lies at or past the end of the Exif block of 428 bytes"},
    ThumbnailFailure{"thumb_past_end.jpg",
                     "thumbnail offset 433 lies at or past the end of the Exif block of 428 bytes"},
    ThumbnailFailure{"thumb_not_jpeg.jpg", "Libjpeg-turbo error: Not a JPEG file: starts with 0x6e 0x6f"}),
  [](const auto& info) { return std::string(info.param.file).substr(0, std::string(info.param.file).find('.')); });

// A stream whose data runs out fails; one that lacks only its end marker reads.
TEST_F(JpegFiles, EndOfDataOnlyFailsWhenPixelsAreMissing)
{
  Kelp whole;
  m_jpeg.read(file("no_eoi.jpg"), whole, KelpRegion(), 0);
  EXPECT_EQ(test::bytesOf(whole), raw("plain.jpg.raw"));
  for (const char* name : {"cut_big.jpg", "cut_big_progressive.jpg"}) {
    SCOPED_TRACE(name);
    std::vector<KelpInfo> infos;
    m_jpeg.readInfos(file(name), infos, nullptr);  // the header is whole
    // Starts from a filled image, so that a failed read that cleared or partly overwrote its
    // target would show in the byte comparison.
    Kelp img = whole;
    EXPECT_EQ(messageOf([&] { m_jpeg.read(file(name), img, KelpRegion(), 0); }),
              "Libjpeg-turbo error: Premature end of JPEG file");
    EXPECT_EQ(test::bytesOf(img), raw("plain.jpg.raw"));  // untouched
  }
  // The huge one's data cannot code its 65500 x 65500 pixels in one bit per block: it is refused
  // with its header, before anything is sized from it.
  const std::string bound = "Libjpeg-turbo error: the 4 bytes after the header cannot hold the 65500 x 65500 image "
                            "of 1 components (67043344 blocks of 8 x 8 samples, one bit per block or more in "
                            "Huffman coding)";
  // The numbers in the message: 65500 samples round up to 8188 blocks a side, and 8188 * 8188 =
  // 67043344. At one bit each that takes at least 8380418 bytes, while 4 are present. Asking for
  // the infos is refused in the same way as reading the pixels, because the check belongs to
  // reading the header.
  std::vector<KelpInfo> infos;
  EXPECT_EQ(messageOf([&] { m_jpeg.readInfos(file("huge.jpg"), infos, nullptr); }), bound);
  Kelp img = whole;
  EXPECT_EQ(messageOf([&] { m_jpeg.read(file("huge.jpg"), img, KelpRegion(), 0); }), bound);
  EXPECT_EQ(test::bytesOf(img), raw("plain.jpg.raw"));
}

// An arithmetic-coded stream of a smooth grey picture (or, for `constant`, a picture of one value
// in each of `components`), made by libjpeg's compressor (Pillow writes only Huffman-coded files).
std::vector<std::uint8_t> arithmeticJpeg(JDIMENSION width, JDIMENSION height, bool progressive, int components = 1,
                                         bool constant = false)
{
  // Compresses row by row into memory that libjpeg allocates. The standard error manager is kept,
  // whose default reaction to a fatal error is to end the process, so this helper suits only
  // parameters known to work.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager must be set before jpeg_create_compress, which may already report errors
  // through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer and size 0 libjpeg allocates the buffer itself and enlarges it as needed;
  // the caller then has to free it.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Depends on in_color_space being set, and resets the coding parameters. The arithmetic flag and
  // the progressive scan script must therefore come after it.
  jpeg_set_defaults(&cinfo);
  cinfo.arith_code = TRUE;
  if (progressive)
    jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(width * static_cast<JDIMENSION>(components));
  // jpeg_write_scanlines advances next_scanline, which is both the loop's counter and the row
  // number in the pattern.
  while (cinfo.next_scanline < height) {
    // Here x counts samples, not pixels, so an RGB row has three times the width. The pattern
    // wraps at 256: sample 40 of row 10 is 280 + 50 + 400 % 13 = 340, stored as 84.
    for (JDIMENSION x = 0; x < row.size(); ++x)
      row[x] = constant
                 ? JSAMPLE{77}
                 : static_cast<JSAMPLE>((x * 7 + cinfo.next_scanline * 5 + (x * cinfo.next_scanline) % 13) & 0xFF);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  // Writes the remaining data and the end marker, and only then are out and size final, so the
  // copy has to wait for it.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Destroying the compressor does not release the output buffer, which came from malloc; it is
  // copied and then freed here.
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// The frame header of an arithmetic-coded stream made to declare width x height pixels.
void declare(std::vector<std::uint8_t>& stream, unsigned width, unsigned height)
{
  // Looks for the frame marker of arithmetic coding, 0xC9 for sequential or 0xCA for progressive.
  // The search has no end check, so the stream must contain one of them; a Huffman-coded stream
  // must not be passed.
  std::size_t sof = 0;
  while (!(stream[sof] == 0xFF && (stream[sof + 1] == 0xC9 || stream[sof + 1] == 0xCA)))
    ++sof;
  // After the marker come two length bytes and one precision byte, so height starts at offset 5
  // and width at 7, both with the high byte first. A height of 800 is 0x0320 and is stored as
  // 0x03, 0x20. Only values up to 65535 fit.
  stream[sof + 5] = static_cast<std::uint8_t>(height >> 8), stream[sof + 6] = height & 0xFF;
  stream[sof + 7] = static_cast<std::uint8_t>(width >> 8), stream[sof + 8] = width & 0xFF;
}

// The arithmetic decoder makes up the rest of a scan from zeros without a warning: data that runs
// out before the scan's last row of blocks fails (also a stream of a few hundred bytes without its
// end marker whose frame declares 800 x 800 pixels), while a stream lacking only its end marker
// reads whole. One declaring 20000 x 20000 pixels is refused before decoding: its data cannot hold
// them.
TEST(KelpJpegArithmetic, DataRunningOutBeforeTheLastRowsFails)
{
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "sequential");
    const std::vector<std::uint8_t> whole = arithmeticJpeg(64, 96, progressive);
    // Makes sure the stream ends in the end marker, so that taking two bytes off the size below
    // removes the marker and no scan data.
    ASSERT_EQ(whole[whole.size() - 1], JPEG_EOI);
    // The reference comes from the complete stream through the same decoder, so the comparison
    // below is about the missing marker alone.
    Kelp expected;
    {
      JpegDecoder decoder(whole.data(), whole.size());
      readJpegPixels(decoder.get(), expected, KelpRegion(), 1);
    }
    ASSERT_EQ(expected.info().height, 96u);
    Kelp img;
    JpegDecoder noEnd(whole.data(), whole.size() - 2);
    readJpegPixels(noEnd.get(), img, KelpRegion(), 1);
    EXPECT_EQ(test::bytesOf(img), test::bytesOf(expected));

    // Finds the first start-of-scan marker; the cut is then placed halfway between it and the end,
    // leaving the header whole and losing scan data.
    std::size_t sos = 0;
    while (!(whole[sos] == 0xFF && whole[sos + 1] == 0xDA))
      ++sos;
    const std::size_t cut = sos + (whole.size() - sos) / 2;
    JpegDecoder half(whole.data(), cut);
    EXPECT_EQ(messageOf([&] { readJpegPixels(half.get(), img, KelpRegion(), 1); }),
              "Libjpeg-turbo error: Premature end of JPEG file");

    // The real stream codes 2 x 2 blocks. Declared as 800 x 800 it claims 100 x 100 = 10000, which
    // at one bit per 128 blocks needs only about 10 bytes. The header check lets that pass, and
    // the failure has to come from decoding.
    std::vector<std::uint8_t> lying = arithmeticJpeg(16, 16, progressive);
    declare(lying, 800, 800);
    JpegDecoder large(lying.data(), lying.size() - 2);
    EXPECT_EQ(messageOf([&] { readJpegPixels(large.get(), img, KelpRegion(), 1); }),
              "Libjpeg-turbo error: Premature end of JPEG file");
    // 20000 samples are 2500 blocks a side, 6250000 in all, which need at least 48829 bits or
    // about 6100 bytes, more than this stream holds.
    declare(lying, 20000, 20000);
    // The decoder is built inside the lambda because its constructor is what throws here;
    // readJpegPixels is not reached. Only part of the message is compared, since the byte count
    // before it depends on what the encoder produced.
    EXPECT_THAT(messageOf([&] { JpegDecoder huge(lying.data(), lying.size() - 2); }),
                HasSubstr("bytes after the header cannot hold the 20000 x 20000 image of 1 components (6250000 "
                          "blocks of 8 x 8 samples, one bit per 128 blocks or more in arithmetic coding)"));
    // The height still comes from the read without the end marker, although three failures
    // followed it.
    EXPECT_EQ(img.info().height, 96u);  // untouched
  }
}

// A constant picture takes a few bytes in arithmetic coding, whatever its size: tiny files that
// declare 30000 x 30000 or 65500 x 65500 RGB pixels read as such (2.7 GB of made-up rows) or were
// killed for their memory. They are refused in a child process, quickly and cheaply, while a small
// constant picture still reads.
TEST(KelpJpegArithmetic, DataThatCannotHoldTheFrameIsRefusedBeforeDecoding)
{
  ScratchDir dir("kelpjpeg_arithmetic");
  // A valid stream whose header is altered below, so that the declared size is the only thing
  // wrong with the large files.
  const std::vector<std::uint8_t> small = arithmeticJpeg(16, 16, false, 3, true);
  Kelp img;
  {
    JpegDecoder decoder(small.data(), small.size());
    readJpegPixels(decoder.get(), img, KelpRegion(), 1);
  }
  EXPECT_EQ(img.info(), KelpInfo(16, 16, 1, 3, 1, 1, VoxelFormat::Unsigned));
  // Equal red, green and blue mean neutral chrominance, so the constant survives the lossy coding
  // exactly: 16 * 16 * 3 = 768 bytes of 77.
  EXPECT_EQ(test::bytesOf(img), std::vector<char>(16 * 16 * 3, 77));
  for (const unsigned side : {30000u, 65500u}) {
    SCOPED_TRACE(side);
    std::vector<std::uint8_t> lying = small;
    declare(lying, side, side);
    const std::string name = dir.file(fmt::format("rgb_{}.jpg", side));
    // Goes to disk because the helper is given a file name, not the bytes. The file must be closed
    // before that call, or buffered bytes might not be in it yet.
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(lying.data(), 1, lying.size(), f), lying.size());
    std::fclose(f);
    test::expectRefusedCheaply(name);
  }
}

// One failing call. The scene is not used by readInfos, and the region is used only by read and
// readMetaImages, so for other operations these fields are mere placeholders.
struct BadInput
{
  const char* name;
  const char* file;
  int operation;  // 0 read, 1 readInfos, 2 readMetaTags, 3 readMetaImages
  std::size_t scene;
  KelpRegion region;
  const char* message;  // the message starts with this
};

class JpegBadInput
  : public JpegFiles
  , public ::testing::WithParamInterface<BadInput>
{};

TEST_P(JpegBadInput, FailsWithItsMessage)
{
  const BadInput& c = GetParam();
  // The outputs live outside the lambda so that they can be inspected after the exception: a
  // failed call must leave all of them empty.
  Kelp img;
  KelpMetaTags tags;
  std::vector<KelpInfo> infos;
  const std::string message = messageOf([&] {
    switch (c.operation) {
      case 0:
        m_jpeg.read(file(c.file), img, c.region, c.scene);
        break;
      case 1:
        m_jpeg.readInfos(file(c.file), infos, nullptr);
        break;
      case 2:
        m_jpeg.readMetaTags(file(c.file), tags, c.scene);
        break;
      default:
        m_jpeg.readMetaImages(file(c.file), img.metaImages(), c.region, c.scene);
        break;
    }
  });
  EXPECT_THAT(message, StartsWith(c.message));
  EXPECT_TRUE(img.isEmpty() && tags.empty() && infos.empty());
}

// A default region, which stands for the whole image.
const KelpRegion kWhole;

// Region ends are exclusive and -1 means up to the image's end. Hence 25 is one too many for a
// width of 24, 17 for the turned width of 16, and channel start 3 is past channels 0 to 2. In
// text.jpg 0x68 0x65 are the letters "he". The CMYK file has a valid header but fails on the
// conversion of its colours, which libjpeg does not offer.
INSTANTIATE_TEST_SUITE_P(
  Files, JpegBadInput,
  ::testing::Values(
    BadInput{"NotJpeg", "text.jpg", 0, 0, kWhole, "Libjpeg-turbo error: Not a JPEG file: starts with 0x68 0x65"},
    BadInput{"NotJpegInfos", "text.jpg", 1, 0, kWhole, "Libjpeg-turbo error: Not a JPEG file: starts with 0x68 0x65"},
    BadInput{"Empty", "empty.jpg", 1, 0, kWhole, "Libjpeg-turbo error: Empty input file"},
    BadInput{"Missing", "missing.jpg", 1, 0, kWhole, "Could not open file "},
    BadInput{"Cmyk", "cmyk.jpg", 0, 0, kWhole, "Libjpeg-turbo error: Unsupported color conversion request"},
    BadInput{"ReadScene1", "plain.jpg", 0, 1, kWhole, "invalid scene"},
    BadInput{"TagsScene1", "plain.jpg", 2, 1, kWhole, "invalid scene"},
    BadInput{"ImagesScene1", "plain.jpg", 3, 1, kWhole, "invalid scene"},
    BadInput{"RegionPastTheImage", "plain.jpg", 0, 0, KelpRegion({0, 0, 0, 0, 0}, {25, -1, -1, -1, -1}),
             "Invalid image region. Image info: '{\"width\":24,\"height\":16,"},
    // Regions are given as readInfos reports the image: 16 x 24 for the turned file.
    BadInput{"RegionPastTheTurnedImage", "tags_be.jpg", 0, 0, KelpRegion({0, 0, 0, 0, 0}, {17, 24, 1, 3, 1}),
             "Invalid image region. Image info: '{\"width\":16,\"height\":24,"},
    BadInput{"NegativeStart", "plain.jpg", 0, 0, KelpRegion({-1, 0, 0, 0, 0}, {-1, -1, -1, -1, -1}),
             "Invalid image region."},
    BadInput{"ChannelPastTheImage", "plain.jpg", 0, 0, KelpRegion({0, 0, 0, 3, 0}, {-1, -1, -1, -1, -1}),
             "Invalid image region."}),
  [](const auto& info) { return std::string(info.param.name); });

TEST_F(JpegFiles, RegionErrorNamesTheFullInfoAndTheRegion)
{
  // The -1 entries must appear in the message as they were given, which the table above cannot
  // show because it compares only the beginnings of messages.
  const KelpRegion region({0, 0, 0, 0, 0}, {25, -1, -1, -1, -1});
  Kelp img;
  EXPECT_EQ(messageOf([&] { m_jpeg.read(file("plain.jpg"), img, region, 0); }),
            fmt::format("Invalid image region. Image info: '{}', region: '{}'",
                        KelpInfo(24, 16, 1, 3, 1, 1, VoxelFormat::Unsigned), region));
}

// The tile decoder's contract: a decompressor on bytes in memory, a region in stored coordinates,
// the orientation applied to it.
TEST_F(JpegFiles, PixelsOfAMemoryStreamByStoredRegion)
{
  const std::vector<char> bytes = raw("tags_be.jpg");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Kelp full;
  {
    JpegDecoder decoder(data, bytes.size());
    // Only reports the orientation. The following read passes 1, so the pixels stay as stored and
    // the width is 24, not the 16 that KelpJpeg reports for this file.
    EXPECT_EQ(readJpegExifOrientation(decoder.get()), 6);
    readJpegPixels(decoder.get(), full, KelpRegion(), 1);
  }
  EXPECT_EQ(full.info().width, 24u);
  // Covers columns 2 to 20, rows 3 to 10 and channels 1 and 2 of the stored image, thus 19 x 8
  // pixels of two channels.
  const KelpRegion stored({2, 3, 0, 1, 0}, {21, 11, 1, 3, 1});
  // The reference crops first and turns afterwards. Turning first would apply the stored
  // coordinates to the wrong axes.
  Kelp expected = full.crop(stored);
  orientPlanes(expected, 6);
  Kelp part;
  // A new decoder on the same bytes, because the first one has already been read to its end.
  JpegDecoder decoder(data, bytes.size());
  readJpegPixels(decoder.get(), part, stored, 6);
  EXPECT_EQ(part.info(), expected.info());
  EXPECT_EQ(test::bytesOf(part), test::bytesOf(expected));
  // The 8 stored rows became the width through the quarter turn.
  EXPECT_EQ(part.info().width, 8u);
  // Data that runs out in memory fails as in a file; the decompressor is then only destroyed.
  const std::vector<char> cut = raw("cut_big.jpg");
  JpegDecoder partial(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size());
  EXPECT_EQ(messageOf([&] { readJpegPixels(partial.get(), part, KelpRegion(), 1); }),
            "Libjpeg-turbo error: Premature end of JPEG file");
  EXPECT_EQ(part.info().width, 8u);
}

// One set of write parameters with the exact message expected for it. A message ending in {} is
// completed with the formatted info by the test.
struct CheckWriteCase
{
  const char* name;
  KelpInfo info;
  Compression compression;
  int quality;
  int subsampling;
  const char* message;  // empty: accepted
};

// An 8 x 6 image with one slice. Despite the name the channel count is free, and the arguments
// come in another order than in KelpInfo, which takes times before bytes.
KelpInfo rgbInfo(std::uint64_t channels, bool alpha, std::uint64_t bytes = 1,
                 VoxelFormat format = VoxelFormat::Unsigned, std::uint64_t times = 1)
{
  KelpInfo info(8, 6, 1, channels, times, bytes, format);
  info.lastChannelIsAlphaChannel = alpha;
  return info;
}

class JpegCheckWrite : public ::testing::TestWithParam<CheckWriteCase>
{};

TEST_P(JpegCheckWrite, RefusesWhatJpegCannotHold)
{
  const CheckWriteCase& c = GetParam();
  KelpJpeg jpeg;
  KelpWriteParameters params;
  params.compression = c.compression;
  params.jpegQuality = c.quality;
  params.jpegChrominanceSubsampling = c.subsampling;
  // The case name doubles as a switch: only the one called "FileName" gets an unsupported
  // extension, so renaming that row would change what it tests.
  const std::string file = std::string(c.name) == "FileName" ? "/d/a.png" : "/d/a.jpg";
  if (std::string(c.message).empty()) {
    EXPECT_NO_THROW(jpeg.checkWrite(QString::fromStdString(file), c.info, params));
    return;
  }
  std::string expected = c.message;
  // The info's text is filled in here so that the table need not repeat it. fmt::runtime is
  // required because the format string is not known at compile time.
  if (expected.ends_with("{}"))
    expected = fmt::format(fmt::runtime(expected), c.info);
  EXPECT_EQ(messageOf([&] { jpeg.checkWrite(QString::fromStdString(file), c.info, params); }), expected);
}

// Accepted are one channel, three without alpha, or four with alpha, in unsigned single bytes.
// Qualities 1 and 100 pass while 0 and 101 do not, which pins both ends of the range. Refused rows
// keep the other parameters valid, so that the expected message does not depend on which check
// runs first.
INSTANTIATE_TEST_SUITE_P(
  Table, JpegCheckWrite,
  ::testing::Values(
    CheckWriteCase{"Grey", rgbInfo(1, false), Compression::AUTO, 95, 444, ""},
    CheckWriteCase{"GreyAlphaFlagIgnored", rgbInfo(1, true), Compression::AUTO, 95, 420, ""},
    CheckWriteCase{"Rgb", rgbInfo(3, false), Compression::AUTO, 100, 422, ""},
    CheckWriteCase{"RgbWithAlpha", rgbInfo(4, true), Compression::AUTO, 1, 444, ""},
    CheckWriteCase{"FileName", rgbInfo(1, false), Compression::AUTO, 95, 444,
                   "filename /d/a.png is not supported for writing"},
    CheckWriteCase{"Deflate", rgbInfo(1, false), Compression::DEFLATE, 95, 444, "compression DEFLATE is not supported"},
    CheckWriteCase{"TwoTimePoints", rgbInfo(1, false, 1, VoxelFormat::Unsigned, 2), Compression::AUTO, 95, 444,
                   "only 2d image is supported: {}"},
    CheckWriteCase{"ThreeWithAlpha", rgbInfo(3, true), Compression::AUTO, 95, 444,
                   "image can not be represented as jpeg: {}"},
    CheckWriteCase{"FourWithoutAlpha", rgbInfo(4, false), Compression::AUTO, 95, 444,
                   "image can not be represented as jpeg: {}"},
    CheckWriteCase{"TwoChannels", rgbInfo(2, true), Compression::AUTO, 95, 444,
                   "image can not be represented as jpeg: {}"},
    CheckWriteCase{"SixteenBits", rgbInfo(1, false, 2), Compression::AUTO, 95, 444,
                   "image can not be represented as jpeg: {}"},
    CheckWriteCase{"Signed", rgbInfo(1, false, 1, VoxelFormat::Signed), Compression::AUTO, 95, 444,
                   "image can not be represented as jpeg: {}"},
    CheckWriteCase{"Subsampling411", rgbInfo(3, false), Compression::AUTO, 95, 411,
                   "unsupported chrominance subsampling: 411"},
    CheckWriteCase{"QualityZero", rgbInfo(3, false), Compression::AUTO, 0, 444, "invalid jpeg quality: 0"},
    CheckWriteCase{"Quality101", rgbInfo(3, false), Compression::AUTO, 101, 444, "invalid jpeg quality: 101"},
    CheckWriteCase{"QualityNegative", rgbInfo(3, false), Compression::AUTO, -1, 444, "invalid jpeg quality: -1"}),
  [](const auto& info) { return std::string(info.param.name); });

TEST(KelpJpegWrite, AlphaIsDroppedWithAWarningAndGreyIgnoresSubsampling)
{
  ScratchDir dir("kelpjpeg_write");
  KelpJpeg jpeg;
  KelpInfo info = rgbInfo(4, true);
  Kelp rgba(info);
  // Fills all 8 * 6 * 4 = 192 bytes, the alpha channel included, with values that wrap at 256:
  // byte 37 is 259 and is stored as 3.
  for (std::uint64_t i = 0; i < rgba.bytesPerTimePoint(); ++i)
    rgba.data(0)[i] = static_cast<std::uint8_t>(i * 7);
  {
    // Limited to this block, so that only the first write is captured.
    test::LogCapture log;
    jpeg.write(QString::fromStdString(dir.file("a.jpg")), rgba, {});
    EXPECT_TRUE(log.contains(google::GLOG_WARNING, "Alpha Channel will be ignored when encoding as jpeg"));
  }
  Kelp back;
  jpeg.read(QString::fromStdString(dir.file("a.jpg")), back, KelpRegion(), 0);
  // The file holds three channels, so what is read back has neither the fourth channel nor the
  // alpha flag. Pixel values are not compared, since the coding is lossy.
  EXPECT_EQ(back.info().numChannels, 3u);
  EXPECT_FALSE(back.info().lastChannelIsAlphaChannel);

  KelpWriteParameters params;
  // Chrominance subsampling has no meaning for a one-channel image; the write must accept the
  // setting and still produce a plain grey file.
  params.jpegChrominanceSubsampling = 420;
  params.jpegQuality = 100;
  jpeg.write(QString::fromStdString(dir.file("g.jpg")), rgba.view(1, 0), params);
  // Reads into the image that still holds the colour result, so the info compared below also shows
  // that a successful read replaces the former contents.
  jpeg.read(QString::fromStdString(dir.file("g.jpg")), back, KelpRegion(), 0);
  EXPECT_EQ(back.info(), KelpInfo(8, 6, 1, 1, 1, 1, VoxelFormat::Unsigned));
}

}  // namespace
}  // namespace vorn
