// The small value classes: the colour, the write options, the voxel coordinate and the image region.
#include "python/bindings.h"

#include <limits>

#include <fmt/format.h>

#include "img/io/kelpformat.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn::python {

namespace {

// Fills the fields of a record from a tuple of exactly N items, each converted like an argument.
template <class Record, std::size_t N>
Record fromTuple(const py::tuple& items, const char* lengthMessage)
{
  // Checked first, because a longer tuple would otherwise lose its extra items unnoticed.
  if (items.size() != N)
    throw ZException(lengthMessage);
  Record record;
  // The fold expands to one assignment per index, from left to right; for N = 4 it sets get<0>()
  // to get<3>() from items[0] to items[3]. Record therefore needs a get<I>() that returns a
  // reference and a matching std::tuple_element. An item that does not convert, such as a string
  // for a number, throws from cast, and the half-filled record is dropped.
  [&]<std::size_t... I>(std::index_sequence<I...>)
  {
    ((record.template get<I>() = items[I].template cast<std::tuple_element_t<I, Record>>()), ...);
  }
  (std::make_index_sequence<N>{});
  return record;
}

// A count the library keeps as a signed 32-bit field, seen from Python as an unsigned one: negative
// values do not convert, and values beyond the field are refused rather than wrapped.
template <class Class>
void defUnsigned32(Class& cls, const char* name, std::int32_t KelpWriteParameters::*member, const char* doc)
{
  // The member pointer ties this helper to KelpWriteParameters, although the class is a template
  // parameter. The lambdas keep name as a bare pointer, so it has to outlive the binding; the
  // callers pass string literals.
  cls.def_property(
    name, [member](const KelpWriteParameters& p) { return static_cast<std::uint32_t>(p.*member); },
    py::cpp_function(
      [member, name](KelpWriteParameters& p, std::uint32_t v) {
        // 2147483648 fits the unsigned argument but not the signed field, so it is refused here
        // with a ZException. -1 and 4294967296 do not get this far: pybind11 can not convert them
        // to 32 unsigned bits and raises TypeError.
        if (v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
          throw ZException(
            fmt::format("{} {} out of range, max {}", name, v, std::numeric_limits<std::int32_t>::max()));
        p.*member = static_cast<std::int32_t>(v);
      },
      py::is_method(cls), py::arg("value")),
    doc);
}

}  // namespace

// Must run before bindKelp, whose save function has a KelpWriteParameters object as a default
// argument.
void bindKelpWriteParameters(py::module_& m)
{
  using P = KelpWriteParameters;
  py::class_<P> cls(m, "KelpWriteParameters",
                    "This class holds different parameters for configuring image compression.");
  cls.def(py::init<>(), "Default constructor. Initializes the parameters with their respective default values.")
    .def_readwrite("compression", &P::compression,
                   "Specifies the compression algorithm to use, default to Compression.Auto.");
  // This and the two other counts go through defUnsigned32, since a plain def_readwrite on the
  // signed field would accept negative numbers.
  defUnsigned32(cls, "zlibCompressionLevel", &P::zlibCompressionLevel,
                "Specifies the compression level for the zlib algorithm. Ranges from 1 (fastest compression) to 9 "
                "(best compression), default to 6.");
  defUnsigned32(cls, "jpegQuality", &P::jpegQuality,
                "Specifies the quality factor for the JPEG compression. Ranges from 0 (lowest quality) to 100 "
                "(highest quality), default to 95.");
  defStrictBool(cls, "jpegProgressive", &P::jpegProgressive,
                "If set to True (default), creates a progressive JPEG file. If False, creates a baseline JPEG file.");
  defStrictBool(cls, "jpegAccurateDCT", &P::jpegAccurateDCT,
                "If set to True (default), uses the accurate Discrete Cosine Transform (DCT) method. If False, uses "
                "the fast DCT method.");
  // The scheme is stored as a plain decimal number, so Python assigns 422 and not a text such as
  // "4:2:2".
  defUnsigned32(cls, "jpegChrominanceSubsampling", &P::jpegChrominanceSubsampling,
                "Specifies the chrominance subsampling scheme to use for the JPEG compression, 444 (default, no "
                "subsampling) or 422 or 420, only apply to RGB");
  cls.def_readwrite("jpegXRQuality", &P::jpegXRQuality,
                    "Specifies the quality factor for the JPEG XR compression. Ranges [0.0 - 1.0], 1.0 is lossless, "
                    "default to 0.8.");
}

void bindCol4(py::module_& m)
{
  py::class_<col4>(m, "col4",
                   "This class represents a color in RGBA format where each channel is an 8-bit unsigned integer.")
    .def(py::init<>(), "Default constructor that initializes the color to black with full opacity.")
    .def(py::init([](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
           // The braces rely on col4 taking its channels in the order r, g, b, a. Alpha may be
           // left out here, so col4(10, 20, 30) is opaque with a = 255, whereas the tuple form
           // below needs four items.
           return col4{r, g, b, a};
         }),
         py::arg("r"), py::arg("g"), py::arg("b"), py::arg("a") = 255,
         "Constructor that initializes the color with given RGBA values.")
    .def(py::init([](const py::tuple& items) { return fromTuple<col4, 4>(items, "col4 needs tuple with 4 values"); }),
         "Constructor that initializes the color with a tuple of four 8-bit unsigned integers representing RGBA "
         "color channels respectively.")
    .def_readwrite("r", &col4::r, "Red channel value of the color. It ranges from 0 to 255.")
    .def_readwrite("g", &col4::g, "Green channel value of the color. It ranges from 0 to 255.")
    .def_readwrite("b", &col4::b, "Blue channel value of the color. It ranges from 0 to 255.")
    .def_readwrite("a", &col4::a,
                   "Alpha channel value of the color. It represents opacity and ranges from 0 (fully transparent) to "
                   "255 (fully opaque).")
    .def(
      "__repr__",
      [](const col4& c) { return fmt::format("<_tessera.col4 rgba:({}, {}, {}, {})>", c.r, c.g, c.b, c.a); },
      "Returns a string representation of the color.");
  // Lets a function that takes a col4 accept a tuple such as (255, 0, 0, 255), by way of the tuple
  // constructor; a list is not converted. pybind11 clears an error raised during such a
  // conversion, so a tuple of three items then ends in a TypeError about the arguments and not in
  // the message from fromTuple.
  py::implicitly_convertible<py::tuple, col4>();
}

void bindVoxelCoordinate(py::module_& m)
{
  using C = ZVoxelCoordinate;
  // x and y are required and the rest defaults to 0, so ZVoxelCoordinate(3, 4) is voxel (3, 4, 0,
  // 0, 0). The tuple constructor has no such defaults and needs five items.
  py::class_<C>(m, "ZVoxelCoordinate", "This class represents the 5D coordinates of a voxel in an image.")
    .def(py::init<>(), "Default constructor that initializes the voxel coordinates to zero.")
    .def(py::init<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(), py::arg("x"), py::arg("y"),
         py::arg("z") = 0, py::arg("c") = 0, py::arg("t") = 0,
         "Constructor that initializes the voxel coordinates with the provided values.")
    .def_readwrite("x", &C::x, "x-coordinate of the voxel.")
    .def_readwrite("y", &C::y, "y-coordinate of the voxel.")
    .def_readwrite("z", &C::z, "z-coordinate of the voxel.")
    .def_readwrite("c", &C::c, "c-coordinate of the voxel.")
    .def_readwrite("t", &C::t, "t-coordinate of the voxel.")
    .def(py::init(
           [](const py::tuple& items) { return fromTuple<C, 5>(items, "ZVoxelCoordinate needs tuple with 5 values"); }),
         "Constructor that initializes the voxel coordinates from a tuple of 5 values.")
    .def(
      "__repr__", [](const C& p) { return fmt::format("<_tessera.ZVoxelCoordinate xyzct:{}>", p); },
      "Returns a string representation of the voxel coordinates.");
  // This is what allows KelpRegion((0, 0, 0, 0, 0), (64, 64, 1, 1, 1)) without naming the
  // coordinate class.
  py::implicitly_convertible<py::tuple, C>();
}

// The end is exclusive: a start x of 10 and an end x of 20 cover the 10 columns 10 to 19. Register
// ZVoxelCoordinate first, so that the signatures here show its Python name. start and end refer
// into the region, so region.end.x = 20 changes the region itself.
void bindKelpRegion(py::module_& m)
{
  py::class_<KelpRegion>(
    m, "KelpRegion",
    "This class represents a region in an image defined by start and end (not included) voxel coordinates.")
    .def(py::init<>(),
         "Default constructor that initializes the start voxel coordinates to zero, and end voxel coordinates to "
         "-1, which means to the end of that dimension.")
    .def(py::init<const ZVoxelCoordinate&, const ZVoxelCoordinate&>(), py::arg("start"), py::arg("end"),
         "Constructor that initializes the region with the provided start and end (not included) voxel "
         "coordinates.")
    .def_readwrite("start", &KelpRegion::start, "Start voxel coordinate of the image region.")
    .def_readwrite("end", &KelpRegion::end, "End (not included) voxel coordinate of the image region.")
    .def(
      "__repr__", [](const KelpRegion& r) { return fmt::format("<_tessera.KelpRegion {}>", toJsonString(r)); },
      "Returns a string representation of the image region.");
}

}  // namespace vorn::python
