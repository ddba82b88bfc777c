// Projections and pastes, for checks against NumPy (and their timing for the benchmarks).
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "img/core/kelp.h"
#include "img/core/zvoxelcoordinate.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"
#include "tests/pymodule/timing.h"

namespace vorn::testing_module {

void bindCombine(py::module_& m)
{
  m.def(
    "zMaxProjection",
    [](const py::array& a, int repeats) {
      // The copy from NumPy is made once, outside the timed callable, so it does not count towards
      // the time.
      const Kelp img = toKelp(a);
      auto [result, ms] = timedRuns(repeats, [&] { return img.zMaxProjection(); });
      return std::pair{toArray(result), ms};
    },
    py::arg("image"), py::arg("repeats") = 0,
    "zMaxProjection of a (C, Z, Y, X) array: (the projection, median ms of `repeats` timed runs).");
  m.def(
    "paste",
    [](const py::array& destination, const py::array& source, int x, int y, int z, bool maximum, int repeats) {
      // toKelp copies, so the caller's destination array stays unchanged and the pasted image goes
      // back as a new array.
      Kelp into = toKelp(destination);
      const Kelp from = toKelp(source);
      const ZVoxelCoordinate offset(x, y, z, 0, 0);
      // Every run writes into the same image without resetting it, so the result relies on a
      // repeated paste leaving what the first one left.
      auto [done, ms] = timedRuns(repeats, [&] {
        if (maximum)
          into.pasteMax(from, offset);
        else
          into.paste(from, offset);
        // A paste has no result of its own to hand over; the dummy value gives timedRuns something
        // to return beside the time.
        return true;
      });
      (void)done;
      return std::pair{toArray(into), ms};
    },
    py::arg("destination"), py::arg("source"), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("maximum"),
    py::arg("repeats") = 0,
    "paste (or pasteMax) of source into a copy of destination at (x, y, z): (the result, median ms).");
}

}  // namespace vorn::testing_module
