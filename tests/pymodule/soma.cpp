// Soma detection of the puncta detection task, for checks against SciPy (and its timing for the
// benchmarks).
#include <tuple>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "img/puncta/zsomadetection_p.h"
#include "img/runtime/kelpalgorithm.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"
#include "tests/pymodule/timing.h"

namespace vorn::testing_module {

namespace {

// Builds the settings from the arguments of both bindings, so that soma_elements reports the radii
// for the same fields that detect_soma runs with. Fields not set here keep the defaults of
// SomaDetectionSettings.
detail::SomaDetectionSettings somaSettings(double sx, double sy, double sz, double tube, double threshold,
                                           bool multithreading)
{
  detail::SomaDetectionSettings s;
  s.voxelSizeXInUm = sx;
  s.voxelSizeYInUm = sy;
  s.voxelSizeZInUm = sz;
  s.maxDendriteTubeRadius = tube;
  s.dendriteThreshold = threshold;
  s.useMultithreading = multithreading;
  return s;
}

// An (n, 3) int32 array of (x, y, z) rows.
py::array_t<std::int32_t> rowsArray(const ZPunctum::Locations& m)
{
  py::array_t<std::int32_t> out({static_cast<py::ssize_t>(m.rows()), py::ssize_t{3}});
  // Unchecked access skips the bounds tests, so the loops must stay within the shape allocated
  // above.
  auto r = out.mutable_unchecked<2>();
  // Copied element by element, which gives the right rows whatever the storage order of the Eigen
  // matrix.
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < 3; ++j)
      r(i, j) = m(i, j);
  return out;
}

}  // namespace

void bindSoma(py::module_& m)
{
  m.def(
    "soma_elements",
    [](double sx, double sy, double sz, double tube) {
      // The threshold and the threading flag are fixed here because this binding does not take
      // them; the voxel sizes and the tube radius are what the caller varies.
      const detail::SomaElements e = detail::somaElements(somaSettings(sx, sy, sz, tube, 100.0, false));
      return std::tuple{e.opening, e.growthA, e.growthB};
    },
    py::arg("sx"), py::arg("sy"), py::arg("sz"), py::arg("tube_radius"),
    "Radii in voxels of the soma opening ellipse (x, y) and of the growth boxes G1 and G2 (x, y, z).");
  m.def(
    "detect_soma",
    [](const py::array& volume, double sx, double sy, double sz, double tube, double threshold, bool multithreading,
       int repeats) {
      // Converted once, ahead of the timed runs, so the copy is not part of the time.
      const Kelp img = toKelp(volume);
      const detail::SomaDetectionSettings s = somaSettings(sx, sy, sz, tube, threshold, multithreading);
      // timedRuns calls the lambda without the interpreter lock, so it must not touch Python
      // objects. With repeats 0 it still runs once, and ms is 0.
      auto [lists, ms] = timedRuns(repeats, [&] {
        // The reporter and both lists are new in each run, so nothing carries over from one run to
        // the next.
        KelpAlgorithmBaseWithProgressReporter owner;
        std::pair<ZPunctum::Locations, ZPunctum::Locations> ab;
        detail::detectSoma(img, s, ab.first, ab.second, owner, 1.0);
        return ab;
      });
      return std::tuple{rowsArray(lists.first), rowsArray(lists.second), ms};
    },
    py::arg("volume"), py::arg("sx"), py::arg("sy"), py::arg("sz"), py::arg("tube_radius"), py::arg("threshold"),
    py::arg("multithreading"), py::arg("repeats") = 0,
    "detectSoma of a uint8 (Z, Y, X) volume: (A, B as (n, 3) int32 rows (x, y, z) in raster order, median ms of "
    "`repeats` timed runs).");
}

}  // namespace vorn::testing_module
