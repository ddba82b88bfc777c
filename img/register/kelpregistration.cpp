#include "img/register/kelpregistration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <QLatin1String>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/register/zregistrationnames.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"
#include "img/transform/zimagetransform.h"
#include "img/transform/zseparablefilter.h"

namespace vorn {

namespace {

constexpr std::pair<std::string_view, ceres::LineSearchDirectionType> kOptimizerNames[] = {
  {"LBFGS", ceres::LBFGS},
  {"BFGS", ceres::BFGS},
  {"Steepest Descent", ceres::STEEPEST_DESCENT},
  {"Nonlinear Conjugate Gradient", ceres::NONLINEAR_CONJUGATE_GRADIENT},
};

// Extent of a level as the zoom makes it: ceil(extent x 0.5^level).
std::uint64_t levelExtent(std::uint64_t extent, std::size_t level)
{
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(extent) * std::ldexp(1.0, -static_cast<int>(level))));
}

// The number of levels to run: numScales (0 counting as 1), but no level above the first whose
// fixed image is 1 x 1 x 1. Every extent is below 2^64, so that level is at most 64.
std::size_t levelsToRun(const KelpInfo& fixed, std::size_t numScales)
{
  const std::size_t wanted = std::max<std::size_t>(numScales, 1);
  for (std::size_t level = 0; level + 1 < wanted; ++level)
    if (levelExtent(fixed.width, level) == 1 && levelExtent(fixed.height, level) == 1 &&
        levelExtent(fixed.depth, level) == 1)
      return level + 1;
  return wanted;
}

// Points the cost back at the caller's images however a run ends, so that it never keeps the
// address of a level image.
class CostImagesReset
{
public:
  CostImagesReset(ZRegistrationCostFunction& cost, const Kelp* fixed, const Kelp* moving)
    : m_cost(cost)
    , m_fixed(fixed)
    , m_moving(moving)
  {
  }
  ~CostImagesReset()
  {
    m_cost.m_fixedImg = m_fixed;
    m_cost.m_movingImg = m_moving;
  }
  CostImagesReset(const CostImagesReset&) = delete;
  CostImagesReset& operator=(const CostImagesReset&) = delete;

private:
  ZRegistrationCostFunction& m_cost;
  const Kelp* m_fixed;
  const Kelp* m_moving;
};

}  // namespace

void KelpRegistration::setOptimizer(const QString& name)
{
  const auto* entry = std::find_if(std::begin(kOptimizerNames), std::end(kOptimizerNames), [&](const auto& e) {
    return name == QLatin1String(e.first.data(), static_cast<qsizetype>(e.first.size()));
  });
  VORN_CHECK(entry != std::end(kOptimizerNames), "impossible optimizer type selection");
  m_optimizer.m_options.line_search_direction_type = entry->second;
}

double KelpRegistration::run()
{
  VORN_CHECK(m_transform);
  VORN_CHECK(m_costFunction);
  VORN_CHECK(m_fixedImg && m_movingImg && !m_fixedImg->isEmpty() && !m_movingImg->isEmpty());
  VORN_CHECK(m_fixedImg->info().numTimes == 1 && m_fixedImg->info().numChannels == 1,
             fmt::format("fixed img <{}> must have one channel and one time point", m_fixedImg->info()));

  m_costFunction->m_transform = m_transform;
  m_optimizer.m_costFunction = m_costFunction;
  m_costFunction->setUseMultithreading(m_useMultithreading);
  CostImagesReset reset(*m_costFunction, m_fixedImg, m_movingImg);

  const std::size_t numLevels = levelsToRun(m_fixedImg->info(), m_numScales);
  m_transform->changeResolutionLevel(0, numLevels - 1);
  for (std::size_t level = numLevels; level-- > 0;) {
    Kelp fixedLevel, movingLevel;
    if (level > 0) {
      const double factor = std::ldexp(1.0, -static_cast<int>(level));
      fixedLevel = m_fixedImg->zoom(factor, factor, factor, Interpolant::Cubic, true, false);
      movingLevel = m_movingImg->view(0, 0).zoom(factor, factor, factor, Interpolant::Cubic, true, false);
      m_costFunction->m_fixedImg = &fixedLevel;
      m_costFunction->m_movingImg = &movingLevel;
    } else {
      m_costFunction->m_fixedImg = m_fixedImg;
      m_costFunction->m_movingImg = m_movingImg;
    }
    const KelpInfo& levelInfo = m_costFunction->m_fixedImg->info();
    const double size[3] = {static_cast<double>(levelInfo.width), static_cast<double>(levelInfo.height),
                            static_cast<double>(levelInfo.depth)};
    LOG(INFO) << "";
    LOG(INFO) << "  MultiResolution Level: " << level;
    if (level + 1 < numLevels)
      m_transform->changeResolutionLevel(level + 1, level);
    const std::vector<double>& start = m_transform->parameters();
    LOG(INFO) << fmt::format("  Initial Parameters: {}", start);
    const std::vector<double> scales = m_transform->parameterScales(size);
    LOG(INFO) << fmt::format("  Parameter Scales: {}", scales);
    m_optimizer.m_parameterScales = scales;
    m_optimizer.m_parameters.assign(start.begin(),
                                    start.begin() + static_cast<std::ptrdiff_t>(m_transform->numParameters()));
    m_optimizer.optimize();
    m_transform->setParameters(m_optimizer.m_optimizedParameters);
    LOG(INFO) << fmt::format("  Final Parameters: {}", m_transform->parameters());
    LOG(INFO) << "Optimizer report: " << m_optimizer.m_summary.FullReport();
  }
  return m_optimizer.m_summary.final_cost;
}

void smoothForRegistration(const double* src, std::size_t width, std::size_t height, double sigmaX, double sigmaY,
                           double* dst, double padValue, bool useMultithreading)
{
  constexpr std::int64_t kTaps = 11;
  const std::vector<double> rowKernel = gaussianKernel1D(sigmaX, kTaps);
  const std::vector<double> colKernel = gaussianKernel1D(sigmaY, kTaps);
  separableFilter2D(src, width, height, rowKernel.data(), rowKernel.size(), colKernel.data(), colKernel.size(), dst,
                    padValue, useMultithreading);
}

std::vector<QString> registrationOptimizerNames()
{
  std::vector<QString> names;
  for (const auto& entry : kOptimizerNames)
    names.push_back(QString::fromLatin1(entry.first.data(), static_cast<qsizetype>(entry.first.size())));
  return names;
}

}  // namespace vorn
