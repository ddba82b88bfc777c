#include "img/io/kelprawio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <QFile>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zinterleave.h"
#include "img/core/zparallel.h"
#include "img/core/zsaturate.h"

namespace vorn {
namespace {

using u64 = std::uint64_t;
// Per-dimension values in the order x, y, z, c, t.
using Dims = std::array<u64, 5>;
using DimOrder = std::array<int, 5>;
constexpr int kX = 0;
constexpr int kY = 1;
constexpr int kZ = 2;
constexpr int kC = 3;
constexpr int kT = 4;
constexpr std::string_view kLetters = "XYZCT";

constexpr u64 kMaxFilePosition = static_cast<u64>(std::numeric_limits<std::streamoff>::max());
// The strided reader joins voxels into one read up to this many bytes when the gaps between them
// are small, and up to kSmallChunk bytes whatever the gaps.
constexpr u64 kGatherBytes = u64{16} << 20;
constexpr u64 kSmallChunk = u64{64} << 10;

// Positions in a raw file. Everything computed from the file's geometry goes through here, so a
// header with absurd sizes fails instead of wrapping around.
struct FilePositions
{
  const KelpInfo& info;
  u64 offset;

  u64 add(u64 a, u64 b) const
  {
    u64 r = 0;
    if (__builtin_add_overflow(a, b, &r) || r > kMaxFilePosition)
      fail();
    return r;
  }
  u64 mul(u64 a, u64 b) const
  {
    u64 r = 0;
    if (__builtin_mul_overflow(a, b, &r) || r > kMaxFilePosition)
      fail();
    return r;
  }
  [[noreturn]] void fail() const
  {
    throw ZException(
      fmt::format("Raw data of image {} at offset {} reaches beyond the largest file position", info, offset));
  }
};

Dims extentsOf(const KelpInfo& info)
{
  return {info.width, info.height, info.depth, info.numChannels, info.numTimes};
}

// Start and extent of a region, resolved against the image.
struct Box
{
  Dims start{};
  Dims count{};
};

Box checkedBox(const KelpInfo& info, const KelpRegion& region)
{
  checkRegionInside(region, info);
  KelpRegion resolved = region;
  resolved.resolveEnd(info);
  Box box;
  for (int d = 0; d < 5; ++d) {
    const auto dim = static_cast<Dimension>(d);
    box.start[d] = static_cast<u64>(resolved.start[dim]);
    box.count[d] = static_cast<u64>(resolved.end[dim] - resolved.start[dim]);
  }
  return box;
}

// A file read by position, from any number of threads at once.
class RawFile
{
public:
  explicit RawFile(const QString& file)
    : m_name(file.toStdString())
  {
    errno = 0;
    m_fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
      throw ZException(fmt::format("Could not open file {} for reading", m_name), true);
    m_size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile() { ::close(m_fd); }

  // Bytes in the file, or -1 when it is no regular file.
  std::int64_t size() const { return m_size; }

  // Exactly `bytes` bytes from `position`, else "Expect {} bytes, only read {} bytes".
  void readAt(u64 position, void* dst, u64 bytes) const
  {
    const ZPreadResult read = preadFully(m_fd, dst, bytes, position);
    if (read.bytes < bytes)
      throw ZException(fmt::format("Expect {} bytes, only read {} bytes", bytes, read.bytes), read.error != 0);
  }

private:
  std::string m_name;
  int m_fd = -1;
  std::int64_t m_size = -1;
};

// Fails as a short read would, but before the result is allocated, so a header that promises more
// data than the file holds never costs a huge allocation.
void checkFileHolds(const RawFile& file, u64 offset, u64 end)
{
  const std::int64_t size = file.size();
  if (size < 0)
    return;  // not a regular file: the reads report a short file
  if (static_cast<u64>(size) < end) {
    const u64 available = static_cast<u64>(size) > offset ? static_cast<u64>(size) - offset : 0;
    throw ZException(fmt::format("Expect {} bytes, only read {} bytes", end - offset, available));
  }
}

// One contiguous piece of the file and where it goes.
struct Run
{
  u64 position;
  std::uint8_t* dst;
  u64 bytes;
};

// Reads the runs, large ones in pieces, the pieces in parallel on oneTBB: a read from the page cache
// is a memory copy that one core does at a fraction of the machine's bandwidth. Pieces and tasks
// depend on the sizes only.
void readRuns(const RawFile& file, const std::vector<Run>& runs)
{
  constexpr u64 kPieceBytes = u64{1} << 20;
  constexpr u64 kTaskBytes = u64{64} << 10;
  std::vector<Run> pieces;
  u64 largest = 1;
  for (const Run& r : runs) {
    for (u64 done = 0; done < r.bytes; done += kPieceBytes) {
      pieces.push_back({r.position + done, r.dst + done, std::min(kPieceBytes, r.bytes - done)});
      largest = std::max(largest, pieces.back().bytes);
    }
  }
  forEachChunk(pieces.size(), std::max<u64>(1, kTaskBytes / largest), [&](u64 first, u64 last) {
    for (u64 i = first; i < last; ++i)
      file.readAt(pieces[i].position, pieces[i].dst, pieces[i].bytes);
  });
}

template <std::size_t N>
void copyFixedRuns(const std::uint8_t* src, u64 srcStep, std::uint8_t* dst, u64 dstStep, u64 count)
{
  for (u64 i = 0; i < count; ++i)
    std::memcpy(dst + i * dstStep, src + i * srcStep, N);
}

// `count` runs of `runBytes` bytes each, `srcStep` and `dstStep` bytes apart.
void copyRuns(const std::uint8_t* src, u64 srcStep, std::uint8_t* dst, u64 dstStep, u64 count, u64 runBytes)
{
  if (srcStep == runBytes && dstStep == runBytes) {
    std::memcpy(dst, src, count * runBytes);
    return;
  }
  switch (runBytes) {
    case 1:
      return copyFixedRuns<1>(src, srcStep, dst, dstStep, count);
    case 2:
      return copyFixedRuns<2>(src, srcStep, dst, dstStep, count);
    case 4:
      return copyFixedRuns<4>(src, srcStep, dst, dstStep, count);
    case 8:
      return copyFixedRuns<8>(src, srcStep, dst, dstStep, count);
    default:
      for (u64 i = 0; i < count; ++i)
        std::memcpy(dst + i * dstStep, src + i * srcStep, runBytes);
  }
}

// The channel exchange of swapRB; its own inverse.
u64 swappedChannel(u64 c)
{
  return c == 0 ? 2 : c == 2 ? 0 : c;
}

// The planar destination of copyBox: one block per time point, dense in c, z, y, x.
struct PlanarTarget
{
  Kelp& img;
  Dims stride;  // x, y, z, c; t selects the block

  explicit PlanarTarget(Kelp& image)
    : img(image)
  {
    const KelpInfo& info = image.info();
    stride[kX] = info.bytesPerVoxel;
    stride[kY] = stride[kX] * info.width;
    stride[kZ] = stride[kY] * info.height;
    stride[kC] = stride[kZ] * info.depth;
    stride[kT] = 0;
  }
};

// Copies the voxels idx < count from src + sum(idx[d] * srcStride[d]) to voxel origin + idx of the
// target (channel exchanged with swapRB). `order` lists the dimensions from the fastest in the
// source; leading dimensions contiguous on both sides are copied as one run, the next one as a
// strided line, the rest one line at a time.
void copyBox(const std::uint8_t* src, const Dims& srcStride, const Dims& count, PlanarTarget& target,
             const Dims& origin, const DimOrder& order, u64 bytesPerVoxel, bool swapRB)
{
  if (std::ranges::find(count, u64{0}) != count.end())
    return;
  u64 runBytes = bytesPerVoxel;
  std::size_t first = 0;
  for (; first < order.size(); ++first) {
    const int d = order[first];
    if (count[d] == 1)
      continue;
    if (d == kT || (swapRB && d == kC) || srcStride[d] != runBytes || target.stride[d] != runBytes)
      break;
    runBytes *= count[d];
  }
  int line = -1;
  DimOrder outer{};
  std::size_t numOuter = 0;
  for (std::size_t i = first; i < order.size(); ++i) {
    const int d = order[i];
    if (count[d] == 1)
      continue;
    if (line < 0 && d != kT && !(swapRB && d == kC))
      line = d;
    else
      outer[numOuter++] = d;
  }
  const u64 lineCount = line < 0 ? 1 : count[line];
  const u64 lineSrcStep = line < 0 ? 0 : srcStride[line];
  const u64 lineDstStep = line < 0 ? 0 : target.stride[line];

  Dims idx{};
  for (;;) {
    u64 srcOffset = 0;
    for (std::size_t i = 0; i < numOuter; ++i)
      srcOffset += idx[outer[i]] * srcStride[outer[i]];
    const u64 c = origin[kC] + idx[kC];
    const u64 dstOffset = (origin[kX] + idx[kX]) * target.stride[kX] + (origin[kY] + idx[kY]) * target.stride[kY] +
                          (origin[kZ] + idx[kZ]) * target.stride[kZ] +
                          (swapRB ? swappedChannel(c) : c) * target.stride[kC];
    copyRuns(src + srcOffset, lineSrcStep, target.img.data(origin[kT] + idx[kT]) + dstOffset, lineDstStep, lineCount,
             runBytes);
    std::size_t i = 0;
    for (; i < numOuter; ++i) {
      if (++idx[outer[i]] < count[outer[i]])
        break;
      idx[outer[i]] = 0;
    }
    if (i == numOuter)
      return;
  }
}

// Voxels per parallel task when channels of more than one byte are interleaved or de-interleaved.
constexpr u64 kChannelCopyChunk = u64(1) << 16;

// The start of each of `channels` planes, `stride` bytes apart.
template <class Byte>
std::vector<Byte*> channelPlanes(Byte* block, u64 channels, u64 stride)
{
  std::vector<Byte*> planes(channels);
  for (u64 c = 0; c < channels; ++c)
    planes[c] = block + c * stride;
  return planes;
}

// Channels [first, first + count) of `voxels` packed pixels of `channels` channels into planar
// channel runs at dst, `dstChannelStride` bytes apart (0: consecutive volumes of `voxels` voxels).
void deinterleaveBlock(const std::uint8_t* src, std::uint8_t* dst, u64 voxels, u64 channels, u64 first, u64 count,
                       u64 bytesPerVoxel, bool swapRB, u64 dstChannelStride = 0)
{
  const u64 stride = dstChannelStride ? dstChannelStride : voxels * bytesPerVoxel;
  if (bytesPerVoxel == 1 && !swapRB) {
    const std::vector<std::uint8_t*> planes = channelPlanes(dst, count, stride);
    deinterleaveBytes(src, channels, first, count, planes.data(), voxels);
    return;
  }
  for (u64 i = 0; i < count; ++i) {
    const u64 c = first + i;
    copyRuns(src + (swapRB ? swappedChannel(c) : c) * bytesPerVoxel, channels * bytesPerVoxel, dst + i * stride,
             bytesPerVoxel, voxels, bytesPerVoxel);
  }
}

// A planar time point in a file: planes of height rows of width voxels.
struct PlanarLayout
{
  Dims extent{};
  u64 bytesPerVoxel = 1;
  // Plane z of channel c is z + c * depth (XYZCT) rather than c + z * numChannels (XYCZT).
  bool channelMajor = true;

  u64 plane(u64 z, u64 c) const { return channelMajor ? z + c * extent[kZ] : c + z * extent[kC]; }
  u64 rowBytes() const { return extent[kX] * bytesPerVoxel; }
  u64 planeBytes() const { return extent[kY] * rowBytes(); }
};

// The reads of the box's part of the time point stored from `base` into dst, dense in c, z, y, x: one
// per largest run that is contiguous in the file and in dst.
void timePointRuns(const PlanarLayout& layout, const Box& box, u64 base, std::uint8_t* dst, std::vector<Run>& runs)
{
  auto readAt = [&](u64 position, std::uint8_t* to, u64 bytes) { runs.push_back({position, to, bytes}); };
  auto whole = [&](int d) { return box.start[d] == 0 && box.count[d] == layout.extent[d]; };
  const u64 outRow = box.count[kX] * layout.bytesPerVoxel;
  const u64 outPlane = box.count[kY] * outRow;
  const u64 outVolume = box.count[kZ] * outPlane;
  const u64 planeBytes = layout.planeBytes();
  if (layout.channelMajor && whole(kX) && whole(kY) && whole(kZ)) {
    readAt(base + box.start[kC] * layout.extent[kZ] * planeBytes, dst, box.count[kC] * outVolume);
    return;
  }
  for (u64 ci = 0; ci < box.count[kC]; ++ci) {
    const u64 c = box.start[kC] + ci;
    std::uint8_t* volume = dst + ci * outVolume;
    if (layout.channelMajor && whole(kX) && whole(kY)) {
      readAt(base + layout.plane(box.start[kZ], c) * planeBytes, volume, outVolume);
      continue;
    }
    for (u64 zi = 0; zi < box.count[kZ]; ++zi) {
      std::uint8_t* plane = volume + zi * outPlane;
      const u64 planeBase = base + layout.plane(box.start[kZ] + zi, c) * planeBytes;
      if (whole(kX)) {
        readAt(planeBase + box.start[kY] * layout.rowBytes(), plane, outPlane);
        continue;
      }
      for (u64 yi = 0; yi < box.count[kY]; ++yi)
        readAt(planeBase + (box.start[kY] + yi) * layout.rowBytes() + box.start[kX] * layout.bytesPerVoxel,
               plane + yi * outRow, outRow);
    }
  }
}

// How many consecutive indices of a dimension `stride` bytes apart one read takes, when each index
// covers `span` bytes of which `useful` are wanted: many while the gaps are small, and only a small
// chunk's worth where the gaps dominate.
u64 joinableIndices(u64 span, u64 useful, u64 stride, u64 count)
{
  const u64 limit = stride / 4 <= useful ? kGatherBytes : kSmallChunk;
  if (span > limit)
    return 1;
  return std::min(count, (limit - span) / stride + 1);
}

void checkSameLayout(const Kelp& bufImg, const Kelp& img)
{
  const KelpInfo& a = bufImg.info();
  const KelpInfo& b = img.info();
  VORN_CHECK(a.isSameSize(b) && a.voxelFormat == b.voxelFormat && a.bytesPerVoxel == b.bytesPerVoxel &&
             (img.isEmpty() || img.data(0) != bufImg.data(0)));
}

}  // namespace

Kelp readRawBuffer(const QString& file, const KelpInfo& info, const QString& dimensionOrder, std::size_t offset,
                   const KelpRegion& region, std::size_t timeStride)
{
  const Box box = checkedBox(info, region);
  const std::string order = dimensionOrder.toStdString();
  if (order != "XYZCT" && order != "XYCZT" && order != "CXYZT")
    throw ZException(fmt::format("Not supported dimension order: {}", order));
  const bool interleaved = order == "CXYZT" && info.numChannels > 1;

  // With one channel or one plane per channel both planar orders place every plane alike; the
  // channel-major reading then takes the larger runs.
  PlanarLayout layout{extentsOf(info), info.bytesPerVoxel,
                      order != "XYCZT" || info.numChannels == 1 || info.depth == 1};
  Box fileBox = box;
  if (interleaved) {
    // Packed pixels of all channels form the voxels of a one-channel image.
    layout.bytesPerVoxel *= info.numChannels;
    layout.extent[kC] = 1;
    fileBox.start[kC] = 0;
    fileBox.count[kC] = 1;
  }
  const FilePositions positions{info, offset};
  u64 timeBytes = layout.bytesPerVoxel;
  for (int d = kX; d <= kC; ++d)
    timeBytes = positions.mul(timeBytes, layout.extent[d]);
  const KelpInfo& imgInfo = info;
  if (timeStride == 0)
    timeStride = timeBytes;
  VORN_CHECK(timeStride >= imgInfo.timeByteNumber());

  const u64 lastBase = positions.add(offset, positions.mul(box.start[kT] + box.count[kT] - 1, timeStride));
  positions.add(lastBase, timeBytes);  // bounds every position below
  auto last = [&](int d) { return fileBox.start[d] + fileBox.count[d] - 1; };
  const u64 regionEnd = lastBase + layout.plane(last(kZ), last(kC)) * layout.planeBytes() +
                        last(kY) * layout.rowBytes() + (last(kX) + 1) * layout.bytesPerVoxel;

  const RawFile in(file);
  checkFileHolds(in, offset, regionEnd);
  Kelp result = Kelp::forOverwrite(region.regionInfo(info));
  const u64 t0 = box.start[kT];
  std::vector<Run> runs;
  if (!interleaved) {
    for (u64 t = t0; t < t0 + box.count[kT]; ++t)
      timePointRuns(layout, fileBox, offset + t * timeStride, result.data(t - t0), runs);
    readRuns(in, runs);
    return result;
  }
  const u64 voxels = box.count[kX] * box.count[kY] * box.count[kZ];
  auto packed = std::make_unique_for_overwrite<std::uint8_t[]>(voxels * layout.bytesPerVoxel);
  for (u64 t = t0; t < t0 + box.count[kT]; ++t) {
    runs.clear();
    timePointRuns(layout, fileBox, offset + t * timeStride, packed.get(), runs);
    readRuns(in, runs);
    deinterleaveBlock(packed.get(), result.data(t - t0), voxels, info.numChannels, box.start[kC], box.count[kC],
                      info.bytesPerVoxel, false);
  }
  return result;
}

Kelp readStridedImage(const QString& file, const KelpInfo& info, const std::vector<std::size_t>& dimensionStrides,
                      std::size_t offset, const KelpRegion& region)
{
  const Box box = checkedBox(info, region);
  VORN_CHECK(dimensionStrides.size() == 5);
  const Dims extent = extentsOf(info);
  Dims stride{};
  std::copy(dimensionStrides.begin(), dimensionStrides.end(), stride.begin());
  const u64 bytesPerVoxel = info.bytesPerVoxel;

  DimOrder order{kX, kY, kZ, kC, kT};
  std::ranges::stable_sort(order, {}, [&](int d) { return stride[d]; });
  Dims dense{};
  u64 expected = bytesPerVoxel;
  u64 minimum = std::max<u64>(bytesPerVoxel, 1);  // a stride of 0 never describes an image
  std::string letters;
  for (const int d : order) {
    if (stride[d] < minimum)
      throw ZException(fmt::format("invalid dimensionStrides {} for image {}", dimensionStrides, info));
    dense[d] = expected;
    expected = saturatingMultiply(expected, extent[d]);
    minimum = saturatingMultiply(stride[d], extent[d]);
    letters += kLetters[static_cast<std::size_t>(d)];
  }
  dense[kT] = stride[kT];
  if (dense == stride && (letters == "XYZCT" || letters == "XYCZT" || letters == "CXYZT"))
    return readRawBuffer(file, info, QString::fromStdString(letters), offset, region, stride[kT]);

  const FilePositions positions{info, offset};
  u64 end = offset;
  for (int d = 0; d < 5; ++d)
    end = positions.add(end, positions.mul(box.start[d] + box.count[d] - 1, stride[d]));
  end = positions.add(end, bytesPerVoxel);  // bounds every position below

  // Each read takes whole dimensions from the smallest stride up (order[0..inner)), then up to
  // `window` indices of the next one.
  u64 span = bytesPerVoxel;
  u64 useful = bytesPerVoxel;
  std::size_t inner = 0;
  u64 window = 1;
  for (; inner < order.size(); ++inner) {
    const int d = order[inner];
    window = joinableIndices(span, useful, stride[d], box.count[d]);
    if (window < box.count[d])
      break;
    span += (box.count[d] - 1) * stride[d];
    useful *= box.count[d];
    window = 1;
  }
  const int windowDim = inner < order.size() ? order[inner] : -1;
  const u64 windowStride = windowDim < 0 ? 0 : stride[windowDim];

  const RawFile in(file);
  checkFileHolds(in, offset, end);
  Kelp result(region.regionInfo(info));
  PlanarTarget target(result);
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(span + (window - 1) * windowStride);
  Dims chunkCount{1, 1, 1, 1, 1};
  for (std::size_t i = 0; i < inner; ++i)
    chunkCount[order[i]] = box.count[order[i]];

  Dims idx{};  // region coordinate of the chunk's first voxel
  for (;;) {
    u64 position = offset;
    for (int d = 0; d < 5; ++d)
      position += (box.start[d] + idx[d]) * stride[d];
    u64 windowCount = 1;
    if (windowDim >= 0) {
      windowCount = std::min(window, box.count[windowDim] - idx[windowDim]);
      chunkCount[windowDim] = windowCount;
    }
    in.readAt(position, chunk.get(), span + (windowCount - 1) * windowStride);
    copyBox(chunk.get(), stride, chunkCount, target, idx, order, bytesPerVoxel, false);

    std::size_t i = inner;
    for (; i < order.size(); ++i) {
      const int d = order[i];
      idx[d] += d == windowDim ? window : 1;
      if (idx[d] < box.count[d])
        break;
      idx[d] = 0;
    }
    if (i == order.size())
      return result;
  }
}

void readWithDimensionOrder(const std::uint8_t* buffer, const QString& dimensionOrder, Kelp& img, bool swapRB)
{
  VORN_CHECK(dimensionOrder.size() == 5);
  const std::string letters = dimensionOrder.toStdString();
  DimOrder order{};
  std::array<bool, 5> seen{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t d = kLetters.find(letters[i]);
    VORN_CHECK(d != std::string_view::npos && !seen[d], letters);
    seen[d] = true;
    order[i] = static_cast<int>(d);
  }
  const KelpInfo& info = img.info();
  VORN_CHECK(!swapRB || info.numChannels >= 3, "swapRB needs three channels");
  const Dims extent = extentsOf(info);
  Dims srcStride{};
  u64 running = info.bytesPerVoxel;
  for (const int d : order) {
    srcStride[d] = running;
    running *= extent[d];
  }
  PlanarTarget target(img);
  copyBox(buffer, srcStride, extent, target, Dims{}, order, info.bytesPerVoxel, swapRB);
}

void deinterleaveChannels(const Kelp& bufImg, Kelp& img, bool swapRB)
{
  checkSameLayout(bufImg, img);
  const KelpInfo& info = bufImg.info();
  VORN_CHECK(info.numChannels > 1);
  VORN_CHECK(!swapRB || info.numChannels >= 3, "swapRB needs three channels");
  const u64 voxels = info.width * info.height * info.depth;
  const u64 bpv = info.bytesPerVoxel;
  for (u64 t = 0; t < info.numTimes; ++t) {
    const std::uint8_t* src = bufImg.data(t);
    std::uint8_t* dst = img.data(t);
    forEachChunk(voxels, kChannelCopyChunk, [&](u64 first, u64 last) {
      deinterleaveBlock(src + first * info.numChannels * bpv, dst + first * bpv, last - first, info.numChannels, 0,
                        info.numChannels, bpv, swapRB, voxels * bpv);
    });
  }
}

void deinterleavePixels(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t voxels, std::uint64_t channels,
                        std::uint64_t bytesPerVoxel, std::uint64_t dstChannelStride, bool swapRB)
{
  VORN_CHECK(!swapRB || channels >= 3, "swapRB needs three channels");
  deinterleaveBlock(src, dst, voxels, channels, 0, channels, bytesPerVoxel, swapRB, dstChannelStride);
}

void interleaveChannels(const Kelp& img, Kelp& bufImg)
{
  checkSameLayout(img, bufImg);
  const KelpInfo& info = img.info();
  VORN_CHECK(info.numChannels > 1);
  const u64 voxels = info.width * info.height * info.depth;
  const u64 bpv = info.bytesPerVoxel;
  for (u64 t = 0; t < info.numTimes; ++t) {
    if (bpv == 1) {
      // In chunks on every core: the first touch of the new buffer's pages dominates a serial pass.
      const std::uint8_t* planar = img.data(t);
      std::uint8_t* packed = bufImg.data(t);
      const u64 channels = info.numChannels;
      forEachChunk(voxels, kFlatChunkBytes / channels, [&](u64 first, u64 last) {
        std::vector<const std::uint8_t*> planes = channelPlanes(planar, channels, voxels);
        for (const std::uint8_t*& plane : planes)
          plane += first;
        interleaveBytes(planes.data(), channels, packed + first * channels, last - first);
      });
      continue;
    }
    const std::uint8_t* src = img.data(t);
    std::uint8_t* dst = bufImg.data(t);
    forEachChunk(voxels, kChannelCopyChunk, [&](u64 first, u64 last) {
      for (u64 c = 0; c < info.numChannels; ++c)
        copyRuns(src + (c * voxels + first) * bpv, bpv, dst + (first * info.numChannels + c) * bpv,
                 info.numChannels * bpv, last - first, bpv);
    });
  }
}

const std::uint8_t* interleavedPixels(const Kelp& img, Kelp& buffer)
{
  if (img.info().numChannels <= 1)
    return img.data(0);
  buffer = Kelp::forOverwrite(img.info());
  interleaveChannels(img, buffer);
  return buffer.data(0);
}

}  // namespace vorn
