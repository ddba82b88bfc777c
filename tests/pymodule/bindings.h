// The registration steps of the test-only module, one per library area.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::testing_module {

namespace py = pybind11;

// Each area adds its functions to the submodule it is given (named after the area).
void bindRuntime(py::module_& m);
void bindSegment(py::module_& m);
void bindTransform(py::module_& m);
// The FFT and transform resolution, on the transform submodule after bindTransform.
void bindFft(py::module_& m);
void bindTransformResolve(py::module_& m);
void bindMatch(py::module_& m);
void bindFormats(py::module_& m);
void bindCluster(py::module_& m);
void bindCombine(py::module_& m);
void bindStats(py::module_& m);
void bindStitch(py::module_& m);
void bindRegister(py::module_& m);
void bindChromatic(py::module_& m);
void bindPuncta(py::module_& m);
// The region graph of the puncta assignment.
void bindGraph(py::module_& m);
// Soma detection of the puncta detection task.
void bindSoma(py::module_& m);

}  // namespace vorn::testing_module
