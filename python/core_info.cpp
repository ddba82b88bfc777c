// The image description and the description of what to read.
#include "python/bindings.h"

#include <fmt/format.h>

#include "img/core/kelpinfo.h"
#include "img/core/kelpsource.h"

namespace vorn::python {

// Gives Python two records: the description of an image and the description of what to read. Most
// fields are bound straight to the C++ members, so an assignment in Python is converted and stored
// without being compared with other fields. Default arguments become Python objects while these
// functions run, so the enums and KelpRegion have to be registered before them. Both classes print
// their content as JSON text.
void bindKelpInfo(py::module_& m)
{
  using I = KelpInfo;
  py::class_<I> cls(m, "KelpInfo", "This class holds the metadata for a multidimensional image.");
  // Width and height are required and the rest has defaults: KelpInfo(512, 256) describes one
  // slice, one channel and one time point with 1-byte unsigned voxels. The constructor's keyword
  // is bytePerVox while the attribute is bytesPerVoxel, and Python callers depend on both
  // spellings. Because the channelColors getter returns a copy, changing an item of that list
  // leaves the info as it was; the whole list has to be assigned back.
  cls.def(py::init<>(), "Default constructor that initializes the image information with default values.")
    .def(
      py::init<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, VoxelFormat>(),
      py::arg("width"), py::arg("height"), py::arg("depth") = 1, py::arg("numChannels") = 1, py::arg("numTimes") = 1,
      py::arg("bytePerVox") = 1, py::arg("voxelFormat") = VoxelFormat::Unsigned,
      "Constructor that initializes the image information with given values.")
    .def_readwrite("width", &I::width, "Width of the image.")
    .def_readwrite("height", &I::height, "Height of the image.")
    .def_readwrite("depth", &I::depth, "Depth of the image.")
    .def_readwrite("numChannels", &I::numChannels, "Number of color channels in the image.")
    .def_readwrite("numTimes", &I::numTimes, "Number of time points in the image sequence.")
    .def_readwrite("bytesPerVoxel", &I::bytesPerVoxel, "Size of each voxel in bytes.")
    .def_readwrite("voxelFormat", &I::voxelFormat, "Format of the voxels.")
    .def_readwrite("validBitCount", &I::validBitCount, "Number of valid bits in each voxel.")
    .def_readwrite("voxelSizeUnit", &I::voxelSizeUnit, "Unit of the voxel size.")
    .def_readwrite("voxelSizeX", &I::voxelSizeX, "Size of the voxel in the x dimension.")
    .def_readwrite("voxelSizeY", &I::voxelSizeY, "Size of the voxel in the y dimension.")
    .def_readwrite("voxelSizeZ", &I::voxelSizeZ, "Size of the voxel in the z dimension.")
    .def_readwrite("timeStamps", &I::timeStamps, "Timestamps for each frame in the image sequence.")
    .def_readwrite("channelNames", &I::channelNames, "Names of the color channels.")
    // Items are copies: an item referring into the list would dangle once a write replaces it.
    .def_property(
      "channelColors", [](const I& info) { return info.channelColors; },
      [](I& info, std::vector<col4> colors) { info.channelColors = std::move(colors); }, "Color of each channel.")
    .def_readwrite("position", &I::position, "Position of the image in a larger sequence or collection.");
  // defStrictBool is a free function that takes the class object, so the chain of defs stops here
  // and starts again on cls.
  defStrictBool(cls, "lastChannelIsAlphaChannel", &I::lastChannelIsAlphaChannel,
                "Boolean value indicating if the last channel is the alpha channel.");
  // These are bound as methods, not properties: Python writes info.voxelSizeXInUm() with
  // parentheses, but info.voxelSizeX without them.
  cls.def("voxelSizeXInUm", &I::voxelSizeXInUm, "Returns the size of the voxel in the x dimension in micrometers.")
    .def("voxelSizeYInUm", &I::voxelSizeYInUm, "Returns the size of the voxel in the y dimension in micrometers.")
    .def("voxelSizeZInUm", &I::voxelSizeZInUm, "Returns the size of the voxel in the z dimension in micrometers.")
    .def("dataTypeString", &I::dataTypeString, "Returns the data type of the voxels as a string.")
    .def(
      "__repr__", [](const I& info) { return fmt::format("<_tessera.KelpInfo {}>", toJsonString(info)); },
      "Returns a string representation of the image information.");
}

void bindKelpSource(py::module_& m)
{
  using S = KelpSource;
  py::class_<S> cls(m, "KelpSource", "This class represents the source of an image or a collection of images.");
  // The two file constructors differ in their first argument, one name or a list of names, and the
  // list form also needs catDim. Its flags are marked noconvert, so a 0 meant as a scene number
  // but passed in the place of catScenes is refused instead of being read as False. The region
  // attribute refers into the source, so source.region.start.x = 5 changes the source itself.
  cls.def(py::init<>(), "Default constructor that initializes an empty image source.")
    .def(py::init<const QString&, const KelpRegion&, std::uint64_t, FileFormat>(), py::arg("filename"),
         py::arg("region") = KelpRegion(), py::arg("scene") = 0, py::arg("format") = FileFormat::Unknown,
         "Constructor that initializes the image source with a single file.")
    .def(py::init<const QStringList&, Dimension, bool, const KelpRegion&, std::uint64_t, FileFormat, bool, bool>(),
         py::arg("filenames"), py::arg("catDim"), py::arg("catScenes").noconvert() = true,
         py::arg("region") = KelpRegion(), py::arg("scene") = 0, py::arg("format") = FileFormat::Unknown,
         py::arg("expandXY").noconvert() = true, py::arg("expandWithMaxValue").noconvert() = false,
         "Constructor that initializes the image source with multiple files.")
    .def_readwrite("filenames", &S::filenames, "List of filenames in the image source.")
    .def_readwrite("catDim", &S::catDim, "Dimension to concatenate when multiple files are given.")
    .def_readwrite("region", &S::region, "Region of interest in the image.")
    .def_readwrite("scene", &S::scene, "Scene index for formats that support multiple scenes.")
    .def_readwrite("format", &S::format, "Format of the image file(s).");
  defStrictBool(cls, "expandXY", &S::expandXY, "Flag to indicate if the XY dimensions should be expanded.");
  defStrictBool(cls, "expandWithMaxValue", &S::expandWithMaxValue,
                "Flag to indicate if expansion should be done with max value.");
  // No constructor here takes a totalFileSize, so from Python it is set through this attribute.
  cls.def_readwrite("totalFileSize", &S::totalFileSize, "Total file size of the image source.");
  defStrictBool(cls, "catScenes", &S::catScenes, "Flag to indicate if scenes should be concatenated.");
  cls.def(
    "__repr__", [](const S& source) { return fmt::format("<_tessera.KelpSource {}>", toJsonString(source)); },
    "Returns a string representation of the image source.");
}

}  // namespace vorn::python
