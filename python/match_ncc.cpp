// The NCC matcher. The Python object refers to its two images, which it keeps alive; every search
// runs without the interpreter lock on snapshots of both images (shared blocks, copied infos)
// taken under it, so another thread that resizes or reassigns an image in place neither frees
// nor changes what the search reads.
#include "python/bindings.h"
#include "python/unlocked.h"

#include <utility>
#include <vector>

#include "img/core/kelp.h"
#include "img/match/kelpnccmatch.h"

namespace vorn::python {

namespace {

// Runs work(matcher) without the lock on a matcher with self's settings over snapshots of its
// images. Call with the lock held.
template <class Work>
auto onSnapshots(const KelpNCCMatch& self, Work&& work)
{
  const Kelp fixed = self.fixedImg().snapshot();
  const Kelp moving = self.movingImg().snapshot();
  const KelpNCCMatch match(self, fixed, moving);
  return withoutLock([&] { return std::forward<Work>(work)(match); });
}

using Channels = std::vector<std::size_t>;

}  // namespace

void bindNCCMatch(py::module_& m)
{
  using M = KelpNCCMatch;
  py::class_<M>(m, "KelpNCCMatch")
    .def(py::init<const Kelp&, const Kelp&, std::size_t, std::size_t>(), py::arg("fixedImg"), py::arg("movingImg"),
         py::arg("fixedT") = 0, py::arg("movingT") = 0, py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
    .def("useFixedImgChannels", &M::useFixedImgChannels, py::arg("chs"))
    .def("useMovingImgChannels", &M::useMovingImgChannels, py::arg("chs"))
    .def("useAllFixedImgChannels", &M::useAllFixedImgChannels)
    .def("useAllMovingImgChannels", &M::useAllMovingImgChannels)
    .def("removeBackgroundForFixedImgChannels", &M::removeBackgroundForFixedImgChannels, py::arg("chs"))
    .def("removeBackgroundForMovingImgChannels", &M::removeBackgroundForMovingImgChannels, py::arg("chs"))
    .def("disableRemoveBackgroundForAllFixedImgChannels", &M::disableRemoveBackgroundForAllFixedImgChannels)
    .def("disableRemoveBackgroundForAllMovingImgChannels", &M::disableRemoveBackgroundForAllMovingImgChannels)
    .def(
      "computeNCCOfOffset",
      [](const M& self, const ZVoxelCoordinate& offset) {
        return onSnapshots(self, [&](const M& match) { return match.computeNCCOfOffset(offset); });
      },
      py::arg("offset"))
    .def("computeNCC",
         [](const M& self) { return onSnapshots(self, [](const M& match) { return match.computeNCC(); }); })
    .def("computeMovingImgOffset",
         [](const M& self) { return onSnapshots(self, [](const M& match) { return match.computeMovingImgOffset(); }); })
    .def(
      "refineMovingImgOffset",
      [](const M& self, const ZVoxelCoordinate& offset, std::size_t radiusX, std::size_t radiusY, std::size_t radiusZ) {
        return onSnapshots(
          self, [&](const M& match) { return match.refineMovingImgOffset(offset, radiusX, radiusY, radiusZ); });
      },
      py::arg("offset"), py::arg("radiusX"), py::arg("radiusY"), py::arg("radiusZ"))
    .def(
      "computeMovingImgOffsetMR",
      [](const M& self, std::size_t intvX, std::size_t intvY, std::size_t intvZ) {
        return onSnapshots(self, [&](const M& match) { return match.computeMovingImgOffsetMR(intvX, intvY, intvZ); });
      },
      py::arg("intvX"), py::arg("intvY"), py::arg("intvZ"))
    .def(
      "refineMovingImgOffsetMR",
      [](const M& self, const ZVoxelCoordinate& offset, std::size_t radiusX, std::size_t radiusY, std::size_t radiusZ,
         std::size_t intvX, std::size_t intvY, std::size_t intvZ) {
        return onSnapshots(self, [&](const M& match) {
          return match.refineMovingImgOffsetMR(offset, radiusX, radiusY, radiusZ, intvX, intvY, intvZ);
        });
      },
      py::arg("offset"), py::arg("radiusX"), py::arg("radiusY"), py::arg("radiusZ"), py::arg("intvX"), py::arg("intvY"),
      py::arg("intvZ"))
    .def("__repr__", [](const M&) { return "<_tessera.KelpNCCMatch>"; });
}

}  // namespace vorn::python
