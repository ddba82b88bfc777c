// The row kernels of the tile merge: the Max paste of one tile over the tiles before it, and the
// overlap pass that recomputes every overlap voxel from all tiles covering it. Both walk rows (fixed
// y, z, c, t) in parallel; every voxel is written by one row task only, so the image does not
// depend on the number of threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "img/combine/kelpcombine.h"
#include "img/core/kelp.h"
#include "img/core/zparallel.h"
#include "img/core/zvoxelcoordinate.h"
#include "img/stitch/kelpmerge.h"

namespace vorn::detail {

inline ZVoxelBox intersection(const ZVoxelBox& a, const ZVoxelBox& b)
{
  return {ZVoxelCoordinate(std::max(a.min.x, b.min.x), std::max(a.min.y, b.min.y), std::max(a.min.z, b.min.z),
                           std::max(a.min.c, b.min.c), std::max(a.min.t, b.min.t)),
          ZVoxelCoordinate(std::min(a.max.x, b.max.x), std::min(a.max.y, b.max.y), std::min(a.max.z, b.max.z),
                           std::min(a.max.c, b.max.c), std::min(a.max.t, b.max.t))};
}

// One row of voxels: fixed y, z, c and t.
struct MergeRow
{
  std::int64_t y, z, c, t;
};

// The rows of a box, y fastest, then z, c and t.
struct BoxRows
{
  explicit BoxRows(const ZVoxelBox& b)
    : box(b)
    , dy(std::uint64_t(b.max.y - b.min.y) + 1)
    , dz(std::uint64_t(b.max.z - b.min.z) + 1)
    , dc(std::uint64_t(b.max.c - b.min.c) + 1)
    , count(dy * dz * dc * (std::uint64_t(b.max.t - b.min.t) + 1))
  {
  }
  MergeRow at(std::uint64_t r) const
  {
    MergeRow row{};
    row.y = box.min.y + std::int64_t(r % dy);
    r /= dy;
    row.z = box.min.z + std::int64_t(r % dz);
    r /= dz;
    row.c = box.min.c + std::int64_t(r % dc);
    row.t = box.min.t + std::int64_t(r / dc);
    return row;
  }

  ZVoxelBox box;
  std::uint64_t dy, dz, dc, count;
};

inline bool boxHoldsRow(const ZVoxelBox& b, const MergeRow& r)
{
  return b.min.y <= r.y && r.y <= b.max.y && b.min.z <= r.z && r.z <= b.max.z && b.min.c <= r.c && r.c <= b.max.c &&
         b.min.t <= r.t && r.t <= b.max.t;
}

using XIntervals = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The x intervals (inclusive, ascending, disjoint) of [x0, x1] that the boxes holding the row cover.
inline void coveredIntervals(const ZVoxelBox* boxes, std::size_t n, const MergeRow& row, std::int64_t x0,
                             std::int64_t x1, XIntervals& out)
{
  out.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const ZVoxelBox& b = boxes[i];
    if (boxHoldsRow(b, row) && b.min.x <= x1 && b.max.x >= x0)
      out.emplace_back(std::max(b.min.x, x0), std::min(b.max.x, x1));
  }
  std::sort(out.begin(), out.end());
  std::size_t kept = 0;
  for (const auto& interval : out) {
    if (kept > 0 && interval.first <= out[kept - 1].second + 1)
      out[kept - 1].second = std::max(out[kept - 1].second, interval.second);
    else
      out[kept++] = interval;
  }
  out.resize(kept);
}

// f(a, b, covered) for the pieces of [x0, x1] in order, inclusive.
template <class F>
void forEachPiece(std::int64_t x0, std::int64_t x1, const XIntervals& covered, F&& f)
{
  std::int64_t x = x0;
  for (const auto& [a, b] : covered) {
    if (a > x)
      f(x, a - 1, false);
    f(a, b, true);
    x = b + 1;
  }
  if (x <= x1)
    f(x, x1, false);
}

// The voxel at x = corner.x of the row in an image whose voxel (0, 0, 0, 0, 0) lies at corner.
template <class T, class Image>
auto rowStart(Image& img, const ZVoxelCoordinate& corner, const MergeRow& row)
{
  const KelpInfo& i = img.info();
  const std::uint64_t element =
    ((std::uint64_t(row.c - corner.c) * i.depth + std::uint64_t(row.z - corner.z)) * i.height +
     std::uint64_t(row.y - corner.y)) *
    i.width;
  return img.template typedData<T>(std::uint64_t(row.t - corner.t)) + element;
}

// The records' boxes, in record order.
inline std::vector<ZVoxelBox> boxesOf(const std::vector<KelpMerge::Block>& blocks)
{
  std::vector<ZVoxelBox> boxes;
  boxes.reserve(blocks.size());
  for (const KelpMerge::Block& block : blocks)
    boxes.push_back(block.box);
  return boxes;
}

// Gives the voxels of result (whose voxel (0, 0, 0, 0, 0) lies at origin) that no record covers
// the value a new image starts with (the minimum of a signed integer type, else 0): every covered
// voxel is written by the pastes, so only the gaps between the tiles need it.
template <VoxelValue T>
void fillUncovered(Kelp& result, const ZVoxelCoordinate& origin, const std::vector<KelpMerge::Block>& blocks)
{
  const KelpInfo& i = result.info();
  const auto last = [](std::int64_t o, std::uint64_t n) { return o + static_cast<std::int64_t>(n) - 1; };
  const ZVoxelBox whole{origin,
                        ZVoxelCoordinate(last(origin.x, i.width), last(origin.y, i.height), last(origin.z, i.depth),
                                         last(origin.c, i.numChannels), last(origin.t, i.numTimes))};
  const std::vector<ZVoxelBox> boxes = boxesOf(blocks);
  const T gap = isSignedIntVoxel<T> ? std::numeric_limits<T>::min() : T{};
  const BoxRows rows(whole);
  forEachRowRange(rows.count, true, [&](std::uint64_t first, std::uint64_t end) {
    XIntervals covered;
    for (std::uint64_t r = first; r < end; ++r) {
      const MergeRow row = rows.at(r);
      coveredIntervals(boxes.data(), boxes.size(), row, whole.min.x, whole.max.x, covered);
      T* to = rowStart<T>(result, origin, row);
      forEachPiece(whole.min.x, whole.max.x, covered, [&](std::int64_t a, std::int64_t b, bool shared) {
        if (!shared)
          std::fill(to + (a - origin.x), to + (b - origin.x) + 1, gap);
      });
    }
  });
}

// Pastes loaded record k into result: voxels that no earlier record covers take its values, the
// others the larger (NaN ignored), so every covered voxel ends as the maximum of its tiles.
template <VoxelValue T>
void pasteMaxOverEarlier(Kelp& result, const ZVoxelCoordinate& origin, const std::vector<KelpMerge::Block>& blocks,
                         std::size_t k)
{
  const KelpMerge::Block& block = blocks[k];
  std::vector<ZVoxelBox> earlier;
  for (std::size_t j = 0; j < k; ++j)
    if (const ZVoxelBox shared = intersection(block.box, blocks[j].box); !shared.isEmpty())
      earlier.push_back(shared);
  const ZVoxelCoordinate offset(block.box.min.x - origin.x, block.box.min.y - origin.y, block.box.min.z - origin.z,
                                block.box.min.c - origin.c, block.box.min.t - origin.t);
  if (earlier.empty()) {
    result.paste(*block.img, offset);
    return;
  }
  const Kelp& tile = *block.img;
  const BoxRows rows(block.box);
  forEachRowRange(rows.count, true, [&](std::uint64_t first, std::uint64_t last) {
    XIntervals covered;
    for (std::uint64_t r = first; r < last; ++r) {
      const MergeRow row = rows.at(r);
      coveredIntervals(earlier.data(), earlier.size(), row, block.box.min.x, block.box.max.x, covered);
      const T* from = rowStart<T>(tile, block.box.min, row);
      T* to = rowStart<T>(result, origin, row);
      const std::int64_t fromX = block.box.min.x;
      const std::int64_t toX = origin.x;
      forEachPiece(block.box.min.x, block.box.max.x, covered, [&](std::int64_t a, std::int64_t b, bool shared) {
        if (!shared) {
          std::copy(from + (a - fromX), from + (b - fromX) + 1, to + (a - toX));
          return;
        }
        for (std::int64_t x = a; x <= b; ++x)
          foldMax(to[x - toX], from[x - fromX]);
      });
    }
  });
}

// The reduction of the values of one overlap voxel.
template <VoxelValue T>
T reduceOverlap(ImgMergeMode mode, T* values, std::size_t n)
{
  switch (mode) {
    case ImgMergeMode::Mean:
      return meanOf(values, n);
    case ImgMergeMode::Median:
      return medianOf(values, n);
    case ImgMergeMode::Max: {
      T r = values[0];
      for (std::size_t i = 1; i < n; ++i)
        foldMax(r, values[i]);
      return r;
    }
    default: {
      T r = values[0];
      for (std::size_t i = 1; i < n; ++i)
        foldMin(r, values[i]);
      return r;
    }
  }
}

// The loaded records' voxels at every voxel of the union of the boxes, reduced by mode, stored into
// result. A voxel inside an earlier box of the list belongs to that box's rows, so each is written once.
template <VoxelValue T>
void mergeOverlapRows(ImgMergeMode mode, const std::vector<ZVoxelBox>& boxes, const ZVoxelCoordinate& origin,
                      Kelp& result, const std::vector<KelpMerge::Block>& blocks)
{
  std::vector<BoxRows> rowsOf;
  std::vector<std::uint64_t> firstRow{0};
  for (const ZVoxelBox& box : boxes) {
    rowsOf.emplace_back(box);
    firstRow.push_back(firstRow.back() + rowsOf.back().count);
  }
  struct Covering
  {
    const T* row;  // the voxel at x0
    std::int64_t x0, x1;
  };
  forEachRowRange(firstRow.back(), true, [&](std::uint64_t first, std::uint64_t last) {
    XIntervals done;
    std::vector<Covering> covering;
    std::vector<T> values(blocks.size());
    for (std::uint64_t g = first; g < last; ++g) {
      const std::size_t b = std::size_t(std::upper_bound(firstRow.begin(), firstRow.end(), g) - firstRow.begin()) - 1;
      const ZVoxelBox& box = boxes[b];
      const MergeRow row = rowsOf[b].at(g - firstRow[b]);
      coveredIntervals(boxes.data(), b, row, box.min.x, box.max.x, done);
      covering.clear();
      for (const KelpMerge::Block& block : blocks)
        if (boxHoldsRow(block.box, row) && block.box.min.x <= box.max.x && block.box.max.x >= box.min.x)
          covering.push_back(
            {rowStart<T>(std::as_const(*block.img), block.box.min, row), block.box.min.x, block.box.max.x});
      T* to = rowStart<T>(result, origin, row);
      forEachPiece(box.min.x, box.max.x, done, [&](std::int64_t a, std::int64_t e, bool earlier) {
        if (earlier)
          return;
        for (std::int64_t x = a; x <= e; ++x) {
          std::size_t n = 0;
          for (const Covering& c : covering)
            if (c.x0 <= x && x <= c.x1)
              values[n++] = c.row[x - c.x0];
          if (n > 0)
            to[x - origin.x] = reduceOverlap(mode, values.data(), n);
        }
      });
    }
  });
}

}  // namespace vorn::detail
