// Voxel neighbourhoods (4, 6, 8, 18 and 26 neighbours, with or without the centre), the
// connectivity rule the neighbourhood algorithms share, and a walker over an image region that
// knows which neighbours of the voxel it stands on lie inside the image.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/voxeltype.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn {

// A fixed list of voxel offsets (c and t always 0) in raster order (z slowest, x fastest), and how
// far they reach along each axis.
struct KelpNeighborhood
{
  std::vector<ZVoxelCoordinate> offsets;
  // x before, x after, y before, y after, z before, z after: every offset d of an axis satisfies
  // -before <= d <= after.
  std::array<std::int64_t, 6> reach{};

  std::size_t size() const noexcept { return offsets.size(); }
};

// Fills nb for option 4, 6, 8, 18 or 26 (face, face and edge, or all neighbours in the x-y plane
// or in 3-D) or the option plus one (the same with the centre (0, 0, 0) at its raster place).
// Any other option throws ZException "Not supported neighborhood option: {}".
void makeNeighborhood(KelpNeighborhood& nb, std::uint64_t option);

// The connectivity an operation on img uses for conn: 0 means 8 for a single plane (not empty,
// depth 1, one time point) and 26 otherwise; on a single plane 6 becomes 4, and 18 and 26 become 8.
// Anything but 0, 4, 6, 8, 18 and 26 throws ZException "invalid conn input: {}", also for an empty
// image.
std::uint64_t resolveConnectivity(std::uint64_t conn, const Kelp& img);

// Walks a region of an image of voxel type T in raster order (x fastest, then y, z, c, t) and keeps,
// for the current voxel, whether its whole neighbourhood lies inside the image (interior) and
// otherwise which neighbours do. Users read neighbour j at linear index index() + neighborOffsets()[j]
// of a buffer laid out like the region (for regions spanning the image's width and height from
// x = y = 0: the voxel buffer of the time point), or through neighborValue. Neighbour positions are
// tested against the image's x, y and z extents only; neighbours never cross channels or time points.
//
// The image is referred to, not owned: it must outlive the iterator with its buffers unchanged.
// An iterator over nothing (empty image, or a region with a start not below a bounded end) has
// count() -1 and yields no voxel. A walk allocates nothing after construction.
template <VoxelValue T>
class KelpNeighborhoodIterator
{
public:
  // Throws ZException "Iterator type doesn't match image type <{}>" when img is not of type T (first,
  // also for an empty image), and "Can not construct iterator over invalid image region. Image info:
  // '{}', region: '{}'" for a region not inside a non-empty image.
  KelpNeighborhoodIterator(const KelpNeighborhood& nb, const Kelp& img, const KelpRegion& region);

  // The walk goes on while index() < count().
  bool atEnd() const noexcept { return m_index >= m_count; }
  // Next voxel in raster order.
  void advance();
  // Voxel i of the region, its position computed in the region's own frame (indexToCoord): the
  // image position when the region starts at the image's origin.
  void moveToIndex(std::int64_t i);
  // Recomputes the neighbour state of the current position (construction, advance and moveToIndex
  // call it).
  void updateNeighbors();

  // Value of neighbour j: the image voxel, or for a neighbour outside the image the fill value 0.
  const T& neighborValue(std::size_t j);
  // Neighbour j lies inside the image.
  bool isNeighborInside(std::size_t j) const { return m_interior || m_neighborInside[j]; }

  const KelpNeighborhood& neighborhood() const noexcept { return m_neighborhood; }
  const KelpRegion& region() const noexcept { return m_region; }
  const KelpInfo& regionInfo() const noexcept { return m_regionInfo; }
  std::int64_t count() const noexcept { return m_count; }
  std::int64_t index() const noexcept { return m_index; }
  const ZVoxelCoordinate& position() const noexcept { return m_position; }
  bool interior() const noexcept { return m_interior; }
  // (dz x regionHeight + dy) x regionWidth + dx per neighbour.
  const std::vector<std::int64_t>& neighborOffsets() const noexcept { return m_neighborOffsets; }
  // Neighbour positions, filled at border voxels by the refresh and at interior voxels on the first
  // neighborValue.
  bool coordsValid() const noexcept { return m_coordsValid; }
  const std::vector<ZVoxelCoordinate>& neighborCoords() const noexcept { return m_neighborCoords; }

private:
  void refresh();
  void fillCoords();

  KelpNeighborhood m_neighborhood;
  const Kelp* m_image;
  KelpRegion m_region;
  KelpInfo m_regionInfo;
  std::int64_t m_count = 0;
  std::int64_t m_index = 0;
  ZVoxelCoordinate m_position;
  // Stands in for every neighbour outside the image: nothing reads outside values but through
  // neighborValue, and the boundary is always constant.
  T m_fillValue = T(0);
  std::vector<std::int64_t> m_neighborOffsets;
  ZVoxelCoordinate m_interiorLow;
  ZVoxelCoordinate m_interiorHigh;
  bool m_interior = false;
  std::vector<ZVoxelCoordinate> m_neighborCoords;
  bool m_coordsValid = false;
  std::vector<bool> m_neighborInside;
};

#define VORN_NEIGHBORHOOD_ITERATOR_EXTERN_(T, Format, Bytes) extern template class KelpNeighborhoodIterator<T>;
VORN_FOR_EACH_VOXEL_TYPE(VORN_NEIGHBORHOOD_ITERATOR_EXTERN_)
#undef VORN_NEIGHBORHOOD_ITERATOR_EXTERN_

}  // namespace vorn
