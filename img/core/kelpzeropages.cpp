/*
 * Builds an image of 0 voxels in one of two ways: an ordinary allocation cleared by hand, or one
 * anonymous mapping per time point, which the image then takes as its blocks.
 */
#include "img/core/kelpzeropages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zsysteminfo.h"

namespace vorn {

Kelp zeroPageImage(const KelpInfo& info)
{
  // Size of one time point. In 128 bits a product such as 2^33 * 2^33 stays whole instead of
  // wrapping to a small size.
  const unsigned __int128 bytes =
    static_cast<unsigned __int128>(info.bytesPerVoxel) * info.width * info.height * info.depth * info.numChannels;
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  // The limit applies to all time points together; a limit of 0 also takes this path.
  if (info.isEmpty() || bytes < kHugeBufferBytes || limit == 0 || bytes * info.numTimes > limit) {
    // Small ones cleared to 0 (signed types too, which Kelp(info) sets to their minimum); too large
    // ones refused as Kelp(info) refuses them.
    Kelp img = Kelp::forOverwrite(info);
    for (std::uint64_t t = 0; !info.isEmpty() && t < info.numTimes; ++t)
      std::memset(img.data(t), 0, static_cast<std::size_t>(bytes));
    return img;
  }
  std::vector<Kelp::Block> blocks;
  for (std::uint64_t t = 0; t < info.numTimes; ++t) {
    const auto n = static_cast<std::size_t>(bytes);
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
      throw ZException(fmt::format("Can not allocate memory for img <{}>", info));
    // The deleter carries the length munmap needs. If a later mmap fails, the blocks mapped so far
    // are released with the vector.
    blocks.emplace_back(static_cast<std::uint8_t*>(p), [n](std::uint8_t* q) { ::munmap(q, n); });
  }
  Kelp img;
  img.wrapBlocks(std::move(blocks), info);
  return img;
}

}  // namespace vorn
