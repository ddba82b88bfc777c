/*
 * Enumerates a mesh's triangles, derives normals from them, moves its points, and builds surfaces
 * for neuron trees and puncta. Triangle lookup hides the difference between separate triangles,
 * strips, fans and an absent index list from the code that uses it. New normals and positions are
 * computed in fresh arrays and handed over through the setters, so holders of the old storage keep
 * what they had. Both builders take the z scale out of the matrix, place spheres or tubes at
 * scaled centres, and apply the rest of the matrix last.
 */
#include "img/mesh/zmesh.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/mesh/zmesh_p.h"
#include "img/tree/zswc.h"

namespace vorn {

ZMesh::ZMesh(Type type)
  : m_type(type)
{
}

// Setters replace storage instead of writing into it, so a later setVertices on this mesh leaves
// the snapshot's vertices as they were.
ZMesh ZMesh::snapshot() const
{
  ZMesh copy(m_type);
  copy.m_vertices.share(m_vertices);
  copy.m_textureCoordinates1D.share(m_textureCoordinates1D);
  copy.m_textureCoordinates2D.share(m_textureCoordinates2D);
  copy.m_textureCoordinates3D.share(m_textureCoordinates3D);
  copy.m_normals.share(m_normals);
  copy.m_colors.share(m_colors);
  copy.m_indices.share(m_indices);
  return copy;
}

void ZMesh::clear()
{
  m_vertices.replace({});
  m_textureCoordinates1D.replace({});
  m_textureCoordinates2D.replace({});
  m_textureCoordinates3D.replace({});
  m_normals.replace({});
  m_colors.replace({});
  m_indices.replace({});
}

void ZMesh::swap(ZMesh& other) noexcept
{
  std::swap(m_type, other.m_type);
  std::swap(m_vertices, other.m_vertices);
  std::swap(m_textureCoordinates1D, other.m_textureCoordinates1D);
  std::swap(m_textureCoordinates2D, other.m_textureCoordinates2D);
  std::swap(m_textureCoordinates3D, other.m_textureCoordinates3D);
  std::swap(m_normals, other.m_normals);
  std::swap(m_colors, other.m_colors);
  std::swap(m_indices, other.m_indices);
}

std::uint64_t ZMesh::numTriangles() const noexcept
{
  // Without indices the vertices are read in their stored order. Leftover elements make no
  // triangle: 7 elements give 2 separate triangles, but 5 in a strip or fan.
  const std::uint64_t n = indices().empty() ? vertices().size() : indices().size();
  switch (m_type) {
    case Type::TRIANGLES:
      return n / 3;
    case Type::TRIANGLE_STRIP:
    case Type::TRIANGLE_FAN:
      return n < 3 ? 0 : n - 2;
  }
  return 0;
}

glm::uvec3 ZMesh::triangle(std::uint64_t index) const
{
  VORN_CHECK(index < numTriangles());
  const std::vector<std::uint32_t>& idx = indices();
  // Stands in for a missing index list: position k then names vertex k.
  auto e = [&idx](std::uint64_t k) { return idx.empty() ? static_cast<std::uint32_t>(k) : idx[k]; };
  switch (m_type) {
    case Type::TRIANGLES:
      return {e(3 * index), e(3 * index + 1), e(3 * index + 2)};
    case Type::TRIANGLE_STRIP:
      // Odd strip triangles swap their first two corners to keep one winding: elements 0, 1, 2, 3
      // give (0, 1, 2) and then (2, 1, 3). Without the swap every second face vector would point
      // the other way.
      if (index % 2 == 0)
        return {e(index), e(index + 1), e(index + 2)};
      return {e(index + 1), e(index), e(index + 2)};
    case Type::TRIANGLE_FAN:
      return {e(0), e(index + 1), e(index + 2)};
  }
  return {};
}

std::vector<glm::uvec3> ZMesh::triangles() const
{
  const std::uint64_t n = numTriangles();
  std::vector<glm::uvec3> result;
  result.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    result.push_back(triangle(i));
  return result;
}

void ZMesh::checkIndices() const
{
  // Tests the whole list, including trailing indices that form no triangle; a mesh without indices
  // passes.
  const std::uint64_t numVertices = vertices().size();
  for (const std::uint32_t index : indices())
    if (index >= numVertices) [[unlikely]]
      throw ZException(fmt::format("Mesh index {} is out of range for {} vertices", index, numVertices));
}

void ZMesh::computeNormals()
{
  // Must come first, as the vertex lookups below are not range-checked.
  checkIndices();
  const std::vector<glm::vec3>& v = vertices();
  std::vector<glm::vec3> normals(v.size(), glm::vec3(0.0f));
  const std::uint64_t n = numTriangles();
  for (std::uint64_t i = 0; i < n; ++i) {
    const glm::uvec3 t = triangle(i);
    // The cross product is twice the triangle's area long, so large triangles weigh more in the
    // sum: corners (0,0,0), (2,0,0), (0,2,0) add (0,0,4). A triangle of zero area adds nothing.
    const glm::vec3 face = glm::cross(v[t[1]] - v[t[0]], v[t[2]] - v[t[0]]);
    normals[t[0]] += face;
    normals[t[1]] += face;
    normals[t[2]] += face;
  }
  // An unused vertex keeps the zero vector: 0 * (1 / 0) gives NaN.
  for (glm::vec3& normal : normals)
    normal *= 1.0f / glm::length(normal);
  setNormals(std::move(normals));
}

glm::vec3 transformPoint(const glm::mat4& tfmat, const glm::vec3& point)
{
  // An affine matrix gives w = 1; a w of 0 is not caught and yields infinities or NaN.
  const glm::vec4 p = tfmat * glm::vec4(point, 1.0f);
  return glm::vec3(p.x / p.w, p.y / p.w, p.z / p.w);
}

void ZMesh::transform(const glm::mat4& tfmat)
{
  // The early return also keeps the normals the mesh came with; any other matrix replaces them
  // with computed ones.
  if (tfmat == glm::mat4(1.0f))
    return;
  // Checked before the vertices are replaced, so that a bad index throws while the mesh is still
  // unchanged.
  checkIndices();
  std::vector<glm::vec3> moved(vertices());
  for (glm::vec3& v : moved)
    v = transformPoint(tfmat, v);
  setVertices(std::move(moved));
  computeNormals();
}

namespace {

// The z scale of the builders (element (2, 2)) and the matrix applied after it (that element 1).
std::pair<double, glm::mat4> splitZScale(const glm::mat4& tfmat)
{
  // The scale goes to the centres alone, so spheres stay round. With diag(1, 1, 3) a sphere at z =
  // 2 of radius 1 moves to z = 6 and keeps radius 1; the rest is then the identity, and transform
  // returns at once.
  glm::mat4 rest = tfmat;
  rest[2][2] = 1.0f;
  return {tfmat[2][2], rest};
}

ZMesh nodeSphere(double x, double y, double z, double radius, double zScale, int resolution)
{
  const glm::vec3 center(static_cast<float>(x), static_cast<float>(y), static_cast<float>(zScale * z));
  return ZMesh::sphereMesh(center, static_cast<float>(radius), resolution, resolution, 0.0f, 360.0f, 0.0f, 180.0f);
}

}  // namespace

void ZMesh::createSwcMesh(const ZSwc& swc, std::int32_t somaType, ZMesh& soma, ZMesh& somaNodes, ZMesh& branches,
                          const glm::mat4& tfmat)
{
  using Node = ZSwc::Node;
  // Built in locals and moved out at the end, so an exception leaves the caller's meshes alone,
  // while an empty tree empties all three.
  ZMesh somaMesh, somaNodesMesh, branchMesh;
  if (swc.size() > 0) {
    const auto [zScale, rest] = splitZScale(tfmat);

    // Branch numbers: a root 0; a node continues its parent's branch when the parent is no root and
    // has no other child; every other node starts a new branch.
    std::vector<const Node*> somaList;
    // The iteration must give a parent before its children, or at() throws. Example: root A has
    // child B, B has child C, C has children D and E. B and C get branch 1, D gets 2 and E gets 3;
    // the lists become A B C, C D and C E.
    std::unordered_map<const Node*, std::size_t> branchOf;
    std::size_t numBranches = 0;
    for (auto it = swc.begin(); it != swc.end(); ++it) {
      const Node* node = it.node;
      if (node->data.type == somaType)
        somaList.push_back(node);
      const Node* parent = node->parent;
      if (parent == nullptr)
        branchOf[node] = 0;
      else if (parent->parent != nullptr && parent->firstChild == parent->lastChild)
        branchOf[node] = branchOf.at(parent);
      else
        branchOf[node] = ++numBranches;
    }
    // Every branch list starts with the node it hangs from.
    std::vector<std::vector<const Node*>> branchLists(numBranches + 1);
    for (auto it = swc.begin(); it != swc.end(); ++it) {
      const Node* node = it.node;
      const std::size_t b = branchOf.at(node);
      // Roots get no list of their own; they enter the lists of their children's branches as the
      // first node.
      if (b == 0)
        continue;
      // True once per branch, at its first node, since later nodes have their parent in the same
      // branch.
      if (branchOf.at(node->parent) != b)
        branchLists[b].push_back(node->parent);
      branchLists[b].push_back(node);
    }

    if (!somaList.empty()) {
      const SwcNode& first = somaList.front()->data;
      somaMesh = nodeSphere(first.x, first.y, first.z, first.radius, zScale, 32);
      std::vector<ZMesh> spheres;
      spheres.reserve(somaList.size());
      for (const Node* node : somaList)
        spheres.push_back(nodeSphere(node->data.x, node->data.y, node->data.z, node->data.radius, zScale, 32));
      somaNodesMesh = merge(spheres);
    }

    // A branch is meshed from its last soma node after the first position on (whole without one); a
    // branch ending at a soma node is not meshed.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // branch, first position
    for (std::size_t b = 1; b <= numBranches; ++b) {
      const std::vector<const Node*>& branch = branchLists[b];
      VORN_CHECK(!branch.empty());
      std::size_t first = 0;
      // A list holds at least the node it hangs from and one of its own, so size - 1 is 1 or more.
      // Position 0 is not tested, which leaves first = 0 to mean the whole branch. Of five nodes
      // with soma nodes at 1 and 2, positions 2 to 4 are meshed.
      for (std::size_t k = branch.size() - 1; k >= 1; --k)
        if (branch[k]->data.type == somaType) {
          first = k;
          break;
        }
      if (first != 0 && first == branch.size() - 1)
        continue;
      pieces.emplace_back(b, first);
    }
    // Each tube is its own pipeline: they are built in parallel, kept in branch order.
    std::vector<ZMesh> tubes(pieces.size());
    const double scale = zScale;  // clang 14 captures no structured binding
    forEachRowRange(pieces.size(), true, [&](std::uint64_t i0, std::uint64_t i1) {
      for (std::uint64_t i = i0; i < i1; ++i) {
        const std::vector<const Node*>& branch = branchLists[pieces[i].first];
        std::vector<glm::vec3> line;
        std::vector<float> radius;
        // At least two positions remain here, because pieces starting at the last node were
        // skipped above.
        for (std::size_t k = pieces[i].second; k < branch.size(); ++k) {
          const SwcNode& n = branch[k]->data;
          line.emplace_back(static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(scale * n.z));
          radius.push_back(static_cast<float>(n.radius));
        }
        tubes[i] = tubeMesh(line, radius);
      }
    });
    if (!tubes.empty())
      branchMesh = merge(tubes);

    // The z scale is already in the positions, so applying tfmat itself here would scale z twice.
    somaMesh.transform(rest);
    somaNodesMesh.transform(rest);
    branchMesh.transform(rest);
  }
  soma = std::move(somaMesh);
  somaNodes = std::move(somaNodesMesh);
  branches = std::move(branchMesh);
}

namespace {

// Whether the spheres of the template at these centres and radii have no point in common, within
// one sphere or between two, so that the merge would join none. Spheres whose boxes overlap are
// compared point by point; within a sphere, neighbouring points are apart by many rounding steps.
bool spheresApart(const detail::SphereTemplate& sphere, int resolution, const std::vector<glm::vec3>& centers,
                  const std::vector<float>& radii, const std::vector<glm::vec3>& points)
{
  // False need not mean that a common point was found; it sends the caller to the slower merge,
  // which handles either case.
  constexpr double kPi = 3.14159265358979323846;
  const std::size_t n = centers.size();
  // Half the distance between neighbours on the ring nearest a pole of a unit sphere, where points
  // are closest along a ring. For resolution 4: sin 60° * sin 45° = 0.61, against a distance of
  // 1.22.
  const double spacing = std::sin(kPi / (resolution - 1)) * std::sin(kPi / resolution);
  for (std::size_t k = 0; k < n; ++k) {
    const double r = radii[k];
    const double reach = std::max({std::abs(centers[k].x), std::abs(centers[k].y), std::abs(centers[k].z)}) + r;
    // The bound is eight float rounding steps at the largest coordinate. With resolution 32 and
    // radius 1 the spacing is about 0.0099: a reach of 1000 needs 0.00095 and passes, a reach of
    // 20000 needs 0.019 and fails. Writing !(r > 0) also rejects a NaN radius.
    if (!(r > 0) || !std::isfinite(reach) || r * spacing <= 8 * reach * std::ldexp(1.0, -23))
      return false;
  }
  // Pairs of overlapping boxes: the spheres binned by centre into cells as wide as the widest box,
  // so that only spheres of neighbouring cells can overlap.
  double widest = 0;
  glm::dvec3 lowest(std::numeric_limits<double>::max());
  for (std::size_t k = 0; k < n; ++k) {
    // 2.002 is twice the 1.001 margin used in overlap, so no overlapping pair can lie further
    // apart on an axis than this width.
    widest = std::max(widest, 2.002 * static_cast<double>(radii[k]));
    lowest = glm::min(lowest, glm::dvec3(centers[k]));
  }
  glm::dvec3 highest(-std::numeric_limits<double>::max());
  for (std::size_t k = 0; k < n; ++k)
    highest = glm::max(highest, glm::dvec3(centers[k]));
  // At most 2^20 cells a side (coarser cells for very spread lists).
  const double span = std::max({highest.x - lowest.x, highest.y - lowest.y, highest.z - lowest.z});
  // The span term keeps cell numbers within 2^20, which fits the 21 bits per axis of keyOf. The
  // small factor keeps rounding from putting an overlapping pair two cells apart.
  const double cell = std::max(widest, span / double(1 << 20)) * 1.0000001 + 1e-300;
  auto cellOf = [&](std::size_t k) {
    const glm::dvec3 c = (glm::dvec3(centers[k]) - lowest) / cell;
    return glm::u64vec3(static_cast<std::uint64_t>(c.x), static_cast<std::uint64_t>(c.y),
                        static_cast<std::uint64_t>(c.z));
  };
  // x, y and z take 21 bits each, so different cells within the grid get different keys.
  auto keyOf = [](const glm::u64vec3& c) { return (c.x << 42) | (c.y << 21) | c.z; };
  const glm::u64vec3 dims = glm::u64vec3((highest - lowest) / cell) + std::uint64_t(1);
  auto overlap = [&](std::size_t a, std::size_t b) {
    const double reach = 1.001 * (static_cast<double>(radii[a]) + radii[b]);
    const glm::dvec3 d = glm::abs(glm::dvec3(centers[a]) - glm::dvec3(centers[b]));
    return d.x <= reach && d.y <= reach && d.z <= reach;
  };
  const std::size_t m = sphere.points.size();
  // The search below takes two points as equal when neither is less, so -0 equals 0, as in merge.
  auto less = [](const glm::vec3& a, const glm::vec3& b) {
    return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
  };
  std::vector<glm::vec3> sorted;
  auto samePoint = [&](std::size_t a, std::size_t b) {
    // Two spheres whose boxes overlap: does a point of one equal a point of the other?
    sorted.assign(points.begin() + static_cast<std::ptrdiff_t>(b * m),
                  points.begin() + static_cast<std::ptrdiff_t>((b + 1) * m));
    std::sort(sorted.begin(), sorted.end(), less);
    for (std::size_t k = a * m; k < (a + 1) * m; ++k)
      if (std::binary_search(sorted.begin(), sorted.end(), points[k], less))
        return true;
    return false;
  };
  // The cells' spheres as a compressed list over all cells when they are few, else sorted by cell.
  const bool dense = dims.x * dims.y <= (std::uint64_t(1) << 24) / dims.z;
  std::vector<std::uint32_t> first, members(n);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> binned;
  auto linear = [&](const glm::u64vec3& c) { return (c.x * dims.y + c.y) * dims.z + c.z; };
  if (dense) {
    first.assign(dims.x * dims.y * dims.z + 1, 0);
    // Counts go one slot late so that the running sum turns them into starts. Cells holding 2, 0
    // and 1 spheres give 0, 2, 0, 1 and then 0, 2, 2, 3: cell c owns members first[c] up to
    // first[c + 1].
    for (std::size_t k = 0; k < n; ++k)
      ++first[linear(cellOf(k)) + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    // A separate cursor per cell, because first must keep the starts for the lookup below.
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < n; ++k)
      members[fill[linear(cellOf(k))]++] = static_cast<std::uint32_t>(k);
  } else {
    binned.resize(n);
    for (std::size_t k = 0; k < n; ++k)
      binned[k] = {keyOf(cellOf(k)), static_cast<std::uint32_t>(k)};
    std::sort(binned.begin(), binned.end());
  }
  for (std::size_t a = 0; a < n; ++a) {
    const glm::u64vec3 c = cellOf(a);
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          // At cell 0 a step of -1 wraps to a huge unsigned value; the test below skips such cells
          // before d is used.
          const glm::u64vec3 d(c.x + dx, c.y + dy, c.z + dz);
          if ((dx < 0 && c.x == 0) || (dy < 0 && c.y == 0) || (dz < 0 && c.z == 0) || d.x >= dims.x || d.y >= dims.y ||
              d.z >= dims.z)
            continue;
          // b > a visits each pair once and leaves out the sphere itself; the cheap box test runs
          // before the sort and search.
          auto check = [&](std::size_t b) { return b > a && overlap(a, b) && samePoint(a, b); };
          if (dense) {
            const std::uint64_t cellIndex = linear(d);
            for (std::uint32_t i = first[cellIndex]; i < first[cellIndex + 1]; ++i)
              if (check(members[i]))
                return false;
          } else {
            // Index 0 is the smallest partner of a key, so the lower bound lands on the cell's
            // first sphere, if it has one.
            const std::uint64_t key = keyOf(d);
            for (auto it =
                   std::lower_bound(binned.begin(), binned.end(), std::pair<std::uint64_t, std::uint32_t>(key, 0));
                 it != binned.end() && it->first == key; ++it)
              if (check(it->second))
                return false;
          }
        }
  }
  return true;
}

// Resizes `v` to n elements, its storage advised onto large pages first: the first touch of tens of
// megabytes of small pages costs more than filling them.
template <class T>
void resizeOnLargePages(std::vector<T>& v, std::size_t n)
{
  // Reserves without touching the elements; resize below writes them, so the advice has to come in
  // between.
  v.reserve(n);
#ifdef MADV_HUGEPAGE
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= kHugeBufferBytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(v.data());
    // The start is rounded up and the end down, so that only whole large pages inside the buffer
    // are advised. With pages of 100 bytes, 1000 bytes from address 250 would give 300 to 1200.
    const std::uintptr_t page = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t end = (start + bytes) / kHugePageBytes * kHugePageBytes;
    if (end > page)
      ::madvise(reinterpret_cast<void*>(page), end - page, MADV_HUGEPAGE);  // advice only
  }
#endif
  v.resize(n);
}

}  // namespace

ZMesh ZMesh::createPunctaMesh(const ZPuncta& puncta, std::int32_t resolution, const glm::mat4& tfmat)
{
  std::vector<glm::dvec4> spheres;
  spheres.reserve(puncta.data.size());
  for (const ZPunctum& p : puncta.data)
    spheres.emplace_back(p.x(), p.y(), p.z(), p.radius());
  return createPunctaMesh(spheres, resolution, tfmat);
}

ZMesh ZMesh::createPunctaMesh(const std::vector<glm::dvec4>& spheres, std::int32_t resolution, const glm::mat4& tfmat)
{
  const auto [zScale, rest] = splitZScale(tfmat);
  // Resolutions below 4, negative ones included, are raised to 4.
  const int r = std::max(resolution, 4);
  if (spheres.empty())
    return ZMesh();
  const std::size_t n = spheres.size();
  std::vector<glm::vec3> centers(n);
  std::vector<float> radii(n);
  for (std::size_t k = 0; k < n; ++k) {
    const glm::dvec4& s = spheres[k];
    centers[k] = glm::vec3(static_cast<float>(s.x), static_cast<float>(s.y), static_cast<float>(zScale * s.z));
    radii[k] = static_cast<float>(s.w);
  }

  // One sphere's points and triangles, placed per punctum in parallel: what merging the spheres of
  // the sphere source gives when no two of their points coincide.
  if (const detail::SphereTemplate* sphere = detail::sphereTemplate(r)) {
    const std::size_t m = sphere->points.size();
    const std::size_t t = sphere->indices.size();
    // Indices are 32-bit, so the total point count must fit. A template of resolution 32 has at
    // most 2 + 32 * 30 = 962 points, which leaves room for about 4.46 million spheres.
    if (n * m <= std::numeric_limits<std::uint32_t>::max()) {
      std::vector<glm::vec3> vertices, normals;
      std::vector<std::uint32_t> indices;
      resizeOnLargePages(vertices, n * m);
      resizeOnLargePages(normals, n * m);
      resizeOnLargePages(indices, n * t);
      // Sphere k writes only its own m points and normals and t indices, so the tasks share no
      // element.
      forEachRowRange(n, true, [&](std::uint64_t k0, std::uint64_t k1) {
        for (std::uint64_t k = k0; k < k1; ++k) {
          detail::placeSphere(*sphere, centers[k], radii[k], vertices.data() + k * m, normals.data() + k * m);
          // Shifts the template's numbering to this sphere's block: with m = 962, sphere 2 starts
          // at vertex 1924.
          const auto offset = static_cast<std::uint32_t>(k * m);
          for (std::size_t i = 0; i < t; ++i)
            indices[k * t + i] = sphere->indices[i] + offset;
        }
      });
      // Tested on the placed float points, before the remaining matrix moves them, since the merge
      // path also joins points before that step. On failure these arrays are dropped and the
      // spheres are built again below.
      if (spheresApart(*sphere, r, centers, radii, vertices)) {
        ZMesh result(Type::TRIANGLES);
        result.setVertices(std::move(vertices));
        result.setNormals(std::move(normals));
        result.setIndices(std::move(indices));
        result.transform(rest);
        return result;
      }
    }
  }

  // Reached without a template, with too many points for the indices, or when spheresApart
  // returned false. The merge keeps the first sphere's normal at a joined point, and throws if the
  // triangles use more points than 32 bits can number.
  std::vector<ZMesh> meshes;
  meshes.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    meshes.push_back(sphereMesh(centers[i], radii[i], r, r, 0.0f, 360.0f, 0.0f, 180.0f));
  ZMesh result = merge(meshes);
  result.transform(rest);
  return result;
}

}  // namespace vorn
