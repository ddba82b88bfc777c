/*
 * Labels each triangle with its edge-connected part, then fills the parts on a voxel grid one
 * slice at a time. The labelling is a union-find over the sorted list of triangle edges. The
 * filling first lists the triangles that meet each slice, then cuts them into segments, cuts the
 * segments into crossings with the rows, and fills between paired crossings of one part. The
 * parallel loop only reads the lists built before it, and each slice writes its own plane of the
 * output.
 */
#include "img/mesh/zmeshraster.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <tbb/parallel_sort.h>

#include "img/core/zparallel.h"
#include "img/mesh/zmesh.h"

namespace vorn {

namespace {

// Halves the path while climbing: each visited entry is pointed at its grandparent, so with the
// chain 3, 2, 1, 0 a call for 3 sets parent[3] to 1 and returns 0. It writes to `parent` even as a
// lookup.
std::uint32_t findRoot(std::vector<std::uint32_t>& parent, std::uint32_t i)
{
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// The integers k of [0, n) with lo < k <= hi: a corner on the plane k counts as above it.
std::pair<std::int64_t, std::int64_t> planesCrossed(double lo, double hi, std::uint64_t n)
{
  // floor(lo) + 1 is the first integer strictly above lo: lo = 1.0, hi = 3.0 gives 2 and 3.
  // Clamping while still in double keeps far-off coordinates from overflowing the integer cast.
  const double first = std::max(std::floor(lo) + 1.0, 0.0);
  const double last = std::min(std::floor(hi), static_cast<double>(n) - 1.0);
  // Equal bounds also end here, since first is then last + 1 before clamping: a triangle lying
  // flat in a slice plane meets no slice.
  if (!(first <= last))
    return {0, -1};
  return {static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
}

struct Crossing
{
  std::uint32_t row;
  std::uint32_t part;
  double x;
  bool operator<(const Crossing& o) const
  {
    // Row, then part, then x: the crossings of one part in one row become neighbours from left to
    // right, ready to be paired.
    return row != o.row ? row < o.row : part != o.part ? part < o.part : x < o.x;
  }
};

}  // namespace

std::vector<std::uint32_t> meshParts(const ZMesh& mesh, std::uint32_t& numParts)
{
  const std::vector<glm::uvec3> triangles = mesh.triangles();
  const auto n = static_cast<std::uint32_t>(triangles.size());
  // Every edge with its triangle, sorted by edge: the triangles of one edge are neighbours.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
  edges.reserve(3 * triangles.size());
  for (std::uint32_t t = 0; t < n; ++t)
    for (int e = 0; e < 3; ++e) {
      // The smaller index goes into the high half of the key, so 3-7 and 7-3 give the same key. An
      // edge from a vertex to itself joins nothing.
      const std::uint32_t a = triangles[t][e], b = triangles[t][(e + 1) % 3];
      if (a != b)
        edges.emplace_back((std::uint64_t(std::min(a, b)) << 32) | std::max(a, b), t);
    }
  tbb::parallel_sort(edges.begin(), edges.end());
  std::vector<std::uint32_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0u);
  // Joining only neighbours in the list is enough: an edge with three triangles links the first to
  // the second and the second to the third.
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (edges[i].first == edges[i - 1].first) {
      const std::uint32_t a = findRoot(parent, edges[i].second), b = findRoot(parent, edges[i - 1].second);
      // The larger root goes under the smaller, so a root stays the smallest triangle index of its
      // set; the numbering below relies on it.
      if (a != b)
        parent[std::max(a, b)] = std::min(a, b);
    }
  // Roots are the smallest triangle of their part: numbered in order of first triangle.
  std::vector<std::uint32_t> part(n);
  numParts = 0;
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::uint32_t r = findRoot(parent, t);
    // r is never above t, so part[r] is already set when r differs from t. Roots 0, 0, 2, 0 give
    // parts 0, 0, 1, 0.
    part[t] = r == t ? numParts++ : part[r];
  }
  return part;
}

void rasterizeMeshParts(const ZMesh& mesh, std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                        std::uint8_t* out)
{
  if (width == 0 || height == 0 || depth == 0)
    return;
  std::uint32_t numParts = 0;
  const std::vector<std::uint32_t> part = meshParts(mesh, numParts);
  const std::vector<glm::uvec3> triangles = mesh.triangles();
  const std::vector<glm::vec3>& vertices = mesh.vertices();

  // The triangles meeting each slice (a compressed list: slice k's are from start[k] to start[k + 1]).
  std::vector<std::uint64_t> start(depth + 1, 0);
  // Used by both the counting and the filling pass, which must agree on the range or the list
  // would be overrun.
  auto sliceRange = [&](const glm::uvec3& t) {
    const double z0 = vertices[t[0]].z, z1 = vertices[t[1]].z, z2 = vertices[t[2]].z;
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a)
        if (!std::isfinite(vertices[t[k]][a]))
          return std::pair<std::int64_t, std::int64_t>(0, -1);
    return planesCrossed(std::min({z0, z1, z2}), std::max({z0, z1, z2}), depth);
  };
  for (const glm::uvec3& t : triangles) {
    const auto [k0, k1] = sliceRange(t);
    // Counted one place ahead so that the running sum yields starts: slice counts 2, 0, 3 are
    // stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
    for (std::int64_t k = k0; k <= k1; ++k)
      ++start[static_cast<std::size_t>(k) + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> bySlice(start.back());
  {
    // A moving write position per slice; `start` itself must stay intact for the loop over slices.
    std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < triangles.size(); ++i) {
      const auto [k0, k1] = sliceRange(triangles[i]);
      for (std::int64_t k = k0; k <= k1; ++k)
        bySlice[fill[static_cast<std::size_t>(k)]++] = i;
    }
  }

  const std::uint64_t planeSize = width * height;
  forEachRowRange(depth, true, [&](std::uint64_t z0, std::uint64_t z1) {
    std::vector<Crossing> crossings;
    for (std::uint64_t z = z0; z < z1; ++z) {
      crossings.clear();
      const double plane = static_cast<double>(z);
      for (std::uint64_t s = start[z]; s < start[z + 1]; ++s) {
        const std::uint32_t ti = bySlice[s];
        const glm::uvec3& t = triangles[ti];
        // The two edges crossing the plane give the triangle's segment in the slice. Each edge is
        // cut from its lower-numbered corner, so the triangles sharing it get the same point.
        double px[2], py[2];
        int found = 0;
        for (int e = 0; e < 3 && found < 2; ++e) {
          std::uint32_t a = t[e], b = t[(e + 1) % 3];
          if (a > b)
            std::swap(a, b);
          const glm::vec3& va = vertices[a];
          const glm::vec3& vb = vertices[b];
          // Ends on the same side do not cross. Passing this test means the two z values differ,
          // so the division below is never by zero.
          if ((va.z >= plane) == (vb.z >= plane))
            continue;
          const double f = (plane - va.z) / (static_cast<double>(vb.z) - va.z);
          px[found] = va.x + f * (static_cast<double>(vb.x) - va.x);
          py[found] = va.y + f * (static_cast<double>(vb.y) - va.y);
          ++found;
        }
        if (found != 2)
          continue;
        // planesCrossed needs the lower bound first; x is swapped along so that each end keeps its
        // own pair.
        if (py[0] > py[1]) {
          std::swap(px[0], px[1]);
          std::swap(py[0], py[1]);
        }
        const auto [j0, j1] = planesCrossed(py[0], py[1], height);
        for (std::int64_t j = j0; j <= j1; ++j) {
          // A segment with equal y ends has an empty row range, so this divisor is not zero here.
          const double f = (static_cast<double>(j) - py[0]) / (py[1] - py[0]);
          crossings.push_back({static_cast<std::uint32_t>(j), part[ti], px[0] + f * (px[1] - px[0])});
        }
      }
      std::sort(crossings.begin(), crossings.end());
      std::uint8_t* slice = out + z * planeSize;
      for (std::size_t i = 0; i + 1 < crossings.size();) {
        const Crossing& a = crossings[i];
        const Crossing& b = crossings[i + 1];
        if (b.row != a.row || b.part != a.part) {
          ++i;  // an odd crossing of an open part: it encloses nothing
          continue;
        }
        // Both ends are inclusive: crossings at 2.3 and 5.0 fill x = 3 to 5, while 2.3 and 2.7
        // fill nothing. Clamping keeps the run inside its row.
        const double first = std::max(std::ceil(a.x), 0.0);
        const double last = std::min(std::floor(b.x), static_cast<double>(width) - 1.0);
        if (first <= last)
          std::fill(slice + a.row * width + static_cast<std::uint64_t>(first),
                    slice + a.row * width + static_cast<std::uint64_t>(last) + 1, std::uint8_t(1));
        i += 2;
      }
    }
  });
}

}  // namespace vorn
