/*
 * Checks ZMesh on tiny hand-made meshes whose results can be worked out on paper: transforms,
 * computed normals, refused input, copying and swapping, and the meshing of an SWC tree. The first
 * tests build their meshes through one helper and read the arrays back. The SWC test writes a
 * small tree to a temporary folder, loads it and compares the generated branches with tubes
 * assembled by hand from the same node positions and radii.
 */
#include "img/mesh/zmesh.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

#include "img/tree/zswc.h"
#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::HasSubstr;

// Leaves normals and colors unset, so a test that needs them sets or computes them itself.
ZMesh meshOf(std::vector<glm::vec3> vertices, std::vector<std::uint32_t> indices = {},
             ZMeshType type = ZMeshType::TRIANGLES)
{
  ZMesh mesh(type);
  mesh.setVertices(std::move(vertices));
  mesh.setIndices(std::move(indices));
  return mesh;
}

TEST(ZMesh, TransformOfTheIdentityChangesNothingAndAnyOtherRecomputesNormals)
{
  ZMesh mesh = meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
  // One normal for three vertices: had the identity transform recomputed normals, the count would
  // become 3, so a count of 1 shows that they were left alone.
  mesh.setNormals({{5, 5, 5}});  // mismatched on purpose
  mesh.transform(glm::mat4(1.0f));
  EXPECT_EQ(mesh.normals().size(), 1u);
  EXPECT_EQ(mesh.vertices()[1], glm::vec3(1, 0, 0));

  glm::mat4 m(1.0f);
  m[3] = glm::vec4(1, 2, 3, 1);  // translation (floats 12 to 14)
  // glm indexes by column first, so this is the x coefficient of w. Vertex (1, 0, 0) becomes (2,
  // 2, 3, 2), and dividing by w = 2 gives (1, 1, 1.5).
  m[0][3] = 1.0f;                // perspective row: w = x + 1
  mesh.transform(m);
  EXPECT_EQ(mesh.vertices()[0], glm::vec3(1, 2, 3));
  EXPECT_EQ(mesh.vertices()[1], glm::vec3(1, 1, 1.5));
  ASSERT_EQ(mesh.normals().size(), 3u);
  EXPECT_EQ(transformPoint(m, {1, 0, 0}), glm::vec3(1, 1, 1.5));
}

TEST(ZMesh, NormalsOfUnusedVerticesAreNaNAndBadIndicesAreRefused)
{
  // The fourth vertex belongs to no triangle, so it has no face to take a normal from.
  ZMesh mesh = meshOf({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {7, 7, 7}}, {0, 1, 2});
  mesh.computeNormals();
  EXPECT_EQ(mesh.normals()[0], glm::vec3(0, 0, 1));
  EXPECT_TRUE(std::isnan(mesh.normals()[3].x));

  ZMesh bad = meshOf({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {0, 1, 3});
  EXPECT_EQ(messageOf([&] { bad.computeNormals(); }), "Mesh index 3 is out of range for 3 vertices");
  // mat4(2) also has w = 2, so the division leaves every point in place. It still differs from the
  // identity, so normals are recomputed and the bad index is reached.
  EXPECT_EQ(messageOf([&] { bad.transform(glm::mat4(2.0f)); }), "Mesh index 3 is out of range for 3 vertices");
  // Three indices make one triangle, so 1 is the first index past the end.
  EXPECT_THAT(messageOf([&] { bad.triangle(1); }), HasSubstr("Check failed: index < numTriangles() "));
  EXPECT_THAT(messageOf([&] {
                ZMesh::tubeMesh({{0, 0, 0}, {1, 0, 0}}, {1.0f});
              }),
              HasSubstr("Check failed: line.size() == radius.size() "));
  EXPECT_THAT(messageOf([] { ZMesh::fromPolyData(nullptr); }), HasSubstr("Check failed: polyData "));
}

TEST(ZMesh, CopiesAreDeepSnapshotsShareAndSwapExchangesEverything)
{
  ZMesh a = meshOf({{1, 2, 3}}, {0}, ZMeshType::TRIANGLE_FAN);
  a.setColors({{1, 0, 0, 1}});
  const ZMesh copy(a);
  const ZMesh snap = a.snapshot();
  // Storage addresses tell a deep copy from a shared one, which equal values could not.
  EXPECT_NE(copy.vertices().data(), a.vertices().data());
  EXPECT_EQ(snap.vertices().data(), a.vertices().data());
  ZMesh b;
  b.swap(a);
  EXPECT_EQ(b.type(), ZMeshType::TRIANGLE_FAN);
  EXPECT_EQ(b.colors().size(), 1u);
  EXPECT_TRUE(a.vertices().empty());
  // Clearing empties the arrays but keeps the mesh type.
  b.clear();
  EXPECT_EQ(b.type(), ZMeshType::TRIANGLE_FAN);
  EXPECT_TRUE(b.colors().empty() && b.indices().empty());
  EXPECT_EQ(snap.vertices().size(), 1u);  // the snapshot keeps the storage it shared
}

// A root (type 2) above a soma node with three children; node 4 continues into 5, node 6 branches.
ZSwc exampleTree(const QString& folder)
{
  const QString path = QDir(folder).filePath("t.swc");
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  // Columns are id, type, x, y, z, radius and parent id: the second row is node 2, of type 1, at
  // (10, 0, 0) with radius 4, below node 1.
  file.write("1 2 0 0 0 1 -1\n2 1 10 0 0 4 1\n3 3 20 0 0 1 2\n4 3 10 10 0 1 2\n5 3 10 20 1 1 4\n"
             "6 3 10 -10 0 1 2\n7 3 15 -20 0 0.5 6\n8 3 5 -20 0 0.5 6\n");
  file.close();
  return ZSwc(path);
}

TEST(ZMesh, SwcMeshesMeshTheBranchesFromTheSomaOn)
{
  QTemporaryDir dir;
  const ZSwc swc = exampleTree(dir.path());
  ZMesh soma, somaNodes, branches;
  ZMesh::createSwcMesh(swc, 1, soma, somaNodes, branches);
  // Node 2 is the only one of type 1, so both soma meshes hold the 962 vertices of a single
  // sphere.
  EXPECT_EQ(soma.vertices().size(), 32u * 30u + 2u);
  EXPECT_EQ(somaNodes.vertices().size(), soma.vertices().size());
  // The branches 2-3, 2-4-5, 2-6, 6-7 and 6-8 as tubes of 32 sides; the branch from the root ends at
  // the soma and is not meshed. Joined at their shared ends (the caps of different radii stay apart).
  std::vector<ZMesh> tubes;
  // The order of the lines matters, because the merged vertices and indices are compared element
  // by element.
  for (const std::vector<glm::vec3>& line : std::vector<std::vector<glm::vec3>>{{{10, 0, 0}, {20, 0, 0}},
                                                                                {{10, 0, 0}, {10, 10, 0}, {10, 20, 1}},
                                                                                {{10, 0, 0}, {10, -10, 0}},
                                                                                {{10, -10, 0}, {15, -20, 0}},
                                                                                {{10, -10, 0}, {5, -20, 0}}}) {
    std::vector<float> radius(line.size(), 1.0f);
    // A line starts either at the soma, radius 4, or at node 6, radius 1. Of the later points,
    // those with y = -20 are nodes 7 and 8, radius 0.5.
    radius[0] = line[0] == glm::vec3(10, 0, 0) ? 4.0f : 1.0f;
    for (std::size_t k = 1; k < line.size(); ++k)
      radius[k] = line[k].y == -20 ? 0.5f : 1.0f;
    tubes.push_back(ZMesh::tubeMesh(line, radius));
  }
  const ZMesh expected = ZMesh::merge(tubes);
  EXPECT_EQ(branches.vertices(), expected.vertices());
  EXPECT_EQ(branches.indices(), expected.indices());

  // The z scale comes from element (2, 2); the rest of the matrix is applied afterwards.
  glm::mat4 m(1.0f);
  // The scale moves the soma's centre but does not stretch its sphere: centre 0 * 2, radius 4,
  // then a shift of 5 gives z from 1 to 9. Scaling the finished sphere would give -3 to 13.
  m[2][2] = 2.0f;
  m[3] = glm::vec4(0, 0, 5, 1);
  ZMesh::createSwcMesh(swc, 1, soma, somaNodes, branches, m);
  float minZ = 1e9f, maxZ = -1e9f;
  for (const glm::vec3& v : soma.vertices()) {
    minZ = std::min(minZ, v.z);
    maxZ = std::max(maxZ, v.z);
  }
  EXPECT_FLOAT_EQ(minZ, 1.0f);
  EXPECT_FLOAT_EQ(maxZ, 9.0f);

  // No node has type 9, so both soma meshes end up empty although they held the previous result,
  // while the branches are still meshed.
  ZMesh::createSwcMesh(swc, 9, soma, somaNodes, branches);
  EXPECT_TRUE(soma.vertices().empty() && somaNodes.vertices().empty());
  EXPECT_FALSE(branches.vertices().empty());
}

}  // namespace
}  // namespace vorn
