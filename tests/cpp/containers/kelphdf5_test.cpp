/*
 * Checks the HDF5 image container by saving seeded images and reading them back along independent
 * routes that must agree bit for bit. The routes are raw chunk reads guided by the h5ls listing,
 * reads through HDF5, direct calls of the C interface, and h5py scripts. subBlocksOf plans the
 * reads of a file and each sub-block's read() fetches its voxels later, so a test can change or
 * remove the file in between. The fixture points the process-wide resources folder at a scratch
 * folder, and useLister decides which route newly listed sub-blocks take. Block writes are
 * compared with a plain voxel-by-voxel merge computed in memory.
 */
#include "img/containers/kelphdf5.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <tbb/parallel_for.h>

#include "img/containers/zh5zjpegxr.h"
#include "img/containers/zhdf5plane.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zsaturate.h"
#include "img/io/kelpprovider.h"
#include "img/io/zhdf5.h"
#include "img/runtime/kelpinit.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::LogCapture;
using test::messageOf;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Voxels of every type from a seeded generator, over most of the type's range (floats: a few
// thousand around 0, negatives included).
Kelp randomImage(const KelpInfo& info, std::uint32_t seed)
{
  Kelp img(info);
  // The seed fixes the sequence of draws, so the same info and seed give the same voxels again.
  std::mt19937_64 rng(seed);
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Each time point has its own buffer, so the flat index restarts for every time and runs over
    // all channels and planes of that time.
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      T* v = img.typedData<T>(t);
      for (std::uint64_t i = 0; i < info.timeVoxelNumber(); ++i) {
        if constexpr (std::is_floating_point_v<T>)
          v[i] = static_cast<T>(std::uniform_real_distribution<double>(-3000, 3000)(rng));
        else
          v[i] = static_cast<T>(rng());
      }
    }
  });
  return img;
}

// A smooth image with noise: compresses like a micrograph, so JPEG XR chunks fit.
Kelp smoothImage(const KelpInfo& info, std::uint32_t seed)
{
  Kelp img(info);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 20);
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Fills time 0 alone, so callers pass infos with a single time point.
    T* v = img.typedData<T>(0);
    // Dividing a time's voxels by this gives depth times channels. The plane number shifts the
    // sine, so no two planes are copies and a mixed-up plane or channel shows. Values swing
    // between 40 and 160 before noise of deviation 20, which can push a voxel below 0; saturation
    // then clamps it where a cast to an unsigned type would wrap.
    const std::uint64_t plane = info.width * info.height;
    for (std::uint64_t p = 0; p < info.timeVoxelNumber() / plane; ++p)
      for (std::uint64_t y = 0; y < info.height; ++y)
        for (std::uint64_t x = 0; x < info.width; ++x)
          v[p * plane + y * info.width + x] =
            saturateCast<T>(100 + 60 * std::sin(x / 37.0 + p) * std::cos(y / 53.0) + noise(rng));
  });
  return img;
}

// Compares bytes, not numbers: NaNs with equal bits match, while 0.0 and -0.0 differ. Size and
// voxel type are checked first so that memcmp runs over buffers of equal length.
bool sameVoxels(const Kelp& a, const Kelp& b)
{
  if (!a.info().isSameSize(b.info()) || a.info().bytesPerVoxel != b.info().bytesPerVoxel ||
      a.info().voxelFormat != b.info().voxelFormat)
    return false;
  for (std::uint64_t t = 0; t < a.info().numTimes; ++t)
    if (std::memcmp(a.data(t), b.data(t), a.info().timeByteNumber()) != 0)
      return false;
  return true;
}

// A 2-D dataset of the file read whole through HDF5's C interface (its own filters), in the voxel
// type of `like`: the test's own view of what a level holds.
Kelp readDataset(const std::string& file, const std::string& path, const KelpInfo& like)
{
  // The C calls below bypass the container code, so they must take the lock that guards the HDF5
  // library themselves. It is held until the handles are closed.
  std::lock_guard lock(hdf5Mutex);
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, path.c_str(), H5P_DEFAULT);
  const hid_t space = H5Dget_space(d);
  hsize_t dims[2] = {0, 0};
  H5Sget_simple_extent_dims(space, dims, nullptr);
  // HDF5 lists the slowest dimension first, so dims[0] is the rows and dims[1] the columns. The
  // dataset must have rank 2, because dims has room for two extents.
  Kelp img(KelpInfo(dims[1], dims[0], 1, 1, 1, like.bytesPerVoxel, like.voxelFormat));
  // The type passed here is that of memory, not of the file, so HDF5 converts the byte order if
  // the two differ. A failed read is reported but does not end the test.
  EXPECT_GE(H5Dread(d, memoryVoxelType(like), H5S_ALL, H5S_ALL, H5P_DEFAULT, img.data(0)), 0);
  H5Sclose(space);
  H5Dclose(d);
  H5Fclose(f);
  return img;
}

// Lists the sub-blocks of the file's single scene. The expectation does not stop the test, so a
// file without scenes yields an empty list here instead of an index out of range.
KelpSubBlocks subBlocksOf(const std::string& file)
{
  KelpSubBlockLists lists;
  Kelp::readImgInfos(QString::fromStdString(file), &lists);
  EXPECT_EQ(lists.size(), 1u);
  return lists.empty() ? KelpSubBlocks{} : lists[0];
}

const KelpHDF5SubBlock& vornBlock(const std::shared_ptr<KelpSubBlock>& block)
{
  // Casting to a reference throws std::bad_cast for a sub-block of another kind. The result refers
  // into the block, which the caller has to keep alive.
  return dynamic_cast<const KelpHDF5SubBlock&>(*block);
}

// The part of img a level-1 sub-block covers, all channels.
Kelp partOf(const Kelp& img, const KelpSubBlock& b)
{
  // An end of -1 leaves the channels open, so all are kept. The extents are in full-resolution
  // voxels and fit the image at level 1, but not at coarser levels: the factor 2 block of an image
  // 1001 wide claims 1002.
  return img.crop(
    KelpRegion({b.x, b.y, b.z, 0, b.t}, {b.x + static_cast<std::int64_t>(b.width),
                                         b.y + static_cast<std::int64_t>(b.height), b.z + 1, -1, b.t + 1}));
}

// Files of one test in a scratch folder; the resources folder holds a link to the system's h5ls, as
// an installation does, and the JPEG XR filter is registered as the library initialisation does.
class VornTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Runs once for each suite built on this fixture, so the registration is repeated within one
    // process. It touches HDF5's filter table and therefore needs the lock.
    std::lock_guard lock(hdf5Mutex);
    registerJpegXRFilter();
  }

  VornTest()
    : m_dir(::testing::UnitTest::GetInstance()->current_test_info()->name())
  {
    // The link can be created only after its folder exists.
    std::filesystem::create_directories(m_dir.file("res"));
    std::filesystem::create_symlink("/usr/bin/h5ls", m_dir.file("res/h5ls"));
    // Must be saved before useLister overwrites it, since the destructor puts this value back for
    // tests that run later in the process.
    m_savedResources = runtimeDirs()[kResourcesDir];
    useLister(true);
  }
  ~VornTest() override { runtimeDirs()[kResourcesDir] = m_savedResources; }

  // With the lister, or with a resources folder that lacks it.
  // Switches the listing tool on or off; listings already cached would hide the switch.
  void useLister(bool on)
  {
    // The folder "nothing" is never created, so looking for h5ls there fails. Sub-blocks listed
    // earlier keep the tiles they have; the switch affects later listings.
    runtimeDirs()[kResourcesDir] = QString::fromStdString(m_dir.file(on ? "res" : "nothing"));
    ZFileStructureCache::instance().clear();
  }
  std::string file(const std::string& name) const { return m_dir.file(name); }

  ScratchDir m_dir;
  QString m_savedResources;
};

// Case tables print their case's name.
template <class Case>
requires requires(const Case& c)
{
  // Limits the template to the case structs with a name, so other types keep GoogleTest's own
  // printing. GoogleTest finds the function by argument-dependent lookup, which is why it lives in
  // the namespace of those structs.
  c.name;
}
void PrintTo(const Case& c, std::ostream* os)
{
  *os << c.name;
}

// ---------------------------------------------------------------------------------------------
// Raw chunk reads equal HDF5's reads of the same chunks.

struct RawCase
{
  const char* name;
  KelpInfo info;
  Compression compression;
  // Matters for JPEG XR cases alone, though every case passes it to the writer.
  double quality;
  // Chooses smoothImage over randomImage. Noise hardly compresses, so the choice decides whether
  // JPEG XR chunks fit or end up stored raw.
  bool smooth;
  // A lower bound over all levels. The 600 x 100 case at quality 0 expects 3: its width needs two
  // chunks of 512 at full size, and its 300 x 50 level needs one.
  std::uint64_t rawChunksAtLeast;  // chunks stored unfiltered
};

class VornRawReads
  : public VornTest
  , public ::testing::WithParamInterface<RawCase>
{};

TEST_P(VornRawReads, EqualTheHdf5PathForEverySubBlock)
{
  const RawCase& c = GetParam();
  const Kelp img = c.smooth ? smoothImage(c.info, 7) : randomImage(c.info, 7);
  KelpWriteParameters params;
  params.compression = c.compression;
  params.jpegXRQuality = c.quality;
  const std::string path = file("a.vorn");
  img.save(QString::fromStdString(path), FileFormat::Unknown, params);

  // Listed while h5ls is available, so these sub-blocks know their chunks, with one tile per
  // channel. They keep them after the lister is switched off below, which lets both routes run on
  // the same file.
  const KelpSubBlocks raw = subBlocksOf(path);
  std::uint64_t unfiltered = 0;
  for (const auto& block : raw) {
    ASSERT_EQ(vornBlock(block).tiles().size(), c.info.numChannels);
    for (const KelpHDF5Tile& tile : vornBlock(block).tiles())
      unfiltered += tile.filtered ? 0 : 1;
  }
  EXPECT_GE(unfiltered, c.rawChunksAtLeast);

  // From here new listings find no tool, so the second set of sub-blocks has no tiles and must
  // read through HDF5. The log capture starts before that listing so as to catch its error
  // message.
  useLister(false);
  LogCapture log;
  const KelpSubBlocks viaHdf5 = subBlocksOf(path);
  EXPECT_TRUE(log.contains(google::GLOG_ERROR, "can not find h5ls in resources folder "));
  ASSERT_EQ(viaHdf5.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(vornBlock(viaHdf5[i]).tiles().empty());
    const Kelp got = *raw[i]->read();
    EXPECT_TRUE(sameVoxels(got, *viaHdf5[i]->read()));
    // HDF5's own decoding of the level datasets through its filters.
    const KelpSubBlock& b = *raw[i];
    // The two routes above share the container's own code, so agreement between them could hide a
    // common mistake. This loop compares with datasets read by the test itself, one channel at a
    // time.
    for (std::uint64_t ch = 0; ch < c.info.numChannels; ++ch) {
      const std::string name = b.xRatio == 1 ? "Data" : "DownsampledBy" + std::to_string(b.xRatio) + "Data";
      const Kelp level = readDataset(path,
                                     "/Img/TimePoint" + std::to_string(b.t) + "/Channel" + std::to_string(ch) + "/Z" +
                                       std::to_string(b.z) + "/" + name,
                                     c.info);
      // Sub-block positions are in full-resolution voxels, while the dataset counts its own. At
      // factor 2 the second column starts at x 1024, which is 512 in the dataset. The width comes
      // from the voxels read, which are already at the level's scale.
      const std::int64_t f = static_cast<std::int64_t>(b.xRatio);
      const Kelp want = level.crop(
        KelpRegion({b.x / f, b.y / f, 0, 0, 0}, {b.x / f + static_cast<std::int64_t>(got.info().width),
                                                 b.y / f + static_cast<std::int64_t>(got.info().height), 1, 1, 1}));
      EXPECT_TRUE(sameVoxels(got.viewPlane(0, static_cast<std::int64_t>(ch), 0), want));
    }
    // JPEG XR below quality 1 is lossy; everything else stores the voxels exactly.
    const bool exact = c.compression != Compression::JPEGXR || c.quality >= 1 || c.quality < 0.01;
    // Qualities under 0.01 count as exact because the quality 0 case stores its chunks raw.
    // Coarser levels are left out, since their voxels are computed and have no counterpart in img.
    if (exact && raw[i]->xRatio == 1) {
      EXPECT_TRUE(sameVoxels(*raw[i]->read(), partOf(img, *raw[i])));
    }
  }
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "fall back to single thread hdf5 image reading!"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, VornRawReads,
  ::testing::Values(
    RawCase{"DeflateUint16Levels", KelpInfo(1100, 700, 2, 2, 1, 2, VoxelFormat::Unsigned), Compression::AUTO, 0.8, false, 0},
    RawCase{"DeflateFloat64Times", KelpInfo(530, 40, 1, 1, 2, 8, VoxelFormat::Float), Compression::NONE, 0.8, false, 0},
    RawCase{"DeflateInt8Odd", KelpInfo(1001, 3, 1, 3, 1, 1, VoxelFormat::Signed), Compression::DEFLATE, 0.8, false, 0},
    RawCase{"JpegXRUint16", KelpInfo(1100, 600, 1, 2, 1, 2, VoxelFormat::Unsigned), Compression::JPEGXR, 0.7, true, 0},
    // Noise does not fit in a JPEG XR stream of the raw chunk's size: those chunks are stored raw.
    RawCase{"JpegXRUint8Noise", KelpInfo(700, 520, 1, 1, 1, 1, VoxelFormat::Unsigned), Compression::JPEGXR, 1.0, false, 1},
    RawCase{"JpegXRQualityZeroStoresRaw", KelpInfo(600, 100, 1, 1, 1, 2, VoxelFormat::Unsigned), Compression::JPEGXR,
            0.0, true, 3}),
  [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The chunk map is what HDF5 itself says of every chunk.
TEST_F(VornTest, ListingEqualsHdf5sChunkInfo)
{
  const std::string path = file("a.vorn");
  KelpWriteParameters params;
  params.compression = Compression::JPEGXR;
  params.jpegXRQuality = 1.0;
  // Two planes, two times and several levels make the key's z, t and factor vary, so a swapped
  // field would miss its chunk.
  Kelp img = randomImage(KelpInfo(1030, 600, 2, 1, 2, 1, VoxelFormat::Unsigned), 3);
  img.save(QString::fromStdString(path), FileFormat::Unknown, params);
  const Hdf5ChunkListing listing = listHdf5Chunks(QString::fromStdString(path));

  // Prints column before row, because HDF5 gives offsets slowest dimension first. The order of the
  // printed fields must match the extraction in the loop below.
  const std::string script = R"(
import sys, h5py
with h5py.File(sys.argv[1], 'r') as f:
    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            for i in range(obj.id.get_num_chunks()):
                s = obj.id.get_chunk_info(i)
                print('/' + name, s.chunk_offset[1], s.chunk_offset[0], s.byte_offset, s.size, s.filter_mask)
    f.visititems(visit)
)";
  std::istringstream lines(test::runPython(m_dir, script, {path}));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t x, y, offset, size, mask;
    fields >> name >> x >> y >> offset >> size >> mask;
    // The factor starts at 1 because the name "Data" carries none. For it the first sscanf stops
    // after three fields and leaves f alone, and the second pattern then accepts the name, giving
    // a key with factor 1.
    unsigned long long t, c, z, f = 1;
    const bool level =
      std::sscanf(name.c_str(), "/Img/TimePoint%llu/Channel%llu/Z%llu/DownsampledBy%lluData", &t, &c, &z, &f) == 4;
    ASSERT_TRUE(level || std::sscanf(name.c_str(), "/Img/TimePoint%llu/Channel%llu/Z%llu/Data", &t, &c, &z) == 3);
    // x and y are offsets within the level's own dataset, not scaled to full resolution as
    // sub-block positions are.
    const auto it = listing.chunks.find(Hdf5ChunkKey{x, y, z, c, t, f});
    ASSERT_NE(it, listing.chunks.end()) << line;
    // Bit 0 of HDF5's filter mask is set when the first filter was skipped for this chunk. A mask
    // of 1 therefore means stored raw, and 0 means filtered.
    EXPECT_EQ(it->second, (KelpHDF5Tile{offset, size, (mask & 1) == 0, Compression::JPEGXR})) << line;
  }
  // Each chunk h5py reports was found above, so equal totals also rule out extra entries in the
  // listing. The full-size level alone has 3 columns x 2 rows x 2 planes x 2 times, 24 chunks, so
  // the bound below shows that the script's output was not empty.
  EXPECT_EQ(count, listing.chunks.size());
  // The noise of 1-byte voxels never fits: every chunk is stored raw.
  EXPECT_GT(count, 8u);
}

// Raw reads take no lock: they finish on every core while another thread holds the HDF5 lock.
TEST_F(VornTest, RawSubBlocksReadInParallelWhileTheHdf5LockIsHeld)
{
  const std::string path = file("a.vorn");
  const Kelp img = randomImage(KelpInfo(2100, 1300, 3, 2, 1, 2, VoxelFormat::Unsigned), 5);
  img.save(QString::fromStdString(path));
  const KelpSubBlocks blocks = subBlocksOf(path);
  // Sub-blocks span all channels, so full size gives 5 columns x 3 rows x 3 planes, 45, and the
  // 1050 x 650 level adds 3 x 2 x 3, 18. That is enough work to spread over threads.
  ASSERT_GT(blocks.size(), 50u);
  std::vector<std::shared_ptr<Kelp>> expected;
  for (const auto& block : blocks)
    expected.push_back(block->read());

  std::vector<std::shared_ptr<Kelp>> results(blocks.size());
  // Declared outside the locked scope on purpose of order: a future from std::async waits for its
  // task when destroyed. If the wait below times out, the lock is released first and a read stuck
  // on it can finish; destroyed under the lock, the future would hang the test. The blocks and
  // results the task uses are declared earlier and so outlive it.
  std::future<void> done;
  {
    std::lock_guard lock(hdf5Mutex);
    done = std::async(std::launch::async, [&] {
      tbb::parallel_for(std::size_t(0), blocks.size(), [&](std::size_t i) { results[i] = blocks[i]->read(); });
    });
    // The time limit turns a read that waits for the lock into a failure instead of a hang.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  }
  // Rethrows an exception raised by a read in the task, before the results are used.
  done.get();
  for (std::size_t i = 0; i < blocks.size(); ++i)
    EXPECT_TRUE(sameVoxels(*results[i], *expected[i])) << i;
}

// ---------------------------------------------------------------------------------------------
// Sub-block fields.

TEST_F(VornTest, SubBlocksAreOrderedAndPlacedInFullResolutionVoxels)
{
  const std::string path = file("a.vorn");
  KelpInfo info(1001, 600, 2, 1, 1, 1, VoxelFormat::Unsigned);
  info.voxelSizeUnit = VoxelSizeUnit::um;
  info.voxelSizeX = 0.25;
  info.voxelSizeY = 0.5;
  info.voxelSizeZ = 2.0;
  // The voxel values do not matter here; the test is about positions, extents and order.
  Kelp(info).save(QString::fromStdString(path));
  const KelpSubBlocks blocks = subBlocksOf(path);
  // Factor 1: 2 columns x 2 rows x 2 planes; factor 2 (501 x 300): 1 x 1 x 2.
  ASSERT_EQ(blocks.size(), 10u);
  struct Row
  {
    std::int64_t x, y, z;
    std::uint64_t w, h, f;
  };
  // Levels come finest first; within one, x varies slowest, then y, then z. The last column is
  // 1001 - 512 = 489 wide and the last row 600 - 512 = 88 high. The factor 2 level is 501 wide, so
  // its block claims 501 x 2 = 1002, one voxel more than the image has.
  const std::vector<Row> rows{{0, 0, 0, 512, 512, 1},    {0, 0, 1, 512, 512, 1},    {0, 512, 0, 512, 88, 1},
                              {0, 512, 1, 512, 88, 1},   {512, 0, 0, 489, 512, 1},  {512, 0, 1, 489, 512, 1},
                              {512, 512, 0, 489, 88, 1}, {512, 512, 1, 489, 88, 1}, {0, 0, 0, 1002, 600, 2},
                              {0, 0, 1, 1002, 600, 2}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const KelpSubBlock& b = *blocks[i];
    EXPECT_EQ(std::make_tuple(b.t, b.x, b.y, b.z, b.width, b.height, b.depth, b.xRatio, b.yRatio, b.zRatio),
              std::make_tuple(std::int64_t{0}, rows[i].x, rows[i].y, rows[i].z, rows[i].w, rows[i].h, std::uint64_t{1},
                              rows[i].f, rows[i].f, std::uint64_t{1}));
    const KelpInfo part = b.readInfo();
    // readInfo gives the size in the level's voxels, 501 for the wide block, while the sub-block's
    // own width is that times the factor.
    EXPECT_EQ(part.width * rows[i].f, rows[i].w);
    // Level voxels are f times larger, as in reads at ratios.
    EXPECT_DOUBLE_EQ(part.voxelSizeX, 0.25 * rows[i].f);
    EXPECT_DOUBLE_EQ(part.voxelSizeY, 0.5 * rows[i].f);
    EXPECT_DOUBLE_EQ(part.voxelSizeZ, 2.0);
    // Callers can size their buffers from readInfo before reading, so it has to agree with what
    // read() delivers.
    EXPECT_TRUE(part.isSameSize(b.read()->info()));
  }
}

// ---------------------------------------------------------------------------------------------
// Reads at ratios.

struct RatioCase
{
  const char* name;
  KelpRegion region;
  std::size_t xRatio, yRatio, zRatio;
  // The largest stored factor that exceeds neither the x nor the y ratio. Ratios 4 and 2 give 2,
  // ratio 3 also gives 2, and ratio 8 stops at 4, the coarsest level of this file.
  std::uint64_t level;            // the level read
  // Counted in voxels of that level, not of the full image.
  std::int64_t windowX, windowY;  // its window's start
  // For x and y this is the level over the ratio, as in 2 / 3 for ratio 3 read from level 2. Depth
  // has no levels, so z is zoomed by one over its ratio.
  double zoomX, zoomY, zoomZ;     // the zoom of the remainder
};

class VornRatioReads
  : public VornTest
  , public ::testing::WithParamInterface<RatioCase>
{};

TEST_P(VornRatioReads, ReadTheCoarsestLevelAndZoomTheRest)
{
  const RatioCase& c = GetParam();
  const std::string path = file("a.vorn");
  // Factors [1, 2, 4]: 2000 x 600, 1000 x 300, 500 x 150.
  KelpInfo info(2000, 600, 2, 1, 1, 2, VoxelFormat::Unsigned);
  info.voxelSizeX = 0.5;
  const Kelp img = smoothImage(info, 1);
  img.save(QString::fromStdString(path));
  const Kelp got(QString::fromStdString(path), c.region, 0, c.xRatio, c.yRatio, c.zRatio);

  KelpRegion r = c.region;
  // Replaces open ends by the image's extents, which the sizes below need.
  r.resolveEnd(info);
  // Rounds up, so a partly covered level voxel counts: x from 1 to 2000 spans 1999 voxels and
  // gives (1999 + 1) / 2 = 1000 at level 2.
  const std::uint64_t w = (r.end.x - r.start.x + c.level - 1) / c.level;
  const std::uint64_t h = (r.end.y - r.start.y + c.level - 1) / c.level;
  Kelp expected(KelpInfo(w, h, r.end.z - r.start.z, 1, 1, 2, VoxelFormat::Unsigned));
  for (std::int64_t z = r.start.z; z < r.end.z; ++z) {
    const std::string name = c.level == 1 ? "Data" : "DownsampledBy" + std::to_string(c.level) + "Data";
    const Kelp level = readDataset(path, "/Img/TimePoint0/Channel0/Z" + std::to_string(z) + "/" + name, info);
    // Pasting at minus the window's start puts the window's first voxel at 0, and what falls
    // outside the expected image is cut away.
    expected.paste(level, ZVoxelCoordinate(-c.windowX, -c.windowY, z - r.start.z, 0, 0));
  }
  // The comparison is bytewise, so these zoom settings have to be the reader's own. Without a
  // remainder nothing is resampled and the stored voxels must come back unchanged.
  if (c.zoomX != 1 || c.zoomY != 1 || c.zoomZ != 1)
    expected.zoom(c.zoomX, c.zoomY, c.zoomZ, Interpolant::Cubic, true, false);
  EXPECT_TRUE(sameVoxels(got, expected));
  // Holds where x is not zoomed: at level 2 the voxel size of 0.5 becomes 1.0.
  if (c.zoomX == 1) {
    EXPECT_DOUBLE_EQ(got.info().voxelSizeX, 0.5 * c.level);
  }
}

// A default region has open ends and stands for the whole image.
const KelpRegion kWhole;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, VornRatioReads,
  ::testing::Values(
    RatioCase{"Full", kWhole, 1, 1, 1, 1, 0, 0, 1, 1, 1},
    RatioCase{"Level2", kWhole, 2, 2, 1, 2, 0, 0, 1, 1, 1},
    RatioCase{"Ratio3ZoomsLevel2", kWhole, 3, 3, 1, 2, 0, 0, 2.0 / 3, 2.0 / 3, 1},
    RatioCase{"Ratios4And2ReadLevel2", kWhole, 4, 2, 1, 2, 0, 0, 0.5, 1, 1},
    RatioCase{"Ratio8UsesLevel4", kWhole, 8, 8, 1, 4, 0, 0, 0.5, 0.5, 1},
    RatioCase{"ZRatioZoomsDepth", kWhole, 1, 1, 2, 1, 0, 0, 1, 1, 0.5},
    // 3 / 2 = 1.5 goes to 2, away from zero.
    RatioCase{"StartRoundsHalfAway", KelpRegion({3, 5, 1, 0, 0}, {403, 105, 2, 1, 1}), 2, 2, 1, 2, 2, 3, 1, 1, 1},
    // x [1, 2000) is 1000 wide at level 2; rounding 0.5 up would pass the level's edge.
    RatioCase{"WindowAtTheEdgeStartsEarlier", KelpRegion({1, 1, 0, 0, 0}, {2000, 600, 1, 1, 1}), 2, 2, 1, 2, 0, 0, 1, 1,
              1}),
  [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(VornTest, OtherScenesAreRefused)
{
  const std::string path = file("a.vorn");
  Kelp(KelpInfo(10, 10, 1, 1, 1, 1, VoxelFormat::Unsigned)).save(QString::fromStdString(path));
  KelpHDF5 format;
  Kelp img;
  KelpMetaTags tags;
  KelpPlaneMap<Kelp> images;
  const QString name = QString::fromStdString(path);
  // The file has one scene, number 0, so asking for number 1 is the fault in these three calls.
  EXPECT_EQ(messageOf([&] { format.read(name, img, KelpRegion(), 1, 1, 1, 1); }), "invalid scene");
  EXPECT_EQ(messageOf([&] { format.readMetaTags(name, tags, 1); }), "invalid scene");
  EXPECT_EQ(messageOf([&] { format.readMetaImages(name, images, KelpRegion(), 1); }), "invalid scene");
  EXPECT_THAT(messageOf([&] {
                // Scene 0 exists, so here the region is at fault: its x end of 11 is one beyond
                // the width of 10, and the other ends are open.
                format.read(name, img, KelpRegion({0, 0, 0, 0, 0}, {11, -1, -1, -1, -1}), 0, 1, 1, 1);
              }),
              StartsWith("Invalid image region. Image info: '"));
}

// ---------------------------------------------------------------------------------------------
// The block writer.

class Blocks : public KelpBlockProvider
{
public:
  // Serves blocks from memory. Blocks and positions sit in two vectors that add() extends
  // together, so one index selects a matching pair.
  explicit Blocks(KelpInfo info)
    : m_info(std::move(info))
  {
  }
  // Accepts any position, even outside the image, so that tests can hand the writer faulty blocks.
  void add(Kelp block, ZVoxelCoordinate at)
  {
    m_blocks.push_back(std::move(block));
    m_coords.push_back(at);
  }
  KelpInfo imgInfo() const override { return m_info; }
  std::uint64_t numBlocks() const override { return m_blocks.size(); }
  Kelp block(std::uint64_t i) const override { return m_blocks.at(i); }
  ZVoxelCoordinate blockCoord(std::uint64_t i) const override { return m_coords.at(i); }

  // Blocks applied in order: copied where no earlier block wrote, the larger value (NaN ignored)
  // where one did; everything else the fill.
  Kelp expected() const
  {
    // Neither image is filled here. The result relies on a new Kelp holding the fill value and on
    // a new unsigned 8-bit one reading 0, meaning not yet written.
    Kelp img(m_info);
    Kelp written(KelpInfo(m_info.width, m_info.height, m_info.depth, m_info.numChannels, m_info.numTimes, 1,
                          VoxelFormat::Unsigned));
    dispatchVoxel(m_info, [&](auto tag) {
      using T = typename decltype(tag)::type;
      for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        // The block is brought into the image's voxel type before merging, so overlaps compare
        // saturated values: 3000.0 enters an 8-bit unsigned image as 255.
        Kelp b(KelpInfo(m_blocks[i].info().width, m_blocks[i].info().height, m_blocks[i].info().depth,
                        m_blocks[i].info().numChannels, m_blocks[i].info().numTimes, m_info.bytesPerVoxel,
                        m_info.voxelFormat));
        b.paste(m_blocks[i], ZVoxelCoordinate());
        const KelpInfo& bi = b.info();
        for (std::uint64_t t = 0; t < bi.numTimes; ++t)
          for (std::uint64_t c = 0; c < bi.numChannels; ++c)
            for (std::uint64_t z = 0; z < bi.depth; ++z)
              for (std::uint64_t y = 0; y < bi.height; ++y)
                for (std::uint64_t x = 0; x < bi.width; ++x) {
                  const ZVoxelCoordinate at(m_coords[i].x + x, m_coords[i].y + y, m_coords[i].z + z, m_coords[i].c + c,
                                            m_coords[i].t + t);
                  const T v = b.value<T>(x, y, z, c, t);
                  const T old = img.value<T>(at.x, at.y, at.z, at.c, at.t);
                  const bool seen = written.value<std::uint8_t>(at.x, at.y, at.z, at.c, at.t) != 0;
                  T result = v;
                  // Keeps the old value unless the new one is larger. With old 5, a 7 replaces it
                  // and a 3 does not. A new NaN is not greater than anything, so the old value
                  // stays; an old NaN is unequal to itself, so the new value wins. A first write
                  // is copied even if it is NaN.
                  if (seen && !(v > old) && old == old)
                    result = old;
                  img.setValue<T>(at, result);
                  written.setValue<std::uint8_t>(at, 1);
                }
      }
    });
    return img;
  }

private:
  KelpInfo m_info;
  std::vector<Kelp> m_blocks;
  std::vector<ZVoxelCoordinate> m_coords;
};

// T serves only to run the suite once per voxel type; the fixture itself does not depend on it.
template <class T>
class VornBlockWriter : public VornTest
{
};

using BlockTypes = ::testing::Types<std::int16_t, float, std::uint8_t, double>;
// The types cover signed, unsigned and floating-point voxels in sizes of 1, 2, 4 and 8 bytes.
TYPED_TEST_SUITE(VornBlockWriter, BlockTypes, test::VoxelTypeNames);

TYPED_TEST(VornBlockWriter, CopiesWhereNoBlockWroteAndKeepsTheLargerValueInOverlaps)
{
  using T = TypeParam;
  const KelpInfo info = test::infoOf<T>(1300, 700, 3, 2, 1);
  Blocks blocks(info);
  Kelp a = randomImage(test::infoOf<T>(600, 300, 2, 2, 1), 11);
  if constexpr (std::is_floating_point_v<T>) {
    // Positions are within the block, which lands at (10, 20). The first two voxels end up at x 15
    // and 16, clear of the second block, so NaN and minus infinity must be stored as they are. The
    // third lands at (410, 220) in plane 1 of channel 1, inside the overlap, and must give way to
    // the second block's number.
    a.setValue<T>({5, 5, 0, 0, 0}, std::numeric_limits<T>::quiet_NaN());
    a.setValue<T>({6, 5, 0, 0, 0}, -std::numeric_limits<T>::infinity());
    a.setValue<T>({400, 200, 1, 1, 0}, std::numeric_limits<T>::quiet_NaN());
  }
  blocks.add(a, {10, 20, 0, 0, 0});
  // Overlaps the first block, reaches a second chunk row and into plane 2 of channel 1 only.
  blocks.add(randomImage(test::infoOf<T>(700, 500, 2, 1, 1), 12), {300, 150, 1, 1, 0});
  // A single voxel in the last column and row of the 1300 x 700 plane, which tests the partial
  // chunk at the corner.
  blocks.add(randomImage(test::infoOf<T>(1, 1, 1, 1, 1), 13), {1299, 699, 2, 0, 0});
  // Another voxel type: saturated into the image's.
  blocks.add(randomImage(KelpInfo(50, 40, 1, 1, 1, 8, VoxelFormat::Float), 14), {900, 30, 0, 1, 0});
  // Every plane gets a block: the lister of HDF5 1.10 fails on a dataset without stored chunks.
  blocks.add(randomImage(test::infoOf<T>(3, 2, 1, 1, 1), 15), {0, 0, 2, 1, 0});

  // The typed test derives from a template-dependent base, so the inherited member is found only
  // through this.
  const std::string path = this->file("b.vorn");
  Kelp::writeImg(QString::fromStdString(path), blocks);
  const Kelp expected = blocks.expected();
  EXPECT_TRUE(sameVoxels(Kelp(QString::fromStdString(path)), expected));
  // Levels are built from the merged planes.
  const Kelp level = readDataset(path, "/Img/TimePoint0/Channel1/Z1/DownsampledBy2Data", info);
  EXPECT_TRUE(sameVoxels(level, expected.viewPlane(1, 1, 0).zoom(0.5, 0.5, 1, Interpolant::Cubic, true, false)));

  // Sub-blocks read the same voxels from the chunks, and those no block touched as the fill.
  const KelpSubBlocks subBlocks = subBlocksOf(path);
  // Guards the check on untouched chunks against passing for lack of any. In plane 0 no block
  // reaches the column at x 1024 in either channel, so its chunks hold nothing.
  bool someMissing = false;
  for (const auto& block : subBlocks) {
    if (block->xRatio != 1)
      continue;
    const Kelp part = *block->read();
    const Kelp want = partOf(expected, *block);
    EXPECT_TRUE(sameVoxels(part, want)) << block->x << " " << block->y << " " << block->z;
    someMissing = someMissing || vornBlock(block).tiles().at(0).missing();
  }
  EXPECT_TRUE(someMissing);
}

TEST_F(VornTest, UncoveredSubBlocksAreTheFillWithoutOpeningTheFile)
{
  const KelpInfo info = test::infoOf<std::int32_t>(1100, 600, 1, 1, 1);
  Blocks blocks(info);
  blocks.add(randomImage(test::infoOf<std::int32_t>(100, 100, 1, 1, 1), 3), {0, 0, 0, 0, 0});
  const std::string path = file("b.vorn");
  Kelp::writeImg(QString::fromStdString(path), blocks);
  const KelpSubBlocks subBlocks = subBlocksOf(path);
  // The sub-blocks keep what the listing said, so one without stored chunks can still be read now,
  // while one with data must fail to open the file.
  std::filesystem::remove(path);
  ASSERT_GT(subBlocks.size(), 2u);
  // The first holds the block; the last of level 1 (column 1024, row 512) nothing.
  EXPECT_THAT(messageOf([&] { subBlocks[0]->read(); }), StartsWith("read " + path + " folly:Could not open file"));
  // Level 1 has 3 columns of 2 rows and y runs faster than x, so index 5 is the last column and
  // row. The fill of this signed type is its smallest value, and 1100 - 1024 leaves a width of 76.
  const Kelp empty = *subBlocks[5]->read();
  EXPECT_EQ(subBlocks[5]->x, 1024);
  EXPECT_EQ(empty.value<std::int32_t>(0, 0, 0, 0, 0), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(empty.info().width, 76u);
}

// A plane no block touched has no stored chunk; whatever the lister makes of that, the sub-blocks
// read the right voxels.
TEST_F(VornTest, PlanesWithoutBlocksReadAsTheFill)
{
  const KelpInfo info = test::infoOf<std::uint16_t>(700, 600, 2, 1, 1);
  Blocks blocks(info);
  blocks.add(randomImage(test::infoOf<std::uint16_t>(600, 500, 1, 1, 1), 3), {50, 50, 0, 0, 0});
  const std::string path = file("b.vorn");
  Kelp::writeImg(QString::fromStdString(path), blocks);
  const Kelp expected = blocks.expected();
  for (const auto& block : subBlocksOf(path)) {
    // Compares voxels without asking for tiles, since either read route is acceptable for a file
    // with an empty plane.
    if (block->xRatio == 1) {
      EXPECT_TRUE(sameVoxels(*block->read(), partOf(expected, *block)));
    }
  }
}

struct BadBlock
{
  const char* name;
  KelpInfo block;
  // Several cases miss by a single voxel in the 600 x 400 image: 596 + 5 is 601 and 396 + 5 is
  // 401. The largest 64-bit time is there because adding the block's size to it would overflow.
  ZVoxelCoordinate at;
  // Matched anywhere in the message, so part of the text is enough.
  const char* error;
};

class VornBadBlocks
  : public VornTest
  , public ::testing::WithParamInterface<BadBlock>
{};

TEST_P(VornBadBlocks, FailAndLeaveNoFile)
{
  Blocks blocks(test::infoOf<std::uint16_t>(600, 400, 2, 2, 2));
  // A valid block comes first, so the faulty one sits at index 1.
  blocks.add(Kelp(test::infoOf<std::uint16_t>(10, 10, 1, 1, 1)), {0, 0, 0, 0, 0});
  blocks.add(Kelp(GetParam().block), GetParam().at);
  const std::string path = file("b.vorn");
  EXPECT_THAT(messageOf([&] { Kelp::writeImg(QString::fromStdString(path), blocks); }), HasSubstr(GetParam().error));
  // The fixture made nothing but "res" in this folder, so a leftover under any name, temporary
  // files included, is noticed.
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.file("")))
    EXPECT_EQ(entry.path().filename().string(), "res") << "left behind";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, VornBadBlocks,
  ::testing::Values(
    BadBlock{"NegativeX", test::infoOf<std::uint16_t>(5, 5, 1, 1, 1), {-1, 0, 0, 0, 0},
             "Check failed: imgCoord.x >= 0 && imgCoord.y >= 0 && imgCoord.z >= 0 && imgCoord.c >= 0 && imgCoord.t >= 0"},
    BadBlock{"NegativeT", test::infoOf<std::uint16_t>(5, 5, 1, 1, 1), {0, 0, 0, 0, -3}, "Check failed: imgCoord.x >= 0"},
    BadBlock{"BeyondTheWidth", test::infoOf<std::uint16_t>(5, 5, 1, 1, 1), {596, 0, 0, 0, 0}, "wrong slice data dimension"},
    BadBlock{"BeyondTheHeight", test::infoOf<std::uint16_t>(5, 5, 1, 1, 1), {0, 396, 1, 1, 1},
             "wrong slice data dimension"},
    BadBlock{"BeyondTheDepth", test::infoOf<std::uint16_t>(5, 5, 2, 1, 1), {0, 0, 1, 0, 0}, "reaches beyond the image"},
    BadBlock{"BeyondTheChannels", test::infoOf<std::uint16_t>(5, 5, 1, 3, 1), {0, 0, 0, 0, 0}, "reaches beyond the image"},
    BadBlock{"FarBeyond", test::infoOf<std::uint16_t>(5, 5, 1, 1, 1), {0, 0, 0, 0, std::numeric_limits<std::int64_t>::max()},
             "reaches beyond the image"}),
  [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// Write parameters.

TEST_F(VornTest, JpegXROfOtherThanUnsigned8Or16BitsIsRefusedBeforeAnyFile)
{
  KelpWriteParameters params;
  params.compression = Compression::JPEGXR;
  const std::string path = file("a.vorn");
  for (const KelpInfo& info : {test::infoOf<std::int16_t>(8, 8, 1, 1, 1), test::infoOf<float>(8, 8, 1, 1, 1),
                               test::infoOf<std::uint32_t>(8, 8, 1, 1, 1)}) {
    EXPECT_THAT(messageOf([&] { Kelp(info).save(QString::fromStdString(path), FileFormat::Unknown, params); }),
                HasSubstr("image can not be compressed with jpegxr"));
    // No block is added: the refusal has to come from the image's voxel type alone.
    Blocks blocks(info);
    EXPECT_THAT(messageOf([&] { Kelp::writeImg(QString::fromStdString(path), blocks, FileFormat::HDF5Img, params); }),
                HasSubstr("image can not be compressed with jpegxr"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A quality the codec refuses stores every chunk raw, exactly, and says so once per write.
TEST_F(VornTest, InvalidJpegXRQualityWarnsOncePerWriteAndStoresRawChunks)
{
  KelpWriteParameters params;
  params.compression = Compression::JPEGXR;
  params.jpegXRQuality = 0;
  const Kelp img = randomImage(test::infoOf<std::uint16_t>(1100, 600, 2, 1, 1), 2);
  const std::string path = file("a.vorn");
  Blocks blocks(img.info());
  blocks.add(img, {0, 0, 0, 0, 0});
  // Round 0 saves a whole image and round 1 goes through the block provider, so both writers are
  // held to the same behaviour.
  for (int writer = 0; writer < 2; ++writer) {
    SCOPED_TRACE(writer);
    // Created anew in each round, so the count below belongs to one write.
    const LogCapture log;
    if (writer == 0)
      img.save(QString::fromStdString(path), FileFormat::Unknown, params);
    else
      Kelp::writeImg(QString::fromStdString(path), blocks, FileFormat::Unknown, params);
    std::size_t warnings = 0;
    for (const auto& r : log.records()) {
      EXPECT_NE(r.severity, google::GLOG_ERROR) << r.text;
      warnings += r.severity == google::GLOG_WARNING && r.text.find("invalid jpeg xr quality: 0") != std::string::npos;
    }
    // The full-size level alone has 12 chunks, 3 columns x 2 rows x 2 planes, so a warning per
    // chunk would be counted many times over.
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(sameVoxels(Kelp(QString::fromStdString(path)), img));
    for (const auto& [key, tile] : listHdf5Chunks(QString::fromStdString(path)).chunks)
      EXPECT_FALSE(tile.filtered);
  }
}

// ---------------------------------------------------------------------------------------------
// Bad files.

// A valid file with one change made by h5py.
class VornBadFiles
  : public VornTest
  , public ::testing::WithParamInterface<std::pair<const char*, const char*>>
{};

TEST_P(VornBadFiles, FailWithTheFault)
{
  const std::string path = file("a.vorn");
  // A width above 512 gives the file a second level, so edits to the factors or the level count
  // contradict an otherwise complete header.
  Kelp(test::infoOf<std::uint8_t>(600, 20, 1, 1, 1)).save(QString::fromStdString(path));
  // The case's text becomes one statement inside the with block, where g is the Img group. It must
  // therefore fit on a single line.
  test::runPython(
    m_dir,
    std::string("import sys, h5py, numpy as np\nwith h5py.File(sys.argv[1], 'r+') as f:\n    g = f['Img']\n    ") +
      GetParam().first + "\n",
    {path});
  // The faults must surface while sub-blocks are being listed, before any voxel is read. A width
  // of 2^40 would mean 2^31 columns of 512, which has to be refused rather than built as a list.
  KelpSubBlockLists lists;
  EXPECT_THAT(messageOf([&] { Kelp::readImgInfos(QString::fromStdString(path), &lists); }),
              HasSubstr(GetParam().second));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, VornBadFiles,
  ::testing::Values(
    std::make_pair("del g.attrs['Version']", "hdf5:H5Aopen failed"),
    std::make_pair("g.attrs['DownsamplingFactors'] = np.array([[1, 2]], np.uint64)", "std:wrong levels dimension number"),
    std::make_pair("g.attrs['DownsamplingFactors'] = np.array([1, 0], np.uint64)", "std:invalid levels"),
    std::make_pair("g.attrs['DownsamplingFactors'] = np.array([2, 4], np.uint64)", "std:invalid levels"),
    std::make_pair("g.attrs['NumberOfResolutionLevels'] = np.uint64(3)", "std:invalid levels"),
    std::make_pair("g.attrs['DataType'] = 'complex7'", "std:invalid data type string complex7"),
    std::make_pair("g.attrs['Width'] = np.uint64(1 << 40)", "std:too many sub blocks"),
    std::make_pair("g.attrs['Depth'] = np.uint64(1 << 40)", "std:too many sub blocks")),
  [](const auto& info) { return "Case" + std::to_string(info.index); });
// clang-format on

TEST_F(VornTest, TruncatedFilesFailTheRawReadWithTheFileName)
{
  const std::string path = file("a.vorn");
  randomImage(test::infoOf<std::uint16_t>(1100, 700, 1, 1, 1), 4).save(QString::fromStdString(path));
  // Listed while the file is whole, so the cut is first met by the voxel reads and not by the
  // parsing of the header.
  const KelpSubBlocks blocks = subBlocksOf(path);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  std::size_t failures = 0;
  for (const auto& block : blocks) {
    try {
      // Chunks stored ahead of the cut may still read well, so success is not a failure of the
      // test; one error among all the blocks is enough.
      block->read();
    } catch (const ZException& e) {
      // The message must name the file and the part that failed. An exception of another type is
      // not caught here and fails the test.
      EXPECT_THAT(e.what(), StartsWith("read " + path + " folly:"));
      ++failures;
    }
  }
  EXPECT_GT(failures, 0u);
}

// Datasets the raw reader cannot decode exactly (another byte order, two filters) keep their
// voxels: their sub-blocks read through HDF5.
TEST_F(VornTest, ForeignDatasetsReadThroughHdf5)
{
  const std::string path = file("a.vorn");
  const Kelp img = randomImage(test::infoOf<std::uint16_t>(700, 600, 3, 1, 1), 9);
  img.save(QString::fromStdString(path));
  test::runPython(m_dir,
                  R"(
import sys, h5py
with h5py.File(sys.argv[1], 'r+') as f:
    for z, kind in ((0, 'big'), (1, 'shuffle')):
        g = f['Img/TimePoint0/Channel0/Z%d' % z]
        data = g['Data'][...]
        del g['Data']
        if kind == 'big':
            g.create_dataset('Data', data=data.astype('>u2'), chunks=(512, 512), compression='gzip')
        else:
            g.create_dataset('Data', data=data, chunks=(512, 512), shuffle=True, compression='gzip')
)",
                  {path});
  // The first listing of this file comes after the script has changed it, so it describes the new
  // datasets.
  for (const auto& block : subBlocksOf(path)) {
    if (block->xRatio != 1)
      continue;
    // Planes 0 and 1 were rewritten, so their sub-blocks must come without tiles. Plane 2 was left
    // alone and keeps the raw route, which shows that the fallback is chosen per dataset and not
    // for the whole file.
    EXPECT_EQ(vornBlock(block).tiles().empty(), block->z != 2);
    EXPECT_TRUE(sameVoxels(*block->read(), partOf(img, *block)));
  }
}

// The listing's chunk addresses count from the end of a user block; the file offsets lie beyond it.
TEST_F(VornTest, FilesWithAUserBlockReadTheirChunks)
{
  const std::string plain = file("a.vorn");
  const std::string path = file("u.vorn");
  const Kelp img = randomImage(test::infoOf<std::uint16_t>(700, 600, 2, 1, 1), 6);
  img.save(QString::fromStdString(plain));
  test::runPython(m_dir,
                  "import sys, h5py\n"
                  "with h5py.File(sys.argv[1], 'r') as a, h5py.File(sys.argv[2], 'w', userblock_size=4096) as b:\n"
                  "    a.copy('Img', b)\n",
                  {plain, path});
  // With 4096 bytes in front, a chunk listed at address 10000 starts at byte 14096 of the file.
  for (const auto& block : subBlocksOf(path)) {
    // Without this check the test could pass by falling back to HDF5, which handles a user block
    // by itself.
    ASSERT_FALSE(vornBlock(block).tiles().empty());
    if (block->xRatio == 1) {
      EXPECT_TRUE(sameVoxels(*block->read(), partOf(img, *block)));
    }
  }
}

}  // namespace
}  // namespace vorn
