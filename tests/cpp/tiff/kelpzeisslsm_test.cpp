/*
 * Checks the LSM reader against files made by a tifffile script, comparing image info and voxel
 * bytes with values the script chose. The suite setup runs the script once into a shared scratch
 * folder; the tests then look files up by name, with lsm() for the input and raw() for the
 * expected bytes. Good files cover plane order, scenes and name encoding, and bad ones must fail
 * with a given message. A new case needs a make() line in the script and the same name in a test.
 */
#include "img/tiff/kelpzeisslsm.h"

#include <string>
#include <vector>

#include <boost/json/value_to.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::bytesOf;
using test::ScratchDir;
using ::testing::HasSubstr;

// LSM files: tifffile pages (each z of each t, every channel a separate sample plane) with a
// CZ_LsmInfo record in tag 34412 and the record's blocks appended after the TIFF data. Each
// <name>.raw holds the pages in this library's layout (per time point: channels, then z, y, x).
constexpr const char* kFixtureScript = R"PY(
import os, struct, sys
import numpy as np
import tifffile
d = sys.argv[1]
rng = np.random.default_rng(3)
def make(name, pages, dims, datatype=1, scan=0, p=1, m=1, record_bytes=464, colors=None, names=None,
         stamps=None, channel_types=None, stamp_count=None):
    x, y, z, c, t = dims
    def record(offsets):
        r = bytearray(464)
        struct.pack_into('<Iiiiiiii', r, 0, 0x400494C, 464, x, y, z, c, t, datatype)
        struct.pack_into('<ddd', r, 40, 0.2e-6, 0.3e-6, 1.5e-6)
        struct.pack_into('<H', r, 88, scan)
        struct.pack_into('<I', r, 108, offsets.get('colors', 0))
        struct.pack_into('<I', r, 120, offsets.get('types', 0))
        struct.pack_into('<I', r, 132, offsets.get('stamps', 0))
        struct.pack_into('<ii', r, 264, p, m)
        return bytes(r[:record_bytes])
    def write(offsets):
        sep = 'separate' if pages.shape[1] > 1 else None
        tifffile.imwrite(os.path.join(d, name + '.lsm'), pages if sep else pages[:, 0], photometric='minisblack',
                         planarconfig=sep,
                         metadata=None, extratags=[(34412, 'B', record_bytes, record(offsets), True)])
    write({})
    size = os.path.getsize(os.path.join(d, name + '.lsm'))
    blocks = b''
    offsets = {}
    if colors is not None:
        body = b''.join(bytes(col) for col in colors)
        name_bytes = b''.join(b'\0\0\0\0' + (n if isinstance(n, bytes) else n.encode()) + b'\0' for n in names)
        head = struct.pack('<iiiiii', 40 + len(body) + len(name_bytes), len(colors), len(names), 40,
                           40 + len(body), 0) + bytes(16)
        offsets['colors'] = size + len(blocks)
        blocks += head + body + name_bytes
    if stamps is not None:
        n = len(stamps) if stamp_count is None else stamp_count
        offsets['stamps'] = size + len(blocks)
        blocks += struct.pack('<ii', 8 + 8 * len(stamps), n) + struct.pack('<%dd' % len(stamps), *stamps)
    if channel_types is not None:
        offsets['types'] = size + len(blocks)
        blocks += struct.pack('<%di' % len(channel_types), *channel_types)
    write(offsets)
    with open(os.path.join(d, name + '.lsm'), 'ab') as f:
        f.write(blocks)
# 2 channels, z 3, t 2: pages in z-fastest order
a = rng.integers(0, 255, size=(2, 3, 2, 5, 6), dtype='uint8', endpoint=True)  # t z c y x
make('basic', a.reshape(6, 2, 5, 6), (6, 5, 3, 2, 2), colors=[(255, 0, 0, 7), (0, 255, 0, 255)],
     names=['ch-a', 'ch-b'], stamps=[0.5, 1.5])
a.transpose(0, 2, 1, 3, 4).tofile(os.path.join(d, 'basic.raw'))
# names as the acquisition software stores them: Latin-1 bytes
make('latin1_names', a.reshape(6, 2, 5, 6), (6, 5, 3, 2, 2), colors=[(255, 0, 0, 255), (0, 255, 0, 255)],
     names=['Grün'.encode('latin-1'), 'Ch2 µm ±'.encode('latin-1')])
# time fastest (scan type 3)
make('time_fastest', a.transpose(1, 0, 2, 3, 4).reshape(6, 2, 5, 6), (6, 5, 3, 2, 2), scan=3)
# 12-bit data, two scenes from P x M = 0, a short record
b = rng.integers(0, 4095, size=(4, 1, 5, 6), dtype='uint16', endpoint=True)
make('scenes', b, (6, 5, 2, 1, 1), datatype=2, p=0, m=0)
b.tofile(os.path.join(d, 'scenes.raw'))
make('short', b, (6, 5, 2, 1, 1), datatype=0, record_bytes=152)
make('mixed_types', a.reshape(6, 2, 5, 6), (6, 5, 3, 2, 2), datatype=0, channel_types=[1, 3])
make('too_many_scenes', a.reshape(6, 2, 5, 6), (6, 5, 3, 2, 2), p=65536, m=65536)
make('huge_stamps', a.reshape(6, 2, 5, 6), (6, 5, 3, 2, 2), stamps=[1.0], stamp_count=2000000000)
make('zero_depth', a.reshape(6, 2, 5, 6), (6, 5, 0, 2, 2))
tifffile.imwrite(os.path.join(d, 'plain.lsm'), b, photometric='minisblack', metadata=None)
)PY";

class KelpZeissLsmTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Held by pointer so that the folder is created when the suite starts and stays until
    // TearDownTestSuite, shared by the tests in between.
    s_dir = new ScratchDir("kelpzeisslsm_fixtures");
    // file("") yields the folder itself, the script's argv[1]. The script's make() writes a file
    // twice: first with zero offsets to learn the TIFF's size, then with offsets counted from that
    // size, and then it appends the blocks. This works because the record keeps the same length,
    // so the second write does not move the end of the TIFF.
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
  }
  static void TearDownTestSuite()
  {
    delete s_dir;
    s_dir = nullptr;
  }
  static QString lsm(const std::string& name) { return QString::fromStdString(s_dir->file(name + ".lsm")); }
  static std::vector<char> raw(const std::string& name) { return test::readValues<char>(s_dir->file(name + ".raw")); }

  static ScratchDir* s_dir;
};
ScratchDir* KelpZeissLsmTest::s_dir = nullptr;

TEST_F(KelpZeissLsmTest, ReadsRecordBlocksAndPlanes)
{
  KelpZeissLsm format;
  std::vector<KelpInfo> infos;
  format.readInfos(lsm("basic"), infos, nullptr);
  ASSERT_EQ(infos.size(), 1u);
  const KelpInfo& i = infos[0];
  EXPECT_EQ(i.width, 6u);
  EXPECT_EQ(i.height, 5u);
  EXPECT_EQ(i.depth, 3u);
  EXPECT_EQ(i.numChannels, 2u);
  EXPECT_EQ(i.numTimes, 2u);
  EXPECT_EQ(i.voxelSizeUnit, VoxelSizeUnit::um);
  // The record holds 0.2e-6 and 1.5e-6, the info 0.2 and 1.5 in um, so the values are scaled by a
  // million. That product need not be exact in floating point, hence the tolerance.
  EXPECT_NEAR(i.voxelSizeX, 0.2, 1e-12);
  EXPECT_NEAR(i.voxelSizeZ, 1.5, 1e-12);
  EXPECT_EQ(i.channelNames, (std::vector<std::string>{"ch-a", "ch-b"}));
  // The fourth byte 7 of the first colour must come through as stored, not be replaced by 255.
  EXPECT_EQ(i.channelColors, (std::vector<col4>{{255, 0, 0, 7}, {0, 255, 0, 255}}));
  EXPECT_EQ(i.timeStamps, (std::vector<double>{0.5, 1.5}));

  Kelp img;
  format.read(lsm("basic"), img, KelpRegion(), 0);
  EXPECT_EQ(bytesOf(img), raw("basic"));
  Kelp timeFastest;
  format.read(lsm("time_fastest"), timeFastest, KelpRegion(), 0);
  // Same voxels with the pages stored time first: t0 z0, t1 z0, t0 z1 and so on. The scan type 3
  // in the record must make the reader put them back in the order of basic.
  EXPECT_EQ(bytesOf(timeFastest), raw("basic"));

  // A short record read after a full one keeps none of its fields.
  format.readInfos(lsm("scenes"), infos, nullptr);
  // The record gives P x M = 0, so the scene count comes from the pages: 4 pages / (2 z x 1 t) =
  // 2. infos still held one entry from basic, so a call that appended its two would leave 3.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].depth, 2u);
  EXPECT_EQ(infos[1].bytesPerVoxel, 2u);
  EXPECT_EQ(infos[1].voxelFormat, VoxelFormat::Unsigned);
  EXPECT_EQ(infos[1].validBitCount, 12u);  // data type 2: 12 of the 16 bits
  Kelp scene1;
  format.read(lsm("scenes"), scene1, KelpRegion(), 1);
  const std::vector<char> all = raw("scenes");
  // A page is 6 x 5 voxels of 2 bytes = 60 bytes, and scene 0 owns the first two pages, so scene 1
  // starts at byte 120.
  EXPECT_EQ(bytesOf(scene1), std::vector<char>(all.begin() + 2 * 60, all.end()));
  EXPECT_EQ(scene1.info().validBitCount, 12u);
}

// Channel names are Latin-1 in the file and UTF-8 in the info, so the info's JSON (a task file, a
// representation) can be written and read back.
TEST_F(KelpZeissLsmTest, ChannelNamesAreDecodedFromLatin1)
{
  KelpZeissLsm format;
  std::vector<KelpInfo> infos;
  format.readInfos(lsm("latin1_names"), infos, nullptr);
  ASSERT_EQ(infos.size(), 1u);
  // Latin-1 byte fc becomes c3 bc, b5 becomes c2 b5 and b1 becomes c2 b1. A hex escape takes in
  // every hex digit that follows it, which works here because n and m are not hex digits; a name
  // going on with a to f would need a split literal.
  EXPECT_EQ(infos[0].channelNames, (std::vector<std::string>{"Gr\xc3\xbcn", "Ch2 \xc2\xb5m \xc2\xb1"}));
  const KelpInfo back = boost::json::value_to<KelpInfo>(parseJson(toJsonString(infos[0])));
  EXPECT_EQ(back.channelNames, infos[0].channelNames);
}

TEST_F(KelpZeissLsmTest, BadRecordsFailClearly)
{
  struct Case
  {
    const char* name;
    const char* message;
  };
  // 65536 x 65536 scenes is 4294967296, which would wrap to 0 in 32 bits and look like the P x M =
  // 0 of the scenes file; a scene has 3 z x 2 t = 6 planes. huge_stamps stores one stamp but
  // claims 2000000000, or 16 GB of doubles. Data type 0 makes the reader look at per-channel
  // types: short has none and mixed_types has 1 and 3.
  const Case cases[] = {
    {"plain", "Not lsm file"},
    {"short", "lsm channel data type is not complete"},
    {"mixed_types", "lsm different channel data type is not supported"},
    {"too_many_scenes", "lsm claims 4294967296 scenes of 6 planes, but the file has only 6 image directories"},
    {"huge_stamps", "lsm claims 2000000000 time stamps, more than the file holds"},
    {"zero_depth", "lsm meta info <"},
  };
  KelpZeissLsm format;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      Kelp img;
      format.read(lsm(k.name), img, KelpRegion(), 0);
      // Reached when read returns. The failure is recorded without leaving the loop, so the later
      // cases still run under their own trace.
      ADD_FAILURE() << "read succeeded";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr(k.message));
    }
  }
}

TEST_F(KelpZeissLsmTest, IsNeverWritten)
{
  KelpZeissLsm format;
  EXPECT_FALSE(format.canWrite());
  // An ordinary 2 x 2 image of one byte per voxel, so the exception is owed to the format and not
  // to the image.
  const Kelp img(KelpInfo(2, 2, 1, 1, 1, 1, VoxelFormat::Unsigned));
  EXPECT_THROW(format.write(QString::fromStdString(s_dir->file("out.lsm")), img, KelpWriteParameters()), ZException);
}

}  // namespace
}  // namespace vorn
