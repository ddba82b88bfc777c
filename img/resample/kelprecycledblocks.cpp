#include "img/resample/kelprecycledblocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "img/core/voxeltype.h"
#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/core/zsysteminfo.h"

namespace vorn {

namespace {

class BlockCache
{
public:
  // A kept block of exactly `bytes`, the most recently released first; nullptr when none.
  void* take(std::size_t bytes)
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it)
      if (it->second == bytes) {
        void* p = it->first;
        m_bytes -= bytes;
        m_kept.erase(std::next(it).base());
        return p;
      }
    return nullptr;
  }

  // Keeps p (of `bytes`) when the bounds allow, else frees it. The oldest kept blocks make room.
  void release(void* p, std::size_t bytes) noexcept
  {
    const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
    const std::uint64_t cap = limit == 0 ? kRecycledBytesCap / 4 : std::min(kRecycledBytesCap, limit / 8);
    if (bytes > cap) {
      alignedFree(p);
      return;
    }
#ifdef MADV_FREE
    // The pages stay mapped for a reuse but the system may take them whenever it needs memory
    // (it then maps fresh ones on the next write): kept blocks never press on memory. Only the
    // whole pages of the block (which starts on a page): a partial last page may hold another
    // allocation's bytes when the block came from the heap.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (page > 0 && bytes >= page)
      ::madvise(p, bytes / page * page, MADV_FREE);
#endif
    std::vector<void*> freed;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      while (!m_kept.empty() && (m_kept.size() >= kRecycledBlocks || m_bytes + bytes > cap)) {
        freed.push_back(m_kept.front().first);
        m_bytes -= m_kept.front().second;
        m_kept.erase(m_kept.begin());
      }
      try {
        m_kept.emplace_back(p, bytes);
        m_bytes += bytes;
        p = nullptr;
      } catch (const std::bad_alloc&) {
      }
    }
    for (void* q : freed)
      alignedFree(q);
    alignedFree(p);
  }

  std::size_t count()
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_kept.size();
  }
  std::uint64_t bytes()
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
  }
  void drop()
  {
    std::vector<std::pair<void*, std::size_t>> kept;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      kept.swap(m_kept);
      m_bytes = 0;
    }
    for (const auto& [p, n] : kept)
      alignedFree(p);
  }

private:
  std::mutex m_mutex;
  std::vector<std::pair<void*, std::size_t>> m_kept;  // oldest first
  std::uint64_t m_bytes = 0;
};

// Never destroyed: blocks may be released by static destructors of any unit, after this one's.
BlockCache& cache()
{
  static BlockCache* const c = new BlockCache;
  return *c;
}

// The byte size of each block of an image of info, when its blocks are large enough to recycle and
// the image fits the memory limit; 0 otherwise (Kelp::forOverwrite then decides).
std::uint64_t recyclableBlockBytes(const KelpInfo& info)
{
  std::uint64_t bytes = 0, total = 0;
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  if (info.isEmpty() || !checkedTimeBytes(info, bytes) || bytes < kHugeBufferBytes ||
      __builtin_mul_overflow(bytes, info.numTimes, &total) || (limit != 0 && total > limit) ||
      total > std::numeric_limits<std::size_t>::max())
    return 0;
  return bytes;
}

}  // namespace

Kelp::Block recycledBlock(std::size_t bytes)
{
  if (bytes < kHugeBufferBytes)
    return Kelp::Block(static_cast<std::uint8_t*>(alignedAllocate(bytes)), AlignedDeleter{});
  void* p = cache().take(bytes);
  if (p == nullptr)
    p = alignedAllocate(bytes);
  try {
    return Kelp::Block(static_cast<std::uint8_t*>(p), [bytes](std::uint8_t* q) { cache().release(q, bytes); });
  } catch (...) {
    alignedFree(p);
    throw;
  }
}

Kelp recycledImageForOverwrite(const KelpInfo& info)
{
  const std::uint64_t bytes = recyclableBlockBytes(info);
  if (bytes == 0)
    return Kelp::forOverwrite(info);
  dispatchVoxel(info, [](auto) {});  // an invalid voxel type fails before memory is taken
  std::vector<Kelp::Block> blocks;
  try {
    blocks.reserve(info.numTimes);
    for (std::uint64_t t = 0; t < info.numTimes; ++t)
      blocks.push_back(recycledBlock(static_cast<std::size_t>(bytes)));
  } catch (const std::bad_alloc&) {
    blocks.clear();
    return Kelp::forOverwrite(info);  // fails as an allocation of the image fails
  }
  Kelp img;
  img.wrapBlocks(std::move(blocks), info);
  return img;
}

bool blocksHoldVoxels(const Kelp& img)
{
  try {
    (void)img.view(-1, -1);
    return true;
  } catch (const ZException&) {
    return false;
  }
}

Kelp recycledCopy(const Kelp& img)
{
  // Blocks that do not hold the voxels fail as the copy constructor fails.
  if (img.numBuffers() == 0 || recyclableBlockBytes(img.info()) == 0 || !blocksHoldVoxels(img))
    return Kelp(img);
  Kelp copy = recycledImageForOverwrite(img.info());
  copy.metaImages() = img.metaImages();
  copy.metaTags() = img.metaTags();
  // In chunks on every core, as the copy constructor copies.
  forEachTimeChunk<std::uint8_t>(img.numBuffers(), img.bytesPerTimePoint(),
                                 [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
                                   std::memcpy(copy.data(t) + first, img.data(t) + first, last - first);
                                 });
  return copy;
}

std::size_t recycledBlockCount()
{
  return cache().count();
}

std::uint64_t recycledBlockBytes()
{
  return cache().bytes();
}

void dropRecycledBlocks()
{
  cache().drop();
}

}  // namespace vorn
