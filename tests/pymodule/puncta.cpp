// The puncta detection's steps for the oracle tests: the image helpers, the watershed split, the
// ellipse overlap, the mixture split and the detection in one image, the last three with their
// INFO and ERROR lines. The task's members are reached through a test-only subclass.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "img/puncta/zpunctadetection.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"

namespace vorn::testing_module {

namespace {

using Points = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The using declarations change only the access of the two methods, so a call through this class
// still runs the library's code. m_progress is handed out as a copy, which lets the bindings read
// it but not set it.
class Detection : public ZPunctaDetection
{
public:
  using ZPunctaDetection::splitComponent;
  using ZPunctaDetection::watershedSplit;
  double ownProgress() const { return m_progress; }
};

// Takes the values in x, y, z order, not in the z, y, x order of array axes. It reads only a C++
// vector, so it may be called while the interpreter lock is released, as splitComponent and
// vbgmmSplit do.
ZPoint3 point3(const std::vector<std::int32_t>& v)
{
  if (v.size() != 3)
    throw ZException("three values (x, y, z) expected");
  return ZPoint3(v[0], v[1], v[2]);
}

py::list lines(const test::LogCapture& log)
{
  py::list out;
  // rfind with position 0 is a starts-with test: a record from "zpunctadetection.cpp" passes, one
  // whose file name has anything in front does not. Warnings are left out along with the records
  // of other sources, and the order of the records is kept.
  for (const auto& r : log.records())
    if ((r.severity == google::GLOG_INFO || r.severity == google::GLOG_ERROR) &&
        r.file.rfind("zpunctadetection", 0) == 0)
      out.append(py::make_tuple(r.severity == google::GLOG_INFO ? "INFO" : "ERROR", r.text));
  return out;
}

// Builds Python objects throughout, so callers must hold the interpreter lock; those that release
// it for the computation call this after the release has ended.
py::list punctaList(const ZPuncta& puncta)
{
  py::list out;
  for (const ZPunctum& p : puncta.data) {
    py::dict d;
    d["x"] = p.x();
    d["y"] = p.y();
    d["z"] = p.z();
    d["maxIntensity"] = p.maxIntensity();
    d["meanIntensity"] = p.meanIntensity();
    d["volSize"] = p.volSize();
    // The conversion gives the row-major int32 matrix type that the bindings also accept as
    // points, so a test can pass these locations straight back in.
    d["locations"] = Points(p.voxelLocations());
    d["intensities"] = p.voxelIntensities();
    out.append(d);
  }
  return out;
}

std::vector<Points> watershed(const py::array& crop, std::int64_t seedSize)
{
  Detection detection;
  // The threshold is a setting of the task object, not an argument of the split, so it has to be
  // set before watershedSplit is called.
  detection.setSeedSizeThreshold(seedSize);
  const Kelp image = toKelp(crop);
  std::vector<Points> out;
  for (const ZPointMatrix& region : detection.watershedSplit(image))
    out.emplace_back(region);
  return out;
}

// Runs one detection on a fresh task object, so no settings or progress carry over between calls.
// The settings come first, then the logging mode, then the call without the interpreter lock, and
// last the conversion of both puncta lists, the progress and the log.
py::dict splitComponent(const py::array& intensity, const py::array& detectionArray, std::int64_t threshold,
                        const std::vector<std::int32_t>& offset, double s, double b, double c, std::int64_t splitSize,
                        std::int64_t seedSize, bool useMultithreading, bool keepInfo)
{
  Detection detection;
  detection.setSplitThreshold(splitSize);
  detection.setSeedSizeThreshold(seedSize);
  detection.setUseMultithreading(useMultithreading);
  const Kelp intensityImg = toKelp(intensity);
  Kelp detectionImg = toKelp(detectionArray);
  ZPuncta puncta;
  ZPuncta filtered;
  // Without keepInfo INFO records are dropped (and no line is collected), as in a quiet run.
  std::optional<test::LogCapture> log;
  // FLAGS_minloglevel belongs to the whole process, so a changed level would silence later calls
  // too. The guard saves the value before the branch below can raise it, and its destructor puts
  // it back on a normal return and when the detection throws.
  struct LevelGuard
  {
    int saved = FLAGS_minloglevel;
    ~LevelGuard() { FLAGS_minloglevel = saved; }
  } guard;
  if (keepInfo)
    log.emplace();
  else
    FLAGS_minloglevel = google::GLOG_WARNING;
  {
    py::gil_scoped_release release;
    // The detection image is given away by the move and must not be used afterwards, whereas the
    // intensity image is only passed as const. Accepted and filtered puncta come back in two
    // separate lists.
    detection.splitComponent(intensityImg, std::move(detectionImg), threshold, puncta, filtered, point3(offset), s, b,
                             c);
  }
  py::dict out;
  out["puncta"] = punctaList(puncta);
  out["filtered"] = punctaList(filtered);
  out["progress"] = detection.ownProgress();
  // log is empty when keepInfo is false, and the test keeps it from being dereferenced then; the
  // caller gets an empty list.
  out["log"] = log ? lines(*log) : py::list();
  return out;
}

}  // namespace

// bindGraph and bindSoma fill the same submodule. pybind11 adds a second function of the same name
// as an overload instead of rejecting it, so names should stay distinct across the three.
void bindPuncta(py::module_& m)
{
  m.def(
    "pointsBoundingBox",
    [](const Points& points) {
      const auto [min, size] = pointsBoundingBox(points);
      // Plain lists of three values, the form in which cropPointsRegion takes min and size back
      // through point3.
      return py::make_tuple(std::vector<std::int32_t>(min.begin(), min.end()),
                            std::vector<std::int32_t>(size.begin(), size.end()));
    },
    py::arg("points"), "(min, size) of an n x 3 int32 point matrix.");
  m.def(
    "valuesAtPoints",
    [](const Points& points, const py::array& image) { return valuesAtPoints(points, toKelp(image)); },
    py::arg("points"), py::arg("image"));
  m.def(
    "cropPointsRegion",
    [](const Points& points, const py::array& image, const std::vector<std::int32_t>& min,
       const std::vector<std::int32_t>& size) {
      test::LogCapture log;
      const Kelp crop = cropPointsRegion(points, toKelp(image), point3(min), point3(size));
      return py::make_tuple(toVolumeArray(crop), lines(log));
    },
    py::arg("points"), py::arg("image"), py::arg("min"), py::arg("size"), "(crop as (Z, Y, X), log lines).");
  m.def(
    "thresholdInPlace",
    [](const py::array& image, std::int64_t threshold, std::int64_t value, std::int32_t mode) {
      Kelp img = toKelp(image);
      thresholdInPlace(img, threshold, value, mode);
      return toArray(img);
    },
    py::arg("image"), py::arg("threshold"), py::arg("value"), py::arg("mode"), "The thresholded copy as (C, Z, Y, X).");
  m.def(
    "gaussianSmoothPlane",
    [](const py::array& plane, double sigmaX, double sigmaY, bool useMultithreading) {
      Kelp img = toKelp(plane);
      // The smoothing gets a bare pointer with a width and a height, so it can check neither the
      // voxel type nor the extent. Another dtype would be read as the wrong type, and further
      // planes or channels would come back unsmoothed.
      if (!img.isType<std::uint8_t>() || img.info().depth != 1 || img.info().numChannels != 1)
        throw ZException("one uint8 plane (Y, X) expected");
      gaussianSmoothPlane(img.typedData<std::uint8_t>(0), img.info().width, img.info().height, sigmaX, sigmaY,
                          useMultithreading);
      return toVolumeArray(img);
    },
    py::arg("plane"), py::arg("sigmaX"), py::arg("sigmaY"), py::arg("useMultithreading") = true);
  m.def(
    "watershedSplit",
    [](const py::array& crop, std::int64_t seedSize) {
      test::LogCapture log;
      // The split is a statement of its own because C++ leaves the evaluation order of function
      // arguments open: inside make_tuple, the log could be read before the split had written to
      // it.
      std::vector<Points> regions = watershed(crop, seedSize);
      return py::make_tuple(regions, lines(log));
    },
    py::arg("crop"), py::arg("seedSize") = 6, "(regions as n x 3 (x, y, z) int32, log lines).");
  m.def(
    "ellipsePolygon",
    [](const Eigen::VectorXd& mean, const Eigen::MatrixXd& cov, double scale) {
      const ZPunctaDetection::Polygon polygon = ZPunctaDetection::ellipsePolygon(mean, cov, scale);
      // The matrix gets its full size first, since writing to an Eigen element never grows it. Row
      // i holds the x and y of ring point i.
      Eigen::MatrixXd out(static_cast<Eigen::Index>(polygon.outer().size()), 2);
      for (std::size_t i = 0; i < polygon.outer().size(); ++i) {
        out(static_cast<Eigen::Index>(i), 0) = polygon.outer()[i].x();
        out(static_cast<Eigen::Index>(i), 1) = polygon.outer()[i].y();
      }
      return out;
    },
    py::arg("mean"), py::arg("cov"), py::arg("scale"), "The outer ring's points (n x 2).");
  m.def(
    "ellipseOverlapArea",
    [](const Eigen::VectorXd& mean1, const Eigen::MatrixXd& cov1, const Eigen::VectorXd& mean2,
       const Eigen::MatrixXd& cov2, double conf) {
      test::LogCapture log;
      const double rate = ZPunctaDetection::ellipseOverlapArea(mean1, cov1, mean2, cov2, conf);
      return py::make_tuple(rate, lines(log));
    },
    py::arg("mean1"), py::arg("cov1"), py::arg("mean2"), py::arg("cov2"), py::arg("conf"), "(rate, log lines).");
  m.def(
    "initialCenterCount",
    [](const py::array& image, const Points& points, const Eigen::VectorXd& intensities, const py::array& peaks,
       double saturation, const std::vector<std::int32_t>& origin) {
      return initialCenterCount(toKelp(image), points, intensities, toKelp(peaks), saturation, point3(origin));
    },
    py::arg("image"), py::arg("points"), py::arg("intensities"), py::arg("peaks"), py::arg("saturation") = 255.0,
    py::arg("origin") = std::vector<std::int32_t>{0, 0, 0});
  m.def(
    "peaksFormOnePlateau",
    [](const Points& points, const Eigen::VectorXd& intensities, const py::array& peaks, double saturation,
       const std::vector<std::int32_t>& origin) {
      return peaksFormOnePlateau(points, intensities, toKelp(peaks), saturation, point3(origin));
    },
    py::arg("points"), py::arg("intensities"), py::arg("peaks"), py::arg("saturation") = 255.0,
    py::arg("origin") = std::vector<std::int32_t>{0, 0, 0});
  m.def(
    "vbgmmSplit",
    [](const Points& points, const Eigen::VectorXd& intensities, std::int64_t centers, const py::array& crop,
       double confRadius, double confOverlapArea, double overlapRateThreshold, const std::vector<std::int32_t>& offset,
       bool useMultithreading) {
      const Kelp image = toKelp(crop);
      // The bindings' point matrix is converted to the library's own type here, once, before the
      // lock is released.
      const ZPointMatrix locations = points;
      ZPuncta puncta;
      test::LogCapture log;
      {
        py::gil_scoped_release release;
        ZPunctaDetection::vbgmmSplit(locations, intensities, centers, image, puncta, confRadius, confOverlapArea,
                                     overlapRateThreshold, point3(offset), useMultithreading);
      }
      return py::make_tuple(punctaList(puncta), lines(log));
    },
    py::arg("points"), py::arg("intensities"), py::arg("centers"), py::arg("crop"), py::arg("confRadius") = 0.95,
    py::arg("confOverlapArea") = 0.8, py::arg("overlapRateThreshold") = 0.8,
    py::arg("offset") = std::vector<std::int32_t>{0, 0, 0}, py::arg("useMultithreading") = true,
    "(puncta as dicts, log lines).");
  // Bound by function pointer, so the argument types come from the signature, while names and
  // defaults are matched by position. A parameter added or moved in splitComponent needs the same
  // change in this list.
  m.def("splitComponent", &splitComponent, py::arg("intensity"), py::arg("detection"), py::arg("threshold"),
        py::arg("offset") = std::vector<std::int32_t>{0, 0, 0}, py::arg("s") = 1.0, py::arg("b") = 0.0,
        py::arg("c") = 0.0, py::arg("splitSize") = 20, py::arg("seedSize") = 6, py::arg("useMultithreading") = true,
        py::arg("keepInfo") = true, "{puncta, filtered, progress (the task's own), log} of one detection call.");
}

}  // namespace vorn::testing_module
