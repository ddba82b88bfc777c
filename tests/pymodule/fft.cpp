// The FFT of img/transform for the oracle tests and the benchmark. Spectra are (Z, Y, X / 2 + 1)
// complex128 arrays, images (Y, X) or (Z, Y, X) arrays of any voxel dtype. Only the forms with
// explicit options are used: the flag-reading forms would link the library's flags, which
// _tessera registers in the same process. Transforms release the interpreter lock.
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstring>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "img/core/zexception.h"
#include "img/transform/zfft.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"

namespace vorn::testing_module {

namespace {

using Complex = std::complex<double>;
using SpectrumArray = py::array_t<Complex, py::array::c_style | py::array::forcecast>;

ZFftOptions optionsOf(bool vendor, std::uint32_t threads)
{
  return {threads, vendor};
}

py::array_t<Complex> toSpectrumArray(const ZComplexImg& s)
{
  py::array_t<Complex> a(
    {static_cast<py::ssize_t>(s.depth()), static_cast<py::ssize_t>(s.height()), static_cast<py::ssize_t>(s.width())});
  if (!s.isEmpty())
    std::memcpy(a.mutable_data(), s.data(), s.size() * sizeof(Complex));
  return a;
}

ZComplexImg toSpectrum(const SpectrumArray& a)
{
  if (a.ndim() != 3)
    throw ZException("a (Z, Y, X) spectrum array expected");
  ZComplexImg s(static_cast<std::size_t>(a.shape(2)), static_cast<std::size_t>(a.shape(1)),
                static_cast<std::size_t>(a.shape(0)));
  if (!s.isEmpty())
    std::memcpy(s.data(), a.data(), s.size() * sizeof(Complex));
  return s;
}

py::array_t<Complex> fftArray(const py::array& image, std::size_t nx, std::size_t ny, std::size_t nz, bool vendor,
                              std::uint32_t threads)
{
  const Kelp img = toKelp(image);
  ZComplexImg s;
  {
    py::gil_scoped_release release;
    s = fft(img, nx, ny, nz, optionsOf(vendor, threads));
  }
  return toSpectrumArray(s);
}

// The inverse and the sizes the spectrum has afterwards (all 0 once consumed).
py::tuple ifftArray(const SpectrumArray& spectrum, std::size_t nx, std::size_t outWidth, std::size_t outHeight,
                    std::size_t outDepth, bool vendor, std::uint32_t threads)
{
  ZComplexImg s = toSpectrum(spectrum);
  Kelp out;
  {
    py::gil_scoped_release release;
    out = ifft(s, nx, outWidth, outHeight, outDepth, optionsOf(vendor, threads));
  }
  return py::make_tuple(toVolumeArray(out), py::make_tuple(s.width(), s.height(), s.depth()));
}

py::array_t<Complex> multiplyArrays(const SpectrumArray& a, const SpectrumArray& b)
{
  ZComplexImg p = toSpectrum(a);
  const ZComplexImg q = toSpectrum(b);
  p.multiply(q);
  return toSpectrumArray(p);
}

// fft then ifft of the image's own extents, `repeats` times, timed in C++ (the copies between
// arrays and images are left out): the milliseconds of each fft and each ifft, and the last result.
py::tuple timeRoundTrip(const py::array& image, std::size_t nx, std::size_t ny, std::size_t nz, bool vendor,
                        std::uint32_t threads, int repeats)
{
  const Kelp img = toKelp(image);
  const KelpInfo& info = img.info();
  std::vector<double> forward, inverse;
  Kelp out;
  {
    py::gil_scoped_release release;
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    for (int i = 0; i < std::max(repeats, 1); ++i) {
      const auto t0 = Clock::now();
      ZComplexImg s = fft(img, nx, ny, nz, optionsOf(vendor, threads));
      const auto t1 = Clock::now();
      out = ifft(s, nx, info.width, info.height, info.depth, optionsOf(vendor, threads));
      const auto t2 = Clock::now();
      forward.push_back(ms(t0, t1));
      inverse.push_back(ms(t1, t2));
    }
  }
  return py::make_tuple(forward, inverse, toVolumeArray(out));
}

}  // namespace

void bindFft(py::module_& m)
{
  m.def("fft", &fftArray, py::arg("image"), py::arg("nx"), py::arg("ny"), py::arg("nz"), py::arg("vendor") = true,
        py::arg("threads") = 0, "Half-spectrum (Z, Y, X / 2 + 1) of the image at the origin of nx x ny x nz.");
  m.def("ifft", &ifftArray, py::arg("spectrum"), py::arg("nx"), py::arg("outWidth"), py::arg("outHeight"),
        py::arg("outDepth"), py::arg("vendor") = true, py::arg("threads") = 0,
        "(inverse as a (Z, Y, X) array, (width, height, depth) of the spectrum afterwards).");
  m.def("multiply", &multiplyArrays, py::arg("a"), py::arg("b"), "ZComplexImg::multiply of two spectra.");
  m.def("timeRoundTrip", &timeRoundTrip, py::arg("image"), py::arg("nx"), py::arg("ny"), py::arg("nz"),
        py::arg("vendor"), py::arg("threads"), py::arg("repeats"),
        "(fft ms per repeat, ifft ms per repeat, last round trip as a (Z, Y, X) array).");
}

}  // namespace vorn::testing_module
