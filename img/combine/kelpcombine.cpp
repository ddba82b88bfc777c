// Concatenation along a dimension, voxel-wise combination and the maximum projection along z.
#include "img/combine/kelpcombine.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "img/arith/zsaturateoperation.h"
#include "img/core/kelp.h"
#include "img/core/zparallel.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/core/zlog.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {
namespace {

// Non-null, non-empty images in list order.
std::vector<const Kelp*> workingList(const std::vector<const Kelp*>& images)
{
  std::vector<const Kelp*> list;
  for (const Kelp* img : images)
    if (img != nullptr && !img->isEmpty())
      list.push_back(img);
  return list;
}

// The pointers borrow from the caller's vector, so they hold only while it lives and keeps its
// size. The overloads taking a vector of images use them within one call.
std::vector<const Kelp*> addresses(const std::vector<Kelp>& images)
{
  std::vector<const Kelp*> list;
  list.reserve(images.size());
  for (const Kelp& img : images)
    list.push_back(&img);
  return list;
}

// concat passes infos whose joined dimension is set to zero on both sides, so only the remaining
// dimensions have to agree; combine passes the infos unchanged.
bool sameTypeAndSize(const KelpInfo& a, const KelpInfo& b)
{
  return a.voxelFormat == b.voxelFormat && a.bytesPerVoxel == b.bytesPerVoxel && a.isSameSize(b);
}

// Counted in voxels, not bytes, so a chunk of a wider type covers more memory.
constexpr std::uint64_t kChunk = std::uint64_t(1) << 16;

using detail::foldMax;
using detail::foldMin;
using detail::meanOf;
using detail::medianOf;

// foldMax over a run, on the vector row kernel where the type has one.
template <class T>
void foldMaxRun(T* r, const T* s, std::uint64_t n)
{
  // The branch not taken is discarded at compile time, so foldMaxRow need not accept types without
  // row kernels.
  if constexpr (hasRowKernels<T>) {
    foldMaxRow(r, s, n);
  } else {
    for (std::uint64_t v = 0; v < n; ++v)
      foldMax(r[v], s[v]);
  }
}

}  // namespace

Kelp Kelp::concat(const std::vector<Kelp>& images, Dimension dim)
{
  return concat(addresses(images), dim);
}

// Joins the images in list order. Null and empty entries are dropped first, so a list with nothing
// left gives an empty image and a single survivor is simply copied. Apart from the joined extent
// and the channel lists, the result's info is that of the first remaining image.
Kelp Kelp::concat(const std::vector<const Kelp*>& images, Dimension dim)
{
  const std::vector<const Kelp*> list = workingList(images);
  if (list.empty())
    return Kelp();
  if (list.size() == 1)
    return Kelp(*list.front());

  KelpInfo joined = list.front()->info();
  // offsets[k] is where image k starts along dim. Extents 3, 5 and 2 give offsets 0, 3 and 8 and a
  // joined extent of 10.
  std::vector<std::uint64_t> offsets{0};
  KelpInfo reference = joined;
  reference.setSize(dim, 0);  // throws "invalid dimension {}" before anything is allocated
  for (std::size_t k = 1; k < list.size(); ++k) {
    KelpInfo other = list[k]->info();
    // Must run before joined grows, because the extent so far is the start of image k.
    offsets.push_back(joined.size(dim));
    std::uint64_t extent = 0;
    VORN_CHECK(!__builtin_add_overflow(joined.size(dim), other.size(dim), &extent), "joined extent overflows");
    joined.setSize(dim, extent);
    other.setSize(dim, 0);
    if (!sameTypeAndSize(other, reference))
      throw ZException(fmt::format("Can not concat img <{}> and img <{}>", other, reference));
  }
  if (dim == Dimension::C) {
    // joined began as a copy of the first image's info and the loop visits that image again, so
    // without clearing its channels would be listed twice.
    joined.channelNames.clear();
    joined.channelColors.clear();
    for (const Kelp* img : list) {
      const KelpInfo& i = img->info();
      joined.channelNames.insert(joined.channelNames.end(), i.channelNames.begin(), i.channelNames.end());
      joined.channelColors.insert(joined.channelColors.end(), i.channelColors.begin(), i.channelColors.end());
    }
  }
  for (const Kelp* img : list)
    img->checkBlocks("concat");

  Kelp result;
  result.m_info = joined;
  result.allocate(false);  // every byte is written below
  // Data is addressed per time point, so joining in time copies whole time points and offsets
  // count time points.
  if (dim == Dimension::T) {
    const std::uint64_t bytes = result.bytesPerTimePoint();
    for (std::size_t k = 0; k < list.size(); ++k)
      for (std::uint64_t j = 0; j < list[k]->m_info.numTimes; ++j)
        std::memcpy(result.data(offsets[k] + j), list[k]->data(j), bytes);
    return result;
  }
  // Within a time point an image is `outer` runs of (its extent x `inner`) bytes, where inner
  // covers the dimensions faster than the joined one and outer those slower.
  const KelpInfo& i = joined;
  // Listed from the fastest to the slowest dimension and indexed by the value of dim, so the order
  // here has to match the Dimension enumerators. T has already returned above.
  const std::uint64_t extents[] = {i.width, i.height, i.depth, i.numChannels};
  const auto d = static_cast<std::size_t>(dim);
  std::uint64_t inner = i.bytesPerVoxel;
  std::uint64_t outer = 1;
  for (std::size_t a = 0; a < 4; ++a) {
    if (a < d)
      inner *= extents[a];
    if (a > d)
      outer *= extents[a];
  }
  const std::uint64_t total = extents[d];
  for (std::uint64_t t = 0; t < i.numTimes; ++t) {
    std::uint8_t* out = result.data(t);
    for (std::uint64_t o = 0; o < outer; ++o) {
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::uint64_t e = list[k]->m_info.size(dim);
        // With 2-byte voxels, width 4, depth 2 and one channel, joining heights 3 and 5 along y
        // gives inner 8, outer 2 and total 8. For o = 1 the second image writes 5 * 8 = 40 bytes
        // at (1 * 8 + 3) * 8 = 88, reading from byte 1 * 5 * 8 = 40.
        std::memcpy(out + (o * total + offsets[k]) * inner, list[k]->data(t) + o * e * inner, e * inner);
      }
    }
  }
  return result;
}

template <VoxelValue T>
void combineTyped(ImgMergeMode mode, const std::vector<const Kelp*>& images, Kelp& output)
{
  const Kelp& reference = *images.front();
  const KelpInfo& info = reference.info();
  const std::uint64_t n = info.timeVoxelNumber();
  // Extrema can be built up one image at a time, so output starts as a copy of the first image and
  // the others are folded in. It must not be one of the inputs.
  auto fold = [&](auto op) {
    output = reference;
    for (std::size_t k = 1; k < images.size(); ++k) {
      for (std::uint64_t t = 0; t < info.numTimes; ++t) {
        T* r = output.typedData<T>(t);
        const T* s = images[k]->typedData<T>(t);
        forEachChunk(n, kChunk,
                     [&](std::uint64_t first, std::uint64_t last) { op(r + first, s + first, last - first); });
      }
    }
  };
  // Wraps a per-voxel rule in the run signature that foldMaxRun already has, so fold accepts both.
  auto runOf = [](void (*op)(T&, T)) {
    return [op](T* r, const T* s, std::uint64_t count) {
      for (std::uint64_t v = 0; v < count; ++v)
        op(r[v], s[v]);
    };
  };
  // Mean and median need all values of a voxel together, as folding in truncated means would
  // change the result. For integer values 1, 2, 9, 4 the mean is 16 / 4 = 4 and the median (2 + 4)
  // / 2 = 3.
  auto gather = [&](auto reduce) {
    Kelp result(info);
    for (std::uint64_t t = 0; t < info.numTimes; ++t) {
      T* r = result.typedData<T>(t);
      forEachChunk(n, kChunk, [&](std::uint64_t first, std::uint64_t last) {
        // Each chunk owns its buffer, so chunks can run in parallel. It is refilled for every
        // voxel, which lets medianOf reorder it freely.
        std::vector<T> values(images.size());
        for (std::uint64_t v = first; v < last; ++v) {
          for (std::size_t k = 0; k < images.size(); ++k)
            values[k] = images[k]->typedData<T>(t)[v];
          r[v] = reduce(values.data(), values.size());
        }
      });
    }
    output = std::move(result);
  };
  switch (mode) {
    case ImgMergeMode::First:
      output = reference;
      return;
    case ImgMergeMode::Min:
      fold(runOf(&foldMin<T>));
      return;
    case ImgMergeMode::Max:
      fold(&foldMaxRun<T>);
      return;
    case ImgMergeMode::Mean:
      gather(meanOf<T>);
      return;
    case ImgMergeMode::Median:
      gather(medianOf<T>);
      return;
    // Any other mode reaches the throw with output untouched.
    default:
      break;
  }
  throw ZException(fmt::format("Can not combine img with merge mode {}", enumToString(mode)));
}

Kelp Kelp::combine(const std::vector<Kelp>& images)
{
  return combine(addresses(images), ImgMergeMode::Mean);
}

// The mode is examined only once two or more images remain; a single one is returned as a copy
// whatever the mode.
Kelp Kelp::combine(const std::vector<const Kelp*>& images, ImgMergeMode mode)
{
  const std::vector<const Kelp*> list = workingList(images);
  if (list.empty())
    return Kelp();
  if (list.size() == 1)
    return Kelp(*list.front());
  const KelpInfo& reference = list.front()->info();
  for (std::size_t k = 1; k < list.size(); ++k)
    if (!sameTypeAndSize(list[k]->info(), reference))
      throw ZException(fmt::format("Can not combine img <{}> and img <{}>", list[k]->info(), reference));
  for (const Kelp* img : list)
    img->checkBlocks("combine");
  Kelp output;
  dispatchVoxel(reference, [&](auto tag) { combineTyped<typename decltype(tag)::type>(mode, list, output); });
  return output;
}

Kelp Kelp::zMaxProjection() const
{
  if (isEmpty() || m_info.depth == 1)
    return Kelp(*this);
  checkBlocks("zMaxProjection");
  Kelp result;
  // The loops below rely on this info keeping the full x, y, c and t extents with a single z
  // slice.
  result.m_info = KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(-1, -1, 1, -1, -1)).regionInfo(m_info);
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    result.allocate(false);  // every voxel is written below
    const std::uint64_t plane = m_info.width * m_info.height;
    for (std::uint64_t t = 0; t < m_info.numTimes; ++t) {
      for (std::uint64_t c = 0; c < m_info.numChannels; ++c) {
        T* r = result.typedData<T>(t) + c * plane;
        // Channels are slower than z, so a source channel spans depth planes and a result channel
        // one. With a 4 x 3 plane and depth 5, channel 1 starts at voxel 60 here and at 12 in the
        // result.
        const T* column = typedData<T>(t) + c * plane * m_info.depth;
        forEachChunk(plane, kChunk, [&](std::uint64_t first, std::uint64_t last) {
          // Seeding from slice 0 needs no artificial minimum and keeps a column of only NaN as
          // NaN. Each chunk takes its own pixel range through all slices, so no two chunks write
          // the same voxel.
          std::copy(column + first, column + last, r + first);
          for (std::uint64_t z = 1; z < m_info.depth; ++z)
            foldMaxRun(r + first, column + z * plane + first, last - first);
        });
      }
    }
  });
  return result;
}

// The header declares these instantiations extern and the template body is in this source file, so
// callers elsewhere link against the ones made here.
#define VORN_COMBINE_INSTANCE_(T, Format, Bytes)                                                                       \
  template void combineTyped<T>(ImgMergeMode, const std::vector<const Kelp*>&, Kelp&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_COMBINE_INSTANCE_)
#undef VORN_COMBINE_INSTANCE_

}  // namespace vorn
