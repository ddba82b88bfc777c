/*
 * Tests the variational Bayesian Gaussian mixture: the constructor checks the input and may lower
 * the class count, fit runs the attempts serially or in parallel and returns the best lower bound,
 * and the accessors then read the classes that survived. Seeding is random by default, so tests
 * that need exact or comparable results call setInitialParameters before fit, which gives each
 * attempt the same start. Classes that end without support are removed, so the tests check the
 * number of classes before they read means or covariances by index. A refused input gives -1,
 * which differs from the lowest double returned when no attempt was run.
 */
#include "img/cluster/zvbgmm.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "tests/cpp/support/eigenmatrices.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Labels = std::vector<std::int32_t>;
using test::column;
using test::infoTexts;
using test::rows;
using test::vector;

const ZTermCriteria kDefault{2, 200, 1e-5};
constexpr double kLowest = std::numeric_limits<double>::lowest();

// Access to the steps and the stored attempt.
class VbgmmSteps : public ZVBGMM
{
public:
  using ZVBGMM::computeLowerBound;
  using ZVBGMM::eStep;
  using ZVBGMM::m_m0;
  using ZVBGMM::m_model;
  using ZVBGMM::m_nclasses;
  using ZVBGMM::m_prior;
  using ZVBGMM::m_result;
  using ZVBGMM::mStep;
  using ZVBGMM::statistics;
  using ZVBGMM::ZVBGMM;
};

// Two tight groups of twelve points around (0, 0) and (6, 6).
MatrixXd twoGroups()
{
  MatrixXd x(24, 2);
  // Rows 0 to 11 form the first group and rows 12 to 23 the second; the expected labels in later
  // tests rely on this order.
  for (int i = 0; i < 24; ++i) {
    const double c = i < 12 ? 0.0 : 6.0;
    // The points are computed, not drawn, so each run sees the same data. The offsets stay within
    // 0.3, apart from a drift of at most 0.23 in the second coordinate, far less than the gap of 6
    // between the groups.
    x(i, 0) = c + 0.3 * std::cos(1.7 * i);
    x(i, 1) = c + 0.3 * std::sin(2.3 * i) + 0.01 * i;
  }
  return x;
}

TEST(ZVBGMM, MultivariateLgammaIsTheProductFormula)
{
  // In one dimension the product has a single factor and the power of pi is 0, so the plain
  // log-gamma must come back.
  for (double a : {0.5, 1.0, 3.25, 10.0})
    EXPECT_DOUBLE_EQ(multivariateLgamma(1, a), std::lgamma(a));
  // ln Gamma_2(a) = ln(pi)/2 + lnGamma(a) + lnGamma(a - 1/2).
  EXPECT_NEAR(multivariateLgamma(2, 3.0), 0.5 * std::log(M_PI) + std::lgamma(3.0) + std::lgamma(2.5), 1e-13);
  // For dimension d the power of pi is d(d - 1)/4, here 3 * 2 / 4 = 1.5, and the arguments fall in
  // steps of one half: 10, 9.5, 9.
  EXPECT_NEAR(multivariateLgamma(3, 10.0),
              1.5 * std::log(M_PI) + std::lgamma(10.0) + std::lgamma(9.5) + std::lgamma(9.0), 1e-12);
}

TEST(ZVBGMM, IdenticalPointsGiveOneClassPulledTowardsThePriorMean)
{
  const MatrixXd x = rows(2, {3, -6, 3, -6, 3, -6, 3, -6, 3, -6});
  ZVBGMM vbgmm(x, 3, 4, MatrixXd(), 0.001, kDefault);
  test::LogCapture log;
  const double bound = vbgmm.fit(true);
  EXPECT_TRUE(std::isfinite(bound));
  ASSERT_EQ(vbgmm.numClasses(), 1u);
  EXPECT_THAT(vbgmm.labels(), ElementsAre(0, 0, 0, 0, 0));
  // The prior mean, here the origin, counts as one more point, so the mean is scaled by about 5/6:
  // 3 becomes 2.5 and -6 becomes -5. The 1e-10 is the same small term that is added to the
  // effective count below.
  const double pull = 5.0 / (6.0 + 1e-10);
  EXPECT_NEAR(vbgmm.means()(0, 0), 3 * pull, 1e-12);
  EXPECT_NEAR(vbgmm.means()(0, 1), -6 * pull, 1e-12);
  // Winv = I/200 + N S + (N/(1 + N)) xbar xbar^T, with S = 0 and xbar = 5x/N (about x).
  const double n = 5.0 + 1e-10;
  // Worked out, the first diagonal entry is 0.005 + (5/6) * 9 = 7.505. The divisor below is 22, so
  // the covariance entry is about 0.341, although the points have no spread at all.
  MatrixXd winv = MatrixXd::Identity(2, 2) / 200.0;
  winv += (n / (1.0 + n)) * rows(2, {9, -18, -18, 36});
  EXPECT_TRUE(vbgmm.covariance(0).isApprox(winv / (20.0 + n - 3.0), 1e-9));
  EXPECT_FALSE(log.contains(google::GLOG_ERROR, ""));
  // Only class 0 is left of the three asked for, so an index that was valid for the requested
  // count throws.
  EXPECT_THROW((void)vbgmm.covariance(1), ZException);
}

TEST(ZVBGMM, RejectedDataLogAnErrorAndFitReturnsMinusOne)
{
  struct Case
  {
    const char* name;
    MatrixXd data;
    VectorXd weights;  // empty: without weights
    std::uint64_t k;
    MatrixXd m0;
    const char* error;
  };
  // An empty matrix for m0 stands for no given prior means. Where they are given, they must match
  // the data in columns and the class count in rows: three rows for two classes are refused, not
  // cut.
  const Case cases[] = {
    {"K = 0", column({0, 1, 2}), VectorXd(), 0, MatrixXd(), "number of initial class or number of data points is 0"},
    {"no points", MatrixXd(0, 2), VectorXd(), 2, MatrixXd(), "number of initial class or number of data points is 0"},
    {"three weights for four points", column({0, 1, 2, 3}), vector({1, 1, 1}), 2, MatrixXd(),
     "weight data is not enough: number of weight value is 3 , number of data points is 4"},
    {"a NaN coordinate", column({0, 1, std::nan(""), 3}), VectorXd(), 2, MatrixXd(),
     "data points hold a NaN or infinite coordinate"},
    {"a NaN weight", column({0, 1, 2, 3}), vector({1, std::nan(""), 1, 1}), 2, MatrixXd(),
     "weights hold a NaN or infinite value"},
    {"an infinite weight", column({0, 1, 2, 3}), vector({1, 1, std::numeric_limits<double>::infinity(), 1}), 2,
     MatrixXd(), "weights hold a NaN or infinite value"},
    {"prior means of another dimension", rows(2, {0, 0, 1, 1, 2, 2}), VectorXd(), 2, rows(3, {0, 0, 0, 0, 0, 0}),
     "Check failed: m_m0.cols() == m_pData->cols() && m_m0.rows() == static_cast<int>(m_nclasses)"},
    {"prior means of more rows than asked", column({0, 1, 2, 3}), VectorXd(), 2, column({0, 0, 0}),
     "Check failed: m_m0.cols()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const bool weighted = c.weights.size() > 0;
    // The two constructors differ in their parameters, so the object is built inside the branch
    // that fits and still outlives it.
    std::optional<ZVBGMM> vbgmm;
    if (weighted)
      vbgmm.emplace(c.data, c.weights, c.k, 3, c.m0, 0.001, kDefault);
    else
      vbgmm.emplace(c.data, c.k, 3, c.m0, 0.001, kDefault);
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, c.error));
    // Has to come before the first fit: the constructor logs only the specific reason, and the
    // abort message appears when fit is called on the refused object.
    EXPECT_FALSE(log.contains(google::GLOG_ERROR, "Abort"));
    EXPECT_EQ(vbgmm->fit(true), -1.0);
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, "Abort, Please check input data."));
    EXPECT_EQ(vbgmm->numClasses(), 0u);
    EXPECT_TRUE(vbgmm->labels().empty());
    // Asking again, now for the serial path, must be refused as well.
    EXPECT_EQ(vbgmm->fit(false), -1.0);
  }
}

TEST(ZVBGMM, PointsBelowTheWeightFloorAreDropped)
{
  const MatrixXd x = column({0, 10, 20, 30});
  const VectorXd w = vector({1, 0, 1, 1});
  ZVBGMM vbgmm(x, w, 3, 2, MatrixXd(), 0.001, kDefault);
  (void)vbgmm.fit(false);
  // Labels exist only for the points that were kept, here 0, 20 and 30, so they do not line up
  // with the rows passed in.
  EXPECT_EQ(vbgmm.labels().size(), 3u);
}

TEST(ZVBGMM, NoAttemptsLeaveTheResultEmpty)
{
  const MatrixXd x = twoGroups();
  ZVBGMM vbgmm(x, 2, 0, MatrixXd(), 0.001, kDefault);
  for (bool parallel : {false, true}) {
    // This is the lowest finite double: any bound from a real attempt would be at least as large.
    EXPECT_EQ(vbgmm.fit(parallel), -1.7976931348623157e308);
    EXPECT_EQ(vbgmm.numClasses(), 0u);
    EXPECT_TRUE(vbgmm.labels().empty());
  }
}

TEST(ZVBGMM, IterationLogsAndTheIterationCap)
{
  const MatrixXd x = twoGroups();
  struct Case
  {
    const char* name;
    std::uint64_t attempts;
    bool parallel;
    const char* prefix;
  };
  // Numbers appear only if several attempts run one after another. In parallel their lines could
  // mix in any order, and with one attempt there is nothing to tell apart.
  const Case cases[] = {
    {"one serial attempt", 1, false, "VBGMM Iter: 0 Loglikelihood: "},
    {"parallel with one attempt runs serially", 1, true, "VBGMM Iter: 0 Loglikelihood: "},
    {"serial attempts are numbered", 2, false, "VBGMM attempt "},
    {"parallel attempts are not", 2, true, "VBGMM Iter: 0 Loglikelihood: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type 0 looks at the cap alone. A cap of 0 still lets one iteration through, after which the
    // message about the exceeded maximum follows.
    ZVBGMM vbgmm(x, 2, c.attempts, MatrixXd(), 0.001, ZTermCriteria{0, 0, 0.0});
    vbgmm.setVerbose(1);
    test::LogCapture log;
    const double bound = vbgmm.fit(c.parallel);
    // Lines of either form are put in one list, so that the same count and prefix checks serve
    // every case.
    std::vector<std::string> iterations = infoTexts(log, "VBGMM Iter");
    const std::vector<std::string> numbered = infoTexts(log, "VBGMM attempt");
    iterations.insert(iterations.end(), numbered.begin(), numbered.end());
    ASSERT_EQ(iterations.size(), c.attempts);  // exactly one iteration per attempt
    EXPECT_THAT(iterations, Each(StartsWith(c.prefix)));
    if (c.attempts == 2 && !c.parallel) {
      EXPECT_THAT(numbered,
                  ElementsAre(StartsWith("VBGMM attempt 1 Iter: 0 "), StartsWith("VBGMM attempt 2 Iter: 0 ")));
    }
    // One message even with two attempts: it is logged once for the whole fit, not once per
    // attempt.
    EXPECT_THAT(infoTexts(log, "VBGMM maximum"),
                ElementsAre("VBGMM maximum number of iterations (0) has been exceeded."));
    EXPECT_THAT(infoTexts(log, "VBGMM Final"),
                ElementsAre(StartsWith("VBGMM Final Loglikelihood: "), StartsWith("VBGMM Final Centroids:\n")));
    EXPECT_TRUE(std::isfinite(bound));
  }
  // Verbosity 2: the result only; the default criteria stop on the change well before the cap.
  ZVBGMM vbgmm(x, 2, 3, MatrixXd(), 0.001, kDefault);
  vbgmm.setVerbose(2);
  test::LogCapture log;
  (void)vbgmm.fit(true);
  EXPECT_TRUE(infoTexts(log, "VBGMM Iter").empty());
  EXPECT_TRUE(infoTexts(log, "VBGMM maximum").empty());
  EXPECT_EQ(infoTexts(log, "VBGMM Final").size(), 2u);
  EXPECT_FALSE(log.contains(google::GLOG_WARNING, "Objective decreased!"));
}

TEST(ZVBGMM, SerialAndParallelAgreeFromStoredParameters)
{
  // Every attempt starts from the same parameters, so every bound ties and the first attempt is
  // the result in both paths; both paths do the same arithmetic.
  const MatrixXd x = twoGroups();
  const VectorXd weights = vector({0.5, 0.5});
  const MatrixXd means = rows(2, {1, 1, 5, 5});
  const std::vector<MatrixXd> covs(2, MatrixXd::Identity(2, 2));
  ZVBGMM serial(x, 2, 5, MatrixXd(), 0.001, kDefault);
  ZVBGMM parallel(x, 2, 5, MatrixXd(), 0.001, kDefault);
  serial.setInitialParameters(weights, means, covs);
  parallel.setInitialParameters(weights, means, covs);
  const double a = serial.fit(false);
  const double b = parallel.fit(true);
  // Exact equality is meant: a parallel path that summed in another order or kept a later tied
  // attempt could differ here.
  EXPECT_EQ(a, b);
  EXPECT_EQ(serial.means(), parallel.means());
  EXPECT_EQ(serial.labels(), parallel.labels());
  EXPECT_EQ(serial.covariance(1), parallel.covariance(1));
  ASSERT_EQ(serial.numClasses(), 2u);
  EXPECT_NEAR(serial.means()(0, 0), 0.0, 0.2);
  // The prior mean at the origin acts as a thirteenth point beside the twelve of the group and
  // pulls the mean from 6 to about 5.54.
  EXPECT_NEAR(serial.means()(1, 0), 6.0 * 12.0 / 13.0, 0.2);
  Labels expected(24, 0);
  std::fill(expected.begin() + 12, expected.end(), 1);
  EXPECT_EQ(serial.labels(), expected);
  // One weight for two means and two covariances must throw, as the three arguments describe the
  // same classes.
  EXPECT_THROW(serial.setInitialParameters(vector({1.0}), means, covs), ZException);
}

TEST(ZVBGMM, AClassThatNoPointPrefersIsDropped)
{
  // A third class starts far away with no weight: the prior takes it back, no point prefers it.
  const MatrixXd x = twoGroups();
  ZVBGMM vbgmm(x, 3, 1, MatrixXd(), 0.001, kDefault);
  // The class to be dropped stands in the middle, at index 1. Removing it leaves a gap that must
  // be closed, which would not show if it were the last one.
  vbgmm.setInitialParameters(vector({0.5, 0.0, 0.5}), rows(2, {0, 0, -500, 500, 6, 6}),
                             std::vector<MatrixXd>(3, 0.1 * MatrixXd::Identity(2, 2)));
  (void)vbgmm.fit(false);
  ASSERT_EQ(vbgmm.numClasses(), 2u);
  EXPECT_LT(vbgmm.means()(0, 0), 1.0);
  EXPECT_GT(vbgmm.means()(1, 0), 4.0);
  // The second group started as class 2 and must be labelled 1 after the removal, so that labels
  // still index the rows of means.
  Labels expected(24, 0);
  std::fill(expected.begin() + 12, expected.end(), 1);
  EXPECT_EQ(vbgmm.labels(), expected);
}

TEST(ZVBGMM, NoSurvivingClassLeavesEveryLabelMinusOne)
{
  // The total weight 3e-4 stays below the effective count that keeps a class.
  const MatrixXd x = column({0, 1, 2});
  // Each weight is still large enough for its point to be kept, which the three labels below
  // confirm; it is the sum that is too small to support a class.
  const VectorXd w = vector({1e-4, 1e-4, 1e-4});
  ZVBGMM vbgmm(x, w, 2, 2, MatrixXd(), 0.001, kDefault);
  (void)vbgmm.fit(true);
  EXPECT_EQ(vbgmm.numClasses(), 0u);
  EXPECT_EQ(vbgmm.means().rows(), 0);
  // The data were accepted, so there is one label per point, and -1 says that it belongs to no
  // class. Refused data would leave the labels empty.
  EXPECT_THAT(vbgmm.labels(), ElementsAre(-1, -1, -1));
  EXPECT_THROW((void)vbgmm.covariance(0), ZException);
}

TEST(ZVBGMM, StartsFromADegenerateMixtureAndALoweredClassCount)
{
  // Overlap rates of a regular mosaic: two distinct values for K = 3.
  const MatrixXd rates = column({0.1, 0.1, 0.01, 0.1, 0.01, 0.1});
  {
    test::LogCapture log;
    VbgmmSteps vbgmm(rates, 3, 10, MatrixXd(), 0.001, kDefault);
    // Checked before fit: the constructor has already lowered the count from 3 to the two distinct
    // values 0.1 and 0.01.
    EXPECT_EQ(vbgmm.m_nclasses, 2u);
    EXPECT_TRUE(std::isfinite(vbgmm.fit(true)));
    EXPECT_FALSE(log.contains(google::GLOG_ERROR, ""));
    ASSERT_GE(vbgmm.numClasses(), 1u);
    ASSERT_EQ(vbgmm.labels().size(), 6u);
    // The larger rates never sort below the smaller ones.
    const MatrixXd m = vbgmm.means();
    const Labels l = vbgmm.labels();
    // Point 0 has rate 0.1 and point 2 has 0.01. Both may end in the same class, as one surviving
    // class is allowed above, so equality has to pass.
    EXPECT_GE(m(l[0], 0), m(l[2], 0));
  }
  {
    // The puncta caller: K identical prior-mean rows for data with fewer distinct points.
    test::LogCapture log;
    const MatrixXd x = rows(2, {1, 1, 1, 1, 4, 4});
    const VectorXd w = vector({2, 1, 3});
    VbgmmSteps vbgmm(x, w, 4, 10, rows(2, {2, 2, 2, 2, 2, 2, 2, 2}), 0.001, kDefault);
    EXPECT_EQ(vbgmm.m_nclasses, 2u);
    // The four rows were right for the four classes asked for. With the count lowered to the two
    // distinct points, the prior means must be cut to two rows as well, or the later steps would
    // see sizes that disagree.
    EXPECT_EQ(vbgmm.m_m0, rows(2, {2, 2, 2, 2}));
    EXPECT_TRUE(std::isfinite(vbgmm.fit(false)));
    EXPECT_FALSE(log.contains(google::GLOG_ERROR, ""));
    EXPECT_EQ(vbgmm.numClasses(), 2u);
    EXPECT_THAT(vbgmm.labels(), ElementsAre(0, 0, 1));
  }
}

TEST(ZVBGMM, OneDimensionAndWeightsAsRepeatedPoints)
{
  // Weight 2 on a point is that point twice: the same steps from the same parameters.
  const MatrixXd once = column({0.0, 0.2, 0.5, 5.0, 5.3});
  // The weights add up to 7, the number of points in the repeated data, so both fits see the same
  // effective counts.
  const VectorXd w = vector({2, 1, 1, 2, 1});
  const MatrixXd twice = column({0.0, 0.0, 0.2, 0.5, 5.0, 5.0, 5.3});
  ZVBGMM weighted(once, w, 2, 1, MatrixXd(), 0.001, kDefault);
  ZVBGMM repeated(twice, 2, 1, MatrixXd(), 0.001, kDefault);
  const std::vector<MatrixXd> covs(2, MatrixXd::Constant(1, 1, 0.5));
  // Both fits need this common start: random draws could lead them to different optima, and the
  // comparison would then say nothing about weights.
  weighted.setInitialParameters(vector({0.5, 0.5}), column({1.0, 4.0}), covs);
  repeated.setInitialParameters(vector({0.5, 0.5}), column({1.0, 4.0}), covs);
  const double a = weighted.fit(false);
  const double b = repeated.fit(false);
  // A relative margin instead of equality, since adding a point twice and multiplying it by 2
  // within a longer sum can round differently.
  EXPECT_NEAR(a, b, 1e-9 * std::abs(b));
  EXPECT_TRUE(weighted.means().isApprox(repeated.means(), 1e-12));
  EXPECT_TRUE(weighted.covariance(0).isApprox(repeated.covariance(0), 1e-12));
  const Labels r = repeated.labels();
  // Picks one label per distinct point. Indices 1 and 5 of the repeated data are the second copies
  // of 0.0 and 5.0 and are skipped.
  EXPECT_EQ(weighted.labels(), (Labels{r[0], r[2], r[3], r[4], r[6]}));
}

}  // namespace
}  // namespace vorn
