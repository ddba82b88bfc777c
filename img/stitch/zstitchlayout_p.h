// Where the tiles of a stitching run are expected to lie, for the tiles that no good pair places:
// grid cells whose spacing the good pairs measure, or positions a file stores; the groups of tiles
// that good pairs join; and the loops of good pairs that the placement does not close.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "img/core/zvoxelcoordinate.h"

namespace vorn::detail {

// A pair matched well enough to place its tiles: the moving tile lies at offset from the fixed one.
struct GoodPair
{
  std::uint64_t fixed = 0;
  std::uint64_t moving = 0;
  ZVoxelCoordinate offset;
};

class TileLayout
{
public:
  // No layout: a tile that no good pair reaches has no expected place.
  TileLayout() = default;

  // Tile k in grid cell cells[k]: x, y and z the column, row and plane, c the input set (0 or 1).
  // The step from one cell to the next along an axis (x, y, z, c) is the mean offset of the good
  // pairs between neighbouring cells of the tile's own line along that axis, else of all lines,
  // else nominalSteps[axis].
  static TileLayout grid(std::map<std::uint64_t, ZVoxelCoordinate> cells,
                         const std::array<ZVoxelCoordinate, 4>& nominalSteps);
  // Tile k expected at positions[k], in voxels.
  static TileLayout stored(std::map<std::uint64_t, ZVoxelCoordinate> positions);

  bool has(std::uint64_t tile) const { return m_places.contains(tile); }
  // Where tile b is expected relative to tile a (both must have a place).
  ZVoxelCoordinate expectedOffset(std::uint64_t a, std::uint64_t b, const std::vector<GoodPair>& good) const;
  // How far apart a and b are expected, in cells or voxels (the sum over the axes).
  std::int64_t distance(std::uint64_t a, std::uint64_t b) const;

private:
  // The mean offset from a cell to the next along axis of the good pairs of b's line (all lines when
  // ownLine is false); false when none was measured.
  bool measuredStep(int axis, const ZVoxelCoordinate& line, bool ownLine, const std::vector<GoodPair>& good,
                    ZVoxelCoordinate& step) const;

  bool m_grid = false;
  std::map<std::uint64_t, ZVoxelCoordinate> m_places;
  std::array<ZVoxelCoordinate, 4> m_nominalSteps{};
};

// The groups of `tiles` that the good pairs join, each in ascending order, the largest group first
// (of equal ones, the one holding the smallest tile).
std::vector<std::vector<std::uint64_t>> goodPairGroups(const std::set<std::uint64_t>& tiles,
                                                       const std::vector<GoodPair>& good);

// A loop of good pairs whose offsets do not sum to zero. The placement follows a spanning tree of
// the pairs, so a good pair off the tree may disagree with the placement, and around each loop the
// offsets of true pairs sum to zero within a voxel per pair.
struct LoopDisagreement
{
  // The tiles around the loop: the pair's fixed tile, the tiles of the shortest path of other good
  // pairs from it, and the pair's moving tile.
  std::vector<std::uint64_t> tiles;
  // The sum of the offsets around the loop, negated: the pair's placed[moving] - placed[fixed] -
  // offset, less the same of the path's pairs walked from the fixed tile.
  ZVoxelCoordinate disagreement;
  // The good pairs that disagree beyond their loop's tolerance, this one among them.
  std::size_t numDisagreeing = 0;
};

// The good pair whose loop disagrees most (largest component) beyond the tolerance (one voxel per
// pair of the loop), none when every loop closes within it. Each pair that disagrees with the
// placement is judged around its shortest loop through the other good pairs. Every tile of a good
// pair must be placed.
std::optional<LoopDisagreement> loopDisagreement(const std::vector<GoodPair>& good,
                                                 const std::map<std::uint64_t, ZVoxelCoordinate>& placed);

}  // namespace vorn::detail
