#include "img/mesh/zmeshraster.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "img/mesh/zmesh.h"

namespace vorn {
namespace {

// An axis-aligned box from lo to hi as 12 outward triangles, its corners numbered from `base`.
void addBox(std::vector<glm::vec3>& vertices, std::vector<std::uint32_t>& indices, glm::vec3 lo, glm::vec3 hi)
{
  const auto base = static_cast<std::uint32_t>(vertices.size());
  for (int k = 0; k < 8; ++k)
    vertices.emplace_back(k & 1 ? hi.x : lo.x, k & 2 ? hi.y : lo.y, k & 4 ? hi.z : lo.z);
  // clang-format off
  const std::uint32_t faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                      {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  // clang-format on
  for (const auto& f : faces)
    for (const std::uint32_t c : f)
      indices.push_back(base + c);
}

TEST(ZMeshRaster, PartsAreJoinedByEdgesNotByVertices)
{
  std::vector<glm::vec3> vertices;
  std::vector<std::uint32_t> indices;
  addBox(vertices, indices, {0, 0, 0}, {1, 1, 1});
  addBox(vertices, indices, {2, 0, 0}, {3, 1, 1});
  // A third triangle fan touching the first box only at its corner 7 (1, 1, 1).
  vertices.emplace_back(5, 5, 5);
  vertices.emplace_back(6, 5, 5);
  indices.insert(indices.end(), {7, 16, 17});
  ZMesh mesh;
  mesh.setVertices(vertices);
  mesh.setIndices(indices);
  std::uint32_t numParts = 0;
  const std::vector<std::uint32_t> parts = meshParts(mesh, numParts);
  EXPECT_EQ(numParts, 3u);
  ASSERT_EQ(parts.size(), 25u);
  for (std::size_t t = 0; t < 12; ++t) {
    EXPECT_EQ(parts[t], 0u);
    EXPECT_EQ(parts[12 + t], 1u);
  }
  EXPECT_EQ(parts[24], 2u);
}

TEST(ZMeshRaster, OverlappingBoxesFillTheirUnionAndCornersOnPlanesCountOnce)
{
  // Two boxes overlapping in x 3..5; faces on voxel planes (x = 1, y = 1, z = 1) and off them.
  std::vector<glm::vec3> vertices;
  std::vector<std::uint32_t> indices;
  addBox(vertices, indices, {1, 1, 1}, {5, 3.5f, 2.5f});
  addBox(vertices, indices, {3, 1.5f, 0.5f}, {7.5f, 4, 3});
  ZMesh mesh;
  mesh.setVertices(vertices);
  mesh.setIndices(indices);
  const std::uint64_t w = 9, h = 5, d = 4;
  std::vector<std::uint8_t> out(w * h * d, 0);
  rasterizeMeshParts(mesh, w, h, d, out.data());
  auto inBox = [](glm::vec3 p, glm::vec3 lo, glm::vec3 hi) {
    // A corner on a slice or row plane counts as above it: lo < p <= hi across slices and rows,
    // lo <= p <= hi along a row.
    return p.x >= lo.x && p.x <= hi.x && p.y > lo.y && p.y <= hi.y && p.z > lo.z && p.z <= hi.z;
  };
  for (std::uint64_t z = 0; z < d; ++z)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        const glm::vec3 p(x, y, z);
        const bool inside = inBox(p, {1, 1, 1}, {5, 3.5f, 2.5f}) || inBox(p, {3, 1.5f, 0.5f}, {7.5f, 4, 3});
        SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
        EXPECT_EQ(out[(z * h + y) * w + x], inside ? 1 : 0);
      }
}

}  // namespace
}  // namespace vorn
