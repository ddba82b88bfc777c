// The weighted voxel graph of a two- or three-dimensional single-channel image region, and the
// least path costs from one voxel to every voxel of the region.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/voxeltype.h"
#include "img/core/zvoxelcoordinate.h"
#include "img/segment/kelpneighborhood.h"

namespace vorn {

// Every voxel of the region is a vertex (index i = x + W (y + H z) in the region's own frame), and
// every pair of region voxels that are neighbours under the connectivity is one undirected edge
// whose weight a rule computes once, at build, from the two voxel values and the physical length of
// the step. The graph is implicit: the neighbours of a vertex follow from its position, and the
// weights lie in one flat array, slot v K + k for the edge from v along half-neighbourhood offset k
// (K offsets), so a vertex costs 8 K bytes (104 at connectivity 26) and a search 16 more.
//
// The image is borrowed: it must outlive the graph with its buffers unchanged. One thread at a time.
class KelpGraph
{
public:
  // The distance of a vertex no path reaches: the largest finite double.
  static constexpr double kUnreached = std::numeric_limits<double>::max();

  // Validates the region, resolves its ends (-1: the image's extent) and sets connectivity 8 for a
  // single plane, else 26; nothing is built yet. Throws ZException "Can not build graph with invalid
  // region <{}> of img <{}>" for a region outside the image or with a bounded end not above its
  // start, and "Can only build graph with 3D or 2D single channel img region, current region: <{}>"
  // for a region of several channels or time points.
  KelpGraph(const Kelp& img, const KelpRegion& region);

  // Uses the offsets of makeNeighborhood(option) (4, 5, 6, 7, 8, 9, 18, 19, 26 or 27), of every
  // opposite pair the one listed first, the centre left out: 2, 3, 4, 9 or 13 offsets. The graph is
  // then not built. Throws makeNeighborhood's ZException for any other option.
  void setConnectivity(std::uint64_t option);

  // (Re)builds every edge: weight rule(value at v, value at its neighbour v + offset, step length),
  // the values converted to double from the image's voxel type, the length sqrt((dx sx)^2 +
  // (dy sy)^2 + (dz sz)^2) with the image's stored voxel sizes (not converted to micrometres).
  // Neighbours outside the region add no edge. Throws "Unsupported image type {} with {} bytes per
  // voxel" for a type outside the ten, and whatever the rule throws (the graph is then not built).
  // Memory: 8 K bytes per vertex.
  template <class Rule>
  void build(const Rule& rule);

  // The least path cost from start (an image coordinate inside the region) to every vertex, by
  // vertex index; kUnreached where no path leads. Throws ZException "Invalid start coord {} for
  // shortest path in img region <{}>" for a start outside the region, "Img graph is not built yet"
  // before build or after setConnectivity, and "The graph may not contain an edge with negative
  // weight." when an edge joined to the start's vertex by any path has a weight below 0. Edges of
  // NaN weight, and sums beyond kUnreached, lead nowhere. Memory: 16 bytes per vertex besides the
  // result.
  std::vector<double> shortestPath(const ZVoxelCoordinate& start) const;

  bool isBuilt() const noexcept { return m_built; }
  // The region with its ends resolved, and its info.
  const KelpRegion& region() const noexcept { return m_region; }
  const KelpInfo& regionInfo() const noexcept { return m_regionInfo; }
  // The half neighbourhood in use, and the step length of each of its offsets (after build).
  const KelpNeighborhood& neighborhood() const noexcept { return m_neighborhood; }
  const std::vector<double>& stepLengths() const noexcept { return m_stepLengths; }
  std::uint64_t numVertices() const noexcept { return m_regionInfo.numVoxels(); }
  // Slot v K + k holds the weight of the edge from vertex v along offset k, +infinity where that
  // neighbour lies outside the region (no edge). Empty before build.
  std::span<const double> weights() const noexcept { return m_weights; }

  // Bytes per vertex of a built graph and one search with K offsets, for callers that bound the
  // memory of a region before they read it.
  static constexpr std::uint64_t bytesPerVertex(std::uint64_t numOffsets) { return 8 * numOffsets + 16 + 8; }

private:
  template <VoxelValue T, class Rule>
  void buildTyped(const Rule& rule);
  void prepareBuild();
  void finishBuild();

  const Kelp* m_img;
  KelpRegion m_region;
  KelpInfo m_regionInfo;
  KelpNeighborhood m_neighborhood;
  std::vector<double> m_stepLengths;
  bool m_built = false;
  std::vector<double> m_weights;
  // Per plane of the region: some edge from a voxel of the plane has a negative weight.
  std::vector<bool> m_planeHasNegative;
};

template <class Rule>
void KelpGraph::build(const Rule& rule)
{
  dispatchVoxel(m_img->info(), [&](auto tag) { buildTyped<typename decltype(tag)::type>(rule); });
}

template <VoxelValue T, class Rule>
void KelpGraph::buildTyped(const Rule& rule)
{
  prepareBuild();
  const KelpInfo& info = m_img->info();
  const auto W = static_cast<std::int64_t>(m_regionInfo.width);
  const auto H = static_cast<std::int64_t>(m_regionInfo.height);
  const auto D = static_cast<std::int64_t>(m_regionInfo.depth);
  const auto K = static_cast<std::int64_t>(m_neighborhood.size());
  const auto imgW = static_cast<std::int64_t>(info.width);
  const auto imgH = static_cast<std::int64_t>(info.height);
  const auto imgD = static_cast<std::int64_t>(info.depth);
  const ZVoxelCoordinate& s = m_region.start;
  // Channel s.c of time point s.t; rows are addressed in image coordinates.
  const T* channel = m_img->typedData<T>(static_cast<std::uint64_t>(s.t)) + s.c * imgD * imgH * imgW;
  const auto row = [&](std::int64_t y, std::int64_t z) {
    return channel + ((s.z + z) * imgH + (s.y + y)) * imgW + s.x;
  };
  double* w = m_weights.data();
  for (std::int64_t z = 0; z < D; ++z)
    for (std::int64_t y = 0; y < H; ++y) {
      const T* src = row(y, z);
      double* rowWeights = w + (z * H + y) * W * K;
      for (std::int64_t k = 0; k < K; ++k) {
        const ZVoxelCoordinate& o = m_neighborhood.offsets[static_cast<std::size_t>(k)];
        if (y + o.y < 0 || y + o.y >= H || z + o.z < 0 || z + o.z >= D)
          continue;
        const T* nb = row(y + o.y, z + o.z);
        const double len = m_stepLengths[static_cast<std::size_t>(k)];
        const std::int64_t x0 = o.x < 0 ? -o.x : 0;
        const std::int64_t x1 = o.x > 0 ? W - o.x : W;
        for (std::int64_t x = x0; x < x1; ++x)
          rowWeights[x * K + k] = rule(static_cast<double>(src[x]), static_cast<double>(nb[x + o.x]), len);
      }
    }
  finishBuild();
}

}  // namespace vorn
