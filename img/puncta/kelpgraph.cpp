/*
 * Keeps a voxel region as an implicit weighted graph and finds least path costs in it with
 * Dijkstra's algorithm. The constructor fixes the region and a default connectivity; a build then
 * runs prepareBuild, fills the weights and ends with finishBuild, and only after that does
 * shortestPath accept a start. Each undirected edge is stored once, at the end from which its
 * offset points forward, so the search also reads the slots of its neighbours. Changing the
 * connectivity changes the slot layout and therefore requires a new build.
 */
#include "img/puncta/kelpgraph.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

namespace {

// A 4-ary min-heap of vertices keyed by their distance, with each vertex's heap slot kept so that a
// shorter distance moves the vertex up in place (as the search of Boost.Graph does).
template <class Index>
class VertexHeap
{
public:
  // The two largest Index values serve as markers in m_slot, so real heap slots must stay below
  // them; shortestPath chooses the index width accordingly.
  static constexpr Index kAbsent = std::numeric_limits<Index>::max();
  static constexpr Index kDone = kAbsent - 1;

  // The distances are held by reference and read live: the caller lowers a distance first and then
  // calls pushOrDecrease, or the heap order breaks.
  VertexHeap(const std::vector<double>& dist, std::size_t n)
    : m_dist(dist)
    , m_slot(n, kAbsent)
  {
  }

  bool empty() const { return m_heap.empty(); }
  bool isDone(Index v) const { return m_slot[v] == kDone; }

  // Inserts v or moves it up after its distance fell.
  void pushOrDecrease(Index v)
  {
    // v must not be done already, because its marker would be taken for a heap slot; searchGrid
    // tests isDone before it calls.
    Index i = m_slot[v];
    if (i == kAbsent) {
      i = static_cast<Index>(m_heap.size());
      m_heap.push_back(v);
    }
    siftUp(i, v);
  }

  // Needs a non-empty heap. The last leaf is taken off and sifted down from the root, unless the
  // popped vertex was the only one.
  Index pop()
  {
    const Index top = m_heap.front();
    m_slot[top] = kDone;
    const Index last = m_heap.back();
    m_heap.pop_back();
    if (!m_heap.empty())
      siftDown(0, last);
    return top;
  }

private:
  // Writes both arrays together, so that m_slot[m_heap[i]] == i holds for each placed vertex.
  void place(Index i, Index v)
  {
    m_heap[i] = v;
    m_slot[v] = i;
  }
  // Moves larger parents down into the gap and writes v once at the end. The parent of slot 6 is
  // slot 1; on a tie v stays below.
  void siftUp(Index i, Index v)
  {
    const double d = m_dist[v];
    while (i > 0) {
      const Index parent = (i - 1) / 4;
      if (!(d < m_dist[m_heap[parent]]))
        break;
      place(i, m_heap[parent]);
      i = parent;
    }
    place(i, v);
  }
  void siftDown(Index i, Index v)
  {
    const double d = m_dist[v];
    const auto n = static_cast<Index>(m_heap.size());
    for (;;) {
      // The children of slot i are 4i + 1 to 4i + 4, so slot 1 has 5 to 8. The last family may be
      // short, hence the cap at n.
      const Index first = 4 * i + 1;
      if (first >= n)
        break;
      Index best = first;
      const Index end = std::min<Index>(first + 4, n);
      for (Index c = first + 1; c < end; ++c)
        if (m_dist[m_heap[c]] < m_dist[m_heap[best]])
          best = c;
      if (!(m_dist[m_heap[best]] < d))
        break;
      place(i, m_heap[best]);
      i = best;
    }
    place(i, v);
  }

  const std::vector<double>& m_dist;
  std::vector<Index> m_slot;
  std::vector<Index> m_heap;
};

struct GridShape
{
  // Signed, so that a coordinate minus an offset can fall below zero and be tested.
  std::int64_t W, H, D;
};

// Dijkstra over the implicit grid: an edge along offset k joins v and v + linear[k], its weight in
// slot v K + k. Relaxation is d(u) + w < d(v) with plain addition, so NaN weights and sums beyond the
// largest double never lower a distance.
template <class Index>
void searchGrid(std::vector<double>& dist, Index start, const std::vector<double>& weights,
                const std::vector<ZVoxelCoordinate>& offsets, const GridShape& g)
{
  const auto K = static_cast<std::int64_t>(offsets.size());
  std::vector<std::int64_t> linear;
  std::int64_t reachX = 0, reachY = 0, reachZ = 0;
  for (const ZVoxelCoordinate& o : offsets) {
    // The index step of an offset: with W = 10, the offset (-1, 1, 0) moves 9 places.
    linear.push_back(o.x + g.W * (o.y + g.H * o.z));
    reachX = std::max(reachX, std::abs(o.x));
    reachY = std::max(reachY, std::abs(o.y));
    reachZ = std::max(reachZ, std::abs(o.z));
  }
  const auto inside = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    return x >= 0 && x < g.W && y >= 0 && y < g.H && z >= 0 && z < g.D;
  };
  VertexHeap<Index> heap(dist, dist.size());
  const auto relax = [&](Index u, double candidate) {
    // The isDone test keeps settled vertices out of the heap.
    if (candidate < dist[u] && !heap.isDone(u)) {
      dist[u] = candidate;
      heap.pushOrDecrease(u);
    }
  };
  dist[start] = 0.0;
  heap.pushOrDecrease(start);
  while (!heap.empty()) {
    const Index v = heap.pop();
    const double dv = dist[v];
    const auto vi = static_cast<std::int64_t>(v);
    const std::int64_t x = vi % g.W;
    const std::int64_t y = (vi / g.W) % g.H;
    const std::int64_t z = vi / (g.W * g.H);
    // Farther from each face than the longest offset reaches, a vertex has all its neighbours, and
    // the test per offset is skipped. In a 3 x 3 x 3 grid with reach 1 only the centre qualifies.
    const bool interior = x >= reachX && x < g.W - reachX && y >= reachY && y < g.H - reachY &&
                          (reachZ == 0 || (z >= reachZ && z < g.D - reachZ));
    const double* out = weights.data() + vi * K;
    for (std::int64_t k = 0; k < K; ++k) {
      const ZVoxelCoordinate& o = offsets[static_cast<std::size_t>(k)];
      if (interior || inside(x + o.x, y + o.y, z + o.z))
        relax(static_cast<Index>(vi + linear[k]), dv + out[k]);
      // The backward half of the edges: the weight sits in the slot of u, the neighbour from which
      // offset k leads to v. The bounds test must come first, since u may otherwise lie outside
      // the array or wrap into another row.
      if (interior || inside(x - o.x, y - o.y, z - o.z)) {
        const std::int64_t u = vi - linear[k];
        relax(static_cast<Index>(u), dv + weights[static_cast<std::size_t>(u * K + k)]);
      }
    }
  }
}

}  // namespace

KelpGraph::KelpGraph(const Kelp& img, const KelpRegion& region)
  : m_img(&img)
  , m_region(region)
{
  if (!region.isInside(img.info()) || region.isInvalid())
    throw ZException(fmt::format("Can not build graph with invalid region <{}> of img <{}>", region, img.info()));
  // The ends are resolved in the member copy before its info is taken, and shortestPath later
  // compares starts with these resolved ends.
  m_region.resolveEnd(img.info());
  m_regionInfo = m_region.regionInfo(img.info());
  if (m_regionInfo.numChannels >= 2 || m_regionInfo.numTimes >= 2)
    throw ZException(
      fmt::format("Can only build graph with 3D or 2D single channel img region, current region: <{}>", m_region));
  setConnectivity(m_regionInfo.depth == 1 ? 8 : 26);
}

// Works on a local neighbourhood and stores it at the end, so an option that makes
// makeNeighborhood throw leaves the graph as it was.
void KelpGraph::setConnectivity(std::uint64_t option)
{
  KelpNeighborhood nb;
  makeNeighborhood(nb, option);
  const auto isZero = [](const ZVoxelCoordinate& o) { return o == ZVoxelCoordinate(); };
  const auto opposite = [](const ZVoxelCoordinate& o) { return ZVoxelCoordinate(-o.x, -o.y, -o.z, -o.c, -o.t); };
  std::vector<ZVoxelCoordinate>& offsets = nb.offsets;
  // From the last offset towards the first: an offset whose opposite stands earlier goes.
  for (std::size_t i = offsets.size(); i-- > 0;) {
    // Going backwards, an erase shifts only offsets already examined. If (-1, 0, 0) is listed
    // before (1, 0, 0), the latter goes. The centre is its own opposite but never stands earlier
    // than itself, so it is removed separately below.
    const auto earlier =
      std::find(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(i), opposite(offsets[i]));
    if (earlier != offsets.begin() + static_cast<std::ptrdiff_t>(i))
      offsets.erase(offsets.begin() + static_cast<std::ptrdiff_t>(i));
  }
  std::erase_if(offsets, isZero);
  m_neighborhood = std::move(nb);
  m_built = false;
}

void KelpGraph::prepareBuild()
{
  // Cleared first, so a build that throws part way leaves the graph marked as not built.
  m_built = false;
  m_weights.clear();
  const KelpInfo& info = m_img->info();
  m_stepLengths.clear();
  for (const ZVoxelCoordinate& o : m_neighborhood.offsets) {
    const double dx = static_cast<double>(o.x) * info.voxelSizeX;
    const double dy = static_cast<double>(o.y) * info.voxelSizeY;
    const double dz = static_cast<double>(o.z) * info.voxelSizeZ;
    // With voxel sizes 1, 1, 2 the offset (0, 1, 1) has length sqrt(1 + 4), about 2.236.
    m_stepLengths.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  const std::uint64_t n = numVertices();
  const std::uint64_t k = m_neighborhood.size();
  // Dividing the limit avoids the very overflow being tested; k == 0 comes first to avoid dividing
  // by zero.
  VORN_CHECK(k == 0 || n <= std::numeric_limits<std::uint64_t>::max() / sizeof(double) / k,
             "the graph's weights exceed the address space");
  // Slots whose neighbour lies outside the region are skipped by buildTyped and keep this
  // infinity.
  m_weights.assign(n * k, std::numeric_limits<double>::infinity());
}

void KelpGraph::finishBuild()
{
  // Planes lie one after another in the weights, so plane z owns one contiguous run of this many
  // slots.
  const std::uint64_t planeSlots = m_regionInfo.width * m_regionInfo.height * m_neighborhood.size();
  m_planeHasNegative.assign(m_regionInfo.depth, false);
  for (std::uint64_t z = 0; z < m_regionInfo.depth; ++z) {
    const double* w = m_weights.data() + z * planeSlots;
    m_planeHasNegative[z] = std::any_of(w, w + planeSlots, [](double v) { return v < 0.0; });
  }
  // Set last, once the weights and the plane flags agree.
  m_built = true;
}

std::vector<double> KelpGraph::shortestPath(const ZVoxelCoordinate& start) const
{
  const ZVoxelCoordinate& s = m_region.start;
  const ZVoxelCoordinate& e = m_region.end;
  const bool inRegion = s.x <= start.x && start.x < e.x && s.y <= start.y && start.y < e.y && s.z <= start.z &&
                        start.z < e.z && s.c <= start.c && start.c < e.c && s.t <= start.t && start.t < e.t;
  if (!inRegion)
    throw ZException(fmt::format("Invalid start coord {} for shortest path in img region <{}>", start, m_region));
  const auto W = static_cast<std::int64_t>(m_regionInfo.width);
  const auto H = static_cast<std::int64_t>(m_regionInfo.height);
  const auto D = static_cast<std::int64_t>(m_regionInfo.depth);
  const auto C = static_cast<std::int64_t>(m_regionInfo.numChannels);
  // Relative to the region's start, not the image: in a region starting at (10, 20, 0) with W =
  // 50, the voxel (12, 21, 0) has index 2 + 50 = 52.
  const std::int64_t index =
    (start.x - s.x) + W * ((start.y - s.y) + H * ((start.z - s.z) + D * ((start.c - s.c) + C * (start.t - s.t))));
  if (!m_built)
    throw ZException("Img graph is not built yet");
  const std::uint64_t n = numVertices();
  if (index < 0 || static_cast<std::uint64_t>(index) >= n)
    throw ZException(fmt::format("Invalid start idx {} for shortest path in img region <{}>", index, m_region));
  // The search examines every edge of the start's component, so a negative weight anywhere in it
  // fails the search, whatever the distances. Offsets within the plane keep components to planes.
  const bool crossesPlanes = std::any_of(m_neighborhood.offsets.begin(), m_neighborhood.offsets.end(),
                                         [](const ZVoxelCoordinate& o) { return o.z != 0; });
  // Without offsets across planes only the start's plane matters: a negative weight in another
  // plane does not stop the search, and the vertices there stay at kUnreached.
  const bool negative =
    crossesPlanes ? std::find(m_planeHasNegative.begin(), m_planeHasNegative.end(), true) != m_planeHasNegative.end()
                  : m_planeHasNegative[static_cast<std::size_t>(start.z - s.z)];
  if (negative)
    throw ZException("The graph may not contain an edge with negative weight.");
  // Being finite, this start value is never lowered by an infinite sum.
  std::vector<double> dist(n, kUnreached);
  const GridShape shape{W, H, D};
  // Narrow indices halve the heap's two arrays, from 16 to 8 bytes per vertex. The bound leaves
  // the top two values free for the heap's markers.
  if (n < std::numeric_limits<std::uint32_t>::max() - 1)
    searchGrid<std::uint32_t>(dist, static_cast<std::uint32_t>(index), m_weights, m_neighborhood.offsets, shape);
  else
    searchGrid<std::uint64_t>(dist, static_cast<std::uint64_t>(index), m_weights, m_neighborhood.offsets, shape);
  return dist;
}

}  // namespace vorn
