// The mesh's VTK side: poly data both ways, the sphere and tube sources (and the sphere template of
// the puncta mesh), the merge, the label image of matrices that are not invertible and affine, and
// the .vtp files. The only source of the library that includes VTK.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <numeric>

#include <fmt/format.h>
#include <QFile>

#include <map>
#include <memory>
#include <mutex>

#include <tbb/parallel_sort.h>
#include <vtkCallbackCommand.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkFloatArray.h>
#include <vtkGenericCell.h>
#include <vtkIdList.h>
#include <vtkIntersectionCounter.h>
#include <vtkMath.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkRandomPool.h>
#include <vtkSelectEnclosedPoints.h>
#include <vtkSmartPointer.h>
#include <vtkSphereSource.h>
#include <vtkStaticCellLocator.h>
#include <vtkTriangleFilter.h>
#include <vtkTubeFilter.h>
#include <vtkXMLPolyDataReader.h>
#include <vtkXMLPolyDataWriter.h>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zparallel.h"
#include "img/core/zsysteminfo.h"
#include "img/mesh/zmesh.h"
#include "img/mesh/zmesh_p.h"
#include "img/mesh/zmeshfilecheck.h"
#include "img/mesh/zmeshio_p.h"
#include "img/mesh/zmeshraster.h"

namespace vorn {

namespace {

template <class T>
vtkSmartPointer<T> make()
{
  return vtkSmartPointer<T>::New();
}

// Collects the error texts an algorithm reports (they are then not printed).
class ErrorCollector
{
public:
  explicit ErrorCollector(vtkObject* object)
  {
    m_callback->SetClientData(this);
    m_callback->SetCallback([](vtkObject*, unsigned long, void* client, void* callData) {
      auto* self = static_cast<ErrorCollector*>(client);
      const char* text = static_cast<const char*>(callData);
      if (!self->m_text.empty())
        self->m_text += "\n";
      self->m_text += text ? std::string(text) : std::string("unknown VTK error");
    });
    object->AddObserver(vtkCommand::ErrorEvent, m_callback);
  }
  bool failed() const { return !m_text.empty(); }
  const std::string& text() const { return m_text; }

private:
  vtkSmartPointer<vtkCallbackCommand> m_callback = make<vtkCallbackCommand>();
  std::string m_text;
};

// The enclosed-points filter with its search structures open to the label image's own loop.
class EnclosedPoints : public vtkSelectEnclosedPoints
{
public:
  static EnclosedPoints* New()
  {
    auto* result = new EnclosedPoints;
    result->InitializeObjectBase();
    return result;
  }
  vtkStaticCellLocator* locator() const { return CellLocator; }
  double* bounds() { return Bounds; }
  double length() const { return Length; }
};

}  // namespace

vtkSmartPointer<vtkPolyData> ZMesh::toPolyData() const
{
  checkIndices();
  const std::vector<glm::vec3>& vertices = ZMesh::vertices();
  auto points = make<vtkPoints>();
  points->SetDataTypeToFloat();
  points->SetNumberOfPoints(static_cast<vtkIdType>(vertices.size()));
  for (std::size_t i = 0; i < vertices.size(); ++i)
    points->SetPoint(static_cast<vtkIdType>(i), vertices[i].x, vertices[i].y, vertices[i].z);

  vtkSmartPointer<vtkFloatArray> normalArray;
  const std::vector<glm::vec3>& normals = ZMesh::normals();
  if (!normals.empty()) {
    VORN_CHECK(normals.size() == vertices.size(), fmt::format("{} {}", normals.size(), vertices.size()));
    normalArray = make<vtkFloatArray>();
    normalArray->SetName("Normals");
    normalArray->SetNumberOfComponents(3);
    normalArray->SetNumberOfTuples(static_cast<vtkIdType>(normals.size()));
    for (std::size_t i = 0; i < normals.size(); ++i)
      normalArray->SetTypedTuple(static_cast<vtkIdType>(i), &normals[i].x);
  }

  const std::uint64_t numTri = numTriangles();
  auto cells = make<vtkCellArray>();
  cells->AllocateExact(static_cast<vtkIdType>(numTri), static_cast<vtkIdType>(3 * numTri));
  for (std::uint64_t i = 0; i < numTri; ++i) {
    const glm::uvec3 t = triangle(i);
    const vtkIdType ids[3] = {t[0], t[1], t[2]};
    cells->InsertNextCell(3, ids);
  }

  auto polyData = make<vtkPolyData>();
  polyData->SetPoints(points);
  if (normalArray)
    polyData->GetPointData()->SetNormals(normalArray);
  polyData->SetPolys(cells);
  return polyData;
}

ZMesh ZMesh::fromPolyData(vtkPolyData* polyData)
{
  VORN_CHECK(polyData);
  vtkPoints* points = polyData->GetPoints();
  VORN_CHECK(points, "poly data without a point set");
  const vtkIdType numPoints = points->GetNumberOfPoints();
  std::vector<glm::vec3> vertices(static_cast<std::size_t>(numPoints));
  for (vtkIdType i = 0; i < numPoints; ++i) {
    double p[3];
    points->GetPoint(i, p);
    vertices[static_cast<std::size_t>(i)] = glm::vec3(p[0], p[1], p[2]);
  }
  std::vector<glm::vec3> normals;
  if (vtkDataArray* n = polyData->GetPointData()->GetNormals()) {
    normals.resize(static_cast<std::size_t>(n->GetNumberOfTuples()));
    for (std::size_t i = 0; i < normals.size(); ++i) {
      double t[3];
      n->GetTuple(static_cast<vtkIdType>(i), t);
      normals[i] = glm::vec3(t[0], t[1], t[2]);
    }
    VORN_CHECK(vertices.size() == normals.size());
  }
  std::vector<std::uint32_t> indices;
  vtkCellArray* polys = polyData->GetPolys();
  const auto numVertices = static_cast<vtkIdType>(vertices.size());
  if (polys != nullptr) {
    indices.reserve(static_cast<std::size_t>(3 * polys->GetNumberOfCells()));
    auto it = vtk::TakeSmartPointer(polys->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
      vtkIdType size = 0;
      const vtkIdType* ids = nullptr;
      it->GetCurrentCell(size, ids);
      if (size != 3)
        continue;
      for (int k = 0; k < 3; ++k) {
        // Checked before the narrowing: a negative or huge id names no vertex.
        if (ids[k] < 0 || ids[k] >= numVertices)
          throw ZException(fmt::format("Mesh index {} is out of range for {} vertices", ids[k], numVertices));
        indices.push_back(static_cast<std::uint32_t>(ids[k]));
      }
    }
  }

  ZMesh mesh(Type::TRIANGLES);
  mesh.setVertices(std::move(vertices));
  mesh.setIndices(std::move(indices));
  if (normals.empty())
    mesh.computeNormals();
  else
    mesh.setNormals(std::move(normals));
  return mesh;
}

ZMesh ZMesh::sphereMesh(const glm::vec3& center, float radius, int thetaResolution, int phiResolution, float startTheta,
                        float endTheta, float startPhi, float endPhi)
{
  auto sphere = make<vtkSphereSource>();
  sphere->SetCenter(center.x, center.y, center.z);
  sphere->SetRadius(radius);
  sphere->SetThetaResolution(thetaResolution);
  sphere->SetPhiResolution(phiResolution);
  sphere->SetStartTheta(startTheta);
  sphere->SetEndTheta(endTheta);
  sphere->SetStartPhi(startPhi);
  sphere->SetEndPhi(endPhi);
  sphere->LatLongTessellationOff();
  sphere->SetOutputPointsPrecision(vtkAlgorithm::SINGLE_PRECISION);
  sphere->Update();
  return fromPolyData(sphere->GetOutput());
}

namespace detail {

void placeSphere(const SphereTemplate& sphere, const glm::vec3& center, float radius, glm::vec3* points,
                 glm::vec3* normals)
{
  // The source's arithmetic, in its order: (R sin phi) cos theta, ..., plus the centre, in double.
  const double cx = center.x, cy = center.y, cz = center.z, r = radius;
  for (std::size_t k = 0; k < sphere.points.size(); ++k) {
    const SphereTemplate::Point& p = sphere.points[k];
    if (p.pole != 0) {
      points[k] = glm::vec3(cx, cy, cz + p.pole * r);
      normals[k] = glm::vec3(0.0f, 0.0f, static_cast<float>(p.pole));
      continue;
    }
    const double ring = r * p.sinPhi;
    double n[3] = {ring * p.cosTheta, ring * p.sinTheta, r * p.cosPhi};
    points[k] = glm::vec3(n[0] + cx, n[1] + cy, n[2] + cz);
    double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (norm == 0.0)
      norm = 1.0;
    normals[k] = glm::vec3(n[0] / norm, n[1] / norm, n[2] / norm);
  }
}

namespace {

std::unique_ptr<SphereTemplate> makeSphereTemplate(int resolution)
{
  // The source's points: the poles, then longitude by longitude its latitudes.
  auto sphere = std::make_unique<SphereTemplate>();
  std::vector<SphereTemplate::Point> source;
  source.push_back({1});
  source.push_back({-1});
  const double startTheta = 0.0 * (vtkMath::Pi() / 180.0), endTheta = 360.0 * (vtkMath::Pi() / 180.0);
  const double startPhi = 0.0 * (vtkMath::Pi() / 180.0), endPhi = 180.0 * (vtkMath::Pi() / 180.0);
  const double deltaPhi = (endPhi - startPhi) / (resolution - 1);
  const double deltaTheta = (endTheta - startTheta) / resolution;
  for (int i = 0; i < resolution; ++i) {
    const double theta = startTheta + i * deltaTheta;
    for (int j = 1; j < resolution - 1; ++j) {
      const double phi = startPhi + j * deltaPhi;
      source.push_back({0, std::sin(phi), std::cos(phi), std::cos(theta), std::sin(theta)});
    }
  }
  // The source's triangles, renumbered in order of first use as the merge's cleaning numbers them.
  const ZMesh probe = ZMesh::sphereMesh({0, 0, 0}, 1, resolution, resolution, 0, 360, 0, 180);
  if (probe.vertices().size() != source.size())
    return nullptr;
  std::vector<std::int64_t> renumbered(source.size(), -1);
  for (const std::uint32_t i : probe.indices()) {
    if (renumbered[i] < 0) {
      renumbered[i] = static_cast<std::int64_t>(sphere->points.size());
      sphere->points.push_back(source[i]);
    }
    sphere->indices.push_back(static_cast<std::uint32_t>(renumbered[i]));
  }
  // The check: a probe sphere from the source, through the merge, equals the template's.
  const glm::vec3 center(3.25f, -1.5f, 7.125f);
  const float radius = 2.7f;
  const ZMesh merged = ZMesh::merge({ZMesh::sphereMesh(center, radius, resolution, resolution, 0, 360, 0, 180)});
  std::vector<glm::vec3> points(sphere->points.size()), normals(sphere->points.size());
  placeSphere(*sphere, center, radius, points.data(), normals.data());
  if (merged.vertices() != points || merged.normals() != normals || merged.indices() != sphere->indices)
    return nullptr;
  return sphere;
}

}  // namespace

const SphereTemplate* sphereTemplate(int resolution)
{
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<SphereTemplate>> made;
  const std::lock_guard lock(mutex);
  auto it = made.find(resolution);
  if (it == made.end())
    it = made.emplace(resolution, makeSphereTemplate(resolution)).first;
  return it->second.get();
}

}  // namespace detail

ZMesh ZMesh::tubeMesh(const std::vector<glm::vec3>& line, const std::vector<float>& radius)
{
  VORN_CHECK(line.size() == radius.size());
  auto points = make<vtkPoints>();
  points->SetDataTypeToFloat();
  points->SetNumberOfPoints(static_cast<vtkIdType>(line.size()));
  for (std::size_t i = 0; i < line.size(); ++i)
    points->SetPoint(static_cast<vtkIdType>(i), line[i].x, line[i].y, line[i].z);
  auto lines = make<vtkCellArray>();
  lines->InsertNextCell(static_cast<vtkIdType>(line.size()));
  for (std::size_t i = 0; i < line.size(); ++i)
    lines->InsertCellPoint(static_cast<vtkIdType>(i));
  auto radii = make<vtkFloatArray>();
  radii->SetName("TubeRadius");
  radii->SetNumberOfTuples(static_cast<vtkIdType>(radius.size()));
  for (std::size_t i = 0; i < radius.size(); ++i)
    radii->SetValue(static_cast<vtkIdType>(i), radius[i]);

  auto polyData = make<vtkPolyData>();
  polyData->SetPoints(points);
  polyData->SetLines(lines);
  polyData->GetPointData()->AddArray(radii);
  polyData->GetPointData()->SetActiveScalars("TubeRadius");

  auto tube = make<vtkTubeFilter>();
  tube->SetInputData(polyData);
  tube->SetNumberOfSides(32);
  tube->CappingOn();
  tube->SidesShareVerticesOn();
  tube->SetVaryRadiusToVaryRadiusByAbsoluteScalar();
  auto triangles = make<vtkTriangleFilter>();
  triangles->SetInputConnection(tube->GetOutputPort());
  triangles->Update();
  return fromPolyData(triangles->GetOutput());
}

ZMesh ZMesh::merge(const std::vector<ZMesh>& meshes)
{
  if (meshes.empty())
    return ZMesh(Type::TRIANGLES);
  // What appending the meshes' poly data and cleaning the result with VTK's defaults gives, in one
  // linear pass (the append filter's cost grows with the square of its inputs, the cleaning's point
  // buckets fill up along long thin meshes): points exactly equal (-0 equal to 0, NaN to nothing)
  // are one point, numbered in order of first use by the triangles and keeping the first one's
  // normal; points no triangle uses are left out; a triangle that loses a corner so is left out.
  // The normals are kept only when every mesh has them.
  bool withNormals = true;
  for (const ZMesh& mesh : meshes) {
    mesh.checkIndices();
    if (!mesh.normals().empty())
      VORN_CHECK(mesh.normals().size() == mesh.vertices().size(),
                 fmt::format("{} {}", mesh.normals().size(), mesh.vertices().size()));
    withNormals = withNormals && !mesh.normals().empty();
  }
  // Every mesh's points in order of first use by its triangles; equal points are then found by
  // sorting (cache-friendly where a hash table of millions of points is not).
  struct Use
  {
    std::uint32_t mesh;
    std::uint32_t point;
  };
  std::vector<Use> uses;
  std::vector<std::vector<std::uint64_t>> useOf(meshes.size());
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    const ZMesh& mesh = meshes[m];
    useOf[m].assign(mesh.vertices().size(), ~std::uint64_t(0));
    const std::uint64_t n = mesh.numTriangles();
    for (std::uint64_t i = 0; i < n; ++i) {
      const glm::uvec3 t = mesh.triangle(i);
      for (int k = 0; k < 3; ++k)
        if (useOf[m][t[k]] == ~std::uint64_t(0)) {
          useOf[m][t[k]] = uses.size();
          uses.push_back({static_cast<std::uint32_t>(m), t[k]});
        }
    }
  }
  if (uses.size() > std::numeric_limits<std::uint32_t>::max())
    throw ZException("Too many vertices in a merged mesh");
  auto pointOf = [&](std::uint64_t u) { return meshes[uses[u].mesh].vertices()[uses[u].point]; };
  std::vector<std::uint64_t> order(uses.size());
  std::iota(order.begin(), order.end(), std::uint64_t(0));
  // By coordinates (-0 as 0), then by first use; NaN points sort apart, each its own.
  auto less = [&](std::uint64_t a, std::uint64_t b) {
    const glm::vec3 p = pointOf(a), q = pointOf(b);
    const bool nanP = std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);
    const bool nanQ = std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z);
    if (nanP || nanQ)
      return nanP != nanQ ? nanQ : a < b;
    for (int k = 0; k < 3; ++k)
      if (p[k] != q[k])
        return p[k] < q[k];
    return a < b;
  };
  tbb::parallel_sort(order.begin(), order.end(), less);
  std::vector<std::uint64_t> first(uses.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool same = i > 0 && pointOf(order[i]) == pointOf(order[i - 1]) && !std::isnan(pointOf(order[i]).x) &&
                      !std::isnan(pointOf(order[i]).y) && !std::isnan(pointOf(order[i]).z);
    first[order[i]] = same ? first[order[i - 1]] : order[i];
  }
  std::vector<std::uint32_t> id(uses.size());
  std::vector<glm::vec3> vertices, normals;
  for (std::uint64_t u = 0; u < uses.size(); ++u) {
    if (first[u] == u) {
      id[u] = static_cast<std::uint32_t>(vertices.size());
      vertices.push_back(pointOf(u));
      if (withNormals)
        normals.push_back(meshes[uses[u].mesh].normals()[uses[u].point]);
    } else {
      id[u] = id[first[u]];
    }
  }
  std::vector<std::uint32_t> indices;
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    const ZMesh& mesh = meshes[m];
    const std::uint64_t n = mesh.numTriangles();
    for (std::uint64_t i = 0; i < n; ++i) {
      const glm::uvec3 t = mesh.triangle(i);
      const std::uint32_t c0 = id[useOf[m][t[0]]], c1 = id[useOf[m][t[1]]], c2 = id[useOf[m][t[2]]];
      // A triangle that lost a corner to the joining is no triangle any more.
      if (c0 != c1 && c1 != c2 && c2 != c0)
        indices.insert(indices.end(), {c0, c1, c2});
    }
  }
  ZMesh result(Type::TRIANGLES);
  result.setVertices(std::move(vertices));
  result.setIndices(std::move(indices));
  if (withNormals)
    result.setNormals(std::move(normals));
  else
    result.computeNormals();
  return result;
}

Kelp ZMesh::toLabelImg(std::uint64_t width, std::uint64_t height, std::uint64_t depth, const glm::mat4& tfmat,
                       double tolerance) const
{
  // The largest coordinates, NaN ignored (a NaN vertex would otherwise decide nothing or everything).
  double maxCoord[3] = {-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                        -std::numeric_limits<double>::max()};
  for (const glm::vec3& v : vertices())
    for (int a = 0; a < 3; ++a)
      if (!std::isnan(v[a]))
        maxCoord[a] = std::max(maxCoord[a], static_cast<double>(v[a]));
  std::uint64_t* sizes[3] = {&width, &height, &depth};
  for (int a = 0; a < 3; ++a)
    if (*sizes[a] == 0) {
      const double c = std::ceil(maxCoord[a]);
      if (c >= 18446744073709551616.0)
        throw ZException(fmt::format("Can not make a label image: the mesh reaches {} on axis {}", maxCoord[a], a));
      *sizes[a] = c > 0 ? static_cast<std::uint64_t>(c) : 0;
    }
  if (width == 0 || height == 0 || depth == 0)
    return Kelp();

  // The image, and the random directions of the rays (as many as the VTK filter would draw, up to a
  // bound), must fit in memory before anything is allocated.
  std::uint64_t numVoxels = 0;
  const bool overflow =
    __builtin_mul_overflow(width, height, &numVoxels) || __builtin_mul_overflow(numVoxels, depth, &numVoxels);
  constexpr std::uint64_t kMaxPoolSize = std::uint64_t(1) << 22;
  const std::uint64_t poolSize = std::clamp<std::uint64_t>(numVoxels, 1500, kMaxPoolSize);
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  if (overflow || (limit != 0 && numVoxels > limit - std::min(limit, poolSize * sizeof(double))))
    throw ZException(
      fmt::format("Can not allocate memory for a label image of {} x {} x {} voxels", width, height, depth));

  checkIndices();
  Kelp result(KelpInfo(width, height, depth, 1, 1, 1, VoxelFormat::Unsigned));
  std::uint8_t* out = result.data(0);

  // An invertible affine matrix moves the points and the surface alike and keeps what is inside:
  // the voxel grid is filled from the mesh as it stands, by scanlines.
  const bool affine = tfmat[0][3] == 0.0f && tfmat[1][3] == 0.0f && tfmat[2][3] == 0.0f && tfmat[3][3] == 1.0f;
  if (affine && glm::determinant(glm::dmat3(glm::mat3(tfmat))) != 0.0) {
    rasterizeMeshParts(*this, width, height, depth, out);
    return result;
  }

  // Other matrices: each part's transformed surface tests every transformed voxel position with the
  // enclosed-points filter's own test (run over z planes, so no list of points is ever built); a
  // voxel is inside when it is inside any part.
  std::uint32_t numParts = 0;
  const std::vector<std::uint32_t> parts = meshParts(*this, numParts);
  const std::vector<glm::uvec3> triangles = ZMesh::triangles();
  std::vector<std::vector<std::uint32_t>> partIndices(numParts);
  for (std::size_t t = 0; t < triangles.size(); ++t)
    partIndices[parts[t]].insert(partIndices[parts[t]].end(), {triangles[t][0], triangles[t][1], triangles[t][2]});
  auto pool = make<vtkRandomPool>();
  pool->SetSize(static_cast<vtkIdType>(poolSize));
  pool->GeneratePool();
  const std::uint64_t planeSize = width * height;
  for (std::vector<std::uint32_t>& indices : partIndices) {
    ZMesh copy(Type::TRIANGLES);
    copy.setVertices(vertices());
    copy.setIndices(std::move(indices));
    copy.transform(tfmat);
    const vtkSmartPointer<vtkPolyData> surface = copy.toPolyData();
    auto enclosed = vtk::TakeSmartPointer(EnclosedPoints::New());
    enclosed->SetTolerance(tolerance);
    enclosed->Initialize(surface);
    const double tol = enclosed->GetTolerance();
    forEachRowRange(depth, true, [&](std::uint64_t z0, std::uint64_t z1) {
      auto cellIds = make<vtkIdList>();
      cellIds->Allocate(512);
      auto cell = make<vtkGenericCell>();
      vtkIntersectionCounter counter(0.0001, enclosed->length());
      for (std::uint64_t z = z0; z < z1; ++z)
        for (std::uint64_t y = 0; y < height; ++y)
          for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint64_t i = z * planeSize + y * width + x;
            if (out[i] != 0)
              continue;
            const glm::vec3 p =
              transformPoint(tfmat, glm::vec3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
            double point[3] = {p.x, p.y, p.z};
            out[i] = vtkSelectEnclosedPoints::IsInsideSurface(point, surface, enclosed->bounds(), enclosed->length(),
                                                              tol, enclosed->locator(), cellIds, cell, counter, pool,
                                                              static_cast<vtkIdType>(i))
                       ? 1
                       : 0;
          }
    });
    enclosed->Complete();
  }
  return result;
}

namespace detail {

void readVtp(const QString& filename, ZMesh& mesh)
{
  // The reader parses the bytes the check saw, from memory.
  const FileBytes bytes(filename);
  checkVtpFile(bytes.view());
  auto reader = make<vtkXMLPolyDataReader>();
  const ErrorCollector errors(reader);
  reader->ReadFromInputStringOn();
  reader->SetInputString(std::string(bytes.view()));
  reader->Update();
  if (errors.failed())
    throw ZException(errors.text());
  vtkPolyData* output = reader->GetOutput();
  if (output == nullptr || output->GetPoints() == nullptr)
    throw ZException("Not a VTK poly data file");
  ZMesh loaded = ZMesh::fromPolyData(output);
  mesh.swap(loaded);
}

void writeVtp(const ZMesh& mesh, const QString& filename)
{
  // Written to memory, then committed as every file here: a full disk is an error of ours, not the
  // writer's.
  const vtkSmartPointer<vtkPolyData> polyData = mesh.toPolyData();
  auto writer = make<vtkXMLPolyDataWriter>();
  const ErrorCollector errors(writer);
  writer->WriteToOutputStringOn();
  writer->SetInputData(polyData);
  writer->SetDataModeToBinary();
  writer->SetCompressorTypeToZLib();
  const int ok = writer->Write();
  if (!ok || errors.failed() || writer->GetErrorCode() != 0)
    throw ZException(errors.failed() ? errors.text() : std::string("VTK poly data writer failed"));
  writeFileBytes(filename, writer->GetOutputString());
}

}  // namespace detail

}  // namespace vorn
