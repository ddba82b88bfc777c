#include "img/containers/zhdf5plane.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/arith/zsaturateoperation.h"
#include "img/containers/zh5zjpegxr.h"
#include "img/containers/zhdf5chunks.h"
#include "img/core/kelp.h"
#include "img/core/voxeltype.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zparallel.h"

namespace vorn {

namespace {

// Raw chunk bytes encoded per batch: bounds the memory of a plane write by this, whatever the
// plane's size.
constexpr std::uint64_t kEncodeBatchBytes = std::uint64_t(256) << 20;

// Levels beyond this many would need factors past 2^64.
constexpr std::uint64_t kMaxLevels = 64;

struct VoxelTypes
{
  hid_t file;
  hid_t memory;
};

VoxelTypes voxelTypes(const KelpInfo& info)
{
  checkVoxelType(info);
  const std::uint64_t b = info.bytesPerVoxel;
  switch (info.voxelFormat) {
    case VoxelFormat::Unsigned:
      return b == 1   ? VoxelTypes{H5T_STD_U8LE, H5T_NATIVE_UINT8}
             : b == 2 ? VoxelTypes{H5T_STD_U16LE, H5T_NATIVE_UINT16}
             : b == 4 ? VoxelTypes{H5T_STD_U32LE, H5T_NATIVE_UINT32}
                      : VoxelTypes{H5T_STD_U64LE, H5T_NATIVE_UINT64};
    case VoxelFormat::Signed:
      return b == 1   ? VoxelTypes{H5T_STD_I8LE, H5T_NATIVE_INT8}
             : b == 2 ? VoxelTypes{H5T_STD_I16LE, H5T_NATIVE_INT16}
             : b == 4 ? VoxelTypes{H5T_STD_I32LE, H5T_NATIVE_INT32}
                      : VoxelTypes{H5T_STD_I64LE, H5T_NATIVE_INT64};
    case VoxelFormat::Float:
      break;
  }
  return b == 4 ? VoxelTypes{H5T_IEEE_F32LE, H5T_NATIVE_FLOAT} : VoxelTypes{H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE};
}

Hdf5Handle simpleSpace(std::initializer_list<hsize_t> dims)
{
  const std::vector<hsize_t> d(dims);
  return Hdf5Handle(
    checkedHdf5Errno(H5Screate_simple(static_cast<int>(d.size()), d.data(), nullptr), "H5Screate_simple"), H5Sclose);
}

void writeU64Attribute(hid_t group, const char* name, hid_t space, const std::uint64_t* values)
{
  Hdf5Handle attribute(
    checkedHdf5Errno(H5Acreate2(group, name, H5T_STD_U64LE, space, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2"), H5Aclose);
  checkedHdf5Errno(H5Awrite(attribute, H5T_NATIVE_UINT64, values), "H5Awrite");
}

struct OpenAttribute
{
  Hdf5Handle attribute;
  Hdf5Handle space;

  OpenAttribute(hid_t group, const char* name)
    : attribute(checkedHdf5Errno(H5Aopen(group, name, H5P_DEFAULT), "H5Aopen"), H5Aclose)
    , space(checkedHdf5Errno(H5Aget_space(attribute), "H5Aget_space"), H5Sclose)
  {
  }
};

// Dimensions [rows, columns] of the 2-D dataset; the rank must be 2.
std::pair<hsize_t, hsize_t> planeDims(hid_t space)
{
  if (checkedHdf5Errno(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims") != 2)
    throw ZException("wrong slice data dimension number");
  hsize_t dims[2] = {0, 0};
  checkedHdf5Errno(H5Sget_simple_extent_dims(space, dims, nullptr), "H5Sget_simple_extent_dims");
  return {dims[0], dims[1]};
}

// The window [x, x + width) x [y, y + height) of the dataset's space, which must hold it.
void selectWindow(hid_t space, std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height)
{
  const auto [rows, cols] = planeDims(space);
  if (x > cols || width > cols - x || y > rows || height > rows - y)
    throw ZException("wrong slice data dimension");
  const hsize_t start[2] = {y, x};
  const hsize_t count[2] = {height, width};
  checkedHdf5Errno(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr), "H5Sselect_hyperslab");
}

void checkPlane(const KelpInfo& info)
{
  VORN_CHECK(info.depth == 1 && info.numChannels == 1 && info.numTimes == 1);
}

// The box's rows split into bands, in each of which the earlier boxes cover the same columns.
// Calls band(y0, y1, covered) with the covered column intervals, sorted and disjoint.
template <class Band>
void forEachBand(const PlaneBox& box, const std::vector<PlaneBox>& written, Band band)
{
  std::vector<PlaneBox> overlaps;
  std::vector<std::uint64_t> cuts{box.y0, box.y1};
  for (const PlaneBox& w : written) {
    const PlaneBox o{std::max(w.x0, box.x0), std::max(w.y0, box.y0), std::min(w.x1, box.x1), std::min(w.y1, box.y1)};
    if (o.x0 < o.x1 && o.y0 < o.y1) {
      overlaps.push_back(o);
      cuts.push_back(o.y0);
      cuts.push_back(o.y1);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    covered.clear();
    for (const PlaneBox& o : overlaps) {
      if (o.y0 <= cuts[i] && o.y1 >= cuts[i + 1])
        covered.emplace_back(o.x0, o.x1);
    }
    std::sort(covered.begin(), covered.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& interval : covered) {
      if (!merged.empty() && interval.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, interval.second);
      else
        merged.push_back(interval);
    }
    band(cuts[i], cuts[i + 1], merged);
  }
}

// Rows of the block's plane (src, the dataset's type) into the window read from the dataset (dst):
// copied where no earlier box lies, the larger value kept where one does.
template <VoxelValue T>
void mergeRows(T* dst, const T* src, const PlaneBox& box, const std::vector<PlaneBox>& written)
{
  const std::uint64_t width = box.x1 - box.x0;
  forEachBand(box, written, [&](std::uint64_t y0, std::uint64_t y1, const auto& covered) {
    for (std::uint64_t y = y0; y < y1; ++y) {
      const std::uint64_t row = (y - box.y0) * width;
      std::uint64_t x = box.x0;
      for (const auto& [c0, c1] : covered) {
        std::copy(src + row + (x - box.x0), src + row + (c0 - box.x0), dst + row + (x - box.x0));
        for (std::uint64_t i = c0 - box.x0; i < c1 - box.x0; ++i)
          dst[row + i] = MaximumOp{}(dst[row + i], src[row + i]);
        x = c1;
      }
      std::copy(src + row + (x - box.x0), src + row + width, dst + row + (x - box.x0));
    }
  });
}

// The plane dataset with its chunking and filter; with the fill value 0 (Signed: the type's
// minimum) when `withFill`, else HDF5's default.
Hdf5Handle createPlaneDatasetWith(hid_t group, const std::string& name, const KelpInfo& info, const ChunkCoding& coding,
                                  bool withFill)
{
  checkPlane(info);
  const Hdf5Session session;
  const VoxelTypes types = voxelTypes(info);
  const hsize_t chunk[2] = {std::min(info.height, kVornChunkSize), std::min(info.width, kVornChunkSize)};
  Hdf5Handle dcpl(checkedHdf5Errno(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate"), H5Pclose);
  checkedHdf5Errno(H5Pset_chunk(dcpl, 2, chunk), "H5Pset_chunk");
  if (coding.jpegXR) {
    const unsigned cd[4] = {std::bit_cast<std::uint32_t>(coding.jpegXRQuality),
                            static_cast<unsigned>(info.bytesPerVoxel), static_cast<unsigned>(chunk[0]),
                            static_cast<unsigned>(chunk[1])};
    checkedHdf5Errno(H5Pset_filter(dcpl, static_cast<H5Z_filter_t>(kJpegXRFilterId), H5Z_FLAG_OPTIONAL, 4, cd),
                     "H5Pset_filter");
  } else {
    checkedHdf5Errno(H5Pset_deflate(dcpl, static_cast<unsigned>(coding.zlibLevel)), "H5Pset_deflate");
  }
  if (withFill) {
    dispatchVoxel(info, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T fill = isSignedIntVoxel<T> ? std::numeric_limits<T>::min() : T(0);
      checkedHdf5Errno(H5Pset_fill_value(dcpl, types.memory, &fill), "H5Pset_fill_value");
    });
  }
  Hdf5Handle space = simpleSpace({info.height, info.width});
  return Hdf5Handle(
    checkedHdf5Errno(H5Dcreate2(group, name.c_str(), types.file, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2"),
    H5Dclose);
}

// How a chunked dataset stores its chunks, when decodePipelineChunk reads them: 2-D chunks
// through a pipeline of the filters our writers and h5py's use (deflate, shuffle, fletcher32, JPEG
// XR), the file's voxel type when it is not the plane's (chunks then converted as HDF5 converts
// them), and a fill value for chunks not stored. HDF5's own filter pipeline never sees a filtered
// chunk of a plane: it takes any size a filter returns as the chunk's and copies a whole chunk out
// of it, and a chunk whose filter mask skips the filters reaches that copy with no filter run.
struct ChunkStorage
{
  std::uint64_t chunkWidth = 0;
  std::uint64_t chunkHeight = 0;
  std::uint64_t fileBytesPerVoxel = 0;
  std::vector<ChunkFilter> filters;
  // Set when the dataset stores its partial edge chunks (those crossing its far edges) unfiltered
  // (H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS), whatever their filter masks say.
  bool edgeChunksUnfiltered = false;
  std::uint64_t width = 0;  // the dataset's extent, for its edge chunks
  std::uint64_t height = 0;
  Hdf5Handle fileType;     // set when the file's voxel type is not the plane's
  std::vector<char> fill;  // one voxel of the plane's type
};

std::vector<ChunkFilter> pipelineFilters(hid_t dcpl, hid_t type, hid_t dataset)
{
  std::vector<ChunkFilter> filters;
  const int count = checkedHdf5Errno(H5Pget_nfilters(dcpl), "H5Pget_nfilters");
  for (int i = 0; i < count; ++i) {
    unsigned flags = 0;
    unsigned config = 0;
    unsigned values[8] = {};
    std::size_t n = std::size(values);
    const H5Z_filter_t id = checkedHdf5Errno(
      H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &n, values, 0, nullptr, &config), "H5Pget_filter2");
    ChunkFilter f;
    if (id == H5Z_FILTER_DEFLATE) {
      f.kind = ChunkFilter::Deflate;
    } else if (id == H5Z_FILTER_SHUFFLE) {
      f.kind = ChunkFilter::Shuffle;
      if (n != 1 || values[0] == 0)
        throw ZException(fmt::format("dataset {}: shuffle filter with {} values, the first {}", hdf5ObjectName(dataset),
                                     n, n > 0 ? values[0] : 0));
      f.elementSize = values[0];
    } else if (id == H5Z_FILTER_FLETCHER32) {
      f.kind = ChunkFilter::Fletcher32;
    } else if (id == kJpegXRFilterId) {
      f.kind = ChunkFilter::JpegXR;
      if (checkedHdf5Errno(H5Tequal(type, H5T_STD_U8LE), "H5Tequal") <= 0 &&
          checkedHdf5Errno(H5Tequal(type, H5T_STD_U16LE), "H5Tequal") <= 0)
        throw ZException(fmt::format("dataset {}: jpeg xr chunks of voxels other than unsigned 8 or 16 bits",
                                     hdf5ObjectName(dataset)));
    } else {
      throw ZException(fmt::format("dataset {}: filter {} is not one of deflate, shuffle, fletcher32 and jpeg xr",
                                   hdf5ObjectName(dataset), id));
    }
    filters.push_back(f);
  }
  return filters;
}

// nullopt: HDF5 reads the dataset itself, which it does only without filters.
std::optional<ChunkStorage> chunkStorage(hid_t dataset, const KelpInfo& info)
{
  const Hdf5Session session;
  Hdf5Handle type(checkedHdf5Errno(H5Dget_type(dataset), "H5Dget_type"), H5Tclose);
  Hdf5Handle dcpl(checkedHdf5Errno(H5Dget_create_plist(dataset), "H5Dget_create_plist"), H5Pclose);
  // Contiguous and compact datasets have no filters.
  if (checkedHdf5Errno(H5Pget_layout(dcpl), "H5Pget_layout") != H5D_CHUNKED)
    return std::nullopt;
  ChunkStorage storage;
  storage.filters = pipelineFilters(dcpl, type, dataset);
  const bool filtered = !storage.filters.empty();
  const bool planeType = checkedHdf5Errno(H5Tequal(type, voxelTypes(info).file), "H5Tequal") > 0;
  if (!planeType && !filtered)
    return std::nullopt;
  const H5T_class_t typeClass = H5Tget_class(type);
  const std::size_t typeSize = H5Tget_size(type);
  if ((typeClass != H5T_INTEGER && typeClass != H5T_FLOAT) ||
      (typeSize != 1 && typeSize != 2 && typeSize != 4 && typeSize != 8))
    throw ZException(
      fmt::format("dataset {}: filtered chunks of voxels that are not numbers of 1, 2, 4 or 8 bytes are not read",
                  hdf5ObjectName(dataset)));
  storage.fileBytesPerVoxel = typeSize;
  if (!planeType)
    storage.fileType = Hdf5Handle(checkedHdf5Errno(H5Tcopy(type), "H5Tcopy"), H5Tclose);
  hsize_t chunk[2] = {0, 0};
  if (checkedHdf5Errno(H5Pget_chunk(dcpl, 2, chunk), "H5Pget_chunk") != 2)
    throw ZException(fmt::format("dataset {}: chunks are not 2-D", hdf5ObjectName(dataset)));
  // HDF5 keeps a chunk below 4 GB.
  if (chunk[0] == 0 || chunk[1] == 0 || chunk[0] > UINT32_MAX || chunk[1] > UINT32_MAX ||
      chunk[0] * chunk[1] > UINT32_MAX / typeSize)
    throw ZException(fmt::format("dataset {}: chunks of {} x {} voxels", hdf5ObjectName(dataset), chunk[1], chunk[0]));
  storage.chunkHeight = chunk[0];
  storage.chunkWidth = chunk[1];
  unsigned chunkOptions = 0;
  checkedHdf5Errno(H5Pget_chunk_opts(dcpl, &chunkOptions), "H5Pget_chunk_opts");
  if (filtered && (chunkOptions & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0) {
    Hdf5Handle space(checkedHdf5Errno(H5Dget_space(dataset), "H5Dget_space"), H5Sclose);
    hsize_t dims[2] = {0, 0};
    if (checkedHdf5Errno(H5Sget_simple_extent_dims(space, dims, nullptr), "H5Sget_simple_extent_dims") != 2)
      throw ZException(fmt::format("dataset {}: not 2-D", hdf5ObjectName(dataset)));
    storage.edgeChunksUnfiltered = true;
    storage.height = dims[0];
    storage.width = dims[1];
  }
  H5D_fill_value_t fill;
  checkedHdf5Errno(H5Pfill_value_defined(dcpl, &fill), "H5Pfill_value_defined");
  storage.fill.assign(info.bytesPerVoxel, 0);
  if (fill == H5D_FILL_VALUE_UNDEFINED) {
    // HDF5 leaves the voxels of chunks not stored undefined; ours read as 0.
    if (!filtered)
      return std::nullopt;
  } else {
    checkedHdf5Errno(H5Pget_fill_value(dcpl, voxelTypes(info).memory, storage.fill.data()), "H5Pget_fill_value");
  }
  return storage;
}

// A chunk of a window read: its offset in the dataset and its stored bytes.
struct StoredChunk
{
  hsize_t offset[2] = {0, 0};
  hsize_t size = 0;  // 0: not stored
  std::uint32_t filterMask = 0;
  std::unique_ptr<char[]> data;
};

// Stored chunk bytes read per batch: bounds the memory of a window read.
constexpr std::uint64_t kReadBatchBytes = std::uint64_t(256) << 20;
// Chunk positions of a window looked up at a time.
constexpr std::uint64_t kPositionsPerPass = std::uint64_t(1) << 16;

// Copies the chunk's part of the window [x, x + plane width) x [y, y + plane height) into the plane;
// `voxels` is the raw chunk, or null for a chunk not stored (the fill).
void copyChunkPart(Kelp& plane, std::uint64_t x, std::uint64_t y, const StoredChunk& c, const ChunkStorage& storage,
                   const char* voxels)
{
  const KelpInfo& info = plane.info();
  const std::uint64_t bpv = info.bytesPerVoxel;
  const std::uint64_t x0 = std::max<std::uint64_t>(c.offset[1], x);
  const std::uint64_t x1 = std::min<std::uint64_t>(c.offset[1] + storage.chunkWidth, x + info.width);
  const std::uint64_t y0 = std::max<std::uint64_t>(c.offset[0], y);
  const std::uint64_t y1 = std::min<std::uint64_t>(c.offset[0] + storage.chunkHeight, y + info.height);
  for (std::uint64_t r = y0; r < y1; ++r) {
    std::uint8_t* dst = plane.data(0) + ((r - y) * info.width + (x0 - x)) * bpv;
    if (!voxels) {
      for (std::uint64_t i = 0; i < x1 - x0; ++i)
        std::memcpy(dst + i * bpv, storage.fill.data(), bpv);
    } else {
      std::memcpy(dst, voxels + ((r - c.offset[0]) * storage.chunkWidth + (x0 - c.offset[1])) * bpv, (x1 - x0) * bpv);
    }
  }
}

// The window read as HDF5 would read it, but with the stored bytes of its chunks taken from HDF5 in
// batches and decoded on oneTBB.
void readByChunks(Kelp& plane, hid_t dataset, std::uint64_t x, std::uint64_t y, const ChunkStorage& storage,
                  bool planeZeroed)
{
  // Chunks not stored need no copy when the plane holds their fill already.
  const bool fillIsZero =
    planeZeroed && std::all_of(storage.fill.begin(), storage.fill.end(), [](char b) { return b == 0; });
  const KelpInfo& info = plane.info();
  const std::uint64_t cw = storage.chunkWidth;
  const std::uint64_t ch = storage.chunkHeight;
  // The raw chunk in the file's type: only its size counts, but for JPEG XR, whose voxels are Unsigned.
  const KelpInfo chunkInfo(cw, ch, 1, 1, 1, storage.fileBytesPerVoxel, VoxelFormat::Unsigned);
  const std::uint64_t chunkVoxels = cw * ch;
  const std::uint64_t convertedBytes =
    chunkVoxels * std::max<std::uint64_t>(info.bytesPerVoxel, storage.fileBytesPerVoxel);
  const hid_t memoryType = voxelTypes(info).memory;
  hsize_t fileSize = 0;
  {
    const Hdf5Session session;
    Hdf5Handle file(checkedHdf5Errno(H5Iget_file_id(dataset), "H5Iget_file_id"), H5Fclose);
    checkedHdf5Errno(H5Fget_filesize(file, &fileSize), "H5Fget_filesize");
  }
  // The window's chunk positions, a pass of at most kPositionsPerPass at a time: tiny chunks (one
  // voxel each, say) cost no more than their part of the plane.
  const std::uint64_t firstRow = y / ch;
  const std::uint64_t firstCol = x / cw;
  const std::uint64_t cols = (x + info.width - 1) / cw - firstCol + 1;
  const std::uint64_t positions = ((y + info.height - 1) / ch - firstRow + 1) * cols;
  std::vector<StoredChunk> chunks;
  for (std::uint64_t pass = 0; pass < positions; pass += kPositionsPerPass) {
    chunks.clear();
    for (std::uint64_t i = pass; i < std::min(positions, pass + kPositionsPerPass); ++i)
      chunks.push_back(StoredChunk{{(firstRow + i / cols) * ch, (firstCol + i % cols) * cw}, 0, 0, nullptr});
    {
      const Hdf5Session session;
      for (StoredChunk& c : chunks) {
        haddr_t address = 0;
        unsigned mask = 0;
        checkedHdf5Errno(H5Dget_chunk_info_by_coord(dataset, c.offset, &mask, &address, &c.size),
                         "H5Dget_chunk_info_by_coord");
        if (c.size > fileSize)
          throw ZException(fmt::format("dataset {}: chunk at ({}, {}) of {} bytes in a file of {}",
                                       hdf5ObjectName(dataset), c.offset[1], c.offset[0], c.size, fileSize));
      }
    }
    for (std::size_t begin = 0; begin < chunks.size();) {
      std::size_t end = begin;
      {
        const Hdf5Session session;
        std::uint64_t bytes = 0;
        for (; end < chunks.size() && (end == begin || bytes + chunks[end].size <= kReadBatchBytes); ++end) {
          StoredChunk& c = chunks[end];
          if (c.size == 0)
            continue;
          bytes += c.size;
          // H5Dread_chunk writes the size of its own lookup, which a damaged index (two entries for
          // one chunk) makes differ from the listing's.
          hsize_t readSize = 0;
          checkedHdf5Errno(H5Dget_chunk_storage_size(dataset, c.offset, &readSize), "H5Dget_chunk_storage_size");
          if (readSize != c.size)
            throw ZException(
              fmt::format("dataset {}: chunk at ({}, {}) listed with {} stored bytes and read with {}: a "
                          "damaged chunk index",
                          hdf5ObjectName(dataset), c.offset[1], c.offset[0], c.size, readSize));
          c.data.reset(new char[c.size]);
          checkedHdf5Errno(H5Dread_chunk(dataset, H5P_DEFAULT, c.offset, &c.filterMask, c.data.get()), "H5Dread_chunk");
        }
      }
      const auto decode = [&](std::uint64_t first, std::uint64_t last) {
        ChunkScratch scratch;
        std::vector<char> converted;
        for (std::uint64_t i = begin + first; i < begin + last; ++i) {
          StoredChunk& c = chunks[i];
          const char* voxels = nullptr;
          throwIfCancelled();
          if (c.size != 0) {
            const bool edge =
              storage.edgeChunksUnfiltered && (c.offset[0] + ch > storage.height || c.offset[1] + cw > storage.width);
            // Every filter's bit set: the chunk is stored as it is.
            const std::uint32_t mask = edge ? ~std::uint32_t(0) : c.filterMask;
            try {
              voxels = decodePipelineChunk(c.data.get(), c.size, storage.filters, mask, chunkInfo, scratch);
            } catch (const ZException& e) {
              throw ZException(fmt::format("chunk at ({}, {}): {}", c.offset[1], c.offset[0], e.what()));
            }
            if (storage.fileType >= 0) {
              converted.resize(convertedBytes);
              std::memcpy(converted.data(), voxels, chunkInfo.timeByteNumber());
              const Hdf5Session session;
              checkedHdf5Errno(
                H5Tconvert(storage.fileType, memoryType, chunkVoxels, converted.data(), nullptr, H5P_DEFAULT),
                "H5Tconvert");
              voxels = converted.data();
            }
          }
          if (voxels || !fillIsZero)
            copyChunkPart(plane, x, y, c, storage, voxels);
          c.data.reset();
        }
      };
      // HDF5 converts on the thread that may hold hdf5Mutex for the whole read: converted chunks are
      // decoded there, one after another.
      if (storage.fileType >= 0)
        decode(0, end - begin);
      else
        forEachRowRange(end - begin, true, decode, LoopContext::isolated);
      begin = end;
    }
  }
}

}  // namespace

Hdf5Handle vornFileAccess()
{
  const Hdf5Session session;
  Hdf5Handle fapl(checkedHdf5Errno(H5Pcreate(H5P_FILE_ACCESS), "H5Pcreate"), H5Pclose);
  checkedHdf5Errno(H5Pset_cache(fapl, 1000000, 1600000, 4194304000, 0.75), "H5Pset_cache");
  return fapl;
}

std::uint64_t levelExtent(std::uint64_t extent, std::uint64_t f)
{
  return extent / f + (extent % f != 0 ? 1 : 0);
}

std::vector<std::uint64_t> pyramidFactors(std::uint64_t width, std::uint64_t height)
{
  std::vector<std::uint64_t> factors{1};
  while (width > kVornChunkSize || height > kVornChunkSize) {
    factors.push_back(factors.back() * 2);
    width = levelExtent(width, 2);
    height = levelExtent(height, 2);
  }
  return factors;
}

void writePyramidAttributes(hid_t group, const std::vector<std::uint64_t>& factors)
{
  const Hdf5Session session;
  const std::uint64_t count = factors.size();
  Hdf5Handle scalar(checkedHdf5Errno(H5Screate(H5S_SCALAR), "H5Screate"), H5Sclose);
  writeU64Attribute(group, "NumberOfResolutionLevels", scalar, &count);
  writeU64Attribute(group, "DownsamplingFactors", simpleSpace({count}), factors.data());
}

std::vector<std::uint64_t> readPyramidAttributes(hid_t group)
{
  const Hdf5Session session;
  std::uint64_t levels = 0;
  {
    const OpenAttribute count(group, "NumberOfResolutionLevels");
    if (checkedHdf5Errno(H5Sget_simple_extent_npoints(count.space), "H5Sget_simple_extent_npoints") != 1)
      throw ZException("invalid levels");
    checkedHdf5Errno(H5Aread(count.attribute, H5T_NATIVE_UINT64, &levels), "H5Aread");
  }
  const OpenAttribute factors(group, "DownsamplingFactors");
  if (checkedHdf5Errno(H5Sget_simple_extent_ndims(factors.space), "H5Sget_simple_extent_ndims") != 1)
    throw ZException("wrong levels dimension number");
  hsize_t n = 0;
  checkedHdf5Errno(H5Sget_simple_extent_dims(factors.space, &n, nullptr), "H5Sget_simple_extent_dims");
  if (n != levels || n == 0 || n > kMaxLevels)
    throw ZException("invalid levels");
  std::vector<std::uint64_t> values(n);
  checkedHdf5Errno(H5Aread(factors.attribute, H5T_NATIVE_UINT64, values.data()), "H5Aread");
  if (values[0] != 1)
    throw ZException("invalid levels");
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] <= values[i - 1])
      throw ZException("invalid levels");
  }
  return values;
}

std::string levelDatasetName(std::uint64_t f)
{
  return f == 1 ? std::string("Data") : fmt::format("DownsampledBy{}Data", f);
}

std::string planeDatasetPath(std::uint64_t t, std::uint64_t c, std::uint64_t z, std::uint64_t f)
{
  return fmt::format("/Img/TimePoint{}/Channel{}/Z{}/{}", t, c, z, levelDatasetName(f));
}

hid_t memoryVoxelType(const KelpInfo& info)
{
  const Hdf5Session session;
  return voxelTypes(info).memory;
}

Hdf5Handle createPlaneDataset(hid_t group, const std::string& name, const KelpInfo& planeInfo,
                              const ChunkCoding& coding)
{
  return createPlaneDatasetWith(group, name, planeInfo, coding, true);
}

namespace {

// The chunk grid of a plane dataset: chunks of min(512, extent), row-major, numbered from 0.
struct ChunkGrid
{
  KelpInfo chunkInfo;
  std::uint64_t columns = 0;
  std::uint64_t count = 0;
};

ChunkGrid chunkGrid(const KelpInfo& info)
{
  checkPlane(info);
  ChunkGrid g;
  g.chunkInfo = KelpInfo(std::min(info.width, kVornChunkSize), std::min(info.height, kVornChunkSize), 1, 1, 1,
                         info.bytesPerVoxel, info.voxelFormat);
  g.columns = levelExtent(info.width, g.chunkInfo.width);
  g.count = g.columns * levelExtent(info.height, g.chunkInfo.height);
  return g;
}

// Encodes chunks begin .. begin + encoded.size() - 1 of the plane into `encoded` on oneTBB, edge
// chunks padded with 0.
void encodeChunks(const Kelp& plane, const ChunkGrid& g, const ChunkCoding& coding, std::uint64_t begin,
                  std::vector<EncodedChunk>& encoded)
{
  const KelpInfo& info = plane.info();
  const std::uint64_t chunkWidth = g.chunkInfo.width;
  const std::uint64_t chunkHeight = g.chunkInfo.height;
  const std::uint64_t rawSize = g.chunkInfo.timeByteNumber();
  const std::uint64_t rowBytes = info.width * info.bytesPerVoxel;
  const std::uint64_t chunkRowBytes = chunkWidth * info.bytesPerVoxel;
  const std::uint8_t* voxels = plane.data(0);
  forEachEncoded(encoded.size(), [&](std::uint64_t i) {
    const std::uint64_t index = begin + i;
    const std::uint64_t x0 = (index % g.columns) * chunkWidth;
    const std::uint64_t y0 = (index / g.columns) * chunkHeight;
    const std::uint64_t w = std::min(chunkWidth, info.width - x0);
    const std::uint64_t h = std::min(chunkHeight, info.height - y0);
    std::unique_ptr<char[]> chunk(new char[rawSize]);
    if (w != chunkWidth || h != chunkHeight)
      std::memset(chunk.get(), 0, rawSize);
    for (std::uint64_t y = 0; y < h; ++y)
      std::memcpy(chunk.get() + y * chunkRowBytes, voxels + (y0 + y) * rowBytes + x0 * info.bytesPerVoxel,
                  w * info.bytesPerVoxel);
    encoded[i] = encodeChunk(std::move(chunk), g.chunkInfo, coding);
  });
}

// The chunks stored raw because JPEG XR could not code them, and the first reason.
struct RawStored
{
  std::uint64_t count = 0;
  std::string firstError;
};

// Stores chunks begin .. begin + encoded.size() - 1 with HDF5's direct chunk write, in order.
void storeChunks(hid_t dataset, const ChunkGrid& g, std::uint64_t begin, std::vector<EncodedChunk>& encoded,
                 RawStored& raw)
{
  const Hdf5Session session;
  for (std::uint64_t i = 0; i < encoded.size(); ++i) {
    const std::uint64_t index = begin + i;
    const hsize_t offset[2] = {(index / g.columns) * g.chunkInfo.height, (index % g.columns) * g.chunkInfo.width};
    checkedHdf5Errno(
      H5Dwrite_chunk(dataset, H5P_DEFAULT, encoded[i].filterMask, offset, encoded[i].size, encoded[i].data.get()),
      "H5Dwrite_chunk");
    if (!encoded[i].error.empty()) {
      ++raw.count;
      if (raw.firstError.empty())
        raw.firstError = std::move(encoded[i].error);
    }
  }
}

void closeStoredDataset(Hdf5Handle& dataset, const std::string& name, const ChunkGrid& g, const RawStored& raw)
{
  if (raw.count != 0)
    LOG(WARNING) << fmt::format("{} of {} chunks of {} stored without jpegxr compression: {}", raw.count, g.count, name,
                                raw.firstError);
  const Hdf5Session session;
  checkedHdf5Errno(dataset.reset(), "H5Dclose");
}

// Calls level(f, image) for the zoom of every level of the plane above factor 1, coarser ones
// after finer ones.
template <class Level>
void forEachLevel(const Kelp& plane, Level level)
{
  Kelp image;
  const Kelp* current = &plane;
  std::uint64_t f = 1;
  while (current->info().width > kVornChunkSize || current->info().height > kVornChunkSize) {
    image = current->zoom(0.5, 0.5, 1.0, Interpolant::Cubic, true, false);
    current = &image;
    f *= 2;
    level(f, image);
  }
}

}  // namespace

void writePlaneDataset(hid_t group, const std::string& name, const Kelp& plane, const ChunkCoding& coding)
{
  const ChunkGrid g = chunkGrid(plane.info());
  Hdf5Handle dataset = createPlaneDatasetWith(group, name, plane.info(), coding, false);
  const std::uint64_t batch = std::max<std::uint64_t>(1, kEncodeBatchBytes / g.chunkInfo.timeByteNumber());
  std::vector<EncodedChunk> encoded;
  RawStored raw;
  for (std::uint64_t begin = 0; begin < g.count; begin += batch) {
    encoded.clear();
    encoded.resize(std::min(batch, g.count - begin));
    encodeChunks(plane, g, coding, begin, encoded);
    storeChunks(dataset, g, begin, encoded, raw);
  }
  closeStoredDataset(dataset, name, g, raw);
}

void writePlanePyramid(hid_t group, const Kelp& plane, const ChunkCoding& coding, bool dataWritten)
{
  if (!dataWritten)
    writePlaneDataset(group, levelDatasetName(1), plane, coding);
  forEachLevel(
    plane, [&](std::uint64_t f, const Kelp& level) { writePlaneDataset(group, levelDatasetName(f), level, coding); });
}

bool encodesWhole(const KelpInfo& planeInfo)
{
  return planeInfo.timeByteNumber() <= kEncodeBatchBytes / 4;
}

std::uint64_t planesEncodedTogether(const KelpInfo& planeInfo)
{
  return std::max<std::uint64_t>(1, kEncodeBatchBytes / std::max<std::uint64_t>(1, planeInfo.timeByteNumber()));
}

EncodedPyramid encodePlanePyramid(const Kelp& plane, const ChunkCoding& coding)
{
  EncodedPyramid pyramid;
  const auto encode = [&](std::uint64_t f, const Kelp& image) {
    EncodedDataset& d = pyramid.datasets.emplace_back();
    d.name = levelDatasetName(f);
    d.info = image.info();
    const ChunkGrid g = chunkGrid(d.info);
    d.chunks.resize(g.count);
    encodeChunks(image, g, coding, 0, d.chunks);
  };
  encode(1, plane);
  forEachLevel(plane, encode);
  return pyramid;
}

void storePlanePyramid(hid_t group, EncodedPyramid& pyramid, const ChunkCoding& coding)
{
  for (EncodedDataset& d : pyramid.datasets) {
    const ChunkGrid g = chunkGrid(d.info);
    Hdf5Handle dataset = createPlaneDatasetWith(group, d.name, d.info, coding, false);
    RawStored raw;
    storeChunks(dataset, g, 0, d.chunks, raw);
    closeStoredDataset(dataset, d.name, g, raw);
    d.chunks.clear();
  }
}

void readPlaneRegion(Kelp& plane, hid_t dataset, std::uint64_t x, std::uint64_t y, bool planeZeroed)
{
  const KelpInfo& info = plane.info();
  checkPlane(info);
  std::optional<ChunkStorage> storage;
  {
    const Hdf5Session session;
    Hdf5Handle space(checkedHdf5Errno(H5Dget_space(dataset), "H5Dget_space"), H5Sclose);
    selectWindow(space, x, y, info.width, info.height);
    storage = chunkStorage(dataset, info);
    if (!storage) {
      // HDF5 reads (and converts) the voxels of a dataset without filters itself.
      Hdf5Handle dcpl(checkedHdf5Errno(H5Dget_create_plist(dataset), "H5Dget_create_plist"), H5Pclose);
      if (checkedHdf5Errno(H5Pget_nfilters(dcpl), "H5Pget_nfilters") != 0)
        throw ZException(fmt::format("dataset {}: filters on a dataset that is not chunked", hdf5ObjectName(dataset)));
      Hdf5Handle memory = simpleSpace({info.height, info.width});
      checkedHdf5Errno(H5Dread(dataset, voxelTypes(info).memory, memory, space, H5P_DEFAULT, plane.data(0)), "H5Dread");
      return;
    }
  }
  readByChunks(plane, dataset, x, y, *storage, planeZeroed);
}

void pasteMaxBlock(hid_t dataset, const ZVoxelCoordinate& imgDataCoord, const Kelp& block,
                   const ZVoxelCoordinate& imgCoord, const KelpInfo& planeInfo, std::vector<PlaneBox>& written)
{
  VORN_CHECK(imgDataCoord.x == 0 && imgDataCoord.y == 0 && imgDataCoord.z >= 0 && imgDataCoord.c >= 0 &&
             imgDataCoord.t >= 0);
  VORN_CHECK(imgCoord.x >= 0 && imgCoord.y >= 0 && imgCoord.z >= 0 && imgCoord.c >= 0 && imgCoord.t >= 0);
  const KelpInfo& b = block.info();
  if (block.isEmpty())
    return;
  const std::int64_t bz = imgDataCoord.z - imgCoord.z;
  const std::int64_t bc = imgDataCoord.c - imgCoord.c;
  const std::int64_t bt = imgDataCoord.t - imgCoord.t;
  VORN_CHECK(bz >= 0 && bc >= 0 && bt >= 0 && static_cast<std::uint64_t>(bz) < b.depth &&
             static_cast<std::uint64_t>(bc) < b.numChannels && static_cast<std::uint64_t>(bt) < b.numTimes);
  const KelpInfo windowInfo(b.width, b.height, 1, 1, 1, planeInfo.bytesPerVoxel, planeInfo.voxelFormat);
  Kelp source = block.viewPlane(bz, bc, bt);
  if (b.voxelFormat != planeInfo.voxelFormat || b.bytesPerVoxel != planeInfo.bytesPerVoxel) {
    Kelp converted(windowInfo);
    converted.paste(source, ZVoxelCoordinate());
    source = std::move(converted);
  }
  Kelp window = Kelp::forOverwrite(windowInfo);
  const std::uint64_t x = static_cast<std::uint64_t>(imgCoord.x);
  const std::uint64_t y = static_cast<std::uint64_t>(imgCoord.y);
  readPlaneRegion(window, dataset, x, y);
  const PlaneBox box{x, y, x + b.width, y + b.height};
  dispatchVoxel(windowInfo, [&](auto tag) {
    using T = typename decltype(tag)::type;
    mergeRows<T>(window.typedData<T>(0), source.typedData<T>(0), box, written);
  });
  const Hdf5Session session;
  Hdf5Handle space(checkedHdf5Errno(H5Dget_space(dataset), "H5Dget_space"), H5Sclose);
  selectWindow(space, x, y, b.width, b.height);
  Hdf5Handle memory = simpleSpace({b.height, b.width});
  checkedHdf5Errno(H5Dwrite(dataset, voxelTypes(windowInfo).memory, memory, space, H5P_DEFAULT, window.data(0)),
                   "H5Dwrite");
  written.push_back(box);
}

}  // namespace vorn
