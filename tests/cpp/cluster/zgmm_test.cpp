/*
 * Checks a Gaussian mixture fit from its constructor, which filters and validates the data,
 * through the k-means start to the iterations and the final labels. Whole fits are judged by the
 * returned negative log-likelihood, the class parameters and the logged messages. Other tests open
 * up the protected steps and set the state by hand, because a normal start would seldom produce an
 * empty class or an unusable covariance. Those steps share the means, covariances, weights and
 * responsibilities, so their order matters: expectation fills the responsibilities that
 * maximization reads, and removing classes shrinks these arrays together.
 */
#include "img/cluster/zgmm.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/eigenmatrices.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Labels = std::vector<std::int32_t>;
using test::column;
using test::infoTexts;
using test::rows;
using test::vector;

// Type 2: stop after 200 iterations, or earlier once the change drops below 1e-5.
const ZTermCriteria kDefault{2, 200, 1e-5};
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three tight groups of ten points around (0, 0), (10, 0) and (0, 10): every k-means start with
// three classes ends in the same partition.
MatrixXd threeGroups()
{
  MatrixXd x(30, 2);
  const double centres[3][2] = {{0, 0}, {10, 0}, {0, 10}};
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < 10; ++i) {
      // The offsets stay within about 0.2 while the centres lie 10 apart, so the groups cannot
      // mix. Group g fills rows 10g to 10g + 9, and tests below rely on that layout.
      x(g * 10 + i, 0) = centres[g][0] + 0.1 * std::cos(i * 0.7 + g);
      x(g * 10 + i, 1) = centres[g][1] + 0.1 * std::sin(i * 1.3 + g) + 0.01 * i;
    }
  return x;
}

// Access to the steps of the fit.
class GmmSteps : public ZGMM
{
public:
  using ZGMM::expectation;
  using ZGMM::initFromLabels;
  using ZGMM::likelihoods;
  using ZGMM::m_covs;
  using ZGMM::m_labels;
  using ZGMM::m_means;
  using ZGMM::m_nclasses;
  using ZGMM::m_posterior;
  using ZGMM::m_weights;
  using ZGMM::maximization;
  using ZGMM::removeEmptyClasses;
  using ZGMM::ZGMM;
};

TEST(ZGMM, AtMostKDistinctPointsGiveOneClassPerDistinctPoint)
{
  struct Case
  {
    const char* name;
    MatrixXd data;
    VectorXd weights;  // empty: without weights
    std::uint64_t k;
    MatrixXd means;
    Labels labels;
    VectorXd mixing;
  };
  const MatrixXd five = rows(2, {0, 0, 1, 0, 0, 1, 1, 0, 2, 2});
  // Classes are numbered by first appearance: (1, 0) comes before (0, 1), and the repeated (1, 0)
  // gets label 1 again. Mixing weights are shares of the total weight: in the weighted case class
  // 1 collects 2 + 4 = 6 of 15. A merged class keeps its first point as the mean, so (5e-7, 0)
  // does not shift (0, 0).
  const Case cases[] = {
    {"five points, one duplicate, K = 4",
     five,
     VectorXd(),
     4,
     rows(2, {0, 0, 1, 0, 0, 1, 2, 2}),
     {0, 1, 2, 1, 3},
     vector({0.2, 0.4, 0.2, 0.2})},
    {"the same with weights",
     five,
     vector({1, 2, 3, 4, 5}),
     4,
     rows(2, {0, 0, 1, 0, 0, 1, 2, 2}),
     {0, 1, 2, 1, 3},
     vector({1.0 / 15, 6.0 / 15, 3.0 / 15, 5.0 / 15})},
    {"K = 3 with three distinct points",
     column({1, 2, 3, 1}),
     VectorXd(),
     3,
     column({1, 2, 3}),
     {0, 1, 2, 0},
     vector({0.5, 0.25, 0.25})},
    {"(0, 0) and (5e-7, 0) are one point",
     rows(2, {0, 0, 5e-7, 0, 1, 0}),
     VectorXd(),
     2,
     rows(2, {0, 0, 1, 0}),
     {0, 0, 1},
     vector({2.0 / 3, 1.0 / 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const bool weighted = c.weights.size() > 0;
    ZGMM gmm = weighted ? ZGMM(c.data, c.weights, c.k, kDefault, 2) : ZGMM(c.data, c.k, kDefault, 2);
    // -1 marks a fit that ran no mixture iterations; the classes are still filled in and usable.
    EXPECT_EQ(gmm.fit(), -1.0);
    EXPECT_EQ(gmm.numClasses(), static_cast<std::uint64_t>(c.means.rows()));
    EXPECT_EQ(gmm.means(), c.means);
    EXPECT_EQ(gmm.labels(), c.labels);
    EXPECT_TRUE(gmm.weights().isApprox(c.mixing, 1e-15));
    ASSERT_EQ(gmm.covariances().size(), static_cast<std::size_t>(c.means.rows()));
    for (const MatrixXd& cov : gmm.covariances())
      EXPECT_EQ(cov, MatrixXd::Zero(c.data.cols(), c.data.cols()));
    EXPECT_THAT(infoTexts(log, "GMM"), ElementsAre("GMM Data is not enough", StartsWith("GMM Final Centroids:\n"),
                                                   "GMM Final Loglikelihood: -1"));
    EXPECT_FALSE(log.contains(google::GLOG_ERROR, ""));
    // A second fit changes nothing.
    EXPECT_EQ(gmm.fit(), -1.0);
    EXPECT_EQ(gmm.means(), c.means);
  }
}

TEST(ZGMM, RejectedDataLogAnErrorAndLeaveNoClass)
{
  struct Case
  {
    const char* name;
    MatrixXd data;
    VectorXd weights;
    std::uint64_t k;
    const char* error;
  };
  // The count of weights is checked before small weights are dropped: the message reports 3 values
  // although 1e-20 is under the floor. When the floor removes every point, the error is the same
  // as for empty data.
  const Case cases[] = {
    {"K = 0", column({0, 1, 2}), VectorXd(), 0, "number of class or number of data points is 0"},
    {"no points", MatrixXd(0, 3), VectorXd(), 2, "number of class or number of data points is 0"},
    {"three weights for five points", column({0, 1, 2, 3, 4}), vector({1e-20, 1, 1}), 2,
     "weight data is not enough: number of weight value is 3 , number of data points is 5"},
    {"every weight below the floor", column({0, 1, 2}), vector({0, -1, 1e-14}), 1,
     "number of class or number of data points is 0"},
    {"a NaN coordinate", column({0, 1, std::numeric_limits<double>::quiet_NaN(), 3}), VectorXd(), 2,
     "data points hold a NaN or infinite coordinate"},
    {"an infinite coordinate", column({0, 1, std::numeric_limits<double>::infinity(), 3}), vector({1, 1, 1, 1}), 2,
     "data points hold a NaN or infinite coordinate"},
    // A NaN weight reached Eigen's rank of a NaN covariance (a crash); an infinite one likewise.
    {"a NaN weight", column({0, 1, 2, 3}), vector({1, std::numeric_limits<double>::quiet_NaN(), 1, 1}), 2,
     "weights hold a NaN or infinite value"},
    {"an infinite weight", column({0, 1, 2, 3}), vector({1, 1, std::numeric_limits<double>::infinity(), 1}), 2,
     "weights hold a NaN or infinite value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const bool weighted = c.weights.size() > 0;
    ZGMM gmm = weighted ? ZGMM(c.data, c.weights, c.k, kDefault, 0) : ZGMM(c.data, c.k, kDefault, 0);
    // Checked before fit() is called, so the constructor itself must report the error.
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, c.error));
    EXPECT_EQ(gmm.numClasses(), 0u);
    // Data with few distinct points also return -1, so the class count of 0 is what identifies
    // rejected data.
    EXPECT_EQ(gmm.fit(), -1.0);
    EXPECT_TRUE(gmm.labels().empty());
    EXPECT_EQ(gmm.classPoints(0).rows(), 0);
  }
}

TEST(ZGMM, PointsUnderTheWeightFloorAreDroppedFirst)
{
  const MatrixXd data = column({0, 1, 2, 3});
  const VectorXd weights = vector({0.5, 0, 1e-14, 2});
  ZGMM gmm(data, weights, 1, kDefault, 0);
  EXPECT_EQ(gmm.pointWeights(), vector({0.5, 2}));
  const double nll = gmm.fit();
  // Labels index the points that were kept, not the rows of the input: two labels for four input
  // rows.
  EXPECT_EQ(gmm.labels(), (Labels{0, 0}));
  EXPECT_EQ(gmm.classPoints(0), column({0, 3}));
  // One class: the weighted mean 2.4 and the weighted (biased) variance 1.44 are a fixed point.
  EXPECT_NEAR(gmm.means()(0, 0), 2.4, 1e-14);
  // The mean is (0.5 * 0 + 2 * 3) / 2.5 = 2.4 and the variance (0.5 * 5.76 + 2 * 0.36) / 2.5 =
  // 1.44.
  EXPECT_NEAR(gmm.covariances()[0](0, 0), 1.44, 1e-14);
  EXPECT_NEAR(gmm.weights()(0), 1.0, 1e-15);
  const auto logDensity = [](double x) {
    return -0.5 * (x - 2.4) * (x - 2.4) / 1.44 - std::log(std::sqrt(2 * std::numbers::pi * 1.44));
  };
  // Each point's log density is multiplied by its weight, and the sum is not divided by the total
  // weight.
  EXPECT_NEAR(nll, -(0.5 * logDensity(0) + 2 * logDensity(3)), 1e-12);
}

// 1999 points near 0 and one at 1000: the far point's squared Mahalanobis distance under the one
// class is about 1999, so its density underflows to 0.
TEST(ZGMM, APointWithZeroDensityGetsUniformResponsibilitiesAndInfiniteLikelihood)
{
  // For n - 1 points at one place and one far away, the biased variance makes the far point's
  // squared distance n - 1, however far it lies. Here the density would be near exp(-999.5), far
  // below the smallest double, so the number of points matters and not the value 1000. The small
  // spread of the near points keeps more than one distinct point, which avoids the shortcut for
  // few points.
  MatrixXd data(2000, 1);
  for (Eigen::Index i = 0; i < 1999; ++i)
    data(i, 0) = 1e-3 * static_cast<double>(i % 7);
  data(1999, 0) = 1000;
  test::LogCapture log;
  ZGMM gmm(data, 1, kDefault, 2);
  EXPECT_EQ(gmm.fit(), kInf);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "Some zero posterior probabilities"));
  // The change of infinite values is not a number: the fit runs to its cap.
  EXPECT_THAT(infoTexts(log, "GMM"),
              ElementsAre("GMM maximum number of iterations (200) has been exceeded.",
                          StartsWith("GMM Final Centroids:\n"), "GMM Final Negative Loglikelihood: inf"));
  // With one class the uniform responsibility is 1, so the far point still gets a valid label.
  EXPECT_EQ(gmm.labels()[1999], 0);
}

TEST(ZGMM, VerboseFitLogsEveryIteration)
{
  const MatrixXd data = threeGroups();
  test::LogCapture log;
  // Type 0 with cap 2 gives exactly two iterations whatever the change. Verbosity 1 logs two
  // messages for each, and three closing ones follow: 2 * 2 + 3 = 7. Verbosity 2, as used above,
  // leaves out the messages of each iteration.
  ZGMM gmm(data, 3, {0, 2, 0.0}, 1);
  const double nll = gmm.fit();
  const auto texts = infoTexts(log, "GMM");
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_THAT(texts[0], StartsWith("GMM Iter: 0 Negative Loglikelihood: "));
  EXPECT_THAT(texts[1], StartsWith("GMM Centroids:\n"));
  EXPECT_THAT(texts[2], StartsWith("GMM Iter: 1 Negative Loglikelihood: "));
  EXPECT_THAT(texts[3], StartsWith("GMM Centroids:\n"));
  EXPECT_EQ(texts[4], "GMM maximum number of iterations (2) has been exceeded.");
  EXPECT_THAT(texts[5], StartsWith("GMM Final Centroids:\n"));
  // The log holds the value as a stream prints it, rounded to the default precision, so the
  // comparison formats nll the same way.
  std::ostringstream value;
  value << nll;
  EXPECT_EQ(texts[6], "GMM Final Negative Loglikelihood: " + value.str());
  // The k-means start logs with the mixture's verbosity.
  EXPECT_FALSE(infoTexts(log, "KMeans Final Potential: ").empty());
}

TEST(ZGMM, CriteriaThatRunNoIterationReturnTheStartLikelihood)
{
  const MatrixXd data = threeGroups();
  // Type 0 with cap 0 stops before the first iteration, so fit() returns the likelihood of the
  // k-means start.
  ZGMM start(data, 3, {0, 0, 0.0}, 0);
  const double expected = start.fit();
  ASSERT_TRUE(std::isfinite(expected));
  // Type 1 stops because a change up to and including the largest double meets its tolerance; type
  // 7 is unknown and stops at once.
  for (const ZTermCriteria criteria :
       {ZTermCriteria{1, 200, std::numeric_limits<double>::max()}, ZTermCriteria{7, 200, 1e-5}}) {
    SCOPED_TRACE(criteria.type);
    ZGMM gmm(data, 3, criteria, 0);
    // The classes of the k-means start may come in another order: sums over them may differ in the last bits.
    EXPECT_NEAR(gmm.fit(), expected, 1e-12 * std::abs(expected));
    EXPECT_EQ(gmm.numClasses(), 3u);
  }
  // A converging fit ends lower, with the labels of the three groups.
  ZGMM gmm(data, 3, kDefault, 0);
  EXPECT_LT(gmm.fit(), expected);
  // Class numbers depend on the k-means start, so each label is compared with that of its group's
  // first point instead of a fixed number.
  const Labels labels = gmm.labels();
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(labels[static_cast<std::size_t>(g * 10 + i)], labels[static_cast<std::size_t>(g * 10)]);
  // Row 10 opens the second group, so its class must return rows 10 to 19 in their original order.
  EXPECT_EQ(gmm.classPoints(static_cast<std::uint64_t>(labels[10])), data.middleRows(10, 10));
  // Refits start over and never raise the class count.
  EXPECT_TRUE(std::isfinite(gmm.fit()));
  EXPECT_EQ(gmm.numClasses(), 3u);
}

TEST(ZGMM, AClassWithoutMembersAtTheStartIsRemovedByTheFirstIteration)
{
  const MatrixXd data = column({0, 1, 2, 10, 11, 12});
  GmmSteps gmm(data, 3, kDefault, 0);
  // These assignments replace the k-means start. No label refers to the third class, so it has a
  // mean but no members.
  gmm.m_means = column({1, 11, 100});
  gmm.m_labels = {0, 0, 0, 1, 1, 1};
  gmm.initFromLabels();
  // The weights are shares of the labels, 3/6 each for the first two classes. The variance of {0,
  // 1, 2} is 2/3, with divisor n. The empty class gets weight 0 and an identity covariance, which
  // keeps its density computable.
  EXPECT_EQ(gmm.m_weights, vector({0.5, 0.5, 0}));
  EXPECT_NEAR(gmm.m_covs[0](0, 0), 2.0 / 3, 1e-15);
  EXPECT_EQ(gmm.m_covs[2], MatrixXd::Identity(1, 1));
  // Expectation has to run before the removal: it builds the responsibilities with three columns,
  // and the removal must drop the matching column along with the mean and covariance.
  EXPECT_TRUE(std::isfinite(gmm.expectation()));
  gmm.removeEmptyClasses();
  EXPECT_EQ(gmm.numClasses(), 2u);
  EXPECT_EQ(gmm.m_means, column({1, 11}));
  EXPECT_EQ(gmm.m_covs.size(), 2u);
  EXPECT_EQ(gmm.m_posterior.cols(), 2);
}

TEST(ZGMM, AClassWithoutResponsibilityKeepsItsParameters)
{
  const MatrixXd data = column({0, 1, 2, 10, 11, 12});
  GmmSteps gmm(data, 2, kDefault, 0);
  gmm.m_means = column({1, 50});
  gmm.m_covs = {MatrixXd::Identity(1, 1), MatrixXd::Constant(1, 1, 4.0)};
  // Class 0 takes full responsibility for all six points, so its mean becomes 36 / 6 = 6. The
  // column of class 1 sums to 0, and dividing by that would give NaN; its old mean and covariance
  // must stay.
  gmm.m_posterior = MatrixXd::Zero(6, 2);
  gmm.m_posterior.col(0).setOnes();
  gmm.maximization();
  EXPECT_EQ(gmm.m_weights, vector({1, 0}));
  EXPECT_DOUBLE_EQ(gmm.m_means(0, 0), 6.0);
  EXPECT_EQ(gmm.m_means(1, 0), 50.0);
  EXPECT_EQ(gmm.m_covs[1], MatrixXd::Constant(1, 1, 4.0));
  // The kept parameters must still work in the next expectation, where class 1 enters with weight
  // 0.
  EXPECT_TRUE(std::isfinite(gmm.expectation()));
  EXPECT_TRUE(gmm.m_posterior.allFinite());
}

TEST(ZGMM, ACovarianceWithoutCholeskyFactorGivesDensityZero)
{
  const MatrixXd data = threeGroups();
  GmmSteps gmm(data, 2, kDefault, 0);
  gmm.m_means = rows(2, {0, 0, 10, 0});
  gmm.m_weights = vector({0.5, 0.5});
  // The eigenvalues are 3 and -1, so a rank test accepts this matrix and the failure appears at
  // the Cholesky factorisation.
  gmm.m_covs = {MatrixXd::Identity(2, 2), rows(2, {1, 2, 2, 1})};  // full rank, not positive definite
  // One row per point and one column per class.
  const MatrixXd likelihood = gmm.likelihoods();
  EXPECT_TRUE((likelihood.col(0).array() > 0).all());
  EXPECT_TRUE((likelihood.col(1).array() == 0).all());
  EXPECT_TRUE(std::isfinite(gmm.expectation()));
  EXPECT_TRUE((gmm.m_posterior.col(1).array() == 0).all());
  // The zero density passes through the steps in turn: zero responsibility from expectation,
  // weight 0 from maximization, then removal of the class.
  gmm.maximization();
  EXPECT_EQ(gmm.m_weights(1), 0.0);
  gmm.removeEmptyClasses();
  EXPECT_EQ(gmm.numClasses(), 1u);
}

TEST(ZGMM, LabelsOfEqualResponsibilitiesTakeTheLowerClass)
{
  const MatrixXd data = threeGroups();
  GmmSteps gmm(data, 3, kDefault, 0);
  gmm.fit();  // leaves the labels to be computed from the last responsibilities
  gmm.m_posterior.setConstant(1.0 / 3);
  // 0.25 and 0.375 are exact in binary, so classes 1 and 2 tie exactly and the lower one wins. Row
  // 6 has a clear maximum in class 2, and the untouched rows tie across three classes and give 0.
  gmm.m_posterior.row(5) << 0.25, 0.375, 0.375;
  gmm.m_posterior.row(6) << 0.25, 0.25, 0.5;
  const Labels labels = gmm.labels();
  EXPECT_EQ(labels[0], 0);
  EXPECT_EQ(labels[5], 1);
  EXPECT_EQ(labels[6], 2);
  EXPECT_EQ(labels[29], 0);
}

}  // namespace
}  // namespace vorn
