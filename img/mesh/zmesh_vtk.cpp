// The mesh's VTK side: poly data both ways, the sphere and tube sources, the merge, the label image
// of the enclosed points and the .vtp files. The only source of the library that includes VTK.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <QFile>

#include <vtkAppendPolyData.h>
#include <vtkCallbackCommand.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkCleanPolyData.h>
#include <vtkFloatArray.h>
#include <vtkGenericCell.h>
#include <vtkIdList.h>
#include <vtkIntersectionCounter.h>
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
#include "img/mesh/zmeshfilecheck.h"
#include "img/mesh/zmeshio_p.h"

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
  auto append = make<vtkAppendPolyData>();
  for (const ZMesh& mesh : meshes)
    append->AddInputData(mesh.toPolyData());
  auto clean = make<vtkCleanPolyData>();
  clean->SetInputConnection(append->GetOutputPort());
  clean->Update();
  return fromPolyData(clean->GetOutput());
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

  ZMesh copy(*this);
  copy.transform(tfmat);
  const vtkSmartPointer<vtkPolyData> surface = copy.toPolyData();

  Kelp result(KelpInfo(width, height, depth, 1, 1, 1, VoxelFormat::Unsigned));
  std::uint8_t* out = result.data(0);

  // One filter object holds the surface's bounds, length and cell locator exactly as its own run
  // would build them; the test of each point is the filter's thread-safe one, run over z planes, so
  // no list of points is ever built.
  auto enclosed = vtk::TakeSmartPointer(EnclosedPoints::New());
  enclosed->SetTolerance(tolerance);
  enclosed->Initialize(surface);
  const double tol = enclosed->GetTolerance();
  auto pool = make<vtkRandomPool>();
  pool->SetSize(static_cast<vtkIdType>(poolSize));
  pool->GeneratePool();
  const std::uint64_t planeSize = width * height;
  forEachRowRange(depth, true, [&](std::uint64_t z0, std::uint64_t z1) {
    auto cellIds = make<vtkIdList>();
    cellIds->Allocate(512);
    auto cell = make<vtkGenericCell>();
    vtkIntersectionCounter counter(0.0001, enclosed->length());
    for (std::uint64_t z = z0; z < z1; ++z)
      for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
          const std::uint64_t i = z * planeSize + y * width + x;
          const glm::vec3 p =
            transformPoint(tfmat, glm::vec3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
          double point[3] = {p.x, p.y, p.z};
          out[i] = vtkSelectEnclosedPoints::IsInsideSurface(point, surface, enclosed->bounds(), enclosed->length(), tol,
                                                            enclosed->locator(), cellIds, cell, counter, pool,
                                                            static_cast<vtkIdType>(i))
                     ? 1
                     : 0;
        }
  });
  enclosed->Complete();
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
