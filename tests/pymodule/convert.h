// Copies between NumPy arrays and images for the test-only module. Arrays are (C, Z, Y, X),
// (Z, Y, X) or (Y, X) of one time point; results come back as (C, Z, Y, X) arrays, one per time
// point when asked for a list.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pytypes.h>
#include <pybind11/pybind11.h>

#include "img/core/kelp.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"

namespace vorn::testing_module {

namespace py = pybind11;

template <class T>
py::dtype dtypeOf()
{
  return py::dtype::of<T>();
}

// Voxel type of a NumPy dtype (native byte order), else a ZException naming the dtype.
inline void voxelTypeOf(const py::dtype& dt, VoxelFormat& format, std::uint64_t& bytes)
{
  const char kind = dt.kind();
  bytes = static_cast<std::uint64_t>(dt.itemsize());
  format = kind == 'u'   ? VoxelFormat::Unsigned
           : kind == 'i' ? VoxelFormat::Signed
           : kind == 'f' ? VoxelFormat::Float
                         : VoxelFormat(0);
  if (format == VoxelFormat(0))
    throw ZException(std::string("unsupported dtype ") + py::cast<std::string>(py::repr(dt)));
}

// A new image holding a copy of the array (one time point).
inline Kelp toKelp(const py::array& input)
{
  py::array a = py::array::ensure(input, py::array::c_style);
  if (!a)
    throw ZException("array is not convertible to a C-contiguous array");
  std::uint64_t ext[4] = {1, 1, 1, 1};  // c, z, y, x
  const auto nd = a.ndim();
  if (nd < 2 || nd > 4)
    throw ZException("arrays of 2 to 4 dimensions (C, Z, Y, X) expected");
  for (py::ssize_t i = 0; i < nd; ++i)
    ext[4 - nd + i] = static_cast<std::uint64_t>(a.shape(i));
  VoxelFormat format;
  std::uint64_t bytes;
  voxelTypeOf(a.dtype(), format, bytes);
  KelpInfo info(ext[3], ext[2], ext[1], ext[0], 1, bytes, format);
  Kelp img(info);
  if (!img.isEmpty())
    std::memcpy(img.data(0), a.data(), static_cast<std::size_t>(a.nbytes()));
  return img;
}

// A copy of time point t as a (C, Z, Y, X) array.
inline py::array toArray(const Kelp& img, std::uint64_t t = 0)
{
  const KelpInfo& info = img.info();
  return dispatchVoxel(info, [&](auto tag) -> py::array {
    using T = typename decltype(tag)::type;
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(info.numChannels), static_cast<py::ssize_t>(info.depth),
                                   static_cast<py::ssize_t>(info.height), static_cast<py::ssize_t>(info.width)};
    py::array_t<T> out(shape);
    if (!img.isEmpty())
      std::memcpy(out.mutable_data(), img.data(t), static_cast<std::size_t>(out.nbytes()));
    return out;
  });
}

// A copy of time point t of a one-channel image as a (Z, Y, X) array.
inline py::array toVolumeArray(const Kelp& img, std::uint64_t t = 0)
{
  const KelpInfo& info = img.info();
  return toArray(img, t).reshape({static_cast<py::ssize_t>(info.depth), static_cast<py::ssize_t>(info.height),
                                  static_cast<py::ssize_t>(info.width)});
}

// Every time point, as a list of (C, Z, Y, X) arrays.
inline py::list toArrays(const Kelp& img)
{
  py::list out;
  for (std::uint64_t t = 0; t < img.info().numTimes; ++t)
    out.append(toArray(img, t));
  return out;
}

}  // namespace vorn::testing_module
