// The tile merge. Tiles are the Python sub-block objects themselves, taken by reference (the merge
// tells tiles apart by their address) and kept alive by the merge object. resolveLocations and save
// run without the interpreter lock on a copy of the merge taken under it (copies share the tiles and
// hold no voxels), so another thread that adds tiles meanwhile never changes what they read; the
// placement is published under the lock when it is done (tiles added meanwhile take part in the
// next resolveLocations).
#include "python/bindings.h"
#include "python/unlocked.h"

#include <string>
#include <utility>
#include <vector>

#include "img/core/kelpsubblock.h"
#include "img/stitch/kelpmerge.h"

namespace vorn::python {

void bindMerge(py::module_& m)
{
  py::class_<KelpMerge>(m, "KelpMerge")
    .def(py::init<>())
    .def(
      "addImg",
      [](KelpMerge& self, const KelpSubBlock& img, const ZVoxelCoordinate& loc, const QString& imgName) {
        self.addImg(img, loc, imgName);
      },
      py::arg("img"), py::arg("loc"), py::arg("imgName") = QString(), py::keep_alive<1, 2>())
    .def(
      "addImgPair",
      [](KelpMerge& self, const KelpSubBlock& img1, const KelpSubBlock& img2, const ZVoxelCoordinate& img2Offset,
         double connectionCost, const QString& img1Name,
         const QString& img2Name) { self.addImgPair(img1, img2, img2Offset, connectionCost, img1Name, img2Name); },
      py::arg("img1"), py::arg("img2"), py::arg("img2Offset"), py::arg("connectionCost") = 0.0,
      py::arg("img1Name") = QString(), py::arg("img2Name") = QString(), py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
    .def("resolveLocations",
         [](KelpMerge& self) {
           KelpMerge work(self);
           std::vector<std::string> report;
           report = withoutLock([&] { return work.resolveLocations(); });
           self.takePlacement(std::move(work));
           return report;
         })
    .def("setMergeMode", &KelpMerge::setMergeMode, py::arg("mode") = ImgMergeMode::Max)
    .def(
      "save",
      [](const KelpMerge& self, const QString& filename, FileFormat format, const KelpWriteParameters& paras) {
        const KelpMerge work(self);
        const KelpWriteParameters parameters = paras;
        withoutLock([&] { work.save(filename, format, parameters); });
      },
      py::arg("filename"), py::arg("format") = FileFormat::Unknown, py::arg("paras") = KelpWriteParameters())
    .def("__repr__", [](const KelpMerge&) { return "<_tessera.KelpMerge>"; });
}

}  // namespace vorn::python
