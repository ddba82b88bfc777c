// Sums and histograms, timed for the benchmarks.
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "img/core/kelp.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"
#include "tests/pymodule/timing.h"

namespace vorn::testing_module {

// Converts the array once and lets timedRuns repeat the operation on the image, without the
// interpreter lock. With repeats 0 the operation still runs once and the time is 0.
void bindStats(py::module_& m)
{
  m.def(
    "sum",
    [](const py::array& a, int repeats) {
      const Kelp img = toKelp(a);
      return timedRuns(repeats, [&] { return img.sum(); });
    },
    py::arg("image"), py::arg("repeats") = 0, "Kelp::sum of a (C, Z, Y, X) array: (the sum, median ms).");
  m.def(
    "histogram",
    [](const py::array& a, int repeats) {
      const Kelp img = toKelp(a);
      // The empty Kelp stands for no mask. The lambda touches no Python object, as it runs
      // unlocked.
      return timedRuns(repeats, [&] { return img.histogram(Kelp()); });
    },
    py::arg("image"), py::arg("repeats") = 0,
    "Kelp::histogram without a mask of a (C, Z, Y, X) array: (the counts, median ms).");
}

}  // namespace vorn::testing_module
