// The cross-correlation toolbox and the image-pair metrics for the oracle tests and the benchmark.
// Arrays are (Y, X) or (Z, Y, X) of any voxel dtype; maps come back as (Z, Y, X) double arrays.
// Only the FFT forms with explicit options are used (the flag-reading forms would link the
// library's flags, which _tessera registers in the same process). Every call releases the lock.
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "img/core/zexception.h"
#include "img/match/kelpnccmatch.h"
#include "img/match/zcrosscorrelation.h"
#include "img/match/zimagemetric.h"
#include "img/transform/zfft.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"

namespace vorn::testing_module {

namespace {

// Both FFT bindings take their options from here, so they can differ only in the thread count:
// normXCorr passes on the caller's number, 0 by default, while xCorrFFT passes 0.
ZFftOptions fftOptions(std::uint32_t threads)
{
  return {threads, true};
}

}  // namespace

void bindMatch(py::module_& m)
{
  m.def(
    "normXCorr",
    [](const py::array& fixed, const py::array& moving, std::uint32_t threads) {
      Kelp f = toKelp(fixed), mv = toKelp(moving), ncc, counts;
      {
        // The block ends the release before toVolumeArray runs, because making NumPy arrays needs
        // the interpreter lock. ncc and counts are declared outside it so that they outlive it.
        py::gil_scoped_release unlocked;
        normXCorr(f, mv, ncc, counts, fftOptions(threads));
      }
      return std::make_pair(toVolumeArray(ncc), toVolumeArray(counts));
    },
    py::arg("fixed"), py::arg("moving"), py::arg("threads") = 0,
    "The full NCC map and overlap-count map of the two images.");
  m.def(
    "normXCorrPart",
    [](const py::array& fixed, const py::array& moving, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1,
       std::size_t z0, std::size_t z1) {
      Kelp f = toKelp(fixed), mv = toKelp(moving), ncc, counts;
      {
        py::gil_scoped_release unlocked;
        // The bounds go in pairs in x, y, z order, the reverse of the arrays' axes, and each upper
        // bound is exclusive: x0 = 2 and x1 = 5 select columns 2, 3 and 4 of the maps.
        normXCorrPart(f, mv, x0, x1, y0, y1, z0, z1, ncc, counts);
      }
      return std::make_pair(toVolumeArray(ncc), toVolumeArray(counts));
    },
    "The box [x0, x1) x [y0, y1) x [z0, z1) of both maps, by direct sums.");
  m.def(
    "xCorrPart",
    [](const py::array& fixed, const py::array& moving, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1,
       std::size_t z0, std::size_t z1) {
      const Kelp f = toKelp(fixed), mv = toKelp(moving);
      Kelp out;
      {
        py::gil_scoped_release unlocked;
        out = xCorrPart(f, mv, x0, x1, y0, y1, z0, z1);
      }
      return toVolumeArray(out);
    },
    "The correlation sums of the offsets of a map box, by direct summation.");
  m.def(
    "xCorrFFT",
    [](const py::array& fixed, const py::array& moving) {
      const Kelp f = toKelp(fixed), mv = toKelp(moving);
      Kelp out;
      {
        py::gil_scoped_release unlocked;
        out = xCorrFFT(f, mv, fftOptions(0));
      }
      return toVolumeArray(out);
    },
    "The full linear convolution of the two images.");
  m.def(
    "getNCCOfOffset",
    [](const py::array& fixed, const py::array& moving, std::int64_t x, std::int64_t y, std::int64_t z) {
      const Kelp f = toKelp(fixed), mv = toKelp(moving);
      // No inner block is needed here: the result becomes a Python object only after the lambda
      // has returned and the guard has taken the lock back. Being declared last, the guard also
      // goes before f and mv do.
      py::gil_scoped_release unlocked;
      return getNCCOfOffset(f, mv, ZVoxelCoordinate(x, y, z, 0, 0));
    },
    "The NCC of the overlap at offset (x, y, z).");
  m.def(
    "evaluateMetric",
    [](int kind, const py::array& fixed, const py::array& moving, bool parallel) {
      const Kelp f = toKelp(fixed), mv = toKelp(moving);
      ZImageMetric metric;
      // The number becomes the enum value without a range check, so the caller has to keep to the
      // kinds named in the docstring.
      metric.type = static_cast<ZImageMetricType>(kind);
      metric.useMultithreading = parallel;
      py::gil_scoped_release unlocked;
      return evaluateMetric(metric, f, mv);
    },
    py::arg("kind"), py::arg("fixed"), py::arg("moving"), py::arg("parallel") = true,
    "The image-pair metric of the given kind (0 to 4) of two arrays of equal shape.");
  m.def(
    "removeBackground",
    [](const py::array& img) {
      Kelp k = toKelp(img);
      {
        py::gil_scoped_release unlocked;
        // Changes k in place, so the result is read from k itself. toArray keeps the channel axis,
        // which the (Z, Y, X) maps of the other bindings do not have.
        removeBackground(k);
      }
      return toArray(k);
    },
    "The image with its background level removed, as a (C, Z, Y, X) array.");
}

}  // namespace vorn::testing_module
