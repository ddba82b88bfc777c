// The registration cost, the multi-resolution driver and the pre-smoothing of img/register for the
// oracle tests and the benchmark. Images are C-contiguous arrays of any voxel dtype, (Y, X),
// (Z, Y, X), (C, Z, Y, X) or (T, C, Z, Y, X), used in place (never copied or changed); transforms
// are the transform submodule's Transform objects. Every call releases the interpreter lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/register/kelpregistration.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"
#include "img/register/zregistrationpair.h"
#include "tests/pymodule/bindings.h"
#include "tests/pymodule/convert.h"
#include "tests/pymodule/timing.h"

namespace vorn::testing_module {

namespace {

// An image over the array's memory; `keep` holds the array (or its C-contiguous copy) alive.
Kelp wrapArray(const py::array& input, py::array& keep)
{
  // ensure returns the same array if it is C-contiguous already and otherwise makes a contiguous
  // copy. On failure it clears the Python error and returns a null handle, hence the test that
  // follows.
  keep = py::array::ensure(input, py::array::c_style);
  if (!keep)
    throw ZException("array is not convertible to a C-contiguous array");
  const auto nd = keep.ndim();
  if (nd < 2 || nd > 5)
    throw ZException("arrays of 2 to 5 dimensions (T, C, Z, Y, X) expected");
  std::uint64_t ext[5] = {1, 1, 1, 1, 1};  // t, c, z, y, x
  // Aligns the axes at the end, so missing leading ones keep extent 1: a (7, 20, 30) array fills
  // ext[2], ext[3] and ext[4], giving z = 7, y = 20, x = 30 with c = t = 1. More than five axes
  // would make the index negative, which the check above rules out.
  for (py::ssize_t i = 0; i < nd; ++i)
    ext[5 - nd + i] = static_cast<std::uint64_t>(keep.shape(i));
  VoxelFormat format;
  std::uint64_t bytes;
  voxelTypeOf(keep.dtype(), format, bytes);
  Kelp img;
  // The extents are passed in reverse, x first. The const_cast only serves the signature of
  // wrapData; the array may be the caller's own memory, so code using the image must not write to
  // it.
  img.wrapData(const_cast<void*>(keep.data()), KelpInfo(ext[4], ext[3], ext[2], ext[1], ext[0], bytes, format));
  return img;
}

// Everything one cost evaluation needs, wired together. The cost function points at the metric and
// images inside this object, so a Cost must stay where it was built: a copy would still point into
// the original. The transform belongs to the caller and has to outlive it.
struct Cost
{
  Cost(const py::array& fixedArray, const py::array& movingArray, ZImageTransform& transform, int kind,
       double relativeStep, bool parallel)
    : fixed(wrapArray(fixedArray, keepFixed))
    , moving(wrapArray(movingArray, keepMoving))
  {
    metric.type = static_cast<ZImageMetricType>(kind);
    cost.m_metric = &metric;
    cost.m_relativeStep = relativeStep;
    cost.m_transform = &transform;
    cost.m_fixedImg = &fixed;
    cost.m_movingImg = &moving;
    cost.setUseMultithreading(parallel);
  }
  // The order of the members matters. wrapArray assigns the keepers while fixed and moving are
  // being initialized, so the keepers must be constructed first, and being destroyed last they
  // hold the memory until the images are gone.
  py::array keepFixed, keepMoving;
  Kelp fixed, moving;
  ZImageMetric metric;
  ZRegistrationNumericDiffCostFunction cost;
};

// The registration of moving onto fixed through `transform` (left holding the result), as the
// callers do it; returns the level-0 cost.
double registerImages(const Kelp& fixed, const Kelp& moving, ZImageTransform& transform, const std::string& metricName,
                      const std::string& optimizer, std::size_t numScales, bool parallel, bool pairOptions = false)
{
  ZImageMetric metric;
  metric.type = registrationMetricType(QString::fromStdString(metricName));
  ZRegistrationNumericDiffCostFunction cost;
  cost.m_metric = &metric;
  KelpRegistration reg;
  // Runs before the assignments below, so the caller's threading, optimizer and number of scales
  // win over whatever the pair options put in those fields.
  if (pairOptions)
    usePairRegistrationOptions(reg, cost);
  reg.m_useMultithreading = parallel;
  reg.m_costFunction = &cost;
  reg.setOptimizer(QString::fromStdString(optimizer));
  reg.m_numScales = numScales;
  // The transform and images are given to the driver here, not to the cost function as in Cost.
  reg.m_transform = &transform;
  reg.m_fixedImg = &fixed;
  reg.m_movingImg = &moving;
  return reg.run();
}

py::array_t<double> planeOf(const py::array& input, py::array& keep)
{
  // forcecast converts other dtypes to double, in which case keep holds a converted copy and not
  // the caller's array. The null test comes first because a failed conversion has no dimensions to
  // ask for.
  keep = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(input);
  if (!keep || keep.ndim() != 2)
    throw ZException("a (Y, X) plane of doubles expected");
  return keep;
}

}  // namespace

void bindRegister(py::module_& m)
{
  m.def(
    "metricType",
    [](const std::string& name) { return static_cast<int>(registrationMetricType(QString::fromStdString(name))); },
    "The metric kind of a metric name (exact names).");
  m.def(
    "createTransform",
    [](const std::string& name, std::uint64_t width, std::uint64_t height, std::uint64_t depth) {
      return createRegistrationTransform(QString::fromStdString(name), width, height, depth);
    },
    py::arg("name"), py::arg("width"), py::arg("height"), py::arg("depth") = 1,
    "A new registration transform of a name, centred, sampling Linear with Clamp edges.");
  m.def(
    "cost",
    [](const py::array& fixed, const py::array& moving, ZImageTransform& transform, int kind,
       const std::vector<double>& parameters, bool gradient, double relativeStep, bool parallel,
       const std::optional<std::vector<double>>& frozenAt, bool linearGradient) {
      // Built while the lock is held, since wrapping the arrays handles Python objects. It also
      // outlives the unlocked block, so the references are dropped under the lock.
      Cost c(fixed, moving, transform, kind, relativeStep, parallel);
      c.cost.m_linearGradient = linearGradient;
      // evaluate and freezeAt receive bare pointers without a length, so a short list would be
      // read past its end.
      if (parameters.size() != c.cost.numParameters() || (frozenAt && frozenAt->size() != parameters.size()))
        throw ZException("cost: wrong number of parameters");
      double value = 0.0;
      std::vector<double> g(gradient ? parameters.size() : 0);
      {
        py::gil_scoped_release unlocked;
        if (frozenAt) {
          // The mask is fixed at frozenAt, which may differ from the parameters evaluated below,
          // and it must be in place before evaluate runs.
          c.cost.m_maskOutside = true;
          c.cost.freezeAt(frozenAt->data());
        }
        // Without a gradient g is empty, and the null pointer asks for the value alone; Python
        // then gets an empty list as the second item.
        c.cost.evaluate(parameters.data(), &value, gradient ? g.data() : nullptr);
      }
      return std::pair{value, g};
    },
    py::arg("fixed"), py::arg("moving"), py::arg("transform"), py::arg("kind"), py::arg("parameters"),
    py::arg("gradient") = true, py::arg("relativeStep") = 1e-6, py::arg("parallel") = true,
    py::arg("frozenAt") = py::none(), py::arg("linearGradient") = false,
    "evaluate of the numeric-difference cost at the parameters: (cost, gradient list). With frozenAt, the "
    "voxels outside the moving image at those parameters are left out (m_maskOutside, freezeAt); with "
    "linearGradient, the one-pass value and gradient where it applies (m_linearGradient).");
  m.def(
    "register",
    [](const py::array& fixedArray, const py::array& movingArray, ZImageTransform& transform, const std::string& metric,
       const std::string& optimizer, std::size_t numScales, bool parallel) {
      // The keepers are declared before the guard and so destroyed after it, when the lock is held
      // again; dropping a Python reference without the lock is not allowed.
      py::array keepFixed, keepMoving;
      const Kelp fixed = wrapArray(fixedArray, keepFixed), moving = wrapArray(movingArray, keepMoving);
      py::gil_scoped_release unlocked;
      return registerImages(fixed, moving, transform, metric, optimizer, numScales, parallel);
    },
    py::arg("fixed"), py::arg("moving"), py::arg("transform"), py::arg("metric") = "Mean Squared Differences",
    py::arg("optimizer") = "LBFGS", py::arg("numScales") = 1, py::arg("parallel") = true,
    "KelpRegistration::run of moving onto fixed; the transform holds the result. Returns the level-0 cost.");
  m.def(
    "smoothForRegistration",
    [](const py::array& input, double sigmaX, double sigmaY, double padValue, bool parallel) {
      py::array keep;
      const py::array_t<double> src = planeOf(input, keep);
      py::array_t<double> dst({src.shape(0), src.shape(1)});
      // Pointers and extents are taken from the arrays before the lock is released, so the
      // smoothing touches no Python object. The width is the second axis: a (20, 30) plane gives w
      // = 30 and h = 20.
      const double* s = src.data();
      double* d = dst.mutable_data();
      const auto w = static_cast<std::size_t>(src.shape(1)), h = static_cast<std::size_t>(src.shape(0));
      {
        py::gil_scoped_release unlocked;
        smoothForRegistration(s, w, h, sigmaX, sigmaY, d, padValue, parallel);
      }
      return dst;
    },
    py::arg("plane"), py::arg("sigmaX") = 2.5, py::arg("sigmaY") = 2.5, py::arg("padValue") = 0.0,
    py::arg("parallel") = true, "The smoothed (Y, X) float64 plane.");
  m.def(
    "timeCost",
    [](const py::array& fixed, const py::array& moving, ZImageTransform& transform, int kind,
       const std::vector<double>& parameters, int repeats, bool parallel) {
      // Built once outside the timed function, so wrapping the arrays and wiring the cost do not
      // count in the median.
      Cost c(fixed, moving, transform, kind, 1e-6, parallel);
      if (parameters.size() != c.cost.numParameters())
        throw ZException("timeCost: wrong number of parameters");
      return timedRuns(repeats, [&] {
        double value = 0.0;
        c.cost.evaluate(parameters.data(), &value, nullptr);
        return value;
      });
    },
    "(cost, median ms) of repeated cost values without gradient.");
  m.def(
    "timeRegister",
    [](const py::array& fixedArray, const py::array& movingArray, const ZImageTransform& start,
       const std::string& metric, std::size_t numScales, int repeats, bool parallel, bool pairOptions) {
      py::array keepFixed, keepMoving;
      const Kelp fixed = wrapArray(fixedArray, keepFixed), moving = wrapArray(movingArray, keepMoving);
      return timedRuns(repeats, [&] {
        // A registration leaves its result in the transform, so each run needs a fresh clone;
        // otherwise the second run would begin at the solution of the first. start itself stays
        // unchanged.
        std::unique_ptr<ZImageTransform> t = start.clone();
        // The optimizer is fixed here, unlike in the register binding, so timings compare metrics,
        // scales, threading and pair options only.
        registerImages(fixed, moving, *t, metric, "LBFGS", numScales, parallel, pairOptions);
        return t->parameters();
      });
    },
    py::arg("fixed"), py::arg("moving"), py::arg("start"), py::arg("metric"), py::arg("numScales"), py::arg("repeats"),
    py::arg("parallel"), py::arg("pairOptions") = false,
    "(registered parameters, median ms) of repeated registrations from a copy of start; pairOptions runs "
    "them with the options of the tasks' pair registration (usePairRegistrationOptions).");
}

}  // namespace vorn::testing_module
