#include "img/mesh/zmesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/mesh/zmesh_p.h"
#include "img/tree/zswc.h"

namespace vorn {

ZMesh::ZMesh(Type type)
  : m_type(type)
{
}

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
  auto e = [&idx](std::uint64_t k) { return idx.empty() ? static_cast<std::uint32_t>(k) : idx[k]; };
  switch (m_type) {
    case Type::TRIANGLES:
      return {e(3 * index), e(3 * index + 1), e(3 * index + 2)};
    case Type::TRIANGLE_STRIP:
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
  const std::uint64_t numVertices = vertices().size();
  for (const std::uint32_t index : indices())
    if (index >= numVertices) [[unlikely]]
      throw ZException(fmt::format("Mesh index {} is out of range for {} vertices", index, numVertices));
}

void ZMesh::computeNormals()
{
  checkIndices();
  const std::vector<glm::vec3>& v = vertices();
  std::vector<glm::vec3> normals(v.size(), glm::vec3(0.0f));
  const std::uint64_t n = numTriangles();
  for (std::uint64_t i = 0; i < n; ++i) {
    const glm::uvec3 t = triangle(i);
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
  const glm::vec4 p = tfmat * glm::vec4(point, 1.0f);
  return glm::vec3(p.x / p.w, p.y / p.w, p.z / p.w);
}

void ZMesh::transform(const glm::mat4& tfmat)
{
  if (tfmat == glm::mat4(1.0f))
    return;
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
  ZMesh somaMesh, somaNodesMesh, branchMesh;
  if (swc.size() > 0) {
    const auto [zScale, rest] = splitZScale(tfmat);

    // Branch numbers: a root 0; a node continues its parent's branch when the parent is no root and
    // has no other child; every other node starts a new branch.
    std::vector<const Node*> somaList;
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
      if (b == 0)
        continue;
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
    forEachRowRange(pieces.size(), true, [&](std::uint64_t i0, std::uint64_t i1) {
      for (std::uint64_t i = i0; i < i1; ++i) {
        const std::vector<const Node*>& branch = branchLists[pieces[i].first];
        std::vector<glm::vec3> line;
        std::vector<float> radius;
        for (std::size_t k = pieces[i].second; k < branch.size(); ++k) {
          const SwcNode& n = branch[k]->data;
          line.emplace_back(static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(zScale * n.z));
          radius.push_back(static_cast<float>(n.radius));
        }
        tubes[i] = tubeMesh(line, radius);
      }
    });
    if (!tubes.empty())
      branchMesh = merge(tubes);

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
  constexpr double kPi = 3.14159265358979323846;
  const std::size_t n = centers.size();
  const double spacing = std::sin(kPi / (resolution - 1)) * std::sin(kPi / resolution);
  for (std::size_t k = 0; k < n; ++k) {
    const double r = radii[k];
    const double reach = std::max({std::abs(centers[k].x), std::abs(centers[k].y), std::abs(centers[k].z)}) + r;
    if (!(r > 0) || !std::isfinite(reach) || r * spacing <= 8 * reach * std::ldexp(1.0, -23))
      return false;
  }
  // Pairs of overlapping boxes, by a sweep along x over the boxes in order of their low x.
  struct Box
  {
    glm::dvec3 low, high;
    std::size_t sphere;
  };
  std::vector<Box> boxes(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double reach = 1.001 * static_cast<double>(radii[k]);
    boxes[k] = {glm::dvec3(centers[k]) - reach, glm::dvec3(centers[k]) + reach, k};
  }
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.low.x < b.low.x; });
  const std::size_t m = sphere.points.size();
  auto less = [](const glm::vec3& a, const glm::vec3& b) {
    return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
  };
  std::vector<glm::vec3> sorted;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n && boxes[j].low.x <= boxes[i].high.x; ++j) {
      const Box& p = boxes[i];
      const Box& q = boxes[j];
      if (!(q.low.y <= p.high.y && p.low.y <= q.high.y && q.low.z <= p.high.z && p.low.z <= q.high.z))
        continue;
      const std::size_t a = p.sphere, b = q.sphere;
      // Two spheres whose boxes overlap: does a point of one equal a point of the other?
      sorted.assign(points.begin() + static_cast<std::ptrdiff_t>(b * m),
                    points.begin() + static_cast<std::ptrdiff_t>((b + 1) * m));
      std::sort(sorted.begin(), sorted.end(), less);
      for (std::size_t k = a * m; k < (a + 1) * m; ++k)
        if (std::binary_search(sorted.begin(), sorted.end(), points[k], less))
          return false;
    }
  return true;
}

}  // namespace

ZMesh ZMesh::createPunctaMesh(const ZPuncta& puncta, std::int32_t resolution, const glm::mat4& tfmat)
{
  const auto [zScale, rest] = splitZScale(tfmat);
  const int r = std::max(resolution, 4);
  if (puncta.data.empty())
    return ZMesh();
  const std::size_t n = puncta.data.size();
  std::vector<glm::vec3> centers(n);
  std::vector<float> radii(n);
  std::size_t k = 0;
  for (const ZPunctum& p : puncta.data) {
    centers[k] = glm::vec3(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(zScale * p.z()));
    radii[k] = static_cast<float>(p.radius());
    ++k;
  }

  // One sphere's points and triangles, placed per punctum in parallel: what merging the spheres of
  // the sphere source gives when no two of their points coincide.
  if (const detail::SphereTemplate* sphere = detail::sphereTemplate(r)) {
    const std::size_t m = sphere->points.size();
    const std::size_t t = sphere->indices.size();
    if (n * m <= std::numeric_limits<std::uint32_t>::max()) {
      std::vector<glm::vec3> vertices(n * m), normals(n * m);
      std::vector<std::uint32_t> indices(n * t);
      forEachRowRange(n, true, [&](std::uint64_t k0, std::uint64_t k1) {
        for (std::uint64_t k = k0; k < k1; ++k) {
          detail::placeSphere(*sphere, centers[k], radii[k], vertices.data() + k * m, normals.data() + k * m);
          const auto offset = static_cast<std::uint32_t>(k * m);
          for (std::size_t i = 0; i < t; ++i)
            indices[k * t + i] = sphere->indices[i] + offset;
        }
      });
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

  std::vector<ZMesh> spheres;
  spheres.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    spheres.push_back(sphereMesh(centers[i], radii[i], r, r, 0.0f, 360.0f, 0.0f, 180.0f));
  ZMesh result = merge(spheres);
  result.transform(rest);
  return result;
}

}  // namespace vorn
