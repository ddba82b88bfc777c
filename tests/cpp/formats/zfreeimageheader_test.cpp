/*
 * Checks that image headers claiming more pixels than their file can hold are refused before
 * FreeImage decodes them. A Python script writes the small files once per suite, and a table pairs
 * each file name with the text its refusal must contain. One test passes the bytes straight to the
 * header check, and another loads the same files by path in a child process. Two further tests
 * cover the other side: ordinary XBM files must pass, and a format without its own header check
 * falls to a general size bound.
 */
#include "img/formats/zfreeimageheader.h"

#include <filesystem>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "tests/cpp/support/memoryprobe.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::ScratchDir;
using ::testing::HasSubstr;

// Tiny files whose headers claim far more than they hold (and the damaged headers FreeImage crashed
// on), one per line of the table below: <name>.<extension>, the format decides by the extension.
constexpr const char* kHostileScript = R"PY(
import os, struct, sys
d = sys.argv[1]
def w(name, data):
    open(os.path.join(d, name), 'wb').write(data)
info = struct.pack('<IiiHHIIiiII', 40, 24000, 24000, 1, 24, 0, 0, 2835, 2835, 0, 0)
w('big.bmp', b'BM' + struct.pack('<IHHI', 438, 0, 0, 54) + info + bytes(438 - 54))
rle = struct.pack('<IiiHHIIiiII', 40, 30000, 30000, 1, 8, 1, 0, 2835, 2835, 0, 0)
w('bigrle.bmp', b'BM' + struct.pack('<IHHI', 438, 0, 0, 54) + rle + bytes(1024) + b'\0\1')
pal = struct.pack('<IiiHHIIiiII', 40, 2, 2, 1, 4, 0, 0, 2835, 2835, 4000, 0)
w('palette.bmp', b'BM' + struct.pack('<IHHI', 438, 0, 0, 54) + pal + bytes(400))
w('big.gif', b'GIF89a' + struct.pack('<HHBBB', 65535, 65535, 0, 0, 0) + b',' +
  struct.pack('<HHHHB', 0, 0, 65535, 65535, 0) + b'\x08\x02\x4c\x01\x00;')
frames = b''.join(b'!\xf9\x04\x00\x00\x00\x00\x00,' + struct.pack('<HHHHB', 0, 0, 1, 1, 0) + b'\x02\x02\x4c\x01\x00'
                  for _ in range(170))
w('frames.gif', b'GIF89a' + struct.pack('<HHBBB', 1024, 1024, 0x80, 0, 0) + bytes(6) + frames + b';')
w('outside.gif', b'GIF89a' + struct.pack('<HHBBB', 4, 4, 0x80, 0, 0) + bytes(6) + b',' +
  struct.pack('<HHHHB', 1, 0, 4, 4, 0) + b'\x02\x02\x4c\x01\x00;')
w('big.pgm', b'P5\n65535 65535\n255\n' + bytes(100))
w('ascii.pgm', b'P2\n65536 65536\n255\n' + b'1 ' * 50)
w('ascii.pbm', b'P1\n70000 70000\n' + b'1' * 100)
# FreeImage ends a comment at a line feed only: it reads 30000 x 30000, not the 30000 x 1 after the return.
w('return.pgm', b'P5\n30000 # \r1 255\n30000\n255\n' + bytes(30000))
w('big.pfm', b'PF\n20000 20000\n-1.0\n' + bytes(100))
w('big.tga', struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, 65535, 65535, 32, 0) + bytes(100))
w('rle.tga', struct.pack('<BBBHHBHHHHBB', 0, 0, 10, 0, 0, 0, 0, 0, 65535, 65535, 32, 0) + bytes(100))
w('idlength.tga', struct.pack('<BBBHHBHHHHBB', 200, 0, 2, 0, 0, 0, 0, 0, 4, 4, 24, 0) + bytes(60))
w('map.tga', struct.pack('<BBBHHBHHHHBB', 0, 1, 1, 200, 100, 24, 0, 0, 4, 4, 8, 0) + bytes(400))
w('big.psd', b'8BPS' + struct.pack('>H6sHIIHH', 1, b'', 4, 300000, 300000, 8, 3) + bytes(12) + b'\0\1' + bytes(80))
w('packbits.psd', b'8BPS' + struct.pack('>H6sHIIHH', 1, b'', 3, 2, 3, 8, 3) + bytes(12) + b'\0\1' +
  struct.pack('>6H', *[2] * 6) + bytes([0x81, 5]) * 6)
w('big.pcx', bytes([10, 5, 1, 8]) + struct.pack('<HHHH', 0, 0, 65534, 65534) + bytes(53) + bytes([3]) +
  struct.pack('<H', 65535) + bytes(60) + bytes(100))
w('big.j2k', b'\xff\x4f\xff\x51' + struct.pack('>HHIIIIIIIIH', 47, 0, 60000, 60000, 0, 0, 60000, 60000, 0, 0, 3) +
  bytes([7, 1, 1]) * 3 + bytes(300))
w('big.jp2', b'\0\0\0\x0cjP  \r\n\x87\n' + struct.pack('>I', 8 + 300) + b'jp2c' + b'\xff\x4f\xff\x51' +
  struct.pack('>HHIIIIIIIIH', 47, 0, 60000, 60000, 0, 0, 60000, 60000, 0, 0, 3) + bytes([7, 1, 1]) * 3 + bytes(250))
w('big.sgi', struct.pack('>HBBHHHH', 474, 0, 1, 3, 60000, 60000, 3) + bytes(500))
w('big.dds', b'DDS ' + struct.pack('<IIII', 124, 0, 50000, 50000) + bytes(200))
w('big.wbmp', bytes([0, 0, 0x83, 0xff, 0x7f, 0x83, 0xff, 0x7f]) + bytes(300))
w('extension.wbmp', bytes([0, 0xee, 0x07, 0x23, 0xfc, 0x3f, 0xff, 0xfb, 0xff, 0xff, 0xff, 0x7f]) + bytes(34))
w('big.xbm', b'#define a_width 60000\n#define a_height 60000\nstatic char a_bits[] = {0x00};\n')
w('hang.xbm', b'#define im_width 13\n#define im_height 9\nstatic char im_bits[] = {\n0xd6,0x11,0x24,' +
  bytes([0xd0, 0x87, 0xce, 0x99]) + b'b,0x04,' * 20 + b'};\n')
w('binary.xbm', b'#define im_width 13\n#define im_height 9\nsta\xff\xff\xff\xfftic char im_bits[] = {\n' +
  b'0x00,' * 18 + b'};\n')
# FreeImage reads the last height (91 rows), which the 18 values do not cover: it then waits on the file's end.
w('twice.xbm', b'#define im_width 13\n#define im_height 7\n#define im_height 91\nstatic char im_bits[] = {\n' +
  b'0xd6,0x11,0x24,0x1f,0xeb,0x04,0x55,0x05,0xb7,0x11,0xd2,0x0b,0x0d,0x01,0xe5,0x1a,0x36,0x04\n};\n')
# FreeImage skips the rest of the declaration's line: it finds 3 of the 8 values and waits on the file's end.
w('sameline.xbm', b'#define im_width 13\n#define im_height 4\nstatic char im_bits[] = {0x1f,0xeb,0x04,0x52,0x0d,' +
  b'0x01,0xe5,\n0x1a,0x36,0x00};\n')
w('negative.hdr', b'#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y -3 +X 5\n' + bytes(60))
w('big.hdr', b'#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 60000 +X 60000\n' + bytes(600))
)PY";

// One row per file written by the script. A new file needs a row here to be tested, and a row
// without its file has nothing to read.
struct Hostile
{
  // Names the file in the scratch folder, chooses the format through its extension, and must
  // appear in the error text.
  const char* file;
  // A part of the expected reason. It keeps the numbers taken from the header, so a file refused
  // for some other reason fails the test.
  const char* message;
};

// Some rows follow from a small sum. In outside.gif a frame 4 wide starts at column 1 and ends at
// 5, past the 4-wide screen. In map.tga entries 200 to 299 pass 255, the last 8-bit index. In
// packbits.psd the byte 0x81 repeats the next one 128 times where a row holds 3 bytes. The frames
// of frames.gif are 1 x 1, yet each is counted at the 1024 x 1024 of the screen. In big.wbmp the
// bytes 0x83 0xff 0x7f give 7 bits each: 3 * 16384 + 127 * 128 + 127 = 65535.
const Hostile kHostile[] = {
  {"big.bmp", "a bitmap of 24000 x 24000 pixels of 24 bits cannot be coded in 438 bytes"},
  {"bigrle.bmp", "a bitmap of 30000 x 30000 pixels of 8 bits cannot be coded in"},
  {"palette.bmp", "palette of 4000 colours is larger than 4 bits can index"},
  {"big.gif", "1 frames of 65535 x 65535 pixels cannot be coded in 29 bytes"},
  {"frames.gif", "170 frames of 1024 x 1024 pixels cannot be coded in"},
  {"outside.gif", "frame 0 of the GIF (4 x 4 at 1, 0) is not inside its 4 x 4 screen"},
  {"big.pgm", "cannot hold 65535 x 65535 pixels"},
  {"ascii.pgm", "cannot hold 65536 x 65536 pixels"},
  {"ascii.pbm", "cannot hold 70000 x 70000 pixels"},
  {"return.pgm", "cannot hold 30000 x 30000 pixels"},
  {"big.pfm", "cannot hold 20000 x 20000 pixels"},
  {"big.tga", "the TGA ends inside its pixels"},
  {"rle.tga", "the TGA ends inside its pixels"},
  {"idlength.tga", "the TGA ends inside its ID or colour map"},
  {"map.tga", "colour map of 100 entries from 200 is larger than 8-bit indices reach"},
  {"big.psd", "a bitmap of 300000 x 300000 pixels of 32 bits cannot be coded in"},
  {"packbits.psd", "row 0 of the PSD decodes to more than its 3 bytes"},
  {"big.pcx", "cannot be coded in 228 bytes"},
  {"big.j2k", "a bitmap of 60000 x 60000 pixels of 24 bits cannot be coded in"},
  {"big.jp2", "a bitmap of 60000 x 60000 pixels of 24 bits cannot be coded in"},
  {"big.sgi", "a bitmap of 60000 x 60000 pixels of 24 bits cannot be coded in"},
  {"big.dds", "a bitmap of 50000 x 50000 pixels of 32 bits cannot be coded in"},
  {"big.wbmp", "cannot hold 65535 x 65535 pixels"},
  {"extension.wbmp", "the WBMP header is damaged"},
  {"big.xbm", "cannot hold 60000 x 60000 pixels"},
  {"hang.xbm", "the XBM file holds the byte 0xd0 at 81, which is no text"},
  {"binary.xbm", "the XBM file holds the byte 0xff at 43, which is no text"},
  {"twice.xbm", "the XBM file declares its height twice"},
  {"sameline.xbm", "the XBM file has values on the line of its declaration, which FreeImage skips"},
  {"negative.hdr", "the Radiance resolution line '-Y -3 +X 5' is not '-Y <height> +X <width>'"},
  {"big.hdr", "a bitmap of 60000 x 60000 pixels of 96 bits cannot be coded in"},
};

// The comparison is case-sensitive and uses the last extension with its dot.
FREE_IMAGE_FORMAT formatOf(const std::string& file)
{
  const std::string ext = std::filesystem::path(file).extension().string();
  if (ext == ".bmp")
    return FIF_BMP;
  if (ext == ".gif")
    return FIF_GIF;
  if (ext == ".tga")
    return FIF_TARGA;
  if (ext == ".pgm")
    return FIF_PGM;
  if (ext == ".pbm")
    return FIF_PBM;
  if (ext == ".pfm")
    return FIF_PFM;
  if (ext == ".psd")
    return FIF_PSD;
  if (ext == ".pcx")
    return FIF_PCX;
  if (ext == ".j2k")
    return FIF_J2K;
  if (ext == ".jp2")
    return FIF_JP2;
  if (ext == ".sgi")
    return FIF_SGI;
  if (ext == ".dds")
    return FIF_DDS;
  if (ext == ".wbmp")
    return FIF_WBMP;
  if (ext == ".xbm")
    return FIF_XBM;
  // Anything unmatched is taken as Radiance, not only .hdr. A table row with a new extension needs
  // its own branch above, or it would be checked by the wrong rules.
  return FIF_HDR;
}

// Holds the folder that both tests share, so Python runs once for the suite and not once per test.
// The tests only read the files, which keeps them independent of their order.
class FreeImageHostileTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("zfreeimageheader_hostile");
    // file("") gives the folder itself, which the script takes as its first argument and writes
    // into.
    test::runPython(*s_dir, kHostileScript, {s_dir->file("")});
  }
  static void TearDownTestSuite()
  {
    delete s_dir;
    // Cleared so that no later use, or a repeated suite, sees the deleted folder.
    s_dir = nullptr;
  }
  static ScratchDir* s_dir;
};
ScratchDir* FreeImageHostileTest::s_dir = nullptr;

TEST_F(FreeImageHostileTest, HeadersClaimingMoreThanTheFileAreRefused)
{
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.file);
    const std::vector<std::uint8_t> bytes = test::readValues<std::uint8_t>(s_dir->file(h.file));
    // Guards the point of the table: the claim is huge but the file is small. The big.bmp header
    // asks for 24000 * 24000 * 3 = 1,728,000,000 bytes of pixels from a file of 438.
    ASSERT_LT(bytes.size(), 65536u);
    try {
      // Only the bytes and the format are needed here, with no decoding. The last argument is the
      // name used in the error text.
      checkFreeImageHeader(formatOf(h.file), FreeImageMemoryBytes(bytes), h.file);
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr(h.message));
      // The reason alone would not tell a user which file failed, so the name is required as well.
      EXPECT_THAT(e.what(), HasSubstr(std::string("Can not load ") + h.file));
    }
  }
}

// Through the registry, in a child: refused with the file's name, in bounded time and memory.
TEST_F(FreeImageHostileTest, ReadsOfHostileFilesFailCheaply)
{
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.file);
    // The child keeps a crash or an endless wait, such as FreeImage's on twice.xbm, out of the
    // test process.
    test::expectRefusedCheaply(s_dir->file(h.file));
  }
}

// Writers' XBM files pass: Pillow's and one with an unsigned declaration and a brace line that
// ends in white space.
TEST(FreeImageHeader, WritersXbmFilesPass)
{
  // Rows are padded to whole bytes, so 13 pixels take 2 bytes and 4 rows need the 8 values given;
  // 9 pixels by 2 rows need 4. The second text also has a brace inside a comment, which must not
  // be taken for the start of the values, and closes its list on the line of the last value.
  for (const std::string text : {
         "#define im_width 13\n#define im_height 4\nstatic char im_bits[] = "
         "{\n0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00\n};\n",
         "/* { */\n#define a_width 9\n#define a_height 2\n  static unsigned char a_bits[] = { \r\n   0x01, 0x02, 0xff, "
         "0x7f};\r\n",
       }) {
    SCOPED_TRACE(text);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const FreeImageHeader h = checkFreeImageHeader(FIF_XBM, FreeImageMemoryBytes(bytes), "x.xbm");
    // The first character tells the texts apart: the one starting with '#' has height 4, the one
    // starting with a comment has height 2.
    EXPECT_EQ(h.height, text[0] == '#' ? 4u : 2u);
  }
}

TEST(FreeImageHeader, OtherFormatsAreLeftToTheGenericBound)
{
  const std::uint8_t bytes[] = {0, 1, 2, 3};
  // These four bytes are no JPEG, but the check has no rules for that format: it reports an
  // unknown header instead of throwing.
  EXPECT_FALSE(checkFreeImageHeader(FIF_JPEG, FreeImageMemoryBytes(bytes), "x").known);
  // Exactly at the limit: 64 * 64 pixels of 4 bytes are 16384 bytes, equal to 4 * 4096. One more
  // column makes 16640 and is refused.
  EXPECT_NO_THROW(checkFreeImageBitmapBound(64, 64, 32, 4, 4096, "x"));
  EXPECT_THROW(checkFreeImageBitmapBound(65, 64, 32, 4, 4096, "x"), ZException);
  // 2^33 pixels of 1 bit need just 2^30 bytes, far below 2^30 * 4096, so this must fail on the
  // width itself, which passes 32 bits.
  EXPECT_THROW(checkFreeImageBitmapBound(std::uint64_t{1} << 33, 1, 1, 1u << 30, 4096, "x"), ZException);
}

}  // namespace
}  // namespace vorn
