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

// Exposes a task object that Python default-constructs and then configures, with each setter
// forwarding to the C++ member of the same name through method<ZStitchImage>. Two helper calls at
// the end add further members to the same class. Default arguments become Python objects while
// this function runs, so the conversion of ImgMergeMode has to work before it is called.
void bindStitchImage(py::module_& m)
{
  using Channels = std::vector<std::size_t>;
  py::class_<ZStitchImage> cls(m, "ZStitchImage");
  // The py::arg names are the keywords Python callers write, so renaming one breaks them, and
  // their order must follow the C++ parameters. With the defaults, setUseChannels() passes an
  // empty vector and setInputFilenames(files) passes scene 0, while set2ndInput needs all six
  // arguments. A setter listed without py::arg takes its arguments, if it has any, by position
  // only.
  cls.def(py::init<>())
    .def("setInputFilenames", method<ZStitchImage>(&ZStitchImage::setInputFilenames), py::arg("filenames"),
         py::arg("scene") = 0)
    .def("setResultFilename", method<ZStitchImage>(&ZStitchImage::setResultFilename), py::arg("filename"))
    .def("setUseChannels", method<ZStitchImage>(&ZStitchImage::setUseChannels), py::arg("channels") = Channels())
    .def("setRemoveBackgroundForChannels", method<ZStitchImage>(&ZStitchImage::setRemoveBackgroundForChannels),
         py::arg("channels") = Channels())
    .def("setDownsampleBeforeStitching", method<ZStitchImage>(&ZStitchImage::setDownsampleBeforeStitching),
         py::arg("blockWidth"), py::arg("blockHeight"), py::arg("blockDepth"),
         py::arg("blockMergeMode") = ImgMergeMode::Mean)
    .def("setStartResolution", method<ZStitchImage>(&ZStitchImage::setStartResolution), py::arg("intvX"),
         py::arg("intvY"), py::arg("intvZ"))
    .def("setConcatenateOnly", method<ZStitchImage>(&ZStitchImage::setConcatenateOnly))
    .def("setMergeMode", method<ZStitchImage>(&ZStitchImage::setMergeMode), py::arg("mode"))
    .def("setMaxOverlapRate", method<ZStitchImage>(&ZStitchImage::setMaxOverlapRate), py::arg("maxOverlapRate"))
    .def("setTileGrid", method<ZStitchImage>(&ZStitchImage::setTileGrid), py::arg("tileGrid"))
    .def("setTileGridFromMatrixFile", method<ZStitchImage>(&ZStitchImage::setTileGridFromMatrixFile),
         py::arg("filename"))
    .def("setTileGridFromTileSelectionImage", method<ZStitchImage>(&ZStitchImage::setTileGridFromTileSelectionImage),
         py::arg("filename"))
    .def("setConnInfoFromConnTextFile", method<ZStitchImage>(&ZStitchImage::setConnInfoFromConnTextFile),
         py::arg("filename"))
    .def("setTileGridFromLayout", method<ZStitchImage>(&ZStitchImage::setTileGridFromLayout), py::arg("numRows"),
         py::arg("numCols"))
    .def("setRestitch", method<ZStitchImage>(&ZStitchImage::setRestitch))
    .def("setBlindStitching", method<ZStitchImage>(&ZStitchImage::setBlindStitching))
    .def("set2ndInput", method<ZStitchImage>(&ZStitchImage::set2ndInput), py::arg("fns"), py::arg("scene"),
         py::arg("chsToUse"), py::arg("chsToRemoveBackground"), py::arg("commonChannelOfInput"),
         py::arg("commonChannelOf2ndInput"));
  // The helpers need the class object itself, which is why it is held in cls instead of being one
  // unnamed chain.
  addUseMultithreading(cls);
  addProcessMembers(cls, "ZStitchImage");
}

}  // namespace vorn::python
