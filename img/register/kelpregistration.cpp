/*
 * Fits a transform between two images by solving repeatedly, from a strongly reduced image pair
 * down to the images themselves. At each level run() points the shared cost at that level's
 * images, converts the transform to the level, picks and freezes a start, solves, and writes the
 * result back to the transform, from which the next level starts. That order matters, because the
 * phase-correlation start, the parameter scales and the frozen voxels all depend on the images set
 * before them. Smoothing and the list of solver names are independent of a run.
 */
#include "img/register/kelpregistration.h"

#include <algorithm>
#include <array>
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
#include "img/match/zphasecorrelation.h"
#include "img/register/zregistrationnames.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"
#include "img/transform/zfft.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "img/transform/zimagetransform.h"
#include "img/transform/zseparablefilter.h"

namespace vorn {

namespace {

// Serves both the lookup in setOptimizer and the list from registrationOptimizerNames, so each
// listed name is also accepted; the order here is the order listed.
constexpr std::pair<std::string_view, ceres::LineSearchDirectionType> kOptimizerNames[] = {
  {"LBFGS", ceres::LBFGS},
  {"BFGS", ceres::BFGS},
  {"Steepest Descent", ceres::STEEPEST_DESCENT},
  {"Nonlinear Conjugate Gradient", ceres::NONLINEAR_CONJUGATE_GRADIENT},
};

// Extent of a level as the zoom makes it: ceil(extent x 0.5^level).
std::uint64_t levelExtent(std::uint64_t extent, std::size_t level)
{
  // Rounding up keeps a nonzero extent at 1 or more: 5 at level 1 gives 2.5 and so 3, at level 3
  // it gives 0.625 and so 1.
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(extent) * std::ldexp(1.0, -static_cast<int>(level))));
}

// The number of levels to run: numScales (0 counting as 1), but no level above the first whose
// fixed image is 1 x 1 x 1. Every extent is below 2^64, so that level is at most 64.
std::size_t levelsToRun(const KelpInfo& fixed, std::size_t numScales)
{
  const std::size_t wanted = std::max<std::size_t>(numScales, 1);
  // A 4 x 3 x 1 image with 6 levels wanted shrinks to 2 x 2 x 1 at level 1 and 1 x 1 x 1 at level
  // 2, so 3 levels run. The last wanted level needs no test, since the answer is the same either
  // way.
  for (std::size_t level = 0; level + 1 < wanted; ++level)
    if (levelExtent(fixed.width, level) == 1 && levelExtent(fixed.height, level) == 1 &&
        levelExtent(fixed.depth, level) == 1)
      return level + 1;
  return wanted;
}

// Points the cost back at the caller's images, with nothing frozen, however a run ends, so that it
// never keeps the address or a warp of a level image.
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
    m_cost.freezeAt(nullptr);
    m_cost.m_fixedImg = m_fixed;
    m_cost.m_movingImg = m_moving;
  }
  // A copy would reset the cost a second time when it went out of scope, possibly while a run
  // still needs its level images.
  CostImagesReset(const CostImagesReset&) = delete;
  CostImagesReset& operator=(const CostImagesReset&) = delete;

private:
  ZRegistrationCostFunction& m_cost;
  const Kelp* m_fixed;
  const Kelp* m_moving;
};

void checkFiniteCosts(const ceres::GradientProblemSolver::Summary& summary, const std::string& name, std::size_t level)
{
  // The start is tested first, so when both costs are bad the message names the start.
  for (const auto& [when, cost] : {std::pair{"start", summary.initial_cost}, std::pair{"end", summary.final_cost}})
    if (!std::isfinite(cost))
      throw ZException(fmt::format("Registration of {} failed: the cost at the {} of the solve of level {} is {}, "
                                   "which is not finite",
                                   name, when, level, cost));
}

// Where the translation of each axis x, y, z sits in the parameters of the transform's class, -1
// for none.
std::array<int, 3> translationIndices(const ZImageTransform& t)
{
  // The single shift of this class is along y, so y maps to parameter 0 and the x shift has
  // nowhere to go.
  if (dynamic_cast<const ZImageYTranslation2DTransform*>(&t))
    return {-1, 0, -1};
  if (dynamic_cast<const ZImageTranslation2DTransform*>(&t) || dynamic_cast<const ZImageRigid2DTransform*>(&t) ||
      dynamic_cast<const ZImageSimilarity2DTransform*>(&t) || dynamic_cast<const ZImageAffine2DTransform*>(&t))
    return {0, 1, -1};
  if (dynamic_cast<const ZImageTranslation3DTransform*>(&t) || dynamic_cast<const ZImageRigid3DTransform*>(&t))
    return {0, 1, 2};
  // A class not matched above gets no phase-correlation start: phaseCorrelationStart sees three
  // times -1 and returns the start unchanged.
  return {-1, -1, -1};
}

double valueAt(ZRegistrationCostFunction& cost, const std::vector<double>& parameters)
{
  double value = 0.0;
  cost.evaluate(parameters.data(), &value, nullptr);
  return value;
}

// The start of the coarsest level: the transform's parameters, or those plus the phase-correlation
// shift of the level images where their cost is lower (or the other's is not a number).
std::vector<double> phaseCorrelationStart(ZRegistrationCostFunction& cost, const ZImageTransform& transform,
                                          std::vector<double> start, bool useMultithreading)
{
  const std::array<int, 3> at = translationIndices(transform);
  const Kelp moving = cost.m_movingImg->view(0, 0);
  const KelpInfo& f = cost.m_fixedImg->info();
  const KelpInfo& m = moving.info();
  // The shift is sought only between double images of equal extents and for a transform with a
  // translation to receive it; otherwise the start stands.
  if (at == std::array<int, 3>{-1, -1, -1} || !cost.m_fixedImg->isType<double>() || !moving.isType<double>() ||
      f.width != m.width || f.height != m.height || f.depth != m.depth)
    return start;
  ZFftOptions options = fftOptionsFromFlags();
  if (!useMultithreading)
    options.numThreads = 1;
  const PhaseCorrelation found = phaseCorrelation(*cost.m_fixedImg, moving, options);
  std::vector<double> shifted = start;
  for (int axis = 0; axis < 3; ++axis)
    if (at[axis] >= 0)
      shifted[static_cast<std::size_t>(at[axis])] += found.shift[static_cast<std::size_t>(axis)];
  // Each candidate is costed on the voxels frozen at its own position. This leaves the cost frozen
  // at the shifted candidate even when that is refused, so run() must freeze again before it
  // solves.
  cost.freezeAt(start.data());
  const double before = valueAt(cost, start);
  cost.freezeAt(shifted.data());
  const double after = valueAt(cost, shifted);
  // Comparisons with NaN are false, hence the second clause for a NaN at the unshifted start. A
  // NaN after the shift is never taken, and a tie keeps the original start.
  const bool better = after < before || (std::isnan(before) && !std::isnan(after));
  LOG(INFO) << fmt::format("  Phase Correlation Shift: {} (peak {}), cost {} against {} at the start{}", found.shift,
                           found.peak, after, before, better ? "" : ", not taken");
  return better ? shifted : start;
}

// Whether some parameter moved by its scale or more (about a voxel of the image's motion).
bool movedAVoxel(const std::vector<double>& from, const std::vector<double>& to, const std::vector<double>& scales)
{
  for (std::size_t i = 0; i < from.size(); ++i) {
    // A scale that is missing, not finite or not positive counts as 1.
    const double scale = i < scales.size() && std::isfinite(scales[i]) && scales[i] > 0 ? scales[i] : 1.0;
    // Written as a negated less-than so that a NaN difference counts as moved. With scale 0.01,
    // going from 0.10 to 0.12 is a move; going to 0.105 is not.
    if (!(std::fabs(to[i] - from[i]) < scale))
      return true;
  }
  return false;
}

}  // namespace

std::size_t KelpRegistration::addedLevels(const KelpInfo& fixed, std::size_t numScales) const
{
  std::size_t levels = std::max<std::size_t>(numScales, 1);
  // Volumes keep the requested count; only planes get extra levels.
  if (m_coarsestExtent == 0 || fixed.depth != 1)
    return levels;
  const std::uint64_t shorter = std::min(fixed.width, fixed.height);
  // The requested count is a minimum. For 4096 x 3000 with a limit of 256 and one level asked for,
  // the shorter side goes 3000, 1500, 750, 375, 188, which gives 5 levels.
  while (levels < 64 && levelExtent(shorter, levels - 1) > m_coarsestExtent)
    ++levels;
  return levels;
}

void KelpRegistration::setOptimizer(const QString& name)
{
  // The length is passed explicitly because a string_view does not promise a terminating zero.
  const auto* entry = std::find_if(std::begin(kOptimizerNames), std::end(kOptimizerNames), [&](const auto& e) {
    return name == QLatin1String(e.first.data(), static_cast<qsizetype>(e.first.size()));
  });
  // Must precede the use of entry, which is the end of the table when nothing matched.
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
  // Declared outside the loop so that it acts once, after the last level or when an exception
  // leaves the function.
  CostImagesReset reset(*m_costFunction, m_fixedImg, m_movingImg);

  // Levels are first added for large planes, then cut at the first 1 x 1 x 1 level, so the cut has
  // the last word.
  const std::size_t numLevels = levelsToRun(m_fixedImg->info(), addedLevels(m_fixedImg->info(), m_numScales));
  // The caller's parameters are at full resolution; with 3 levels this takes them to level 2,
  // where a translation of 8 voxels becomes 2.
  m_transform->changeResolutionLevel(0, numLevels - 1);
  // The test comes before the decrement, so the body sees numLevels - 1 down to 0 and the unsigned
  // counter is never used after wrapping.
  for (std::size_t level = numLevels; level-- > 0;) {
    Kelp fixedLevel, movingLevel;
    if (level > 0) {
      const double factor = std::ldexp(1.0, -static_cast<int>(level));
      // Each level is zoomed from the full images, not from the level before, so resampling errors
      // do not build up.
      fixedLevel = m_fixedImg->zoom(factor, factor, factor, Interpolant::Cubic, true, false);
      movingLevel = m_movingImg->view(0, 0).zoom(factor, factor, factor, Interpolant::Cubic, true, false);
      // These point at locals of this pass, so they hold only until its end; the next pass or the
      // reset replaces them.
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
    // Skipped at the coarsest level, which the conversion before the loop has already reached.
    if (level + 1 < numLevels)
      m_transform->changeResolutionLevel(level + 1, level);
    std::vector<double> start(m_transform->parameters().begin(),
                              m_transform->parameters().begin() +
                                static_cast<std::ptrdiff_t>(m_transform->numParameters()));
    // Finer levels start from a solved result, so the shift is sought only once.
    if (m_startFromPhaseCorrelation && level + 1 == numLevels)
      start = phaseCorrelationStart(*m_costFunction, *m_transform, std::move(start), m_useMultithreading);
    LOG(INFO) << fmt::format("  Initial Parameters: {}", start);
    // Taken from this level's extents, so they must be computed anew at each level.
    const std::vector<double> scales = m_transform->parameterScales(size);
    LOG(INFO) << fmt::format("  Parameter Scales: {}", scales);
    m_optimizer.m_parameterScales = scales;
    m_optimizer.m_parameters = std::move(start);
    // Fixes the compared voxels at the start actually chosen, replacing whatever
    // phaseCorrelationStart left frozen.
    m_costFunction->freezeAt(m_optimizer.m_parameters.data());
    m_optimizer.optimize();
    // Checked before a possible second solve, which would overwrite the summary.
    checkFiniteCosts(m_optimizer.m_summary, m_name, level);
    // What the cost compares was fixed at the start; where the result lies a voxel or more away
    // and sees other voxels, one more solve from it settles on them.
    if (movedAVoxel(m_optimizer.m_parameters, m_optimizer.m_optimizedParameters, scales) &&
        m_costFunction->freezeAt(m_optimizer.m_optimizedParameters.data())) {
      LOG(INFO) << fmt::format("  Solved Parameters: {}, solved again on the voxels they cover",
                               m_optimizer.m_optimizedParameters);
      // The second solve begins at the first one's result and keeps its scales; it is not
      // repeated, however far it moves.
      m_optimizer.m_parameters = m_optimizer.m_optimizedParameters;
      m_optimizer.optimize();
    }
    // The next level reads its start from the transform, so the result must be stored there before
    // the loop goes on.
    m_transform->setParameters(m_optimizer.m_optimizedParameters);
    LOG(INFO) << fmt::format("  Final Parameters: {}", m_transform->parameters());
    LOG(INFO) << "Optimizer report: " << m_optimizer.m_summary.FullReport();
    checkFiniteCosts(m_optimizer.m_summary, m_name, level);
  }
  // The loop ends with level 0, so the summary is that of its last solve.
  return m_optimizer.m_summary.final_cost;
}

void smoothForRegistration(const double* src, std::size_t width, std::size_t height, double sigmaX, double sigmaY,
                           double* dst, double padValue, bool useMultithreading)
{
  // An odd count centres the kernel with 5 taps on each side. It does not grow with sigma: at
  // sigma 1 it reaches 5 sigmas, at sigma 5 only one, so wide Gaussians are cut short.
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
