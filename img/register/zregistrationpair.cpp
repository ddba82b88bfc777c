#include "img/register/zregistrationpair.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <Eigen/LU>
#include <Eigen/SVD>
#include <fmt/format.h>
#include <QLatin1String>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/core/zparallel.h"
#include "img/match/zimagemetric.h"
#include "img/register/kelpregistration.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zseparablefilter.h"

namespace vorn {

namespace {

// Values strictly below (dark) or above (bright) the background level become the common extreme.
void removeBackground(RegistrationImage& image, double level, double extreme, bool bright)
{
  for (double& v : image.values)
    if (bright ? v > level : v < level)
      v = extreme;
  (bright ? image.upper : image.lower) = extreme;
}

// Values beyond level +- 3 sd are clipped to that limit. A NaN sd (one foreground voxel) gives a
// NaN limit: no value compares beyond it, and fmin/fmax keep the bound.
void clipHighForeground(RegistrationImage& image, double level, double sd, bool bright)
{
  if (bright) {
    const double limit = level - 3.0 * sd;
    for (double& v : image.values)
      if (v < limit)
        v = limit;
    image.lower = std::fmax(image.lower, limit);
  } else {
    const double limit = level + 3.0 * sd;
    for (double& v : image.values)
      if (v > limit)
        v = limit;
    image.upper = std::fmin(image.upper, limit);
  }
}

// Both images through the preparation rules and one affine map to [0, 1]; false when either has no
// contrast left.
bool prepareIntensities(RegistrationImage& fixed, RegistrationImage& moving, const RegistrationForeground& fixedFg,
                        const RegistrationForeground& movingFg, const RegistrationPairSettings& settings)
{
  const bool bright = settings.brightBackground;
  if (settings.removeBackground) {
    const double extreme = bright ? std::max(fixed.upper, moving.upper) : std::min(fixed.lower, moving.lower);
    removeBackground(fixed, fixedFg.median, extreme, bright);
    removeBackground(moving, movingFg.median, extreme, bright);
  }
  if (settings.removeHighForeground) {
    clipHighForeground(fixed, fixedFg.median, fixedFg.stdDev, bright);
    clipHighForeground(moving, movingFg.median, movingFg.stdDev, bright);
  }
  if (!fixed.hasContrast() || !moving.hasContrast())
    return false;
  // One map for both images, so a value means the same intensity in each.
  const double lo = std::min(fixed.lower, moving.lower);
  const double scale = 1.0 / (std::max(fixed.upper, moving.upper) - lo);
  for (RegistrationImage* image : {&fixed, &moving})
    for (double& v : image->values)
      v = (v - lo) * scale;
  return true;
}

// The smoothing of the pipeline: sigma 2.5 voxels along x and y, 11 taps; voxels of a plane within
// kSmoothingReach of its border mix the smoothing's padding in.
constexpr double kSmoothingSigma = 2.5;
constexpr std::size_t kSmoothingReach = 5;

// Every plane's border band, whose smoothed values the padding made up, takes the value of the
// nearest voxel inside it: an edge that moves with the image, not a step at the grid's border.
void extendInnerValues(double* plane, std::size_t width, std::size_t height)
{
  const std::size_t b = kSmoothingReach;
  for (std::size_t y = b; y < height - b; ++y) {
    double* row = plane + y * width;
    std::fill(row, row + b, row[b]);
    std::fill(row + width - b, row + width, row[width - b - 1]);
  }
  for (std::size_t y = 0; y < b; ++y) {
    std::copy_n(plane + b * width, width, plane + y * width);
    std::copy_n(plane + (height - b - 1) * width, width, plane + (height - 1 - y) * width);
  }
}

// Plane by plane, never across z. Planes wider and higher than the smoothing's reach on both
// sides are padded with NaN: the fixed image's border band is then missing (the metric leaves it
// out) and the moving image's takes its inner values (extendInnerValues). Smaller planes are padded
// with 0.
std::vector<double> smoothPlanes(const std::vector<double>& values, std::size_t width, std::size_t height,
                                 std::size_t depth, bool useMultithreading, bool moving)
{
  std::vector<double> smoothed(values.size(), 0.0);
  const std::size_t plane = width * height;
  const bool band = width > 2 * kSmoothingReach && height > 2 * kSmoothingReach;
  const double pad = band ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  for (std::size_t z = 0; z < depth; ++z) {
    smoothForRegistration(values.data() + z * plane, width, height, kSmoothingSigma, kSmoothingSigma,
                          smoothed.data() + z * plane, pad, useMultithreading);
    if (band && moving)
      extendInnerValues(smoothed.data() + z * plane, width, height);
  }
  return smoothed;
}

// A registered 2-D matrix whose linear part stretches or shrinks some direction by more than this
// factor is refused: sections (and channels) differ by small distortions, so a scale far from 1
// is a solve that ran off (a stack of mild affine steps gave scales of 2.6 to 3.5 that way).
constexpr double kStretchLimit = 1.25;

// Refuses a result whose 2x2 linear part has a singular value outside [1 / limit, limit].
void checkStretch(const ZImageTransform& transform, const std::string& name)
{
  const auto* matrix2D = dynamic_cast<const ZImageMatrix2DTransform*>(&transform);
  if (!matrix2D)
    return;
  const Eigen::Matrix2d linear = matrix2D->matrix().topLeftCorner<2, 2>();
  const Eigen::Vector2d sv = Eigen::JacobiSVD<Eigen::Matrix2d>(linear).singularValues();
  if (!(sv[0] <= kStretchLimit && sv[1] >= 1.0 / kStretchLimit))
    throw ZException(fmt::format("Registration of {} failed: the transform found scales by {} and {}, beyond the "
                                 "factor {} a registration accepts",
                                 name, sv[0], sv[1], kStretchLimit));
}

// Smoothing with one isotropic kernel commutes with rotations and shifts but not with scaling or
// shear: for transforms that scale, the optimum on the smoothed planes lies off the true map (by
// about a hundredth of a voxel at scales 10 % off 1), and a stack of sections adds those up.
bool scales(const ZImageTransform& transform)
{
  return dynamic_cast<const ZImageAffine2DTransform*>(&transform) ||
         dynamic_cast<const ZImageSimilarity2DTransform*>(&transform);
}

// The fixed planes smoothed by the kernel of smoothPlanes as the warp carries it: voxel x takes
// sum over v of K(v) F(x - inverse v), F sampled bilinearly, where inverse undoes the linear part of
// the map from fixed to moving coordinates. The moving plane smoothed by K and warped through the
// map then equals the fixed plane smoothed so wherever the map is the true one. Each tap's offset
// is the same at every voxel, so its bilinear weights are too: the taps fold into one stencil of
// whole-voxel offsets. Voxels whose stencil leaves the plane are NaN (missing, as the border band
// of smoothPlanes). The inverse is bounded (the stretch limit was checked), and so is the stencil.
std::vector<double> smoothThroughMap(const std::vector<double>& values, std::size_t width, std::size_t height,
                                     std::size_t depth, const Eigen::Matrix2d& inverse, bool useMultithreading)
{
  constexpr auto kTaps = static_cast<std::int64_t>(2 * kSmoothingReach + 1);
  const std::vector<double> kernel = gaussianKernel1D(kSmoothingSigma, kTaps);
  const auto reach = static_cast<std::int64_t>(kSmoothingReach);
  std::map<std::pair<std::int64_t, std::int64_t>, double> folded;
  for (std::int64_t j = -reach; j <= reach; ++j)
    for (std::int64_t i = -reach; i <= reach; ++i) {
      const Eigen::Vector2d at = -(inverse * Eigen::Vector2d(static_cast<double>(i), static_cast<double>(j)));
      const double x0 = std::floor(at.x()), y0 = std::floor(at.y());
      const double fx = at.x() - x0, fy = at.y() - y0;
      const double w = kernel[static_cast<std::size_t>(i + reach)] * kernel[static_cast<std::size_t>(j + reach)];
      const auto ox = static_cast<std::int64_t>(x0), oy = static_cast<std::int64_t>(y0);
      for (const auto& [dx, dy, part] :
           {std::tuple{ox, oy, (1.0 - fx) * (1.0 - fy)}, std::tuple{ox + 1, oy, fx * (1.0 - fy)},
            std::tuple{ox, oy + 1, (1.0 - fx) * fy}, std::tuple{ox + 1, oy + 1, fx * fy}})
        if (part > 0.0)
          folded[{dx, dy}] += w * part;
    }
  std::int64_t left = 0, right = 0, up = 0, down = 0;
  for (const auto& [offset, w] : folded) {
    left = std::min(left, offset.first);
    right = std::max(right, offset.first);
    up = std::min(up, offset.second);
    down = std::max(down, offset.second);
  }
  const auto w64 = static_cast<std::int64_t>(width), h64 = static_cast<std::int64_t>(height);
  // Columns [xFirst, xLast) and rows y with y + up >= 0 and y + down < height have the whole stencil.
  const std::int64_t xFirst = -left, xLast = std::max(w64 - right, xFirst);
  const std::size_t plane = width * height;
  std::vector<double> smoothed(values.size(), std::numeric_limits<double>::quiet_NaN());
  forEachRowRange(depth * height, useMultithreading, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t row = first; row < last; ++row) {
      const auto y = static_cast<std::int64_t>(row % height);
      if (y + up < 0 || y + down >= h64 || xFirst >= xLast)
        continue;
      const double* src = values.data() + (row / height) * plane;
      double* out = smoothed.data() + row * width;
      std::fill(out + xFirst, out + xLast, 0.0);
      for (const auto& [offset, w] : folded) {
        const double* in = src + (y + offset.second) * w64 + offset.first;
        for (std::int64_t x = xFirst; x < xLast; ++x)
          out[x] += w * in[x];
      }
    }
  });
  return smoothed;
}

// A step shorter than this ends the refinement: it starts at the optimum of the isotropically
// smoothed planes, a small fraction of a voxel away.
constexpr double kRefinementStepTolerance = 1e-4;

bool accepted(const QString& name, const std::vector<std::string_view>& names)
{
  return names.empty() || std::any_of(names.begin(), names.end(), [&](std::string_view n) {
           return name == QLatin1String(n.data(), static_cast<qsizetype>(n.size()));
         });
}

}  // namespace

void usePairRegistrationOptions(KelpRegistration& registration, ZRegistrationNumericDiffCostFunction& cost)
{
  cost.m_maskOutside = true;
  cost.m_linearGradient = true;
  registration.m_startFromPhaseCorrelation = true;
  // A thousandth of a voxel is far below what sections or channels that differ can tell apart.
  registration.m_optimizer.m_stepTolerance = 0.001;
  // The first solve (the longest) on planes of at most 256 voxels a side; finer levels refine.
  registration.m_coarsestExtent = 256;
}

std::optional<RegistrationPairResult> registerImagePair(RegistrationImage fixed, RegistrationImage moving,
                                                        const RegistrationForeground& fixedForeground,
                                                        const RegistrationForeground& movingForeground,
                                                        std::size_t width, std::size_t height, std::size_t depth,
                                                        const RegistrationPairSettings& settings, std::string name)
{
  if (!fixed.hasContrast() || !moving.hasContrast())
    return std::nullopt;
  if (!prepareIntensities(fixed, moving, fixedForeground, movingForeground, settings))
    return std::nullopt;
  std::vector<double> smoothedFixed =
    smoothPlanes(fixed.values, width, height, depth, settings.useMultithreading, false);
  std::vector<double> smoothedMoving =
    smoothPlanes(moving.values, width, height, depth, settings.useMultithreading, true);

  VORN_CHECK(accepted(settings.metric, settings.metrics), "impossible metric type selection");
  ZImageMetric metric;
  metric.type = registrationMetricType(settings.metric);
  VORN_CHECK(accepted(settings.transform, settings.transforms), "impossible transform type selection");
  RegistrationPairResult result;
  result.transform = createRegistrationTransform(settings.transform, width, height, depth);
  const bool refine = scales(*result.transform);
  moving = {};
  if (!refine)
    fixed = {};

  ZRegistrationNumericDiffCostFunction cost;
  cost.m_metric = &metric;
  cost.m_relativeStep = 1e-6;
  Kelp fixedImg;
  fixedImg.wrapDoubleData(smoothedFixed.data(), width, height, depth);
  Kelp movingImg;
  movingImg.wrapDoubleData(smoothedMoving.data(), width, height, depth);
  KelpRegistration registration;
  usePairRegistrationOptions(registration, cost);
  registration.setOptimizer(settings.optimizer);
  registration.m_useMultithreading = settings.useMultithreading;
  registration.m_costFunction = &cost;
  registration.m_numScales = std::max<std::uint64_t>(settings.numScales, 1);
  registration.m_transform = result.transform.get();
  registration.m_fixedImg = &fixedImg;
  registration.m_movingImg = &movingImg;
  registration.m_name = name;
  // Pairs are compared by the cost on the smoothed planes, whatever the refinement does.
  result.cost = registration.run();
  const auto* matrix2D = dynamic_cast<const ZImageMatrix2DTransform*>(result.transform.get());
  const Eigen::Matrix2d inverse =
    refine && matrix2D ? Eigen::Matrix2d(matrix2D->matrix().topLeftCorner<2, 2>().inverse()) : Eigen::Matrix2d();
  if (refine && matrix2D && inverse.allFinite()) {
    checkStretch(*result.transform, name);
    LOG(INFO) << "  Refinement on the fixed image smoothed through the map";
    smoothedFixed = smoothThroughMap(fixed.values, width, height, depth, inverse, settings.useMultithreading);
    fixed = {};
    fixedImg.wrapDoubleData(smoothedFixed.data(), width, height, depth);
    // One level from the transform as the main solve left it, with a finer stop.
    registration.m_startFromPhaseCorrelation = false;
    registration.m_coarsestExtent = 0;
    registration.m_numScales = 1;
    registration.m_optimizer.m_stepTolerance = kRefinementStepTolerance;
    registration.run();
  }
  checkStretch(*result.transform, name);
  return result;
}

}  // namespace vorn
