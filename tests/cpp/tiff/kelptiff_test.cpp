/*
 * Checks the TIFF reader and writer in both directions, with the Python package tifffile as the
 * independent reference. Before a suite's tests run, one script writes the TIFF fixtures and raw
 * voxel dumps into a scratch directory. The reading tests then load a fixture, whole or by window,
 * and compare its bytes with a dump or with a crop of the whole read. The writing tests go the
 * other way: a second script summarises the written file and dumps its page data, and that dump is
 * compared with bytes computed here from the source image. The remaining tests cover the
 * arithmetic from page index to plane, broken input, and the choice of reader by file name.
 */
#include "img/tiff/kelptiff.h"

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/io/kelpio.h"
#include "img/io/kelpprovider.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::bytesOf;
using test::ScratchDir;
using ::testing::HasSubstr;

// Fixtures written by tifffile: <name>.tif and, for the arrays, <name>.raw in this library's layout
// (per time point: channels, then z, y, x).
constexpr const char* kFixtureScript = R"PY(
import os, sys
import numpy as np
import tifffile
d = sys.argv[1]
rng = np.random.default_rng(11)
def path(name, ext='.tif'):
    return os.path.join(d, name + ext)
def raw(name, a):
    np.ascontiguousarray(a).tofile(path(name, '.raw'))
for dt in ['uint8', 'uint16', 'uint32', 'uint64', 'float32', 'float64', 'int8', 'int16', 'int32', 'int64']:
    if dt.startswith('float'):
        a = (rng.standard_normal((4, 7, 9)) * 1000).astype(dt)
    else:
        i = np.iinfo(dt)
        a = rng.integers(i.min, i.max, size=(4, 7, 9), dtype=dt, endpoint=True)
    tifffile.imwrite(path('plain_' + dt), a, photometric='minisblack', metadata=None)
    raw('plain_' + dt, a)
    raw('crop_' + dt, a[1:3, 2:6, 3:8])
# TZCYX hyperstack, one page per plane and a raw stack after a single directory
h = rng.integers(0, 65535, size=(3, 4, 2, 5, 6), dtype='uint16', endpoint=True)
tifffile.imwrite(path('ij_hyper'), h, imagej=True)
tifffile.imwrite(path('ij_hyper_raw'), h, imagej=True, truncate=True)
raw('ij_hyper', h.transpose(0, 2, 1, 3, 4))
# contiguous RGB stack, pages and raw
r = rng.integers(0, 255, size=(3, 5, 6, 3), dtype='uint8', endpoint=True)
tifffile.imwrite(path('ij_rgb'), r, imagej=True, metadata={'axes': 'ZYXS'})
tifffile.imwrite(path('ij_rgb_raw'), r, imagej=True, truncate=True, metadata={'axes': 'ZYXS'})
raw('ij_rgb', r.transpose(3, 0, 1, 2))
# big-endian raw stack of 16-bit planes
tifffile.imwrite(path('ij_be_raw'), h[0, :, 0], imagej=True, truncate=True, byteorder='>', metadata={'axes': 'ZYX'})
raw('ij_be', h[0, :, 0])
# bad ImageJ descriptions
z = np.zeros((3, 4, 5), 'uint8')
bad = {
    'bad_more': 'ImageJ=1.11a\nimages=6\nslices=6\n',
    'bad_count': 'ImageJ=1.11a\nimages=25\nchannels=2\nslices=4\nframes=3\n',
    'bad_garbage': 'ImageJ=1.11a\nimages=12a\n',
    'bad_overflow': 'ImageJ=1.11a\nimages=4\nslices=4294967296\nframes=4294967296\n',
}
for name, text in bad.items():
    tifffile.imwrite(path(name), z, photometric='minisblack', description=text, metadata=None)
tifffile.imwrite(path('bad_huge'), z[0], photometric='minisblack', metadata=None,
                 description='ImageJ=1.11a\nimages=18446744073709551615\nslices=18446744073709551615\n')
tifffile.imwrite(path('bad_samples'), np.zeros((4, 5, 6, 3), 'uint8'), photometric='rgb', metadata=None,
                 description='ImageJ=1.11a\nimages=4\nchannels=2\nslices=2\nhyperstack=true\n')
with open(path('ij_hyper_raw'), 'rb') as f:
    data = f.read()
with open(path('bad_short_raw'), 'wb') as f:
    f.write(data[:-100])
# planes with reduced-resolution SubIFDs and a tag of their own
m = rng.integers(0, 255, size=(2, 8, 10), dtype='uint8', endpoint=True)
with tifffile.TiffWriter(path('meta')) as tw:
    for k in range(2):
        tw.write(m[k], subifds=1, software='vorn-test', photometric='minisblack', metadata=None,
                 description='first page' if k == 0 else None)
        tw.write(m[k][::2, ::2], subfiletype=1, photometric='minisblack', metadata=None)
raw('meta', m)
raw('meta_reduced', m[:, ::2, ::2])
# stacks of many pages: deflate strips, deflate tiles, uncompressed contiguous pages
s = rng.integers(0, 65535, size=(40, 33, 70), dtype='uint16', endpoint=True)
tifffile.imwrite(path('many_deflate'), s, photometric='minisblack', compression='zlib', rowsperstrip=8, metadata=None)
tifffile.imwrite(path('many_tiled'), s, photometric='minisblack', compression='zlib', tile=(16, 32), metadata=None)
tifffile.imwrite(path('many_plain'), s, photometric='minisblack', metadata=None)
tifffile.imwrite(path('many_strips'), s, photometric='minisblack', rowsperstrip=5, metadata=None)
tifffile.imwrite(path('many_big_endian'), s, photometric='minisblack', rowsperstrip=7, byteorder='>', metadata=None)
raw('many', s)
raw('many_planes', s[3:37])
raw('many_window', s[3:37, 5:30, 7:61])
raw('many_below_strip_2', s[:, 24:33, 10:50])
hs = rng.integers(0, 255, size=(12, 3, 20, 30), dtype='uint8', endpoint=True)
tifffile.imwrite(path('many_channels'), hs, imagej=True, metadata={'axes': 'ZCYX'})
raw('many_channels', hs[2:11, 1:3].transpose(1, 0, 2, 3))
raw('many_channels_window', hs[2:11, 1:3, 4:15, 6:25].transpose(1, 0, 2, 3))
# two broken pages of a deflate stack: one broken in its first strip, the other in its third
with tifffile.TiffFile(path('many_deflate')) as tf:
    starts = [[int(o) for o in tf.pages[k].dataoffsets] for k in range(40)]
with open(path('many_deflate'), 'rb') as f:
    good = bytearray(f.read())
for name, first, third in [('broken_first_strip_first', 5, 30), ('broken_third_strip_first', 30, 5)]:
    data = bytearray(good)
    for page, strip in [(first, 0), (third, 2)]:
        data[starts[page][strip]:starts[page][strip] + 2] = b'\x00\x00'
    with open(path(name), 'wb') as f:
        f.write(data)
)PY";

// What tifffile sees in a file: the main pages' layout and tags, and every page's data in page order.
constexpr const char* kInspectScript = R"PY(
import sys
import numpy as np
import tifffile
with tifffile.TiffFile(sys.argv[1]) as t:
    p = t.pages[0]
    extra = ','.join(str(int(e)) for e in p.extrasamples)
    print('pages={} shape={} dtype={} predictor={} planar={} extra={} bigtiff={}'.format(
        len(t.pages), ','.join(str(s) for s in p.shape), p.dtype, int(p.predictor), int(p.planarconfig),
        extra, int(t.is_bigtiff)), end='')
    # The floating-point predictor needs a codec package this interpreter may lack: layout only.
    if int(p.predictor) != 3:
        np.concatenate([pg.asarray().ravel() for pg in t.pages]).tofile(sys.argv[2])
)PY";

// The image's voxels as pages in the order t, z, each page channel-interleaved when `contiguous`
// and channel-planar otherwise.
std::vector<char> pageBytes(const Kelp& img, bool contiguous)
{
  // Time is the outermost loop because every time point has its own buffer, reached through
  // img.data(t). Within a page the two inner loops swap roles: interleaved pages walk pixels
  // outside and channels inside, planar pages the reverse.
  const KelpInfo& i = img.info();
  const std::uint64_t bpv = i.bytesPerVoxel;
  std::vector<char> bytes;
  for (std::uint64_t t = 0; t < i.numTimes; ++t)
    for (std::uint64_t z = 0; z < i.depth; ++z)
      for (std::uint64_t a = 0; a < (contiguous ? i.height * i.width : i.numChannels); ++a)
        for (std::uint64_t b = 0; b < (contiguous ? i.numChannels : i.height * i.width); ++b) {
          const std::uint64_t c = contiguous ? b : a;
          const std::uint64_t xy = contiguous ? a : b;
          // Channels are outermost in memory, then z, then the pixels of a plane. For 3 planes of
          // 5 by 6, channel 1, z 2 and pixel 4 give (1 * 3 + 2) * 30 + 4 = voxel 154, which is
          // then scaled by the bytes per voxel.
          const char* p =
            reinterpret_cast<const char*>(img.data(t)) + ((c * i.depth + z) * i.height * i.width + xy) * bpv;
          bytes.insert(bytes.end(), p, p + bpv);
        }
  return bytes;
}

// Fills an image with a repeatable pattern in which swapped planes or time points show up. Values
// stay below 251, so they fit an unsigned byte and are exact as a float. Because 251 is prime, the
// pattern repeats only after 251 voxels, out of step with the small image sizes used here. Voxel 7
// of time point 1 holds (259 + 101) % 251 = 109.
template <class T>
Kelp patternImage(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t c, std::uint64_t t)
{
  KelpInfo info(w, h, d, c, t, sizeof(T), VoxelTraits<T>::format);
  Kelp img(info);
  for (std::uint64_t k = 0; k < t; ++k) {
    T* p = img.typedData<T>(k);
    for (std::uint64_t v = 0; v < img.bytesPerTimePoint() / sizeof(T); ++v)
      p[v] = static_cast<T>((v * 37 + k * 101) % 251);
  }
  return img;
}

// Owns the scratch directory that the tests of one suite share. Files written by the tests land
// beside the fixtures, so a new test needs file names that no fixture or other test uses.
class KelpTiffTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // This must precede the script, which receives the directory path as its only argument and
    // writes all its files there.
    s_dir = new ScratchDir("kelptiff_fixtures");
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
  }
  static void TearDownTestSuite()
  {
    delete s_dir;
    // The pointer is reset because the same static member is filled again when the next suite
    // built on this fixture starts.
    s_dir = nullptr;
  }
  static QString tif(const std::string& name) { return QString::fromStdString(s_dir->file(name + ".tif")); }
  static std::vector<char> raw(const std::string& name) { return test::readValues<char>(s_dir->file(name + ".raw")); }
  static std::string scratch(const std::string& name) { return s_dir->file(name); }

  // tifffile's view of a file we wrote: the summary line and the page data.
  static std::string inspect(const QString& file, std::vector<char>& data)
  {
    const std::string out = scratch("inspect.raw");
    // The script writes no page data for files with predictor 3. Without this removal, the data of
    // the file inspected before would be read back as if it belonged to the current one.
    std::filesystem::remove(out);
    const std::string summary = test::runPython(*s_dir, kInspectScript, {file.toStdString(), out});
    // Clearing first means the caller gets an empty vector, not its earlier contents, when the
    // script wrote no data.
    data.clear();
    if (std::filesystem::exists(out))
      data = test::readValues<char>(out);
    return summary;
  }

  static ScratchDir* s_dir;
};
ScratchDir* KelpTiffTest::s_dir = nullptr;

// GoogleTest makes a separate suite for each voxel type, so the inherited set-up runs again for
// each and rebuilds the fixtures. The script's fixed random seed keeps the arrays the same each
// time.
template <class T>
class KelpTiffTypedTest : public KelpTiffTest
{
};
TYPED_TEST_SUITE(KelpTiffTypedTest, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(KelpTiffTypedTest, PlainStackReadsWholeByRegionAndAtRatio)
{
  using T = TypeParam;
  // The name has to match the numpy dtype name, since the script builds its file names from that,
  // as in plain_uint16.
  const std::string type(voxelTypeName<T>());
  KelpTiff tiff;
  // The explicit this-> is required: the base class depends on the type parameter, so its members
  // are not found by plain name lookup.
  const QString file = this->tif("plain_" + type);

  std::vector<KelpInfo> infos;
  tiff.readInfos(file, infos, nullptr);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].width, 9u);
  EXPECT_EQ(infos[0].height, 7u);
  EXPECT_EQ(infos[0].depth, 4u);
  EXPECT_EQ(infos[0].numChannels, 1u);
  EXPECT_EQ(infos[0].numTimes, 1u);
  EXPECT_EQ(infos[0].bytesPerVoxel, sizeof(T));
  EXPECT_EQ(infos[0].voxelFormat, VoxelTraits<T>::format);
  // With no C in the order, a page is not assigned to a single channel. The four pages are counted
  // along Z first, which gives depth 4 and one time point.
  EXPECT_EQ(tiff.dimensionOrder(), "ZTL");
  EXPECT_FALSE(tiff.isImageJ());

  Kelp whole;
  tiff.read(file, whole, KelpRegion(), 0);
  EXPECT_EQ(bytesOf(whole), this->raw("plain_" + type));

  Kelp region;
  // Region corners are listed as x, y, z, channel, time. The start is included, the end is not,
  // and -1 as an end means up to the last one. Here x runs 3 to 7, y 2 to 5 and z 1 to 2, the same
  // block as a[1:3, 2:6, 3:8] in the script.
  tiff.read(file, region, KelpRegion({3, 2, 1, 0, 0}, {8, 6, 3, -1, -1}), 0);
  EXPECT_EQ(region.info().width, 5u);
  EXPECT_EQ(region.info().height, 4u);
  EXPECT_EQ(region.info().depth, 2u);
  EXPECT_EQ(bytesOf(region), this->raw("crop_" + type));

  Kelp reduced;
  tiff.read(file, reduced, KelpRegion(), 0, 2, 2, 2);
  // The expected result comes from the library's own zoom, so this pins that reading at ratio 2
  // equals reading whole and then halving with these very settings. It does not check the filter
  // itself against tifffile. An odd size rounds up: width 9 becomes 5.
  const Kelp expected = whole.zoom(0.5, 0.5, 0.5, Interpolant::Cubic, true, false);
  EXPECT_EQ(reduced.info().width, 5u);
  EXPECT_EQ(reduced.info().depth, 2u);
  EXPECT_EQ(bytesOf(reduced), bytesOf(expected));
}

TEST_F(KelpTiffTest, ImageJStacksMapPagesAndRawBlocksToTheirPlanes)
{
  struct Case
  {
    const char* file;
    const char* raw;
    std::uint64_t channels, depth, times;
    const char* order;
    bool rawStack;
  };
  // Paged and raw variants share one dump, so both storage forms must give identical voxels. The
  // RGB files have three channels but no C in their order, because each page already carries all
  // three samples. The hyperstack has one channel per page, so C is the fastest digit. The
  // big-endian file is compared with a dump in native byte order, which makes the byte swap part
  // of the check.
  const Case cases[] = {
    {"ij_hyper", "ij_hyper", 2, 4, 3, "CZTL", false}, {"ij_hyper_raw", "ij_hyper", 2, 4, 3, "CZTL", true},
    {"ij_rgb", "ij_rgb", 3, 3, 1, "ZTL", false},      {"ij_rgb_raw", "ij_rgb", 3, 3, 1, "ZTL", true},
    {"ij_be_raw", "ij_be", 1, 4, 1, "ZTL", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    KelpTiff tiff;
    std::vector<KelpInfo> infos;
    tiff.readInfos(tif(k.file), infos, nullptr);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(tiff.isImageJ());
    EXPECT_EQ(tiff.isImageJRawStack(), k.rawStack);
    EXPECT_EQ(tiff.dimensionOrder(), k.order);
    EXPECT_EQ(infos[0].numChannels, k.channels);
    EXPECT_EQ(infos[0].depth, k.depth);
    EXPECT_EQ(infos[0].numTimes, k.times);

    Kelp whole;
    tiff.read(tif(k.file), whole, KelpRegion(), 0);
    EXPECT_EQ(bytesOf(whole), raw(k.raw));

    // A window in every dimension, against the same window of the whole read.
    const std::int64_t c0 = k.channels > 1 ? 1 : 0;
    // The first channel is skipped only where there is more than one, since starting at 1 in a
    // single-channel image would select nothing. Time stays whole, and z 1 to 3 just fits the
    // shallowest fixture, which has 3 planes.
    const KelpRegion window({1, 2, 1, c0, 0}, {5, 4, 3, -1, -1});
    Kelp part;
    tiff.read(tif(k.file), part, window, 0);
    EXPECT_EQ(bytesOf(part), bytesOf(whole.crop(window)));
  }
}

TEST_F(KelpTiffTest, BadImageJDescriptionsFailNamingTheFile)
{
  struct Case
  {
    const char* file;
    const char* message;
  };
  // In bad_count, 2 * 4 * 3 makes 24 planes, not the 25 promised. In bad_overflow, slices times
  // frames is 2^32 * 2^32 = 2^64, which wraps to 0 in 64 bits, so the product needs an overflow
  // check. In bad_huge the count is the largest 64-bit value, so multiplying it by a plane size
  // would wrap too. In bad_short_raw, 24 planes of 5 * 6 * 2 = 60 bytes are promised, but the last
  // 100 bytes of the file were cut off.
  const Case cases[] = {
    {"bad_more", "ImageJ description promises 6 images, but the file has only 3 consistent pages"},
    {"bad_count", "Not supported ImageJ tiff: ImageJ=1.11a\nimages=25"},
    {"bad_garbage", "error: garbage left when converting 12a to Integer"},
    {"bad_overflow", "Not supported ImageJ tiff"},
    {"bad_huge", "ImageJ description promises 18446744073709551615 images"},
    {"bad_short_raw", "ImageJ description promises 24 images of 60 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    KelpTiff tiff;
    std::vector<KelpInfo> infos;
    // A try block is used instead of EXPECT_THROW because the message is checked as well: it has
    // to give the cause and the file.
    try {
      tiff.readInfos(tif(k.file), infos, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message));
      EXPECT_THAT(e.what(), HasSubstr(tif(k.file).toStdString()));
    }
    Kelp img;
    // Reading must fail on its own account, after the failed readInfos on the same reader, and
    // must leave the output image empty.
    EXPECT_THROW(tiff.read(tif(k.file), img, KelpRegion(), 0), ZException);
    EXPECT_TRUE(img.isEmpty());
  }
}

// Pages of three samples cannot be the single-channel planes the description asks for: refused
// before any decoding into the smaller plane.
TEST_F(KelpTiffTest, PagesWithMoreSamplesThanThePlanesFailBeforeDecoding)
{
  KelpTiff tiff;
  std::vector<KelpInfo> infos;
  // This call is expected to succeed: 2 channels times 2 slices agree with the 4 pages, so the
  // description is consistent by itself. The clash with the three samples per page only surfaces
  // in read.
  tiff.readInfos(tif("bad_samples"), infos, nullptr);
  EXPECT_EQ(tiff.dimensionOrder(), "CZTL");
  Kelp img;
  try {
    tiff.read(tif("bad_samples"), img, KelpRegion(), 0);
    ADD_FAILURE() << "no exception";
  } catch (const ZException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Image directory 0"));
    EXPECT_THAT(e.what(), HasSubstr("does not match the planes of the image"));
    EXPECT_THAT(e.what(), HasSubstr(tif("bad_samples").toStdString()));
  }
  EXPECT_TRUE(img.isEmpty());
}

// Stacks of many pages are decoded in parallel, each page straight into its plane of the output
// where the window is the whole plane, else through a scratch plane: every layout and window
// gives tifffile's voxels.
TEST_F(KelpTiffTest, ManyPagesReadWholeAndByWindowAsTifffileDoes)
{
  struct Case
  {
    const char* file;
    KelpRegion region;
    const char* expected;
  };
  const KelpRegion planes({0, 0, 3, 0, 0}, {-1, -1, 37, -1, -1});
  // The window cuts through storage blocks on purpose. With strips of 8 rows, y 5 to 29 starts
  // inside strip 0 and ends inside strip 3. With tiles 32 wide, x 7 to 60 starts and ends in the
  // middle of a tile.
  const KelpRegion window({7, 5, 3, 0, 0}, {61, 30, 37, -1, -1});
  // Each region has to select the same block as the numpy slice behind its dump. In many_channels
  // the channel varies fastest over the pages, so z 2 with channel 1 is page 2 * 3 + 1 = 7, and
  // the pages of a window on channels 1 and 2 are not consecutive.
  const Case cases[] = {
    {"many_deflate", KelpRegion(), "many"},
    {"many_deflate", planes, "many_planes"},
    {"many_deflate", window, "many_window"},
    {"many_tiled", KelpRegion(), "many"},
    {"many_tiled", window, "many_window"},
    {"many_plain", planes, "many_planes"},
    {"many_plain", window, "many_window"},
    {"many_strips", KelpRegion(), "many"},
    {"many_strips", window, "many_window"},
    {"many_big_endian", window, "many_window"},
    {"many_channels", KelpRegion({0, 0, 2, 1, 0}, {-1, -1, 11, 3, -1}), "many_channels"},
    {"many_channels", KelpRegion({6, 4, 2, 1, 0}, {25, 15, 11, 3, -1}), "many_channels_window"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.file, toJsonString(k.region)));
    KelpTiff tiff;
    Kelp img;
    tiff.read(tif(k.file), img, k.region, 0);
    EXPECT_EQ(bytesOf(img), raw(k.expected));
  }
}

// Of two broken pages the one first in page order is reported, whichever worker meets its fault
// first; nothing is returned.
TEST_F(KelpTiffTest, TheFirstBrokenPageIsReported)
{
  // Page 5 comes before page 30 in both files, so its fault is the one expected: strip 0 starts at
  // scanline 0, strip 2 at 2 * 8 = 16. The second file is the harder case, as page 30 already
  // fails in its first strip. The trailing space in each text keeps a longer number such as 160
  // from matching.
  for (const auto& [file, fault] : {std::pair{"broken_first_strip_first", "Decoding error at scanline 0 "},
                                    std::pair{"broken_third_strip_first", "Decoding error at scanline 16 "}}) {
    SCOPED_TRACE(file);
    // The order in which workers meet the faults can differ from run to run, so a single pass
    // could succeed by luck.
    for (int repeat = 0; repeat < 5; ++repeat) {
      KelpTiff tiff;
      Kelp img;
      try {
        tiff.read(tif(file), img, KelpRegion(), 0);
        ADD_FAILURE() << "no exception";
      } catch (const ZException& e) {
        EXPECT_THAT(e.what(), HasSubstr(fault));
        EXPECT_THAT(e.what(), HasSubstr(tif(file).toStdString()));
      }
      EXPECT_TRUE(img.isEmpty());
    }
  }
}

// A window decodes only the strips it overlaps: broken strips elsewhere in the pages go unread.
TEST_F(KelpTiffTest, WindowsDecodeOnlyTheStripsTheyOverlap)
{
  for (const char* file : {"broken_first_strip_first", "broken_third_strip_first"}) {
    SCOPED_TRACE(file);
    KelpTiff tiff;
    Kelp img;
    // Strips hold 8 rows and the broken ones are 0 and 2, covering rows 0 to 7 and 16 to 23. Row
    // 24 is the first row of strip 3, so this window lies just clear of both.
    tiff.read(tif(file), img, KelpRegion({10, 24, 0, 0, 0}, {50, 33, -1, -1, -1}), 0);
    EXPECT_EQ(bytesOf(img), raw("many_below_strip_2"));
    Kelp touching;
    // Starting at row 16 brings in strip 2 but still not strip 0. In either file one page has a
    // broken strip 2, so both reads must fail.
    EXPECT_THROW(tiff.read(tif(file), touching, KelpRegion({10, 16, 0, 0, 0}, {50, 33, -1, -1, -1}), 0), ZException);
  }
}

TEST_F(KelpTiffTest, PlaneCoordinatesAreMixedRadixDigits)
{
  struct Case
  {
    const char* order;
    std::uint64_t channels, depth, times, index;
    std::int64_t startZ;
    bool ok;
    std::int64_t z, c, t;
  };
  // The order string names the digits from fastest to slowest. For CZTL with 2 channels and 3
  // planes, index 7 gives c = 7 % 2 = 1, then 3 % 3 = 0 for z, then t = 1. Without a C the channel
  // comes out as -1. Index 10 is refused because 5 * 2 planes end at 9. A start z of 3 shifts the
  // count: index 2 becomes 5, so z 0 of t 1, while index 7 becomes 10 and falls outside. A zero
  // depth must be refused before it is used as a divisor.
  const Case cases[] = {
    {"ZTL", 1, 5, 2, 7, 0, true, 2, -1, 1}, {"CZTL", 2, 3, 2, 7, 0, true, 0, 1, 1},
    {"ZCTL", 2, 3, 2, 7, 0, true, 1, 0, 1}, {"CZTL", 2, 4, 3, 9, 0, true, 0, 1, 1},
    {"ZCTL", 2, 4, 3, 9, 0, true, 1, 0, 1}, {"ZTL", 1, 5, 2, 10, 0, false, 0, 0, 0},
    {"ZTL", 1, 5, 2, 2, 3, true, 0, -1, 1}, {"ZTL", 1, 5, 2, 7, 3, false, 0, 0, 0},
    {"ZTL", 1, 0, 2, 0, 0, false, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} index {} start z {}", k.order, k.index, k.startZ));
    KelpInfo info(4, 4, k.depth, k.channels, k.times, 1, VoxelFormat::Unsigned);
    // The starting value 9 is not an expected result in the table, so a coordinate left unset by
    // the call is noticed.
    std::int64_t z = 9, c = 9, t = 9, scene = 9;
    ASSERT_EQ(ifdPlaneCoordinate(k.index, z, c, t, scene, 0, k.order, info, 1, k.startZ, 0, 0), k.ok);
    if (!k.ok)
      continue;
    EXPECT_EQ(z, k.z);
    EXPECT_EQ(c, k.c);
    EXPECT_EQ(t, k.t);
    EXPECT_EQ(scene, 0);
  }
  // A first index moves the mapping; indices before it belong to no plane.
  std::int64_t z = 0, c = 0, t = 0, scene = 0;
  KelpInfo info(4, 4, 5, 1, 2, 1, VoxelFormat::Unsigned);
  EXPECT_FALSE(ifdPlaneCoordinate(1, z, c, t, scene, 2, "ZTL", info, 1, 0, 0, 0));
  // Taking off the first index leaves 9 - 2 = 7, and with 5 planes per time point that is plane 2
  // of time point 1.
  EXPECT_TRUE(ifdPlaneCoordinate(9, z, c, t, scene, 2, "ZTL", info, 1, 0, 0, 0));
  EXPECT_EQ(z, 2);
  EXPECT_EQ(t, 1);

  KelpTiff tiff;
  for (const char* order : {"ZTL", "CZTL", "TLZ", "ZCTL"})
    EXPECT_NO_THROW(tiff.setDimensionOrder(order)) << order;
  // The refused strings lack L, hold an unknown letter, repeat Z, are empty, or repeat C. The
  // accepted ones above show that Z, T and L are needed once each in free order, and that C may be
  // left out.
  for (const char* order : {"ZCT", "ZTLX", "ZZTL", "", "ZTLCC"})
    EXPECT_THROW(tiff.setDimensionOrder(order), ZException) << order;
}

TEST_F(KelpTiffTest, MetaTagsAndReducedImagesFollowTheirPlanes)
{
  KelpTiff tiff;
  Kelp img;
  tiff.read(tif("meta"), img, KelpRegion(), 0);
  EXPECT_EQ(img.info().depth, 2u);  // the reduced pages are not planes
  EXPECT_EQ(bytesOf(img), raw("meta"));

  // The description of the first page is expected under the key for the whole image, under the
  // name "metadata", and not as a tag of one plane.
  const auto& whole = img.metaTags().find(kWholeImageKey);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].m_name, "metadata");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole[0].dataArray())), "first page");
  for (std::int64_t z = 0; z < 2; ++z) {
    SCOPED_TRACE(z);
    const auto& tags = img.metaTags().find({0, -1, z});
    EXPECT_TRUE(std::any_of(tags.begin(), tags.end(), [](const KelpMetaTag& tag) {
      // Tag 305 is the TIFF Software tag, which the script sets on both full-size pages. The
      // conversion to a string reads up to a terminating zero, so the stored value has to include
      // one.
      return tag.m_tag == 305 && std::string(reinterpret_cast<const char*>(tag.dataArray())) == "vorn-test";
    }));
  }
  const std::vector<char> reduced = raw("meta_reduced");
  for (std::int64_t z = 0; z < 2; ++z) {
    const auto& images = img.metaImages().find({0, -1, z});
    ASSERT_EQ(images.size(), 1u);
    // A reduced page is 4 by 5 single bytes, so plane z occupies bytes z * 20 up to (z + 1) * 20
    // of the dump.
    EXPECT_EQ(bytesOf(images[0]), std::vector<char>(reduced.begin() + z * 20, reduced.begin() + (z + 1) * 20));
  }

  // A region of plane 1 keeps only that plane's reduced image, keyed relative to the region.
  KelpMetaImages images;
  tiff.readMetaImages(tif("meta"), images, KelpRegion({0, 0, 1, 0, 0}, {-1, -1, 2, -1, -1}), 0);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images.find({0, -1, 0}).size(), 1u);
  // The file has planes 0 and 1 only, so a region starting at plane 2 has to raise an error
  // instead of giving an empty result.
  EXPECT_THROW(tiff.readMetaImages(tif("meta"), images, KelpRegion({0, 0, 2, 0, 0}, {-1, -1, 3, -1, -1}), 0),
               ZException);
  KelpMetaTags tags;
  EXPECT_THROW(tiff.readMetaTags(tif("meta"), tags, 1), ZException);
}

TEST_F(KelpTiffTest, WrittenImagesReadBackWithTifffileAndOurselves)
{
  struct Case
  {
    const char* name;
    Kelp img;
    std::string summary;
    bool contiguous;
  };
  Kelp rgba = patternImage<std::uint8_t>(6, 5, 2, 4, 1);
  // The flag has to be set before the image is copied into the case list. It is what the expected
  // extra=2 stands for, the TIFF code for unassociated alpha, and it must survive reading back.
  rgba.info().lastChannelIsAlphaChannel = true;
  // Deflate: tifffile decodes it without extra codec packages.
  KelpWriteParameters params;
  params.compression = Compression::ADOBE_DEFLATE;
  // Each summary must match the inspect script's print format character for character. The
  // predictor is 2 (horizontal differencing) for the 16-bit cases, 3 (floating point) for float,
  // and 1 (none) for the 8-bit and 64-bit ones. The first case has 3 planes at 2 time points,
  // hence 6 pages. The last field must agree with planar=1 wherever there are several channels;
  // with one channel both layouts give the same bytes.
  std::vector<Case> cases;
  cases.push_back({"two_channels_uint16", patternImage<std::uint16_t>(6, 5, 3, 2, 2),
                   "pages=6 shape=2,5,6 dtype=uint16 predictor=2 planar=2 extra= bigtiff=0", false});
  // Colour pages are interleaved only for an image of a single plane; the pages of a stack keep
  // their channels apart.
  cases.push_back(
    {"rgba_uint8", rgba, "pages=2 shape=4,5,6 dtype=uint8 predictor=1 planar=2 extra=2 bigtiff=0", false});
  cases.push_back({"rgb_uint16", patternImage<std::uint16_t>(6, 5, 2, 3, 1),
                   "pages=2 shape=3,5,6 dtype=uint16 predictor=2 planar=2 extra= bigtiff=0", false});
  cases.push_back({"rgb_plane_uint16", patternImage<std::uint16_t>(6, 5, 1, 3, 1),
                   "pages=1 shape=5,6,3 dtype=uint16 predictor=2 planar=1 extra= bigtiff=0", true});
  cases.push_back({"gray_float32", patternImage<float>(6, 5, 2, 1, 1),
                   "pages=2 shape=5,6 dtype=float32 predictor=3 planar=1 extra= bigtiff=0", true});
  cases.push_back({"gray_int64", patternImage<std::int64_t>(6, 5, 2, 1, 1),
                   "pages=2 shape=5,6 dtype=int64 predictor=1 planar=1 extra= bigtiff=0", true});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const QString file = QString::fromStdString(scratch(std::string(k.name) + ".tif"));
    KelpTiff tiff;
    tiff.write(file, k.img, params);
    std::vector<char> data;
    EXPECT_EQ(inspect(file, data), k.summary);
    // For predictor 3 the script returns no page data, so the voxels of the float case are
    // verified only by our own read below.
    if (k.summary.find("predictor=3") == std::string::npos) {
      EXPECT_EQ(data, pageBytes(k.img, k.contiguous));
    }

    // Pages follow z, then t: time points read back as a deeper stack.
    Kelp back;
    tiff.read(file, back, KelpRegion(), 0);
    EXPECT_EQ(back.info().depth, k.img.info().depth * k.img.info().numTimes);
    EXPECT_EQ(back.info().numTimes, 1u);
    EXPECT_EQ(back.info().lastChannelIsAlphaChannel, k.img.info().lastChannelIsAlphaChannel);
    // With several time points the byte orders differ: the source holds both channels of time 0
    // before time 1, while the image read back holds all 6 planes of channel 0 before channel 1.
    if (k.img.info().numTimes == 1) {
      EXPECT_EQ(bytesOf(back), bytesOf(k.img));
    }
  }
}

// The zlib level reaches the deflate codec: the fastest level gives a larger file than the
// smallest one, the default level the same file as level 6, and tifffile reads every one alike.
TEST_F(KelpTiffTest, ZlibLevelReachesTheDeflatePages)
{
  Kelp img(KelpInfo(256, 128, 3, 1, 1, 2, VoxelFormat::Unsigned));
  std::uint32_t state = 7;
  for (std::uint64_t v = 0; v < img.bytesPerTimePoint() / 2; ++v) {
    // Unsigned arithmetic wraps at 32 bits by definition, so this generator yields the same
    // sequence on each run and platform.
    state = state * 1664525u + 1013904223u;
    // The top four bits give 0 to 15, times a factor cycling through 0 to 6, so values stay within
    // 0 to 90 and each seventh voxel is zero. That mix of noise and regularity leaves the
    // compression levels something to differ on.
    img.typedData<std::uint16_t>(0)[v] = static_cast<std::uint16_t>((state >> 28) * (v % 7));
  }
  // Writes the image at one level, checks it through tifffile and returns the bytes of the file
  // itself, not the voxels. When setLevel is false the parameter is left untouched, and the number
  // only goes into the file name.
  auto written = [&](int level, bool setLevel) {
    KelpWriteParameters params;
    params.compression = Compression::ADOBE_DEFLATE;
    if (setLevel)
      params.zlibCompressionLevel = level;
    const QString file =
      QString::fromStdString(scratch(fmt::format("level{}{}.tif", level, setLevel ? "" : "_default")));
    KelpTiff().write(file, img, params);
    std::vector<char> data;
    EXPECT_EQ(inspect(file, data), "pages=3 shape=128,256 dtype=uint16 predictor=2 planar=1 extra= bigtiff=0");
    EXPECT_EQ(data, pageBytes(img, true)) << "level " << level;
    return test::readValues<char>(file.toStdString());
  };
  const std::vector<char> fastest = written(1, true), smallest = written(9, true);
  EXPECT_GT(fastest.size(), smallest.size());
  // This compares whole files byte for byte, so it also relies on the writer storing nothing that
  // changes between runs, such as a time or the file name.
  EXPECT_EQ(written(6, true), written(6, false));
}

// Serves single planes cut from an image held in memory. With wrongSlice set, a slice runs from z
// to the end of the stack: for 3 planes, slice 0 comes back 3 deep, which contradicts the single
// plane the writer expects.
class CroppingSliceProvider : public KelpSliceProvider
{
public:
  explicit CroppingSliceProvider(Kelp img, bool wrongSlice = false)
    : m_img(std::move(img))
    , m_wrongSlice(wrongSlice)
  {
  }
  KelpInfo imgInfo() const override { return m_img.info(); }
  Kelp slice(std::uint64_t z, std::uint64_t t) const override
  {
    const auto zi = static_cast<std::int64_t>(z);
    const auto ti = static_cast<std::int64_t>(t);
    return m_img.crop(KelpRegion({0, 0, zi, 0, ti}, {-1, -1, m_wrongSlice ? -1 : zi + 1, -1, ti + 1}));
  }

private:
  Kelp m_img;
  bool m_wrongSlice;
};

TEST_F(KelpTiffTest, SliceProviderWritesOneContiguousPagePerSlice)
{
  const Kelp img = patternImage<std::uint16_t>(7, 4, 3, 3, 1);
  CroppingSliceProvider provider(img);
  const QString file = QString::fromStdString(scratch("provider.tif"));
  KelpTiff tiff;
  KelpWriteParameters params;
  params.compression = Compression::ADOBE_DEFLATE;
  tiff.write(file, provider, params);
  std::vector<char> data;
  // The channels are interleaved here (planar=1), unlike the three-channel stack written from a
  // whole image above, whose pages are planar. The expected bytes are therefore built with the
  // contiguous layout.
  EXPECT_EQ(inspect(file, data), "pages=3 shape=4,7,3 dtype=uint16 predictor=2 planar=1 extra= bigtiff=0");
  EXPECT_EQ(data, pageBytes(img, true));
  Kelp back;
  tiff.read(file, back, KelpRegion(), 0);
  EXPECT_EQ(bytesOf(back), bytesOf(img));

  // A slice of another shape than the provider's info is refused instead of written.
  CroppingSliceProvider wrong(img, true);
  EXPECT_THROW(tiff.write(QString::fromStdString(scratch("wrong.tif")), wrong, KelpWriteParameters()), ZException);
}

TEST_F(KelpTiffTest, RegistryDispatchesTiffExtensions)
{
  for (const char* name : {"dispatch.tif", "DISPATCH.TIFF"}) {
    SCOPED_TRACE(name);
    const QString file = QString::fromStdString(scratch(name));
    // The test has not written the file yet at this point, so the reader has to be found from the
    // name alone, whatever the case of the extension.
    const auto readers = KelpIO::instance().readFormatsForFile(file);
    ASSERT_FALSE(readers.empty());
    EXPECT_EQ(readers.front()->fileFormat(), FileFormat::Tiff);
    const Kelp img = patternImage<std::uint16_t>(5, 4, 2, 1, 1);
    // Neither save nor the reads below are told a format, so the round trip passes through the
    // registry in both directions.
    img.save(file);
    const std::vector<KelpInfo> infos = Kelp::readImgInfos(file);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].depth, 2u);
    EXPECT_EQ(bytesOf(Kelp(file)), bytesOf(img));
  }
}

}  // namespace
}  // namespace vorn
