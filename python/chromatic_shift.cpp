// The chromatic shift correction task ZChromaticShiftCorrection: setters and the members shared by
// the long processes (python/process.h).
#include "python/bindings.h"

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "python/process.h"

namespace vorn::python {

void bindChromaticShiftCorrection(py::module_& m)
{
  using Task = ZChromaticShiftCorrection;
  py::class_<Task> cls(m, "ZChromaticShiftCorrection");
  cls.def(py::init<>())
    .def("setInputOutput", &Task::setInputOutput, py::arg("inputFile"), py::arg("resultFile"))
    .def("setReferenceChannel", &Task::setReferenceChannel, py::arg("refChannel"))
    .def("setTargetChannel", &Task::setTargetChannel, py::arg("targetChannel"))
    .def("setRemoveBackground", &Task::setRemoveBackground, py::arg("v").noconvert())
    .def("setRemoveHighForeground", &Task::setRemoveHighForeground, py::arg("v").noconvert())
    .def("setBrightBackground", &Task::setBrightBackground, py::arg("v").noconvert())
    .def("setMethod", &Task::setMethod, py::arg("method"))
    .def("setMetric", &Task::setMetric, py::arg("metric"))
    .def("setTransform", &Task::setTransform, py::arg("transform"))
    .def("setOptimizer", &Task::setOptimizer, py::arg("optimizer"));
  addUseMultithreading(cls);
  cls.def("setNumScales", &Task::setNumScales, py::arg("numScales"));
  addProcessMembers(cls, "ZChromaticShiftCorrection");
}

}  // namespace vorn::python
