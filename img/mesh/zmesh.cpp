#include "img/mesh/zmesh.h"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "img/core/zexception.h"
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
    std::vector<ZMesh> tubes;
    for (std::size_t b = 1; b <= numBranches; ++b) {
      const std::vector<const Node*>& branch = branchLists[b];
      VORN_CHECK(!branch.empty());
      std::size_t start = 0;
      for (std::size_t k = branch.size() - 1; k >= 1; --k)
        if (branch[k]->data.type == somaType) {
          start = k;
          break;
        }
      if (start != 0 && start == branch.size() - 1)
        continue;
      std::vector<glm::vec3> line;
      std::vector<float> radius;
      for (std::size_t k = start; k < branch.size(); ++k) {
        const SwcNode& n = branch[k]->data;
        line.emplace_back(static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(zScale * n.z));
        radius.push_back(static_cast<float>(n.radius));
      }
      tubes.push_back(tubeMesh(line, radius));
    }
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

ZMesh ZMesh::createPunctaMesh(const ZPuncta& puncta, std::int32_t resolution, const glm::mat4& tfmat)
{
  const auto [zScale, rest] = splitZScale(tfmat);
  const int r = std::max(resolution, 4);
  if (puncta.data.empty())
    return ZMesh();
  std::vector<ZMesh> spheres;
  spheres.reserve(puncta.data.size());
  for (const ZPunctum& p : puncta.data)
    spheres.push_back(nodeSphere(p.x(), p.y(), p.z(), p.radius(), zScale, r));
  ZMesh result = merge(spheres);
  result.transform(rest);
  return result;
}

}  // namespace vorn
