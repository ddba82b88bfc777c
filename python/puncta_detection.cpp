// The puncta detection task ZPunctaDetection: constructors, the input, setters and the members
// shared by the long processes (python/process.h).
#include "python/bindings.h"

#include <cstdint>

#include "img/core/kelpinfo.h"
#include "img/puncta/zpunctadetection.h"
#include "python/process.h"

namespace vorn::python {

void bindPunctaDetection(py::module_& m)
{
  using Task = ZPunctaDetection;
  py::class_<Task> cls(m, "ZPunctaDetection");
  cls.def(py::init<>())
    .def(py::init<const QString&, std::uint64_t, std::uint64_t, std::uint64_t>(), py::arg("filename"),
         py::arg("punctaChannel") = 0, py::arg("t") = 0, py::arg("scene") = 0)
    .def(py::init<const QString&, const KelpInfo&, std::uint64_t, std::uint64_t, std::uint64_t>(), py::arg("filename"),
         py::arg("imgInfo"), py::arg("punctaChannel") = 0, py::arg("t") = 0, py::arg("scene") = 0)
    .def("setInputFile", &Task::setInputFile, py::arg("filename"), py::arg("punctaChannel") = 0, py::arg("t") = 0,
         py::arg("scene") = 0, py::arg("voxelSizeInUmX") = -1.0, py::arg("voxelSizeInUmY") = -1.0,
         py::arg("voxelSizeInUmZ") = -1.0)
    .def("setResultPunctaFilename", &Task::setResultPunctaFilename, py::arg("filename"))
    .def("setResultSomaPunctaFilename", &Task::setResultSomaPunctaFilename, py::arg("filename"))
    .def("setPunctaThreshold", &Task::setPunctaThreshold, py::arg("thre"))
    .def("setSomaPunctaThreshold", &Task::setSomaPunctaThreshold, py::arg("thre"))
    .def("setSplitThreshold", &Task::setSplitThreshold, py::arg("thre"))
    .def("setConfidenceRegionForRadiusEstimate", &Task::setConfidenceRegionForRadiusEstimate, py::arg("confRadius"))
    .def("setConfidenceRegionForOverlapArea", &Task::setConfidenceRegionForOverlapArea, py::arg("confOverlapArea"))
    .def("setOverlapRateThreshold", &Task::setOverlapRateThreshold, py::arg("thre"))
    .def("setSeedSizeThreshold", &Task::setSeedSizeThreshold, py::arg("thre"));
  addUseMultithreading(cls);
  cls.def("setDendriteChannel", &Task::setDendriteChannel, py::arg("dendriteChannel"))
    .def("setMaxDendriteTubeRadiusInUm", &Task::setMaxDendriteTubeRadiusInUm, py::arg("maxDendriteTubeRadius"))
    .def("setDendriteThreshold", &Task::setDendriteThreshold, py::arg("thre"))
    .def("setSwcFiles", &Task::setSwcFiles, py::arg("swcFiles"))
    .def("setMaxDistToBranchInUm", &Task::setMaxDistToBranchInUm, py::arg("dist"))
    .def("setAmbiguousFactor", &Task::setAmbiguousFactor, py::arg("factor"));
  addProcessMembers(cls, "ZPunctaDetection");
}

}  // namespace vorn::python
