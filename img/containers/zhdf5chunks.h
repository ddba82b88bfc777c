// Where the chunks of a vorn file lie: the parser of the verbose, recursive address listing of
// HDF5's lister (h5ls -v -a -r), the chunk records and dataset facts it yields, and the test that
// says which datasets a reader may decode from those records without the HDF5 library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "img/core/kelpenums.h"
#include "img/core/kelpinfo.h"

namespace vorn {

// Edge of the stored chunks and of the reader's sub-blocks.
inline constexpr std::uint64_t kVornChunkSize = 512;

// A chunk: its column and row offset in its level dataset, plane, channel, time point and the
// level's factor (1 for "Data").
struct Hdf5ChunkKey
{
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t z = 0;
  std::uint64_t c = 0;
  std::uint64_t t = 0;
  std::uint64_t f = 1;

  friend bool operator==(const Hdf5ChunkKey&, const Hdf5ChunkKey&) = default;
};

// A plane dataset of a level: time point, channel, plane, factor.
struct Hdf5DatasetKey
{
  std::uint64_t t = 0;
  std::uint64_t c = 0;
  std::uint64_t z = 0;
  std::uint64_t f = 1;

  friend bool operator==(const Hdf5DatasetKey&, const Hdf5DatasetKey&) = default;
};

struct Hdf5KeyHash
{
  std::size_t operator()(const Hdf5ChunkKey& k) const noexcept;
  std::size_t operator()(const Hdf5DatasetKey& k) const noexcept;
};

// A stored chunk. Offset 0 with length 0 stands for a chunk that is not stored.
struct KelpHDF5Tile
{
  std::uint64_t offset = 0;                     // byte address of the chunk's data in the file
  std::uint64_t length = 0;                     // stored bytes
  bool filtered = true;                         // the dataset's one filter was applied (filter mask bit 0 clear)
  Compression compression = Compression::AUTO;  // JPEGXR, or AUTO for deflate

  bool missing() const noexcept { return offset == 0 && length == 0; }
  friend bool operator==(const KelpHDF5Tile&, const KelpHDF5Tile&) = default;
};

// What the listing says of a plane dataset.
struct Hdf5DatasetFacts
{
  std::vector<std::uint64_t> dims;              // current extents, rows first; empty when unreadable
  std::vector<std::uint64_t> chunkDims;         // chunk extents, rows first; empty when not chunked
  std::string type;                             // the text of its "Type:" line
  std::uint64_t filters = 0;                    // entries of its filter pipeline
  Compression compression = Compression::NONE;  // of the first filter: JPEGXR, AUTO (deflate) or NONE
  bool otherFilter = false;                     // a filter that is neither deflate (1) nor JPEG XR (488)
  std::uint64_t chunks = 0;                     // chunk lines listed
};

using Hdf5ChunkMap = boost::unordered_flat_map<Hdf5ChunkKey, KelpHDF5Tile, Hdf5KeyHash>;
using Hdf5DatasetMap = boost::unordered_flat_map<Hdf5DatasetKey, Hdf5DatasetFacts, Hdf5KeyHash>;

// The chunk map with the facts of every dataset it came from. Both are empty when the listing was
// not available or not usable.
struct Hdf5ChunkListing
{
  Hdf5ChunkMap chunks;
  Hdf5DatasetMap datasets;

  bool empty() const noexcept { return datasets.empty(); }
};

// Parses the lister's standard output, lines split at line feeds (a carriage return before one is
// dropped), each matched whole. A line naming "/Img/TimePoint{t}/Channel{c}/Z{z}/Data" or
// ".../DownsampledBy{f}Data" as a dataset starts that dataset's facts (filters, chunk shape, type)
// and chunk table; any other object line ("/..." at the start) ends it, and chunk lines of other
// objects are skipped. A chunk record is filtered when its flags' bit 0 is clear and its dataset
// has a filter. Returns an empty listing, with "parse hdf5 chunk error: " and the line logged at
// ERROR, for a chunk line before any object line or a dataset or chunk listed twice. Numbers that
// do not convert throw parseUnsignedInteger's ZException (img/core/zfileutils.h).
Hdf5ChunkListing parseHdf5ChunkListing(std::string_view output);

// The texts the lister prints on the "Type:" line of a dataset stored in the little-endian
// standard type of the info's voxel type (on a little-endian machine the native names).
std::vector<std::string> littleEndianTypeNames(const KelpInfo& info);

// Whether the chunks of a dataset listed with `facts` can be decoded from their records alone for
// a level of levelWidth x levelHeight voxels of the info's type: its extents are the level's, its
// chunks min(512, extent) wide and high, its type the voxel type in little-endian order, and its
// pipeline empty or one deflate or (for Unsigned 1- and 2-byte voxels) one JPEG XR filter.
bool rawReadable(const Hdf5DatasetFacts& facts, const KelpInfo& info, std::uint64_t levelWidth,
                 std::uint64_t levelHeight);

}  // namespace vorn
