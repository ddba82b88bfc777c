/*
 * Checks KelpMetaImage against two independent references: voxel bytes that NumPy saved and what
 * ITK's MetaImageIO reads from the same file. A Python script fills one scratch directory before
 * the suite's first test, and the reading tests look their files up there by name. ITK returns
 * channels interleaved, so planarBytes rearranges its result before bytes are compared. The
 * writing test goes the other way and lets ITK read what KelpMetaImage wrote, while the last test
 * asks checkWrite about names and shapes without making an image.
 */
#include "img/formats/kelpmetaimage.h"

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <itkImageIORegion.h>
#include <itkMetaImageIO.h>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/io/kelprawio.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::bytesOf;
using test::ScratchDir;
using ::testing::HasSubstr;

// Headers written by hand with NumPy data (tofile / zlib); <name>.raw holds the voxels in this
// library's layout (channels planar, x fastest).
constexpr const char* kFixtureScript = R"PY(
import os, sys, zlib
import numpy as np
d = sys.argv[1]
rng = np.random.default_rng(23)
types = {'MET_UCHAR': 'u1', 'MET_CHAR': 'i1', 'MET_USHORT': 'u2', 'MET_SHORT': 'i2', 'MET_UINT': 'u4',
         'MET_INT': 'i4', 'MET_ULONG_LONG': 'u8', 'MET_LONG_LONG': 'i8', 'MET_FLOAT': 'f4', 'MET_DOUBLE': 'f8'}
def volume(dt, shape):
    dt = np.dtype(dt)
    if dt.kind == 'f':
        return (rng.standard_normal(shape) * 100).astype(dt)
    i = np.iinfo(dt)
    return rng.integers(i.min, i.max, size=shape, dtype=dt, endpoint=True)
def write(name, a, et, dims, storage, big=False):
    c = a.shape[0]
    data = np.ascontiguousarray(np.moveaxis(a, 0, -1))
    data = data.astype(data.dtype.newbyteorder('>' if big else '<')).tobytes()
    z = storage.endswith('z')
    if z:
        data = zlib.compress(data)
    h = ['ObjectType = Image', 'NDims = %d' % len(dims), 'BinaryData = True',
         'BinaryDataByteOrderMSB = %s' % big, 'DimSize = ' + ' '.join(map(str, dims)),
         'ElementSpacing = ' + ' '.join(['0.5', '2', '3'][:len(dims)]),
         'ElementNumberOfChannels = %d' % c, 'ElementType = ' + et]
    if z:
        h += ['CompressedData = True', 'CompressedDataSize = %d' % len(data)]
    if storage.startswith('mha'):
        open(os.path.join(d, name + '.mha'), 'wb').write(('\n'.join(h + ['ElementDataFile = LOCAL']) + '\n').encode() + data)
    else:
        open(os.path.join(d, name + '.dat'), 'wb').write(data)
        open(os.path.join(d, name + '.mhd'), 'w').write('\n'.join(h + ['ElementDataFile = ' + name + '.dat']) + '\n')
    np.ascontiguousarray(a).tofile(os.path.join(d, name + '.raw'))
for et, dt in types.items():
    write('t_' + et, volume(dt, (1, 3, 4, 5)), et, (5, 4, 3), 'mha')
write('rgb', volume('u1', (3, 2, 4, 5)), 'MET_UCHAR_ARRAY', (5, 4, 2), 'mha')
write('rgb_z', volume('u2', (3, 2, 4, 5)), 'MET_USHORT_ARRAY', (5, 4, 2), 'mhdz')
write('be', volume('i2', (1, 2, 4, 5)), 'MET_SHORT', (5, 4, 2), 'mhd', big=True)
write('be_z', volume('f8', (2, 2, 4, 5)), 'MET_DOUBLE_ARRAY', (5, 4, 2), 'mhaz', big=True)
write('plane', volume('f4', (1, 1, 6, 7)), 'MET_FLOAT', (7, 6), 'mhd')
write('line', volume('u2', (1, 1, 1, 9)), 'MET_USHORT', (9,), 'mhaz')
z = zlib.compress(volume('u1', (1, 4, 30, 40)).tobytes())
head = 'ObjectType = Image\nNDims = 3\nDimSize = 40 30 4\nElementType = MET_UCHAR\nCompressedData = True\n'
open(os.path.join(d, 'cut_z.mha'), 'wb').write((head + 'ElementDataFile = LOCAL\n').encode() + z[:len(z) // 2])
open(os.path.join(d, 'bad_z.mha'), 'wb').write((head + 'ElementDataFile = LOCAL\n').encode() + z[:2] + bytes(40) + z[42:])
open(os.path.join(d, 'no_voxels.mha'), 'wb').write(b'ObjectType = Image\nNDims = 3\nDimSize = 0 1 1\nElementNumberOfChannels = 2000000000\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n')
open(os.path.join(d, 'long_key.mha'), 'wb').write(b'ObjectType = Image\nNDims = 1\nDimSize = 3\n' + b'K' * 300 + b' = 1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n' + bytes(3))
open(os.path.join(d, 'nul_key.mha'), 'wb').write(b'ObjectType = Image\nNDims = 1\nNDims\0 = 5\nDimSize = 3\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n' + bytes(3))
open(os.path.join(d, 'lost_line.mha'), 'wb').write(b'ObjectType = Image\nNDims = 1\nDimSize = 3\nElementType = MET_UCHAR\nDimSOR\nElementDataFile =\nNDims = 0000013365094702\nDimSize = 4 3\nElementDataFile = LOCAL\n' + bytes(3))
open(os.path.join(d, 'loop.mha'), 'wb').write(b'ObjectType = Image\nNDims = -1\nDimSize = 2\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n')
)PY";

// What ITK's own MetaImage reader gives: the voxels (channels interleaved) and the image's shape.
struct ItkImage
{
  std::vector<char> voxels;
  std::vector<std::size_t> dims;
  unsigned components = 0;
  // Size of one channel's value, not of a whole voxel: 2 for rgb_z.mhd, whose voxels take 6 bytes.
  std::size_t componentBytes = 0;
};

// The header has to be read first, because the region and the buffer size both come from it.
ItkImage readWithItk(const std::string& file)
{
  auto io = itk::MetaImageIO::New();
  io->SetFileName(file);
  io->ReadImageInformation();
  ItkImage result;
  // The region starts at index zero, so setting each size to the full extent asks for the whole
  // image.
  itk::ImageIORegion region(io->GetNumberOfDimensions());
  for (unsigned i = 0; i < io->GetNumberOfDimensions(); ++i) {
    result.dims.push_back(io->GetDimensions(i));
    region.SetSize(i, io->GetDimensions(i));
  }
  result.components = io->GetNumberOfComponents();
  result.componentBytes = io->GetComponentSize();
  io->SetIORegion(region);
  // Read fills a raw pointer and can not grow the vector, so the buffer must have its full size
  // beforehand.
  result.voxels.resize(io->GetImageSizeInBytes());
  io->Read(result.voxels.data());
  return result;
}

// The planar bytes of ITK's interleaved voxels.
std::vector<char> planarBytes(const ItkImage& itk)
{
  // Labelled Unsigned even for float data: bytes are only moved and compared here, never used as
  // numbers.
  KelpInfo info(1, 1, 1, itk.components, 1, itk.componentBytes, VoxelFormat::Unsigned);
  // The image is flattened to one row, which leaves the planar byte order unchanged. For
  // rgb_z.mhd, 240 bytes / 3 channels / 2 bytes give a width of 40, which is 5 x 4 x 2.
  info.width = itk.voxels.size() / itk.components / itk.componentBytes;
  Kelp packed(info);
  std::memcpy(packed.data(0), itk.voxels.data(), itk.voxels.size());
  // With one channel the interleaved and planar orders are the same, so there is nothing to
  // rearrange.
  if (itk.components == 1)
    return bytesOf(packed);
  Kelp planar(info);
  deinterleaveChannels(packed, planar, false);
  return bytesOf(planar);
}

// The directory is shared by the tests of the suite. WrittenFilesReadBackThroughItk also writes
// into it, so its file names must differ from those of the fixtures.
class KelpMetaImageTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("kelpmetaimage_fixtures");
    // The empty name gives the directory itself, which the script takes as sys.argv[1].
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
  }
  static void TearDownTestSuite()
  {
    delete s_dir;
    s_dir = nullptr;
  }
  static std::string path(const std::string& name) { return s_dir->file(name); }
  // Takes the name without its suffix, since the script saves one .raw beside either kind of
  // header.
  static std::vector<char> raw(const std::string& name) { return test::readValues<char>(path(name + ".raw")); }

  static ScratchDir* s_dir;
};
ScratchDir* KelpMetaImageTest::s_dir = nullptr;

// Comparing with both references tells a wrong reader from a wrong fixture: if ITK and NumPy
// agree, the header was written correctly.
TEST_F(KelpMetaImageTest, ReadsAsNumPyWroteAndAsItkReads)
{
  // The first ten differ in element type alone. The others add channels, compression, big-endian
  // data and images of one or two dimensions; an .mhd header names a separate .dat file, while an
  // .mha holds its own data.
  const std::vector<std::string> files = {
    "t_MET_UCHAR.mha",
    "t_MET_CHAR.mha",
    "t_MET_USHORT.mha",
    "t_MET_SHORT.mha",
    "t_MET_UINT.mha",
    "t_MET_INT.mha",
    "t_MET_ULONG_LONG.mha",
    "t_MET_LONG_LONG.mha",
    "t_MET_FLOAT.mha",
    "t_MET_DOUBLE.mha",
    "rgb.mha",
    "rgb_z.mhd",
    "be.mhd",
    "be_z.mha",
    "plane.mhd",
    "line.mha",
  };
  for (const std::string& name : files) {
    // Names the file in a failure message, which would otherwise show only the line inside the
    // loop.
    SCOPED_TRACE(name);
    KelpMetaImage format;
    Kelp img;
    format.read(QString::fromStdString(path(name)), img, KelpRegion(), 0);
    // Cuts the four characters of the suffix: rgb_z.mhd becomes rgb_z, and raw adds .raw.
    const std::vector<char> expected = raw(name.substr(0, name.size() - 4));
    EXPECT_EQ(bytesOf(img), expected);

    const ItkImage itk = readWithItk(path(name));
    EXPECT_EQ(itk.components, img.info().numChannels);
    EXPECT_EQ(itk.componentBytes, img.info().bytesPerVoxel);
    // Fatal, unlike the checks around it, because dims[0] below must exist.
    ASSERT_FALSE(itk.dims.empty());
    // Only the first extent is compared, as line.mha has no second one.
    EXPECT_EQ(itk.dims[0], img.info().width);
    EXPECT_EQ(planarBytes(itk), expected);
  }
}

TEST_F(KelpMetaImageTest, RegionsEqualCropsOfTheWholeImage)
{
  // Start and end are given as x, y, z, channel, time; the end is exclusive and -1 means up to the
  // image's end. In these 5 x 4 x 2 images the first region is 3 wide and 2 high, the second is
  // slice 1 of channel 1, the third is the last voxel of channel 0, and the fourth is row 2.
  const KelpRegion regions[] = {
    KelpRegion({1, 1, 0, 0, 0}, {4, 3, -1, -1, -1}),
    KelpRegion({0, 0, 1, 1, 0}, {-1, -1, 2, 2, -1}),
    KelpRegion({4, 3, 1, 0, 0}, {5, 4, 2, 1, 1}),
    KelpRegion({0, 2, 0, 0, 0}, {-1, 3, -1, -1, -1}),
  };
  for (const std::string name : {"rgb.mha", "rgb_z.mhd", "be.mhd", "be_z.mha"}) {
    KelpMetaImage format;
    Kelp whole;
    format.read(QString::fromStdString(path(name)), whole, KelpRegion(), 0);
    for (const KelpRegion& region : regions) {
      SCOPED_TRACE(fmt::format("{} {}", name, region));
      KelpRegion inside = region;
      // The second region ends at channel 2 and is skipped for be.mhd, which has one channel. The
      // signed cast matters: in an unsigned comparison an end of -1 would become huge and skip the
      // open regions too.
      if (inside.end.c > static_cast<std::int64_t>(whole.info().numChannels))
        continue;
      Kelp part;
      format.read(QString::fromStdString(path(name)), part, region, 0);
      // Cropping the whole image is the reference, so a wrong offset in the partial read shows up
      // as different bytes.
      EXPECT_EQ(bytesOf(part), bytesOf(whole.crop(region)));
    }
  }
}

TEST_F(KelpMetaImageTest, BadDataFails)
{
  struct Case
  {
    const char* file;
    KelpRegion region;
    const char* message;
  };
  // cut_z.mha keeps half of its compressed stream. Its second case asks only for the last 40 x 30
  // slice, bytes 3600 to 4799 of 4800, so a partial read must notice the missing end as well.
  // bad_z.mha keeps its length and the two bytes of the zlib header, but the next 40 bytes are
  // zeroed.
  const Case cases[] = {
    {"cut_z.mha", KelpRegion(), "ends after"},
    {"cut_z.mha", KelpRegion({0, 0, 3, 0, 0}, {-1, -1, 4, -1, -1}), "ends after"},
    {"bad_z.mha", KelpRegion(), "damaged compressed data"},
    {"loop.mha", KelpRegion(), "NDims not supported: -1"},
    // MetaIO copies a name it does not know into 255 bytes (a buffer overflow it aborts on).
    {"long_key.mha", KelpRegion(), "Can not read metaImage: a field name longer than 254 bytes"},
    // MetaIO reads a name on over the end of a line without a value: the data file line after it
    // is lost to it, and MetaIO then reads NDims = 13365094702 numbers for DimSize (minutes).
    {"lost_line.mha", KelpRegion(), "Can not read metaImage: a header line without a value"},
    // MetaIO compares names as C strings: "NDims\0" is NDims to it, which this check would not see.
    {"nul_key.mha", KelpRegion(), "Can not read metaImage: a header line holding a NUL byte"},
    // No voxels in two billion channels: refused before the channels' defaults are made.
    {"no_voxels.mha", KelpRegion(),
     "declares an image of 0 x 1 x 1 voxels of 2000000000 channels, and no extent may be 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    Kelp img;
    try {
      KelpMetaImage().read(QString::fromStdString(path(k.file)), img, k.region, 0);
      // Reached only if read returns normally; the failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message));
    }
    // A failed read must leave no partly filled image behind.
    EXPECT_TRUE(img.isEmpty());
  }
}

TEST_F(KelpMetaImageTest, WrittenFilesReadBackThroughItk)
{
  struct Case
  {
    const char* name;
    std::uint64_t depth, channels, bytes;
    VoxelFormat format;
    Compression compression;
  };
  // Both suffixes appear with different compressions, and the depth of 1 in u64.mhd tests the
  // two-dimensional header.
  const Case cases[] = {
    {"u8.mha", 3, 1, 1, VoxelFormat::Unsigned, Compression::AUTO},
    {"s16.mhd", 3, 1, 2, VoxelFormat::Signed, Compression::NONE},
    {"u64.mhd", 1, 1, 8, VoxelFormat::Unsigned, Compression::DEFLATE},
    {"f32x3.mha", 2, 3, 4, VoxelFormat::Float, Compression::NONE},
    {"s32x2.mhd", 2, 2, 4, VoxelFormat::Signed, Compression::AUTO},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Kelp img(KelpInfo(6, 5, k.depth, k.channels, 1, k.bytes, k.format));
    std::uint8_t* p = img.data(0);
    // The factor 29 is odd, so the byte values repeat only after 256 steps: 7, 36, 65 and so on,
    // wrapping to 12 at i = 9. Misplaced rows or channels therefore change the bytes. Float voxels
    // get arbitrary bit patterns, which is why bytes and not values are compared.
    for (std::uint64_t i = 0; i < img.bytesPerTimePoint(); ++i)
      p[i] = static_cast<std::uint8_t>(i * 29 + 7);
    KelpWriteParameters params;
    params.compression = k.compression;
    KelpMetaImage().write(QString::fromStdString(path(k.name)), img, params);

    const ItkImage itk = readWithItk(path(k.name));
    // A single slice is written with two dimensions, not with a third of extent 1.
    EXPECT_EQ(itk.dims.size(), k.depth == 1 ? 2u : 3u);
    EXPECT_EQ(itk.components, k.channels);
    EXPECT_EQ(planarBytes(itk), bytesOf(img));
  }
}

TEST(KelpMetaImageCheckWrite, RefusesWhatItCanNotWrite)
{
  KelpMetaImage format;
  const KelpWriteParameters defaults;
  KelpWriteParameters lzw;
  lzw.compression = Compression::LZW;
  struct Case
  {
    const char* file;
    KelpInfo info;
    // A reference to one of the two locals above, which must outlive the table.
    const KelpWriteParameters& params;
    const char* message;
  };
  // Each row breaks one rule and is otherwise writable. The last width, 2147483648, is one more
  // than a signed 32-bit integer can hold.
  const Case cases[] = {
    {"a.tif", KelpInfo(4, 4, 1, 1, 1, 1, VoxelFormat::Unsigned), defaults,
     "filename a.tif is not supported for writing"},
    {"a.mha", KelpInfo(4, 4, 1, 1, 1, 1, VoxelFormat::Unsigned), lzw, "compression LZW is not supported"},
    {"a.mha", KelpInfo(4, 4, 1, 1, 2, 1, VoxelFormat::Unsigned), defaults, "time sequence image is not supported"},
    {"a.mhd", KelpInfo(4, 4, 1, 1, 1, 3, VoxelFormat::Unsigned), defaults,
     "Unsupported image type Unsigned with 3 bytes per voxel"},
    {"a.mhd", KelpInfo(std::uint64_t{1} << 31, 1, 1, 1, 1, 1, VoxelFormat::Unsigned), defaults,
     "does not fit the 32-bit sizes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    try {
      format.checkWrite(k.file, k.info, k.params);
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message));
    }
  }
  // The accepted side of that limit, 2147483647, together with an upper-case suffix, which must be
  // recognized too.
  EXPECT_NO_THROW(
    format.checkWrite("a.MHA", KelpInfo((std::uint64_t{1} << 31) - 1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned), defaults));
}

}  // namespace
}  // namespace vorn
