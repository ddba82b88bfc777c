// The bytes of one stored chunk of a vorn plane dataset, made and read without the HDF5 library:
// exactly what HDF5's deflate filter or the JPEG XR filter (zh5zjpegxr.h) store for a chunk, so
// chunks can be encoded on many threads and written with HDF5's direct chunk write, and read back
// from their file offsets on many threads. No call keeps state; all may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "img/core/kelpinfo.h"
#include "img/core/kelpwriteparameters.h"

namespace vorn {

// The stored form of a chunk and its HDF5 filter mask (bit 0 set: the pipeline's one filter was
// skipped and the bytes are the raw chunk).
struct EncodedChunk
{
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::uint32_t filterMask = 0;
  std::string error;  // why an optional filter was skipped, else empty
};

// How the chunks of one dataset are stored: deflate at `zlibLevel`, or JPEG XR at `jpegXRQuality`
// (the value the filter's client values hold, a 32-bit float); with jpegXRUsable false every chunk
// is stored raw, as the filter would for a quality it refuses.
struct ChunkCoding
{
  bool jpegXR = false;
  bool jpegXRUsable = true;
  int zlibLevel = 6;
  float jpegXRQuality = 0.8f;
};

// The coding the plane datasets of a write use. Throws "image can not be compressed with jpegxr"
// for JPEGXR compression of other than Unsigned 1- or 2-byte voxels.
ChunkCoding chunkCoding(const KelpInfo& info, const KelpWriteParameters& params);

// Encodes the chunk of chunkInfo's width x height one-channel voxels held at `chunk` (its byte
// count, the raw chunk size B). Deflate as HDF5's filter does (zlib's compress2 at the level into
// compressBound(B) bytes); JPEG XR with the filter's parameters into at most B bytes, a chunk that
// does not fit (or any codec failure) stored raw with mask 1 and the failure in `error`. `chunk`
// may be taken over as the raw stored bytes, so the caller passes ownership. Throws for a deflate
// failure (an invalid level).
EncodedChunk encodeChunk(std::unique_ptr<char[]> chunk, const KelpInfo& chunkInfo, const ChunkCoding& coding);

// Decodes the `size` stored bytes of a filtered chunk into dst, which holds the raw chunk of
// chunkInfo (one channel): JPEG XR when jpegXR, else a zlib stream that must inflate to exactly the
// raw size. A JPEG XR stream must be one channel of chunkInfo's width, height and voxel type.
// Throws ZException naming the fault.
void decodeChunk(const char* data, std::size_t size, bool jpegXR, const KelpInfo& chunkInfo, char* dst);

// A filter of a dataset's pipeline that decodePipelineChunk undoes.
struct ChunkFilter
{
  enum Kind
  {
    Deflate,
    Shuffle,
    Fletcher32,
    JpegXR
  };
  Kind kind = Deflate;
  std::uint64_t elementSize = 0;  // Shuffle: the bytes per element it interleaved
};

// Scratch memory of decodePipelineChunk, kept between the calls of one thread.
struct ChunkScratch
{
  // At least `size` bytes of buffer i, uninitialised.
  char* buffer(int i, std::size_t size);

  std::unique_ptr<char[]> buffers[2];
  std::size_t sizes[2] = {0, 0};
};

// Decodes the `size` stored bytes of a chunk written through `filters` (in pipeline order: the
// first applied on writing is the last undone) and returns the raw chunk of chunkInfo (one channel;
// its voxel type is the file's), held in `scratch` or at `data`: each filter whose bit in
// filterMask is clear is undone, the last first. At most one filter is Deflate or JpegXR; it must
// decode to exactly the raw chunk plus the 4-byte checksums of the active Fletcher32 filters before
// it, and the whole to exactly the raw chunk. Memory is sized only from checked sizes: a deflate
// stream must be long enough to inflate to its output at zlib's highest ratio, a JPEG XR stream's
// header must give the chunk. Throws ZException naming the fault (an output of another size, a
// checksum that differs, a stream of another shape).
const char* decodePipelineChunk(const char* data, std::size_t size, const std::vector<ChunkFilter>& filters,
                                std::uint32_t filterMask, const KelpInfo& chunkInfo, ChunkScratch& scratch);

}  // namespace vorn
