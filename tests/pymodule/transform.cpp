// Transforms, samplers, warps and the separable filter of img/transform for the oracle tests and
// the benchmark. Arrays are C-contiguous (Y, X) planes or (Z, Y, X) volumes of any voxel dtype;
// warps and filters work on the array memory directly and release the interpreter lock.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <tbb/global_control.h>

#include "img/core/zexception.h"
#include "img/transform/zimagecompositetransform.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "img/transform/zseparablefilter.h"
#include "img/transform/ztransformsimd.h"
#include "tests/cpp/support/transformkinds.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"

namespace vorn::testing_module {

namespace {

// Copies element by element, so it fits any matrix size and either storage order of Eigen. Writing
// to the array in Python does not change the transform.
template <class M>
py::array_t<double> matrixArray(const M& m)
{
  py::array_t<double> a({m.rows(), m.cols()});
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j)
      a.mutable_at(i, j) = m(i, j);
  return a;
}

// The forward (or inverse) matrix of a 2-D or 3-D matrix transform.
py::array_t<double> transformMatrix(const ZImageTransform& t, bool inverse)
{
  // The 2-D and 3-D matrix classes are tried in turn, and the casts also accept classes derived
  // from them. Any other transform ends in the exception.
  if (const auto* m = dynamic_cast<const ZImageMatrix2DTransform*>(&t))
    return matrixArray(inverse ? m->inverseMatrix() : m->matrix());
  if (const auto* m = dynamic_cast<const ZImageMatrix3DTransform*>(&t))
    return matrixArray(inverse ? m->inverseMatrix() : m->matrix());
  throw ZException("not a matrix transform");
}

// Gives x, y for a 2-D and x, y, z for a 3-D matrix transform, the lengths that setRotationCenter
// demands.
std::vector<double> rotationCenterOf(const ZImageTransform& t)
{
  if (const auto* m = dynamic_cast<const ZImageMatrix2DTransform*>(&t))
    return {m->rotationCenter[0], m->rotationCenter[1]};
  if (const auto* m = dynamic_cast<const ZImageMatrix3DTransform*>(&t))
    return {m->rotationCenter[0], m->rotationCenter[1], m->rotationCenter[2]};
  throw ZException("not a matrix transform");
}

void setRotationCenter(ZImageTransform& t, const std::vector<double>& c)
{
  // The type and the count are tested together. Three numbers for a 2-D transform fail here, then
  // fail the 3-D cast, and so reach the exception with the centre unchanged.
  if (auto* m = dynamic_cast<ZImageMatrix2DTransform*>(&t); m && c.size() == 2)
    m->rotationCenter = {c[0], c[1]};
  else if (auto* m3 = dynamic_cast<ZImageMatrix3DTransform*>(&t); m3 && c.size() == 3)
    m3->rotationCenter = {c[0], c[1], c[2]};
  else
    throw ZException("a 2-D matrix transform takes 2 coordinates, a 3-D one 3");
}

py::array contiguous(const py::array& a, int ndim)
{
  // ensure gives back the same object if it is already C-contiguous and a packed copy otherwise,
  // say for a transposed array. The dtype stays. filter2D relies on this identity to tell whether
  // a copy was made.
  py::array c = py::array::ensure(a, py::array::c_style);
  // ensure does not throw on failure but gives an empty handle, so that is tested before the
  // dimensions are read.
  if (!c || c.ndim() != ndim)
    throw ZException("a C-contiguous array of " + std::to_string(ndim) + " dimensions expected");
  return c;
}

// Calls f(tag) for the voxel type of the dtype.
template <class F>
decltype(auto) dispatchDtype(const py::dtype& dt, F&& f)
{
  // Both are filled in by voxelTypeOf and then select the type for which f is called.
  VoxelFormat format;
  std::uint64_t bytes;
  voxelTypeOf(dt, format, bytes);
  return dispatchVoxel(format, bytes, std::forward<F>(f));
}

py::array warp2D(const ZImageTransform& t, const py::array& input, std::int64_t outWidth, std::int64_t outHeight)
{
  // Held until the return: it owns the memory that src points to, which may be a packed copy that
  // nobody else refers to.
  const py::array in = contiguous(input, 2);
  // The rows come first in the array: the shape (3, 5) means height 3 and width 5.
  const auto height = static_cast<std::size_t>(in.shape(0));
  const auto width = static_cast<std::size_t>(in.shape(1));
  // The return type is spelled out because each voxel type makes a different array_t, and all
  // instantiations must return the same type.
  return dispatchDtype(in.dtype(), [&](auto tag) -> py::array {
    using T = typename decltype(tag)::type;
    // A negative size means that of the input. It is resolved here only to allocate the array; the
    // warp gets the raw value and must read a negative one the same way, or it would not match the
    // array.
    const std::int64_t w = outWidth < 0 ? static_cast<std::int64_t>(width) : outWidth;
    const std::int64_t h = outHeight < 0 ? static_cast<std::int64_t>(height) : outHeight;
    py::array_t<T> out({h, w});
    // The pointers are fetched while the interpreter lock is still held; the warp then works on
    // plain memory.
    const T* src = static_cast<const T*>(in.data());
    T* dst = out.mutable_data();
    {
      py::gil_scoped_release unlocked;
      // The output window starts at 0 on both axes and the sizes go in as x, then y, the reverse
      // of the array shape.
      t.transformImage2D<T>(src, width, height, dst, 0, outWidth, 0, outHeight);
    }
    return out;
  });
}

py::array warp3D(const ZImageTransform& t, const py::array& input, std::int64_t outWidth, std::int64_t outHeight,
                 std::int64_t outDepth)
{
  // The same steps as warp2D with a z axis in front; `in` again keeps the source memory alive
  // during the unlocked warp.
  const py::array in = contiguous(input, 3);
  const auto depth = static_cast<std::size_t>(in.shape(0));
  const auto height = static_cast<std::size_t>(in.shape(1));
  const auto width = static_cast<std::size_t>(in.shape(2));
  return dispatchDtype(in.dtype(), [&](auto tag) -> py::array {
    using T = typename decltype(tag)::type;
    const std::int64_t w = outWidth < 0 ? static_cast<std::int64_t>(width) : outWidth;
    const std::int64_t h = outHeight < 0 ? static_cast<std::int64_t>(height) : outHeight;
    const std::int64_t d = outDepth < 0 ? static_cast<std::int64_t>(depth) : outDepth;
    // The shape is slowest axis first, while the warp below takes the ranges in the order x, y, z.
    py::array_t<T> out({d, h, w});
    const T* src = static_cast<const T*>(in.data());
    T* dst = out.mutable_data();
    {
      py::gil_scoped_release unlocked;
      t.transformImage3D<T>(src, width, height, depth, dst, 0, outWidth, 0, outHeight, 0, outDepth);
    }
    return out;
  });
}

SamplingParameters samplingOf(int interpolant, int boundaryMode, double fillValue, bool outsideToFill)
{
  // The fields are filled by position, and outsideToFill comes second here but last in the
  // parameters. The integers are cast without a range check, so callers must pass values of the
  // two enums.
  return {static_cast<Interpolant>(interpolant), outsideToFill, static_cast<BoundaryMode>(boundaryMode), fillValue};
}

// The samples of a plane (Y, X) at the points (xs[i], ys[i]).
py::array_t<double> sample2D(const py::array& input, const std::vector<double>& xs, const std::vector<double>& ys,
                             int interpolant, int boundaryMode, double fillValue, bool outsideToFill)
{
  const py::array in = contiguous(input, 2);
  // The loop below indexes both lists with one counter, so they must be equally long.
  if (xs.size() != ys.size())
    throw ZException("as many x as y coordinates expected");
  const SamplingParameters p = samplingOf(interpolant, boundaryMode, fillValue, outsideToFill);
  py::array_t<double> out(static_cast<py::ssize_t>(xs.size()));
  dispatchDtype(in.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Runs with the interpreter lock held, since it writes through the array object. The width,
    // shape(1), goes in before the height, shape(0), and each sample is stored as a double
    // whatever the voxel type.
    for (std::size_t i = 0; i < xs.size(); ++i)
      out.mutable_at(i) = interpolate2D(p, static_cast<const T*>(in.data()), static_cast<std::size_t>(in.shape(1)),
                                        static_cast<std::size_t>(in.shape(0)), xs[i], ys[i]);
  });
  return out;
}

py::array_t<double> sample3D(const py::array& input, const std::vector<double>& xs, const std::vector<double>& ys,
                             const std::vector<double>& zs, int interpolant, int boundaryMode, double fillValue,
                             bool outsideToFill)
{
  const py::array in = contiguous(input, 3);
  // One counter indexes all three lists below.
  if (xs.size() != ys.size() || xs.size() != zs.size())
    throw ZException("as many x, y and z coordinates expected");
  const SamplingParameters p = samplingOf(interpolant, boundaryMode, fillValue, outsideToFill);
  py::array_t<double> out(static_cast<py::ssize_t>(xs.size()));
  dispatchDtype(in.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The sizes go in as width, height, depth, which are the shape entries 2, 1, 0 of a (Z, Y, X)
    // array.
    for (std::size_t i = 0; i < xs.size(); ++i)
      out.mutable_at(i) = interpolate3D(p, static_cast<const T*>(in.data()), static_cast<std::size_t>(in.shape(2)),
                                        static_cast<std::size_t>(in.shape(1)), static_cast<std::size_t>(in.shape(0)),
                                        xs[i], ys[i], zs[i]);
  });
  return out;
}

// Filters a float64 or uint8 plane (Y, X) into a new array, or in place into the array itself.
py::array filter2D(py::array input, const std::vector<double>& rowKernel, const std::vector<double>& colKernel,
                   double fillValue, bool useMultithreading, bool inPlace)
{
  py::array in = contiguous(input, 2);
  // If contiguous() had to copy, as for a stepped slice, the filter would write to the copy and
  // the caller's array would stay as it was. So this throws instead.
  if (inPlace && !in.is(input))
    throw ZException("in place needs a C-contiguous array");
  const auto height = static_cast<std::size_t>(in.shape(0));
  const auto width = static_cast<std::size_t>(in.shape(1));
  // In place, out is the same array as in, so src and dst below are the same pointer. Otherwise it
  // is a new array of equal shape and dtype.
  py::array out = inPlace ? in : py::array(in.dtype(), {in.shape(0), in.shape(1)});
  // Compares dtype objects by identity, which works because NumPy keeps one object for each
  // built-in type. A byte-swapped float64 has a dtype of its own and ends in the exception.
  if (in.dtype().is(py::dtype::of<double>())) {
    const auto* src = static_cast<const double*>(in.data());
    auto* dst = static_cast<double*>(out.mutable_data());
    // Declared after the pointers are taken. The lock returns at the end of this branch, before
    // `out` is handed back.
    py::gil_scoped_release unlocked;
    separableFilter2D(src, width, height, rowKernel.data(), rowKernel.size(), colKernel.data(), colKernel.size(), dst,
                      fillValue, useMultithreading);
  } else if (in.dtype().is(py::dtype::of<std::uint8_t>())) {
    const auto* src = static_cast<const std::uint8_t*>(in.data());
    auto* dst = static_cast<std::uint8_t*>(out.mutable_data());
    // The conversion cuts off the fraction, so 12.9 fills with 12. The value must lie within 0 to
    // 255.
    const auto fill = static_cast<std::uint8_t>(fillValue);
    py::gil_scoped_release unlocked;
    separableFilter2D(src, width, height, rowKernel.data(), rowKernel.size(), colKernel.data(), colKernel.size(), dst,
                      fill, useMultithreading);
  } else {
    throw ZException("separableFilter2D takes float64 or uint8 planes");
  }
  return out;
}

// An unknown name throws and does not fall back to automatic, so a misspelt path cannot pass for a
// measured one.
simd::Level levelOf(const std::string& name)
{
  if (name == "automatic")
    return simd::Level::automatic;
  if (name == "vector16")
    return simd::Level::vector16;
  if (name == "avx2")
    return simd::Level::avx2;
  if (name == "avx512")
    return simd::Level::avx512;
  throw ZException("unknown kernel path " + name);
}

// Never destroyed: a limit still set at exit must not outlive oneTBB's own state.
std::optional<tbb::global_control>& threadLimit()
{
  // Made at the first call and shared by all later ones. An empty optional means that no limit is
  // set from here.
  static auto* limit = new std::optional<tbb::global_control>();
  return *limit;
}

}  // namespace

void bindTransform(py::module_& m)
{
  // Only the base class is registered, so every kind of transform has the same Python type.
  // Members that belong to one kind, such as matrix or addTransform, find it by a cast at run time
  // and throw for the others.
  py::class_<ZImageTransform>(m, "Transform", "A vorn::ZImageTransform owned by Python.")
    .def(py::init(&test::makeTransform), py::arg("kind"),
         "Matrix2D, YTranslation2D, Translation2D, Rigid2D, Similarity2D, Affine2D, Matrix3D, Translation3D, "
         "Rigid3D or Composite.")
    .def("numParameters", &ZImageTransform::numParameters)
    .def("setParameters", py::overload_cast<const std::vector<double>&>(&ZImageTransform::setParameters))
    .def_property_readonly("parameters", &ZImageTransform::parameters)
    .def("is2DTransform", &ZImageTransform::is2DTransform)
    .def("changeResolutionLevel", &ZImageTransform::changeResolutionLevel)
    .def("parameterScales",
         [](const ZImageTransform& t, std::vector<double> size) {
           // parameterScales gets a bare pointer without a length, so the size is brought to three
           // entries: [512, 256] becomes [512, 256, 1]. Entries after the third are dropped.
           size.resize(3, 1.0);
           return t.parameterScales(size.data());
         })
    .def("canCompose", &ZImageTransform::canCompose)
    .def("compose", &ZImageTransform::compose)
    .def("transformCoordinates",
         [](const ZImageTransform& t, std::vector<double> p) {
           // Padded with 0 so that a 2-D point can be passed: [4, 7] goes in as [4, 7, 0]. The
           // result has three entries for 2-D transforms too. p is a copy, so the caller's list
           // does not change.
           p.resize(3, 0.0);
           t.transformCoordinates(p.data());
           return p;
         })
    .def("toString", &ZImageTransform::toString)
    .def("clone", &ZImageTransform::clone)
    .def("inverse", &ZImageTransform::inverse)
    .def("addTransform",
         [](ZImageTransform& t, const ZImageTransform& other) {
           // The class has no Python type of its own, so a wrong kind shows up only here; without
           // the test the call would go through a null pointer.
           auto* c = dynamic_cast<ZImageCompositeTransform*>(&t);
           if (!c)
             throw ZException("not a composite");
           c->addTransform(other);
         })
    .def_property_readonly("numMembers",
                           [](const ZImageTransform& t) {
                             const auto* c = dynamic_cast<const ZImageCompositeTransform*>(&t);
                             if (!c)
                               throw ZException("not a composite");
                             // Counts the entries of the composite's own list.
                             return c->transforms().size();
                           })
    .def_property_readonly("matrix", [](const ZImageTransform& t) { return transformMatrix(t, false); })
    .def_property_readonly("inverseMatrix", [](const ZImageTransform& t) { return transformMatrix(t, true); })
    .def_property("rotationCenter", &rotationCenterOf, &setRotationCenter)
    .def_property(
      "interpolant", [](const ZImageTransform& t) { return static_cast<int>(t.sampling.interpolant); },
      [](ZImageTransform& t, int v) { t.sampling.interpolant = static_cast<Interpolant>(v); })
    .def_property(
      "boundaryMode", [](const ZImageTransform& t) { return static_cast<int>(t.sampling.boundaryMode); },
      [](ZImageTransform& t, int v) { t.sampling.boundaryMode = static_cast<BoundaryMode>(v); })
    .def_property(
      "outsideToFill", [](const ZImageTransform& t) { return t.sampling.outsideToFill; },
      [](ZImageTransform& t, bool v) { t.sampling.outsideToFill = v; })
    .def_property(
      "fillValue", [](const ZImageTransform& t) { return t.sampling.fillValue; },
      [](ZImageTransform& t, double v) { t.sampling.fillValue = v; })
    .def_readwrite("useMultithreading", &ZImageTransform::useMultithreading)
    .def("warp2D", &warp2D, py::arg("image"), py::arg("outWidth") = -1, py::arg("outHeight") = -1,
         "transformImage2D of a (Y, X) array into a new (outHeight, outWidth) array.")
    .def("warp3D", &warp3D, py::arg("image"), py::arg("outWidth") = -1, py::arg("outHeight") = -1,
         py::arg("outDepth") = -1, "transformImage3D of a (Z, Y, X) array.");

  // Bound under the name of the C++ function, but it takes lists of points and gives one double
  // per point.
  m.def("interpolate2D", &sample2D, py::arg("image"), py::arg("xs"), py::arg("ys"), py::arg("interpolant"),
        py::arg("boundaryMode"), py::arg("fillValue") = 0.0, py::arg("outsideToFill") = false,
        "interpolate2D at each point of a (Y, X) array; interpolant and boundary mode by value.");
  // The three lists must be equally long; x, y and z are in voxels of a (Z, Y, X) array.
  m.def("interpolate3D", &sample3D, py::arg("image"), py::arg("xs"), py::arg("ys"), py::arg("zs"),
        py::arg("interpolant"), py::arg("boundaryMode"), py::arg("fillValue") = 0.0, py::arg("outsideToFill") = false);
  m.def("gaussianKernel1D", [](double sigma, std::int64_t size) { return gaussianKernel1D(sigma, size); });
  m.def("separableFilter2D", &filter2D, py::arg("image"), py::arg("rowKernel"), py::arg("colKernel"),
        py::arg("fillValue") = 0.0, py::arg("useMultithreading") = true, py::arg("inPlace") = false);
  // The level stays in force for later calls, so a test that sets one has to set "automatic"
  // afterwards.
  m.def("setKernelLevel", [](const std::string& name) { simd::setForcedLevel(levelOf(name)); });
  // Throws for an unknown name, so false is the answer for a known path only.
  m.def("kernelLevelAvailable", [](const std::string& name) { return simd::levelAvailable(levelOf(name)); });
  m.def(
    "setMaxThreads",
    [](std::size_t n) {
      // Lifts the old limit first, which is all that n = 0 asks for: after 4 and then 0 no limit
      // is left. A new one is built in place, as a global_control cannot be copied.
      threadLimit().reset();
      if (n > 0)
        threadLimit().emplace(tbb::global_control::max_allowed_parallelism, n);
    },
    "Limits oneTBB to n threads (0 lifts the limit); for benchmarks at equal threads.");
}

}  // namespace vorn::testing_module
