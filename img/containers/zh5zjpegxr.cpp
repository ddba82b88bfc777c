#include "img/containers/zh5zjpegxr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <glog/logging.h>
#include <hdf5.h>

#include "img/containers/zjpegxr.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"

namespace vorn {

namespace {

using u64 = std::uint64_t;

thread_local int t_qualityLogOff = 0;

// The refusal of an invalid quality, which JpegXRQualityLogOff keeps out of the log.
struct InvalidQuality
{};

struct ChunkGeometry
{
  u64 width = 0;
  u64 height = 0;
  u64 bytesPerVoxel = 0;
  u64 bytes = 0;  // width x height x bytesPerVoxel
};

ChunkGeometry chunkGeometry(std::size_t cd_nelmts, const unsigned int cd_values[])
{
  if (cd_nelmts < 4)
    throw ZException("not enough parameters");
  ChunkGeometry g{cd_values[3], cd_values[2], cd_values[1], 0};
  // Each factor is below 2^32: the product of the first two cannot overflow.
  const u64 voxels = g.width * g.height;
  if (g.bytesPerVoxel != 0 && voxels > UINT64_MAX / g.bytesPerVoxel)
    throw ZException("not enough data to compress");
  g.bytes = voxels * g.bytesPerVoxel;
  return g;
}

struct ScratchRelease
{
  void operator()(char* p) const noexcept { delete[] p; }
};

std::size_t encodeChunk(std::size_t cd_nelmts, const unsigned int cd_values[], std::size_t nbytes, void* buf)
{
  const ChunkGeometry g = chunkGeometry(cd_nelmts, cd_values);
  KelpWriteParameters params;
  params.jpegXRQuality = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(cd_values[0])));
  KelpInfo info(g.width, g.height, 1, 1, 1, g.bytesPerVoxel, VoxelFormat::Unsigned);
  // A stream of another size than the chunk would decode to a buffer of another size than HDF5's.
  if (nbytes < g.bytes)
    throw ZException("not enough data to compress");
  if (nbytes != g.bytes)
    throw ZException(fmt::format("chunk of {} bytes does not match the client values' {} x {}, {} bytes per voxel",
                                 nbytes, g.width, g.height, g.bytesPerVoxel));
  // The quality and voxel type are judged before any memory is taken.
  if (t_qualityLogOff > 0 && !(params.jpegXRQuality >= 0.01 && params.jpegXRQuality <= 1.0))
    throw InvalidQuality{};
  checkJpegXRWrite(info, params);
  Kelp chunk;
  chunk.wrapData(buf, info);
  std::unique_ptr<char[]> scratch(new char[g.bytes]);
  const std::size_t length = encodeJpegXR(chunk, params, scratch.get(), g.bytes);
  if (length > g.bytes)
    throw ZException("compression overflow");
  std::memcpy(buf, scratch.get(), length);
  return length;
}

struct H5Release
{
  void operator()(void* p) const noexcept { H5free_memory(p); }
};

std::size_t decodeChunk(std::size_t cd_nelmts, const unsigned int cd_values[], std::size_t nbytes,
                        std::size_t* buf_size, void** buf)
{
  const ChunkGeometry g = chunkGeometry(cd_nelmts, cd_values);
  const char* stream = static_cast<const char*>(*buf);
  KelpInfo info;
  readJpegXRInfo(stream, nbytes, info);
  // HDF5 takes whatever size is returned as the chunk's: a stream of another shape must not reach it.
  if (info.numChannels != 1 || info.width != g.width || info.height != g.height ||
      info.bytesPerVoxel != g.bytesPerVoxel)
    throw ZException(fmt::format("jpeg xr chunk of {} x {} x {} channels, {} bytes per voxel, does not match the "
                                 "dataset's chunk of {} x {}, {} bytes per voxel",
                                 info.width, info.height, info.numChannels, info.bytesPerVoxel, g.width, g.height,
                                 g.bytesPerVoxel));
  const std::size_t size = info.timeByteNumber();
  std::unique_ptr<void, H5Release> out(H5allocate_memory(size, false));
  if (!out)
    throw ZException("error calling H5allocate_memory");
  decodeJpegXR(stream, nbytes, static_cast<char*>(out.get()), size);
  H5free_memory(*buf);
  *buf = out.release();
  *buf_size = size;
  return size;
}

// The filter's client values on a dataset: as many as were given (at most four), and the values
// its chunks need (the quality kept, the type's size, the last two chunk extents); the latter are
// empty when the chunks are not 2-D at the end or do not fit the values.
struct ClientValues
{
  unsigned flags = 0;
  std::size_t count = 4;
  unsigned given[4] = {};
  std::optional<std::array<unsigned, 4>> needed;
};

std::optional<ClientValues> clientValues(hid_t dcpl, hid_t type)
{
  ClientValues v;
  if (H5Pget_filter_by_id2(dcpl, static_cast<H5Z_filter_t>(kJpegXRFilterId), &v.flags, &v.count, v.given, 0, nullptr,
                           nullptr) < 0)
    return std::nullopt;
  constexpr int kMaxRank = 32;
  hsize_t chunk[kMaxRank] = {};
  const int rank = H5Pget_chunk(dcpl, kMaxRank, chunk);
  const std::size_t bytes = H5Tget_size(type);
  if (rank >= 2 && bytes != 0 && bytes <= UINT32_MAX && chunk[rank - 2] <= UINT32_MAX && chunk[rank - 1] <= UINT32_MAX)
    v.needed = std::array<unsigned, 4>{v.given[0], static_cast<unsigned>(bytes), static_cast<unsigned>(chunk[rank - 2]),
                                       static_cast<unsigned>(chunk[rank - 1])};
  return v;
}

// HDF5's set_local callback at dataset creation: the client values' bytes per voxel, chunk height
// and chunk width become the dataset's own, the quality is kept. Client values without a quality
// are left as they are (encoding then refuses them).
herr_t setLocal(hid_t dcpl, hid_t type, hid_t) noexcept
{
  const std::optional<ClientValues> v = clientValues(dcpl, type);
  if (!v || !v->needed)
    return -1;
  if (v->count == 0)
    return 0;
  return H5Pmodify_filter(dcpl, static_cast<H5Z_filter_t>(kJpegXRFilterId), v->flags, 4, v->needed->data());
}

}  // namespace

JpegXRQualityLogOff::JpegXRQualityLogOff() noexcept
{
  ++t_qualityLogOff;
}

JpegXRQualityLogOff::~JpegXRQualityLogOff()
{
  --t_qualityLogOff;
}

int registerJpegXRFilter()
{
  static const H5Z_class2_t filterClass = {
    H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(kJpegXRFilterId), 1, 1, "HDF5 jpegxr filter", nullptr, &setLocal,
    &jpegxrFilter,
  };
  return H5Zregister(&filterClass);
}

static_assert(std::is_same_v<hid_t, std::int64_t>);

std::size_t jpegxrFilter(unsigned int flags, std::size_t cd_nelmts, const unsigned int cd_values[], std::size_t nbytes,
                         std::size_t* buf_size, void** buf)
{
  // No exception may cross HDF5's C frames.
  try {
    if (flags & H5Z_FLAG_REVERSE)
      return decodeChunk(cd_nelmts, cd_values, nbytes, buf_size, buf);
    return encodeChunk(cd_nelmts, cd_values, nbytes, *buf);
  } catch (const InvalidQuality&) {
  } catch (const std::exception& e) {
    LOG(ERROR) << e.what();
  } catch (...) {
    LOG(ERROR) << "jpegxr filter: unknown error";
  }
  return 0;
}

}  // namespace vorn
