// The image class: construction from infos, files and arrays, the file functions, its info and its
// voxels as arrays. File reads and writes run without the interpreter lock: they may take long, and
// a provider written from Python is called back from worker threads that need the lock.
#include "python/bindings.h"

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include "python/arrays.h"
#include "python/unlocked.h"
#include "img/core/kelp.h"
#include "img/io/kelpio.h"
#include "img/io/kelpprovider.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"

namespace vorn::python {

namespace {

// Binds the image class through one py::class_ object, which bindKelp creates and hands to helpers
// for the file constructors, the file functions and the writes. Calls that read or write files
// share a pattern: arguments are converted or copied while the interpreter lock is held, the C++
// work runs inside withoutLock, and the result becomes a Python object once the lock is back.
// Arrays enter through kelpFromNdarray and kelpFromNdarrayList and leave through kelpDataArrays
// and kelpToArrays. setInfo keeps an image's description in step with its buffers.
constexpr const char* kKelpDoc =
  "\nKelp \u2014 multidimensional image container with fast CPU array interop.\n\nOverview\n"
  "- Read/process 2D/3D/CT images from single files, file lists, or KelpSource.\n"
  "- CPU array interop with NumPy, PyTorch and any DLPack or buffer-protocol array:\n"
  "  wrap (zero\u2011copy) or copy depending on layout/contiguity and the\n"
  "  'copy_if_needed' flag in ndarray constructors.\n"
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
  // The check comes before the assignment, so a refused info leaves the image as it was. An image
  // without buffers takes any info. One with buffers can still get new channel names, colours or
  // voxel sizes, but an image with 2 bytes per voxel refuses an info that says 1.
  const KelpInfo& current = img.info();
  if (img.numBuffers() > 0 && (!current.isSameSize(info) || current.voxelFormat != info.voxelFormat ||
                               current.bytesPerVoxel != info.bytesPerVoxel))
    throw ZException(
      fmt::format("Can not set info <{}> to img <{}>: extents or voxel type differ from its buffers", info, current));
  img.info() = info;
}

// One int64 array of shape (n, 10) in column-major order per scene: t, x, y, z, width, height,
// depth, xRatio, yRatio, zRatio of each sub-block.
py::list subBlockArrays(const KelpSubBlockLists& lists)
{
  // Builds Python objects, so the caller must hold the interpreter lock.
  py::list result;
  for (const KelpSubBlocks& blocks : lists) {
    const auto n = static_cast<py::ssize_t>(blocks.size());
    // Column-major order keeps each field contiguous: r(i, j) is element i + j * n. With n = 3,
    // the width (j = 4) of block 1 is element 1 + 4 * 3 = 13. A scene without blocks gives an
    // array of shape (0, 10), so code that picks columns still works.
    py::array_t<std::int64_t, py::array::f_style> rows({n, py::ssize_t{10}});
    auto r = rows.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
      const KelpSubBlock& b = *blocks[static_cast<std::size_t>(i)];
      // The order of these fields is what Python callers index by, and the docstring of
      // readSubBlockLists repeats it. A new field has to change the shape above, this array, the
      // loop bound and that docstring together.
      const std::int64_t fields[10] = {b.t,
                                       b.x,
                                       b.y,
                                       b.z,
                                       static_cast<std::int64_t>(b.width),
                                       static_cast<std::int64_t>(b.height),
                                       static_cast<std::int64_t>(b.depth),
                                       static_cast<std::int64_t>(b.xRatio),
                                       static_cast<std::int64_t>(b.yRatio),
                                       static_cast<std::int64_t>(b.zRatio)};
      for (py::ssize_t j = 0; j < 10; ++j)
        r(i, j) = fields[j];
    }
    // Moving hands the array's reference to the list; the numbers are not copied.
    result.append(std::move(rows));
  }
  return result;
}

// The sub-block lists that read (the reader, run without the lock) fills, as arrays.
template <class Read>
TypedObject<types::Int64ArrayList> readSubBlockArrays(const Read& read)
{
  // The lists live outside the unlocked call: read fills them without the lock, and they are
  // turned into arrays after withoutLock has returned. For that reason read must not touch Python
  // objects.
  KelpSubBlockLists lists;
  withoutLock([&] { read(&lists); });
  return TypedObject<types::Int64ArrayList>{subBlockArrays(lists)};
}

// Adds three constructors that read files: from one name, from a list of names joined along
// catDim, and from a KelpSource. The ratios default to 1 in each of them.
void bindFileConstructors(py::class_<Kelp, std::shared_ptr<Kelp>>& cls)
{
  // Arguments that are Python-held objects (regions, sources, infos, write parameters) are taken by
  // value: the copy is made under the lock, before another thread can change them.
  cls
    .def(py::init([](const QString& filename, KelpRegion region, std::size_t scene, std::size_t xRatio,
                     std::size_t yRatio, std::size_t zRatio, FileFormat format) {
           // Capturing by reference works because withoutLock hands back the finished image before
           // this lambda returns. The filename can stay a reference, as it is a QString converted
           // for this call and not an object that Python code can change.
           return withoutLock([&] { return Kelp(filename, region, scene, xRatio, yRatio, zRatio, format); });
         }),
         py::arg("filename"), py::arg("region") = KelpRegion(), py::arg("scene") = 0, py::arg("xRatio") = 1,
         py::arg("yRatio") = 1, py::arg("zRatio") = 1, py::arg("format") = FileFormat::Unknown)
    .def(py::init([](const QStringList& filenames, Dimension catDim, bool catScenes, KelpRegion region,
                     std::size_t scene, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio, FileFormat format,
                     bool expandXY, bool expandWithMaxValue) {
           // Unlike in the KelpSource constructor, catScenes has no default here, so callers must
           // state it.
           return withoutLock([&] {
             return Kelp(filenames, catDim, catScenes, region, scene, xRatio, yRatio, zRatio, format, expandXY,
                         expandWithMaxValue);
           });
         }),
         py::arg("filenames"), py::arg("catDim"), py::arg("catScenes").noconvert(), py::arg("region") = KelpRegion(),
         py::arg("scene") = 0, py::arg("xRatio") = 1, py::arg("yRatio") = 1, py::arg("zRatio") = 1,
         py::arg("format") = FileFormat::Unknown, py::arg("expandXY").noconvert() = true,
         py::arg("expandWithMaxValue").noconvert() = false)
    .def(py::init([](KelpSource imgSource, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio) {
           return withoutLock([&] {
             // The reader fills an image passed to it, so the image is created, filled and
             // returned within the unlocked section. If readImg throws, no image reaches Python.
             Kelp img;
             KelpIO::instance().readImg(imgSource, img, xRatio, yRatio, zRatio);
             return img;
           });
         }),
         py::arg("imgSource"), py::arg("xRatio") = 1, py::arg("yRatio") = 1, py::arg("zRatio") = 1);
}

// Adds the static functions that look into files without an image instance. Most names come as a
// pair of overloads, one for a single file and one for a list, told apart by the type of the first
// argument. pybind11 refuses to mix static and instance methods under one name, so a further
// overload of these names must be static too.
void bindFileFunctions(py::class_<Kelp, std::shared_ptr<Kelp>>& cls)
{
  cls
    .def_static(
      "readImgInfos",
      [](const QString& filename, FileFormat format) {
        // The null stands where readSubBlockLists passes its lists; here just the infos are
        // wanted.
        return withoutLock([&] { return Kelp::readImgInfos(filename, nullptr, format); });
      },
      py::arg("filename"), py::arg("format") = FileFormat::Unknown,
      "Read image info from a single file. Optionally specify the file format.")
    .def_static(
      "readImgInfos",
      [](const QStringList& filenames, Dimension catDim, bool catScenes, FileFormat format, bool expandXY) {
        return withoutLock([&] { return Kelp::readImgInfos(filenames, catDim, catScenes, nullptr, format, expandXY); });
      },
      py::arg("filenames"), py::arg("catDim"), py::arg("catScenes").noconvert(),
      py::arg("format") = FileFormat::Unknown, py::arg("expandXY").noconvert() = true,
      "Read image info from a list of files, concatenating along 'catDim'. If 'catScenes' is true, scenes are "
      "concatenated as well. 'expandXY' controls expansion of XY dimensions where needed.")
    .def_static(
      "readImgInfo",
      [](KelpSource source) { return withoutLock([&] { return KelpIO::instance().readImgInfo(source); }); },
      "Read image info from a KelpSource descriptor.")
    .def_static(
      "readSubBlockLists",
      [](const QString& filename, FileFormat format) {
        // Calls the same library function as readImgInfos, but keeps the lists it fills and drops
        // the infos it returns. The lambda runs without the lock, inside readSubBlockArrays.
        return readSubBlockArrays([&](KelpSubBlockLists* lists) { Kelp::readImgInfos(filename, lists, format); });
      },
      py::arg("filename"), py::arg("format") = FileFormat::Unknown,
      "Read sub-block lists from a single file. Returns a list of (t, x, y, z, width, height, depth, xRatio, "
      "yRatio, zRatio) per scene.")
    .def_static(
      "readSubBlockLists",
      [](const QStringList& filenames, Dimension catDim, bool catScenes, FileFormat format, bool expandXY) {
        // In this overload the lists are the fourth argument, after catScenes, and not the second.
        return readSubBlockArrays(
          [&](KelpSubBlockLists* lists) { Kelp::readImgInfos(filenames, catDim, catScenes, lists, format, expandXY); });
      },
      py::arg("filenames"), py::arg("catDim"), py::arg("catScenes").noconvert(),
      py::arg("format") = FileFormat::Unknown, py::arg("expandXY").noconvert() = true,
      "Read sub-block lists from a list of files with concatenation options. Return format matches the "
      "single-file variant.")
    .def_static(
      "readSubBlock",
      [](const QString& filename, std::size_t scene, std::size_t blockIndex, FileFormat format) {
        return withoutLock([&] { return Kelp::readSubBlock(filename, scene, blockIndex, format); });
      },
      py::arg("filename"), py::arg("scene"), py::arg("blockIndex"), py::arg("format") = FileFormat::Unknown,
      "Read an individual sub-block from a single file by scene and block index.")
    .def_static(
      "readSubBlock",
      [](const QStringList& filenames, Dimension catDim, bool catScenes, std::size_t scene, std::size_t blockIndex,
         FileFormat format, bool expandXY) {
        return withoutLock(
          [&] { return Kelp::readSubBlock(filenames, catDim, catScenes, scene, blockIndex, format, expandXY); });
      },
      py::arg("filenames"), py::arg("catDim"), py::arg("catScenes").noconvert(), py::arg("scene"),
      py::arg("blockIndex"), py::arg("format") = FileFormat::Unknown, py::arg("expandXY").noconvert() = true,
      "Read an individual sub-block from a list of files with concatenation options.")
    .def_static(
      "getInternalSubRegions",
      [](const QString& filename, FileFormat format) {
        return withoutLock([&] { return Kelp::getInternalSubRegions(filename, format); });
      },
      py::arg("filename"), py::arg("format") = FileFormat::Unknown,
      "Return a list of internal sub-regions described by the file (if any).");
}

void bindWrites(py::class_<Kelp, std::shared_ptr<Kelp>>& cls)
{
  cls.def(
    "save",
    [](const Kelp& img, const QString& filename, FileFormat format, KelpWriteParameters paras) {
      // The snapshot is taken while the lock is held, so the writer works on its own Kelp object
      // while other Python threads go on using img. Calling img.save inside the unlocked section
      // would let a change of its info run alongside the write.
      const Kelp image = img.snapshot();
      withoutLock([&] { image.save(filename, format, paras); });
    },
    py::arg("filename"), py::arg("format") = FileFormat::Unknown, py::arg("paras") = KelpWriteParameters(),
    "Save this image to 'filename' in the specified format using the given write parameters.");
  // Kelp.writeImg takes the providers and is bound with them (bindProviders), after their classes:
  // a signature names a class by its Python name only once the class is registered.
}

}  // namespace

// Entry point for the class. KelpInfo, KelpRegion, KelpWriteParameters and FileFormat appear as
// default arguments, which pybind11 converts to Python objects when def runs, so they must be
// registered before this is called.
void bindKelp(py::module_& m)
{
  bindArrayTypes();
  // The shared_ptr holder is part of the class type, so the helpers above must name it in their
  // parameter as well.
  py::class_<Kelp, std::shared_ptr<Kelp>> cls(m, "Kelp", kKelpDoc);

  // The info is taken by value and is this call's own copy, so it can be moved from without the
  // lock.
  cls.def(py::init<>()).def(py::init([](KelpInfo info) { return withoutLock([&] { return Kelp(std::move(info)); }); }));
  // pybind11 tries overloads in the order of registration, so the file constructors are tried
  // before the array ones below.
  bindFileConstructors(cls);
  cls
    .def(py::init(&kelpFromNdarray), py::arg("ndarray"), py::arg("imgInfo") = KelpInfo(),
         py::arg("copy_if_needed").noconvert() = true, py::arg("layout") = std::string(kVoxelAxisOrder))
    .def(py::init(&kelpFromNdarrayList), py::arg("listOfndarray"), py::arg("imgInfo") = KelpInfo(),
         py::arg("copy_if_needed").noconvert() = true, py::arg("layout") = std::string(kVoxelAxisOrder));
  bindFileFunctions(cls);
  cls.def("isEmpty", &Kelp::isEmpty);
  bindWrites(cls);
  // The info getter returns a copy. Writing img.info.voxelSizeX = 2 changes that copy and not the
  // image; Python code has to take the info, change it and assign it back, which runs the checks
  // in setInfo.
  cls
    .def_property(
      "info", [](const Kelp& img) { return img.info(); }, &setInfo)
    .def_property_readonly("data", [](const Kelp& img) { return TypedObject<types::ArrayList>{kelpDataArrays(img)}; })
    .def("to_arrays", &kelpToArrays, py::arg("framework") = "auto", kToArraysDoc)
    // Read only: the memory stays borrowed until the image and every array over it are gone,
    // whatever Python code does with this list.
    .def_property_readonly("_owners", [](const Kelp& img) {
      // With no owners the property raises AttributeError, so hasattr(img, "_owners") is False for
      // such an image, as if the attribute did not exist.
      py::list owners = kelpOwners(img);
      if (owners.empty())
        throw py::attribute_error("'Kelp' object has no attribute '_owners'");
      return owners;
    });
  // The processing methods and the number operators follow in bindKelpOps (kelpops.cpp).
  cls.def("__repr__", [](const Kelp& img) { return fmt::format("<_tessera.Kelp {}>", toJsonString(img.info())); });
}

}  // namespace vorn::python
