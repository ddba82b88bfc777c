// The sections registration task ZSectionsRegistration: setters and the members shared by the long
// processes (python/process.h).
#include "python/bindings.h"

#include <cstdint>

#include "img/register/zsectionsregistration.h"
#include "python/process.h"

namespace vorn::python {

// Exposes a sections registration job to Python as an object that is configured by setters and
// then run. Only a default constructor is offered, so the files come in through setInputOutput or
// a loaded task. The shared members add the task file, log and run handling, and a run works on a
// second object read from this one's task text.
void bindSectionsRegistration(py::module_& m)
{
  py::class_<ZSectionsRegistration> cls(m, "ZSectionsRegistration");
  // noconvert() holds for its own argument only: fixedSliceIndex refuses implicit conversion,
  // while inputFiles and resultFile beside it still allow it.
  cls.def(py::init<>())
    .def("setInputOutput", method<ZSectionsRegistration>(&ZSectionsRegistration::setInputOutput), py::arg("inputFiles"),
         py::arg("resultFile"), py::arg("fixedSliceIndex").noconvert())
    .def("setReferenceChannel", method<ZSectionsRegistration>(&ZSectionsRegistration::setReferenceChannel),
         py::arg("refChannel").noconvert())
    .def("setRemoveBackground", method<ZSectionsRegistration>(&ZSectionsRegistration::setRemoveBackground),
         py::arg("v").noconvert())
    .def("setRemoveHighForeground", method<ZSectionsRegistration>(&ZSectionsRegistration::setRemoveHighForeground),
         py::arg("v").noconvert())
    .def("setAllowFlip", method<ZSectionsRegistration>(&ZSectionsRegistration::setAllowFlip), py::arg("v").noconvert())
    .def("setBrightBackground", method<ZSectionsRegistration>(&ZSectionsRegistration::setBrightBackground),
         py::arg("v").noconvert())
    .def("setMetric", method<ZSectionsRegistration>(&ZSectionsRegistration::setMetric), py::arg("metric"))
    .def("setTransform", method<ZSectionsRegistration>(&ZSectionsRegistration::setTransform), py::arg("transform"))
    .def("setOptimizer", method<ZSectionsRegistration>(&ZSectionsRegistration::setOptimizer), py::arg("optimizer"));
  // Takes a real bool only: setUseMultithreading(1) raises TypeError.
  addUseMultithreading(cls);
  cls
    .def("setNumScales", method<ZSectionsRegistration>(&ZSectionsRegistration::setNumScales),
         py::arg("numScales").noconvert())
    .def("setNumNeighbors", method<ZSectionsRegistration>(&ZSectionsRegistration::setNumNeighbors),
         py::arg("numNeighbors").noconvert());
  // Called last, after the class's own setters, as the other long-process class does.
  addProcessMembers(cls, "ZSectionsRegistration");
}

}  // namespace vorn::python
