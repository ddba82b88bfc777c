/*
 * Checks encoding and decoding of single stored chunks, all measured against the 6144 bytes of
 * kChunk. Helpers make the stored bytes: one runs a fixed byte pattern through encodeChunk,
 * another calls zlib directly so that a stream can inflate to a wrong length on purpose. The tests
 * hand these bytes to decodeChunk or decodePipelineChunk, then compare either the decoded voxels
 * or the text of the ZException. Encoder and decoder share the pattern, so a change to it also
 * touches the error bound of the JPEG XR round trip.
 */
#include "img/containers/zhdf5chunkcodec.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "img/core/zexception.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

// The stored chunk of the cases: 64 x 48 uint16 voxels, 6144 bytes.
const KelpInfo kChunk(64, 48, 1, 1, 1, 2, VoxelFormat::Unsigned);

// A repeatable pattern that changes slowly, so both codecs can shrink it. Bytes run from 0 to 96,
// plus 3 at even positions: byte 0 is 3, byte 1 is 0. The largest is 99, which still fits a signed
// char.
std::vector<char> smoothBytes(const KelpInfo& info)
{
  std::vector<char> bytes(info.timeByteNumber());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i / 7) % 97 + (i % 2 ? 0 : 3));
  return bytes;
}

std::vector<char> stored(const KelpInfo& info, const ChunkCoding& coding)
{
  // encodeChunk takes ownership of the buffer it is given, so the pattern is copied into an array
  // of its own.
  std::vector<char> raw = smoothBytes(info);
  std::unique_ptr<char[]> chunk(new char[raw.size()]);
  std::memcpy(chunk.get(), raw.data(), raw.size());
  EncodedChunk e = encodeChunk(std::move(chunk), info, coding);
  // A mask other than 0 would mean a filter was skipped, and the cases below would then decode raw
  // bytes instead of a stream. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  EXPECT_EQ(e.filterMask, 0u) << e.error;
  return std::vector<char>(e.data.get(), e.data.get() + e.size);
}

// A zlib stream that inflates to exactly rawBytes bytes, each of value 5. With 6143 or 6145 it
// misses the chunk by one byte either way.
std::vector<char> deflated(std::size_t rawBytes)
{
  std::vector<char> raw(rawBytes, 5);
  // Goes in as the capacity of the output and comes back from compress2 as the length written,
  // which the resize below relies on.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<char> out(size);
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  out.resize(size);
  return out;
}

ChunkCoding jpegXR()
{
  ChunkCoding coding;
  coding.jpegXR = true;
  coding.jpegXRQuality = 0.9f;
  return coding;
}

// Stored bytes that a file may hold for the chunk but that must not fill it: decoding fails naming
// the fault, and never writes past the chunk (the sanitizer builds see that).
struct BadChunk
{
  const char* name;
  // A function, so the stream is built while its case runs and a failed check in stored() is
  // reported against that case.
  std::function<std::vector<char>()> bytes;
  bool jpegXR;
  // Part of the expected message. An empty text accepts any ZException, for streams whose exact
  // complaint is left open.
  const char* fault;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BadChunk& c, std::ostream* os)
{
  *os << c.name;
}

class BadChunks : public ::testing::TestWithParam<BadChunk>
{};

TEST_P(BadChunks, FailNamingTheFault)
{
  const std::vector<char> bytes = GetParam().bytes();
  // The last 64 bytes are a guard: decoding may fill the first 6144, and the 'g's behind them must
  // survive.
  std::vector<char> out(kChunk.timeByteNumber() + 64, 'g');
  try {
    decodeChunk(bytes.data(), bytes.size(), GetParam().jpegXR, kChunk, out.data());
    // Records a failure without throwing, so the handler below does not swallow it.
    ADD_FAILURE() << "decoded";
  } catch (const ZException& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().fault));
  }
  EXPECT_EQ(std::string(out.end() - 64, out.end()), std::string(64, 'g'));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, BadChunks,
  ::testing::Values(
    BadChunk{ "DeflateShort", [] { return deflated(6143); }, false, "inflates to 6143 bytes, not 6144" },
    BadChunk{ "DeflateLong", [] { return deflated(6145); }, false, "inflates to more than 6144 bytes" },
    BadChunk{ "DeflateCut", [] { auto d = deflated(6144); d.resize(d.size() / 2); return d; }, false, "inflate failed" },
    BadChunk{ "DeflateGarbage", [] { return std::vector<char>(100, 'x'); }, false, "inflate failed" },
    BadChunk{ "DeflateEmpty", [] { return std::vector<char>(); }, false, "inflate failed" },
    BadChunk{ "JpegXRNarrower", [] { return stored(KelpInfo(32, 48, 1, 1, 1, 2, VoxelFormat::Unsigned), jpegXR()); },
              true, "jpeg xr chunk of 32 x 48 x 1 channels, 2 bytes per voxel, does not match the stored chunk of 64 x 48" },
    BadChunk{ "JpegXRTaller", [] { return stored(KelpInfo(64, 96, 1, 1, 1, 2, VoxelFormat::Unsigned), jpegXR()); },
              true, "jpeg xr chunk of 64 x 96" },
    BadChunk{ "JpegXR8Bit", [] { return stored(KelpInfo(64, 48, 1, 1, 1, 1, VoxelFormat::Unsigned), jpegXR()); },
              true, "1 bytes per voxel, does not match" },
    BadChunk{ "JpegXRCut", [] { auto d = stored(kChunk, jpegXR()); d.resize(d.size() / 2); return d; }, true, "" },
    BadChunk{ "JpegXRDeflate", [] { return deflated(6144); }, true, "" }),
  [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// What encodeChunk stores decodes to the chunk: deflate exactly, JPEG XR close to it.
TEST(Hdf5ChunkCodec, StoredChunksDecodeToTheChunk)
{
  const std::vector<char> raw = smoothBytes(kChunk);
  std::vector<char> out(raw.size());
  const std::vector<char> d = stored(kChunk, ChunkCoding{});
  decodeChunk(d.data(), d.size(), false, kChunk, out.data());
  EXPECT_EQ(out, raw);

  const std::vector<char> j = stored(kChunk, jpegXR());
  EXPECT_LT(j.size(), raw.size());
  decodeChunk(j.data(), j.size(), true, kChunk, out.data());
  // Compared as 16-bit voxels, since a small change of a voxel can change its low byte a lot.
  const auto* a = reinterpret_cast<const std::uint16_t*>(raw.data());
  const auto* b = reinterpret_cast<const std::uint16_t*>(out.data());
  double error = 0;
  for (std::size_t i = 0; i < kChunk.timeVoxelNumber(); ++i)
    error += std::abs(double(a[i]) - double(b[i]));
  // The mean error must stay below 500. On a little-endian machine the pattern's largest voxel is
  // 96 * 256 + 99 = 24675, so this is about 2 percent of the range.
  EXPECT_LT(error / double(kChunk.timeVoxelNumber()), 0.02 * 25000);
}

// Pipelines that no chunk can satisfy, and masks that leave a pipeline that can: checked from
// the filters and the stored size before any output is made. (h5py's pipelines against h5py:
// tests/python/test_kelphdf5.py.)
TEST(Hdf5ChunkCodec, PipelinesDecodeOnlyToTheChunk)
{
  using F = ChunkFilter;
  const std::vector<char> d = stored(kChunk, ChunkCoding{});
  struct Case
  {
    const char* name;
    std::vector<ChunkFilter> filters;
    // Bit i set means filter i was skipped for this chunk: 2 skips the second filter, 3 skips both
    // of the first two.
    std::uint32_t mask;
    std::vector<char> bytes;
    const char* fault;  // empty: decodes to the chunk
  };
  const std::vector<Case> cases = {
    {"TwoCompressions", {{F::Deflate}, {F::JpegXR}}, 0, d, "more than one compression"},
    {"SecondCompressionSkipped", {{F::Deflate}, {F::Deflate}}, 2, d, ""},
    {"JpegXRWithChecksum", {{F::Fletcher32}, {F::JpegXR}}, 0, stored(kChunk, jpegXR()), "cannot hold a checksum"},
    {"ChecksumOfThreeBytes", {{F::Deflate}, {F::Fletcher32}}, 0, std::vector<char>(3), "holds no checksum"},
    {"ShuffleOfNoElements", {{F::Shuffle, 0}}, 0, smoothBytes(kChunk), "shuffle of 0-byte elements"},
    {"AllSkipped", {{F::Shuffle, 2}, {F::Deflate}}, 3, smoothBytes(kChunk), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so output left by an earlier case cannot pass for this one's.
    ChunkScratch scratch;
    try {
      const char* out = decodePipelineChunk(c.bytes.data(), c.bytes.size(), c.filters, c.mask, kChunk, scratch);
      // Reaching this point is right only for a case that names no fault.
      EXPECT_STREQ(c.fault, "");
      EXPECT_EQ(std::vector<char>(out, out + kChunk.timeByteNumber()), smoothBytes(kChunk));
    } catch (const ZException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.fault));
      // Needed because the empty text is a substring of every message: without it, a case that
      // should decode would pass when it throws.
      EXPECT_STRNE(c.fault, "");
    }
  }
}

}  // namespace
}  // namespace vorn
