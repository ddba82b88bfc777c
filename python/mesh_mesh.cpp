// Mesh bindings: ZMeshType and ZMesh. Arrays read from a mesh are read-only views that keep the
// mesh array they show alive; setters and load give the mesh new arrays, so a view never dangles.
// File calls, the builders and the label image run without the interpreter lock on snapshots.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <glm/glm.hpp>
#include <pybind11/numpy.h>

#include "python/bindings.h"
#include "python/unlocked.h"
#include "img/core/zexception.h"
#include "img/mesh/zmesh.h"
#include "img/tree/zswc.h"

namespace pybind11::detail {

// A 4 x 4 transform as a float32 array of shape (4, 4) whose a[i, j] is row i, column j.
template <>
struct type_caster<glm::mat4>
{
  PYBIND11_TYPE_CASTER(glm::mat4, const_name("numpy.ndarray[numpy.float32[4, 4]]"));

  bool load(handle src, bool convert)
  {
    using Array = array_t<float, array::c_style | array::forcecast>;
    if (!convert && !(isinstance<array>(src) && reinterpret_borrow<array>(src).dtype().is(dtype::of<float>())))
      return false;
    Array a = Array::ensure(src);
    if (!a) {
      PyErr_Clear();
      return false;
    }
    if (a.ndim() != 2 || a.shape(0) != 4 || a.shape(1) != 4)
      return false;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        value[j][i] = a.at(i, j);
    return true;
  }

  static handle cast(const glm::mat4& m, return_value_policy, handle)
  {
    array_t<float> a({4, 4});
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        a.mutable_at(i, j) = m[j][i];
    return a.release();
  }
};

}  // namespace pybind11::detail

namespace vorn::python {

namespace {

// A read-only array of `cols` columns (0: one dimension) over a mesh array, or None when it is empty.
template <class T>
py::object meshArray(const std::shared_ptr<const std::vector<T>>& storage, py::dtype dtype, py::ssize_t cols)
{
  if (storage->empty())
    return py::none();
  auto* owner = new std::shared_ptr<const std::vector<T>>(storage);
  py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<const std::vector<T>>*>(p); });
  const auto rows = static_cast<py::ssize_t>(storage->size());
  const py::ssize_t item = dtype.itemsize();
  void* data = const_cast<T*>(storage->data());
  py::array result = cols == 0 ? py::array(dtype, {rows}, {item}, data, base)
                               : py::array(dtype, {rows, cols}, {item * cols, item}, data, base);
  result.attr("setflags")(py::arg("write") = false);
  return result;
}

// The rows of `value` as a new mesh array of elements of `cols` scalars (0: one dimension).
template <class T, class Scalar>
std::vector<T> arrayRows(const py::object& value, const char* name, py::ssize_t cols)
{
  // Arrays of other devices announce themselves through DLPack.
  if (py::hasattr(value, "__dlpack_device__")) {
    const py::tuple device = value.attr("__dlpack_device__")();
    const int type = device[0].cast<int>();
    if (type != 1 && type != 3)  // kDLCPU, kDLCUDAHost
      throw ZException(fmt::format("{} ndarray must be CPU-backed", name));
  }
  using Array = py::array_t<Scalar, py::array::forcecast>;
  Array a = Array::ensure(value);
  if (!a)
    throw py::error_already_set();
  if (cols == 0 ? a.ndim() != 1 : (a.ndim() != 2 || a.shape(1) != cols))
    throw ZException(cols == 0 ? std::string("input array shape does not match output")
                               : fmt::format("input array shape does not match output glm::vec{}", cols));
  const auto rows = static_cast<std::size_t>(a.shape(0));
  std::vector<T> result(rows);
  auto* out = reinterpret_cast<Scalar*>(result.data());
  const std::size_t width = cols == 0 ? 1 : static_cast<std::size_t>(cols);
  const bool contiguous = (a.flags() & py::array::c_style) != 0;
  if (contiguous && rows > 0) {
    std::memcpy(out, a.data(), rows * width * sizeof(Scalar));
  } else {
    const auto* base = reinterpret_cast<const char*>(a.data());
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < width; ++c)
        out[r * width + c] =
          *reinterpret_cast<const Scalar*>(base + static_cast<py::ssize_t>(r) * a.strides(0) +
                                           (cols == 0 ? 0 : static_cast<py::ssize_t>(c) * a.strides(1)));
  }
  return result;
}

template <class Scalar>
using OptionalArray = TypedObject<
  std::conditional_t<std::is_same_v<Scalar, float>, types::OptionalFloat32Array, types::OptionalUInt32Array>>;

template <class T, class Scalar, class Getter, class Setter>
void defArray(py::class_<ZMesh>& cls, const char* name, py::ssize_t cols, Getter get, Setter set)
{
  static_assert(std::is_same_v<Scalar, float> || std::is_same_v<Scalar, std::uint32_t>);
  cls.def_property(
    name,
    [get, cols](const ZMesh& mesh) {
      return OptionalArray<Scalar>{meshArray((mesh.*get)(), py::dtype::of<Scalar>(), cols)};
    },
    [name, cols, set](ZMesh& mesh, const py::object& value) { (mesh.*set)(arrayRows<T, Scalar>(value, name, cols)); });
}

}  // namespace

void bindMesh(py::module_& m)
{
  // The OpenGL codes of the three primitive types.
  g_enumClass<ZMeshType> =
    makeEnum(m, "ZMeshType", false, {{"TRIANGLES", 4}, {"TRIANGLE_STRIP", 5}, {"TRIANGLE_FAN", 6}}).release().ptr();

  py::class_<ZMesh> cls(m, "ZMesh");
  cls.def(py::init<ZMeshType>(), py::arg("type") = ZMeshType::TRIANGLES)
    .def(
      py::init([](const QString& filename) { return withoutLock([&] { return std::make_unique<ZMesh>(filename); }); }),
      py::arg("filename"))
    .def(
      "load",
      [](ZMesh& mesh, const QString& filename) {
        // Read without the lock into a mesh of its own; a failed load leaves this one as the reader
        // leaves its mesh: empty, of type TRIANGLES.
        ZMesh loaded;
        try {
          withoutLock([&] { loaded.load(filename); });
        } catch (...) {
          mesh.clear();
          mesh.setType(ZMeshType::TRIANGLES);
          throw;
        }
        mesh.swap(loaded);
      },
      py::arg("filename"))
    .def(
      "save",
      [](const ZMesh& mesh, const QString& filename, const std::string& format) {
        const ZMesh snapshot = mesh.snapshot();
        withoutLock([&] { snapshot.save(filename, format); });
      },
      py::arg("filename"), py::arg("format") = "")
    .def(
      "toLabelImg",
      [](const ZMesh& mesh, std::uint64_t width, std::uint64_t height, std::uint64_t depth, const glm::mat4& tfmat,
         double tolerance) {
        const ZMesh snapshot = mesh.snapshot();
        return withoutLock([&] { return snapshot.toLabelImg(width, height, depth, tfmat, tolerance); });
      },
      py::arg("width") = 0, py::arg("height") = 0, py::arg("depth") = 0, py::arg("tfmat") = glm::mat4(1.0f),
      py::arg("tolerance") = 1e-06)
    .def_property("type", &ZMesh::type, &ZMesh::setType);
  defArray<glm::vec3, float>(cls, "vertices", 3, &ZMesh::verticesStorage, &ZMesh::setVertices);
  defArray<float, float>(cls, "textureCoordinates1D", 0, &ZMesh::textureCoordinates1DStorage,
                         &ZMesh::setTextureCoordinates1D);
  defArray<glm::vec2, float>(cls, "textureCoordinates2D", 2, &ZMesh::textureCoordinates2DStorage,
                             &ZMesh::setTextureCoordinates2D);
  defArray<glm::vec3, float>(cls, "textureCoordinates3D", 3, &ZMesh::textureCoordinates3DStorage,
                             &ZMesh::setTextureCoordinates3D);
  defArray<glm::vec3, float>(cls, "normals", 3, &ZMesh::normalsStorage, &ZMesh::setNormals);
  defArray<glm::vec4, float>(cls, "colors", 4, &ZMesh::colorsStorage, &ZMesh::setColors);
  defArray<std::uint32_t, std::uint32_t>(cls, "indices", 0, &ZMesh::indicesStorage, &ZMesh::setIndices);
  cls
    .def_static(
      "createPunctaMesh",
      [](const ZPuncta& puncta, std::int32_t resolution, const glm::mat4& tfmat) {
        // Only the centres and radii are read: copied under the lock, without the puncta's other fields.
        std::vector<glm::dvec4> spheres;
        spheres.reserve(puncta.data.size());
        for (const ZPunctum& p : puncta.data)
          spheres.emplace_back(p.x(), p.y(), p.z(), p.radius());
        return withoutLock([&] { return ZMesh::createPunctaMesh(spheres, resolution, tfmat); });
      },
      py::arg("puncta"), py::arg("resolution") = 32, py::arg("tfmat") = glm::mat4(1.0f))
    .def_static(
      "createSwcMesh",
      [](const ZSwc& swc, std::int32_t somaType, const glm::mat4& tfmat) {
        const ZSwc copy(swc);
        return withoutLock([&] {
          std::tuple<ZMesh, ZMesh, ZMesh> result;
          ZMesh::createSwcMesh(copy, somaType, std::get<0>(result), std::get<1>(result), std::get<2>(result), tfmat);
          return result;
        });
      },
      py::arg("swc"), py::arg("somaType") = 1, py::arg("tfmat") = glm::mat4(1.0f))
    .def("__repr__",
         [](const ZMesh& mesh) { return fmt::format("<_tessera.ZMesh {} triangles>", mesh.numTriangles()); });
}

}  // namespace vorn::python
