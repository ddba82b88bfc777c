// Triangle meshes: vertices with optional per-vertex attributes and an optional index list, read as
// separate triangles, a strip or a fan; their normals and transforms, the conversion to and from
// VTK poly data, the surface meshes of neuron trees and puncta, and the label image of a closed mesh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <QString>

#include "img/core/kelp.h"
#include "img/mesh/zmeshtype.h"
#include "img/puncta/zpunctum.h"

class vtkPolyData;
template <class T>
class vtkSmartPointer;

namespace vorn {

class ZSwc;

class ZMesh
{
public:
  using Type = ZMeshType;

  explicit ZMesh(Type type = Type::TRIANGLES);
  // An empty TRIANGLES mesh, then load(filename).
  explicit ZMesh(const QString& filename);

  Type type() const noexcept { return m_type; }
  void setType(Type type) noexcept { m_type = type; }

  // Each sequence lives in storage of its own that Python views may share: a setter (and load)
  // gives the mesh new storage and leaves the old one to its views.
  const std::vector<glm::vec3>& vertices() const noexcept { return m_vertices.get(); }
  std::vector<glm::vec3>& vertices() noexcept { return m_vertices.get(); }
  void setVertices(std::vector<glm::vec3> v) { m_vertices.replace(std::move(v)); }
  const std::vector<float>& textureCoordinates1D() const noexcept { return m_textureCoordinates1D.get(); }
  std::vector<float>& textureCoordinates1D() noexcept { return m_textureCoordinates1D.get(); }
  void setTextureCoordinates1D(std::vector<float> v) { m_textureCoordinates1D.replace(std::move(v)); }
  const std::vector<glm::vec2>& textureCoordinates2D() const noexcept { return m_textureCoordinates2D.get(); }
  std::vector<glm::vec2>& textureCoordinates2D() noexcept { return m_textureCoordinates2D.get(); }
  void setTextureCoordinates2D(std::vector<glm::vec2> v) { m_textureCoordinates2D.replace(std::move(v)); }
  const std::vector<glm::vec3>& textureCoordinates3D() const noexcept { return m_textureCoordinates3D.get(); }
  std::vector<glm::vec3>& textureCoordinates3D() noexcept { return m_textureCoordinates3D.get(); }
  void setTextureCoordinates3D(std::vector<glm::vec3> v) { m_textureCoordinates3D.replace(std::move(v)); }
  // Empty, or one normal per vertex.
  const std::vector<glm::vec3>& normals() const noexcept { return m_normals.get(); }
  std::vector<glm::vec3>& normals() noexcept { return m_normals.get(); }
  void setNormals(std::vector<glm::vec3> v) { m_normals.replace(std::move(v)); }
  // Red, green, blue, alpha.
  const std::vector<glm::vec4>& colors() const noexcept { return m_colors.get(); }
  std::vector<glm::vec4>& colors() noexcept { return m_colors.get(); }
  void setColors(std::vector<glm::vec4> v) { m_colors.replace(std::move(v)); }
  const std::vector<std::uint32_t>& indices() const noexcept { return m_indices.get(); }
  std::vector<std::uint32_t>& indices() noexcept { return m_indices.get(); }
  void setIndices(std::vector<std::uint32_t> v) { m_indices.replace(std::move(v)); }

  std::shared_ptr<const std::vector<glm::vec3>> verticesStorage() const { return m_vertices.shared(); }
  std::shared_ptr<const std::vector<float>> textureCoordinates1DStorage() const
  {
    return m_textureCoordinates1D.shared();
  }
  std::shared_ptr<const std::vector<glm::vec2>> textureCoordinates2DStorage() const
  {
    return m_textureCoordinates2D.shared();
  }
  std::shared_ptr<const std::vector<glm::vec3>> textureCoordinates3DStorage() const
  {
    return m_textureCoordinates3D.shared();
  }
  std::shared_ptr<const std::vector<glm::vec3>> normalsStorage() const { return m_normals.shared(); }
  std::shared_ptr<const std::vector<glm::vec4>> colorsStorage() const { return m_colors.shared(); }
  std::shared_ptr<const std::vector<std::uint32_t>> indicesStorage() const { return m_indices.shared(); }

  // A copy that shares this mesh's storage (for calls that run while Python code may set new arrays).
  ZMesh snapshot() const;

  // Empties the seven sequences (in new storage); the type stays.
  void clear();
  void swap(ZMesh& other) noexcept;

  // With n elements (the indices, else the vertices): n / 3 for TRIANGLES, n - 2 (0 below 3) for
  // strips and fans.
  std::uint64_t numTriangles() const noexcept;
  // The vertex indices of triangle `index` (a ZException check past numTriangles()).
  glm::uvec3 triangle(std::uint64_t index) const;
  std::vector<glm::uvec3> triangles() const;
  // Throws ZException "Mesh index {} is out of range for {} vertices" for the first index that names
  // no vertex. Every operation that looks vertices up by index calls it first.
  void checkIndices() const;

  // One normal per vertex: the sum of the (unnormalised) face vectors of the triangles using it,
  // scaled to unit length; a vertex that no triangle uses gets NaN.
  void computeNormals();
  // Moves every vertex by tfmat (column-major, divided by w) and recomputes the normals; the exact
  // identity changes nothing.
  void transform(const glm::mat4& tfmat);

  // Reads and writes through ZMeshIO; an empty format is chosen by the file name.
  void load(const QString& filename);
  void save(const QString& filename, const std::string& format = std::string()) const;

  // VTK poly data: float points, the "Normals" point array when there are normals, one polygon per
  // triangle.
  vtkSmartPointer<vtkPolyData> toPolyData() const;
  // A TRIANGLES mesh of the points, the normals (computed when the poly data has none) and the
  // three-point polygons. Throws ZException for a null poly data or one without a point set.
  static ZMesh fromPolyData(vtkPolyData* polyData);

  // A VTK sphere source's surface (angles in degrees).
  static ZMesh sphereMesh(const glm::vec3& center, float radius, int thetaResolution, int phiResolution,
                          float startTheta, float endTheta, float startPhi, float endPhi);
  // A capped tube of 32 sides along the polyline `line`, one radius per position.
  static ZMesh tubeMesh(const std::vector<glm::vec3>& line, const std::vector<float>& radius);
  // The meshes appended in order, exactly coincident points joined (as VTK's append and clean filters
  // join them), in time linear in the points but for a sort.
  static ZMesh merge(const std::vector<ZMesh>& meshes);

  // The soma sphere (first node of somaType), the spheres of every somaType node and the tubes of the
  // branches, z scaled by tfmat's element (2, 2) and then transformed by tfmat with that element 1.
  static void createSwcMesh(const ZSwc& swc, std::int32_t somaType, ZMesh& soma, ZMesh& somaNodes, ZMesh& branches,
                            const glm::mat4& tfmat = glm::mat4(1.0f));
  // One sphere of max(resolution, 4) steps per punctum, scaled and transformed as createSwcMesh.
  static ZMesh createPunctaMesh(const ZPuncta& puncta, std::int32_t resolution,
                                const glm::mat4& tfmat = glm::mat4(1.0f));
  // The same of spheres given as (x, y, z, radius): what a caller holding a lock copies of its puncta.
  static ZMesh createPunctaMesh(const std::vector<glm::dvec4>& spheres, std::int32_t resolution,
                                const glm::mat4& tfmat = glm::mat4(1.0f));

  // An unsigned 8-bit image whose voxel (x, y, z) is 1 when transformPoint(tfmat, (x, y, z)) lies
  // inside a closed part of this mesh transformed by tfmat (parts: triangles joined by shared edges;
  // a voxel inside any part is inside). An invertible affine tfmat keeps what is inside: the mesh is
  // filled by scanlines as it stands, slices in parallel (tolerance unused); other matrices test each
  // part with VTK's enclosed points within `tolerance`. A size of 0 becomes the ceiling of the
  // largest vertex coordinate on its axis (NaN ignored); an empty image when a size stays 0.
  Kelp toLabelImg(std::uint64_t width, std::uint64_t height, std::uint64_t depth,
                  const glm::mat4& tfmat = glm::mat4(1.0f), double tolerance = 1e-6) const;

private:
  Type m_type = Type::TRIANGLES;
  ZSharedStorage<std::vector<glm::vec3>> m_vertices;
  ZSharedStorage<std::vector<float>> m_textureCoordinates1D;
  ZSharedStorage<std::vector<glm::vec2>> m_textureCoordinates2D;
  ZSharedStorage<std::vector<glm::vec3>> m_textureCoordinates3D;
  ZSharedStorage<std::vector<glm::vec3>> m_normals;
  ZSharedStorage<std::vector<glm::vec4>> m_colors;
  ZSharedStorage<std::vector<std::uint32_t>> m_indices;
};

// (x, y, z, 1) multiplied by tfmat (element (r, c) is float 4c + r), divided by w.
glm::vec3 transformPoint(const glm::mat4& tfmat, const glm::vec3& point);

}  // namespace vorn
