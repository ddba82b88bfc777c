// The HDF5 filter that stores the chunks of 2-D datasets of Unsigned 1- or 2-byte voxels as JPEG XR
// streams: filter id 488, "HDF5 jpegxr filter", four client values (the quality as the bits of a
// 32-bit float, bytes per voxel, chunk height, chunk width). Writers append it as optional, so a
// chunk that cannot be encoded is stored as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

inline constexpr int kJpegXRFilterId = 488;

// Registers the filter with HDF5 (H5Zregister) and returns HDF5's result (negative on failure).
// At dataset creation the filter writes the dataset's bytes per voxel and chunk extents into its
// client values (the quality stays the client's), so that every chunk is a stream of its own size.
// The caller holds hdf5Mutex (img/io/zhdf5.h).
int registerJpegXRFilter();

// HDF5's filter callback. Without H5Z_FLAG_REVERSE in flags it encodes the chunk at *buf (nbytes
// valid bytes) in place and returns the stream's length; with it, it decodes the stream into a
// buffer from HDF5's allocator that replaces *buf (and *buf_size) and returns the chunk's size. A
// chunk to encode must be exactly the client values' width x height x bytes per voxel, and a
// decoded stream one channel of that width, height and bytes per voxel.
// Every failure is logged at ERROR and returns 0, with whatever the call took from HDF5 given back;
// nothing is thrown.
// While one lives, encoding on this thread stores a chunk unfiltered without logging when the
// quality is outside [0.01, 1] (a writer that knows it warns once for the whole write). Nests.
class JpegXRQualityLogOff
{
public:
  JpegXRQualityLogOff() noexcept;
  ~JpegXRQualityLogOff();
  JpegXRQualityLogOff(const JpegXRQualityLogOff&) = delete;
  JpegXRQualityLogOff& operator=(const JpegXRQualityLogOff&) = delete;
};

std::size_t jpegxrFilter(unsigned int flags, std::size_t cd_nelmts, const unsigned int cd_values[], std::size_t nbytes,
                         std::size_t* buf_size, void** buf);

}  // namespace vorn
