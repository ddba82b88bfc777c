/*
 * Checks the FreeImage-backed reader against files made by other programs. A Python script writes
 * the images and their expected planar voxels once for the suite; the tests then decode the bytes
 * from memory or read shortened copies from disk. Others cover bytes that are no image, JPEG XR
 * streams, the refusal to write, and the path of FreeImage's messages into the log. Failures are
 * expected as ZException with known wording, and the message handler has to be installed before
 * FreeImage's own output can reach the log.
 */
#include "img/formats/kelpfreeimage.h"

#include <functional>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/containers/zjpegxr.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/io/kelpio.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::ScratchDir;
using ::testing::HasSubstr;

// Files written by Pillow and OpenCV (and a 5-6-5 bitmap by hand); <name>.raw holds what the writer
// was given, in this library's layout (channels red, green, blue, alpha as planes, top row first).
constexpr const char* kFixtureScript = R"PY(
import os, struct, sys
import cv2
import numpy as np
from PIL import Image
d = sys.argv[1]
rng = np.random.default_rng(31)
def raw(name, hwc):
    a = hwc if hwc.ndim == 3 else hwc[..., None]
    np.ascontiguousarray(np.moveaxis(a, -1, 0)).tofile(os.path.join(d, name + '.raw'))
def p(name):
    return os.path.join(d, name)
a = rng.integers(0, 255, size=(5, 7, 3), dtype=np.uint8)
Image.fromarray(a).save(p('rgb.bmp')); raw('rgb.bmp', a)
r = rng.integers(0, 255, size=(5, 7, 4), dtype=np.uint8)
Image.fromarray(r, 'RGBA').save(p('rgba.bmp')); raw('rgba.bmp', r)
pal = rng.integers(0, 255, size=(256, 3), dtype=np.uint8)
idx = rng.integers(0, 255, size=(5, 7), dtype=np.uint8)
im = Image.fromarray(idx, 'P'); im.putpalette(pal.ravel().tolist()); im.save(p('pal.gif')); raw('pal.gif', pal[idx])
white = Image.fromarray(idx, 'P'); white.putpalette(np.repeat(np.arange(255, -1, -1), 3).tolist())
white.save(p('white.bmp')); raw('white.bmp', 255 - idx)
g = rng.integers(0, 65535, size=(5, 7), dtype=np.uint16)
cv2.imwrite(p('grey16.pgm'), g); raw('grey16.pgm', g)
f = rng.standard_normal((5, 7, 3)).astype(np.float32)
cv2.imwrite(p('rgb.pfm'), f[..., ::-1]); raw('rgb.pfm', f)
px = rng.integers(0, 0xFFFF, size=(4, 3), dtype=np.uint16)
rows = b''.join(px[y].astype('<u2').tobytes().ljust(8, b'\0') for y in range(3, -1, -1))
info = struct.pack('<IiiHHIIiiII', 40, 3, 4, 1, 16, 3, len(rows), 2835, 2835, 0, 0) + struct.pack('<III', 0xF800, 0x07E0, 0x1F)
open(p('565.bmp'), 'wb').write(b'BM' + struct.pack('<IHHI', 14 + len(info) + len(rows), 0, 0, 14 + len(info)) + info + rows)
q = px.astype(np.int64)
raw('565.bmp', np.stack([(q >> 11) * 255 // 31, ((q >> 5) & 63) * 255 // 63, (q & 31) * 255 // 31], -1).astype(np.uint8))
)PY";

// Shares one folder of generated files between the tests of the suite, since running Python for
// each test would repeat the same work. The tests only read from it, and shortened copies go to a
// folder of their own.
class KelpFreeImageMemoryTest : public ::testing::Test
{
protected:
  // Runs once before the first test of the suite. The empty file name yields the folder itself,
  // which the script takes as its first argument.
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("kelpfreeimage_fixtures");
    test::runPython(*s_dir, kFixtureScript, {s_dir->file("")});
  }
  static void TearDownTestSuite()
  {
    // The object is held by a raw pointer, so it has to be deleted here; clearing the pointer
    // keeps a repeated run from using the old folder.
    delete s_dir;
    s_dir = nullptr;
  }
  static std::vector<char> bytes(const std::string& name) { return test::readValues<char>(s_dir->file(name)); }

  static ScratchDir* s_dir;
};
ScratchDir* KelpFreeImageMemoryTest::s_dir = nullptr;

TEST_F(KelpFreeImageMemoryTest, DecodesIntoTheCallersPlanarBuffer)
{
  struct Case
  {
    const char* file;
    std::uint64_t channels, bytesPerVoxel;
    VoxelFormat format;
  };
  // The expected layout is that of the decoded image, not of the stored one. The palette file
  // becomes three colour channels, the palette running from 255 down to 0 becomes one grey channel
  // with inverted indices, and the 5-6-5 file becomes three 8-bit channels.
  const Case cases[] = {
    {"rgb.bmp", 3, 1, VoxelFormat::Unsigned},    {"rgba.bmp", 4, 1, VoxelFormat::Unsigned},
    {"pal.gif", 3, 1, VoxelFormat::Unsigned},    {"white.bmp", 1, 1, VoxelFormat::Unsigned},
    {"grey16.pgm", 1, 2, VoxelFormat::Unsigned}, {"rgb.pfm", 3, 4, VoxelFormat::Float},
    {"565.bmp", 3, 1, VoxelFormat::Unsigned},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const std::vector<char> encoded = bytes(k.file);
    const std::vector<char> expected = bytes(std::string(k.file) + ".raw");
    const KelpInfo info = freeImageInfo(encoded.data(), static_cast<std::uint32_t>(encoded.size()));
    EXPECT_EQ(info.numChannels, k.channels);
    EXPECT_EQ(info.bytesPerVoxel, k.bytesPerVoxel);
    EXPECT_EQ(info.voxelFormat, k.format);
    EXPECT_EQ(info.depth, 1u);
    // Stops the test on a mismatch, because the buffer below is sized from the expected bytes. For
    // rgb.bmp that is 7 x 5 x 3 = 105 bytes, and for rgb.pfm, with 4-byte floats, 420.
    ASSERT_EQ(info.timeByteNumber(), expected.size());

    // Filled with a recognisable value, so bytes the decoder leaves unwritten are not mistaken for
    // zeros it wrote.
    std::vector<char> decoded(expected.size(), '\x5a');
    freeImageDecode(encoded.data(), static_cast<std::uint32_t>(encoded.size()), decoded.data(), decoded.size());
    EXPECT_EQ(decoded, expected);
    try {
      // One byte too few must be refused by the size check rather than written past the end.
      freeImageDecode(encoded.data(), static_cast<std::uint32_t>(encoded.size()), decoded.data(), decoded.size() - 1);
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_STREQ(e.what(), "buffer space is not enough");
    }
  }
}

TEST_F(KelpFreeImageMemoryTest, TruncatedFilesFailToLoad)
{
  const ScratchDir dir("kelpfreeimage_cut");
  for (const std::string name : {"rgb.bmp", "565.bmp", "grey16.pgm", "rgb.pfm"}) {
    const std::vector<char> whole = bytes(name);
    // For rgb.bmp, 54 header bytes and five rows padded to 24 bytes make 174. The cut at 30 ends
    // inside the header and the cut at 87 inside the pixel rows.
    for (const std::size_t n : {std::size_t{30}, whole.size() / 2}) {
      SCOPED_TRACE(fmt::format("{} cut at {}", name, n));
      const std::string file = dir.file("cut_" + name);
      test::writeBytes(file, whole.data(), n);
      // A new image for each cut, so the emptiness check below shows what this failed read left
      // behind.
      Kelp img;
      try {
        KelpFreeImage().read(QString::fromStdString(file), img, KelpRegion(), 0);
        ADD_FAILURE() << "no exception";
      } catch (const ZException& e) {
        // Only the start of the message is compared, as the four formats may fail at different
        // stages.
        EXPECT_THAT(e.what(), HasSubstr("Can not "));
      }
      EXPECT_TRUE(img.isEmpty());
    }
  }
}

TEST(KelpFreeImageMemory, BytesThatAreNoImageFail)
{
  const std::string junk(600, 'x');
  // Far more room than needed, so a small buffer cannot be the reason for the failure.
  std::vector<char> buffer(1 << 16);
  // The unary plus turns each lambda into a plain function pointer. Both then have one type, which
  // the braced list needs.
  for (auto attempt : {+[](const std::string&j, std::vector<char>&b) {
                         freeImageDecode(j.data(), static_cast<std::uint32_t>(j.size()), b.data(), b.size());
                       },
                       +[](const std::string&j, std::vector<char>&) {
                         freeImageInfo(j.data(), static_cast<std::uint32_t>(j.size()));
                       }}) {
    try {
      attempt(junk, buffer);
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_STREQ(e.what(), "Can not load from memory");
    }
  }
}

// JPEG XR is the JPEG XR codec's alone (also for CZI tiles of other compressions): FreeImage's
// plugin is off and such a stream is refused before FreeImage sees it.
TEST(KelpFreeImageMemory, JpegXRStreamsNeverReachFreeImage)
{
  Kelp img(KelpInfo(32, 16, 1, 1, 1, 1, VoxelFormat::Unsigned));
  for (std::uint64_t i = 0; i < 32 * 16; ++i)
    img.data(0)[i] = static_cast<std::uint8_t>(i * 7);
  // The 32 x 16 image takes 512 bytes raw. The extra 4096 leave room for stream overhead, and the
  // resize below cuts the buffer to the length the encoder returns.
  std::vector<char> stream(img.bytesPerTimePoint() + 4096);
  stream.resize(encodeJpegXR(img, KelpWriteParameters(), stream.data(), stream.size()));
  installFreeImageMessageHandler();
  EXPECT_FALSE(FreeImage_IsPluginEnabled(FIF_JXR));
  std::vector<char> out(img.bytesPerTimePoint());
  // These lambdas capture local variables and cannot become function pointers, hence
  // std::function.
  for (const auto& attempt : std::vector<std::function<void()>>{
         [&] { freeImageInfo(stream.data(), static_cast<std::uint32_t>(stream.size())); },
         [&] { freeImageDecode(stream.data(), static_cast<std::uint32_t>(stream.size()), out.data(), out.size()); }}) {
    try {
      attempt();
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      // Unknown to FreeImage with its plugin off, or named as JPEG XR.
      EXPECT_THAT(e.what(), ::testing::AnyOf(HasSubstr("JPEG XR streams are read by the JPEG XR codec only"),
                                             ::testing::StrEq("Can not load from memory")));
    }
  }
}

TEST(KelpFreeImageFormat, IdentityAndWriteRefusal)
{
  KelpFreeImage format;
  QStringList extensions = format.extensions();
  EXPECT_EQ(extensions.size(), 82);
  EXPECT_EQ(extensions.front(), "bmp");
  EXPECT_EQ(extensions.back(), "x3f");
  // Returns how many entries it removed, so 0 means the 82 extensions are distinct. It changes the
  // list, which is why the copy is not const.
  EXPECT_EQ(extensions.removeDuplicates(), 0);
  EXPECT_EQ(format.fileFormat(), FileFormat::FreeImage);
  EXPECT_FALSE(format.canWrite());
  try {
    // The name has a listed extension and the image is a plain three-channel one, so the refusal
    // comes from the format and not from the arguments.
    format.checkWrite("a.bmp", KelpInfo(2, 2, 1, 3, 1, 1, VoxelFormat::Unsigned), KelpWriteParameters());
    ADD_FAILURE() << "no exception";
  } catch (const ZException& e) {
    EXPECT_STREQ(e.what(), "filename a.bmp is not supported for writing");
  }
}

TEST(KelpFreeImageMessage, LogsWarningsWithTheFormatName)
{
  test::LogCapture log;
  // In FreeImage -1 is the unknown format, so the log line has no format name; 0 is BMP, whose
  // name goes into the prefix.
  freeImageMessage(-1, "no format here");
  freeImageMessage(0, "a bitmap complaint");
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "FreeImage: no format here"));
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "FreeImage BMP Format: a bitmap complaint"));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(KelpFreeImageMessage, TheRegistryInstallsTheHandler)
{
  // Has to come before the message: creating the registry is what connects FreeImage's output to
  // the log.
  KelpIO::instance();
  test::LogCapture log;
  // Goes through FreeImage's own printf-style output, so the handler is reached the way a decoder
  // would reach it, with the 7 already filled in.
  FreeImage_OutputMessageProc(FIF_UNKNOWN, "decoder said %d", 7);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "FreeImage: decoder said 7"));
}

}  // namespace
}  // namespace vorn
