#include "img/containers/zhdf5chunkcodec.h"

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

void inflateExactly(const char* data, std::size_t size, char* dst, std::size_t rawSize)
{
  if (size > std::numeric_limits<uInt>::max() || rawSize > std::numeric_limits<uInt>::max())
    throw ZException(fmt::format("deflate chunk of {} bytes is too large", size));
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK)
    throw ZException("inflateInit failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(dst);
  stream.avail_out = static_cast<uInt>(rawSize);
  const int status = inflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  const std::string message = stream.msg ? stream.msg : "";
  inflateEnd(&stream);
  if (status == Z_STREAM_END && produced == rawSize)
    return;
  if (status == Z_STREAM_END)
    throw ZException(fmt::format("deflate chunk inflates to {} bytes, not {}", produced, rawSize));
  if (status == Z_BUF_ERROR && stream.avail_out == 0)
    throw ZException(fmt::format("deflate chunk inflates to more than {} bytes", rawSize));
  throw ZException(fmt::format("inflate failed ({}){}{}", status, message.empty() ? "" : ": ", message));
}

}  // namespace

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
  coding.jpegXRUsable = quality >= 0.01 && quality <= 1.0;
  return coding;
}

EncodedChunk encodeChunk(std::unique_ptr<char[]> chunk, const KelpInfo& chunkInfo, const ChunkCoding& coding)
{
  const std::size_t rawSize = chunkInfo.timeByteNumber();
  EncodedChunk encoded;
  if (!coding.jpegXR) {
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
      encoded.error = e.what();
    }
  }
  encoded.data = std::move(chunk);
  encoded.size = rawSize;
  encoded.filterMask = 1;
  return encoded;
}

void decodeChunk(const char* data, std::size_t size, bool jpegXR, const KelpInfo& chunkInfo, char* dst)
{
  const std::size_t rawSize = chunkInfo.timeByteNumber();
  if (!jpegXR) {
    inflateExactly(data, size, dst, rawSize);
    return;
  }
  KelpInfo stream;
  readJpegXRInfo(data, size, stream);
  if (stream.numChannels != 1 || stream.width != chunkInfo.width || stream.height != chunkInfo.height ||
      stream.bytesPerVoxel != chunkInfo.bytesPerVoxel || stream.voxelFormat != chunkInfo.voxelFormat)
    throw ZException(fmt::format("jpeg xr chunk of {} x {} x {} channels, {} bytes per voxel, does not match the "
                                 "stored chunk of {} x {}, {} bytes per voxel",
                                 stream.width, stream.height, stream.numChannels, stream.bytesPerVoxel, chunkInfo.width,
                                 chunkInfo.height, chunkInfo.bytesPerVoxel));
  decodeJpegXR(data, size, dst, rawSize);
}

}  // namespace vorn
