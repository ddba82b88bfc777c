/*
 * Checks the parsing of NIfTI-1, NIfTI-2 and NRRD headers, and the refusal of those that cannot be
 * read correctly. Two builders make a good header in memory, and the tests change single fields or
 * swap bytes to reach one rule at a time. Parsing sees only the header, so no voxel data is needed
 * until the last test. That one has a Python script write small files with huge claims and loads
 * them by path in a child process.
 */
#include "img/formats/zniftiheader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "img/formats/znrrdheader.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/memoryprobe.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::ScratchDir;
using ::testing::HasSubstr;

// A little-endian single-file header: 3-D uint8 of 4 x 3 x 2, data at 352.
std::vector<std::uint8_t> niftiHeader()
{
  // 348 header bytes and 4 more up to the data at 352. Fields left at zero matter too: zero qform
  // and sform codes select no orientation.
  std::vector<std::uint8_t> h(352, 0);
  // The helpers copy in host order, so the result is little-endian on a little-endian host.
  const auto put16 = [&](std::size_t at, std::int16_t v) { std::memcpy(&h[at], &v, 2); };
  const auto put32 = [&](std::size_t at, std::int32_t v) { std::memcpy(&h[at], &v, 4); };
  const auto putF = [&](std::size_t at, float v) { std::memcpy(&h[at], &v, 4); };
  put32(0, 348);
  // The first entry is the number of dimensions and the extents follow, so dim[1] to dim[3] are 4,
  // 3 and 2, or 24 voxels.
  const std::int16_t dims[] = {3, 4, 3, 2, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i)
    put16(40 + 2 * static_cast<std::size_t>(i), dims[i]);
  // Datatype 2 is uint8, and the 8 after it is its bit count.
  put16(70, 2);
  put16(72, 8);
  for (int i = 0; i < 8; ++i)
    putF(76 + 4 * static_cast<std::size_t>(i), 1.0f);
  putF(108, 352.0f);
  // This magic marks header and voxels in one file; the script below uses "ni1" for a header with
  // a separate .img.
  std::memcpy(&h[344], "n+1\0", 4);
  return h;
}

// Takes the header by value, so the original stays good and calls can be nested to change several
// fields. The type of the value sets how many bytes are written: a plain 8 at offset 40 would be
// an int and overwrite dim[1] as well, hence std::int16_t{8}.
template <class T>
std::vector<std::uint8_t> with(std::vector<std::uint8_t> h, std::size_t at, T value)
{
  std::memcpy(&h[at], &value, sizeof value);
  return h;
}

TEST(NiftiHeader, ParsesTheFieldsInEitherByteOrder)
{
  const NiftiHeader h = parseNiftiHeader(niftiHeader(), "a.nii");
  EXPECT_TRUE(h.singleFile);
  EXPECT_FALSE(h.swapped);
  EXPECT_EQ(h.dimensions, 3);
  // Extents are stored without the leading count, so dim[0] here is dim[1] of the file.
  EXPECT_EQ(h.dim[0], 4u);
  EXPECT_EQ(h.dim[2], 2u);
  EXPECT_EQ(h.dataBytes, 24u);
  EXPECT_EQ(h.voxOffset, 352u);
  // The same header written big-endian: every multi-byte field swapped.
  std::vector<std::uint8_t> big = niftiHeader();
  // Reverses n bytes in place. Zero fields look the same in both orders and the magic is text, so
  // neither needs a swap.
  const auto swap = [&](std::size_t at, std::size_t n) { std::reverse(big.begin() + at, big.begin() + at + n); };
  swap(0, 4);
  for (std::size_t i = 0; i < 8; ++i)
    swap(40 + 2 * i, 2);
  swap(70, 2);
  swap(72, 2);
  for (std::size_t i = 0; i < 8; ++i)
    swap(76 + 4 * i, 4);
  swap(108, 4);
  const NiftiHeader b = parseNiftiHeader(big, "b.nii");
  EXPECT_TRUE(b.swapped);
  EXPECT_EQ(b.dataBytes, 24u);
}

// A NIfTI-2 single-file header: 3-D int16 of 5 x 4 x 70000 (beyond NIfTI-1's 16-bit extents), data
// at 544, spacings 0.5, 0, 2 in micrometres.
std::vector<std::uint8_t> nifti2Header()
{
  // 540 header bytes and 4 more up to the data. The fields sit at other offsets than in NIfTI-1,
  // and extents, spacings and data offset take 8 bytes each.
  std::vector<std::uint8_t> h(544, 0);
  // The width written is that of the argument's type, which is why each value names its type.
  const auto put = [&](std::size_t at, auto v) { std::memcpy(&h[at], &v, sizeof v); };
  put(0, std::int32_t{540});
  // The line-end bytes after the name are part of the magic, so a copy that changed line ends
  // would be noticed.
  std::memcpy(&h[4], "n+2\0\r\n\032\n", 8);
  put(12, std::int16_t{4});
  put(14, std::int16_t{16});
  const std::int64_t dims[] = {3, 5, 4, 70000, 1, 1, 1, 1};
  for (std::size_t i = 0; i < 8; ++i)
    put(16 + 8 * i, dims[i]);
  const double pixdim[] = {1, 0.5, 0, 2, 1, 1, 1, 1};
  for (std::size_t i = 0; i < 8; ++i)
    put(104 + 8 * i, pixdim[i]);
  put(168, std::int64_t{544});
  // Unit code 3 means micrometres.
  put(500, std::int32_t{3});
  return h;
}

TEST(NiftiHeader, ParsesNifti2InEitherByteOrderIntoTheInfoItkGivesNifti1)
{
  const NiftiHeader h = parseNiftiHeader(nifti2Header(), "a.nii");
  EXPECT_TRUE(h.nifti2 && h.singleFile && !h.swapped && !h.analyze);
  EXPECT_EQ(h.dim[2], 70000u);
  // 5 * 4 * 70000 voxels of 2 bytes are 2,800,000 bytes.
  EXPECT_EQ(h.dataBytes, 5u * 4 * 70000 * 2);
  EXPECT_EQ(h.voxOffset, 544u);
  KelpInfo expected(5, 4, 70000, 1, 1, 2, VoxelFormat::Signed);
  expected.voxelSizeUnit = VoxelSizeUnit::mm;
  // Micrometres become millimetres: 0.5 gives 0.0005 and 2 gives 0.002. The spacing of 0 is no
  // usable size and counts as 1, which gives 0.001.
  expected.voxelSizeX = 0.0005, expected.voxelSizeY = 0.001, expected.voxelSizeZ = 0.002;
  expected.updateDefaults();
  EXPECT_EQ(nifti2Info(h, "a.nii"), expected);
  // Every field swapped: the 4-byte size, the 2-byte type and bit count, the 8-byte extents,
  // spacings and offset, the 4-byte units.
  std::vector<std::uint8_t> big = nifti2Header();
  const auto swap = [&](std::size_t at, std::size_t n) { std::reverse(big.begin() + at, big.begin() + at + n); };
  swap(0, 4), swap(12, 2), swap(14, 2), swap(168, 8), swap(500, 4);
  for (std::size_t i = 0; i < 8; ++i)
    swap(16 + 8 * i, 8), swap(104 + 8 * i, 8);
  const NiftiHeader b = parseNiftiHeader(big, "b.nii");
  EXPECT_TRUE(b.swapped && b.nifti2);
  EXPECT_EQ(nifti2Info(b, "b.nii"), expected);
  // One byte less than the 540 needed. The header is big-endian here, so the size must be
  // understood after swapping for the message to speak of NIfTI-2.
  EXPECT_THAT(test::messageOf([&] { parseNiftiHeader(std::span(big).first(540 - 1), "c.nii"); }),
              HasSubstr("NIfTI file c.nii: the NIfTI-2 header is cut short at 539 bytes"));
}

TEST(NiftiHeader, RefusesWhatItsReaderWouldMishandle)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const std::vector<std::uint8_t> good = niftiHeader();
  // Offsets map to fields: 44 is dim[2] (40 + 2 * 2), 50 is dim[5], 80 is pixdim[1] (76 + 4), 68
  // is the intent code and 112 the scale slope. The qform and sform rows set a code as well as a
  // NaN, because the values count only when their code is set. The datatype rows leave the bit
  // count at 8, so each must reach its own refusal.
  const std::vector<Case> cases = {
    {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 300), "cut short at 300 bytes"},
    {"size", with(good, 0, std::int32_t{350}), "the header size is 350, not 348 (NIfTI-1) or 540 (NIfTI-2)"},
    {"nifti-2 cut short", with(good, 0, std::int32_t{540}), "the NIfTI-2 header is cut short at 352 bytes"},
    {"dim0", with(good, 40, std::int16_t{8}), "dim[0] is 8"},
    {"negative dim", with(good, 44, std::int16_t{-3}), "dim[2] is -3"},
    {"binary datatype", with(good, 70, std::int16_t{1}), "datatype 1 is not read"},
    {"vox_offset NaN", with(good, 108, nan), "is not a file offset"},
    {"vox_offset 3e38", with(good, 108, 3e38f), "is not a file offset"},
    {"vox_offset in header", with(good, 108, 100.0f), "lies inside the header"},
    {"pixdim", with(good, 80, std::numeric_limits<float>::infinity()), "pixdim[1] is not finite"},
    {"qform", with(with(good, 252, std::int16_t{1}), 264, nan), "qform is not finite"},
    {"sform", with(with(good, 254, std::int16_t{2}), 300, nan), "sform is not finite"},
    {"vector complex", with(with(good, 70, std::int16_t{32}), 68, std::int16_t{1007}), "vector of datatype 32"},
    {"five-d rgba", with(with(with(good, 70, std::int16_t{2304}), 40, std::int16_t{5}), 50, std::int16_t{3}),
     "vector of datatype 2304"},
    {"scaled rgb", with(with(good, 70, std::int16_t{128}), 112, -1.0f), "colour voxels scaled by -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseNiftiHeader(c.bytes, "bad.nii");
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr("NIfTI file bad.nii: "));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // Unscaled colour voxels and a NaN sform that no code selects pass.
  EXPECT_NO_THROW(parseNiftiHeader(with(with(good, 70, std::int16_t{128}), 112, 1.0f), "rgb.nii"));
  // The same NaN as in the sform row, but with code 0.
  EXPECT_NO_THROW(parseNiftiHeader(with(good, 300, nan), "unused.nii"));
}

TEST(NrrdHeaderText, RefusesHeadersBeyondWhatIsRead)
{
  // Ends without the blank line that closes a header, so each case can add its own fields and
  // choose how to end.
  const std::string base = "NRRD0004\ntype: uint8\nencoding: raw\n";
  struct Case
  {
    std::string text;
    const char* message;
  };
  // Extents of 2^32 in four dimensions multiply to 2^128, so the size must be checked without
  // wrapping. The pattern "1 2 1" names files 1 and 2, and 3 bytes do not divide between two
  // files. The row that "does not end" has neither a blank line nor a data file line.
  const Case cases[] = {
    {"NRRX0004\n", "does not start with the magic"},
    {base + "dimension: 10\nsizes: 1 1 1 1 1 1 1 1 1 1\n\n", "dimension 10 is not 1 to 5"},
    {base + "dimension: 2\nsizes: 3\n\n", "1 sizes for dimension 2"},
    {base + "dimension: 2\nsizes: 3 0\n\n", "the size '0' is not a positive number"},
    {base + "dimension: 4\nsizes: 4294967296 4294967296 4294967296 4294967296\n\n", "more bytes than a file"},
    {"NRRD0004\ntype: block\nencoding: raw\ndimension: 1\nsizes: 3\n\n", "the type 'block' is not read"},
    {"NRRD0004\ntype: uint8\nencoding: bzip2\ndimension: 1\nsizes: 3\n\n", "the encoding 'bzip2' is not read"},
    {"NRRD0004\ntype: uint8\nencoding: gzip\ndimension: 1\nsizes: 3\nbyte skip: -1\n\n", "needs raw data"},
    {base + "dimension: 1\nsizes: 3\nbyte skip: 7x\n\n", "invalid NRRD byte skip '7x'"},
    {base + "dimension: 1\nsizes: 3\nline skip: -2\n\n", "line skip '-2' is not 0 or more"},
    {base + "dimension: 1\nsizes: 3\n", "does not end"},
    {base + "dimension: 1\nsizes: 3\ndata file: d%03d.raw 1 2 1\n", "2 data files do not share 3 bytes"},
    {base + "dimension: 1\nsizes: 3\ndata file: d%s.raw 1 3 1\n", "is not a name with one %d"},
    {base + "dimension: 1\nsizes: 3\ndata file: LIST\n", "the data file list is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseNrrdHeaderText(c.text, "bad.nrrd");
      ADD_FAILURE() << "no exception";
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr("bad.nrrd"));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // With a data file line the text may stop without a blank line. The 8 bytes divide into 4 for
  // each of the two listed files.
  const NrrdHeader list = parseNrrdHeaderText(base + "dimension: 2\nsizes: 4 2\ndata file: LIST\na.raw\nb.raw\n", "l");
  EXPECT_EQ(list.dataFiles, (std::vector<std::string>{"a.raw", "b.raw"}));
  // The numbers are first, last and step, so a negative step counts down: 5, 3, 1. Three files
  // share 12 bytes, 4 each.
  const NrrdHeader pattern = parseNrrdHeaderText(base + "dimension: 2\nsizes: 4 3\ndata file: s%02d.raw 5 1 -2\n", "p");
  EXPECT_EQ(pattern.dataFiles, (std::vector<std::string>{"s05.raw", "s03.raw", "s01.raw"}));
  EXPECT_EQ(pattern.dataBytes, 12u);
}

// Tiny NIfTI and NRRD files whose headers claim far more than they hold: refused through the
// registry, in a child, with the file's name, in bounded time and memory.
constexpr const char* kHostileScript = R"PY(
import gzip, os, struct, sys
d = sys.argv[1]
def header(dims, datatype=2, bitpix=8, offset=352.0):
    h = bytearray(352)
    struct.pack_into('<i', h, 0, 348)
    struct.pack_into('<8h', h, 40, len(dims), *(list(dims) + [1] * (7 - len(dims))))
    struct.pack_into('<hh', h, 70, datatype, bitpix)
    struct.pack_into('<8f', h, 76, *([1.0] * 8))
    struct.pack_into('<f', h, 108, offset)
    h[344:348] = b'n+1\0'
    return bytes(h)
open(os.path.join(d, 'huge.nii'), 'wb').write(header((1024, 1024, 768), 4, 16))
open(os.path.join(d, 'huge.nii.gz'), 'wb').write(gzip.compress(header((1024, 1024, 768), 4, 16) + bytes(30000)))
open(os.path.join(d, 'offset.nii'), 'wb').write(header((4, 4, 4), offset=3e38) + bytes(64))
open(os.path.join(d, 'pair.hdr'), 'wb').write(header((2048, 2048, 64))[:344] + b'ni1\0')
open(os.path.join(d, 'pair.img'), 'wb').write(bytes(1000))
nrrd = lambda dims, sizes, encoding: ('NRRD0004\ntype: uint8\ndimension: %d\nsizes: %s\nencoding: %s\n\n'
                                      % (dims, ' '.join(map(str, sizes)), encoding)).encode()
open(os.path.join(d, 'gzip.nrrd'), 'wb').write(nrrd(2, (50000, 50000), 'gzip') + gzip.compress(bytes(2 << 20)))
open(os.path.join(d, 'raw.nrrd'), 'wb').write(nrrd(3, (1024, 1024, 1024), 'raw') + bytes(100))
open(os.path.join(d, 'ascii.nrrd'), 'wb').write(nrrd(2, (30000, 30000), 'ascii') + b'1 ' * 500)
open(os.path.join(d, 'ten.nrrd'), 'wb').write(nrrd(10, (1,) * 10, 'raw') + b'\0')
)PY";

TEST(NiftiNrrdHostile, ReadsOfHostileFilesFailCheaply)
{
  const ScratchDir dir("zniftiheader_hostile");
  test::runPython(dir, kHostileScript, {dir.file("")});
  // huge.nii claims 1024 * 1024 * 768 voxels of 2 bytes, about 1.6 GB, from 352 bytes. The pair is
  // opened by either half, as a load may start from the .hdr or the .img. gzip.nrrd does expand,
  // to 2 MiB, but still falls far short of its 2.5 billion bytes.
  for (const char* name : {"huge.nii", "huge.nii.gz", "offset.nii", "pair.hdr", "pair.img", "gzip.nrrd", "raw.nrrd",
                           "ascii.nrrd", "ten.nrrd"}) {
    SCOPED_TRACE(name);
    test::expectRefusedCheaply(dir.file(name));
  }
}

}  // namespace
}  // namespace vorn
