/*
 * Tests the search that aligns a moving image to a fixed one, from the solver wrapper up to the
 * full coarse-to-fine run. The optimizer tests drive ZRegistrationOptimizer with analytic costs
 * whose minimum is known, so results, scaling, count checks and exceptions can be judged without
 * images. The run tests give KelpRegistration raw pointers to a cost, a transform and two images,
 * call run(), then read back the transform's parameters, the cost's pointers and the log. The
 * pointed-to objects are locals of the tests and have to outlive the run.
 */
#include "img/register/kelpregistration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QString>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"
#include "img/register/zregistrationoptimizer.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::imageFromValues;
using test::infoOf;
using test::messageOf;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Extents = std::array<std::uint64_t, 3>;

// A cost that records what it is asked: the fixed image's extents and the parameters of every
// call; its value is the fixed width (constant within a level) with a zero gradient, so each solve
// stops at its start.
class RecordingCost : public ZRegistrationCostFunction
{
public:
  // The image pointers are read at call time, so the records show which level's images the run had
  // installed at that moment. The three vectors gain one entry per call and therefore share an
  // index.
  bool evaluate(const double* p, double* cost, double* gradient) override
  {
    const KelpInfo& info = m_fixedImg->info();
    extents.push_back({info.width, info.height, info.depth});
    movingExtents.push_back({m_movingImg->info().width, m_movingImg->info().height, m_movingImg->info().depth});
    // The values are copied because p points into a buffer of the caller, which may hold other
    // values by the next call.
    parameters.emplace_back(p, p + numParameters());
    *cost = static_cast<double>(info.width);
    if (gradient)
      std::fill_n(gradient, numParameters(), 0.0);
    return true;
  }
  std::vector<Extents> extents;
  std::vector<Extents> movingExtents;
  std::vector<std::vector<double>> parameters;
};

// sum (p_i - target_i)^2, throwing ZCancellationException at call throwAt (counted from 1).
class QuadraticCost : public ZRegistrationCostFunction
{
public:
  bool evaluate(const double* p, double* cost, double* gradient) override
  {
    // The count rises before the test, so throwAt = 1 throws on the first call, with cost and
    // gradient still unwritten.
    if (++calls == throwAt)
      throw ZCancellationException();
    *cost = 0.0;
    // At the usual start (0, 0) this gives the cost 9 + 4 = 13 and the gradient (-6, 4), which is
    // far from flat, so a solve has to move.
    for (std::size_t i = 0; i < numParameters(); ++i) {
      *cost += (p[i] - target[i]) * (p[i] - target[i]);
      if (gradient)
        gradient[i] = 2.0 * (p[i] - target[i]);
    }
    return true;
  }
  // Two entries for the two parameters of the 2D translation. The loop above runs to
  // numParameters(), so a transform with more parameters would read past the end.
  std::vector<double> target{3.0, -2.0};
  int calls = 0;
  // calls counts up from 1, so -1 matches no call and the cost does not throw.
  int throwAt = -1;
};

// A w x h plane of doubles with two Gaussian bumps, a tall one at (45, 28) and a lower one at (70,
// 20). A positive shift moves both to the right: with shift = 1 the tall peak lies at x = 46. The
// centres are fixed, so on a small plane such as 10 x 8 just the tails are seen.
Kelp planeOf(std::uint64_t w, std::uint64_t h, double shift = 0.0)
{
  std::vector<double> v;
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const double u = double(x) - shift;
      v.push_back(100.0 * std::exp(-((u - 45.0) * (u - 45.0) + (double(y) - 28.0) * (double(y) - 28.0)) / 300.0) +
                  40.0 * std::exp(-((u - 70.0) * (u - 70.0) + (double(y) - 20.0) * (double(y) - 20.0)) / 120.0));
    }
  return imageFromValues(infoOf<double>(w, h, 1, 1, 1), v);
}

// Collapses runs of equal neighbours and keeps the order. An extent that came back later would be
// listed again, so a run that returned to an earlier level would not go unnoticed.
std::vector<Extents> distinct(const std::vector<Extents>& all)
{
  std::vector<Extents> out;
  for (const Extents& e : all)
    if (out.empty() || out.back() != e)
      out.push_back(e);
  return out;
}

// Pins the solver's configuration value by value, since a changed tolerance or line-search
// constant would move registration results without breaking anything else visibly.
TEST(RegistrationOptimizer, SetsEverySolverOption)
{
  // Binding the reference to a member of the temporary extends the life of the whole optimizer to
  // the end of the test.
  const ceres::GradientProblemSolver::Options& o = ZRegistrationOptimizer().m_options;
  EXPECT_EQ(o.line_search_direction_type, ceres::LBFGS);
  EXPECT_EQ(o.line_search_type, ceres::WOLFE);
  EXPECT_EQ(o.nonlinear_conjugate_gradient_type, ceres::FLETCHER_REEVES);
  EXPECT_EQ(o.max_lbfgs_rank, 100);
  EXPECT_FALSE(o.use_approximate_eigenvalue_bfgs_scaling);
  EXPECT_EQ(o.line_search_interpolation_type, ceres::CUBIC);
  EXPECT_EQ(o.min_line_search_step_size, 1e-9);
  EXPECT_EQ(o.line_search_sufficient_function_decrease, 1e-4);
  EXPECT_EQ(o.max_line_search_step_contraction, 1e-3);
  EXPECT_EQ(o.min_line_search_step_contraction, 0.6);
  EXPECT_EQ(o.max_num_line_search_step_size_iterations, 20);
  EXPECT_EQ(o.max_num_line_search_direction_restarts, 5);
  EXPECT_EQ(o.line_search_sufficient_curvature_decrease, 0.9);
  EXPECT_EQ(o.max_line_search_step_expansion, 10.0);
  EXPECT_EQ(o.max_num_iterations, 100);
  EXPECT_EQ(o.max_solver_time_in_seconds, 1e9);
  EXPECT_EQ(o.function_tolerance, 1e-8);
  EXPECT_EQ(o.gradient_tolerance, 1e-10);
  EXPECT_EQ(o.parameter_tolerance, 1e-8);
  EXPECT_EQ(o.logging_type, ceres::PER_MINIMIZER_ITERATION);
  EXPECT_FALSE(o.minimizer_progress_to_stdout);
  EXPECT_TRUE(o.callbacks.empty());
  // Ceres refuses to solve with options that contradict each other, so the set has to be valid as
  // a whole as well as entry by entry.
  std::string error;
  EXPECT_TRUE(o.IsValid(&error)) << error;
}

// Covers one optimizer through a missing cost, a good solve, two mismatched counts and a repaired
// setup. The same object is reused, so a failed check must leave it usable.
TEST(RegistrationOptimizer, SolvesAndChecksItsCounts)
{
  ZImageTranslation2DTransform t;
  QuadraticCost cost;
  // The cost takes its parameter count from the transform, here 2. The optimizer compares its own
  // vectors with that count.
  cost.m_transform = &t;
  ZRegistrationOptimizer opt;
  opt.m_parameters = {0.0, 0.0};
  EXPECT_THAT(messageOf([&] { opt.optimize(); }),
              AllOf(StartsWith("Check failed: "), HasSubstr("'m_costFunction' Must be non nullptr")));
  opt.m_costFunction = &cost;
  opt.optimize();
  EXPECT_NEAR(opt.m_optimizedParameters[0], 3.0, 1e-6);
  EXPECT_NEAR(opt.m_optimizedParameters[1], -2.0, 1e-6);
  // The start is left as it was and the solution goes to m_optimizedParameters, so a second
  // optimize() begins from the same point.
  EXPECT_EQ(opt.m_parameters, (std::vector<double>{0.0, 0.0}));
  EXPECT_NE(opt.m_summary.termination_type, ceres::FAILURE);

  // One start value against the cost's two parameters.
  opt.m_parameters = {0.0};
  EXPECT_THAT(messageOf([&] { opt.optimize(); }),
              AllOf(StartsWith("Check failed: "),
                    HasSubstr("Number of Optimizer Parameters don't match number of Cost Function Parameters.")));
  opt.m_parameters = {0.0, 0.0};
  // The parameter count is right again here, so the three scales are what the check trips on.
  opt.m_parameterScales = {1.0, 1.0, 1.0};
  EXPECT_THAT(
    messageOf([&] { opt.optimize(); }),
    AllOf(StartsWith("Check failed: "), HasSubstr("Number of Parameter Scales don't match number of Parameters.")));
  opt.m_parameterScales = {1.0, 1.0};
  EXPECT_NO_THROW(opt.optimize());
}

// sum ((p_i - target_i) / scale_i)^2: round in the scaled variables, stretched 1000 times in the
// parameters. Steepest descent in the scaled variables needs one line search; in the parameters it
// zigzags.
class StretchedQuadraticCost : public ZRegistrationCostFunction
{
public:
  bool evaluate(const double* p, double* cost, double* gradient) override
  {
    *cost = 0.0;
    // At (0, 0), u is (-3, 2): the cost is 13 and the gradient is (-6, 4000). The second slope
    // dwarfs the first although both variables are a few scale units from the target, which is
    // what makes unscaled descent zigzag.
    for (std::size_t i = 0; i < 2; ++i) {
      const double u = (p[i] - target[i]) / scale[i];
      *cost += u * u;
      if (gradient)
        gradient[i] = 2.0 * u / scale[i];
    }
    return true;
  }
  // In units of scale the target is (3, -2).
  const double target[2] = {3.0, -0.002};
  const double scale[2] = {1.0, 1e-3};
};

TEST(RegistrationOptimizer, SolvesInVariablesScaledByTheParameterScales)
{
  // Solves from (0, 0) with fresh objects, so that runs differ in their scales alone, and returns
  // the solution with the number of recorded iterations.
  const auto solve = [](std::vector<double> scales) {
    ZImageTranslation2DTransform t;
    StretchedQuadraticCost cost;
    cost.m_transform = &t;
    ZRegistrationOptimizer opt;
    // Steepest descent builds no estimate of curvature, so its iteration count shows the effect of
    // the scales directly. LBFGS would learn the stretch and hide much of it.
    opt.m_options.line_search_direction_type = ceres::STEEPEST_DESCENT;
    opt.m_costFunction = &cost;
    opt.m_parameters = {0.0, 0.0};
    opt.m_parameterScales = std::move(scales);
    opt.optimize();
    return std::pair{opt.m_optimizedParameters, opt.m_summary.iterations.size()};
  };
  const auto [scaled, scaledIterations] = solve({1.0, 1e-3});
  // The result is in the parameters' own units.
  EXPECT_NEAR(scaled[0], 3.0, 1e-6);
  // The tolerance is 1000 times tighter than for the first parameter, in line with the scale of
  // 1e-3.
  EXPECT_NEAR(scaled[1], -0.002, 1e-9);
  // The recorded iterations include the starting point as iteration 0, so 4 entries allow three
  // steps.
  EXPECT_LE(scaledIterations, 4u);
  // An empty scale vector is accepted and means unscaled variables.
  const auto [plain, plainIterations] = solve({});
  EXPECT_GT(plainIterations, 3 * scaledIterations);
  // A scale that is not finite and positive leaves every variable unscaled.
  EXPECT_EQ(solve({1.0, 0.0}), solve({}));
}

TEST(RegistrationOptimizer, RethrowsTheFirstExceptionOfTheCostAfterTheSolve)
{
  // 1 throws on the very first evaluation and 3 throws once the solve is under way. Both must
  // surface from optimize() with the original exception type.
  for (int throwAt : {1, 3}) {
    SCOPED_TRACE(throwAt);
    ZImageTranslation2DTransform t;
    QuadraticCost cost;
    cost.m_transform = &t;
    cost.throwAt = throwAt;
    ZRegistrationOptimizer opt;
    opt.m_costFunction = &cost;
    opt.m_parameters = {0.0, 0.0};
    EXPECT_THROW(opt.optimize(), ZCancellationException);
    // Once a value has thrown, the solver's later evaluations never reach the cost.
    EXPECT_EQ(cost.calls, throwAt);
  }
}

// Names select the search direction and leave the line search and the other options alone.
// Matching is by exact case, so "lbfgs" is refused.
TEST(KelpRegistration, SetOptimizerChangesOnlyTheDirection)
{
  const std::pair<const char*, ceres::LineSearchDirectionType> rows[] = {
    {"BFGS", ceres::BFGS},
    {"Steepest Descent", ceres::STEEPEST_DESCENT},
    {"Nonlinear Conjugate Gradient", ceres::NONLINEAR_CONJUGATE_GRADIENT},
    {"LBFGS", ceres::LBFGS},
  };
  KelpRegistration reg;
  for (const auto& [name, direction] : rows) {
    SCOPED_TRACE(name);
    reg.setOptimizer(name);
    EXPECT_EQ(reg.m_optimizer.m_options.line_search_direction_type, direction);
    EXPECT_EQ(reg.m_optimizer.m_options.line_search_type, ceres::WOLFE);
    EXPECT_EQ(reg.m_optimizer.m_options.max_lbfgs_rank, 100);
    // A known direction is set before the bad name is tried, so that the last check can tell a
    // refused call that changed nothing from one that had already switched the direction.
    reg.setOptimizer("BFGS");
    EXPECT_THAT(messageOf([&] { reg.setOptimizer(QString(name).toLower()); }),
                AllOf(StartsWith("Check failed: "), HasSubstr("impossible optimizer type selection")));
    EXPECT_EQ(reg.m_optimizer.m_options.line_search_direction_type, ceres::BFGS);
  }
}

struct LevelRow
{
  std::string name;
  Extents size;
  // The number of levels asked for, which may exceed the number that run: levels holds the latter.
  std::size_t numScales;
  std::vector<Extents> levels;
  std::vector<double> firstParameters;  // the start of each level's solve, coarsest first
};

class Levels : public ::testing::TestWithParam<LevelRow>
{};

// Runs the registration with a cost that does not move the parameters, so that what it records is
// purely the run's own work: the extents per level and the rescaling of the translation between
// levels.
TEST_P(Levels, RunCoarseToFineWithTheTranslationScaled)
{
  const LevelRow& row = GetParam();
  const Kelp fixed = planeOf(row.size[0], row.size[1]);
  const Kelp moving = planeOf(row.size[0], row.size[1], 1.0);
  ZImageTranslation2DTransform t;
  // 8 can be halved and doubled without rounding, which allows the exact comparisons below. The
  // opposite signs would reveal swapped components.
  t.setParameters(std::vector<double>{8.0, -8.0});
  RecordingCost cost;
  KelpRegistration reg;
  reg.m_costFunction = &cost;
  reg.m_transform = &t;
  reg.m_fixedImg = &fixed;
  reg.m_movingImg = &moving;
  reg.m_numScales = row.numScales;
  test::LogCapture log;
  // The value returned is the level-0 solve's final cost alone (here the full width).
  EXPECT_EQ(reg.run(), static_cast<double>(row.size[0]));
  EXPECT_EQ(distinct(cost.extents), row.levels);
  EXPECT_EQ(distinct(cost.movingExtents), row.levels);
  // Keeps the first parameter of the first call at each level. A change of extents marks a new
  // level, so neighbouring levels must differ in size for this to work.
  std::vector<double> starts;
  for (std::size_t i = 0; i < cost.parameters.size(); ++i)
    if (i == 0 || cost.extents[i] != cost.extents[i - 1])
      starts.push_back(cost.parameters[i][0]);
  EXPECT_EQ(starts, row.firstParameters);
  // Each finer level doubles the translation again, so a solve that stays at its start ends on the
  // caller's values.
  EXPECT_EQ(t.parameters(), (std::vector<double>{8.0, -8.0}));
  // During the run the cost looks at reduced images. Afterwards it must point at the caller's
  // again, and the transform and cost stay wired up.
  EXPECT_EQ(cost.m_fixedImg, &fixed);
  EXPECT_EQ(cost.m_movingImg, &moving);
  EXPECT_EQ(cost.m_transform, &t);
  EXPECT_EQ(reg.m_optimizer.m_costFunction, &cost);
  // Levels are numbered from 0 at full size. In the capped row this is 2, although 9 levels were
  // asked for.
  const std::string coarsest = std::to_string(row.levels.size() - 1);
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "  MultiResolution Level: " + coarsest));
  // The start is (8, -8) and both components shrink alike, so the second is the negative of the
  // first.
  const double first = row.firstParameters.front();
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "  Initial Parameters: [" + fmt::format("{}, {}", first, -first) + "]"));
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "  Parameter Scales: [1, 1]"));
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "  Final Parameters: [8, -8]"));
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "Optimizer report: "));
}

// Extents halve and round up: 101 becomes 51, and 3 x 2 becomes 2 x 1 and then 1 x 1. The
// translation is divided by 2 per level, so with three levels the coarsest solve starts at 8 / 4 =
// 2.
INSTANTIATE_TEST_SUITE_P(
  Rows, Levels,
  ::testing::Values(LevelRow{"three_levels", {100, 60, 1}, 3, {{25, 15, 1}, {50, 30, 1}, {100, 60, 1}}, {2, 4, 8}},
                    LevelRow{"odd_width", {101, 60, 1}, 2, {{51, 30, 1}, {101, 60, 1}}, {4, 8}},
                    LevelRow{"one_level", {100, 60, 1}, 1, {{100, 60, 1}}, {8}},
                    LevelRow{"zero_counts_as_one", {100, 60, 1}, 0, {{100, 60, 1}}, {8}},
                    // Level 2 is 1 x 1: no level above it runs.
                    LevelRow{"capped_at_one_voxel", {3, 2, 1}, 9, {{1, 1, 1}, {2, 1, 1}, {3, 2, 1}}, {2, 4, 8}}),
  [](const auto& info) { return info.param.name; });

struct TranslationOptions
{
  // Counts the full-size level too, so 1 means no reduced image is used.
  std::size_t numScales = 1;
  bool maskOutside = false;
  bool phaseCorrelation = false;
};

// The translation registration (Mean Squared Differences, Linear with Clamp edges) of moving onto
// fixed: the level-0 cost and the registered parameters.
std::pair<double, std::vector<double>> registerTranslation(const Kelp& fixed, const Kelp& moving,
                                                           const TranslationOptions& options)
{
  // The transform is new, so the search starts from the identity. It receives the result, which is
  // why its parameters are read after run().
  ZImageTranslation2DTransform t;
  t.sampling = {Interpolant::Linear, false, BoundaryMode::Clamp, 0.0};
  ZImageMetric metric;
  metric.type = ZImageMetricType::MeanSquaredDifferences;
  ZRegistrationNumericDiffCostFunction cost;
  cost.m_metric = &metric;
  cost.m_maskOutside = options.maskOutside;
  KelpRegistration reg;
  reg.m_costFunction = &cost;
  reg.m_transform = &t;
  reg.m_fixedImg = &fixed;
  reg.m_movingImg = &moving;
  reg.m_numScales = options.numScales;
  reg.m_startFromPhaseCorrelation = options.phaseCorrelation;
  const double result = reg.run();
  return {result, t.parameters()};
}

// With halving that rounds up, the width 100 goes 50, 25, 13, 7, 4, 2, 1. That makes 8 levels, and
// the height has reached 1 by then as well.
TEST(KelpRegistration, HugeLevelCountsGiveTheResultOfTheLastUsefulLevel)
{
  const Kelp fixed = planeOf(100, 60);
  const Kelp moving = planeOf(100, 60, 3.25);
  // Returns the registration result and counts the levels from the log, where a level announces
  // itself with one record.
  const auto runWith = [&](std::size_t numScales, std::size_t* levels) {
    test::LogCapture log;
    const auto result = registerTranslation(fixed, moving, {.numScales = numScales});
    const auto records = log.records();
    *levels = std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.text.find("  MultiResolution Level: ") != std::string::npos;
    });
    return result;
  };
  std::size_t levels8 = 0, levels40 = 0, levelsMax = 0;
  const auto r8 = runWith(8, &levels8);
  EXPECT_EQ(levels8, 8u);
  // Solves on 1 x 2 planes may wander off; what matters is that larger counts add nothing.
  ASSERT_TRUE(std::isfinite(r8.first));
  // The cost and both parameters are compared exactly. The cost had to be finite first, because a
  // NaN is unequal to itself and would fail here for another reason.
  EXPECT_EQ(runWith(40, &levels40), r8);
  EXPECT_EQ(levels40, 8u);
  // The largest count could not finish if it were looped over, so the cap has to apply before the
  // levels are worked through.
  EXPECT_EQ(runWith(std::numeric_limits<std::size_t>::max(), &levelsMax), r8);
  EXPECT_EQ(levelsMax, 8u);
}

// A shift of (26.5, -19.25) voxels on a 128 x 96 plane lies beyond what the solve reaches from the
// identity; the phase-correlation start brings it within reach. Identical images give a shift of
// 0, whose cost is no lower than the start's: the start stays.
TEST(KelpRegistration, PhaseCorrelationStartReachesLargeShifts)
{
  const Kelp fixed = test::blobImage(128, 96, 1, {0.0, 0.0, 0.0});
  const Kelp moving = test::blobImage(128, 96, 1, {26.5, -19.25, 0.0});
  // A quarter of the plane leaves the field: the clamped edges would pull the result by 0.3.
  const auto solve = [&](const Kelp& movingImg, bool fromPhaseCorrelation) {
    return registerTranslation(fixed, movingImg, {.maskOutside = true, .phaseCorrelation = fromPhaseCorrelation})
      .second;
  };
  const std::vector<double> plain = solve(moving, false);
  // The true shift is (26.5, -19.25), hence the plus sign on the second component. The result
  // without the phase-correlation start is more than 5 voxels away from it.
  EXPECT_GT(std::hypot(plain[0] - 26.5, plain[1] + 19.25), 5.0);
  test::LogCapture log;
  const std::vector<double> started = solve(moving, true);
  EXPECT_NEAR(started[0], 26.5, 0.05);
  EXPECT_NEAR(started[1], -19.25, 0.05);
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "  Phase Correlation Shift: ["));
  // A second capture, so that the message must come from the solve that follows it.
  test::LogCapture same;
  solve(fixed, true);
  EXPECT_TRUE(same.contains(google::GLOG_INFO, ", not taken"));
}

// The rows break one requirement at a time and expect the text of the failed condition in the
// message. The last part shows what is deliberately accepted.
TEST(KelpRegistration, BadSetupsFailTheChecks)
{
  const Kelp plane = planeOf(10, 8);
  const Kelp twoChannels(infoOf<double>(10, 8, 1, 2, 1));
  const Kelp twoTimes(infoOf<double>(10, 8, 1, 1, 2));
  const Kelp empty;
  ZImageTranslation2DTransform t;
  RecordingCost cost;
  // A false flag leaves the matching pointer null. condition is the part of the message that
  // identifies which check fired.
  struct Row
  {
    const char* name;
    const Kelp* fixed;
    const Kelp* moving;
    bool withTransform;
    bool withCost;
    const char* condition;
  };
  const Row rows[] = {
    {"no_transform", &plane, &plane, false, true, "m_transform"},
    {"no_cost", &plane, &plane, true, false, "m_costFunction"},
    {"no_images", nullptr, nullptr, true, true, "m_fixedImg && m_movingImg"},
    {"empty_fixed", &empty, &plane, true, true, "!m_fixedImg->isEmpty()"},
    {"empty_moving", &plane, &empty, true, true, "!m_movingImg->isEmpty()"},
    {"two_channel_fixed", &twoChannels, &plane, true, true, "numChannels == 1"},
    {"two_time_fixed", &twoTimes, &plane, true, true, "numTimes == 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KelpRegistration reg;
    reg.m_fixedImg = row.fixed;
    reg.m_movingImg = row.moving;
    reg.m_transform = row.withTransform ? &t : nullptr;
    reg.m_costFunction = row.withCost ? &cost : nullptr;
    EXPECT_THAT(messageOf([&] { reg.run(); }), AllOf(StartsWith("Check failed: "), HasSubstr(row.condition)));
  }
  // The moving image's channels are not tested: its first channel is used.
  KelpRegistration reg;
  reg.m_fixedImg = &plane;
  reg.m_movingImg = &twoChannels;
  reg.m_transform = &t;
  reg.m_costFunction = &cost;
  EXPECT_NO_THROW(reg.run());
  EXPECT_TRUE(cost.extents.size() > 0);
}

// A solve that ends in failure is reported through the log and the summary, not by an exception,
// so callers that need to know have to look at m_summary.
TEST(KelpRegistration, AFailedSolveIsLoggedAndNotAnError)
{
  const Kelp plane = planeOf(10, 8);
  ZImageTranslation2DTransform t;
  t.setParameters(std::vector<double>{1.0, 2.0});
  RecordingCost cost;
  KelpRegistration reg;
  // Options the solver refuses end the solve before any evaluation, as a FAILURE.
  reg.m_optimizer.m_options.max_lbfgs_rank = 0;
  reg.m_fixedImg = &plane;
  reg.m_movingImg = &plane;
  reg.m_transform = &t;
  reg.m_costFunction = &cost;
  test::LogCapture log;
  EXPECT_NO_THROW(reg.run());
  EXPECT_EQ(reg.m_optimizer.m_summary.termination_type, ceres::FAILURE);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "Optimizer did not converge: "));
  // No evaluation took place, so the transform must still hold the start it was given.
  EXPECT_EQ(t.parameters(), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(cost.extents.empty());
}

// The exception leaves run() in the middle of a level. The cost must not be left pointing at a
// reduced image of that run.
TEST(KelpRegistration, AnErrorOfTheCostLeavesTheCostOnTheCallersImages)
{
  const Kelp plane = planeOf(40, 30);
  ZImageTranslation2DTransform t;
  QuadraticCost cost;
  // The first evaluation at (0, 0) has a nonzero gradient, so the solver asks for a second one
  // within the coarsest level, where 40 x 30 has become 10 x 8.
  cost.throwAt = 2;
  KelpRegistration reg;
  reg.m_fixedImg = &plane;
  reg.m_movingImg = &plane;
  reg.m_transform = &t;
  reg.m_costFunction = &cost;
  reg.m_numScales = 3;
  EXPECT_THROW(reg.run(), ZCancellationException);
  EXPECT_EQ(cost.m_fixedImg, &plane);
  EXPECT_EQ(cost.m_movingImg, &plane);
}

}  // namespace
}  // namespace vorn
