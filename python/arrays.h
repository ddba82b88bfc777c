// Exchange of voxel memory between images and the arrays of Python frameworks (NumPy, PyTorch,
// TensorFlow, JAX, memory views and anything with the DLPack or buffer protocol).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/casters.h"
#include "img/core/kelp.h"

namespace vorn::python {

// An array received from Python: where its elements are, their type and layout, and the handle
// that keeps the memory exported to us alive. Strides are in bytes.
struct NdArray
{
  py::object source;  // the object as the caller passed it
  bool onCpu = true;  // a non-CPU array carries nothing else
  std::uint8_t* data = nullptr;
  int typeCode = -1;  // DLPack type code (signed, unsigned, float), anything else is unsupported
  int bits = 0;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> byteStrides;
  // Releases the export (buffer view or DLPack tensor) and the source under the interpreter lock
  // once the last image block borrowing the memory is gone.
  std::shared_ptr<void> keeper;
};

// Reads src through DLPack or the buffer protocol. Refuses read-only buffers and objects that are
// no arrays (false, no Python error left set).
bool loadNdArray(py::handle src, NdArray& array);

// Positions of the C, Z, Y and X axes among the array's axes (-1 when absent). Throws
// std::invalid_argument for a layout of another length than ndim, or without Y or X.
std::array<int, 4> parseLayout(const std::string& layout, std::size_t ndim);

// The image constructors: share the memory when the array is C-contiguous in "CZYX", else copy
// (unless copying is not allowed).
Kelp kelpFromNdarray(const NdArray& array, const KelpInfo& imgInfo, bool copyIfNeeded, const std::string& layout);
Kelp kelpFromNdarrayList(const std::vector<NdArray>& arrays, const KelpInfo& imgInfo, bool copyIfNeeded,
                         const std::string& layout);

// One array per time point of shape (C, Z, Y, X) over the image's blocks, without copying. Each
// array keeps the block it views alive, so it stays valid when the image changes or dies.
py::list kelpDataArrays(const Kelp& img);
py::list kelpToArrays(const Kelp& img, const std::string& framework);
// The Python objects whose memory the image borrows, in time-point order.
py::list kelpOwners(const Kelp& img);

// The DLPack view type behind the framework "array_api"; kept out of the module's namespace.
void bindArrayTypes();

}  // namespace vorn::python

namespace pybind11::detail {

template <>
struct type_caster<vorn::python::NdArray>
{
  PYBIND11_TYPE_CASTER(vorn::python::NdArray, const_name("ndarray[]"));

  bool load(handle src, bool) { return vorn::python::loadNdArray(src, value); }
};

}  // namespace pybind11::detail
