// The chromatic shift correction task ZChromaticShiftCorrection: setters and the members shared by
// the long processes (python/process.h).
#include "python/bindings.h"

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "python/process.h"

namespace vorn::python {

// Registers the task class on the module and builds it up in steps on one class object, cls: the
// setters for files, channels and options, then what addUseMultithreading adds, then setNumScales,
// and last the members that addProcessMembers adds.
void bindChromaticShiftCorrection(py::module_& m)
{
  using Task = ZChromaticShiftCorrection;
  py::class_<Task> cls(m, "ZChromaticShiftCorrection");
  // The three arguments named v are marked noconvert, so pybind11 skips implicit conversion for
  // them: with a bool parameter, passing 1 or None raises TypeError instead of being read by its
  // truth value.
  cls.def(py::init<>())
    .def("setInputOutput", method<Task>(&Task::setInputOutput), py::arg("inputFile"), py::arg("resultFile"))
    .def("setReferenceChannel", method<Task>(&Task::setReferenceChannel), py::arg("refChannel"))
    .def("setTargetChannel", method<Task>(&Task::setTargetChannel), py::arg("targetChannel"))
    .def("setRemoveBackground", method<Task>(&Task::setRemoveBackground), py::arg("v").noconvert())
    .def("setRemoveHighForeground", method<Task>(&Task::setRemoveHighForeground), py::arg("v").noconvert())
    .def("setBrightBackground", method<Task>(&Task::setBrightBackground), py::arg("v").noconvert())
    .def("setMethod", method<Task>(&Task::setMethod), py::arg("method"))
    .def("setMetric", method<Task>(&Task::setMetric), py::arg("metric"))
    .def("setTransform", method<Task>(&Task::setTransform), py::arg("transform"))
    .def("setOptimizer", method<Task>(&Task::setOptimizer), py::arg("optimizer"));
  addUseMultithreading(cls);
  cls.def("setNumScales", method<Task>(&Task::setNumScales), py::arg("numScales"));
  addProcessMembers(cls, "ZChromaticShiftCorrection");
}

}  // namespace vorn::python
