// The image's processing methods (resampling, guarded division) and its number operators.
#include "python/bindings.h"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "python/snapshot.h"
#include "img/core/kelp.h"
#include "img/resample/kelpblockdownsample.h"
#include "img/resample/kelprecycledblocks.h"
#include "img/resample/kelpresize.h"

namespace vorn::python {

namespace {

// A right operand that only an object of exactly Python's int type gives, and only when its value
// lies in T's range: bool, int subclasses and NumPy integers must not land on an integer overload,
// which pybind11's own integer conversion (any __index__ object) would let them do.
template <std::integral T>
struct ExactInt
{
  T value{};
};

// A right operand of the double overload: exactly Python's float in the first pass; in the second
// any object with a float or index conversion (bool, NumPy scalars, ints beyond 64 bits).
struct Real
{
  double value = 0.0;
};

}  // namespace

}  // namespace vorn::python

namespace pybind11::detail {

template <std::integral T>
struct type_caster<vorn::python::ExactInt<T>>
{
  PYBIND11_TYPE_CASTER(vorn::python::ExactInt<T>, const_name("int"));

  bool load(handle src, bool)
  {
    if (!src || !PyLong_CheckExact(src.ptr()))
      return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(src.ptr(), &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
      }
      if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()))
        return false;
      value.value = static_cast<T>(v);
      return true;
    }
    if (overflow < 0 || !std::is_same_v<T, std::uint64_t>)
      return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(src.ptr());
    if (PyErr_Occurred() != nullptr) {  // beyond 64 bits
      PyErr_Clear();
      return false;
    }
    value.value = static_cast<T>(u);
    return true;
  }
};

template <>
struct type_caster<vorn::python::Real>
{
  PYBIND11_TYPE_CASTER(vorn::python::Real, const_name("float"));

  bool load(handle src, bool convert)
  {
    if (!src)
      return false;
    if (PyFloat_CheckExact(src.ptr())) {
      value.value = PyFloat_AS_DOUBLE(src.ptr());
      return true;
    }
    if (!convert)
      return false;
    PyNumberMethods* number = Py_TYPE(src.ptr())->tp_as_number;
    if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr))
      return false;
    const double v = PyFloat_AsDouble(src.ptr());
    if (v == -1.0 && PyErr_Occurred() != nullptr) {  // an int too large for a double, say
      PyErr_Clear();
      return false;
    }
    value.value = v;
    return true;
  }
};

}  // namespace pybind11::detail

namespace vorn::python {

namespace {

using KelpClass = py::class_<Kelp, std::shared_ptr<Kelp>>;

constexpr const char* kResizeDoc =
  "Resize the image to the specified (width, height, depth) using the chosen interpolant.\n"
  "Antialiasing is applied where applicable; set 'useMultithreading' to control threading.";
constexpr const char* kZoomDoc = "Zoom the image by (scaleX, scaleY, scaleZ) using the specified interpolant.";
constexpr const char* kBlockDownsampleDoc =
  "Downsample the image using non-overlapping blocks and the given merge mode.";
constexpr const char* kSecureDivideByDoc =
  "Safely divide this image by another image 'rhs' (elementwise), guarding against division pitfalls.";

// About how many voxel bytes an image of info holds (for withoutLockFor).
double voxelBytes(const KelpInfo& info, double scale = 1.0)
{
  return static_cast<double>(info.timeByteNumber()) * static_cast<double>(info.numTimes) * scale;
}

std::uint64_t workBytes(double bytes)
{
  return bytes < 1e18 ? static_cast<std::uint64_t>(bytes) : std::uint64_t(1) << 60;
}

// An in-place method: the operation runs on a snapshot without the lock and its result replaces
// the image (snapshot.h); Python gets an independent copy of the result, in recycled blocks
// (kelprecycledblocks.h): the copy a script drops is the next call's memory. An operation that
// returns nothing is copied afterwards; one that returns the copy made it along with the result.
// `outputScale` is about how many times the image's voxels the result holds.
template <class Operation>
Kelp updatedCopy(Kelp& img, double outputScale, Operation operation)
{
  Kelp copy;
  updateInPlace(
    img,
    [&](Kelp& image) {
      if constexpr (std::is_void_v<decltype(operation(image))>) {
        operation(image);
        copy = recycledCopy(image);
      } else {
        copy = operation(image);
      }
    },
    workBytes(voxelBytes(img.info(), 1.0 + 2.0 * outputScale)));
  return copy;
}

// The part of the image's voxels that a result of the given extents holds.
double extentScale(const KelpInfo& info, double width, double height, double depth)
{
  const double voxels =
    static_cast<double>(info.width) * static_cast<double>(info.height) * static_cast<double>(info.depth);
  return voxels > 0 ? width * height * depth / voxels : 1.0;
}

void bindProcessing(KelpClass& cls)
{
  cls
    .def(
      "resize",
      [](Kelp& img, std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
         bool antialiasing, bool antialiasingForNearest, bool useMultithreading) {
        const KelpInfo& i = img.info();
        const double scale =
          extentScale(i, static_cast<double>(desWidth), static_cast<double>(desHeight), static_cast<double>(desDepth));
        return updatedCopy(img, scale, [&](Kelp& image) {
          return resizeAndCopy(image, desWidth, desHeight, desDepth, interpolant, antialiasing, antialiasingForNearest,
                               useMultithreading);
        });
      },
      py::arg("desWidth"), py::arg("desHeight"), py::arg("desDepth"), py::arg("interpolant") = Interpolant::Cubic,
      py::arg("antialiasing").noconvert() = true, py::arg("antialiasingForNearest").noconvert() = false,
      py::arg("useMultithreading").noconvert() = true, kResizeDoc)
    .def(
      "zoom",
      [](Kelp& img, double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
         bool antialiasingForNearest) {
        const double scale = std::abs(scaleX * scaleY * scaleZ);
        return updatedCopy(img, scale, [&](Kelp& image) {
          return zoomAndCopy(image, scaleX, scaleY, scaleZ, interpolant, antialiasing, antialiasingForNearest);
        });
      },
      py::arg("scaleX"), py::arg("scaleY"), py::arg("scaleZ") = 1.0, py::arg("interpolant") = Interpolant::Cubic,
      py::arg("antialiasing").noconvert() = true, py::arg("antialiasingForNearest").noconvert() = false, kZoomDoc)
    .def(
      "blockDownsample",
      [](Kelp& img, std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
         ImgMergeMode mergeMode) {
        return updatedCopy(img, 1.0, [&](Kelp& image) {
          return blockDownsampleAndCopy(image, blockWidth, blockHeight, blockDepth, mergeMode);
        });
      },
      py::arg("blockWidth"), py::arg("blockHeight"), py::arg("blockDepth"), py::arg("mergeMode"), kBlockDownsampleDoc)
    .def(
      "secureDivideBy",
      [](Kelp& img, const Kelp& rhs) {
        const Kelp divisor = rhs.snapshot();
        return updatedCopy(img, 1.0, [&](Kelp& image) { image.secureDivideBy(divisor); });
      },
      py::arg("rhs"), kSecureDivideByDoc);
}

// The right operand as a call without the lock may use it: a snapshot of an image, the value of
// a number.
inline Kelp held(const Kelp& v)
{
  return v.snapshot();
}
inline double held(Real v)
{
  return v.value;
}
template <std::integral T>
T held(ExactInt<T> v)
{
  return v.value;
}

// The new-image form of an operator: what a copy of the left image combined with the right operand
// would be, made in one pass without the lock (a failure leaves the left image as it was).
template <class Operand>
auto newImageOperator(ArithmeticOp op)
{
  return [op](const Kelp& a, Operand v) {
    const Kelp left = a.snapshot();
    const auto right = held(v);
    return withoutLockFor(workBytes(voxelBytes(left.info(), 3.0)), [&] { return left.arithmeticResult(op, right); });
  };
}

// The in-place form: returns self itself, whose buffers keep their place, so exported arrays see
// the new values.
template <class Operand, class Apply>
auto inPlaceOperator(Apply apply)
{
  return [apply](Kelp& a, Operand v) -> Kelp& {
    const auto right = held(v);
    updateInPlace(
      a, [&](Kelp& image) { apply(image, right); }, workBytes(voxelBytes(a.info(), 3.0)));
    return a;
  };
}

// The eight methods for one kind of right operand, in the order +, +=, -, -=, *, *=, /, /=.
template <class Operand>
void bindOperators(KelpClass& cls)
{
  const auto inPlace = py::return_value_policy::reference;
  const auto add = [](Kelp& r, const auto& v) { r += v; };
  const auto subtract = [](Kelp& r, const auto& v) { r -= v; };
  const auto multiply = [](Kelp& r, const auto& v) { r *= v; };
  const auto divide = [](Kelp& r, const auto& v) { r /= v; };
  cls.def("__add__", newImageOperator<Operand>(ArithmeticOp::add), py::is_operator())
    .def("__iadd__", inPlaceOperator<Operand>(add), py::is_operator(), inPlace)
    .def("__sub__", newImageOperator<Operand>(ArithmeticOp::subtract), py::is_operator())
    .def("__isub__", inPlaceOperator<Operand>(subtract), py::is_operator(), inPlace)
    .def("__mul__", newImageOperator<Operand>(ArithmeticOp::multiply), py::is_operator())
    .def("__imul__", inPlaceOperator<Operand>(multiply), py::is_operator(), inPlace)
    .def("__truediv__", newImageOperator<Operand>(ArithmeticOp::divide), py::is_operator())
    .def("__itruediv__", inPlaceOperator<Operand>(divide), py::is_operator(), inPlace);
}

}  // namespace

void bindKelpOps(py::module_& m)
{
  auto cls = py::reinterpret_borrow<KelpClass>(m.attr("Kelp"));
  bindProcessing(cls);
  // The order of the kinds is the order in which overloads are tried: an int lands on the
  // narrowest integer type that holds it.
  bindOperators<const Kelp&>(cls);
  bindOperators<Real>(cls);
  bindOperators<ExactInt<std::int32_t>>(cls);
  bindOperators<ExactInt<std::uint32_t>>(cls);
  bindOperators<ExactInt<std::int64_t>>(cls);
  bindOperators<ExactInt<std::uint64_t>>(cls);
}

}  // namespace vorn::python
