// Raw voxel data to the planar image layout and back: regions of uncompressed blocks in files, memory
// buffers in any dimension order, and pixel-interleaved channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class QString;

namespace vorn {

class Kelp;
struct KelpInfo;
struct KelpRegion;

// A dimension order is five capital letters of X, Y, Z, C, T, the first varying fastest in the data.

// The region of the uncompressed image `info` stored from byte `offset` of `file` in
// `dimensionOrder` ("XYZCT", "XYCZT" or "CXYZT", case-sensitive), time points `timeStride` bytes
// apart (0: the info's timeByteNumber). One seek and read per largest contiguous run of the region
// (a time point, a channel range, a channel's z range, a plane's rows, or a row); "CXYZT" is read as
// packed pixels and de-interleaved one time point at a time.
// Throws "Invalid image region. Image info: '{}', region: '{}'" for a region that is invalid or not
// inside info, "Not supported dimension order: {}", "Could not open file {} for reading", "Expect {}
// bytes, only read {} bytes" when the file ends before the region does (checked before the result is
// allocated), and a ZException when the addressed bytes lie beyond the largest file position.
Kelp readRawBuffer(const QString& file, const KelpInfo& info, const QString& dimensionOrder, std::size_t offset,
                   const KelpRegion& region, std::size_t timeStride);

// The region of an image whose voxel (x, y, z, c, t) lies at offset + x*sx + y*sy + z*sz + c*sc + t*st
// of `file`, the five strides in `dimensionStrides` in the order x, y, z, c, t. Strides sorted
// ascending must each be at least the span of the dimensions below them, else "invalid
// dimensionStrides {} for image {}" (a stride of 0 always fails). Dense layouts of the three orders
// of readRawBuffer are read by it; any other layout is read in chunks of up to 16 MiB of consecutive
// file bytes that are gathered in memory, so voxels are read one at a time only when they lie that
// far apart. Throws as readRawBuffer.
Kelp readStridedImage(const QString& file, const KelpInfo& info, const std::vector<std::size_t>& dimensionStrides,
                      std::size_t offset, const KelpRegion& region);

// Fills the allocated `img` from `buffer`, which holds all of its voxels in `dimensionOrder`. With
// swapRB, channels 0 and 2 are exchanged (img needs at least three channels). Runs that are
// contiguous on both sides are copied whole. A bad order (size, letters, a letter twice) fails a check.
void readWithDimensionOrder(const std::uint8_t* buffer, const QString& dimensionOrder, Kelp& img, bool swapRB);

// Copies the pixel-interleaved voxels held in bufImg's blocks (voxel k of channel c of a time point at
// (k * numChannels + c) * bytesPerVoxel) into the planar channels of img. Both need the same extents
// and voxel type, more than one channel, and distinct blocks (check failures otherwise). With swapRB,
// img's channel 0 takes the packed channel 2 and channel 2 the packed channel 0 (at least three
// channels).
void deinterleaveChannels(const Kelp& bufImg, Kelp& img, bool swapRB);

// The same copy for a run of `voxels` packed pixels at src: channel c goes to dst + c *
// dstChannelStride, its voxels consecutive; swapRB as above. For decoders that deliver an image in
// bands of rows.
void deinterleavePixels(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t voxels, std::uint64_t channels,
                        std::uint64_t bytesPerVoxel, std::uint64_t dstChannelStride, bool swapRB);

// The reverse of deinterleaveChannels without channel exchange, for writers.
void interleaveChannels(const Kelp& img, Kelp& bufImg);

// The voxels of time point 0 of img pixel-interleaved, for an encoder: img's own block for one
// channel (planar is interleaved then), else `buffer`, made with img's info and filled by
// interleaveChannels. Valid while img and buffer live.
const std::uint8_t* interleavedPixels(const Kelp& img, Kelp& buffer);

}  // namespace vorn
