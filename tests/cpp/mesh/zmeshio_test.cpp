/*
 * Checks the order of the formats that the mesh registry lists, then saves a small sphere by file
 * extension alone and inspects the files on disk to see which writer was chosen.
 */
#include "img/mesh/zmeshio.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "img/mesh/zmesh.h"

namespace vorn {
namespace {

TEST(ZMeshIO, RegistryListsAndWriterChoice)
{
  const ZMeshIO& io = ZMeshIO::instance();
  // Stops here if the list is too short for the slice of its last three entries below.
  ASSERT_GE(io.readExtensions().size(), 4);
  EXPECT_EQ(io.readExtensions().mid(io.readExtensions().size() - 3), QStringList({"msh", "vtp", "precomputed_mesh"}));
  EXPECT_TRUE(io.readExtensions().contains("obj") && io.readExtensions().contains("stl"));
  EXPECT_TRUE(io.readFilter().startsWith("All Mesh files (*."));
  EXPECT_TRUE(io.readFilter().endsWith(" *.msh *.vtp *.precomputed_mesh)"));
  EXPECT_EQ(io.writeFilters().last(), "Neuroglancer Precomputed (*.precomputed_mesh)");
  EXPECT_EQ(io.writeFilters()[io.writeFilters().size() - 2], "VTK Polydata (*.vtp)");
  EXPECT_EQ(io.writeFormats().back(), "precomputed");
  // Saving with an empty format: binary STL, OBJ without a material file.
  QTemporaryDir dir;
  const ZMesh mesh = ZMesh::sphereMesh({0, 0, 0}, 1, 8, 8, 0, 360, 0, 180);
  mesh.save(QDir(dir.path()).filePath("a.stl"));
  mesh.save(QDir(dir.path()).filePath("a.obj"));
  QFile obj(QDir(dir.path()).filePath("a.obj"));
  ASSERT_TRUE(obj.open(QIODevice::ReadOnly));
  EXPECT_FALSE(obj.readAll().contains("mtllib"));
  EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath("a.mtl")));
  QFile stl(QDir(dir.path()).filePath("a.stl"));
  // Binary STL has an 80-byte header, a 4-byte triangle count and 50 bytes per triangle, so 10
  // triangles would take 584 bytes.
  EXPECT_EQ(stl.size(), 84 + 50 * static_cast<qint64>(mesh.numTriangles()));
  // Extensions and filters are parallel lists, and the word "binary" picks out the wanted STL
  // entry.
  for (qsizetype i = 0; i < io.writeExtensions().size(); ++i) {
    if (io.writeExtensions()[i] == "stl" && io.writeFilters()[i].contains("binary")) {
      EXPECT_EQ(io.writeFilters()[i], "Stereolithography (binary) (*.stl)");
    }
  }
}

}  // namespace
}  // namespace vorn
