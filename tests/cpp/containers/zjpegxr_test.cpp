/*
 * Checks the JPEG XR codec against references it did not produce itself: JxrEncApp and JxrDecApp
 * run from Python scripts, jxrlib's own encoder, and values worked out in the tests. A decode
 * takes two steps, because readJpegXRInfo must describe the image before a planar buffer can be
 * sized for decodeJpegXR. The encoding tests build a patterned image, pass it through the encode
 * and decode helpers and compare bytes; the damaged-stream tests start from the same helpers and
 * then alter a good stream. The tests on ready-made streams share one scratch directory, filled
 * before their suite runs. Random data comes from fixed seeds, so a failure repeats.
 */
#include "img/containers/zjpegxr.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/imagebytes.h"
#include "tests/cpp/support/jxroracle.h"
#include "tests/cpp/support/jxrtestencoder.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::bytesOf;
using test::readFileBytes;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Streams of every pixel format JxrEncApp makes from a TIFF written by tifffile (an odd-sized
// image, lossy where the format allows), each decoded by JxrDecApp: <name>.jxr, <name>.src.raw
// (the TIFF's pixels) and <name>.jxr.raw (JxrDecApp's), channels first.
constexpr const char* kStreamsScript = R"PY(
import os, subprocess, sys
import numpy as np
import tifffile
d = sys.argv[1]
rng = np.random.default_rng(3)
h, w = 37, 53
y, x = np.mgrid[0:h, 0:w]
cases = [  # name, JxrEncApp format, dtype, samples, quality
    ('8bppGray', 2, 'uint8', 1, 0.85), ('16bppGray', 3, 'uint16', 1, 0.85),
    ('32bppGrayFloat', 8, 'float32', 1, 1.0), ('24bppRGB', 9, 'uint8', 3, 0.85),
    ('48bppRGB', 10, 'uint16', 3, 0.85), ('128bppRGBFloat', 15, 'float32', 3, 1.0),
    ('32bppBGR', 34, 'uint8', 3, 1.0), ('32bppBGRA', 22, 'uint8', 4, 1.0),
    ('64bppRGBA', 23, 'uint16', 4, 0.85), ('128bppRGBAFloat', 28, 'float32', 4, 1.0),
    ('16bppGrayHalf', 5, 'float16', 1, 1.0),
]
for name, fmt, dt, samples, q in cases:
    planes = []
    for c in range(samples):
        v = ((x * (c + 2) + y * (3 - c % 3)) % 97) / 97.0 + rng.random((h, w)) * 0.05
        planes.append(v)
    a = np.stack(planes, -1)
    if np.dtype(dt).kind == 'u':
        a = (a / a.max() * np.iinfo(dt).max).astype(dt)
    else:
        a = a.astype(dt)
    tif = os.path.join(d, name + '.tif')
    if samples == 1:
        tifffile.imwrite(tif, a[..., 0], photometric='minisblack', metadata=None)
    else:
        tifffile.imwrite(tif, a, photometric='rgb', metadata=None,
                         extrasamples=['unassalpha'] if samples == 4 else None)
    np.ascontiguousarray(np.moveaxis(a, -1, 0)).tofile(os.path.join(d, name + '.src.raw'))
    jxr = os.path.join(d, name + '.jxr')
    subprocess.run(['JxrEncApp', '-i', tif, '-o', jxr, '-c', str(fmt), '-q', str(q)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(name)
)PY";

// One row per stream the script makes and the codec accepts. The name must match the script's,
// since it is also the stem of the files on disk.
struct StreamCase
{
  const char* name;
  // Channels the codec reports, counting a filler component. It exceeds decodedChannels for
  // 128bppRGBFloat and 32bppBGR, where 4 channels are reported and JxrDecApp writes 3.
  std::uint64_t channels;
  VoxelFormat format;
  std::uint64_t bytesPerVoxel;
  bool alpha;
  std::uint64_t decodedChannels;  // channels JxrDecApp gives (a filler component is dropped)
  bool lossless;                  // the stream holds the TIFF's pixels exactly (JPEG XR keeps floats to fewer bits, and
                                  // JxrEncApp packs a 3-sample TIFF into 32bppBGR's 4-byte pixels as they lie)
};

// Lets gtest show a failing row by its name rather than as a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const StreamCase& c)
{
  return os << c.name;
}

// 16bppGrayHalf is left out although the script makes it: the codec refuses it, so it has a test
// of its own and is not handed to JxrDecApp with these.
const StreamCase kStreamCases[] = {
  {"8bppGray", 1, VoxelFormat::Unsigned, 1, false, 1, false},
  {"16bppGray", 1, VoxelFormat::Unsigned, 2, false, 1, false},
  {"32bppGrayFloat", 1, VoxelFormat::Float, 4, false, 1, false},
  {"24bppRGB", 3, VoxelFormat::Unsigned, 1, false, 3, false},
  {"48bppRGB", 3, VoxelFormat::Unsigned, 2, false, 3, false},
  {"128bppRGBFloat", 4, VoxelFormat::Float, 4, false, 3, false},
  {"32bppBGR", 4, VoxelFormat::Unsigned, 1, false, 3, false},
  {"32bppBGRA", 4, VoxelFormat::Unsigned, 1, true, 4, true},
  {"64bppRGBA", 4, VoxelFormat::Unsigned, 2, true, 4, false},
  {"128bppRGBAFloat", 4, VoxelFormat::Float, 4, true, 4, false},
};

// Serves both TEST_P and TEST_F tests. The TEST_F ones have no parameter, so they must not call
// GetParam and name their streams themselves.
class JpegXRStreams : public ::testing::TestWithParam<StreamCase>
{
protected:
  // Encodes all streams in one script run, then decodes them in a second, so the external programs
  // do not run again for each test. gtest treats the TEST_P and TEST_F tests as two suites, so
  // this runs once for each of them when both are selected.
  static void SetUpTestSuite()
  {
    s_dir = new ScratchDir("jpegxr_streams");
    test::runPython(*s_dir, kStreamsScript, {s_dir->file("")});
    std::vector<std::string> paths;
    for (const StreamCase& c : kStreamCases)
      paths.push_back(s_dir->file(std::string(c.name) + ".jxr"));
    test::runPython(*s_dir, test::kJxrDecodeScript, paths);
  }
  static void TearDownTestSuite()
  {
    // Deleting and clearing the pointer leaves it ready for the next suite on this fixture, whose
    // setup assigns a new directory.
    delete s_dir;
    s_dir = nullptr;
  }
  static std::string path(const std::string& name) { return s_dir->file(name); }
  static std::vector<char> stream(const std::string& name) { return readFileBytes(path(name + ".jxr")); }

  static ScratchDir* s_dir;
};
ScratchDir* JpegXRStreams::s_dir = nullptr;

// The first `channels` planes of a planar byte run of `planeBytes` bytes per channel.
std::vector<char> leadingPlanes(const std::vector<char>& bytes, std::uint64_t planeBytes, std::uint64_t channels)
{
  // The input must hold at least planeBytes x channels bytes, as nothing checks it here. For
  // 128bppRGBFloat a plane is 53 x 37 x 4 = 7844 bytes, so 3 channels take the first 23532 bytes
  // and leave the filler plane behind.
  return std::vector<char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(planeBytes * channels));
}

// Checks the metadata first, then the pixels in up to three parts: the planes JxrDecApp also
// gives, the TIFF's own pixels where the stream is lossless, and the filler plane where there is
// one.
TEST_P(JpegXRStreams, DecodeEqualsJxrDecApp)
{
  const StreamCase& c = GetParam();
  const std::vector<char> s = stream(c.name);
  ASSERT_FALSE(s.empty());
  KelpInfo info;
  readJpegXRInfo(s.data(), s.size(), info);
  EXPECT_EQ(info.width, 53u);
  EXPECT_EQ(info.height, 37u);
  EXPECT_EQ(info.depth, 1u);
  EXPECT_EQ(info.numTimes, 1u);
  EXPECT_EQ(info.numChannels, c.channels);
  EXPECT_EQ(info.voxelFormat, c.format);
  EXPECT_EQ(info.bytesPerVoxel, c.bytesPerVoxel);
  EXPECT_EQ(info.lastChannelIsAlphaChannel, c.alpha);
  EXPECT_EQ(info.channelNames.size(), c.channels);

  // The buffer has exactly the size the info asks for, so this also shows that timeByteNumber is
  // enough capacity for a decode.
  std::vector<char> planar(info.timeByteNumber());
  decodeJpegXR(s.data(), s.size(), planar.data(), planar.size());
  const std::uint64_t planeBytes = info.width * info.height * info.bytesPerVoxel;
  const std::vector<char> expected = readFileBytes(path(std::string(c.name) + ".jxr.raw"));
  EXPECT_EQ(leadingPlanes(planar, planeBytes, c.decodedChannels), expected);
  if (c.lossless) {  // also the source's channel order: BGR formats come out as red first
    EXPECT_EQ(leadingPlanes(planar, planeBytes, c.decodedChannels),
              readFileBytes(path(std::string(c.name) + ".src.raw")));
  }
  // The rows with a filler have exactly one, so what follows the decoded channels must be a single
  // plane of zeros.
  if (c.decodedChannels < c.channels) {  // the filler component reads as zeros
    EXPECT_EQ(
      std::vector<char>(planar.begin() + static_cast<std::ptrdiff_t>(planeBytes * c.decodedChannels), planar.end()),
      std::vector<char>(planeBytes, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, JpegXRStreams, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal has to come from reading the info, before a caller could size a buffer for a format
// the codec does not deliver.
TEST_F(JpegXRStreams, HalfFloatIsRefused)
{
  const std::vector<char> s = stream("16bppGrayHalf");
  KelpInfo info;
  EXPECT_EQ(test::messageOf([&] { readJpegXRInfo(s.data(), s.size(), info); }), "Not supported bit format");
}

// The capacity check must come before the first write. Each byte starts as 0xab, so a decoder that
// wrote part of the image and then failed would show in the second comparison.
TEST_F(JpegXRStreams, CapacityOneByteShortLeavesDestinationUntouched)
{
  for (const char* name : {"8bppGray", "32bppBGRA"}) {
    SCOPED_TRACE(name);
    const std::vector<char> s = stream(name);
    KelpInfo info;
    readJpegXRInfo(s.data(), s.size(), info);
    std::vector<char> dst(info.timeByteNumber(), '\xab');
    EXPECT_EQ(test::messageOf([&] { decodeJpegXR(s.data(), s.size(), dst.data(), dst.size() - 1); }),
              "buffer space is not enough");
    EXPECT_EQ(dst, std::vector<char>(info.timeByteNumber(), '\xab'));
  }
}

// ---------------------------------------------------------------------------------------------
// Streams that JxrEncApp cannot make, from jxrlib's own encoder.

// Deterministic pixels of `bits` bits per pixel; for premultiplied formats, colour never above an
// odd alpha (so no quotient lies halfway between two integers) and colour 0 where alpha is 0.
std::vector<std::uint8_t> patternPixels(unsigned width, unsigned height, unsigned bits, unsigned channels,
                                        unsigned sampleBytes, bool premultiplied, std::uint32_t seed)
{
  std::mt19937 rng(seed);
  // The size and the stride below divide bits by 8, so a pixel has to take a whole number of
  // bytes. Bytes not covered by a sample stay zero.
  std::vector<std::uint8_t> px(std::size_t(width) * height * bits / 8);
  // Largest value of a sample, which also serves as full alpha. Sample sizes other than 1 are
  // treated as 16-bit.
  const std::uint32_t top = sampleBytes == 1 ? 255u : 65535u;
  const std::size_t pixelBytes = bits / 8;
  for (std::size_t p = 0; p < std::size_t(width) * height; ++p) {
    std::uint8_t* at = px.data() + p * pixelBytes;
    std::uint32_t alpha = top;
    // Each seventh pixel gets alpha 0 to exercise the division by zero case. Otherwise rng() % 255
    // gives 0 to 254, and setting the low bit makes that an odd value from 1 to 255. A halfway
    // quotient would need 2 x colour x top to be an odd multiple of alpha, which is impossible
    // when alpha is odd.
    if (premultiplied)
      alpha = p % 7 == 0 ? 0 : (rng() % top) | 1u;
    for (unsigned c = 0; c < channels; ++c) {
      // The last channel takes the alpha chosen above. Premultiplied colour is drawn from 0 to
      // alpha inclusive, since a larger one would divide to more than top; plain samples use the
      // full range.
      std::uint32_t v = (c + 1 == channels && premultiplied) ? alpha
                        : premultiplied                      ? (alpha == 0 ? 0 : rng() % (alpha + 1))
                                                             : rng() % (top + 1);
      // Copies the low bytes of v, which are its first bytes on a little-endian machine.
      std::memcpy(at + c * sampleBytes, &v, sampleBytes);
    }
  }
  return px;
}

// Describes how the samples lie in the encoder's input, which is what the test needs to work out
// the expected planar image by itself.
struct EncodedCase
{
  const char* format;
  unsigned channels;  // samples per pixel in the stream
  unsigned sampleBytes;
  bool premultiplied;
  bool bgr;
  bool alpha;
  bool jxrDecApp;                 // JxrDecApp decodes it to TIFF
  bool interleavedAlpha = false;  // alpha inside the image's codestream, not in a plane of its own
};

std::ostream& operator<<(std::ostream& os, const EncodedCase& c)
{
  return os << c.format << (c.interleavedAlpha ? " interleaved alpha" : "");
}

// Holds no state: each case encodes its own pixels in memory and makes a scratch directory only
// when JxrDecApp takes part.
class JxrlibEncoded : public ::testing::TestWithParam<EncodedCase>
{};

// Lossless streams decode to their pixels: BGR swapped to RGB, premultiplied colour divided by alpha
// (JxrDecApp's decode divided the same way where it decodes the format), n channels in order.
// Alpha inside the image's codestream decodes as alpha in its own plane does.
TEST_P(JxrlibEncoded, DecodesToItsPixels)
{
  const EncodedCase& c = GetParam();
  const unsigned width = 35, height = 18;
  const unsigned bits = test::jxrlibBitsPerPixel(c.format);
  // The reference below finds sample k of pixel p at (p x channels + k) x sampleBytes, which is
  // right only if the format has no padding. This check ties the table's row to the encoder's
  // pixel size.
  ASSERT_EQ(bits, c.channels * c.sampleBytes * 8);
  const std::vector<std::uint8_t> px =
    patternPixels(width, height, bits, c.channels, c.sampleBytes, c.premultiplied, 9);
  const std::vector<char> s = test::encodeWithJxrlib(c.format, width, height, px, c.interleavedAlpha);
  ASSERT_FALSE(s.empty());

  KelpInfo info;
  readJpegXRInfo(s.data(), s.size(), info);
  EXPECT_EQ(info.numChannels, c.channels);
  EXPECT_EQ(info.bytesPerVoxel, c.sampleBytes);
  EXPECT_EQ(info.lastChannelIsAlphaChannel, c.alpha);
  std::vector<char> planar(info.timeByteNumber());
  decodeJpegXR(s.data(), s.size(), planar.data(), planar.size());

  // The reference: channel k of the image is stream sample k, or 2 - k for k < 3 of BGR formats;
  // premultiplied colour becomes round(colour x top / alpha).
  const std::uint64_t top = c.sampleBytes == 1 ? 255 : 65535;
  const std::size_t voxels = std::size_t(width) * height;
  std::vector<char> expected(planar.size());
  for (std::size_t p = 0; p < voxels; ++p) {
    // Reads one sample of pixel p in stream order. v starts at zero because a 1- or 2-byte sample
    // fills only its low bytes.
    auto sample = [&](unsigned k) {
      std::uint32_t v = 0;
      std::memcpy(&v, px.data() + (p * c.channels + k) * c.sampleBytes, c.sampleBytes);
      return std::uint64_t(v);
    };
    const std::uint64_t alpha = sample(c.channels - 1);
    for (unsigned k = 0; k < c.channels; ++k) {
      // Only the first three samples are mirrored: k = 0 reads sample 2, k = 1 reads sample 1 and
      // k = 2 reads sample 0, while alpha at k = 3 stays where it is.
      std::uint64_t v = sample(c.bgr && k < 3 ? 2 - k : k);
      // Adding alpha before dividing by 2 x alpha rounds to nearest in integers. Colour 100 under
      // alpha 201 gives (2 x 100 x 255 + 201) / 402 = 127, where the exact quotient is 126.87. The
      // sum is kept in 64 bits because 2 x 65535 x 65535 does not fit in 32. Alpha itself is not
      // divided.
      if (c.premultiplied && k + 1 < c.channels)
        v = alpha == 0 ? 0 : std::min<std::uint64_t>(top, (2 * v * top + alpha) / (2 * alpha));
      // Planar layout: channel k starts after k x voxels samples, in contrast to the interleaved
      // input.
      std::memcpy(expected.data() + (k * voxels + p) * c.sampleBytes, &v, c.sampleBytes);
    }
  }
  EXPECT_EQ(planar, expected);

  // JxrDecApp's raw output is compared with the computed reference, not with the codec's result,
  // so the reference is itself confirmed for the formats JxrDecApp can decode.
  if (c.jxrDecApp) {
    // 32bppPRGBA and 64bppPRGBA each occur twice in the table, so the suffix keeps the directories
    // of the two variants apart.
    const ScratchDir dir(std::string("jpegxr_enc_") + c.format + (c.interleavedAlpha ? "_interleaved" : ""));
    const std::string file = dir.file("s.jxr");
    test::writeBytes(file, s.data(), s.size());
    const std::string printed = test::runPython(dir, test::kJxrDecodeScript, {file});
    EXPECT_THAT(printed, HasSubstr(c.premultiplied ? "assoc" : ""));
    EXPECT_EQ(readFileBytes(file + ".raw"), expected);
  }
}

// The last two rows repeat formats from above with alpha inside the codestream. Since both
// variants encode the same seeded pixels, they must decode to the same image.
const EncodedCase kEncodedCases[] = {
  {"24bppBGR", 3, 1, false, true, false, true},
  {"32bppPBGRA", 4, 1, true, true, true, true},
  {"32bppPRGBA", 4, 1, true, false, true, true},
  {"64bppPRGBA", 4, 2, true, false, true, true},
  {"24bpp3Channels", 3, 1, false, false, false, false},
  {"40bpp5Channels", 5, 1, false, false, false, false},
  {"64bpp8Channels", 8, 1, false, false, false, false},
  {"48bpp3Channels", 3, 2, false, false, false, false},
  {"32bpp3ChannelsAlpha", 4, 1, false, false, true, false},
  {"80bpp4ChannelsAlpha", 5, 2, false, false, true, false},
  {"32bppPRGBA", 4, 1, true, false, true, true, true},
  {"64bppPRGBA", 4, 2, true, false, true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Formats, JxrlibEncoded, ::testing::ValuesIn(kEncodedCases), [](const auto& info) {
  // gtest needs unique names within an instantiation, and the format alone would repeat for the
  // interleaved rows.
  return std::string(info.param.format) + (info.param.interleavedAlpha ? "Interleaved" : "");
});

// jxrlib ends the decoder of an image with alpha inside its codestream without freeing all of it:
// the guard frees the rest, so that decoding such an image again and again keeps no memory.
TEST(JpegXRCodec, DecodingInterleavedAlphaAgainKeepsNoMemory)
{
  const unsigned width = 40, height = 24;
  const std::vector<std::uint8_t> px = patternPixels(width, height, 32, 4, 1, true, 3);
  const std::vector<char> s = test::encodeWithJxrlib("32bppPRGBA", width, height, px, true);
  ASSERT_FALSE(s.empty());
  KelpInfo info;
  readJpegXRInfo(s.data(), s.size(), info);
  std::vector<char> out(info.timeByteNumber());
  // Reuses one output buffer, so growth of the heap between two measurements comes from the
  // codec's calls and not from this test.
  auto decodeTimes = [&](int n) {
    for (int i = 0; i < n; ++i)
      decodeJpegXR(s.data(), s.size(), out.data(), out.size());
  };
  // Warms up first, so that memory allocated once and kept on purpose is already part of the
  // starting count.
  decodeTimes(5);
  // uordblks is glibc's count of allocated bytes in use. An allocator that replaces malloc may
  // leave it at zero, and the comparison would then prove nothing, hence the skip.
  const std::size_t before = mallinfo2().uordblks;
  if (before == 0)
    GTEST_SKIP() << "the allocator in use does not count what it holds";
  decodeTimes(200);
  const std::size_t after = mallinfo2().uordblks;
  // The allowance is 204800 bytes over 200 decodes, so unrelated small changes pass, while losing
  // 1 KiB or more on each decode fails.
  EXPECT_LT(after, before + 200 * 1024) << "held " << before << " bytes before and " << after << " after";
}

// The encoder accepts CMYK, so the stream is well formed and the refusal is about its colour type.
// It is expected from reading the info, before any buffer exists.
TEST(JpegXRCodec, CmykIsRefused)
{
  const std::vector<std::uint8_t> px = patternPixels(20, 16, 32, 4, 1, false, 1);
  const std::vector<char> s = test::encodeWithJxrlib("32bppCMYK", 20, 16, px);
  ASSERT_FALSE(s.empty());
  KelpInfo info;
  EXPECT_EQ(test::messageOf([&] { readJpegXRInfo(s.data(), s.size(), info); }), "Not supported color type");
}

// The filler component of 32bppRGB is an extra last channel; RGBE streams keep their raw bytes.
TEST(JpegXRCodec, FillerAndSharedExponentChannels)
{
  // Both formats take 32 bits per pixel in four bytes, so one set of pixels serves both streams.
  const std::vector<std::uint8_t> px = patternPixels(20, 16, 32, 4, 1, false, 2);
  for (const char* format : {"32bppRGB", "32bppRGBE"}) {
    SCOPED_TRACE(format);
    const std::vector<char> s = test::encodeWithJxrlib(format, 20, 16, px);
    ASSERT_FALSE(s.empty());
    KelpInfo info;
    readJpegXRInfo(s.data(), s.size(), info);
    // The fourth component counts as an ordinary channel and must not be flagged as alpha, whether
    // it is filler or a shared exponent.
    EXPECT_EQ(info.numChannels, 4u);
    EXPECT_EQ(info.bytesPerVoxel, 1u);
    EXPECT_FALSE(info.lastChannelIsAlphaChannel);
    std::vector<char> planar(info.timeByteNumber());
    decodeJpegXR(s.data(), s.size(), planar.data(), planar.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

// 150 rows: two bands of the decoder (64 rows) and part of a third.
Kelp patternImage(std::uint64_t channels, std::uint64_t bytesPerVoxel, bool alpha, std::uint64_t width = 61,
                  std::uint64_t height = 150)
{
  // One slice and one time point, as the encoder takes only 2D images. The default width of 61 is
  // not a multiple of 16, so the last macroblock column is partly filled, and 150 rows split into
  // bands of 64, 64 and 22.
  KelpInfo info(width, height, 1, channels, 1, bytesPerVoxel, VoxelFormat::Unsigned);
  info.lastChannelIsAlphaChannel = alpha;
  Kelp img(info);
  std::mt19937 rng(17);
  const std::uint64_t top = bytesPerVoxel == 1 ? 255 : 65535;
  for (std::uint64_t c = 0; c < channels; ++c)
    for (std::uint64_t y = 0; y < height; ++y)
      for (std::uint64_t x = 0; x < width; ++x) {
        // A ramp with a different slope in each channel, so swapped channels would be noticed,
        // plus noise from 0 to 8 that lossy coding cannot keep exactly. For 8 bits at the default
        // size, x = 60, y = 149, c = 0 gives 925 x 255 / 1238 = 190 before the noise. The modulo
        // keeps the sum within the sample type.
        const std::uint64_t v = ((x * (c + 3) + y * 5) * top / (width * 8 + height * 5) + rng() % 9) % (top + 1);
        std::memcpy(img.data(0) + ((c * height + y) * width + x) * bytesPerVoxel, &v, bytesPerVoxel);
      }
  return img;
}

// Returns the stream cut to its real length. Encoding fails by throwing, so a caller that gets a
// vector has a complete stream.
std::vector<char> encode(const Kelp& img, double quality)
{
  KelpWriteParameters params;
  params.jpegXRQuality = quality;
  // The raw image size is the least capacity the encoder accepts; the extra 4096 bytes leave room
  // for headers and for images that hardly compress.
  std::vector<char> s(img.bytesPerTimePoint() + 4096);
  // The encoder runs before the resize, so the pointer and capacity it gets belong to the full
  // buffer, and the byte count it returns then trims that buffer.
  s.resize(encodeJpegXR(img, params, s.data(), s.size()));
  return s;
}

// Fills info as a second result. It has to be read before the allocation, since the buffer's size
// comes from it.
std::vector<char> decode(const std::vector<char>& s, KelpInfo& info)
{
  readJpegXRInfo(s.data(), s.size(), info);
  std::vector<char> planar(info.timeByteNumber());
  decodeJpegXR(s.data(), s.size(), planar.data(), planar.size());
  return planar;
}

struct EncodeCase
{
  std::uint64_t channels;
  std::uint64_t bytesPerVoxel;
  bool alpha;
};

class JpegXREncode : public ::testing::TestWithParam<EncodeCase>
{};

// Quality 1 is lossless; every stream decodes with JxrDecApp to the pixels this codec decodes.
TEST_P(JpegXREncode, LosslessRoundTripAndJxrDecAppAgrees)
{
  const EncodeCase& c = GetParam();
  const Kelp img = patternImage(c.channels, c.bytesPerVoxel, c.alpha);
  // Channels and bytes per voxel together are unique among the instantiated cases, so the cases do
  // not share a directory.
  const ScratchDir dir("jpegxr_encode_" + std::to_string(c.channels) + "_" + std::to_string(c.bytesPerVoxel));
  std::vector<std::string> files;
  std::vector<std::vector<char>> decoded;
  for (const double quality : {1.0, 0.7, 0.3}) {
    SCOPED_TRACE(quality);
    const std::vector<char> s = encode(img, quality);
    KelpInfo info;
    decoded.push_back(decode(s, info));
    EXPECT_EQ(info.numChannels, c.channels);
    EXPECT_EQ(info.bytesPerVoxel, c.bytesPerVoxel);
    EXPECT_EQ(info.lastChannelIsAlphaChannel, c.alpha);
    if (quality == 1.0)
      EXPECT_EQ(decoded.back(), bytesOf(img));
    else
      EXPECT_NE(decoded.back(), bytesOf(img));
    // The name uses the number of files so far, giving q0, q1 and q2 in the order of the decoded
    // results, so the index i pairs them in the last loop.
    files.push_back(dir.file("q" + std::to_string(files.size()) + ".jxr"));
    test::writeBytes(files.back(), s.data(), s.size());
  }
  // All three streams go to the decoder in one run, after the loop, to start the external
  // program's script only once per case.
  test::runPython(dir, test::kJxrDecodeScript, files);
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(readFileBytes(files[i] + ".raw"), decoded[i]) << files[i];
}

INSTANTIATE_TEST_SUITE_P(Images, JpegXREncode,
                         ::testing::Values(EncodeCase{1, 1, false}, EncodeCase{3, 1, false}, EncodeCase{4, 1, true},
                                           EncodeCase{1, 2, false}, EncodeCase{3, 2, false}, EncodeCase{4, 2, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.channels) + "ch" +
                                  std::to_string(info.param.bytesPerVoxel * 8);
                         });

TEST(JpegXRCodec, EncodeCapacityAndOverflow)
{
  const Kelp img = patternImage(1, 1, false);
  KelpWriteParameters params;
  // Exactly the raw size, 61 x 150 = 9150 bytes. Offering one byte less is refused up front, with
  // another message than a buffer that fills up during encoding.
  std::vector<char> dst(img.bytesPerTimePoint());
  EXPECT_EQ(test::messageOf([&] { encodeJpegXR(img, params, dst.data(), dst.size() - 1); }),
            "target buffer space is not enough");
  // Noise does not compress losslessly into its own size: the buffer fills up, which jxrlib's
  // encoder itself would not notice.
  KelpInfo info(64, 64, 1, 1, 1, 1, VoxelFormat::Unsigned);
  Kelp noise(info);
  std::mt19937 rng(3);
  for (std::uint64_t i = 0; i < info.timeByteNumber(); ++i)
    noise.data(0)[i] = static_cast<std::uint8_t>(rng());
  params.jpegXRQuality = 1.0;
  // 64 x 64 = 4096 bytes passes the up-front check, so the error must come from the output side
  // once the headers and incompressible data no longer fit.
  std::vector<char> small(noise.bytesPerTimePoint());
  EXPECT_EQ(test::messageOf([&] { encodeJpegXR(noise, params, small.data(), small.size()); }), "Buffer overflow");
}

// Calls share no state: many decodes and encodes at once give what one at a time gives.
TEST(JpegXRCodec, ConcurrentCallsAgreeWithSequentialOnes)
{
  std::vector<std::vector<char>> streams;
  for (const std::uint64_t channels : {1u, 3u, 4u})
    for (const double quality : {1.0, 0.4})
      streams.push_back(encode(patternImage(channels, 1 + channels % 2, channels == 4), quality));
  std::vector<std::vector<char>> sequential;
  for (const auto& s : streams) {
    KelpInfo info;
    sequential.push_back(decode(s, info));
  }
  // Both result vectors get their final size before the parallel part, so each task writes only
  // its own element and needs no lock. Six streams give 48 tasks, with each stream decoded 8
  // times.
  std::vector<std::vector<char>> parallel(streams.size() * 8), encoded(streams.size() * 8);
  tbb::parallel_for(std::size_t(0), parallel.size(), [&](std::size_t i) {
    KelpInfo info;
    parallel[i] = decode(streams[i % streams.size()], info);
    // patternImage restarts its generator from the same seed, so each task encodes identical
    // pixels and the streams must be equal byte for byte.
    encoded[i] = encode(patternImage(3, 1, false), 0.7);
  });
  // Results are compared after the parallel loop has finished. Task i used stream i % 6, so tasks
  // 0, 6 and 12 share one sequential reference.
  for (std::size_t i = 0; i < parallel.size(); ++i) {
    EXPECT_EQ(parallel[i], sequential[i % streams.size()]) << i;
    EXPECT_EQ(encoded[i], encoded[0]) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Write rules and quantisers

struct WriteRuleCase
{
  const char* name;
  KelpInfo info;
  Compression compression;
  double quality;
  const char* message;  // prefix of the refusal, nullptr when accepted
};

std::ostream& operator<<(std::ostream& os, const WriteRuleCase& c)
{
  return os << c.name;
}

// An 8 x 6 image description without pixels, enough because the write rules and the quantiser
// choice look only at metadata.
KelpInfo infoOf(std::uint64_t channels, std::uint64_t bytes, VoxelFormat format, bool alpha, std::uint64_t depth = 1,
                std::uint64_t times = 1)
{
  KelpInfo info(8, 6, depth, channels, times, bytes, format);
  info.lastChannelIsAlphaChannel = alpha;
  return info;
}

class JpegXRWriteRules : public ::testing::TestWithParam<WriteRuleCase>
{};

// A null message marks a row that must be accepted. Refusals are matched by prefix because some
// messages go on with a description of the image after the opening brace.
TEST_P(JpegXRWriteRules, FirstBrokenRuleIsReported)
{
  const WriteRuleCase& c = GetParam();
  KelpWriteParameters params;
  params.compression = c.compression;
  params.jpegXRQuality = c.quality;
  if (!c.message) {
    EXPECT_NO_THROW(checkJpegXRWrite(c.info, params));
    return;
  }
  EXPECT_THAT(test::messageOf([&] { checkJpegXRWrite(c.info, params); }), StartsWith(c.message));
}

// Comparisons with NaN are false, so a rule written as below the minimum or above the maximum
// would let it through; the row using it demands a refusal.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Some rows break several rules at once to pin down the order of checks: compressionFirst also has
// a wrong depth, type and quality, yet must report the compression, and typeBeforeQuality must
// report the type. Callers see only the first broken rule, so reordering the checks changes these
// messages. A single channel flagged as alpha is accepted.
const WriteRuleCase kWriteRuleCases[] = {
  {"gray8", infoOf(1, 1, VoxelFormat::Unsigned, false), Compression::AUTO, 0.8, nullptr},
  {"grayWithAlphaFlag", infoOf(1, 2, VoxelFormat::Unsigned, true), Compression::AUTO, 0.8, nullptr},
  {"rgb16", infoOf(3, 2, VoxelFormat::Unsigned, false), Compression::AUTO, 1.0, nullptr},
  {"rgba8", infoOf(4, 1, VoxelFormat::Unsigned, true), Compression::AUTO, 0.01, nullptr},
  {"compressionFirst", infoOf(2, 4, VoxelFormat::Float, false, 3), Compression::LZW, 5.0,
   "compression LZW is not supported"},
  {"jpegxrCompression", infoOf(1, 1, VoxelFormat::Unsigned, false), Compression::JPEGXR, 0.8,
   "compression JPEGXR is not supported"},
  {"depth", infoOf(1, 1, VoxelFormat::Unsigned, false, 2), Compression::AUTO, 0.8, "only 2d image is supported: {"},
  {"times", infoOf(1, 1, VoxelFormat::Unsigned, false, 1, 2), Compression::AUTO, 0.8, "only 2d image is supported: {"},
  {"twoChannels", infoOf(2, 1, VoxelFormat::Unsigned, false), Compression::AUTO, 0.8,
   "image type currently not supported: {"},
  {"fourWithoutAlpha", infoOf(4, 1, VoxelFormat::Unsigned, false), Compression::AUTO, 0.8,
   "image type currently not supported: {"},
  {"threeWithAlpha", infoOf(3, 1, VoxelFormat::Unsigned, true), Compression::AUTO, 0.8,
   "image type currently not supported: {"},
  {"signed", infoOf(1, 2, VoxelFormat::Signed, false), Compression::AUTO, 0.8, "image type currently not supported: {"},
  {"float", infoOf(1, 4, VoxelFormat::Float, false), Compression::AUTO, 0.8, "image type currently not supported: {"},
  {"fourBytes", infoOf(1, 4, VoxelFormat::Unsigned, false), Compression::AUTO, 0.8,
   "image type currently not supported: {"},
  {"typeBeforeQuality", infoOf(2, 1, VoxelFormat::Unsigned, false), Compression::AUTO, 0.0,
   "image type currently not supported: {"},
  {"qualityTooLow", infoOf(1, 1, VoxelFormat::Unsigned, false), Compression::AUTO, 0.009,
   "invalid jpeg xr quality: 0.009"},
  {"qualityZero", infoOf(1, 1, VoxelFormat::Unsigned, false), Compression::AUTO, 0.0, "invalid jpeg xr quality: 0"},
  {"qualityAboveOne", infoOf(1, 1, VoxelFormat::Unsigned, false), Compression::AUTO, 1.0000001,
   "invalid jpeg xr quality: 1.0000001"},
  {"qualityNaN", infoOf(1, 1, VoxelFormat::Unsigned, false), Compression::AUTO, kNaN, "invalid jpeg xr quality: nan"},
};

INSTANTIATE_TEST_SUITE_P(Rules, JpegXRWriteRules, ::testing::ValuesIn(kWriteRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shows that the encoder itself applies the rules, without a prior call to checkJpegXRWrite. The
// two qualities sit on either side of the limit: 0.009 is refused and 0.01 is the lowest accepted.
TEST(JpegXRCodec, EncodeAppliesTheWriteRules)
{
  const Kelp img = patternImage(1, 1, false);
  KelpWriteParameters params;
  params.jpegXRQuality = 0.009;
  std::vector<char> dst(img.bytesPerTimePoint());
  EXPECT_THROW(encodeJpegXR(img, params, dst.data(), dst.size()), ZException);
  params.jpegXRQuality = 0.01;
  EXPECT_GT(encodeJpegXR(img, params, dst.data(), dst.size()), 0u);
}

struct QuantiserCase
{
  const char* name;
  std::uint64_t channels;
  std::uint64_t bytesPerVoxel;
  double quality;
  // In the rows below, gray is YOnly, while 8-bit colour is YUV444 at quality 0.5 and YUV420 at
  // 0.3. 16-bit colour at 0.3 stays YUV444, so the choice depends on the sample size as well as on
  // quality.
  JpegXRColorFormat colorFormat;
  // Compared as a whole and in order. Quality 1 has to give 1 followed by zeros, apart from the
  // interpolated values used just below it.
  std::array<std::uint8_t, 6> indices;
};

std::ostream& operator<<(std::ostream& os, const QuantiserCase& c)
{
  return os << c.name;
}

class JpegXRQuantiserChoice : public ::testing::TestWithParam<QuantiserCase>
{};

TEST_P(JpegXRQuantiserChoice, ColourFormatAndIndices)
{
  const QuantiserCase& c = GetParam();
  // The alpha flag stays false even for the four-channel row, so the expected values depend on
  // channel count, sample size and quality alone.
  const JpegXRQuantisers q =
    jpegXRQuantisers(infoOf(c.channels, c.bytesPerVoxel, VoxelFormat::Unsigned, false), c.quality);
  EXPECT_EQ(q.colorFormat, c.colorFormat);
  EXPECT_EQ(q.indices, c.indices);
}

// Worked by hand from the tables: 0.95 on 8 bits is stretched to 1.025, blending row 10 with row 11
// at 0.25 (Y: 7 x 0.75 + 0.5 + 2 x 0.25 = 6.25); 0.85 to 0.875 (rows 8 and 9 at 0.75, where the
// 32-bit products land just above or below the halves).
const QuantiserCase kQuantiserCases[] = {
  {"rgb8_095", 3, 1, 0.95, JpegXRColorFormat::YUV444, {6, 14, 17, 7, 14, 17}},
  {"gray8_085", 1, 1, 0.85, JpegXRColorFormat::YOnly, {15, 29, 36, 15, 31, 37}},
  {"gray8_080", 1, 1, 0.8, JpegXRColorFormat::YOnly, {20, 36, 42, 20, 38, 44}},
  {"rgb8_050", 3, 1, 0.5, JpegXRColorFormat::YUV444, {40, 56, 62, 42, 59, 66}},
  {"rgb8_030", 3, 1, 0.3, JpegXRColorFormat::YUV420, {48, 48, 54, 51, 50, 55}},
  {"rgb16_030", 3, 2, 0.3, JpegXRColorFormat::YUV444, {135, 152, 157, 137, 153, 158}},
  {"gray16_095", 1, 2, 0.95, JpegXRColorFormat::YOnly, {11, 18, 21, 9, 17, 21}},
  {"rgba8_001", 4, 1, 0.01, JpegXRColorFormat::YUV420, {65, 64, 69, 71, 71, 76}},
  {"gray8_lossless", 1, 1, 1.0, JpegXRColorFormat::YOnly, {1, 0, 0, 0, 0, 0}},
  {"rgb8_lossless", 3, 1, 1.0, JpegXRColorFormat::YUV444, {1, 0, 0, 0, 0, 0}},
  // The largest float below 1 stays inside the tables: their last rows.
  {"gray8_belowOne", 1, 1, 0.99999994, JpegXRColorFormat::YOnly, {2, 5, 6, 2, 5, 6}},
  {"gray16_belowOne", 1, 2, 0.99999994, JpegXRColorFormat::YOnly, {5, 8, 9, 4, 7, 8}},
};

INSTANTIATE_TEST_SUITE_P(Cases, JpegXRQuantiserChoice, ::testing::ValuesIn(kQuantiserCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Errors

struct JxrErrorCase
{
  long code;
  const char* text;
  bool errnoAppended;
};

class JxrErrors : public ::testing::TestWithParam<JxrErrorCase>
{};

TEST_P(JxrErrors, TextAndSystemError)
{
  const JxrErrorCase& c = GetParam();
  // errno is set right before the call, so that codes which append it have a known text to show
  // and codes which do not are seen to ignore it.
  errno = ENOENT;
  EXPECT_EQ(test::messageOf([&] { throwJxrError(c.code); }),
            std::string(c.text) + (c.errnoAppended ? "  <errno: No such file or directory>" : ""));
  // Cleared again so that the planted error does not reach later tests in the same process.
  errno = 0;
}

// Codes outside the known list, here -115 and 7, fall back to the unknown error with errno added.
// The tests are named by position because gtest does not allow the minus sign of a code in a name.
INSTANTIATE_TEST_SUITE_P(
  Codes, JxrErrors,
  ::testing::Values(JxrErrorCase{-1, "JXR Fail", true}, JxrErrorCase{-2, "Not yet implemented", false},
                    JxrErrorCase{-3, "Abstract method", false}, JxrErrorCase{-101, "Out of memory", false},
                    JxrErrorCase{-102, "File I/O error", true}, JxrErrorCase{-103, "Buffer overflow", false},
                    JxrErrorCase{-104, "Invalid parameter", false}, JxrErrorCase{-105, "Invalid argument", false},
                    JxrErrorCase{-106, "Unsupported format", false},
                    JxrErrorCase{-107, "Incorrect codec version", false}, JxrErrorCase{-108, "Index not found", false},
                    JxrErrorCase{-109, "Out of sequence", false}, JxrErrorCase{-110, "Not Initialized", false},
                    JxrErrorCase{-111, "Must be multiple of 16 lines until last call", false},
                    JxrErrorCase{-112, "Planar alpha banded encoder requires temp files", true},
                    JxrErrorCase{-113, "Alpha mode cannot be transcoded", false},
                    JxrErrorCase{-114, "Incorrect codec subversion", false},
                    JxrErrorCase{-115, "Unknown JXR error", true}, JxrErrorCase{7, "Unknown JXR error", true}),
  [](const auto& info) { return "code" + std::to_string(info.index); });

TEST(JpegXRCodec, SuccessDoesNotThrow)
{
  EXPECT_NO_THROW(throwJxrError(0));
}

// ---------------------------------------------------------------------------------------------
// Bad input

// A stream's message, or "" when it decodes.
std::string decodeFailure(const std::vector<char>& s)
{
  try {
    KelpInfo info;
    readJpegXRInfo(s.data(), s.size(), info);
    std::vector<char> planar(info.timeByteNumber());
    decodeJpegXR(s.data(), s.size(), planar.data(), planar.size());
    return "";
  } catch (const ZException& e) {
    return e.what();
  }
}

// Returns npos when the bytes do not occur, and expects from to be no larger than the stream's
// size.
std::size_t find(const std::vector<char>& s, const std::string& what, std::size_t from = 0)
{
  const auto it = std::search(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), what.begin(), what.end());
  return it == s.end() ? std::string::npos : static_cast<std::size_t>(it - s.begin());
}

// gtest builds a new fixture for each test, so the three streams are encoded afresh each time.
// They cover gray, 16-bit colour and planar alpha, which has a second codestream.
struct BadInput : ::testing::Test
{
  std::vector<char> gray = encode(patternImage(1, 1, false), 0.7);
  std::vector<char> rgb16 = encode(patternImage(3, 2, false), 0.5);
  std::vector<char> rgba = encode(patternImage(4, 1, true), 0.8);  // planar alpha
};

TEST_F(BadInput, TruncatedStreamsFail)
{
  for (const std::vector<char>* s : {&gray, &rgb16, &rgba}) {
    // The step grows with the position: each length up to 40 is tried, and at 1000 the step is 1 +
    // 25 = 26. This covers the headers densely without decoding once per byte of the image data.
    // The full length is excluded by the loop's condition.
    for (std::size_t cut = 0; cut < s->size(); cut += 1 + cut / 40) {
      SCOPED_TRACE(cut);
      EXPECT_NE(decodeFailure(std::vector<char>(s->begin(), s->begin() + static_cast<std::ptrdiff_t>(cut))), "");
    }
  }
  // Control case: the uncut stream decodes, so the failures above come from the cutting.
  EXPECT_EQ(decodeFailure(rgba), "");
}

// Flipped bits give an image or a ZException. jxrlib detects little itself: the checks of the
// container and the guard of its entropy decoder are what keep it from reading wild memory.
TEST_F(BadInput, FlippedBitsGiveAnImageOrAnError)
{
  std::mt19937 rng(12);
  // corrupt counts a subset of failed: the streams that got past the header checks and were
  // stopped by the entropy decoder's guard.
  int corrupt = 0, failed = 0;
  for (const std::vector<char>* s : {&gray, &rgb16, &rgba}) {
    for (int i = 0; i < 150; ++i) {
      std::vector<char> m = *s;
      // One to three flips per copy, at random bytes and bits. A copy that still decodes is fine,
      // as 450 variants are tried and only the totals are judged.
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < flips; ++k)
        m[rng() % m.size()] ^= static_cast<char>(1 << (rng() % 8));
      const std::string failure = decodeFailure(m);
      failed += failure.empty() ? 0 : 1;
      corrupt += failure == "damaged JPEG XR stream: corrupt coded data" ? 1 : 0;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(corrupt, 0) << "the entropy-decoder guard is not in effect";
}

TEST_F(BadInput, NotAJpegXRStream)
{
  // Starts like a JPEG XR file with the two letters II but carries TIFF's 42 after them, so
  // matching the byte order mark alone is not enough.
  const std::vector<char> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  std::vector<char> noise(300);
  std::mt19937 rng(4);
  for (char& c : noise)
    c = static_cast<char>(rng());
  for (const std::vector<char>& s : {std::vector<char>{}, tiff, noise})
    EXPECT_EQ(decodeFailure(s), "Unsupported format");
  std::vector<char> unknownFormat = gray;  // the pixel format GUID's last byte
  // The search finds the first four bytes of the 16-byte GUID, so its last byte lies at offset 15.
  // That byte tells the gray formats apart, as the relabelling test below relies on.
  const std::size_t guid = find(unknownFormat, std::string("\x24\xc3\xdd\x6f", 4));
  ASSERT_NE(guid, std::string::npos);
  unknownFormat[guid + 15] = 0x7f;
  EXPECT_EQ(decodeFailure(unknownFormat), "Unsupported format");
}

// Width - 1 and height - 1 follow the codestream's signature and four bytes (16-bit, big-endian).
void setDeclaredSize(std::vector<char>& s, std::size_t at, unsigned width, unsigned height)
{
  // Valid for sizes from 1 to 65536 in a short header only. 65536 is stored as 0xFF 0xFF, while 61
  // x 80 is stored as 0x00 0x3C and 0x00 0x4F.
  s[at + 12] = static_cast<char>((width - 1) >> 8);
  s[at + 13] = static_cast<char>(width - 1);
  s[at + 14] = static_cast<char>((height - 1) >> 8);
  s[at + 15] = static_cast<char>(height - 1);
}

TEST_F(BadInput, TinyStreamDeclaringAHugeImageFailsFast)
{
  std::vector<char> huge = gray;
  const std::size_t at = find(huge, "WMPHOTO");
  ASSERT_NE(at, std::string::npos);
  // A long header would hold wider size fields, and the four bytes written next would then not
  // mean width and height.
  ASSERT_TRUE(huge[at + 10] & 0x80);  // short header
  // One byte per voxel makes this 65536 x 65536 = 4 GiB of output from a stream made for 9150
  // bytes.
  setDeclaredSize(huge, at, 65536, 65536);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(decodeFailure(huge), HasSubstr("is too small for an image of 65536 x 65536"));
  // No timed pass/fail: the bound only shows the refusal came before any decoding of 4 GiB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(BadInput, CodestreamThatContradictsItsContainer)
{
  // A 16-bit codestream under the 8-bit pixel format would be written at twice the buffer's size.
  const std::vector<char> gray16 = encode(patternImage(1, 2, false), 0.9);
  // The container would promise 61 x 150 = 9150 bytes while the codestream produces 18300, so the
  // mismatch must be found before decoding writes into the buffer.
  std::vector<char> relabelled = gray16;
  const std::size_t guid = find(relabelled, std::string("\x24\xc3\xdd\x6f", 4));
  ASSERT_NE(guid, std::string::npos);
  ASSERT_EQ(relabelled[guid + 15], 0x0b);  // 16bppGray
  relabelled[guid + 15] = 0x08;            // 8bppGray
  EXPECT_EQ(decodeFailure(relabelled), "damaged JPEG XR stream: codestream does not match its pixel format");

  // A planar alpha channel of another height than the image.
  std::vector<char> alpha = rgba;
  const std::size_t image = find(alpha, "WMPHOTO");
  // The search resumes one byte later to skip the image's own signature. Had the first search
  // failed, npos + 1 would wrap to 0, this one would fail too, and the assertion would catch both.
  const std::size_t plane = find(alpha, "WMPHOTO", image + 1);
  ASSERT_NE(plane, std::string::npos);
  // The width stays at 61 and only the height changes from 150 to 80, so the refusal is due to the
  // height.
  setDeclaredSize(alpha, plane, 61, 80);
  EXPECT_EQ(decodeFailure(alpha), "damaged JPEG XR stream: alpha plane does not match the image");
}

// Codestream header values jxrlib's own parser asserts on, writes past its tables for, or fails
// on half-way (leaking its decoder) are refused before it runs.
TEST_F(BadInput, CodestreamHeaderOutOfRange)
{
  // Each case replaces one bit field of an otherwise good gray stream and names the message
  // expected for it.
  struct Case
  {
    const char* name;
    std::size_t byte;  // from the signature
    std::uint8_t mask, value;
    const char* message;
  };
  // Byte 9: tiling, frequency mode, spatial transform (3), index table, overlap (2); byte 10:
  // short header, long word, windowing, trim, reserved, red-blue, premultiplied, alpha plane;
  // byte 11: output colour format, output bit depth.
  const Case cases[] = {
    {"overlap 3", 9, 0x03, 0x03, "overlap mode out of range"},
    {"alpha plane of a grey image", 10, 0x01, 0x01, "codestream alpha plane that its pixel format does not hold"},
    {"output colour format 9", 11, 0xF0, 0x90, "output colour format out of range"},
    {"output bit depth 12", 11, 0x0F, 0x0C, "output bit depth out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> m = gray;
    const std::size_t at = find(m, "WMPHOTO");
    ASSERT_NE(at, std::string::npos);
    // Clears only the field's bits before setting the new value, so neighbouring fields keep
    // theirs. With mask 0xF0 and value 0x90, a byte of 0x01 becomes 0x91: the colour format
    // changes and the bit depth does not.
    m[at + c.byte] = static_cast<char>((m[at + c.byte] & ~c.mask) | c.value);
    EXPECT_EQ(decodeFailure(m), std::string("damaged JPEG XR stream: ") + c.message);
  }
  // The planar alpha channel's own codestream may not claim an alpha plane.
  std::vector<char> alpha = rgba;
  const std::size_t plane = find(alpha, "WMPHOTO", find(alpha, "WMPHOTO") + 1);
  ASSERT_NE(plane, std::string::npos);
  // The lowest bit of byte 10 is the alpha plane flag, the same one the gray case sets. Here it is
  // set in the second codestream, which has its own check and message.
  alpha[plane + 10] = static_cast<char>(alpha[plane + 10] | 0x01);
  EXPECT_EQ(decodeFailure(alpha), "damaged JPEG XR stream: alpha plane with an alpha plane of its own");
}

}  // namespace
}  // namespace vorn
