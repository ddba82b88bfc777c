// Thresholds, components, neighbourhoods, regional maxima, distance maps, ROI masks and splines,
// for the oracle tests and benchmarks.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <itkMultiThreaderBase.h>
#include <tbb/global_control.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "img/segment/kelpautothreshold.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpregionalextrema.h"
#include "img/segment/kelpsigneddistancemap.h"
#include "img/segment/kelpthresholdmask.h"
#include "img/segment/NaturalSplineCurve.h"
#include "img/segment/zroimaskrasterizer.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"

namespace vorn::testing_module {

namespace {

// A voxel value as a Python int or float.
template <class T>
py::object number(T v)
{
  // A signed value goes through long long and an unsigned one through unsigned long long, so that
  // each integer type keeps its value. The uint64 maximum 18446744073709551615 would come out as
  // -1 through the signed branch. Every branch returns a py::object, so callers get one return
  // type whatever T is.
  if constexpr (std::is_floating_point_v<T>)
    return py::float_(static_cast<double>(v));
  else if constexpr (std::is_signed_v<T>)
    return py::int_(static_cast<long long>(v));
  else
    return py::int_(static_cast<unsigned long long>(v));
}

// The components differ in length, so they go out as a list of 1-D arrays, not as one 2-D array.
// Each array is a copy and does not depend on the life of the components. It creates Python
// objects, so the caller must hold the interpreter lock.
py::list componentArrays(const KelpComponents& components)
{
  py::list out;
  for (const std::vector<std::uint64_t>& c : components.components) {
    py::array_t<std::uint64_t> a(static_cast<py::ssize_t>(c.size()));
    std::copy(c.begin(), c.end(), a.mutable_data());
    out.append(a);
  }
  return out;
}

// A (C, Z, Y, X) array of time point 0 that keeps the image alive instead of copying it.
template <class T>
py::array sharedArray(Kelp img)
{
  // Read before the move below, since img is moved from after it.
  const KelpInfo info = img.info();
  // The image moves to the heap because the capsule can only carry a plain pointer, and the image
  // must outlive this call.
  auto owner = std::make_unique<Kelp>(std::move(img));
  // Taken from the moved image, which is the one that stays alive. T has to be the voxel type of
  // the image.
  const T* data = owner->typedData<T>(0);
  // The capsule's deleter frees the image once the last array or view that refers to it is gone.
  py::capsule keep(owner.get(), [](void* p) { delete static_cast<Kelp*>(p); });
  // Given up only now that the capsule exists: if making the capsule throws, the unique_ptr still
  // frees the image, and afterwards it must not delete it a second time.
  owner.release();
  // With a base object given, pybind11 wraps the pointer; without `keep` it would copy the data.
  // No strides are given, so the memory is read in C order, with x running fastest, then y, z and
  // the channel.
  return py::array_t<T>({static_cast<py::ssize_t>(info.numChannels), static_cast<py::ssize_t>(info.depth),
                         static_cast<py::ssize_t>(info.height), static_cast<py::ssize_t>(info.width)},
                        data, keep);
}

// Holds the one cap set by limit_threads. A tbb::global_control works as long as the object lives,
// so null means no cap from here.
std::unique_ptr<tbb::global_control> threadLimit;

// An (N, 2) float64 array of points.
std::vector<ZROIPoint> pointsOf(const py::array_t<double, py::array::c_style | py::array::forcecast>& a)
{
  // The argument type has already turned the input into C-ordered doubles, so only the shape is
  // left to check. An array of shape (0, 2) passes and gives no points.
  if (a.ndim() != 2 || a.shape(1) != 2)
    throw ZException("points of shape (N, 2) expected");
  std::vector<ZROIPoint> points(static_cast<std::size_t>(a.shape(0)));
  // Relies on ZROIPoint being exactly two doubles, x then y, without padding: three points are
  // then 3 * 16 = 48 bytes, the size of a (3, 2) array.
  std::memcpy(points.data(), a.data(), points.size() * sizeof(ZROIPoint));
  return points;
}

// The reverse of pointsOf, with the same demand on the layout of ZROIPoint. The result is a copy,
// so the vector may be a temporary.
py::array_t<double> pointsArray(const std::vector<ZROIPoint>& points)
{
  py::array_t<double> a({static_cast<py::ssize_t>(points.size()), py::ssize_t(2)});
  std::memcpy(a.mutable_data(), points.data(), points.size() * sizeof(ZROIPoint));
  return a;
}

ZROIBezier bezierOf(const py::array_t<double, py::array::c_style | py::array::forcecast>& a)
{
  const std::vector<ZROIPoint> p = pointsOf(a);
  // pointsOf has checked the two columns; together the checks admit the shape (4, 2) only. The
  // rows are taken in order along the curve.
  if (p.size() != 4)
    throw ZException("four control points expected");
  return {p[0], p[1], p[2], p[3]};
}

// Time points of one image from (C, Z, Y, X) arrays of equal shape and dtype.
Kelp timesOf(const py::list& arrays)
{
  // The list order is the time order: the array at index i becomes time point i. This reads Python
  // objects and so has to run before the interpreter lock is released.
  std::vector<Kelp> times;
  for (py::handle a : arrays)
    times.push_back(toKelp(py::reinterpret_borrow<py::array>(a)));
  return Kelp::concat(times, Dimension::T);
}

}  // namespace

void bindSegmentMasks(py::module_& m)
{
  m.def(
    "itk_threads",
    [](unsigned n) {
      // The maximum is set first because ITK clamps the default to it: going from 2 to 8 threads
      // the other way round would leave the default at 2.
      itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(n);
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(n);
      // Read back instead of returning n, since ITK clamps the request; n = 0 gives 1.
      return itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
    },
    "Sets the number of threads ITK filters made afterwards use; returns the number in effect.");

  m.def(
    "signed_distance_map",
    [](const py::list& times, bool insideIsPositive, bool squared) {
      const Kelp img = timesOf(times);
      // Declared outside the block below, so that the map outlives it and is turned into arrays
      // with the interpreter lock held again.
      Kelp map;
      {
        // From here to the end of the block nothing may touch a Python object; the input was
        // converted above.
        py::gil_scoped_release release;
        KelpSignedDistanceMap<false> algo;
        algo.setInsideIsPositive(insideIsPositive);
        algo.setSquaredDistance(squared);
        map = algo.compute(img);
      }
      return toArrays(map);
    },
    py::arg("times"), py::arg("inside_is_positive") = true, py::arg("squared") = true,
    "The float32 signed distance map of the image whose time points are the (C, Z, Y, X) arrays, one array "
    "per time point.");

  m.def(
    "rasterize_roi",
    [](const py::list& shapes, std::int32_t supersample, double lineWidth, double scaleX, double scaleY) {
      std::vector<ZROIMaskShape> list;
      for (py::handle entry : shapes) {
        // An entry is (points, type, isAdd) while ZROIMaskShape takes the fields in the reverse
        // order, hence the indices 2, 1, 0 below.
        const auto item = py::reinterpret_borrow<py::tuple>(entry);
        list.push_back({item[2].cast<bool>(), static_cast<ZROIMaskShapeType>(item[1].cast<int>()),
                        pointsOf(item[0].cast<py::array>())});
      }
      ZROIMaskResult result;
      {
        // The shapes are plain C++ values by now, so the lock can go while they are drawn.
        py::gil_scoped_release release;
        result = rasterizeROIShapes(list, {supersample, lineWidth, scaleX, scaleY});
      }
      py::array mask = toArray(result.mask);
      // Drops the channel and z axes of the converted mask. The reshape needs the mask to hold
      // exactly height * width voxels.
      return py::make_tuple(mask.attr("reshape")(result.mask.info().height, result.mask.info().width), result.x,
                            result.y);
    },
    py::arg("shapes"), py::arg("supersample") = 5, py::arg("line_width") = 2.0, py::arg("scale_x") = 1.0,
    py::arg("scale_y") = 1.0,
    "(mask as a (H, W) uint8 array, x, y) of shapes given as (points, type 0-4, isAdd) tuples.");

  m.def(
    "natural_spline",
    [](const py::array_t<double, py::array::c_style | py::array::forcecast>& points, const std::vector<double>& times,
       bool freeEnds, const std::vector<double>& at, std::uint32_t order) {
      const std::vector<ZROIPoint> p = pointsOf(points);
      // The curve gets bare pointers and one count, so a shorter list of times would be read past
      // its end.
      if (times.size() != p.size())
        throw ZException("one time per point expected");
      const gte::NaturalSplineCurve<2, double> curve(freeEnds, static_cast<int>(p.size()), p.data(), times.data());
      std::vector<ZROIPoint> values;
      // Room for the position and the derivatives 1 to 3, so `order` must be 0 to 3.
      gte::Vector<2, double> out[4];
      for (const double t : at) {
        // The results up to `order` go into `out` by index; only the highest is kept, so order 1
        // collects out[1], the first derivative.
        curve.evaluate(t, order, out);
        values.push_back(out[order]);
      }
      return pointsArray(values);
    },
    "The derivative of the given order (0: position) of the natural spline at each time of `at`.");

  m.def(
    "spline_to_beziers",
    [](const py::array_t<double, py::array::c_style | py::array::forcecast>& points) {
      std::vector<ZROIPoint> flat;
      // Each segment adds its four control points, so a point shared by two segments is listed
      // twice.
      for (const ZROIBezier& s : splineToBeziers(pointsOf(points)))
        flat.insert(flat.end(), s.begin(), s.end());
      // Five input points give 4 segments and 16 flat points; the (16, 2) array then becomes (4,
      // 4, 2).
      return pointsArray(flat).attr("reshape")(-1, 4, 2);
    },
    "The Bezier chain of the spline through the points, as an (N - 1, 4, 2) array.");

  m.def(
    "bezier_bounds",
    [](const py::array_t<double, py::array::c_style | py::array::forcecast>& control) {
      const ZROIBox box = bezierBounds(bezierOf(control));
      return py::make_tuple(box.minX, box.minY, box.maxX, box.maxY);
    },
    "(minX, minY, maxX, maxY) of the cubic Bezier segment of the (4, 2) control points.");

  m.def(
    "flatten_bezier",
    [](const py::array_t<double, py::array::c_style | py::array::forcecast>& control, double tolerance) {
      // Starts empty because flattenBezier appends: the result is just what one call adds.
      std::vector<ZROIPoint> outline;
      flattenBezier(bezierOf(control), tolerance, outline);
      return pointsArray(outline);
    },
    "The points flattenBezier appends for the (4, 2) control points.");

  m.def(
    "spline_outline",
    [](const py::array_t<double, py::array::c_style | py::array::forcecast>& points, double tolerance) {
      return pointsArray(splineOutline(pointsOf(points), tolerance));
    },
    "The outline polygon of the spline through the points.");
}

void bindSegment(py::module_& m)
{
  // Registers the mask, distance and spline functions in the same module, so the caller needs
  // bindSegment alone.
  bindSegmentMasks(m);
  m.def(
    "limit_threads",
    [](std::size_t n) {
      // The old cap goes first, which is all that n = 0 needs. It also keeps two caps from living
      // side by side, where oneTBB would apply the smaller one.
      threadLimit.reset();
      if (n > 0)
        threadLimit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    },
    "Caps the library's worker threads at n (0: no cap), for single-thread benchmarks.");

  m.def(
    "regional_maxima",
    [](const py::array& a, std::uint64_t conn, bool progress) {
      const Kelp img = toKelp(a);
      Kelp mask;
      {
        py::gil_scoped_release release;
        // Progress reporting is a template parameter, so the run-time flag has to choose between
        // two instantiations.
        if (progress)
          mask = KelpRegionalExtrema<true>().regionalMaxima(img, conn);
        else
          mask = KelpRegionalExtrema<false>().regionalMaxima(img, conn);
      }
      return toArray(mask);
    },
    py::arg("a"), py::arg("conn"), py::arg("progress") = false,
    "The regional-maximum mask of a (C, Z, Y, X) array, as a (C, Z, Y, X) uint8 array.");

  m.def(
    "connected_components",
    [](const py::array& a, std::uint64_t conn, bool progress) {
      // Not const, as the labelling may write to it; the caller gets its state after the call as
      // the third item.
      Kelp mask = toKelp(a);
      KelpComponents components;
      {
        py::gil_scoped_release release;
        if (progress)
          components = KelpConnectedComponents<true>().connectedComponents(mask, conn);
        else
          components = KelpConnectedComponents<false>().connectedComponents(mask, conn);
      }
      // Gives the connectivity stored in the result, which a test can compare with the `conn` it
      // asked for.
      return py::make_tuple(componentArrays(components), components.connectivity, toArray(mask));
    },
    py::arg("a"), py::arg("conn"), py::arg("progress") = false,
    "(component index arrays, connectivity used, the mask after the call) of the voxels equal to 1.");

  m.def(
    "label_image",
    [](const py::array& a, std::uint64_t conn, std::uint64_t maxSize) {
      Kelp mask = toKelp(a);
      Kelp labels;
      std::size_t count = 0;
      {
        py::gil_scoped_release release;
        KelpComponents components = KelpConnectedComponents<false>().connectedComponents(mask, conn);
        // With maxSize 10 a component of 10 voxels is removed and one of 11 stays; 0 skips the
        // step.
        if (maxSize > 0)
          components.removeSmallComponents(maxSize);
        // Counted after the removal and before the labels are made, so that count and labels
        // describe the same components.
        count = components.components.size();
        labels = components.toLabelImg();
      }
      // sharedArray needs voxel data at time point 0 to point to, so an empty label image is
      // converted the ordinary way.
      if (labels.isEmpty())
        return py::make_tuple(toArray(labels), count);
      // Hands the label memory to Python without a copy; `labels` is moved from afterwards. The
      // type must match the uint32 voxels of the label image.
      return py::make_tuple(sharedArray<std::uint32_t>(std::move(labels)), count);
    },
    py::arg("a"), py::arg("conn"), py::arg("max_size") = 0,
    "(uint32 label array, number of components) of the voxels equal to 1; max_size > 0 removes the "
    "components of at most that many voxels first.");

  m.def(
    "threshold_mask",
    [](const py::array& a, py::object threshold, int mode, const std::string& thresholdType) {
      const Kelp img = toKelp(a);
      const auto m = static_cast<ThresholdMaskMode>(mode);
      Kelp mask;
      // A Python int carries no width, so the caller names the type and thereby the instantiation
      // under test. The cast throws if the value does not fit: 2147483648 works as int64 but not
      // as int32.
      if (thresholdType == "int32")
        mask = thresholdMask<std::int32_t>(img, threshold.cast<std::int32_t>(), m);
      else if (thresholdType == "int64")
        mask = thresholdMask<std::int64_t>(img, threshold.cast<std::int64_t>(), m);
      else if (thresholdType == "double")
        mask = thresholdMask<double>(img, threshold.cast<double>(), m);
      else
        throw ZException("threshold type int32, int64 or double expected");
      return toArray(mask);
    },
    "The threshold mask of a (mode 0: >=, 1: >) with the threshold of the given type.");

  m.def(
    "triangle_threshold",
    [](const py::array& a, std::int64_t c, std::int64_t t, bool progress) {
      const Kelp img = toKelp(a);
      // The lambda is instantiated for every voxel type and called for the one of the image, with
      // a tag that carries only the type.
      return dispatchVoxel(img.info(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T value;
        {
          // The lock is back at the end of this block, before number() creates a Python object;
          // `value` is declared outside for that reason.
          py::gil_scoped_release release;
          value = progress ? KelpAutoThreshold<true>().triangleThreshold<T>(img, c, t)
                           : KelpAutoThreshold<false>().triangleThreshold<T>(img, c, t);
        }
        return number(value);
      });
    },
    py::arg("a"), py::arg("c") = 0, py::arg("t") = 0, py::arg("progress") = false,
    "The triangle threshold of channel c of a (C, Z, Y, X) array.");

  m.def(
    "isodata_threshold",
    [](const py::array& a, std::int64_t c, std::int64_t t) {
      const Kelp img = toKelp(a);
      return dispatchVoxel(img.info(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Both means come back through references, next to the threshold that is the return value.
        double lower = 0.0;
        double upper = 0.0;
        const T value = KelpAutoThreshold<false>().isodataThreshold<T>(lower, upper, img, c, t);
        return py::make_tuple(number(value), lower, upper);
      });
    },
    py::arg("a"), py::arg("c") = 0, py::arg("t") = 0, "(threshold, lower mean, upper mean) of the isodata threshold.");

  m.def(
    "background_threshold",
    [](const py::array& a) {
      const Kelp img = toKelp(a);
      return dispatchVoxel(img.info(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        return number(KelpAutoThreshold<false>().backgroundThreshold<T>(img));
      });
    },
    "The background threshold of channel 0.");
}

}  // namespace vorn::testing_module
