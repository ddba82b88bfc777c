#include "img/stitch/zstitchlayout_p.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <numeric>
#include <utility>

#include "img/core/kelpenums.h"
#include "img/core/zexception.h"

namespace vorn::detail {

namespace {

// The axes of a grid cell: column, row, plane and input set.
constexpr Dimension kCellAxes[4] = {Dimension::X, Dimension::Y, Dimension::Z, Dimension::C};

ZVoxelCoordinate difference(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b)
{
  ZVoxelCoordinate d;
  for (const Dimension dim : kAllDimensions)
    d[dim] = a[dim] - b[dim];
  return d;
}

// True when the cells lie on one line along axis (equal on the other cell axes).
bool sameLine(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b, int axis)
{
  for (int i = 0; i < 4; ++i)
    if (i != axis && a[kCellAxes[i]] != b[kCellAxes[i]])
      return false;
  return true;
}

std::size_t findRoot(std::vector<std::size_t>& parent, std::size_t i)
{
  while (parent[i] != i)
    i = parent[i] = parent[parent[i]];
  return i;
}

}  // namespace

TileLayout TileLayout::grid(std::map<std::uint64_t, ZVoxelCoordinate> cells,
                            const std::array<ZVoxelCoordinate, 4>& nominalSteps)
{
  TileLayout layout;
  layout.m_grid = true;
  layout.m_places = std::move(cells);
  layout.m_nominalSteps = nominalSteps;
  return layout;
}

TileLayout TileLayout::stored(std::map<std::uint64_t, ZVoxelCoordinate> positions)
{
  TileLayout layout;
  layout.m_places = std::move(positions);
  return layout;
}

bool TileLayout::measuredStep(int axis, const ZVoxelCoordinate& line, bool ownLine, const std::vector<GoodPair>& good,
                              ZVoxelCoordinate& step) const
{
  const Dimension dim = kCellAxes[axis];
  std::array<double, 5> sum{};
  std::size_t count = 0;
  for (const GoodPair& pair : good) {
    const auto fixed = m_places.find(pair.fixed);
    const auto moving = m_places.find(pair.moving);
    if (fixed == m_places.end() || moving == m_places.end() || !sameLine(fixed->second, moving->second, axis))
      continue;
    const std::int64_t cells = moving->second[dim] - fixed->second[dim];
    if (std::abs(cells) != 1 || (ownLine && !sameLine(fixed->second, line, axis)))
      continue;
    for (std::size_t d = 0; d < 5; ++d)
      sum[d] += static_cast<double>(cells) * static_cast<double>(pair.offset[kAllDimensions[d]]);
    ++count;
  }
  if (count == 0)
    return false;
  for (std::size_t d = 0; d < 5; ++d)
    step[kAllDimensions[d]] = std::llround(sum[d] / static_cast<double>(count));
  return true;
}

ZVoxelCoordinate TileLayout::expectedOffset(std::uint64_t a, std::uint64_t b, const std::vector<GoodPair>& good) const
{
  const ZVoxelCoordinate& from = m_places.at(a);
  const ZVoxelCoordinate& to = m_places.at(b);
  if (!m_grid)
    return difference(to, from);
  ZVoxelCoordinate offset;
  for (int axis = 0; axis < 4; ++axis) {
    const std::int64_t cells = to[kCellAxes[axis]] - from[kCellAxes[axis]];
    if (cells == 0)
      continue;
    ZVoxelCoordinate step = m_nominalSteps[static_cast<std::size_t>(axis)];
    if (!measuredStep(axis, to, true, good, step))
      (void)measuredStep(axis, to, false, good, step);
    for (const Dimension dim : kAllDimensions)
      offset[dim] += cells * step[dim];
  }
  return offset;
}

std::int64_t TileLayout::distance(std::uint64_t a, std::uint64_t b) const
{
  const ZVoxelCoordinate d = difference(m_places.at(b), m_places.at(a));
  std::int64_t sum = 0;
  for (const Dimension dim : kAllDimensions)
    sum += std::abs(d[dim]);
  return sum;
}

std::vector<std::vector<std::uint64_t>> goodPairGroups(const std::set<std::uint64_t>& tiles,
                                                       const std::vector<GoodPair>& good)
{
  const std::vector<std::uint64_t> list(tiles.begin(), tiles.end());
  const auto indexOf = [&](std::uint64_t tile) {
    return static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), tile) - list.begin());
  };
  std::vector<std::size_t> parent(list.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (const GoodPair& pair : good) {
    VORN_CHECK(tiles.contains(pair.fixed) && tiles.contains(pair.moving), "a good pair of a tile not in the run");
    const std::size_t a = findRoot(parent, indexOf(pair.fixed)), b = findRoot(parent, indexOf(pair.moving));
    parent[std::max(a, b)] = std::min(a, b);
  }
  std::map<std::size_t, std::vector<std::uint64_t>> byRoot;
  for (std::size_t i = 0; i < list.size(); ++i)
    byRoot[findRoot(parent, i)].push_back(list[i]);
  std::vector<std::vector<std::uint64_t>> groups;
  for (auto& [root, members] : byRoot)
    groups.push_back(std::move(members));
  // Roots are the smallest index of their group, so the stable sort keeps equal sizes in tile order.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  return groups;
}

std::optional<LoopDisagreement> loopDisagreement(const std::vector<GoodPair>& good,
                                                 const std::map<std::uint64_t, ZVoxelCoordinate>& placed)
{
  const auto at = [&](std::uint64_t tile) {
    const auto it = placed.find(tile);
    VORN_CHECK(it != placed.end(), "a good pair of a tile not placed");
    return it->second;
  };
  // residuals[k]: placed[moving] - placed[fixed] - offset of pair k, 0 on the tree's pairs.
  std::vector<ZVoxelCoordinate> residuals;
  // Per tile, the other tile and the index of each of its good pairs.
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::size_t>>> pairsOf;
  for (std::size_t k = 0; k < good.size(); ++k) {
    residuals.push_back(difference(difference(at(good[k].moving), at(good[k].fixed)), good[k].offset));
    pairsOf[good[k].fixed].emplace_back(good[k].moving, k);
    pairsOf[good[k].moving].emplace_back(good[k].fixed, k);
  }
  // The tiles from `from` to `to` along the fewest good pairs other than pair `skip`, and the sum of
  // those pairs' residuals walked from `from` to `to` (a pair walked from its moving tile counts
  // negated); no tiles when no such path exists.
  const auto path = [&](std::uint64_t from, std::uint64_t to, std::size_t skip) {
    std::map<std::uint64_t, std::pair<std::uint64_t, std::size_t>> previous{{from, {from, skip}}};
    std::deque<std::uint64_t> queue{from};
    while (!queue.empty() && !previous.contains(to)) {
      const std::uint64_t tile = queue.front();
      queue.pop_front();
      if (const auto it = pairsOf.find(tile); it != pairsOf.end())
        for (const auto& [next, k] : it->second)
          if (k != skip && previous.emplace(next, std::pair(tile, k)).second)
            queue.push_back(next);
    }
    std::vector<std::uint64_t> tiles;
    ZVoxelCoordinate along;
    if (!previous.contains(to))
      return std::pair(tiles, along);
    for (std::uint64_t tile = to; tile != from;) {
      const auto [before, k] = previous.at(tile);
      along = good[k].moving == tile ? difference(along, difference(ZVoxelCoordinate(), residuals[k]))
                                     : difference(along, residuals[k]);
      tiles.push_back(tile);
      tile = before;
    }
    tiles.push_back(from);
    std::reverse(tiles.begin(), tiles.end());
    return std::pair(tiles, along);
  };
  const auto largest = [](const ZVoxelCoordinate& d) {
    std::int64_t m = 0;
    for (const Dimension dim : kAllDimensions)
      m = std::max(m, std::abs(d[dim]));
    return m;
  };
  std::optional<LoopDisagreement> worst;
  std::size_t count = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Every loop whose offsets do not sum to zero holds a pair that disagrees with the placement:
    // each such pair is judged around its shortest loop through the other good pairs.
    if (residuals[i] == ZVoxelCoordinate())
      continue;
    auto [tiles, along] = path(good[i].fixed, good[i].moving, i);
    if (tiles.empty())
      continue;  // no loop closes it
    // Around the loop the residuals telescope to the sum of its offsets (negated).
    const ZVoxelCoordinate disagreement = difference(residuals[i], along);
    // A true pair's offset is the integer nearest a sub-voxel shift: each pair of a loop may be a
    // voxel off per axis, so a loop of true pairs closes within one voxel per pair on it (noisy
    // tiles show 1 or 2 around a 2 x 2 square). The loop holds the path's pairs and this one.
    const std::int64_t size = largest(disagreement);
    if (size <= static_cast<std::int64_t>(tiles.size()))
      continue;
    ++count;
    if (!worst || size > largest(worst->disagreement))
      worst = LoopDisagreement{std::move(tiles), disagreement, 0};
  }
  if (worst)
    worst->numDisagreeing = count;
  return worst;
}

}  // namespace vorn::detail
