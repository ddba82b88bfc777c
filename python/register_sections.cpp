// The sections registration task ZSectionsRegistration: setters and the members shared by the long
// processes (python/process.h).
#include "python/bindings.h"

#include <cstdint>

#include "img/register/zsectionsregistration.h"
#include "python/process.h"

namespace vorn::python {

void bindSectionsRegistration(py::module_& m)
{
  py::class_<ZSectionsRegistration> cls(m, "ZSectionsRegistration");
  cls.def(py::init<>())
    .def("setInputOutput", &ZSectionsRegistration::setInputOutput, py::arg("inputFiles"), py::arg("resultFile"),
         py::arg("fixedSliceIndex").noconvert())
    .def("setReferenceChannel", &ZSectionsRegistration::setReferenceChannel, py::arg("refChannel").noconvert())
    .def("setRemoveBackground", &ZSectionsRegistration::setRemoveBackground, py::arg("v").noconvert())
    .def("setRemoveHighForeground", &ZSectionsRegistration::setRemoveHighForeground, py::arg("v").noconvert())
    .def("setAllowFlip", &ZSectionsRegistration::setAllowFlip, py::arg("v").noconvert())
    .def("setBrightBackground", &ZSectionsRegistration::setBrightBackground, py::arg("v").noconvert())
    .def("setMetric", &ZSectionsRegistration::setMetric, py::arg("metric"))
    .def("setTransform", &ZSectionsRegistration::setTransform, py::arg("transform"))
    .def("setOptimizer", &ZSectionsRegistration::setOptimizer, py::arg("optimizer"));
  addUseMultithreading(cls);
  cls.def("setNumScales", &ZSectionsRegistration::setNumScales, py::arg("numScales").noconvert())
    .def("setNumNeighbors", &ZSectionsRegistration::setNumNeighbors, py::arg("numNeighbors").noconvert());
  addProcessMembers(cls, "ZSectionsRegistration");
}

}  // namespace vorn::python
