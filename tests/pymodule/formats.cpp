// The orientation primitives, for checks against NumPy. (File formats are checked from the C++
// tests: any of them links the registry, and with it the library's process-wide flags, which
// must not be defined a second time next to _tessera.)
#include <cstring>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "img/core/kelp.h"
#include "img/formats/zorientation.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"

namespace vorn::testing_module {

namespace {

// A (rows, columns) array of bytes as a contiguous copy.
py::array_t<std::uint8_t> bytesOf(const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& a)
{
  if (a.ndim() != 2)
    throw ZException("a 2-D array of bytes expected");
  py::array_t<std::uint8_t> out({a.shape(0), a.shape(1)});
  std::memcpy(out.mutable_data(), a.data(), static_cast<std::size_t>(a.nbytes()));
  return out;
}

}  // namespace

void bindFormats(py::module_& m)
{
  m.def(
    "flipRows",
    [](const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& a, int mode) {
      py::array_t<std::uint8_t> out = bytesOf(a);
      flipRows(out.mutable_data(), static_cast<std::uint64_t>(a.shape(1)), static_cast<std::uint64_t>(a.shape(0)),
               mode);
      return out;
    },
    py::arg("rows"), py::arg("mode"), "flipRows on a copy of a (rows, columns) byte array.");
  m.def(
    "transposeBytes",
    [](const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& a) {
      py::array_t<std::uint8_t> out = bytesOf(a);
      transposeBytes(out.mutable_data(), static_cast<std::uint64_t>(a.shape(1)),
                     static_cast<std::uint64_t>(a.shape(0)));
      return out.reshape({a.shape(1), a.shape(0)});
    },
    py::arg("rows"), "transposeBytes on a copy of a (rows, columns) byte array; the result is (columns, rows).");
  m.def(
    "orientPlanes",
    [](const py::array& a, int orientation) {
      Kelp img = toKelp(a);
      orientPlanes(img, static_cast<std::uint16_t>(orientation));
      return toArray(img);
    },
    py::arg("image"), py::arg("orientation"), "orientPlanes on a copy of a (C, Z, Y, X) uint8 array.");
}

}  // namespace vorn::testing_module
