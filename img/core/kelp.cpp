/*
 * Manages the memory of a five-dimensional image: one shared block per time point, channel slowest
 * and x fastest inside it, described by an info with extents and voxel type. Blocks come from
 * allocate, are lent by wrapData and wrapBlocks, or are shared with another image through borrowed
 * and snapshot. The info can be edited apart from the blocks, so the methods that copy, reorder or
 * print voxels call checkBlocks first. Views and snapshots point into the same memory and see each
 * other's voxel writes, while the copy constructor and crop make fresh blocks.
 */
#include "img/core/kelp.h"
#include "img/core/zparallel.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "img/core/kelpswapbytes.h"
#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"

namespace vorn {
namespace {

// An end of -1 selects to the end of a dimension; c + 1 is formed without signed overflow.
std::int64_t endAfter(std::int64_t i)
{
  // The largest int64 wraps to the smallest instead of overflowing; view and viewPlane test the
  // index itself against the extents before they use the region for more than an error message.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(i) + 1);
}

}  // namespace

Kelp::Kelp() noexcept = default;

Kelp::Kelp(KelpInfo info)
  : m_info(std::move(info))
{
  allocate(true);
}

Kelp Kelp::forOverwrite(KelpInfo info)
{
  Kelp img;
  img.m_info = std::move(info);
  // Runs for an info with a zero extent too, where allocate returns before it looks at the voxel
  // type.
  dispatchVoxel(img.m_info, [](auto) {});  // an invalid voxel type fails before memory is taken
  img.allocate(false);
  return img;
}

Kelp::Kelp(const Kelp& other)
  : m_metaImages(other.m_metaImages)
  , m_info(other.m_info)
  , m_metaTags(other.m_metaTags)
{
  // A source without blocks still passes on its info, tags and associated images.
  if (other.m_buffers.empty() || m_info.isEmpty())
    return;
  other.checkBlocks("copy");
  // Sets the block size from the info and marks the copy as owner, whatever the source's flag
  // says. The new block can be smaller than the source's if the source's info was reduced.
  allocate(false);
  // In chunks on every core: the first touch of the new pages dominates a serial copy.
  forEachTimeChunk<std::uint8_t>(
    m_buffers.size(), bytesPerTimePoint(), [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
      std::memcpy(m_buffers[t].get() + first, other.m_buffers[t].get() + first, last - first);
    });
}

Kelp::Kelp(Kelp&& other) noexcept
  : m_buffers(std::move(other.m_buffers))
  , m_metaImages(std::move(other.m_metaImages))
  , m_info(std::exchange(other.m_info, KelpInfo()))
  , m_metaTags(std::move(other.m_metaTags))
  , m_blockBytes(std::exchange(other.m_blockBytes, 0))
  , m_ownsData(std::exchange(other.m_ownsData, true))
{
  // isEmpty tests the block list first, so the moved-from image reports empty.
  other.m_buffers.clear();
}

// The argument is a complete copy or a moved image before the body starts, so a failed copy leaves
// this image unchanged. The old blocks are released when the argument is destroyed, and
// self-assignment needs no test.
Kelp& Kelp::operator=(Kelp other) noexcept
{
  swap(other);
  return *this;
}

Kelp::~Kelp()
{
  freeBuffers();
}

void Kelp::swap(Kelp& other) noexcept
{
  using std::swap;
  // Without the using declaration, lookup would stop at the one-argument member swap. The block
  // size and ownership flag describe the blocks and have to move with them.
  swap(m_buffers, other.m_buffers);
  swap(m_metaImages, other.m_metaImages);
  m_info.swap(other.m_info);
  swap(m_metaTags, other.m_metaTags);
  swap(m_blockBytes, other.m_blockBytes);
  swap(m_ownsData, other.m_ownsData);
}

void Kelp::clear()
{
  freeBuffers();
  m_metaImages.clear();
  m_metaTags.clear();
  m_info.reset();
  // Back to the default; wrapData and wrapBlocks therefore set the flag to false after calling
  // clear, not before.
  m_ownsData = true;
}

void Kelp::freeBuffers()
{
  // The info stays as it is, so an image can have non-zero extents and no blocks; isEmpty covers
  // that case by testing both.
  m_buffers.clear();
  m_blockBytes = 0;
}

bool Kelp::isEmpty() const
{
  return m_buffers.empty() || m_info.isEmpty();
}

std::uint64_t Kelp::bytesPerChannel() const
{
  // Plain multiplication without an overflow test; the copy constructor and view run checkBlocks
  // first. 512 x 512 x 10 voxels of 2 bytes give 5,242,880.
  return m_info.bytesPerVoxel * m_info.width * m_info.height * m_info.depth;
}

std::uint64_t Kelp::bytesPerTimePoint() const
{
  return bytesPerChannel() * m_info.numChannels;
}

std::uint8_t* Kelp::data(std::uint64_t t)
{
  VORN_CHECK(t < m_buffers.size(), fmt::format("time point {} of an image with {} blocks", t, m_buffers.size()));
  return m_buffers[t].get();
}

const std::uint8_t* Kelp::data(std::uint64_t t) const
{
  // The cast only reuses the range check and its message; the non-const overload changes no
  // member.
  return const_cast<Kelp*>(this)->data(t);
}

Kelp::Block Kelp::sharedData(std::uint64_t t) const
{
  data(t);  // the range check
  return m_buffers[t];
}

// Expects m_info to be set and m_buffers to be empty, because blocks are appended. The callers
// here all work on a newly constructed image.
void Kelp::allocate(bool withFill)
{
  if (m_info.isEmpty())
    return;
  // Without a fill the check is left to the caller: forOverwrite has made it, and the copy
  // constructor and crop take the info from an existing image.
  if (withFill)
    checkVoxelType(m_info);  // an invalid voxel type fails before memory is taken

  auto fail = [this] {
    // Copied because the message is built after the reset. The lambda leaves by throwing, so the
    // code after a call to it runs only on success.
    KelpInfo kept = m_info;
    freeBuffers();
    m_info.reset();
    throw ZException(fmt::format("Can not allocate memory for img <{}>", kept));
  };
  // A request beyond the machine's (or the container's) memory is refused up front: the system
  // would grant it lazily and kill the process on first touch instead of failing here.
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  // The tests run in order, each relying on the one before: bytes per block, then the total, then
  // the limits; a limit of 0 means none is applied. Blocks of 419,430,400 bytes at 50 time points
  // total 20,971,520,000 and are refused under a limit of 17,179,869,184.
  if (!checkedTimeBytes(m_info, bytes) || __builtin_mul_overflow(bytes, m_info.numTimes, &total) ||
      (limit != 0 && total > limit) || total > std::numeric_limits<std::size_t>::max())
    fail();
  try {
    // With the room reserved, emplace_back never reallocates, which could throw while the new raw
    // block has no owner yet. If the shared_ptr cannot get its control block, it passes the memory
    // to the deleter itself.
    m_buffers.reserve(m_info.numTimes);
    for (std::uint64_t t = 0; t < m_info.numTimes; ++t)
      m_buffers.emplace_back(static_cast<std::uint8_t*>(alignedAllocate(bytes)), AlignedDeleter{});
  } catch (const std::bad_alloc&) {
    fail();
  }
  m_blockBytes = bytes;
  m_ownsData = true;

  if (withFill) {
    dispatchVoxel(m_info, [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (isSignedIntVoxel<T>) {
        // The minimum is not an all-zero pattern (-32768 for 16 bits), so it needs a typed fill;
        // the other types get zero bytes, which read as 0 or +0.0.
        fill(std::numeric_limits<T>::min());
      } else {
        forEachTimeChunk<std::uint8_t>(m_buffers.size(), bytes,
                                       [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
                                         std::memset(m_buffers[t].get() + first, 0, last - first);
                                       });
      }
    });
  }
}

void Kelp::checkBlocks(const char* op) const
{
  std::uint64_t bytes = 0;
  // The number of blocks must match exactly, but a block may be larger than the info needs, as in
  // a view of one channel. After allocating 3 channels, an info cut to 2 passes and one raised to
  // 4 throws.
  if (m_buffers.size() != m_info.numTimes || !checkedTimeBytes(m_info, bytes) || bytes > m_blockBytes)
    throw ZException(fmt::format("{}: voxel blocks of img do not match its info <{}> ({} blocks of {} bytes)", op,
                                 m_info, m_buffers.size(), m_blockBytes));
}

void Kelp::wrapData(void* data, const KelpInfo& info, std::shared_ptr<void> owner)
{
  std::uint64_t bytes = 0;
  // Both checks come before clear, so a refused call leaves the current contents in place.
  VORN_CHECK(checkedTimeBytes(info, bytes), fmt::format("byte size of img <{}>", info));
  VORN_CHECK(data != nullptr || info.isEmpty());
  clear();
  m_info = info;
  m_ownsData = false;
  // A bare pointer carries no length, so this size is the caller's promise, and later checkBlocks
  // calls measure against it.
  m_blockBytes = bytes;
  auto* first = static_cast<std::uint8_t*>(data);
  m_buffers.reserve(info.numTimes);
  // Each entry shares the owner's reference count but points at its own time point: with blocks of
  // 1,000,000 bytes, t = 2 starts at byte 2,000,000. With no owner the entry has a pointer and no
  // deleter, so nothing is freed.
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    m_buffers.emplace_back(owner, first + t * bytes);
}

void Kelp::wrapBlocks(std::vector<Block> blocks, const KelpInfo& info)
{
  std::uint64_t bytes = 0;
  VORN_CHECK(checkedTimeBytes(info, bytes), fmt::format("byte size of img <{}>", info));
  VORN_CHECK(blocks.size() == info.numTimes, fmt::format("{} blocks for img <{}>", blocks.size(), info));
  for (const Block& block : blocks)
    VORN_CHECK(block != nullptr || info.isEmpty());
  // The blocks were passed by value, so they survive this even if this image held the only other
  // references.
  clear();
  m_info = info;
  m_ownsData = false;
  m_blockBytes = bytes;
  m_buffers = std::move(blocks);
}

void Kelp::wrapDoubleData(double* data, std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                          std::shared_ptr<void> owner)
{
  wrapData(data, KelpInfo(width, height, depth, 1, 1, sizeof(double), VoxelFormat::Float), std::move(owner));
}

// Tests nothing itself: the time range must lie within m_buffers and byteOffset within
// m_blockBytes, or the subtraction below wraps. view and viewPlane establish both first. Tags and
// associated images are not carried over.
Kelp Kelp::borrowed(KelpInfo info, std::uint64_t firstTime, std::uint64_t byteOffset) const
{
  Kelp result;
  result.m_info = std::move(info);
  result.m_ownsData = false;
  // Only the bytes behind the offset remain usable: channel 1 of three 1000-byte channels leaves
  // 2000.
  result.m_blockBytes = m_blockBytes - byteOffset;
  result.m_buffers.reserve(result.m_info.numTimes);
  for (std::uint64_t i = 0; i < result.m_info.numTimes; ++i) {
    const Block& source = m_buffers[firstTime + i];
    // Shares the source block's reference count while pointing inside it, so the view keeps the
    // whole block alive. The shifted pointer need not be 64-byte aligned.
    result.m_buffers.emplace_back(source, source.get() + byteOffset);
  }
  return result;
}

Kelp Kelp::snapshot() const
{
  Kelp result;
  result.m_buffers = m_buffers;
  // Copying the map would run the deep copy constructor on each associated image; recursing shares
  // their blocks instead.
  for (const auto& [key, images] : m_metaImages)
    for (const Kelp& image : images)
      result.m_metaImages[key].push_back(image.snapshot());
  result.m_info = m_info;
  result.m_metaTags = m_metaTags;
  result.m_blockBytes = m_blockBytes;
  // The flag is copied, so two images can report ownership of the same blocks; the reference count
  // decides when they are freed.
  result.m_ownsData = m_ownsData;
  return result;
}

Kelp Kelp::view(std::int64_t c, std::int64_t t) const
{
  const ZVoxelCoordinate start(0, 0, 0, c < 0 ? 0 : c, t < 0 ? 0 : t);
  // A negative index selects the whole dimension: c = 2, t = -1 gives start (0, 0, 0, 2, 0) and
  // end (-1, -1, -1, 3, -1).
  const ZVoxelCoordinate end(-1, -1, -1, c < 0 ? -1 : endAfter(c), t < 0 ? -1 : endAfter(t));
  const KelpRegion region(start, end);
  const bool valid = m_info.width > 0 && m_info.height > 0 && m_info.depth > 0 &&
                     static_cast<std::uint64_t>(start.c) < m_info.numChannels &&
                     static_cast<std::uint64_t>(start.t) < m_info.numTimes;
  if (!valid)
    throw ZException(fmt::format("Invalid view of img, c:{}, t:{}, rgn:{}, img:{}", c, t, region, m_info));
  checkBlocks("view");
  // Channels are the slowest dimension in a block, so one channel, or all of them, is a single
  // contiguous range and an offset is enough.
  return borrowed(region.regionInfo(m_info), static_cast<std::uint64_t>(start.t),
                  static_cast<std::uint64_t>(start.c) * bytesPerChannel());
}

Kelp Kelp::viewPlane(std::int64_t z, std::int64_t c, std::int64_t t) const
{
  const KelpRegion region(ZVoxelCoordinate(0, 0, z, c, t),
                          ZVoxelCoordinate(-1, -1, endAfter(z), endAfter(c), endAfter(t)));
  const bool valid = z >= 0 && c >= 0 && t >= 0 && m_info.width > 0 && m_info.height > 0 &&
                     static_cast<std::uint64_t>(z) < m_info.depth &&
                     static_cast<std::uint64_t>(c) < m_info.numChannels &&
                     static_cast<std::uint64_t>(t) < m_info.numTimes;
  if (!valid)
    throw ZException(fmt::format("Invalid view of img, z:{}, c:{}, t:{}, rgn:{}, img:{}", z, c, t, region, m_info));
  checkBlocks("viewPlane");
  const std::uint64_t plane = m_info.width * m_info.height * m_info.bytesPerVoxel;
  // Planes are stored channel by channel: with depth 10, z = 3 of c = 1 is plane 13, which starts
  // at byte 130,000 when a plane has 10,000 bytes.
  const auto planeIndex = static_cast<std::uint64_t>(c) * m_info.depth + static_cast<std::uint64_t>(z);
  return borrowed(region.regionInfo(m_info), static_cast<std::uint64_t>(t), planeIndex * plane);
}

Kelp Kelp::crop(const KelpRegion& region) const
{
  if (region.isInvalid())
    return Kelp();
  if (!region.isInside(m_info))
    throw ZException(fmt::format("Try to crop img <{}> with invalid region <{}>", m_info, region));
  checkBlocks("crop");

  // Works on a copy, since resolving the open ends changes the region.
  KelpRegion r = region;
  r.resolveEnd(m_info);
  Kelp result;
  result.m_info = r.regionInfo(m_info);
  result.allocate(false);  // every byte is overwritten below
  if (result.m_buffers.empty())
    return result;

  const KelpInfo& in = m_info;
  const KelpInfo& out = result.m_info;
  const std::uint64_t bpv = in.bytesPerVoxel;
  const auto x0 = static_cast<std::uint64_t>(r.start.x);
  const auto y0 = static_cast<std::uint64_t>(r.start.y);
  const auto z0 = static_cast<std::uint64_t>(r.start.z);
  const auto c0 = static_cast<std::uint64_t>(r.start.c);
  const auto t0 = static_cast<std::uint64_t>(r.start.t);
  // Each flag includes the one before it, because rows, planes or channels adjoin in memory only
  // when all faster dimensions are taken whole.
  const bool wholeX = out.width == in.width;
  const bool wholeY = wholeX && out.height == in.height;
  const bool wholeZ = wholeY && out.depth == in.depth;

  // The longest run of consecutive bytes the region allows; the dimensions it spans are walked
  // once (count 1) in the loops below.
  std::uint64_t run = out.width * bpv;
  std::uint64_t rows = out.height, planes = out.depth, channels = out.numChannels;
  // Each exchange moves a loop count into the run length. From 100 x 50 x 10 x 3 voxels of 2
  // bytes, taking 10 full-width rows gives a run of 200 x 10 = 2000 bytes and 30 copies per time
  // point instead of 300.
  if (wholeX)
    run *= std::exchange(rows, 1);
  if (wholeY)
    run *= std::exchange(planes, 1);
  if (wholeZ)
    run *= std::exchange(channels, 1);

  const std::uint64_t inRow = in.width * bpv, inPlane = inRow * in.height, inChannel = inPlane * in.depth;
  const std::uint64_t outRow = out.width * bpv, outPlane = outRow * out.height, outChannel = outPlane * out.depth;
  for (std::uint64_t t = 0; t < out.numTimes; ++t) {
    // Address of the region's first voxel; from here the source advances by its own strides and
    // the destination by its smaller or equal ones.
    const std::uint8_t* src = m_buffers[t0 + t].get() + c0 * inChannel + z0 * inPlane + y0 * inRow + x0 * bpv;
    std::uint8_t* dst = result.m_buffers[t].get();
    for (std::uint64_t c = 0; c < channels; ++c)
      for (std::uint64_t z = 0; z < planes; ++z)
        for (std::uint64_t y = 0; y < rows; ++y)
          std::memcpy(dst + c * outChannel + z * outPlane + y * outRow, src + c * inChannel + z * inPlane + y * inRow,
                      run);
  }
  return result;
}

void Kelp::swapBytes()
{
  if (isEmpty())
    return;
  checkBlocks("swapBytes");
  // Taken from the dispatched type, so the swap width is the size of a real voxel type.
  const std::uint64_t width = dispatchVoxel(m_info, [](auto tag) { return sizeof(typename decltype(tag)::type); });
  for (const Block& b : m_buffers)
    detail::swapBytesInPlace(b.get(), m_info.timeVoxelNumber(), width);
}

Kelp& Kelp::reverseAll()
{
  if (isEmpty())
    return *this;
  // Both checks must precede the reversal of the block list, or a failure would leave the time
  // points reversed and the voxels not.
  checkVoxelType(m_info);
  checkBlocks("reverseAll");
  // Time is reversed by reordering pointers. Reversing a block end to end then mirrors c, z, y and
  // x together, as index i goes to n - 1 - i: with 2 channels of 3 voxels, c = 0, x = 1 moves from
  // index 1 to 4, which is c = 1, x = 1.
  std::reverse(m_buffers.begin(), m_buffers.end());
  const std::uint64_t n = m_info.timeVoxelNumber();
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::uint64_t t = 0; t < m_info.numTimes; ++t) {
      T* p = typedData<T>(t);
      std::reverse(p, p + n);
    }
  });
  return *this;
}

std::string Kelp::toDebugString() const
{
  if (isEmpty())
    return {};
  checkBlocks("toDebugString");
  fmt::memory_buffer text;
  auto out = std::back_inserter(text);
  fmt::format_to(out, "start img\n");
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // +v promotes 1-byte values so they print as numbers.
    using Printed = decltype(+T());
    const KelpInfo& i = m_info;
    for (std::uint64_t t = 0; t < i.numTimes; ++t) {
      // One pointer runs through the block, so the loops below must stay nested in storage order,
      // x innermost.
      const T* p = typedData<T>(t);
      for (std::uint64_t c = 0; c < i.numChannels; ++c) {
        for (std::uint64_t z = 0; z < i.depth; ++z) {
          for (std::uint64_t y = 0; y < i.height; ++y) {
            fmt::format_to(out, "{}:{}:{}:{}:", t, c, z, y);
            for (std::uint64_t x = 0; x < i.width; ++x)
              fmt::format_to(out, " {}", static_cast<Printed>(*p++));
            fmt::format_to(out, "\n");
          }
          // A blank line ends each plane, and further ones follow each channel and each time
          // point.
          fmt::format_to(out, "\n");
        }
        fmt::format_to(out, "\n");
      }
      fmt::format_to(out, "\n");
    }
  });
  fmt::format_to(out, "\nend img\n");
  return fmt::to_string(text);
}

}  // namespace vorn
