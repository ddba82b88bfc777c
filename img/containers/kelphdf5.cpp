#include "img/containers/kelphdf5.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <H5Cpp.h>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/containers/zh5zjpegxr.h"
#include "img/containers/zhdf5chunkcodec.h"
#include "img/containers/zhdf5plane.h"
#include "img/core/kelp.h"
#include "img/core/kelpzeropages.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/io/kelpinfoio.h"
#include "img/io/kelpprovider.h"
#include "img/io/zhdf5guard.h"
#include "img/runtime/kelpinit.h"

namespace vorn {

namespace {

// The lister must have started within this time.
constexpr int kListerStartMilliseconds = 30000;
// The listing of a file holds a few lines per stored chunk: at most this many bytes, and this many
// per byte of the file.
constexpr qint64 kListingBaseBytes = qint64(1) << 24;
constexpr qint64 kListingBytesPerFileByte = 16;

// Sub-blocks (times channels) that any file may describe, and the file bytes each further one
// needs: a stored chunk takes at least that much, so only crafted attributes go past the bound.
constexpr std::uint64_t kFreeSubBlockChannels = std::uint64_t(1) << 22;
constexpr std::uint64_t kFileBytesPerSubBlockChannel = 16;

bool isHdf5Error(const ZException& e)
{
  return std::string_view(e.what()).starts_with("hdf5:");
}

// Every object of a vorn file is opened as files from strangers are (zhdf5guard.h): nothing is
// read from another file.
Hdf5Handle openFile(const QString& file)
{
  const Hdf5Session session;
  const Hdf5Handle fapl = vornFileAccess();
  return openHdf5ForReading(file, fapl);
}

Hdf5Handle openGroup(hid_t parent, const std::string& name)
{
  return openHdf5Group(parent, name);
}

// The "Img" group, whose attributes (version, info, levels) are read next: its object header is
// checked first, since HDF5 decodes its attribute messages unbounded. `checks` then serves the info
// attributes' own reads, so the header is walked once.
Hdf5Handle openImgGroup(hid_t file, Hdf5FileChecks& checks)
{
  Hdf5Handle img = openGroup(file, "Img");
  checks.checkAttributes(img);
  return img;
}

Hdf5Handle createGroup(hid_t parent, const std::string& name)
{
  const Hdf5Session session;
  return Hdf5Handle(
    checkedHdf5Errno(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2"), H5Gclose);
}

Hdf5Handle openDataset(hid_t parent, const std::string& name)
{
  return openHdf5Dataset(parent, name);
}

// The info attributes take the C++ interface's objects.
template <class Step>
auto withGroupObject(hid_t group, Step step)
{
  const Hdf5Session session;
  try {
    return step(H5::Group(group));
  } catch (const H5::Exception& e) {
    throw ZException("hdf5:" + e.getDetailMsg(), true);
  }
}

void writeVersion(hid_t img)
{
  const Hdf5Session session;
  const std::int32_t version = 100;
  Hdf5Handle space(checkedHdf5Errno(H5Screate(H5S_SCALAR), "H5Screate"), H5Sclose);
  Hdf5Handle attribute(
    checkedHdf5Errno(H5Acreate2(img, "Version", H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2"),
    H5Aclose);
  checkedHdf5Errno(H5Awrite(attribute, H5T_NATIVE_INT32, &version), "H5Awrite");
}

std::int32_t readVersion(hid_t img)
{
  const Hdf5Session session;
  Hdf5Handle attribute(checkedHdf5Errno(H5Aopen(img, "Version", H5P_DEFAULT), "H5Aopen"), H5Aclose);
  Hdf5Handle space(checkedHdf5Errno(H5Aget_space(attribute), "H5Aget_space"), H5Sclose);
  if (checkedHdf5Errno(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints") != 1)
    throw ZException("wrong Version dimension number");
  std::int32_t version = 0;
  checkedHdf5Errno(H5Aread(attribute, H5T_NATIVE_INT32, &version), "H5Aread");
  return version;
}

struct Header
{
  KelpInfo info;
  std::vector<std::uint64_t> factors;
};

// Version (not judged), the info and the levels of the open file.
Header readHeader(hid_t file)
{
  const Hdf5Session session;
  Hdf5FileChecks checks(file);
  const Hdf5Handle img = openImgGroup(file, checks);
  readVersion(img);
  Header header;
  header.info = withGroupObject(img, [&](const H5::Group& g) { return readInfoAttributes(g, checks); });
  checkVoxelType(header.info);
  header.factors = readPyramidAttributes(img);
  return header;
}

bool emptyExtent(const KelpInfo& info)
{
  return info.width == 0 || info.height == 0 || info.depth == 0 || info.numChannels == 0 || info.numTimes == 0;
}

std::uint64_t checkedProduct(std::uint64_t a, std::uint64_t b, bool& overflow)
{
  std::uint64_t r = 0;
  overflow = overflow || __builtin_mul_overflow(a, b, &r);
  return r;
}

// Chunk positions over all levels of one plane.
std::uint64_t chunkPositions(const Header& h, bool& overflow)
{
  std::uint64_t n = 0;
  for (std::uint64_t f : h.factors) {
    const std::uint64_t w = levelExtent(h.info.width, f);
    const std::uint64_t ht = levelExtent(h.info.height, f);
    overflow =
      overflow || __builtin_add_overflow(
                    n, checkedProduct(levelExtent(w, kVornChunkSize), levelExtent(ht, kVornChunkSize), overflow), &n);
  }
  return n;
}

void checkSubBlockCount(const Header& h, const QString& file)
{
  bool overflow = false;
  const std::uint64_t planes = checkedProduct(h.info.numTimes, h.info.depth, overflow);
  const std::uint64_t subBlocks = checkedProduct(chunkPositions(h, overflow), planes, overflow);
  const std::uint64_t work = checkedProduct(subBlocks, h.info.numChannels, overflow);
  const std::uint64_t fileSize = static_cast<std::uint64_t>(std::max<qint64>(QFileInfo(file).size(), 0));
  if (overflow || work > kFreeSubBlockChannels + fileSize / kFileBytesPerSubBlockChannel)
    throw ZException(fmt::format("too many sub blocks: {} of {} channels for a file of {} bytes",
                                 overflow ? std::string("more than 2^64") : std::to_string(subBlocks),
                                 h.info.numChannels, fileSize));
}

// Whether unstored chunks of the dataset read as what a new image of the info holds: 0, or the
// type's minimum for Signed voxels.
bool fillIsDefault(hid_t file, const Hdf5DatasetKey& key, const KelpInfo& info)
{
  const Hdf5Session session;
  // Only the creation properties are wanted: no chunk cache for this open.
  const Hdf5Handle dapl = hdf5AccessRefusingExternalLinks(H5P_DATASET_ACCESS);
  checkedHdf5Errno(H5Pset_chunk_cache(dapl, 0, 0, 0.75), "H5Pset_chunk_cache");
  const std::string path = planeDatasetPath(key.t, key.c, key.z, key.f);
  const Hdf5Handle dataset = openHdf5Dataset(file, path, dapl);
  Hdf5Handle dcpl(checkedHdf5Errno(H5Dget_create_plist(dataset), "H5Dget_create_plist"), H5Pclose);
  H5D_fill_value_t status;
  checkedHdf5Errno(H5Pfill_value_defined(dcpl, &status), "H5Pfill_value_defined");
  H5D_fill_time_t fillTime;
  checkedHdf5Errno(H5Pget_fill_time(dcpl, &fillTime), "H5Pget_fill_time");
  if (status == H5D_FILL_VALUE_UNDEFINED || fillTime == H5D_FILL_TIME_NEVER)
    return false;
  return dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T fill{};
    checkedHdf5Errno(H5Pget_fill_value(dcpl, memoryVoxelType(info), &fill), "H5Pget_fill_value");
    const T expected = isSignedIntVoxel<T> ? std::numeric_limits<T>::min() : T(0);
    return std::memcmp(&fill, &expected, sizeof(T)) == 0;
  });
}

using DatasetSet = boost::unordered_flat_set<Hdf5DatasetKey, Hdf5KeyHash>;

// The listed datasets of the image whose chunks may be decoded from their records.
DatasetSet rawReadableDatasets(hid_t file, const Hdf5ChunkListing& listing, const Header& h)
{
  DatasetSet result;
  const KelpInfo& info = h.info;
  for (const auto& [key, facts] : listing.datasets) {
    if (key.t >= info.numTimes || key.c >= info.numChannels || key.z >= info.depth ||
        std::find(h.factors.begin(), h.factors.end(), key.f) == h.factors.end())
      continue;
    const std::uint64_t w = levelExtent(info.width, key.f);
    const std::uint64_t ht = levelExtent(info.height, key.f);
    if (!rawReadable(facts, info, w, ht))
      continue;
    const std::uint64_t expected = levelExtent(w, kVornChunkSize) * levelExtent(ht, kVornChunkSize);
    if (facts.chunks > expected || (facts.chunks < expected && !fillIsDefault(file, key, info)))
      continue;
    result.insert(key);
  }
  return result;
}

// The info and the sub-blocks of one file; errors as readInfos documents them.
void buildSubBlocks(const QString& file, const Header& h, const Hdf5ChunkListing& listing, const DatasetSet& readable,
                    std::uint64_t baseAddress, KelpSubBlocks& blocks)
{
  const KelpInfo& info = h.info;
  if (emptyExtent(info))
    return;
  checkSubBlockCount(h, file);
  for (std::uint64_t f : h.factors) {
    const std::uint64_t levelWidth = levelExtent(info.width, f);
    const std::uint64_t levelHeight = levelExtent(info.height, f);
    const std::uint64_t storedWidth = std::min(levelWidth, kVornChunkSize);
    const std::uint64_t storedHeight = std::min(levelHeight, kVornChunkSize);
    for (std::uint64_t x0 = 0; x0 < levelWidth; x0 += kVornChunkSize) {
      for (std::uint64_t y0 = 0; y0 < levelHeight; y0 += kVornChunkSize) {
        for (std::uint64_t t = 0; t < info.numTimes; ++t) {
          for (std::uint64_t z = 0; z < info.depth; ++z) {
            std::vector<std::string> tiles;
            tiles.reserve(info.numChannels);
            bool raw = !listing.empty();
            for (std::uint64_t c = 0; c < info.numChannels; ++c) {
              tiles.push_back(planeDatasetPath(t, c, z, f));
              raw = raw && readable.contains(Hdf5DatasetKey{t, c, z, f});
            }
            std::vector<KelpHDF5Tile> records;
            if (raw) {
              for (std::uint64_t c = 0; c < info.numChannels; ++c) {
                const auto it = listing.chunks.find(Hdf5ChunkKey{x0, y0, z, c, t, f});
                KelpHDF5Tile record = it == listing.chunks.end() ? KelpHDF5Tile{} : it->second;
                // The listing's addresses count from the end of the user block.
                if (!record.missing() && __builtin_add_overflow(record.offset, baseAddress, &record.offset))
                  record.offset = std::numeric_limits<std::uint64_t>::max();
                records.push_back(record);
              }
            }
            KelpInfo part = info;
            part.width = std::min(kVornChunkSize, levelWidth - x0);
            part.height = std::min(kVornChunkSize, levelHeight - y0);
            part.depth = 1;
            part.numTimes = 1;
            part.timeStamps = {info.timeStamps.at(t)};
            // The voxels of a level are f times larger, as in reads at ratios.
            part.voxelSizeX *= static_cast<double>(f);
            part.voxelSizeY *= static_cast<double>(f);
            auto block = std::make_shared<KelpHDF5SubBlock>(file, std::move(tiles), std::move(part), f,
                                                            static_cast<std::int64_t>(t), static_cast<std::int64_t>(z),
                                                            x0, y0, storedWidth, storedHeight);
            block->setTiles(std::move(records));
            blocks.push_back(std::move(block));
          }
        }
      }
    }
  }
}

// Runs an HDF5 step of readInfos: HDF5 failures as "hdf5:...", the others as "std:...", both with
// the errno text.
template <class Step>
void infosStep(Step step)
{
  try {
    step();
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    throw ZException(isHdf5Error(e) ? std::string(e.what()) : std::string("std:") + e.what(), true);
  } catch (const H5::Exception& e) {
    throw ZException("hdf5:" + e.getDetailMsg(), true);
  } catch (const std::exception& e) {
    throw ZException(std::string("std:") + e.what(), true);
  }
}

void preadExactly(int fd, char* buffer, std::uint64_t n, std::uint64_t offset)
{
  const ZPreadResult read = preadFully(fd, buffer, n, offset);
  if (read.error != 0)
    throw ZException(fmt::format("read of {} bytes at {} failed", n, offset), true);
  if (read.bytes < n)
    throw ZException(fmt::format("Expect {} bytes, only read {} bytes", n, read.bytes));
}

struct FileDescriptor
{
  int fd = -1;
  ~FileDescriptor()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

// Writes one vorn file: the file, its "Img" group with the version, info and level attributes,
// then body(img group); a failure removes the file (its handles closed first).
template <class Body>
void writeVornFile(const QString& file, const KelpInfo& info, Body body)
{
  Hdf5Handle h5file;
  Hdf5Handle img;
  try {
    {
      const Hdf5Session session;
      const Hdf5Handle fapl = vornFileAccess();
      h5file = Hdf5Handle(
        checkedHdf5Errno(H5Fcreate(QFile::encodeName(file).constData(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), "H5Fcreate"),
        H5Fclose);
      img = createGroup(h5file, "Img");
      writeVersion(img);
      withGroupObject(img, [&](const H5::Group& g) { writeInfoAttributes(g, info); });
      writePyramidAttributes(img, pyramidFactors(info.width, info.height));
    }
    body(static_cast<hid_t>(img));
    const Hdf5Session session;
    // A flush that fails (a full disk) leaves the file open for the failure path below.
    checkedHdf5Errno(H5Fflush(h5file, H5F_SCOPE_GLOBAL), "H5Fflush");
    checkedHdf5Errno(img.reset(), "H5Gclose");
    checkedHdf5Errno(h5file.reset(), "H5Fclose");
  } catch (...) {
    // HDF5 keeps a file whose close failed (its last flush found the disk full) half closed, and
    // crashes closing it again when the process exits. The file is removed anyway: emptied first,
    // it has room for that flush, so the close succeeds.
    {
      const Hdf5Session session;
      if (static_cast<hid_t>(h5file) >= 0)
        (void)::truncate(QFile::encodeName(file).constData(), 0);
      img.reset();
      h5file.reset();
    }
    QFile::remove(file);
    throw;
  }
}

ChunkCoding writeCoding(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  const ChunkCoding coding = chunkCoding(info, params);
  if (coding.jpegXR && !coding.jpegXRUsable)
    LOG(WARNING) << fmt::format("invalid jpeg xr quality: {}: the chunks of {} are stored without compression",
                                params.jpegXRQuality, file);
  return coding;
}

std::string timeGroup(std::uint64_t t)
{
  return fmt::format("TimePoint{}", t);
}

std::string channelGroup(std::uint64_t c)
{
  return fmt::format("Channel{}", c);
}

std::string planeGroup(std::uint64_t z)
{
  return fmt::format("Z{}", z);
}

// Creates the groups "TimePoint{t}", "Channel{c}" and "Z{z}" of the planes of an image one plane
// at a time, in (t, c, z) order: a time point's and a channel's group when its first plane is
// reached.
class PlaneGroupWalk
{
public:
  PlaneGroupWalk(hid_t imgGroup, const KelpInfo& info)
    : m_img(imgGroup)
    , m_info(info)
  {
  }

  std::uint64_t planes() const { return m_info.numTimes * m_info.numChannels * m_info.depth; }

  // The group of the next plane, whose indices go to t, c and z.
  Hdf5Handle next(std::uint64_t& t, std::uint64_t& c, std::uint64_t& z)
  {
    z = m_index % m_info.depth;
    c = (m_index / m_info.depth) % m_info.numChannels;
    t = m_index / (m_info.depth * m_info.numChannels);
    ++m_index;
    if (z == 0 && c == 0)
      m_time = createGroup(m_img, timeGroup(t));
    if (z == 0)
      m_channel = createGroup(m_time, channelGroup(c));
    return createGroup(m_channel, planeGroup(z));
  }

private:
  hid_t m_img;
  KelpInfo m_info;
  std::uint64_t m_index = 0;
  Hdf5Handle m_time;
  Hdf5Handle m_channel;
};

// Creates the groups of every plane, in that nesting, and calls plane(t, c, z, group of the plane)
// after creating each plane's group.
template <class Plane>
void createPlaneGroups(hid_t imgGroup, const KelpInfo& info, Plane plane)
{
  PlaneGroupWalk walk(imgGroup, info);
  for (std::uint64_t i = 0; i < walk.planes(); ++i) {
    std::uint64_t t = 0;
    std::uint64_t c = 0;
    std::uint64_t z = 0;
    const Hdf5Handle group = walk.next(t, c, z);
    plane(t, c, z, static_cast<hid_t>(group));
  }
}

// Writes the pyramids of planes 0 .. count - 1 of planeInfo's size: plane(i) is the plane, group(i)
// creates its group, on this thread and in order. Small planes are made and encoded several at
// once (their levels have few chunks each), then stored in order; this thread alone calls HDF5.
template <class PlaneAt, class GroupAt>
void writePyramids(std::uint64_t count, const KelpInfo& planeInfo, const ChunkCoding& coding, PlaneAt plane,
                   GroupAt group)
{
  if (!encodesWhole(planeInfo)) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const Hdf5Handle planeHandle = group(i);
      writePlanePyramid(planeHandle, plane(i), coding);
    }
    return;
  }
  const std::uint64_t together = planesEncodedTogether(planeInfo);
  std::vector<EncodedPyramid> encoded;
  for (std::uint64_t begin = 0; begin < count; begin += together) {
    encoded.clear();
    encoded.resize(std::min(together, count - begin));
    forEachEncoded(encoded.size(), [&](std::uint64_t i) { encoded[i] = encodePlanePyramid(plane(begin + i), coding); });
    for (std::uint64_t i = 0; i < encoded.size(); ++i) {
      const Hdf5Handle planeHandle = group(begin + i);
      storePlanePyramid(planeHandle, encoded[i], coding);
    }
  }
}

// The slice as the image's voxel type, after checking it holds one plane of the image.
Kelp checkedSlice(Kelp slice, const KelpInfo& info, std::uint64_t z, std::uint64_t t)
{
  const KelpInfo& s = slice.info();
  if (slice.isEmpty() || s.width != info.width || s.height != info.height || s.depth != 1 ||
      s.numChannels != info.numChannels || s.numTimes != 1)
    throw ZException(fmt::format("slice {} of time point {} is <{}>, not one plane of <{}>", z, t, s, info));
  if (s.voxelFormat == info.voxelFormat && s.bytesPerVoxel == info.bytesPerVoxel)
    return slice;
  Kelp converted(KelpInfo(info.width, info.height, 1, info.numChannels, 1, info.bytesPerVoxel, info.voxelFormat));
  converted.paste(slice, ZVoxelCoordinate());
  return converted;
}

void checkBlockPlacement(const Kelp& block, const ZVoxelCoordinate& imgCoord, const KelpInfo& info, std::uint64_t i)
{
  VORN_CHECK(imgCoord.x >= 0 && imgCoord.y >= 0 && imgCoord.z >= 0 && imgCoord.c >= 0 && imgCoord.t >= 0);
  const KelpInfo& b = block.info();
  const auto beyond = [](std::int64_t start, std::uint64_t extent, std::uint64_t limit) {
    const std::uint64_t s = static_cast<std::uint64_t>(start);
    return s > limit || extent > limit - s;
  };
  if (beyond(imgCoord.z, b.depth, info.depth) || beyond(imgCoord.c, b.numChannels, info.numChannels) ||
      beyond(imgCoord.t, b.numTimes, info.numTimes))
    throw ZException(fmt::format("block {} <{}> at {} reaches beyond the image <{}>", i, b, imgCoord, info));
}

}  // namespace

Hdf5ChunkListing listHdf5Chunks(const QString& file)
{
  const QString folder = runtimeDirs()[kResourcesDir];
  if (folder.isEmpty())
    return {};
  const QString lister = folder + QStringLiteral("/h5ls");
  if (!QFileInfo::exists(lister)) {
    LOG(ERROR) << "can not find h5ls in resources folder " << folder;
    return {};
  }
  const QStringList arguments{QStringLiteral("-v"), QStringLiteral("-a"), QStringLiteral("-r"),
                              QFileInfo(file).absoluteFilePath()};
  LOG(INFO) << lister << " " << arguments.join(QLatin1Char(' '));
  QProcess process;
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // The lister inherits no descriptor beyond its standard three (an HDF5 file open here would keep
  // its lock in the child and fail another read of the file); Qt's own status pipe is close-on-exec
  // already. Its own process group keeps a terminal's Ctrl-C for this process to handle.
  process.setChildProcessModifier([] {
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::setpgid(0, 0);
  });
  process.start(lister, arguments, QIODevice::ReadOnly);
  if (!process.waitForStarted(kListerStartMilliseconds)) {
    LOG(ERROR) << "can not start h5ls";
    return {};
  }
  // The listing is bounded in time (the bridge's limit) and in size (a few lines per chunk, which
  // the file's bytes bound); past either it is discarded and the chunks are read through HDF5.
  const unsigned limitSeconds = FLAGS_kelp_java_bridge_timeout_seconds;
  QDeadlineTimer deadline =
    limitSeconds == 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(std::chrono::seconds(limitSeconds));
  const qint64 maxBytes = kListingBaseBytes + kListingBytesPerFileByte * std::max<qint64>(0, QFileInfo(file).size());
  QByteArray output;
  const auto discard = [&](const char* why) {
    if (const qint64 pid = process.processId(); pid > 0)
      ::kill(-static_cast<pid_t>(pid), SIGKILL);  // its process group: anything it started too
    process.kill();
    process.waitForFinished(-1);
    LOG(WARNING) << fmt::format("h5ls {} on {}: chunks are read through hdf5", why, file);
    return Hdf5ChunkListing{};
  };
  while (process.state() != QProcess::NotRunning) {
    if (deadline.hasExpired())
      return discard("ran out of time");
    const qint64 slice = std::min<qint64>(deadline.remainingTime() < 0 ? 1000 : deadline.remainingTime(), 1000);
    // A lister that closed its output but runs on is waited for, not polled in a busy loop.
    if (!process.waitForReadyRead(static_cast<int>(slice)) && process.state() != QProcess::NotRunning)
      process.waitForFinished(static_cast<int>(std::min<qint64>(slice, 100)));
    output += process.readAllStandardOutput();
    if (output.size() > maxBytes)
      return discard("listed more than its file can hold");
  }
  output += process.readAllStandardOutput();
  // A lister that fails or crashes (h5ls 1.10 does on a dataset without stored chunks) may have cut
  // its output anywhere: chunks it did not list would read as not stored.
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    const std::string how = process.exitStatus() == QProcess::NormalExit
                              ? fmt::format("ended with exit code {}", process.exitCode())
                              : std::string("crashed");
    LOG(WARNING) << fmt::format("h5ls {} on {}: chunks are read through hdf5", how, file);
    return {};
  }
  Hdf5ChunkListing listing = parseHdf5ChunkListing(std::string_view(output.constData(), output.size()));
  LOG(INFO) << "done";
  return listing;
}

KelpHDF5SubBlock::KelpHDF5SubBlock(QString file, std::vector<std::string> tiles, KelpInfo info, std::uint64_t f,
                                   std::int64_t t, std::int64_t z, std::uint64_t columnOffset, std::uint64_t rowOffset,
                                   std::uint64_t storedWidth, std::uint64_t storedHeight)
  : KelpSubBlock(t, static_cast<std::int64_t>(f * columnOffset), static_cast<std::int64_t>(f * rowOffset), z,
                 f * info.width, f * info.height, 1, f, f, 1)
  , m_file(std::move(file))
  , m_tiles(std::move(tiles))
  , m_info(std::move(info))
  , m_f(f)
  , m_columnOffset(columnOffset)
  , m_rowOffset(rowOffset)
  , m_storedInfo(m_info)
{
  VORN_CHECK(m_tiles.size() == m_info.numChannels);
  m_storedInfo.width = storedWidth;
  m_storedInfo.height = storedHeight;
}

KelpHDF5SubBlock::~KelpHDF5SubBlock() = default;

void KelpHDF5SubBlock::setTiles(std::vector<KelpHDF5Tile> records)
{
  if (!records.empty())
    VORN_CHECK(records.size() == m_info.numChannels);
  m_records = std::move(records);
  m_allChunksMissing = !m_records.empty() && std::all_of(m_records.begin(), m_records.end(),
                                                         [](const KelpHDF5Tile& r) { return r.missing(); });
}

KelpInfo KelpHDF5SubBlock::readInfo() const
{
  return m_info;
}

std::shared_ptr<Kelp> KelpHDF5SubBlock::read() const
{
  if (m_tiles.empty() || emptyExtent(m_info))
    throw ZException("empty hdf5 sub block");
  if (m_records.size() != m_tiles.size())
    return readThroughHdf5();
  if (m_allChunksMissing)
    return std::make_shared<Kelp>(m_info);
  return readRaw();
}

std::shared_ptr<Kelp> KelpHDF5SubBlock::readThroughHdf5() const
{
  LOG(WARNING) << "fall back to single thread hdf5 image reading!";
  try {
    auto result = std::make_shared<Kelp>(Kelp::forOverwrite(m_info));
    const Hdf5Session session;
    const Hdf5Handle file = openFile(m_file);
    for (std::size_t c = 0; c < m_tiles.size(); ++c) {
      const Hdf5Handle dataset = openDataset(file, m_tiles[c]);
      Kelp plane = result->viewPlane(0, static_cast<std::int64_t>(c), 0);
      readPlaneRegion(plane, dataset, m_columnOffset, m_rowOffset);
    }
    return result;
  } catch (const ZException& e) {
    if (isHdf5Error(e))
      throw ZException(fmt::format("read {} {}", m_file, e.what()), true);
    throw;
  }
}

std::shared_ptr<Kelp> KelpHDF5SubBlock::readRaw() const
{
  try {
    auto result = std::make_shared<Kelp>(m_storedInfo);
    const KelpInfo chunkInfo(m_storedInfo.width, m_storedInfo.height, 1, 1, 1, m_storedInfo.bytesPerVoxel,
                             m_storedInfo.voxelFormat);
    const std::uint64_t chunkBytes = chunkInfo.timeByteNumber();
    checkRegularFile(m_file);
    FileDescriptor file{::open(QFile::encodeName(m_file).constData(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
      throw ZException(fmt::format("Could not open file {} for reading", m_file), true);
    struct stat st;
    if (::fstat(file.fd, &st) != 0)
      throw ZException(fmt::format("Could not read the size of {}", m_file), true);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    for (std::size_t c = 0; c < m_records.size(); ++c) {
      const KelpHDF5Tile& record = m_records[c];
      if (record.missing())
        continue;
      if (record.offset > fileSize || record.length > fileSize - record.offset)
        throw ZException(
          fmt::format("chunk of channel {} at {} with {} bytes lies beyond the end of the file ({} bytes)", c,
                      record.offset, record.length, fileSize));
      char* channel = reinterpret_cast<char*>(result->data(0)) + c * chunkBytes;
      if (record.filtered) {
        std::unique_ptr<char[]> stored(new char[record.length]);
        preadExactly(file.fd, stored.get(), record.length, record.offset);
        decodeChunk(stored.get(), record.length, record.compression == Compression::JPEGXR, chunkInfo, channel);
      } else {
        if (record.length != chunkBytes)
          throw ZException(
            fmt::format("unfiltered chunk of channel {} holds {} bytes, not {}", c, record.length, chunkBytes));
        preadExactly(file.fd, channel, chunkBytes, record.offset);
      }
    }
    if (m_info.width == m_storedInfo.width && m_info.height == m_storedInfo.height)
      return result;
    auto part = std::make_shared<Kelp>(Kelp::forOverwrite(m_info));
    part->paste(*result, ZVoxelCoordinate());
    return part;
  } catch (const ZCancellationException&) {
    throw;
  } catch (const std::exception& e) {
    throw ZException(fmt::format("read {} folly:{}", m_file, e.what()), true);
  }
}

void KelpHDF5::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  if (FLAGS_kelp_use_mmap_file_for_hdf5) {
    static std::once_flag said;
    std::call_once(
      said, [] { LOG(INFO) << "kelp_use_mmap_file_for_hdf5 is set: vorn chunks are still read through file streams"; });
  }
  // The listing of an unchanged file is kept: each sub-block read of Python lists its file again.
  static const Hdf5ChunkListing kNoListing;
  std::shared_ptr<const Hdf5ChunkListing> kept;
  if (subBlockLists)
    kept = cachedFileStructure<Hdf5ChunkListing>(
      file, "vorn chunk listing",
      [&]() -> std::shared_ptr<const Hdf5ChunkListing> {
        Hdf5ChunkListing listed = listHdf5Chunks(file);
        // A failed listing (no lister, a crash) is not kept, so the next read tries again.
        return listed.empty() ? nullptr : std::make_shared<const Hdf5ChunkListing>(std::move(listed));
      },
      [](const Hdf5ChunkListing& l) {
        std::uint64_t bytes =
          sizeof(Hdf5ChunkListing) + l.chunks.size() * (sizeof(Hdf5ChunkKey) + sizeof(KelpHDF5Tile) + 8);
        for (const auto& [key, facts] : l.datasets)
          bytes +=
            sizeof(key) + sizeof(facts) + 8 * (facts.dims.size() + facts.chunkDims.size()) + facts.type.capacity();
        return bytes;
      });
  const Hdf5ChunkListing& listing = kept ? *kept : kNoListing;
  Header header;
  DatasetSet readable;
  hsize_t userBlock = 0;
  infosStep([&] {
    const Hdf5Session session;
    const Hdf5Handle h5file = openFile(file);
    header = readHeader(h5file);
    if (subBlockLists && !listing.empty()) {
      readable = rawReadableDatasets(h5file, listing, header);
      const Hdf5Handle fcpl(checkedHdf5Errno(H5Fget_create_plist(h5file), "H5Fget_create_plist"), H5Pclose);
      checkedHdf5Errno(H5Pget_userblock(fcpl, &userBlock), "H5Pget_userblock");
    }
  });
  infos.assign(1, header.info);
  if (!subBlockLists)
    return;
  subBlockLists->resize(1);
  KelpSubBlocks& blocks = subBlockLists->front();
  infosStep([&] { buildSubBlocks(file, header, listing, readable, userBlock, blocks); });
}

void KelpHDF5::readMetaTags(const QString&, KelpMetaTags&, std::size_t scene)
{
  checkScene(scene);
}

void KelpHDF5::readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t scene)
{
  checkScene(scene);
}

void KelpHDF5::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                    std::size_t yRatio, std::size_t zRatio)
{
  checkScene(scene);
  Kelp result;
  std::uint64_t level = 1;
  try {
    const Hdf5Session session;
    const Hdf5Handle h5file = openFile(file);
    Hdf5FileChecks checks(h5file);
    const Hdf5Handle imgGroup = openImgGroup(h5file, checks);
    readVersion(imgGroup);
    const KelpInfo info = withGroupObject(imgGroup, [&](const H5::Group& g) { return readInfoAttributes(g, checks); });
    checkVoxelType(info);
    KelpRegion r = region;
    checkRegionInside(r, info);
    r.resolveEnd(info);
    const std::vector<std::uint64_t> factors = readPyramidAttributes(imgGroup);
    VORN_CHECK(xRatio >= 1 && yRatio >= 1 && zRatio >= 1);
    for (std::uint64_t f : factors) {
      if (f <= xRatio && f <= yRatio)
        level = f;
    }
    KelpInfo out = r.regionInfo(info);
    const std::uint64_t levelWidth = levelExtent(info.width, level);
    const std::uint64_t levelHeight = levelExtent(info.height, level);
    if (level > 1) {
      out.width = levelExtent(out.width, level);
      out.height = levelExtent(out.height, level);
      out.voxelSizeX *= static_cast<double>(level);
      out.voxelSizeY *= static_cast<double>(level);
    }
    // Chunks the file does not store cost no memory when they read as 0.
    result = zeroPageImage(out);
    // The start to the nearest level voxel, halves away from zero; a window that rounding would
    // push past the level's edge starts earlier instead.
    const auto windowStart = [&](std::int64_t start, std::uint64_t extent, std::uint64_t levelExtentValue) {
      const std::uint64_t s = static_cast<std::uint64_t>(start);
      const std::uint64_t rounded = s / level + ((s % level) * 2 >= level ? 1 : 0);
      return std::min(rounded, levelExtentValue - extent);
    };
    const std::uint64_t x = windowStart(r.start.x, out.width, levelWidth);
    const std::uint64_t y = windowStart(r.start.y, out.height, levelHeight);
    const std::string name = levelDatasetName(level);
    for (std::int64_t t = r.start.t; t < r.end.t; ++t) {
      const Hdf5Handle timeHandle = openGroup(imgGroup, timeGroup(static_cast<std::uint64_t>(t)));
      for (std::int64_t c = r.start.c; c < r.end.c; ++c) {
        const Hdf5Handle channelHandle = openGroup(timeHandle, channelGroup(static_cast<std::uint64_t>(c)));
        for (std::int64_t z = r.start.z; z < r.end.z; ++z) {
          const Hdf5Handle planeHandle = openGroup(channelHandle, planeGroup(static_cast<std::uint64_t>(z)));
          const Hdf5Handle dataset = openDataset(planeHandle, name);
          Kelp plane = result.viewPlane(z - r.start.z, c - r.start.c, t - r.start.t);
          readPlaneRegion(plane, dataset, x, y, true);
        }
      }
    }
  } catch (const ZException& e) {
    if (isHdf5Error(e))
      throw ZException(e.what(), true);
    throw;
  }
  if (level != xRatio || level != yRatio || zRatio > 1) {
    const double sx = static_cast<double>(level) / static_cast<double>(xRatio);
    const double sy = static_cast<double>(level) / static_cast<double>(yRatio);
    const double sz = 1.0 / static_cast<double>(zRatio);
    if (sx != 1.0 || sy != 1.0 || sz != 1.0)
      result.zoom(sx, sy, sz, Interpolant::Cubic, true, false);
  }
  img.swap(result);
}

void KelpHDF5::checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  KelpFormat::checkWrite(file, info, params);
  checkVoxelType(info);
  chunkCoding(info, params);
}

void KelpHDF5::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  const KelpInfo& info = img.info();
  checkWrite(file, info, params);
  const ChunkCoding coding = writeCoding(file, info, params);
  const KelpInfo planeInfo(info.width, info.height, 1, 1, 1, info.bytesPerVoxel, info.voxelFormat);
  const std::uint64_t depth = info.depth;
  const std::uint64_t channels = info.numChannels;
  writeVornFile(file, info, [&](hid_t imgGroup) {
    PlaneGroupWalk walk(imgGroup, info);
    writePyramids(
      walk.planes(), planeInfo, coding,
      [&](std::uint64_t i) {
        return img.viewPlane(static_cast<std::int64_t>(i % depth), static_cast<std::int64_t>((i / depth) % channels),
                             static_cast<std::int64_t>(i / (depth * channels)));
      },
      [&](std::uint64_t) {
        std::uint64_t t = 0;
        std::uint64_t c = 0;
        std::uint64_t z = 0;
        return walk.next(t, c, z);
      });
  });
}

void KelpHDF5::write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params)
{
  const KelpInfo info = provider.imgInfo();
  checkWrite(file, info, params);
  const ChunkCoding coding = writeCoding(file, info, params);
  const KelpInfo planeInfo(info.width, info.height, 1, 1, 1, info.bytesPerVoxel, info.voxelFormat);
  writeVornFile(file, info, [&](hid_t imgGroup) {
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      const Hdf5Handle timeHandle = createGroup(imgGroup, timeGroup(t));
      std::vector<Hdf5Handle> channels;
      for (std::uint64_t c = 0; c < info.numChannels; ++c)
        channels.push_back(createGroup(timeHandle, channelGroup(c)));
      for (std::uint64_t z = 0; z < info.depth; ++z) {
        throwIfCancelled();
        const Kelp slice = checkedSlice(provider.slice(z, t), info, z, t);
        writePyramids(
          info.numChannels, planeInfo, coding,
          [&](std::uint64_t c) { return slice.viewPlane(0, static_cast<std::int64_t>(c), 0); },
          [&](std::uint64_t c) { return createGroup(channels[c], planeGroup(z)); });
        LOG(INFO) << "Finish slice " << z << "/" << info.depth;
      }
      LOG(INFO) << "Finish time " << t << "/" << info.numTimes;
    }
  });
}

void KelpHDF5::write(const QString& file, KelpBlockProvider& provider, const KelpWriteParameters& params)
{
  const KelpInfo info = provider.imgInfo();
  checkWrite(file, info, params);
  const ChunkCoding coding = writeCoding(file, info, params);
  // The filter then refuses the quality in every chunk the merges write; the warning above says it once.
  std::optional<JpegXRQualityLogOff> quiet;
  if (coding.jpegXR && !coding.jpegXRUsable)
    quiet.emplace();
  const KelpInfo planeInfo(info.width, info.height, 1, 1, 1, info.bytesPerVoxel, info.voxelFormat);
  const auto planeIndex = [&](std::uint64_t t, std::uint64_t c, std::uint64_t z) {
    return (t * info.numChannels + c) * info.depth + z;
  };
  writeVornFile(file, info, [&](hid_t imgGroup) {
    createPlaneGroups(imgGroup, info, [&](std::uint64_t, std::uint64_t, std::uint64_t, hid_t planeHandle) {
      createPlaneDataset(planeHandle, levelDatasetName(1), planeInfo, coding);
    });

    std::vector<std::vector<PlaneBox>> written(info.numTimes * info.numChannels * info.depth);
    const std::uint64_t numBlocks = provider.numBlocks();
    for (std::uint64_t i = 0; i < numBlocks; ++i) {
      throwIfCancelled();
      const ZVoxelCoordinate coord = provider.blockCoord(i);
      const Kelp block = provider.block(i);
      checkBlockPlacement(block, coord, info, i);
      if (block.isEmpty()) {
        LOG(WARNING) << "block " << i << " is empty";
        continue;
      }
      const KelpInfo& b = block.info();
      for (std::uint64_t bt = 0; bt < b.numTimes; ++bt) {
        for (std::uint64_t bc = 0; bc < b.numChannels; ++bc) {
          for (std::uint64_t bz = 0; bz < b.depth; ++bz) {
            const std::uint64_t t = static_cast<std::uint64_t>(coord.t) + bt;
            const std::uint64_t c = static_cast<std::uint64_t>(coord.c) + bc;
            const std::uint64_t z = static_cast<std::uint64_t>(coord.z) + bz;
            const Hdf5Handle dataset = openDataset(
              imgGroup, fmt::format("{}/{}/{}/{}", timeGroup(t), channelGroup(c), planeGroup(z), levelDatasetName(1)));
            pasteMaxBlock(dataset,
                          ZVoxelCoordinate(0, 0, static_cast<std::int64_t>(z), static_cast<std::int64_t>(c),
                                           static_cast<std::int64_t>(t)),
                          block, coord, info, written[planeIndex(t, c, z)]);
          }
        }
      }
      LOG(INFO) << "Finish block " << i << "/" << numBlocks;
    }

    Kelp plane = Kelp::forOverwrite(planeInfo);
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      for (std::uint64_t c = 0; c < info.numChannels; ++c) {
        for (std::uint64_t z = 0; z < info.depth; ++z) {
          const Hdf5Handle planeHandle =
            openGroup(imgGroup, fmt::format("{}/{}/{}", timeGroup(t), channelGroup(c), planeGroup(z)));
          {
            const Hdf5Handle dataset = openDataset(planeHandle, levelDatasetName(1));
            readPlaneRegion(plane, dataset, 0, 0);
          }
          writePlanePyramid(planeHandle, plane, coding, true);
          LOG(INFO) << "Finish building pyramidal for slice " << z << " of channel " << c;
        }
      }
    }
  });
}

}  // namespace vorn
