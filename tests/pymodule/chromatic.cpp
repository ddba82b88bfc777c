// The channel statistics of the chromatic shift correction, checked against NumPy and timed for the
// benchmarks.
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "img/core/kelp.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"
#include "tests/pymodule/timing.h"

namespace vorn::testing_module {

void bindChromatic(py::module_& m)
{
  m.def(
    "channelStatistics",
    [](const py::array& a, int repeats) {
      const Kelp img = toKelp(a);
      // The free function: a task object would bring the process framework (and its flags) into
      // this module beside _tessera's.
      return timedRuns(repeats, [&] {
        const auto statistics = dispatchVoxel(
          img.info(), [&](auto tag) { return measureChannelStatistics<typename decltype(tag)::type>(img); });
        std::vector<std::tuple<double, double, double, double>> rows;
        for (const auto& s : statistics)
          rows.emplace_back(s.minimum, s.maximum, s.foregroundMedian, s.foregroundStdDev);
        return rows;
      });
    },
    py::arg("image"), py::arg("repeats") = 0,
    "The statistics of every channel of a (C, Z, Y, X) array: ([(minimum, maximum, foreground median, "
    "foreground sample deviation)], median ms).");
}

}  // namespace vorn::testing_module
