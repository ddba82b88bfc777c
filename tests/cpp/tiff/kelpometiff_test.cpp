/*
 * Checks KelpOmeTiff against tifffile in both directions. One Python script writes the fixtures
 * once per suite: real OME-TIFF files with their decoded voxels, and hand-written OME documents
 * over four plain pages whose voxels hold the page number plus one. The reading tests compare
 * voxels, metadata, error texts and logged warnings with what those files must give. The writing
 * tests save an image from here, let a second script report what tifffile and an XML parser see in
 * it, and then read it back with the same class.
 */
#include "img/tiff/kelpometiff.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/io/kelpio.h"
#include "img/io/kelpprovider.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/logrecorder.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::bytesOf;
using test::ScratchDir;
using ::testing::HasSubstr;

// OME-TIFF fixtures written by tifffile, <name>.ome.tif, with the array tifffile reads back in this
// library's layout (per time point: channels, then z, y, x) as <name>.raw and its shape as <name>.txt.
constexpr const char* kFixtureScript = R"PY(
import os, sys
import numpy as np
import tifffile
d = sys.argv[1]
rng = np.random.default_rng(5)
def path(name, ext='.ome.tif'):
    return os.path.join(d, name + ext)
def oracle(name):
    with tifffile.TiffFile(path(name)) as t:
        s = t.series[0]
        a = s.asarray()
        assert s.axes == 'TCZYX', s.axes
    np.ascontiguousarray(a).tofile(path(name, '.raw'))
    with open(path(name, '.txt'), 'w') as f:
        f.write(' '.join(str(v) for v in a.shape))
cases = [('u16', 'uint16', None), ('i8', 'int8', None), ('f32', 'float32', 'zlib'), ('u8z', 'uint8', 'zlib')]
for name, dt, comp in cases:
    shape = (2, 3, 4, 5, 6)
    if dt.startswith('float'):
        a = rng.standard_normal(shape).astype(dt)
    else:
        i = np.iinfo(dt)
        a = rng.integers(i.min, i.max, size=shape, dtype=dt, endpoint=True)
    tifffile.imwrite(path(name), a, ome=True, compression=comp,
                     metadata={'axes': 'TCZYX', 'Channel': {'Name': ['dapi', 'gfp', 'rfp']},
                               'PhysicalSizeX': 0.5, 'PhysicalSizeY': 0.25, 'PhysicalSizeZ': 2.0,
                               'TimeIncrement': 3.0})
    oracle(name)
# hand-written documents over plain pages; page k holds the value k + 1 everywhere
pages = np.stack([np.full((3, 4), k + 1, 'uint8') for k in range(4)])
def ome(pixels, body):
    return ('<?xml version="1.0"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2013-06"><Image ID="Image:0">'
            '<Pixels ' + pixels + '>' + body + '</Pixels></Image></OME>')
docs = {
    'malformed': '<OME><Image><Pixels Type="uint8" SizeX="4" SizeY="3"></Image></OME>',
    'too_many_planes': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="5" DimensionOrder="XYZCT"', '<TiffData/>'),
    'huge_planes': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="4294967296" SizeT="4294967296"', '<TiffData/>'),
    'too_many_ifds': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="4" DimensionOrder="XYZCT"',
                         '<TiffData IFD="1" PlaneCount="4"/>'),
    'int64': ome('Type="int64" SizeX="4" SizeY="3" SizeZ="4"', '<TiffData/>'),
    'rgb_order': ome('Type="uint8" SizeX="4" SizeY="3" SizeT="2" SizeZ="2" DimensionOrder="XYTZC"', '<TiffData/>'),
    'no_order': ome('Type="UINT8" SizeX="4" SizeY="3" SizeT="2" SizeZ="2"', '<TiffData/>'),
    # The block naming another file would move directory 0 to z 1 and leave z 0 unread.
    'other_file': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="4" DimensionOrder="XYZCT"',
                      '<TiffData IFD="0" PlaneCount="4"><UUID FileName="other_file.ome.tif">urn:uuid:1</UUID></TiffData>'
                      '<TiffData IFD="0" FirstZ="1" PlaneCount="3"><UUID FileName="other.ome.tif">urn:uuid:2</UUID>'
                      '</TiffData>'),
    'partial': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="4" DimensionOrder="XYZCT"',
                   '<TiffData IFD="0" FirstZ="2" PlaneCount="2"/><Channel Color="-1"/>'),
    # Planes a document leaves to defaults, to other files or to nobody.
    'no_tiffdata': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="2" SizeT="2" DimensionOrder="XYZCT"', ''),
    'first_z_outside': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="4" DimensionOrder="XYZCT"',
                           '<TiffData IFD="0" FirstZ="7" PlaneCount="1"/><TiffData IFD="0" PlaneCount="4"/>'),
    'channels_on_c0': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="2" SizeC="2" DimensionOrder="XYZCT"',
                          '<TiffData IFD="0" PlaneCount="2"/><TiffData IFD="2" FirstC="0" PlaneCount="2"/>'),
    'in_other_file': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="4" DimensionOrder="XYZCT"',
                         '<TiffData IFD="0" PlaneCount="2"/><TiffData IFD="0" FirstZ="2" PlaneCount="2">'
                         '<UUID FileName="second.ome.tif">urn:uuid:3</UUID></TiffData>'),
    'size_z_zero': ome('Type="uint8" SizeX="4" SizeY="3" SizeZ="0"', '<TiffData/>'),
    'non_finite': ome('Type="uint8" SizeX="4" SizeY="3" SizeT="2" SizeZ="2" PhysicalSizeX="NaN" PhysicalSizeY="0.5" '
                      'PhysicalSizeZ="inf" TimeIncrement="-inf"', '<TiffData/>'),
}
for name, text in docs.items():
    tifffile.imwrite(path(name), pages, photometric='minisblack', description=text, metadata=None)
tifffile.imwrite(path('plain', '.tif'), pages, photometric='minisblack', metadata=None)
)PY";

// What tifffile and xml.etree see in a file we wrote: the series in TCZYX order as raw bytes, then
// one line per checked attribute.
constexpr const char* kInspectScript = R"PY(
import sys
import numpy as np
import tifffile
import xml.etree.ElementTree as ET
with tifffile.TiffFile(sys.argv[1]) as t:
    s = t.series[0]
    a = s.asarray()
    axes = s.axes
    a = a.transpose([axes.index(x) for x in 'TCZYX'])
    np.ascontiguousarray(a).tofile(sys.argv[2])
    print('pages', len(t.pages), 'axes', axes)
    xml = t.pages[0].description
ns = {'o': 'http://www.openmicroscopy.org/Schemas/OME/2013-06'}
root = ET.fromstring(xml)
px = root.find('o:Image/o:Pixels', ns)
for k in ['DimensionOrder', 'Type', 'SizeX', 'SizeY', 'SizeZ', 'SizeC', 'SizeT', 'PhysicalSizeX', 'PhysicalSizeY',
          'PhysicalSizeZ']:
    print(k, px.get(k, '-'))
for ch in px.findall('o:Channel', ns):
    print('Channel', ch.get('ID'), ch.get('Name'), ch.get('Color'))
print('TiffData', len(px.findall('o:TiffData', ns)), len(px.find('o:TiffData', ns).attrib))
)PY";

// Serves an image slice by slice, to drive the write overload that takes a provider. It keeps a
// reference, so the image must outlive the provider.
class WholeSliceProvider : public KelpSliceProvider
{
public:
  explicit WholeSliceProvider(const Kelp& img)
    : m_img(img)
  {
  }
  KelpInfo imgInfo() const override { return m_img.info(); }
  // Returns one z and one t with all channels. Region corners are in x, y, z, c, t order with
  // exclusive ends, and -1 as end means the full extent: z 2, t 1 crops from {0, 0, 2, 0, 1} to
  // {-1, -1, 3, -1, 2}.
  Kelp slice(std::uint64_t z, std::uint64_t t) const override
  {
    const auto zi = static_cast<std::int64_t>(z);
    const auto ti = static_cast<std::int64_t>(t);
    return m_img.crop(KelpRegion({0, 0, zi, 0, ti}, {-1, -1, zi + 1, -1, ti + 1}));
  }

private:
  const Kelp& m_img;
};

// The tests share one folder, filled once because starting Python and writing the fixtures is
// slow. Tests also put their own files there, so a new file name must not match a fixture that
// another test reads.
class KelpOmeTiffTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Held by pointer so that the folder is made when the suite starts and removed when it ends,
    // rather than at static initialisation and program exit.
    s_dir = new ScratchDir("kelpometiff_fixtures");
    // A failing script is recorded as a non-fatal failure, so the tests still run and may then
    // fail on missing fixtures.
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
  }
  static void TearDownTestSuite()
  {
    delete s_dir;
    s_dir = nullptr;
  }
  // Takes the bare fixture name and adds ".ome.tif", whereas fixture() expects the complete file
  // name.
  static QString tif(const std::string& name) { return QString::fromStdString(s_dir->file(name + ".ome.tif")); }
  static std::string fixture(const std::string& name) { return s_dir->file(name); }

  // A plain TIFF file has no ".ome" in its name: tifffile would write it as OME-TIFF.
  static std::string errorOf(KelpOmeTiff& ome, const std::string& name)
  {
    try {
      Kelp img;
      ome.read(name == "plain" ? QString::fromStdString(fixture("plain.tif")) : tif(name), img, KelpRegion(), 0);
    } catch (const ZException& e) {
      return e.what();
    }
    // Returned when the read succeeds, so that a substring match on the expected message fails
    // with a readable text.
    return "no error";
  }

  static ScratchDir* s_dir;
};
ScratchDir* KelpOmeTiffTest::s_dir = nullptr;

// The expected shape and voxels come from tifffile's own reading of each file, while sizes,
// channel names and time stamps are the constants that the fixture script passed in.
TEST_F(KelpOmeTiffTest, ReadsTifffileFilesAsTifffileDoes)
{
  struct Case
  {
    const char* name;
    std::uint64_t bytes;
    VoxelFormat format;
  };
  // Names match the `cases` list of the fixture script. Together they cover the three voxel
  // formats and both uncompressed and zlib data.
  const Case cases[] = {{"u16", 2, VoxelFormat::Unsigned},
                        {"i8", 1, VoxelFormat::Signed},
                        {"f32", 4, VoxelFormat::Float},
                        {"u8z", 1, VoxelFormat::Unsigned}};
  KelpOmeTiff ome;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::uint64_t> shape;
    {
      // The text file holds the shape in t, c, z, y, x order, here "2 3 4 5 6".
      std::ifstream in(fixture(std::string(k.name) + ".txt"));
      for (std::uint64_t v; in >> v;)
        shape.push_back(v);
    }
    // Fatal, because the checks below index all five entries.
    ASSERT_EQ(shape.size(), 5u);
    std::vector<KelpInfo> infos;
    ome.readInfos(tif(k.name), infos, nullptr);
    ASSERT_EQ(infos.size(), 1u);
    const KelpInfo& i = infos[0];
    EXPECT_EQ(i.numTimes, shape[0]);
    EXPECT_EQ(i.numChannels, shape[1]);
    EXPECT_EQ(i.depth, shape[2]);
    EXPECT_EQ(i.height, shape[3]);
    EXPECT_EQ(i.width, shape[4]);
    EXPECT_EQ(i.bytesPerVoxel, k.bytes);
    EXPECT_EQ(i.voxelFormat, k.format);
    EXPECT_EQ(i.voxelSizeUnit, VoxelSizeUnit::um);
    EXPECT_DOUBLE_EQ(i.voxelSizeX, 0.5);
    EXPECT_DOUBLE_EQ(i.voxelSizeY, 0.25);
    EXPECT_DOUBLE_EQ(i.voxelSizeZ, 2.0);
    EXPECT_EQ(i.channelNames, (std::vector<std::string>{"dapi", "gfp", "rfp"}));
    // Two time points with a TimeIncrement of 3.0 give 0 and 3.
    EXPECT_EQ(i.timeStamps, (std::vector<double>{0.0, 3.0}));

    Kelp img;
    ome.read(tif(k.name), img, KelpRegion(), 0);
    // The .raw file is in t, c, z, y, x order, the same as the voxels in memory, so the bytes
    // compare directly without any reordering.
    EXPECT_EQ(bytesOf(img), test::readValues<char>(fixture(std::string(k.name) + ".raw")));

    // A region of channel 1, z 1..2, t 1 is the same voxels cut from the whole.
    Kelp part;
    // Ends are exclusive: x 1..4, y 2..3, z 1..2, c 1 and t 1, which is 4 * 2 * 2 = 16 voxels. No
    // range starts at 0, so an offset that is ignored on one axis changes the result.
    ome.read(tif(k.name), part, KelpRegion({1, 2, 1, 1, 1}, {5, 4, 3, 2, 2}), 0);
    EXPECT_EQ(bytesOf(part), bytesOf(img.crop(KelpRegion({1, 2, 1, 1, 1}, {5, 4, 3, 2, 2}))));
  }
}

// Each document has one defect and must be refused with a message that states it.
TEST_F(KelpOmeTiffTest, BadDocumentsFailClearly)
{
  struct Case
  {
    const char* name;
    const char* message;
  };
  // The fixtures have four pages. SizeZ 5 asks for one plane too many, and four planes from
  // directory 1 would need directory 4, while the last is 3. In huge_planes, 2^32 * 2^32 is 2^64,
  // which wraps to 0 in 64 bits, so a plain product would pass the check. Extents missing from the
  // document count as 1, as the SizeC and SizeT of size_z_zero show.
  const Case cases[] = {
    {"malformed", "error parsing ome xml: "},
    {"too_many_planes", "ome xml claims 5 planes"},
    {"huge_planes", "but the file has only 4 directories"},
    {"too_many_ifds", "ome TiffData claims 4 planes from directory 1, but the file has only 4 directories"},
    {"int64", "Not supported ome type: int64"},
    {"size_z_zero", "ome Pixels has an empty extent: SizeX 4, SizeY 3, SizeZ 0, SizeC 1, SizeT 1"},
    {"plain", "Not OME Tiff file"},
  };
  KelpOmeTiff ome;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(errorOf(ome, k.name), HasSubstr(k.message));
  }
}

TEST_F(KelpOmeTiffTest, PlainTiffNamedOmeIsReadAsTiffWhenNoFormatIsNamed)
{
  const std::string file = fixture("plain_copy.ome.tif");
  // Only the name says OME here: the copied file has no OME document, so the choice by extension
  // alone would lead to an error.
  std::filesystem::copy_file(fixture("plain.tif"), file, std::filesystem::copy_options::overwrite_existing);
  Kelp img;
  // FileFormat::Unknown leaves the choice of reader to KelpIO, which is what allows it to go on to
  // the plain TIFF reader.
  KelpIO::instance().readImg(QString::fromStdString(file), img, KelpRegion(), 0, 1, 1, 1, FileFormat::Unknown);
  EXPECT_EQ(img.info().depth, 4u);
  // The last voxel of the 4 x 3 x 4 stack, index 47, lies on page 3, whose voxels are 4.
  EXPECT_EQ(img.data(0)[3 * 4 * 4 - 1], 4);
}

// A document the OME reader refuses (here 2^64 planes) no longer falls back to a plain TIFF without
// a word: one warning names the file and the refusal.
TEST_F(KelpOmeTiffTest, RefusedDocumentWarnsOnceWhenReadAsPlainTiff)
{
  // Created before the read so that it sees the warning.
  test::LogRecorder log;
  Kelp img;
  KelpIO::instance().readImg(tif("huge_planes"), img, KelpRegion(), 0, 1, 1, 1, FileFormat::Unknown);
  // The image is still delivered, as plain TIFF with the pages' own width.
  EXPECT_EQ(img.info().width, 4u);
  const std::vector<std::string> messages = log.messages();
  // Fatal, because messages[0] is used below; it also rejects a warning repeated by a second
  // attempt.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr(fmt::format("the OME-XML of {} is refused (", tif("huge_planes").toStdString())));
  EXPECT_THAT(messages[0], HasSubstr("but the file has only 4 directories"));
  EXPECT_THAT(messages[0], HasSubstr("other readers may read the file as a plain TIFF without it"));
}

// One reader object is used for all the files on purpose, so that state kept from an earlier
// document would show up in a later one.
TEST_F(KelpOmeTiffTest, DirectoriesMapByTheirOwnFileAndOrder)
{
  KelpOmeTiff ome;
  // Returns the first voxel of each plane of channel 0, in t, then z order. Since page k holds k +
  // 1, a value v means that the plane came from directory v - 1, and 0 means that no directory
  // filled it.
  const auto planeValues = [&](const std::string& name) {
    Kelp img;
    ome.read(tif(name), img, KelpRegion(), 0);
    std::vector<int> values;
    for (std::uint64_t t = 0; t < img.info().numTimes; ++t)
      for (std::uint64_t z = 0; z < img.info().depth; ++z)
        values.push_back(img.data(t)[z * img.info().width * img.info().height]);
    return values;
  };
  // TZC: directory 1 is t 1, z 0; a later file without DimensionOrder does not inherit the order.
  EXPECT_EQ(planeValues("rgb_order"), (std::vector<int>{1, 3, 2, 4}));
  // Without DimensionOrder z runs faster than t, so directories 0 and 1 are t 0 and directories 2
  // and 3 are t 1. The inherited order would give 1, 3, 2, 4. The type is also spelled in capitals
  // here, which must be accepted.
  EXPECT_EQ(planeValues("no_order"), (std::vector<int>{1, 2, 3, 4}));
  // The first block names the file itself and counts; the second names a different file and must
  // be skipped.
  EXPECT_EQ(planeValues("other_file"), (std::vector<int>{1, 2, 3, 4}));
  // FirstZ 2: directories 0 and 1 give z 2 and 3; z 0 and 1 stay unread.
  EXPECT_EQ(planeValues("partial"), (std::vector<int>{0, 0, 1, 2}));
  std::vector<KelpInfo> infos;
  ome.readInfos(tif("partial"), infos, nullptr);
  ASSERT_EQ(infos[0].channelColors.size(), 1u);
  // Color -1 has all bits set, so red, green and blue are each 255.
  EXPECT_EQ(infos[0].channelColors[0], (col4{255, 255, 255, 255}));
}

// Every plane is accounted for: documents without TiffData take the directories in order, blocks
// outside the image are skipped with a warning, and planes no directory of the file holds read as
// 0 with one warning that names them (and the files that may hold them).
TEST_F(KelpOmeTiffTest, UnmappedPlanesReadAsZeroWithOneWarning)
{
  struct Case
  {
    const char* name;
    std::vector<int> values;          // the first voxel of each plane, in t, c, z order
    std::vector<std::string> logged;  // one substring per expected warning, in order
  };
  // In channels_on_c0 both blocks start at channel 0, so directories 2 and 3 replace 0 and 1 there
  // (3, 4) and channel 1 gets nothing (0, 0). In first_z_outside the block at z 7 is dropped and
  // the second block still fills all four planes. In in_other_file only z 0 and 1 are held here,
  // and the warning names the file that has the rest.
  const Case cases[] = {
    {"no_tiffdata", {1, 2, 3, 4}, {}},
    {"first_z_outside", {1, 2, 3, 4}, {"ome TiffData (IFD 0, FirstZ 7, FirstC 0, FirstT 0) lies outside the image"}},
    {"channels_on_c0",
     {3, 4, 0, 0},
     {"2 planes of " + tif("channels_on_c0").toStdString() +
      " are in no directory of the file and read as 0: "
      "(z 0, c 1, t 0), (z 1, c 1, t 0)"}},
    {"in_other_file",
     {1, 2, 0, 0},
     {"(z 2, c 0, t 0), (z 3, c 0, t 0) (the document places planes in second.ome.tif)"}},
    {"partial", {0, 0, 1, 2}, {"2 planes of"}},
  };
  KelpOmeTiff ome;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new recorder for each case, so the message count does not include earlier cases.
    test::LogRecorder log;
    Kelp img;
    ome.read(tif(k.name), img, KelpRegion(), 0);
    const KelpInfo& i = img.info();
    std::vector<int> values;
    // Within a time point the planes lie channel by channel, z running fastest, so p = c * depth +
    // z.
    for (std::uint64_t t = 0; t < i.numTimes; ++t)
      for (std::uint64_t p = 0; p < i.numChannels * i.depth; ++p)
        values.push_back(img.data(t)[p * i.width * i.height]);
    EXPECT_EQ(values, k.values);
    const std::vector<std::string> messages = log.messages();
    // Fatal, since the loop below indexes both lists. An empty `logged` also asserts that the read
    // was silent.
    ASSERT_EQ(messages.size(), k.logged.size());
    for (std::size_t m = 0; m < messages.size(); ++m)
      EXPECT_THAT(messages[m], HasSubstr(k.logged[m]));
  }
}

// A size that is NaN or infinite is replaced on its own: the valid PhysicalSizeY of 0.5 is kept
// while x and z stay at 1.
TEST_F(KelpOmeTiffTest, NonFiniteSizesKeepTheDefaultsWithAWarning)
{
  test::LogRecorder log;
  KelpOmeTiff ome;
  std::vector<KelpInfo> infos;
  ome.readInfos(tif("non_finite"), infos, nullptr);
  EXPECT_EQ(infos[0].voxelSizeX, 1.0);
  EXPECT_EQ(infos[0].voxelSizeY, 0.5);
  EXPECT_EQ(infos[0].voxelSizeZ, 1.0);
  // The expected stamps come from a new KelpInfo with the same extents (width 4, height 3, depth
  // 2, one channel, two times), so the test does not fix what the defaults are.
  EXPECT_EQ(infos[0].timeStamps, KelpInfo(4, 3, 2, 1, 2, 1, VoxelFormat::Unsigned).timeStamps);
  // ElementsAre also demands exactly these three warnings in this order.
  EXPECT_THAT(log.messages(), ::testing::ElementsAre(HasSubstr("ome PhysicalSizeX nan is not a finite number"),
                                                     HasSubstr("ome PhysicalSizeZ inf is not a finite number"),
                                                     HasSubstr("ome TimeIncrement -inf is not a finite number")));
}

// Runs the same image through both write overloads, and checks each file first with the
// independent tools and then with our own reader, so an error shared by our writer and reader
// cannot hide.
TEST_F(KelpOmeTiffTest, WrittenFilesReadBackInTifffileAndHere)
{
  KelpInfo info(6, 5, 3, 2, 2, 2, VoxelFormat::Unsigned);
  // The angle brackets in the second name would break the XML if they were written unescaped.
  info.channelNames = {"dapi", "g<f>p"};
  info.channelColors = {col4{255, 0, 0, 255}, col4{0, 128, 3, 9}};
  info.voxelSizeUnit = VoxelSizeUnit::nm;
  info.voxelSizeX = 100.0;
  info.voxelSizeY = 123.4567;
  info.voxelSizeZ = 2000.0;
  Kelp img(info);
  for (std::uint64_t t = 0; t < 2; ++t) {
    auto* p = img.typedData<std::uint16_t>(t);
    // A time point has 6 * 5 * 3 * 2 = 180 voxels. The largest value is 179 * 131 + 7919 = 31368,
    // which fits 16 bits, and 7919 is no multiple of 131, so all 360 values differ and a swapped
    // plane or time point is noticed.
    for (std::uint64_t v = 0; v < img.bytesPerTimePoint() / 2; ++v)
      p[v] = static_cast<std::uint16_t>(v * 131 + t * 7919);
  }
  // Sizes are written in micrometres: 100 nm becomes 0.1, and 123.4567 nm becomes 0.123457 after
  // rounding. Colors are packed as red * 65536 + green * 256 + blue without alpha: 255 * 65536 =
  // 16711680 and 128 * 256 + 3 = 32771. The last line means one TiffData element without
  // attributes.
  const std::string expected =
    "Type uint16\nSizeX 6\nSizeY 5\nSizeZ 3\nSizeC 2\nSizeT 2\nPhysicalSizeX 0.1\nPhysicalSizeY 0.123457\n"
    "PhysicalSizeZ 2\nChannel Channel:0:0 dapi 16711680\nChannel Channel:0:1 g<f>p 32771\nTiffData 1 0\n";

  KelpOmeTiff ome;
  for (const bool slices : {false, true}) {
    SCOPED_TRACE(slices ? "slice provider" : "whole image");
    const QString file = QString::fromStdString(fixture(slices ? "w_slices.ome.tif" : "w_whole.ome.tif"));
    KelpWriteParameters params;
    // The two passes also differ in compression, so both stored and deflated data are covered.
    params.compression = slices ? Compression::ADOBE_DEFLATE : Compression::NONE;
    if (slices) {
      WholeSliceProvider provider(img);
      ome.write(file, provider, params);
    } else {
      ome.write(file, img, params);
    }
    const std::string out = fixture("inspect.raw");
    const std::string report = test::runPython(*s_dir, kInspectScript, {file.toStdString(), out});
    // 3 z * 2 channels * 2 times = 12 pages. A slice brings all channels of one z, so channels run
    // fastest in that file, while the whole image is written channel by channel. tifffile lists
    // the axes slowest first, DimensionOrder fastest first.
    EXPECT_THAT(report, HasSubstr(std::string("pages 12 axes ") + (slices ? "TZCYX" : "TCZYX")));
    EXPECT_THAT(report, HasSubstr(std::string("DimensionOrder ") + (slices ? "XYCZT" : "XYZCT")));
    EXPECT_THAT(report, HasSubstr(expected));
    // The script transposes to t, c, z, y, x before it saves, so one comparison serves both page
    // orders.
    EXPECT_EQ(test::readValues<char>(out), bytesOf(img));

    Kelp back;
    ome.read(file, back, KelpRegion(), 0);
    EXPECT_EQ(bytesOf(back), bytesOf(img));
    const KelpInfo& b = back.info();
    EXPECT_EQ(b.channelNames, info.channelNames);
    // Alpha is not stored, so the 9 of the second color comes back as 255.
    EXPECT_EQ(b.channelColors, (std::vector<col4>{{255, 0, 0, 255}, {0, 128, 3, 255}}));
    // The unit is micrometres after reading, although the image was written with nanometres.
    EXPECT_EQ(b.voxelSizeUnit, VoxelSizeUnit::um);
    // The rounded value is expected, not 0.1234567.
    EXPECT_DOUBLE_EQ(b.voxelSizeY, 0.123457);
  }
}

// Only the XML is checked for the supported types, so no files are needed; uint16 is covered by
// the round trip above.
TEST_F(KelpOmeTiffTest, WritesEveryOmeTypeAndRefusesEightByteIntegers)
{
  KelpOmeTiff ome;
  struct Case
  {
    std::uint64_t bytes;
    VoxelFormat format;
    const char* type;
  };
  const Case cases[] = {{1, VoxelFormat::Signed, "int8"},     {2, VoxelFormat::Signed, "int16"},
                        {4, VoxelFormat::Signed, "int32"},    {1, VoxelFormat::Unsigned, "uint8"},
                        {4, VoxelFormat::Unsigned, "uint32"}, {4, VoxelFormat::Float, "float"},
                        {8, VoxelFormat::Float, "double"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    // The leading space and the closing quote make the match cover the whole attribute.
    EXPECT_THAT(KelpOmeTiff::omeXml(KelpInfo(2, 2, 1, 1, 1, k.bytes, k.format), "XYZCT").toStdString(),
                HasSubstr(std::string(" Type=\"") + k.type + "\" "));
  }
  // Eight bytes are refused for integers only; the table above accepts them for floating point.
  for (const VoxelFormat format : {VoxelFormat::Signed, VoxelFormat::Unsigned}) {
    const Kelp img(KelpInfo(2, 2, 1, 1, 1, 8, format));
    const QString file = QString::fromStdString(fixture("w_int64.ome.tif"));
    try {
      ome.write(file, img, KelpWriteParameters());
      ADD_FAILURE() << "an 8-byte integer image was written";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr("OME Tiff can not store 64-bit integer voxels"));
    }
    // The refusal must come before the file is created, so that no empty or partial file is left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(file.toStdString()));
  }
}

}  // namespace
}  // namespace vorn
