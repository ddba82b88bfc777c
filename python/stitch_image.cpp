// The stitching task ZStitchImage: setters, the tile configurations, and the members shared by the
// long processes (python/process.h).
#include "python/bindings.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "img/core/kelp.h"
#include "img/stitch/zstitchimage.h"
#include "python/process.h"

namespace vorn::python {

void bindStitchImage(py::module_& m)
{
  using Channels = std::vector<std::size_t>;
  py::class_<ZStitchImage> cls(m, "ZStitchImage");
  cls.def(py::init<>())
    .def("setInputFilenames", &ZStitchImage::setInputFilenames, py::arg("filenames"), py::arg("scene") = 0)
    .def("setResultFilename", &ZStitchImage::setResultFilename, py::arg("filename"))
    .def("setUseChannels", &ZStitchImage::setUseChannels, py::arg("channels") = Channels())
    .def("setRemoveBackgroundForChannels", &ZStitchImage::setRemoveBackgroundForChannels,
         py::arg("channels") = Channels())
    .def("setDownsampleBeforeStitching", &ZStitchImage::setDownsampleBeforeStitching, py::arg("blockWidth"),
         py::arg("blockHeight"), py::arg("blockDepth"), py::arg("blockMergeMode") = ImgMergeMode::Mean)
    .def("setStartResolution", &ZStitchImage::setStartResolution, py::arg("intvX"), py::arg("intvY"), py::arg("intvZ"))
    .def("setConcatenateOnly", &ZStitchImage::setConcatenateOnly)
    .def("setMergeMode", &ZStitchImage::setMergeMode, py::arg("mode"))
    .def("setMaxOverlapRate", &ZStitchImage::setMaxOverlapRate, py::arg("maxOverlapRate"))
    .def("setTileGrid", &ZStitchImage::setTileGrid, py::arg("tileGrid"))
    .def("setTileGridFromMatrixFile", &ZStitchImage::setTileGridFromMatrixFile, py::arg("filename"))
    .def("setTileGridFromTileSelectionImage", &ZStitchImage::setTileGridFromTileSelectionImage, py::arg("filename"))
    .def("setConnInfoFromConnTextFile", &ZStitchImage::setConnInfoFromConnTextFile, py::arg("filename"))
    .def("setTileGridFromLayout", &ZStitchImage::setTileGridFromLayout, py::arg("numRows"), py::arg("numCols"))
    .def("setRestitch", &ZStitchImage::setRestitch)
    .def("setBlindStitching", &ZStitchImage::setBlindStitching)
    .def("set2ndInput", &ZStitchImage::set2ndInput, py::arg("fns"), py::arg("scene"), py::arg("chsToUse"),
         py::arg("chsToRemoveBackground"), py::arg("commonChannelOfInput"), py::arg("commonChannelOf2ndInput"));
  addUseMultithreading(cls);
  addProcessMembers(cls, "ZStitchImage");
}

}  // namespace vorn::python
