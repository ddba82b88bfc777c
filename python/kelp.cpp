// The image class: construction from infos and arrays, its info and its voxels as arrays.
#include "bindings.h"

#include <fmt/format.h>

#include "arrays.h"
#include "img/kelp.h"
#include "img/voxeltype.h"
#include "img/zexception.h"

namespace vorn::python {

namespace {

constexpr const char* kKelpDoc =
  "\nKelp \u2014 multidimensional image container with fast CPU array interop.\n\nOverview\n"
  "- Read/process 2D/3D/CT images from single files, file lists, or KelpSource.\n"
  "- CPU array interop via nb::ndarray: wrap (zero\u2011copy) or copy depending on\n"
  "  layout/contiguity and the 'copy_if_needed' flag in ndarray constructors.\n"
  "- Returned arrays keep the parent alive (reference_internal). Zero\u2011copy inputs\n"
  "  keep original owners attached to the instance.\n\nArray interop summary\n"
  "- Zero\u2011copy when layout='CZYX' and the array is CPU C\u2011contiguous; otherwise\n"
  "  copies unless copy_if_needed=False (then raises).\n"
  "- to_arrays(framework='auto') returns CPU\u2011backed arrays in 'numpy', 'torch',\n"
  "  'tensorflow', 'jax', 'array_api', or 'memview'. 'auto' mirrors the input\n"
  "  framework if created zero\u2011copy; otherwise returns NumPy.\n"
  "- Inputs/outputs are CPU\u2011backed only.\n\nSee also\n"
  "- __init__(ndarray, info=..., copy_if_needed=True, layout='CZYX')\n"
  "- __init__(list[ndarray], info=..., copy_if_needed=True, layout='CZYX')\n"
  "- data, to_arrays(framework='auto')\n"
  "- readImgInfos(), readImgInfo(), readSubBlockLists(), readSubBlock(), save(), writeImg()\n";

constexpr const char* kToArraysDoc =
  "Return image data as a list of arrays in the requested framework.\n\nArgs:\n"
  "  framework (str): One of 'auto', 'numpy', 'torch', 'tensorflow', 'jax',\n"
  "    'array_api', or 'memview'. 'auto' mirrors the input framework when the\n"
  "    image was created zero-copy from arrays, otherwise returns NumPy.\n\nReturns:\n"
  "  list[ndarray]: CPU-backed arrays that reference Kelp buffers and keep\n"
  "  the parent Kelp alive (reference_internal).\n";

// Replaces the info, keeping the buffers: an info that describes other extents or another voxel
// type than the buffers hold would let reads and exported arrays reach past them.
void setInfo(Kelp& img, const KelpInfo& info)
{
  const KelpInfo& current = img.info();
  if (img.numBuffers() > 0 && (!current.isSameSize(info) || current.voxelFormat != info.voxelFormat ||
                               current.bytesPerVoxel != info.bytesPerVoxel))
    throw ZException(fmt::format("Can not set info <{}> to img <{}>: extents or voxel type differ from its buffers",
                                 info, current));
  img.info() = info;
}

}  // namespace

void bindKelp(py::module_& m)
{
  bindArrayTypes();
  py::class_<Kelp, std::shared_ptr<Kelp>> cls(m, "Kelp", kKelpDoc);

  cls.def(py::init<>())
    .def(py::init([](const KelpInfo& info) {
           py::gil_scoped_release unlocked;
           return Kelp(info);
         }));
  // The file constructors (one file, a file list, a KelpSource) come here, before the array ones.
  cls.def(py::init(&kelpFromNdarray), py::arg("ndarray"), py::arg("imgInfo") = KelpInfo(),
          py::arg("copy_if_needed").noconvert() = true, py::arg("layout") = std::string(kVoxelAxisOrder))
    .def(py::init(&kelpFromNdarrayList), py::arg("listOfndarray"), py::arg("imgInfo") = KelpInfo(),
         py::arg("copy_if_needed").noconvert() = true, py::arg("layout") = std::string(kVoxelAxisOrder));
  // The static file functions (readImgInfos ... getInternalSubRegions) come here.
  cls.def("isEmpty", &Kelp::isEmpty);
  // save and writeImg come here.
  cls.def_property(
       "info", [](const Kelp& img) { return img.info(); }, &setInfo)
    .def_property_readonly("data", &kelpDataArrays)
    .def("to_arrays", &kelpToArrays, py::arg("framework") = "auto", kToArraysDoc)
    // Read only: the memory stays borrowed until the image and every array over it are gone,
    // whatever Python code does with this list.
    .def_property_readonly("_owners", [](const Kelp& img) {
      py::list owners = kelpOwners(img);
      if (owners.empty())
        throw py::attribute_error("'Kelp' object has no attribute '_owners'");
      return owners;
    });
  // The processing methods and the number operators follow in bindKelpOps (kelpops.cpp).
  cls.def("__repr__", [](const Kelp& img) { return fmt::format("<_tessera.Kelp {}>", toJsonString(img.info())); });
}

}  // namespace vorn::python
