#include "img/register/zregistrationpair.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QLatin1String>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/match/zimagemetric.h"
#include "img/register/kelpregistration.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"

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

// Plane by plane, never across z.
std::vector<double> smoothPlanes(const std::vector<double>& values, std::size_t width, std::size_t height,
                                 std::size_t depth, bool useMultithreading)
{
  std::vector<double> smoothed(values.size(), 0.0);
  const std::size_t plane = width * height;
  for (std::size_t z = 0; z < depth; ++z)
    smoothForRegistration(values.data() + z * plane, width, height, 2.5, 2.5, smoothed.data() + z * plane, 0.0,
                          useMultithreading);
  return smoothed;
}

bool accepted(const QString& name, const std::vector<std::string_view>& names)
{
  return names.empty() || std::any_of(names.begin(), names.end(), [&](std::string_view n) {
           return name == QLatin1String(n.data(), static_cast<qsizetype>(n.size()));
         });
}

}  // namespace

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
  std::vector<double> smoothedFixed = smoothPlanes(fixed.values, width, height, depth, settings.useMultithreading);
  std::vector<double> smoothedMoving = smoothPlanes(moving.values, width, height, depth, settings.useMultithreading);
  fixed = {};
  moving = {};

  VORN_CHECK(accepted(settings.metric, settings.metrics), "impossible metric type selection");
  ZImageMetric metric;
  metric.type = registrationMetricType(settings.metric);
  VORN_CHECK(accepted(settings.transform, settings.transforms), "impossible transform type selection");
  RegistrationPairResult result;
  result.transform = createRegistrationTransform(settings.transform, width, height, depth);

  ZRegistrationNumericDiffCostFunction cost;
  cost.m_metric = &metric;
  cost.m_relativeStep = 1e-6;
  KelpRegistration registration;
  registration.m_useMultithreading = settings.useMultithreading;
  registration.m_costFunction = &cost;
  registration.setOptimizer(settings.optimizer);
  registration.m_numScales = std::max<std::uint64_t>(settings.numScales, 1);
  registration.m_transform = result.transform.get();
  Kelp fixedImg;
  fixedImg.wrapDoubleData(smoothedFixed.data(), width, height, depth);
  Kelp movingImg;
  movingImg.wrapDoubleData(smoothedMoving.data(), width, height, depth);
  registration.m_fixedImg = &fixedImg;
  registration.m_movingImg = &movingImg;
  registration.m_name = std::move(name);
  result.cost = registration.run();
  return result;
}

}  // namespace vorn
