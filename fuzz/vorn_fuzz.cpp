// libFuzzer target: what a vorn file can feed the reader. The first byte picks the parser: 0 the
// chunk listing (and the raw-read test of each dataset it lists), 1 a stored deflate chunk, 2 a stored
// JPEG XR chunk, each decoded into a 64 x 48 chunk of uint16 voxels, 4 a chunk stored through a
// filter pipeline of up to three filters (the next byte: their kinds, two bits each, and their
// count in the top two bits; then the chunk's filter mask) decoded likewise, and 3 the rest as the
// bytes of a .vorn file read through HDF5 (infos, and the image when it declares at most 256 MB): our checks of
// what HDF5 reads (links and storage naming other files, the object header of the image group's
// attributes, the heaps of the info's texts) and HDF5's own parsing of damaged files (but for the
// inputs of HDF5's own faults, fuzz/hdf5probe.h).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/hdf5probe.h"
#include "img/containers/kelphdf5.h"
#include "img/containers/zhdf5chunkcodec.h"
#include "img/containers/zhdf5chunks.h"
#include "img/core/zexception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0)
    return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const std::size_t n = size - 1;
  if (data[0] == 3) {
    const auto read = [&] { vorn::fuzz::readAll<vorn::KelpHDF5>(data + 1, n, "vorn"); };
    if (!vorn::fuzz::holdsHdf5Signature(data + 1, n) || !vorn::fuzz::diesInsideHdf5(read))
      read();
    return 0;
  }
  const vorn::KelpInfo chunk(64, 48, 1, 1, 1, 2, vorn::VoxelFormat::Unsigned);
  try {
    if (data[0] == 0) {
      const vorn::Hdf5ChunkListing listing = vorn::parseHdf5ChunkListing(std::string_view(bytes, n));
      for (const auto& [key, facts] : listing.datasets)
        vorn::rawReadable(facts, chunk, 64, 48);
    } else if (data[0] == 4) {
      if (n < 2)
        return 0;
      std::vector<vorn::ChunkFilter> filters;
      for (int i = 0; i < data[1] >> 6; ++i) {
        const auto kind = static_cast<vorn::ChunkFilter::Kind>(data[1] >> (2 * i) & 3);
        filters.push_back({kind, kind == vorn::ChunkFilter::Shuffle ? chunk.bytesPerVoxel : 0});
      }
      vorn::ChunkScratch scratch;
      vorn::decodePipelineChunk(bytes + 2, n - 2, filters, data[2], chunk, scratch);
    } else {
      std::vector<char> out(chunk.timeByteNumber());
      vorn::decodeChunk(bytes, n, data[0] == 2, chunk, out.data());
    }
  } catch (const vorn::ZException&) {
  }
  return 0;
}
