/*
 * Builds the offset lists of the supported neighbourhoods, settles which connectivity an image
 * gets, and walks a region while tracking which neighbours exist. The iterator's constructor
 * checks its input, fixes the region's ends and calls updateNeighbors, which derives the linear
 * offsets and the interior box from the neighbourhood. After that each move only sets the position
 * and calls refresh, which tests the position against the box and examines single neighbours just
 * at the border. Neighbour coordinates are a cache behind m_coordsValid: refresh drops it, and
 * fillCoords refills it at once at the border or on demand from neighborValue.
 */
#include "img/segment/kelpneighborhood.h"

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

namespace {

using Offsets = std::vector<ZVoxelCoordinate>;

ZVoxelCoordinate at(std::int64_t dx, std::int64_t dy, std::int64_t dz)
{
  return ZVoxelCoordinate(dx, dy, dz, 0, 0);
}

// dz from -zReach to zReach, then dy, then dx from -1 to 1, the centre only when asked for.
void boxNeighborhood(Offsets& offsets, std::int64_t zReach, bool withCentre)
{
  offsets.clear();
  for (std::int64_t dz = -zReach; dz <= zReach; ++dz)
    for (std::int64_t dy = -1; dy <= 1; ++dy)
      for (std::int64_t dx = -1; dx <= 1; ++dx)
        if (withCentre || dx != 0 || dy != 0 || dz != 0)
          offsets.push_back(at(dx, dy, dz));
}

// The face neighbours in the plane (4) or in 3-D (6), or the face and edge neighbours (18), in raster
// order, the centre inserted at its raster place when asked for.
Offsets fixedNeighborhood(std::uint64_t option, bool withCentre)
{
  Offsets list;
  // The plane dz = 0: the plus shape, or the whole square for 18.
  const auto plane = [&](bool square) {
    for (std::int64_t dy = -1; dy <= 1; ++dy)
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const bool centre = dx == 0 && dy == 0;
        // The conditional covers the whole test: the centre depends on withCentre alone, even when
        // square is set, and other voxels on the shape.
        if (centre ? withCentre : square || dx == 0 || dy == 0)
          list.push_back(at(dx, dy, 0));
      }
  };
  // Face neighbours of the planes above and below: only (0, 0, +-1); for 18 the plus shape there.
  const auto outer = [&](std::int64_t dz) {
    if (option == 18) {
      list.push_back(at(0, -1, dz));
      list.push_back(at(-1, 0, dz));
      list.push_back(at(0, 0, dz));
      list.push_back(at(1, 0, dz));
      list.push_back(at(0, 1, dz));
    } else {
      list.push_back(at(0, 0, dz));
    }
  };
  // Calling the lower plane, the middle and the upper plane in this order gives raster order.
  // Without the centre, 6 is 1 + 4 + 1 offsets and 18 is 5 + 8 + 5.
  if (option != 4)
    outer(-1);
  plane(option == 18);
  if (option != 4)
    outer(1);
  return list;
}

}  // namespace

void makeNeighborhood(KelpNeighborhood& nb, std::uint64_t option)
{
  // Starts from a reach of one voxel on every side; the planar options set both z entries back to
  // 0, so that a voxel in the first or last plane can still be interior.
  nb.reach = {1, 1, 1, 1, 1, 1};
  switch (option) {
    case 4:
    case 5:
      nb.offsets = fixedNeighborhood(4, option == 5);
      nb.reach[4] = nb.reach[5] = 0;
      return;
    case 6:
    case 7:
    case 18:
    case 19:
      // Clearing the lowest bit gives the even option and the bit itself asks for the centre: 19
      // becomes 18 with centre, 6 stays 6 without.
      nb.offsets = fixedNeighborhood(option & ~std::uint64_t(1), (option & 1) != 0);
      return;
    case 8:
    case 9:
      nb.reach[4] = nb.reach[5] = 0;
      boxNeighborhood(nb.offsets, 0, option == 9);
      return;
    case 26:
    case 27:
      boxNeighborhood(nb.offsets, 1, option == 27);
      return;
    default:
      throw ZException(fmt::format("Not supported neighborhood option: {}", option));
  }
}

std::uint64_t resolveConnectivity(std::uint64_t conn, const Kelp& img)
{
  if (conn != 0 && conn != 4 && conn != 6 && conn != 8 && conn != 18 && conn != 26)
    throw ZException(fmt::format("invalid conn input: {}", conn));
  // An empty image does not count as a single plane, so conn 0 gives 26 for it, as it does for
  // depth 1 with several time points.
  const bool singlePlane = !img.isEmpty() && img.info().depth == 1 && img.info().numTimes == 1;
  if (conn == 0)
    return singlePlane ? 8 : 26;
  // Offsets with dz other than 0 would all fall outside a single plane, so the 3-D choices reduce
  // to their in-plane part: the 4 face neighbours here, all 8 below.
  if (singlePlane && conn == 6)
    return 4;
  if (singlePlane && (conn == 18 || conn == 26))
    return 8;
  return conn;
}

template <VoxelValue T>
KelpNeighborhoodIterator<T>::KelpNeighborhoodIterator(const KelpNeighborhood& nb, const Kelp& img,
                                                      const KelpRegion& region)
  : m_neighborhood(nb)
  , m_image(&img)
  , m_region(region)
{
  if (!img.isType<T>())
    throw ZException(fmt::format("Iterator type doesn't match image type <{}>", img.info()));
  if (img.isEmpty()) {
    // With m_index at 0, a count of -1 makes atEnd true from the start; the neighbour state is
    // left unset.
    m_count = -1;
    return;
  }
  if (!m_region.isInside(img.info()))
    throw ZException(fmt::format("Can not construct iterator over invalid image region. Image info: '{}', region: '{}'",
                                 img.info(), m_region));
  if (m_region.isInvalid()) {
    m_count = -1;
    return;
  }
  // advance compares positions with the ends by equality, so open ends must become real
  // coordinates before the walk. Only the iterator's own copy of the region changes.
  m_region.resolveEnd(img.info());
  m_regionInfo = m_region.regionInfo(img.info());
  m_position = m_region.start;
  m_count = static_cast<std::int64_t>(m_regionInfo.numVoxels());
  updateNeighbors();
}

template <VoxelValue T>
void KelpNeighborhoodIterator<T>::updateNeighbors()
{
  m_coordsValid = false;
  const std::size_t n = m_neighborhood.size();
  m_neighborOffsets.resize(n);
  m_neighborCoords.resize(n);
  m_neighborInside.assign(n, false);
  if (n == 0)
    return;
  const auto w = static_cast<std::int64_t>(m_regionInfo.width);
  const auto h = static_cast<std::int64_t>(m_regionInfo.height);
  for (std::size_t j = 0; j < n; ++j) {
    const ZVoxelCoordinate& d = m_neighborhood.offsets[j];
    // Strides come from the region, not the image: in a region 10 wide and 5 high, the offset (1,
    // -1, 1) becomes (1 x 5 - 1) x 10 + 1 = 41.
    m_neighborOffsets[j] = (d.z * h + d.y) * w + d.x;
  }
  const KelpInfo& info = m_image->info();
  const auto& r = m_neighborhood.reach;
  // The box is half-open: with width 5 and a reach of 1, x from 1 to 3 is interior. An axis
  // shorter than its two reaches plus one has no interior voxel. The c and t entries are not
  // tested by refresh.
  m_interiorLow = ZVoxelCoordinate(r[0], r[2], r[4], 0, 0);
  m_interiorHigh =
    ZVoxelCoordinate(static_cast<std::int64_t>(info.width) - r[1], static_cast<std::int64_t>(info.height) - r[3],
                     static_cast<std::int64_t>(info.depth) - r[5], static_cast<std::int64_t>(info.numChannels),
                     static_cast<std::int64_t>(info.numTimes));
  refresh();
}

template <VoxelValue T>
void KelpNeighborhoodIterator<T>::refresh()
{
  m_coordsValid = false;
  const ZVoxelCoordinate& p = m_position;
  m_interior = p.x >= m_interiorLow.x && p.x < m_interiorHigh.x && p.y >= m_interiorLow.y && p.y < m_interiorHigh.y &&
               p.z >= m_interiorLow.z && p.z < m_interiorHigh.z;
  // Leaves m_neighborInside as the last border voxel set it, so its entries may be read only when
  // m_interior is false.
  if (m_interior)
    return;
  const KelpInfo& info = m_image->info();
  const auto inside = [](std::int64_t v, std::uint64_t extent) {
    return v >= 0 && static_cast<std::uint64_t>(v) < extent;
  };
  fillCoords();
  for (std::size_t j = 0; j < m_neighborCoords.size(); ++j) {
    const ZVoxelCoordinate& q = m_neighborCoords[j];
    m_neighborInside[j] = inside(q.x, info.width) && inside(q.y, info.height) && inside(q.z, info.depth);
  }
}

template <VoxelValue T>
void KelpNeighborhoodIterator<T>::fillCoords()
{
  for (std::size_t j = 0; j < m_neighborCoords.size(); ++j) {
    const ZVoxelCoordinate& d = m_neighborhood.offsets[j];
    m_neighborCoords[j] = ZVoxelCoordinate(m_position.x + d.x, m_position.y + d.y, m_position.z + d.z,
                                           m_position.c + d.c, m_position.t + d.t);
  }
  m_coordsValid = true;
}

template <VoxelValue T>
void KelpNeighborhoodIterator<T>::advance()
{
  ++m_index;
  ZVoxelCoordinate& p = m_position;
  const ZVoxelCoordinate& s = m_region.start;
  const ZVoxelCoordinate& e = m_region.end;
  // Ends are exclusive, and an axis that reaches its end returns to the region's start and carries
  // into the next: with x from 2 to 5, x runs 2, 3, 4, then 2 in the next row. t never wraps;
  // after the last voxel it equals e.t, and atEnd goes by m_index.
  if (++p.x == e.x) {
    p.x = s.x;
    if (++p.y == e.y) {
      p.y = s.y;
      if (++p.z == e.z) {
        p.z = s.z;
        if (++p.c == e.c) {
          p.c = s.c;
          ++p.t;
        }
      }
    }
  }
  refresh();
}

template <VoxelValue T>
void KelpNeighborhoodIterator<T>::moveToIndex(std::int64_t i)
{
  m_index = i;
  m_position = indexToCoord(i, m_regionInfo);
  refresh();
}

template <VoxelValue T>
const T& KelpNeighborhoodIterator<T>::neighborValue(std::size_t j)
{
  // Must come before the index is formed: a coordinate of -1 cast to unsigned would address memory
  // far outside the block.
  if (!m_interior && !m_neighborInside[j])
    return m_fillValue;
  if (!m_coordsValid)
    fillCoords();
  const ZVoxelCoordinate& q = m_neighborCoords[j];
  const KelpInfo& info = m_image->info();
  // Uses the image's extents, unlike neighborOffsets, so the value is right for a region smaller
  // than the image too. t picks the block and is no part of the index.
  const auto index = ((static_cast<std::uint64_t>(q.c) * info.depth + static_cast<std::uint64_t>(q.z)) * info.height +
                      static_cast<std::uint64_t>(q.y)) *
                       info.width +
                     static_cast<std::uint64_t>(q.x);
  return m_image->typedData<T>(static_cast<std::uint64_t>(q.t))[index];
}

#define VORN_NEIGHBORHOOD_ITERATOR_INSTANCE_(T, Format, Bytes) template class KelpNeighborhoodIterator<T>;
// Instantiates the iterator for each voxel type the header declares extern, since its member
// definitions are visible only here.
VORN_FOR_EACH_VOXEL_TYPE(VORN_NEIGHBORHOOD_ITERATOR_INSTANCE_)
#undef VORN_NEIGHBORHOOD_ITERATOR_INSTANCE_

}  // namespace vorn
