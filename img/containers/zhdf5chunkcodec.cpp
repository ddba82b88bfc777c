/*
 * Encodes raw image chunks into the bytes an HDF5 dataset stores and decodes them again, calling
 * zlib and the JPEG XR codec directly. chunkCoding settles the coder once from the write
 * parameters, and encodeChunk applies it to a chunk, falling back to the raw bytes when JPEG XR
 * cannot be used. decodeChunk undoes a single coder, while decodePipelineChunk undoes a list of
 * filters from last to first, alternating between two scratch buffers. Both check a JPEG XR
 * stream's shape, and hold deflate to the expected size, so that the output fits its buffer.
 */
#include "img/containers/zhdf5chunkcodec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "img/containers/zjpegxr.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"

namespace vorn {

namespace {

bool jpegXRVoxels(const KelpInfo& info)
{
  return info.voxelFormat == VoxelFormat::Unsigned && (info.bytesPerVoxel == 1 || info.bytesPerVoxel == 2);
}

// Succeeds only if the stream ends after exactly rawSize bytes; dst must have room for that many.
// The whole output is offered at once, so a single inflate call with Z_FINISH is enough.
void inflateExactly(const char* data, std::size_t size, char* dst, std::size_t rawSize)
{
  // zlib counts available bytes in uInt, so a larger size would be cut by the casts below.
  if (size > std::numeric_limits<uInt>::max() || rawSize > std::numeric_limits<uInt>::max())
    throw ZException(fmt::format("deflate chunk of {} bytes is too large", size));
  // Zeroing leaves the allocator fields null, which makes zlib use its default ones.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK)
    throw ZException("inflateInit failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(dst);
  stream.avail_out = static_cast<uInt>(rawSize);
  const int status = inflate(&stream, Z_FINISH);
  // The total and the message are copied before inflateEnd releases the stream's state.
  const uLong produced = stream.total_out;
  const std::string message = stream.msg ? stream.msg : "";
  inflateEnd(&stream);
  if (status == Z_STREAM_END && produced == rawSize)
    return;
  if (status == Z_STREAM_END)
    throw ZException(fmt::format("deflate chunk inflates to {} bytes, not {}", produced, rawSize));
  // A full output without the end of the stream means there is more data than expected. Input that
  // runs out early leaves room in the output and gets the general message below.
  if (status == Z_BUF_ERROR && stream.avail_out == 0)
    throw ZException(fmt::format("deflate chunk inflates to more than {} bytes", rawSize));
  throw ZException(fmt::format("inflate failed ({}){}{}", status, message.empty() ? "" : ": ", message));
}

// zlib's format cannot shrink data by more than about 1032:1; a stream shorter than its output
// over this ratio (plus its header) is damaged, and its output is not allocated.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// Counted in output bytes: a stream of 100 bytes may claim at most 1032 * 100 + 64 = 103264 bytes.
constexpr std::uint64_t kInflateSlack = 64;

constexpr std::size_t kChecksumBytes = 4;

// Called before decoding, because the output buffer is sized from chunkInfo and not from the
// stream.
void checkJpegXRStream(const char* data, std::size_t size, const KelpInfo& chunkInfo)
{
  KelpInfo stream;
  readJpegXRInfo(data, size, stream);
  if (stream.numChannels != 1 || stream.width != chunkInfo.width || stream.height != chunkInfo.height ||
      stream.bytesPerVoxel != chunkInfo.bytesPerVoxel || stream.voxelFormat != chunkInfo.voxelFormat)
    throw ZException(fmt::format("jpeg xr chunk of {} x {} x {} channels, {} bytes per voxel, does not match the "
                                 "stored chunk of {} x {}, {} bytes per voxel",
                                 stream.width, stream.height, stream.numChannels, stream.bytesPerVoxel, chunkInfo.width,
                                 chunkInfo.height, chunkInfo.bytesPerVoxel));
}

// HDF5's Fletcher-32: 16-bit big-endian words (an odd last byte as the high half of one) summed
// in blocks of 360, both sums folded to 16 bits.
std::uint32_t fletcher32(const unsigned char* data, std::size_t length)
{
  // The bytes 01 02 03 04 are the words 0x0102 and 0x0304: sum1 ends at 0x0406, sum2 at 0x0102 +
  // 0x0406 = 0x0508, and the result is 0x05080406.
  std::uint32_t sum1 = 0;
  std::uint32_t sum2 = 0;
  for (std::size_t words = length / 2; words > 0;) {
    // Folding after at most 360 words keeps sum2 within 32 bits: 360 words of 0xffff add 65535 *
    // 64980 = 4258464300 to it, a little below 2^32 = 4294967296.
    const std::size_t block = std::min<std::size_t>(words, 360);
    words -= block;
    for (std::size_t i = 0; i < block; ++i, data += 2) {
      sum1 += (std::uint32_t(data[0]) << 8) | std::uint32_t(data[1]);
      sum2 += sum1;
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  }
  if (length % 2 != 0) {
    sum1 += std::uint32_t(data[0]) << 8;
    sum2 += sum1;
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  }
  // One fold can leave a carry: 0x1ffff becomes 0x10000, and the second fold makes it 1. Otherwise
  // sum1 would spill into the half that holds sum2.
  sum1 = (sum1 & 0xffff) + (sum1 >> 16);
  sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  return (sum2 << 16) | sum1;
}

// The checksum at the end of the n bytes, stored little-endian; HDF5 before 1.6.3 stored it with
// the bytes of each half swapped, which it still accepts.
void checkFletcher32(const char* data, std::size_t n)
{
  // Must come before the subtraction, which would wrap for fewer than four bytes.
  if (n < kChecksumBytes)
    throw ZException(fmt::format("fletcher32 chunk of {} bytes holds no checksum", n));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const std::size_t length = n - kChecksumBytes;
  const std::uint32_t stored = std::uint32_t(bytes[length]) | (std::uint32_t(bytes[length + 1]) << 8) |
                               (std::uint32_t(bytes[length + 2]) << 16) | (std::uint32_t(bytes[length + 3]) << 24);
  const std::uint32_t sum = fletcher32(bytes, length);
  // A sum of 0x05080406 is also accepted when stored as 0x08050604.
  const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
  if (stored != sum && stored != swapped)
    throw ZException("data error detected by the fletcher32 checksum");
}

// HDF5's shuffle undone: byte b of element i was stored at b * count + i; the bytes past the last
// whole element stay in place; 1-byte elements and a single element are stored as they are.
void unshuffle(const char* src, std::size_t n, std::uint64_t elementSize, char* dst)
{
  if (elementSize == 0)
    throw ZException("shuffle of 0-byte elements");
  // With 7 bytes and 2-byte elements, count is 3: a0 a1 a2 b0 b1 b2 x becomes a0 b0 a1 b1 a2 b2 x,
  // the last byte being copied after the loop. src and dst must not overlap.
  const std::size_t count = n / elementSize;
  if (elementSize <= 1 || count <= 1) {
    std::memcpy(dst, src, n);
    return;
  }
  for (std::size_t b = 0; b < elementSize; ++b) {
    const char* from = src + b * count;
    for (std::size_t i = 0; i < count; ++i)
      dst[i * elementSize + b] = from[i];
  }
  const std::size_t whole = count * elementSize;
  std::memcpy(dst + whole, src + whole, n - whole);
}

}  // namespace

// Any compression other than JPEGXR ends up as deflate at the zlib level. Voxels that JPEG XR
// cannot take are refused here, before a chunk is encoded.
ChunkCoding chunkCoding(const KelpInfo& info, const KelpWriteParameters& params)
{
  ChunkCoding coding;
  coding.zlibLevel = zlibLevel(params);
  if (params.compression != Compression::JPEGXR)
    return coding;
  if (!jpegXRVoxels(info))
    throw ZException("image can not be compressed with jpegxr");
  coding.jpegXR = true;
  coding.jpegXRQuality = static_cast<float>(params.jpegXRQuality);
  // The encoder judges the quality the filter would see: the 32-bit float widened again.
  const double quality = coding.jpegXRQuality;
  // Rounding to float counts at the edge: 0.01 becomes about 0.0099999998 and is not usable. NaN
  // fails both comparisons. Such a quality does not throw; encodeChunk then stores the chunks raw.
  coding.jpegXRUsable = quality >= 0.01 && quality <= 1.0;
  return coding;
}

// Takes ownership of the chunk so that the fallback can hand the same buffer back without a copy.
EncodedChunk encodeChunk(std::unique_ptr<char[]> chunk, const KelpInfo& chunkInfo, const ChunkCoding& coding)
{
  const std::size_t rawSize = chunkInfo.timeByteNumber();
  EncodedChunk encoded;
  if (!coding.jpegXR) {
    // compressBound gives the worst case, so the buffer may be larger than the raw chunk.
    // compress2 reads size as the capacity and replaces it with the length written.
    uLongf size = compressBound(static_cast<uLong>(rawSize));
    encoded.data.reset(new char[size]);
    const int status =
      compress2(reinterpret_cast<Bytef*>(encoded.data.get()), &size, reinterpret_cast<const Bytef*>(chunk.get()),
                static_cast<uLong>(rawSize), coding.zlibLevel);
    if (status != Z_OK)
      throw ZException(fmt::format("deflate at level {} failed ({})", coding.zlibLevel, status));
    encoded.size = size;
    return encoded;
  }
  if (coding.jpegXRUsable) {
    try {
      Kelp img;
      img.wrapData(chunk.get(), chunkInfo);
      // The filter's parameters: the defaults (compression AUTO) with the stored quality.
      KelpWriteParameters params;
      params.jpegXRQuality = coding.jpegXRQuality;
      std::unique_ptr<char[]> stream(new char[rawSize]);
      encoded.size = encodeJpegXR(img, params, stream.get(), rawSize);
      encoded.data = std::move(stream);
      return encoded;
    } catch (const ZException& e) {
      // Only a failed attempt leaves a message; an unusable quality reaches the fallback with no
      // error set.
      encoded.error = e.what();
    }
  }
  encoded.data = std::move(chunk);
  encoded.size = rawSize;
  // Bit 0 says that the first filter was not applied, the same meaning decodePipelineChunk gives
  // the mask.
  encoded.filterMask = 1;
  return encoded;
}

// dst must hold the raw size of the chunk. There is no filter mask here, so a chunk that
// encodeChunk left raw must not be passed in.
void decodeChunk(const char* data, std::size_t size, bool jpegXR, const KelpInfo& chunkInfo, char* dst)
{
  const std::size_t rawSize = chunkInfo.timeByteNumber();
  if (!jpegXR) {
    inflateExactly(data, size, dst, rawSize);
    return;
  }
  checkJpegXRStream(data, size, chunkInfo);
  decodeJpegXR(data, size, dst, rawSize);
}

char* ChunkScratch::buffer(int i, std::size_t size)
{
  if (sizes[i] < size) {
    // The old buffer is freed first so that both are never held together. Growing therefore loses
    // the contents and invalidates pointers handed out earlier for this index.
    buffers[i].reset();
    buffers[i].reset(new char[size]);
    sizes[i] = size;
  }
  return buffers[i].get();
}

// The result points into data when no filter had to move bytes, and into scratch otherwise, so it
// is good only while data lives and until scratch is used again.
const char* decodePipelineChunk(const char* data, std::size_t size, const std::vector<ChunkFilter>& filters,
                                std::uint32_t filterMask, const KelpInfo& chunkInfo, ChunkScratch& scratch)
{
  const std::size_t rawSize = chunkInfo.timeByteNumber();
  // A set bit i means that filter i was skipped for this chunk. The mask has 32 bits, so later
  // filters count as applied, and the shift stays in range.
  const auto active = [&](std::size_t i) { return i >= 32 || (filterMask >> i & 1) == 0; };
  // The coder's output: the raw chunk and the checksums appended before it was applied.
  std::size_t coderOutput = rawSize;
  bool coderSeen = false;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (!active(i))
      continue;
    const bool coder = filters[i].kind == ChunkFilter::Deflate || filters[i].kind == ChunkFilter::JpegXR;
    if (coder && coderSeen)
      throw ZException("the chunk's filters hold more than one compression");
    coderSeen = coderSeen || coder;
    // For a raw chunk of 1000 bytes, a checksum before deflate makes the coder's output 1004
    // bytes. One after deflate covers the compressed bytes and leaves it at 1000.
    if (filters[i].kind == ChunkFilter::Fletcher32 && !coderSeen)
      coderOutput += kChecksumBytes;
  }
  // Without a coder the stored length is known in advance, since shuffle keeps it and a checksum
  // adds 4 bytes.
  if (!coderSeen && size != coderOutput)
    throw ZException(fmt::format("chunk of {} stored bytes does not hold the {} bytes of the chunk{}", size, rawSize,
                                 coderOutput != rawSize ? " and its checksums" : ""));
  const char* in = data;
  std::size_t n = size;
  int next = 0;
  // Filters are undone in the reverse of the order they were applied; the decrement inside the
  // condition lets the unsigned index stop after 0.
  for (std::size_t i = filters.size(); i-- > 0;) {
    if (!active(i))
      continue;
    const ChunkFilter& f = filters[i];
    if (f.kind == ChunkFilter::Fletcher32) {
      // Only the length changes: the checked bytes stay where they are.
      checkFletcher32(in, n);
      n -= kChecksumBytes;
      continue;
    }
    char* out = nullptr;
    std::size_t produced = n;
    if (f.kind == ChunkFilter::Shuffle) {
      out = scratch.buffer(next, n);
      unshuffle(in, n, f.elementSize, out);
    } else if (f.kind == ChunkFilter::Deflate) {
      if (coderOutput > kMaxInflateRatio * n + kInflateSlack)
        throw ZException(fmt::format("deflate chunk of {} bytes cannot inflate to {} bytes", n, coderOutput));
      out = scratch.buffer(next, coderOutput);
      inflateExactly(in, n, out, coderOutput);
      produced = coderOutput;
    } else {
      // The decoder yields exactly the voxels, so there is no place for a checksum appended before
      // the coder ran.
      if (coderOutput != rawSize)
        throw ZException("a jpeg xr chunk cannot hold a checksum");
      checkJpegXRStream(in, n, chunkInfo);
      out = scratch.buffer(next, rawSize);
      decodeJpegXR(in, n, out, rawSize);
      produced = rawSize;
    }
    in = out;
    n = produced;
    // The buffer just written is the next input, so the next output goes to the other one. A
    // checksum step skips this because it writes nothing.
    next = 1 - next;
  }
  if (n != rawSize)
    throw ZException(fmt::format("chunk decodes to {} bytes, not {}", n, rawSize));
  return in;
}

}  // namespace vorn
