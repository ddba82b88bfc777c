// The puncta detection task ZPunctaDetection: constructors, the input, setters and the members
// shared by the long processes (python/process.h).
#include "python/bindings.h"

#include <cstdint>

#include "img/core/kelpinfo.h"
#include "img/puncta/zpunctadetection.h"
#include "python/process.h"

namespace vorn::python {

// Exposes a puncta detection job to Python as a settings object that is filled through setters and
// then run. A Python call reaches the C++ setter through the method<Task> adapter. The shared run
// member checks the settings, writes them out as task text, reads that text into a second object
// and runs this one without the interpreter lock, so a setting has an effect only if the task text
// carries it.
void bindPunctaDetection(py::module_& m)
{
  using Task = ZPunctaDetection;
  // No base class is named to pybind11, so a setter that Task inherits can be called from Python
  // only when it is registered on this class itself.
  py::class_<Task> cls(m, "ZPunctaDetection");
  // A file name alone can match only the first of the two file overloads, since imgInfo has no
  // default. Defaults are spelled out here because pybind11 can not see those of a C++
  // declaration.
  cls.def(py::init<>())
    .def(py::init<const QString&, std::uint64_t, std::uint64_t, std::uint64_t>(), py::arg("filename"),
         py::arg("punctaChannel") = 0, py::arg("t") = 0, py::arg("scene") = 0)
    .def(py::init<const QString&, const KelpInfo&, std::uint64_t, std::uint64_t, std::uint64_t>(), py::arg("filename"),
         py::arg("imgInfo"), py::arg("punctaChannel") = 0, py::arg("t") = 0, py::arg("scene") = 0)
    .def("setInputFile", method<Task>(&Task::setInputFile), py::arg("filename"), py::arg("punctaChannel") = 0,
         py::arg("t") = 0, py::arg("scene") = 0, py::arg("voxelSizeInUmX") = -1.0, py::arg("voxelSizeInUmY") = -1.0,
         py::arg("voxelSizeInUmZ") = -1.0)
    .def("setResultPunctaFilename", method<Task>(&Task::setResultPunctaFilename), py::arg("filename"))
    .def("setResultSomaPunctaFilename", method<Task>(&Task::setResultSomaPunctaFilename), py::arg("filename"))
    .def("setPunctaThreshold", method<Task>(&Task::setPunctaThreshold), py::arg("thre"))
    .def("setSomaPunctaThreshold", method<Task>(&Task::setSomaPunctaThreshold), py::arg("thre"))
    .def("setSplitThreshold", method<Task>(&Task::setSplitThreshold), py::arg("thre"))
    .def("setConfidenceRegionForRadiusEstimate", method<Task>(&Task::setConfidenceRegionForRadiusEstimate),
         py::arg("confRadius"))
    .def("setConfidenceRegionForOverlapArea", method<Task>(&Task::setConfidenceRegionForOverlapArea),
         py::arg("confOverlapArea"))
    .def("setOverlapRateThreshold", method<Task>(&Task::setOverlapRateThreshold), py::arg("thre"))
    .def("setSeedSizeThreshold", method<Task>(&Task::setSeedSizeThreshold), py::arg("thre"));
  // The helper returns nothing, so the chain of defs ends here and a new one starts on cls.
  addUseMultithreading(cls);
  cls.def("setDendriteChannel", method<Task>(&Task::setDendriteChannel), py::arg("dendriteChannel"))
    .def("setMaxDendriteTubeRadiusInUm", method<Task>(&Task::setMaxDendriteTubeRadiusInUm),
         py::arg("maxDendriteTubeRadius"))
    .def("setDendriteThreshold", method<Task>(&Task::setDendriteThreshold), py::arg("thre"))
    .def("setSwcFiles", method<Task>(&Task::setSwcFiles), py::arg("swcFiles"))
    .def("setMaxDistToBranchInUm", method<Task>(&Task::setMaxDistToBranchInUm), py::arg("dist"))
    .def("setAmbiguousFactor", method<Task>(&Task::setAmbiguousFactor), py::arg("factor"));
  // The text is only used for the printed form; keep it equal to the name registered above.
  addProcessMembers(cls, "ZPunctaDetection");
}

}  // namespace vorn::python
