// ROI masks (ZROIUtils) and the 8-bit triangle threshold of a file (KelpAutoThreshold).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "python/bindings.h"
#include "python/unlocked.h"
#include "img/segment/kelpautothreshold.h"
#include "img/segment/zroimaskrasterizer.h"

namespace vorn::python {

namespace {

using Points = py::array_t<double>;

// ZROIUtils has static functions only.
struct ZROIUtils
{};

// Every ROI function rasterises with these.
ZROIMaskSettings roiSettings()
{
  ZROIMaskSettings settings;
  settings.supersample = 5;
  settings.lineWidth = 2.0;
  settings.scaleX = 1.0;
  settings.scaleY = 1.0;
  return settings;
}

// The rows of an (N, 2) array as points, read through its strides.
std::vector<ZROIPoint> pointsOf(const Points& a, const std::string& label)
{
  if (a.ndim() != 2 || a.shape(1) != 2)
    throw py::type_error(label + " must have shape (N, 2)");
  const auto rows = a.unchecked<2>();
  std::vector<ZROIPoint> points(static_cast<std::size_t>(rows.shape(0)));
  for (py::ssize_t i = 0; i < rows.shape(0); ++i)
    points[static_cast<std::size_t>(i)] = {rows(i, 0), rows(i, 1)};
  return points;
}

void checkPointCount(ZROIMaskShapeType type, const std::vector<ZROIPoint>& points, const std::string& label)
{
  switch (type) {
    case ZROIMaskShapeType::Rect:
    case ZROIMaskShapeType::Ellipse:
      if (points.size() != 2)
        throw py::value_error(label + " requires exactly 2 points");
      break;
    case ZROIMaskShapeType::Polygon:
      if (points.size() < 4 || points.front()[0] != points.back()[0] || points.front()[1] != points.back()[1])
        throw py::value_error(label + " must be closed (first point == last point)");
      break;
    case ZROIMaskShapeType::Spline:
    case ZROIMaskShapeType::Line:
      if (points.size() < 2)
        throw py::value_error(label + " requires at least 2 points");
      break;
  }
}

constexpr std::pair<const char*, ZROIMaskShapeType> kShapeTypes[] = {
  {"Rect", ZROIMaskShapeType::Rect},       {"Ellipse", ZROIMaskShapeType::Ellipse},
  {"Polygon", ZROIMaskShapeType::Polygon}, {"Spline", ZROIMaskShapeType::Spline},
  {"Line", ZROIMaskShapeType::Line},
};

const char* shapeTypeName(ZROIMaskShapeType type)
{
  for (const auto& [name, value] : kShapeTypes)
    if (value == type)
      return name;
  return "";
}

// (mask, x0, y0) of the shapes, rasterised without the lock (the shapes are copies already).
py::tuple rasterize(const std::vector<ZROIMaskShape>& shapes)
{
  ZROIMaskResult result = withoutLock([&] { return rasterizeROIShapes(shapes, roiSettings()); });
  return py::make_tuple(py::cast(std::move(result.mask)), result.x, result.y);
}

// One adding shape from the argument `label`.
py::tuple singleShapeMask(const Points& a, const char* label, ZROIMaskShapeType type)
{
  std::vector<ZROIMaskShape> shapes(1);
  shapes[0].isAdd = true;
  shapes[0].type = type;
  shapes[0].points = pointsOf(a, label);
  checkPointCount(type, shapes[0].points, shapeTypeName(type));
  return rasterize(shapes);
}

// A conversion inside shapeToMask that failed without a Python error of its own: the binding
// layer's one text for it, whatever the entry's fault.
[[noreturn]] void badCast()
{
  throw py::cast_error("bad cast");
}

ZROIMaskShape shapeOf(py::handle entry)
{
  if (!PyTuple_Check(entry.ptr()))
    badCast();
  const auto items = py::reinterpret_borrow<py::tuple>(entry);
  if (items.size() != 3)
    throw py::type_error("shapeToMask expects entries of the form (points, type, isAdd)");
  // Any array-like of numbers converts; numpy's own error passes on otherwise.
  const Points points(py::reinterpret_borrow<py::object>(items[0]));
  if (!PyUnicode_Check(items[1].ptr()))
    badCast();
  const std::string typeText = py::cast<std::string>(items[1]);
  if (!PyBool_Check(items[2].ptr()))
    badCast();
  ZROIMaskShape shape;
  shape.isAdd = items[2].ptr() == Py_True;
  const auto* found =
    std::find_if(std::begin(kShapeTypes), std::end(kShapeTypes), [&](const auto& t) { return typeText == t.first; });
  if (found == std::end(kShapeTypes))
    throw py::value_error("Unsupported ROI shape type: " + typeText);
  shape.type = found->second;
  shape.points = pointsOf(points, "points");
  checkPointCount(shape.type, shape.points, "shape '" + typeText + "'");
  return shape;
}

}  // namespace

void bindROIUtils(py::module_& m)
{
  py::class_<ZROIUtils> cls(m, "ZROIUtils");
  // Point arrays are taken as float64 arrays only (no conversion), in any order, read-only ones too.
  cls.def_static(
    "splineToMask", [](const Points& spline) { return singleShapeMask(spline, "spline", ZROIMaskShapeType::Spline); },
    py::arg("spline").noconvert());
  cls.def_static(
    "rectToMask", [](const Points& rect) { return singleShapeMask(rect, "rect", ZROIMaskShapeType::Rect); },
    py::arg("rect").noconvert());
  cls.def_static(
    "ellipseToMask",
    [](const Points& ellipse) { return singleShapeMask(ellipse, "ellipse", ZROIMaskShapeType::Ellipse); },
    py::arg("ellipse").noconvert());
  cls.def_static(
    "polygonToMask",
    [](const Points& polygon) { return singleShapeMask(polygon, "polygon", ZROIMaskShapeType::Polygon); },
    py::arg("polygon").noconvert());
  cls.def_static(
    "shapeToMask",
    [](const py::iterable& shapes) {
      std::vector<ZROIMaskShape> list;
      for (py::handle entry : shapes)
        list.push_back(shapeOf(entry));
      return rasterize(list);
    },
    py::arg("shapes"));
  cls.def("__repr__", [](const ZROIUtils&) { return "<_tessera.ZROIUtils>"; });
}

void bindAutoThreshold(py::module_& m)
{
  using Threshold = KelpAutoThreshold<false>;
  // Channel and time point beyond the signed range stay beyond every image's (the reads refuse them).
  const auto index = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  py::class_<Threshold>(m, "KelpAutoThreshold")
    .def(py::init<>())
    .def(
      "u8TriangleThre",
      [index](Threshold& self, const QString& filename, double minValue, double maxValue, std::uint64_t c,
              std::uint64_t t, std::uint64_t scene, const std::vector<ZVoxelCoordinate>& mask) {
        // The call uses no state of the object, and the arguments are copies. A scene is compared
        // as unsigned: beyond the signed range it still fails as too large.
        return withoutLock([&] {
          return self.u8TriangleThre(filename, minValue, maxValue, index(c), index(t), static_cast<std::int64_t>(scene),
                                     mask);
        });
      },
      py::arg("filename"), py::arg("minValue"), py::arg("maxValue"), py::arg("c") = 0, py::arg("t") = 0,
      py::arg("scene") = 0, py::arg("mask") = std::vector<ZVoxelCoordinate>{})
    .def("__repr__", [](const Threshold&) { return "<_tessera.KelpAutoThreshold>"; });
}

}  // namespace vorn::python
