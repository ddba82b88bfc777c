// Tiny files whose headers claim far more than their data can hold, read through the registry in a
// child process (support/memoryprobe.h): each must fail with a ZException under the probe's limits
// (1 GiB of address space, a minute of processor time) and without its peak memory growing by more
// than 256 MB over a read of a small good file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/support/memoryprobe.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::ScratchDir;

// The hostile files (name: what they claim) and a small good file of each format to warm up with.
constexpr const char* kScript = R"PY(
import io, os, struct, sys
import numpy as np
import tifffile
from PIL import Image
sys.path.insert(0, os.path.join(sys.argv[2], 'tests', 'python'))
import pngsupport as ps
import leicafixtures as lf

out = sys.argv[1]
def put(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
    assert len(data) < 65536, name

small = ps.png(np.zeros((1, 1), np.uint8), 8, ps.GREY)
put('good.png', small)
lying = bytearray(ps.text('Comment', 'x' * 38))
lying[0:4] = b'\x7f\xff\xff\xff'
put('text_length.png', small[:33] + bytes(lying) + small[33:])
put('ihdr_60000.png', small.replace(ps.ihdr(1, 1, 8, ps.GREY), ps.ihdr(60000, 60000, 8, ps.GREY)))

b = io.BytesIO()
Image.fromarray(np.full((16, 16), 77, np.uint8)).save(b, 'JPEG')
put('good.jpg', b.getvalue())
huge = bytearray(b.getvalue())
sof = huge.index(b'\xff\xc0')
huge[sof + 5:sof + 9] = struct.pack('>HH', 20000, 20000)
put('sof_20000.jpg', bytes(huge[:-2]))
b = io.BytesIO()
Image.fromarray(np.full((16, 16), 77, np.uint8)).save(b, 'JPEG', progressive=True)
huge = bytearray(b.getvalue())
sof = huge.index(b'\xff\xc2')
huge[sof + 5:sof + 9] = struct.pack('>HH', 20000, 20000)
put('sof_20000_progressive.jpg', bytes(huge[:-2]))

tifffile.imwrite(os.path.join(out, 'good.tif'), np.zeros((4, 4), np.uint8))
def tiff(entries, data):
    """A little-endian TIFF: the data at 8, then one directory of (tag, type, count, value) entries."""
    at = 8 + len(data) + (len(data) & 1)
    body = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', *e) for e in sorted(entries)) + b'\0' * 4
    return struct.pack('<2sHI', b'II', 42, at) + data + b'\0' * (len(data) & 1) + body
plane = [(256, 4, 1, 50000), (257, 4, 1, 50000), (258, 3, 1, 8), (262, 3, 1, 1), (273, 4, 1, 8), (277, 3, 1, 1),
         (278, 4, 1, 50000)]
put('tiff_zstd_50000.tif', tiff(plane + [(259, 3, 1, 50000), (279, 4, 1, 3200)], bytes(3200)))
put('tiff_lzma_50000.tif', tiff(plane + [(259, 3, 1, 34925), (279, 4, 1, 3200)], bytes(3200)))
put('tiff_no_counts.tif', tiff(plane + [(259, 3, 1, 1)], bytes(1000)))
put('tiff_deflate_no_counts.tif', tiff(plane + [(259, 3, 1, 8)], bytes(1000)))
# A codec libtiff cannot decode (JPEG 2000): the plane was allocated before libtiff refused the strip.
put('tiff_jpeg2000_50000.tif', tiff(plane + [(259, 3, 1, 34712), (279, 4, 1, 1000)], bytes(1000)))

def v3d(sizes, long_form=True):
    return (b'raw_image_stack_by_hpeng' + b'L' + struct.pack('<H', 1) +
            struct.pack('<4I' if long_form else '<4H', *sizes))
put('good.v3draw', v3d((2, 2, 1, 1)) + bytes(4))
put('v3d_channels.v3draw', v3d((1, 0, 1, 300000000)))
put('v3d_past_end.v3draw', v3d((60000, 60000, 1, 1)) + bytes(100))

head = 'ObjectType = Image\nNDims = 3\nElementType = MET_UCHAR\n'
put('good.mha', (head + 'DimSize = 2 2 1\nElementDataFile = LOCAL\n').encode() + bytes(4))
put('mha_channels.mha', (head + 'DimSize = 0 1 1\nElementNumberOfChannels = 2000000000\n'
                         'ElementDataFile = LOCAL\n').encode())
put('mha_past_end.mha', (head + 'DimSize = 50000 50000 1\nElementDataFile = LOCAL\n').encode() + bytes(100))
# MetaIO takes "NDims\0s" for NDims (6666000000000) and then reads numbers for ElementSpacing for ever.
put('mha_nul_key.mha', b'ObjectType = Image\nNDims\0s = 6666000000000\nElementSpacing = 0.5 0.5 1\n'
    b'ElementType = MET_UCHAR\nElementDataFile = LOCAL\n' + bytes(100))
put('mha_deflate.mha', (head + 'DimSize = 50000 50000 4\nCompressedData = True\nElementDataFile = LOCAL\n').encode()
    + bytes(1000))

import czifixtures as cf
xml = cf.metadata_xml([{"name": "A", "pixel_type": "Gray8", "bits": 8}])
cf.write_czi(os.path.join(out, 'good.czi'), [cf.Tile(cf.plane_dims(0, 0, 2, 2, c=0), bytes(4))], xml=xml)
cf.write_czi(os.path.join(out, 'czi_far_tiles.czi'), [cf.Tile(cf.plane_dims(0, 0, 1, 1, c=0), b'\x05'),
             cf.Tile(cf.plane_dims(49999, 49999, 1, 1, c=0), b'\x07')], xml=xml)
assert os.path.getsize(os.path.join(out, 'czi_far_tiles.czi')) < 65536

a = np.zeros((3, 4), np.uint8)
lf.write_lif(os.path.join(out, 'good.lif'), lf.document([lf.element('x', [lf.channel()], [lf.dimension(1, 4, 1),
             lf.dimension(2, 3, 4)], memory_size=12)]), [('MemBlock_0', a.tobytes())])
for dim_id, unit in ((3, 'm'), (4, 's')):
    lf.write_lif(os.path.join(out, 'lif_dim%d.lif' % dim_id),
                 lf.document([lf.element('x', [lf.channel()], [lf.dimension(1, 4, 1), lf.dimension(2, 3, 4),
                              lf.dimension(dim_id, 2**32 - 1, 12, 1.0, unit)], memory_size=12)]),
                 [('MemBlock_0', a.tobytes())])

import vornfixtures as vf
vf.sparse_fixtures(out)
for name in ('sparse_40000.vorn', 'channels_2_25.vorn', 'good.vorn'):
    assert os.path.getsize(os.path.join(out, name)) < 65536, name
)PY";

// Each parameter pairs a hostile file with a good file of the same format. The TEST_F tests share
// the fixture for its directory but have no parameter, so they must not call GetParam.
class HostileFiles : public ::testing::TestWithParam<std::pair<const char*, const char*>>
{
protected:
  // Writes all the files in one script run, as the tests just read them. GoogleTest counts the
  // parameterised tests and the TEST_F tests as two suites, so this runs once for each of them in
  // a full run, with a fresh directory object each time.
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("hostile_files");
    // The script takes the output directory first and the source root second, from which it finds
    // the fixture modules in tests/python. It asserts that the files it writes through put stay
    // under 64 KiB, so large memory growth on those must come from what a header claims.
    test::runPython(*s_dir, kScript, {s_dir->file(""), VORN_TEST_SOURCE_DIR});
  }
  static void TearDownTestSuite() { delete s_dir; }
  // Static because the suite's setup runs before a fixture object exists, and a pointer so that
  // the directory lives from that setup to the suite's teardown.
  static ScratchDir* s_dir;
};
ScratchDir* HostileFiles::s_dir = nullptr;

// Has the child process read the good file as a warm-up and the hostile one as the measured read,
// so that the cost of loading a reader is not charged to the hostile file.
TEST_P(HostileFiles, FailWithinTheirBound)
{
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer adds shadow memory and holds back freed blocks, which would swamp the growth
  // measured here.
  GTEST_SKIP() << "peak sizes are not meaningful under AddressSanitizer";
#endif
  const auto [name, good] = GetParam();
  const test::PeakGrowth g = test::peakGrowth({"refuse", "u8", "1", "1", "1", s_dir->file(name), s_dir->file(good)});
  // A failed probe ends the test here, since its growth figure would say nothing about a refused
  // read.
  ASSERT_TRUE(g.ok) << name << " was read, crashed or ran past its limits";
  // The bound is 268435456 bytes. A 20000 x 20000 grey JPEG claims 400000000 bytes, which fits in
  // the 1 GiB of address space, so it is this check that notices a plane allocated and filled
  // before the refusal. The 60000 x 60000 PNG claims 3.6 GB and would already break the address
  // limit.
  EXPECT_LE(g.growth, std::int64_t{256} << 20) << "grew " << g.growth / 1048576.0 << " MiB";
}

// A sparse file costs what it stores: two 1 x 1 tiles 50000 apart read as a 2.5 GB image whose
// uncovered voxels are zero pages (the image once cleared all of them).
TEST_F(HostileFiles, SparseTilesCostWhatTheyStore)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak sizes are not meaningful under AddressSanitizer";
#endif
  // Unlike the refused headers, this file is valid, so the mode is "read" and the probe must
  // report success.
  const test::PeakGrowth g =
    test::peakGrowth({"read", "u8", "1", "1", "1", s_dir->file("czi_far_tiles.czi"), s_dir->file("good.czi")});
  ASSERT_TRUE(g.ok);
  // The far tile starts at 49999 and is one voxel wide, which makes each side 50000. The product,
  // 2500000000, exceeds a 32-bit int, so the first factor is widened before the multiplication.
  EXPECT_EQ(g.outputBytes, std::uint64_t{50000} * 50000);
  // The allowance is about a ninth of the image's size, so an image whose pages were all touched
  // would fail.
  EXPECT_LE(g.growth, std::int64_t{256} << 20) << "grew " << g.growth / 1048576.0 << " MiB";
}

// A vorn file of which two chunks of a 40000 x 40000 plane are stored (h5py wrote it): the chunks the
// file does not store stay zero pages (the read once cleared the whole plane).
TEST_F(HostileFiles, SparseChunksCostWhatTheyStore)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak sizes are not meaningful under AddressSanitizer";
#endif
  // The good vorn file warms up the same reader, which leaves the sparse read itself to be
  // measured.
  const test::PeakGrowth g =
    test::peakGrowth({"read", "u8", "1", "1", "1", s_dir->file("sparse_40000.vorn"), s_dir->file("good.vorn")});
  ASSERT_TRUE(g.ok);
  // This comes to 3200000000 bytes, about twelve times the growth allowed below, and again needs
  // 64-bit arithmetic.
  EXPECT_EQ(g.outputBytes, std::uint64_t{40000} * 40000 * 2);
  EXPECT_LE(g.growth, std::int64_t{256} << 20) << "grew " << g.growth / 1048576.0 << " MiB";
}

// Each first name must be spelled as the script writes it. Some headers claim too much through one
// number alone: v3d_channels.v3draw has a size of 0 beside 300000000 channels, so its voxel count
// is 0 and a check of the data size cannot catch it, while the lif files give one dimension
// 4294967295 entries over 12 bytes of data. The two sparse files are absent because they are valid
// and have tests of their own.
INSTANTIATE_TEST_SUITE_P(
  Headers, HostileFiles,
  ::testing::Values(std::pair{"text_length.png", "good.png"}, std::pair{"ihdr_60000.png", "good.png"},
                    std::pair{"sof_20000.jpg", "good.jpg"}, std::pair{"sof_20000_progressive.jpg", "good.jpg"},
                    std::pair{"tiff_zstd_50000.tif", "good.tif"}, std::pair{"tiff_lzma_50000.tif", "good.tif"},
                    std::pair{"tiff_no_counts.tif", "good.tif"}, std::pair{"tiff_deflate_no_counts.tif", "good.tif"},
                    std::pair{"v3d_channels.v3draw", "good.v3draw"}, std::pair{"v3d_past_end.v3draw", "good.v3draw"},
                    std::pair{"mha_channels.mha", "good.mha"}, std::pair{"mha_past_end.mha", "good.mha"},
                    std::pair{"mha_deflate.mha", "good.mha"}, std::pair{"lif_dim3.lif", "good.lif"},
                    std::pair{"lif_dim4.lif", "good.lif"}, std::pair{"channels_2_25.vorn", "good.vorn"},
                    std::pair{"tiff_jpeg2000_50000.tif", "good.tif"}, std::pair{"mha_nul_key.mha", "good.mha"}),
  [](const auto& info) {
    // Test names must be unique, so the hostile file's name is used; the good file's name repeats
    // within a format.
    std::string n = info.param.first;
    // GoogleTest accepts letters, digits and underscores in these names, so sof_20000.jpg becomes
    // sof_20000_jpg. The cast is needed because isalnum is undefined for negative char values.
    for (char& c : n)
      if (!std::isalnum(static_cast<unsigned char>(c)))
        c = '_';
    return n;
  });

}  // namespace
}  // namespace vorn
