#include "img/containers/zh5zjpegxr.h"

#include <bit>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>

#include "img/containers/zjpegxr.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/io/zhdf5.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testpython.h"

namespace vorn {
namespace {

using test::LogCapture;
using test::ScratchDir;
using ::testing::HasSubstr;

unsigned qualityBits(float quality)
{
  return std::bit_cast<std::uint32_t>(quality);
}

// A 2-D dataset "d" of rows x cols voxels of `bytes` bytes, chunked, through HDF5's C API.
struct Dataset
{
  std::uint64_t rows = 100;
  std::uint64_t cols = 130;
  std::uint64_t chunkRows = 64;
  std::uint64_t chunkCols = 48;
  std::uint64_t bytes = 1;

  hid_t type() const { return bytes == 1 ? H5T_NATIVE_UINT8 : H5T_NATIVE_UINT16; }
  std::uint64_t numChunks() const
  {
    return ((rows + chunkRows - 1) / chunkRows) * ((cols + chunkCols - 1) / chunkCols);
  }

  // Writes the voxels with filter 488 and the client values; false when HDF5 refuses.
  bool write(const std::string& path, const std::vector<std::uint8_t>& voxels, const std::vector<unsigned>& cd) const
  {
    std::lock_guard lock(hdf5Mutex);
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t dims[2] = {rows, cols};
    const hsize_t chunk[2] = {chunkRows, chunkCols};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_filter(dcpl, kJpegXRFilterId, H5Z_FLAG_OPTIONAL, cd.size(), cd.data());
    const hid_t d = H5Dcreate2(file, "d", type(), space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    const herr_t status = H5Dwrite(d, type(), H5S_ALL, H5S_ALL, H5P_DEFAULT, voxels.data());
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(file);
    return d >= 0 && status >= 0;
  }

  // The voxels read back, empty when the read fails.
  std::vector<std::uint8_t> read(const std::string& path) const
  {
    std::lock_guard lock(hdf5Mutex);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(file, "d", H5P_DEFAULT);
    std::vector<std::uint8_t> voxels(rows * cols * bytes);
    const herr_t status = H5Dread(d, type(), H5S_ALL, H5S_ALL, H5P_DEFAULT, voxels.data());
    H5Dclose(d);
    H5Fclose(file);
    return status >= 0 ? voxels : std::vector<std::uint8_t>{};
  }

  struct Chunk
  {
    unsigned mask = 0;
    std::vector<char> bytes;
  };

  // Every stored chunk with its filter mask and bytes as they lie in the file.
  std::vector<Chunk> chunks(const std::string& path) const
  {
    std::lock_guard lock(hdf5Mutex);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(file, "d", H5P_DEFAULT);
    const hid_t space = H5Dget_space(d);
    hsize_t n = 0;
    H5Dget_num_chunks(d, space, &n);
    std::vector<Chunk> result(n);
    for (hsize_t i = 0; i < n; ++i) {
      hsize_t offset[2];
      haddr_t address;
      hsize_t size;
      H5Dget_chunk_info(d, space, i, offset, &result[i].mask, &address, &size);
      result[i].bytes.resize(size);
      std::uint32_t filters = 0;
      H5Dread_chunk(d, H5P_DEFAULT, offset, &filters, result[i].bytes.data());
    }
    H5Sclose(space);
    H5Dclose(d);
    H5Fclose(file);
    return result;
  }

  // Replaces the first chunk's stored bytes, marked as filtered.
  void overwriteFirstChunk(const std::string& path, const std::vector<char>& bytes) const
  {
    std::lock_guard lock(hdf5Mutex);
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t d = H5Dopen2(file, "d", H5P_DEFAULT);
    const hsize_t offset[2] = {0, 0};
    H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, bytes.size(), bytes.data());
    H5Dclose(d);
    H5Fclose(file);
  }

  std::vector<std::uint8_t> pattern(bool noise = false) const
  {
    std::vector<std::uint8_t> v(rows * cols * bytes);
    std::mt19937 rng(8);
    for (std::uint64_t y = 0; y < rows; ++y)
      for (std::uint64_t x = 0; x < cols; ++x) {
        const std::uint32_t value =
          noise ? rng() : static_cast<std::uint32_t>((x * 3 + y * 2) * (bytes == 1 ? 1 : 97) + rng() % 3);
        std::memcpy(v.data() + (y * cols + x) * bytes, &value, bytes);
      }
    return v;
  }

  std::vector<unsigned> cd(float quality) const
  {
    return {qualityBits(quality), static_cast<unsigned>(bytes), static_cast<unsigned>(chunkRows),
            static_cast<unsigned>(chunkCols)};
  }
};

class JpegXRFilter : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    std::lock_guard lock(hdf5Mutex);
    ASSERT_GE(registerJpegXRFilter(), 0);
    EXPECT_GT(H5Zfilter_avail(kJpegXRFilterId), 0);
  }
  void SetUp() override
  {
    std::lock_guard lock(hdf5Mutex);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are expected and checked
  }

  ScratchDir m_dir{"jpegxr_filter"};
  std::string path = m_dir.file("a.h5");
};

std::size_t countRecords(const LogCapture& log, const std::string& text)
{
  std::size_t n = 0;
  for (const auto& r : log.records())
    n += r.severity == google::GLOG_ERROR && r.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The chunk a stored stream decodes to, as HDF5 hands it over (full chunk extents, edges included).
std::vector<char> decodeStream(const std::vector<char>& stream, KelpInfo& info)
{
  readJpegXRInfo(stream.data(), stream.size(), info);
  std::vector<char> out(info.timeByteNumber());
  decodeJpegXR(stream.data(), stream.size(), out.data(), out.size());
  return out;
}

class JpegXRFilterWidths
  : public JpegXRFilter
  , public ::testing::WithParamInterface<std::uint64_t>
{};

// HDF5 hands the filter full chunks at the right and bottom edges too; every chunk is stored as a
// JPEG XR stream of the chunk's extents, and lossless quality reads back exactly.
TEST_P(JpegXRFilterWidths, EdgeChunksAreStoredAsStreams)
{
  Dataset ds;
  ds.bytes = GetParam();
  const std::vector<std::uint8_t> voxels = ds.pattern();
  for (const float quality : {1.0f, 0.6f}) {
    SCOPED_TRACE(quality);
    ASSERT_TRUE(ds.write(path, voxels, ds.cd(quality)));
    const std::vector<std::uint8_t> back = ds.read(path);
    ASSERT_EQ(back.size(), voxels.size());
    if (quality == 1.0f)
      EXPECT_EQ(back, voxels);
    else
      EXPECT_NE(back, voxels);
    const auto chunks = ds.chunks(path);
    ASSERT_EQ(chunks.size(), ds.numChunks());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chunks[i].mask, 0u);
      EXPECT_LT(chunks[i].bytes.size(), ds.chunkRows * ds.chunkCols * ds.bytes);
      KelpInfo info;
      decodeStream(chunks[i].bytes, info);
      EXPECT_EQ(info.width, ds.chunkCols);
      EXPECT_EQ(info.height, ds.chunkRows);
      EXPECT_EQ(info.numChannels, 1u);
      EXPECT_EQ(info.bytesPerVoxel, ds.bytes);
    }
    // The first chunk read through HDF5 is the stream's decode.
    KelpInfo info;
    const std::vector<char> first = decodeStream(chunks[0].bytes, info);
    for (std::uint64_t y = 0; y < ds.chunkRows; ++y)
      EXPECT_EQ(std::memcmp(back.data() + y * ds.cols * ds.bytes, first.data() + y * ds.chunkCols * ds.bytes,
                            ds.chunkCols * ds.bytes),
                0);
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, JpegXRFilterWidths, ::testing::Values(1, 2),
                         [](const auto& info) { return "uint" + std::to_string(info.param * 8); });

struct RawCase
{
  const char* name;
  std::vector<unsigned> cd;
  bool noise;
  const char* logged;
};

class JpegXRFilterRaw
  : public JpegXRFilter
  , public ::testing::WithParamInterface<RawCase>
{};

// A chunk the filter cannot encode is stored unfiltered (bit 0 of its mask set), the failure logged
// once per chunk, and the file reads back exactly.
TEST_P(JpegXRFilterRaw, UnencodableChunksAreStoredAsTheyAre)
{
  const RawCase& c = GetParam();
  Dataset ds;
  // Whole chunks only: an edge chunk's zero padding would let noise compress.
  ds.rows = 2 * ds.chunkRows;
  ds.cols = 3 * ds.chunkCols;
  const std::vector<std::uint8_t> voxels = ds.pattern(c.noise);
  LogCapture log;
  ASSERT_TRUE(ds.write(path, voxels, c.cd.empty() ? ds.cd(1.0f) : c.cd));
  EXPECT_EQ(countRecords(log, c.logged), ds.numChunks());
  EXPECT_EQ(ds.read(path), voxels);
  for (const auto& chunk : ds.chunks(path))
    EXPECT_EQ(chunk.mask & 1u, 1u);
}

INSTANTIATE_TEST_SUITE_P(
  Cases, JpegXRFilterRaw,
  ::testing::Values(RawCase{"qualityZero", {qualityBits(0.0f), 1, 64, 48}, false, "invalid jpeg xr quality: 0"},
                    RawCase{"noise", {}, true, "Buffer overflow"}),
  [](const auto& info) { return std::string(info.param.name); });

// The client values of a dataset's filter, as stored in the file.
std::vector<unsigned> storedClientValues(const std::string& path)
{
  std::lock_guard lock(hdf5Mutex);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(file, "d", H5P_DEFAULT);
  const hid_t dcpl = H5Dget_create_plist(d);
  unsigned flags = 0;
  std::size_t n = 8;
  std::vector<unsigned> cd(n);
  H5Pget_filter_by_id2(dcpl, kJpegXRFilterId, &flags, &n, cd.data(), 0, nullptr, nullptr);
  cd.resize(std::min<std::size_t>(n, 8));
  H5Pclose(dcpl);
  H5Dclose(d);
  H5Fclose(file);
  return cd;
}

// Client values of another shape or type than the chunks (these once made the filter hand HDF5 a
// quarter-size buffer): the filter writes the chunks' own into the dataset, and every chunk is a
// stream of its extents that reads back exactly.
TEST_F(JpegXRFilter, ClientValuesTakeTheChunksShapeAndType)
{
  Dataset ds;
  ds.rows = 2 * ds.chunkRows;
  ds.cols = 3 * ds.chunkCols;
  const std::vector<std::uint8_t> voxels = ds.pattern();
  const unsigned q = qualityBits(1.0f);
  for (const std::vector<unsigned>& cd : std::vector<std::vector<unsigned>>{
         {q, 1, 32, 24}, {q, 1, 65, 48}, {q, 1, 64}, {q, 4, 16, 12}, {q, 2, 64, 48, 9}}) {
    SCOPED_TRACE(cd.size());
    LogCapture log;
    ASSERT_TRUE(ds.write(path, voxels, cd));
    EXPECT_EQ(storedClientValues(path), (std::vector<unsigned>{q, 1, 64, 48}));
    EXPECT_EQ(ds.read(path), voxels);
    for (const auto& chunk : ds.chunks(path)) {
      EXPECT_EQ(chunk.mask, 0u);
      KelpInfo info;
      decodeStream(chunk.bytes, info);
      EXPECT_EQ(info, KelpInfo(ds.chunkCols, ds.chunkRows, 1, 1, 1, 1, VoxelFormat::Unsigned));
    }
    EXPECT_EQ(countRecords(log, ""), 0u);
  }
}

// Called as HDF5 would with client values that do not say the chunk: encoding refuses a chunk of
// another size. (Reads check each stored stream against the dataset's own chunk, in the plane
// reader's chunk decoding.)
TEST_F(JpegXRFilter, ChunksOfAnotherSizeThanTheClientValuesAreRefused)
{
  std::vector<std::uint8_t> chunk(64 * 48, 7);
  void* buf = chunk.data();
  std::size_t size = chunk.size();
  LogCapture log;
  for (const unsigned rows : {32u, 63u}) {
    const unsigned cd[4] = {qualityBits(0.8f), 1, rows, 48};
    EXPECT_EQ(jpegxrFilter(0, 4, cd, chunk.size(), &size, &buf), 0u);
  }
  EXPECT_EQ(countRecords(log, "chunk of 3072 bytes does not match the client values' 48 x 32, 1 bytes per voxel"), 1u);
  EXPECT_EQ(countRecords(log, "chunk of 3072 bytes does not match the client values' 48 x 63"), 1u);
  EXPECT_EQ(chunk, std::vector<std::uint8_t>(64 * 48, 7));

  // A file made by a filter that keeps the client values as given: the write still succeeds, its
  // chunks stored as they are (encoding refuses them).
  Dataset ds;
  const std::vector<std::uint8_t> voxels = ds.pattern();
  {
    std::lock_guard lock(hdf5Mutex);
    ASSERT_GE(H5Zunregister(kJpegXRFilterId), 0);
    static const H5Z_class2_t keeping = {
      H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(kJpegXRFilterId), 1, 1, "HDF5 jpegxr filter", nullptr, nullptr,
      &jpegxrFilter};
    ASSERT_GE(H5Zregister(&keeping), 0);
  }
  const bool written = ds.write(path, voxels, {qualityBits(0.8f), 1, 32, 24});
  {
    std::lock_guard lock(hdf5Mutex);
    ASSERT_GE(H5Zunregister(kJpegXRFilterId), 0);
    ASSERT_GE(registerJpegXRFilter(), 0);
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(storedClientValues(path), (std::vector<unsigned>{qualityBits(0.8f), 1, 32, 24}));
}

// A stored stream that is damaged, or decodes to another shape than the dataset's chunk, fails the
// read instead of handing HDF5 a buffer of another size.
TEST_F(JpegXRFilter, DamagedOrForeignChunksFailTheRead)
{
  Dataset ds;
  const std::vector<std::uint8_t> voxels = ds.pattern();
  ASSERT_TRUE(ds.write(path, voxels, ds.cd(0.9f)));
  const std::vector<char> stream = ds.chunks(path)[0].bytes;

  KelpInfo smallInfo(ds.chunkCols, ds.chunkRows - 1, 1, 1, 1, 1, VoxelFormat::Unsigned);
  Kelp small(smallInfo);
  KelpWriteParameters params;
  std::vector<char> foreign(small.bytesPerTimePoint());
  foreign.resize(encodeJpegXR(small, params, foreign.data(), foreign.size()));
  Kelp wide(KelpInfo(ds.chunkCols, ds.chunkRows, 1, 1, 1, 2, VoxelFormat::Unsigned));
  std::vector<char> wider(wide.bytesPerTimePoint());
  wider.resize(encodeJpegXR(wide, params, wider.data(), wider.size()));

  const std::vector<std::pair<std::vector<char>, const char*>> cases = {
    {std::vector<char>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2)), "cut short"},
    {std::vector<char>(stream.size(), '\x5a'), "Unsupported format"},
    {foreign, "does not match the dataset's chunk"},
    {wider, "does not match the dataset's chunk"},
  };
  for (const auto& [bytes, logged] : cases) {
    SCOPED_TRACE(logged);
    ASSERT_TRUE(ds.write(path, voxels, ds.cd(0.9f)));
    ds.overwriteFirstChunk(path, bytes);
    LogCapture log;
    EXPECT_TRUE(ds.read(path).empty());
    EXPECT_GE(countRecords(log, logged), 1u);
  }
}

// Called as HDF5 would, with too few client values: neither path reads a missing value.
TEST_F(JpegXRFilter, MissingClientValuesFailBothWays)
{
  std::vector<std::uint8_t> chunk(64, 7);
  void* buf = chunk.data();
  std::size_t size = chunk.size();
  LogCapture log;
  EXPECT_EQ(jpegxrFilter(0, 0, nullptr, chunk.size(), &size, &buf), 0u);
  EXPECT_EQ(jpegxrFilter(H5Z_FLAG_REVERSE, 0, nullptr, chunk.size(), &size, &buf), 0u);
  EXPECT_EQ(countRecords(log, "not enough parameters"), 2u);
  EXPECT_EQ(buf, chunk.data());
  EXPECT_EQ(size, chunk.size());
}

// A chunk too large to allocate scratch memory for: the allocation failure ends in the filter too.
TEST_F(JpegXRFilter, AllocationFailuresDoNotLeaveTheFilter)
{
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer aborts on an allocation this large instead of failing it";
#endif
  std::vector<std::uint8_t> chunk(64, 7);
  void* buf = chunk.data();
  std::size_t size = chunk.size();
  const unsigned cd[4] = {qualityBits(0.8f), 1, 0xffffffffu, 0xffffffffu};
  LogCapture log;
  EXPECT_EQ(jpegxrFilter(0, 4, cd, std::size_t{0xffffffffu} * 0xffffffffu, &size, &buf), 0u);
  EXPECT_EQ(countRecords(log, "std::bad_a"), 1u);  // bad_alloc or bad_array_new_length
  EXPECT_EQ(buf, chunk.data());
  EXPECT_EQ(chunk, std::vector<std::uint8_t>(64, 7));
}

}  // namespace
}  // namespace vorn
