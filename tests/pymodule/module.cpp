// Entry of the test-only module: one submodule per library area.
#include <pybind11/pybind11.h>

#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"

namespace py = pybind11;

PYBIND11_MODULE(_vorn_testing, m)
{
  m.doc() = "Test-only access to C++-only parts of the vorn library (never installed).";
  using namespace vorn::testing_module;
  // Library errors arrive as RuntimeError carrying the library's message (a local translator, so
  // that _tessera's own translation of the same exception type stays untouched).
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const vorn::ZException& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
  m.def(
    "roundtrip", [](py::array a) { return toArray(toKelp(a)); },
    "Copies an array into an image and back (a check of the conversions).");
  // Areas register here, in area order:
  py::module_ runtime = m.def_submodule("runtime");
  bindRuntime(runtime);
  py::module_ segment = m.def_submodule("segment");
  bindSegment(segment);
  py::module_ transform = m.def_submodule("transform");
  bindTransform(transform);
  bindFft(transform);
  bindTransformResolve(transform);
  py::module_ match = m.def_submodule("match");
  bindMatch(match);
  py::module_ formats = m.def_submodule("formats");
  bindFormats(formats);
  py::module_ combine = m.def_submodule("combine");
  bindCombine(combine);
  py::module_ stats = m.def_submodule("stats");
  bindStats(stats);
  py::module_ cluster = m.def_submodule("cluster");
  bindCluster(cluster);
  py::module_ stitch = m.def_submodule("stitch");
  bindStitch(stitch);
  py::module_ registration = m.def_submodule("register");
  bindRegister(registration);
  py::module_ chromatic = m.def_submodule("chromatic");
  bindChromatic(chromatic);
  py::module_ puncta = m.def_submodule("puncta");
  bindPuncta(puncta);
  bindGraph(puncta);
  bindSoma(puncta);
}
