/*
 * Exercises the numeric helpers under the clustering code at the points where their answer flips:
 * equality with a threshold, NaN, empty matrices and degenerate weights. Most tests walk a table
 * whose rows hold the inputs and the expected answer, with the row's name traced so that a failure
 * points to it. Expected values are small enough to derive by hand. Rejected arguments are checked
 * through the text of the exception, and a failed determinant through the log, since its return
 * value looks like a valid result.
 */
#include "img/cluster/zeigenutils.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/eigenmatrices.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ::testing::HasSubstr;

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = std::numeric_limits<double>::epsilon();

struct StopCase
{
  const char* name;
  ZTermCriteria criteria;
  std::uint64_t iteration;
  double change;
  bool stop;
};

TEST(ZTermCriteria, ShouldStopByTypeWithTheEqualityAndNaNRules)
{
  // Type 2 stops at the cap or on a change strictly below the tolerance, type 1 on a change up to
  // and including the tolerance, type 0 at the cap. An unrecognised type stops at once, even at
  // iteration 0. NaN fails both comparisons, so types 1 and 2 go on, and type 1 then has no cap to
  // end it.
  const StopCase cases[] = {
    {"type 2 first iteration", {2, 200, 1e-5}, 0, kMax, false},
    {"type 2 cap", {2, 200, 1e-5}, 200, 1.0, true},
    {"type 2 change equal to tolerance goes on", {2, 200, 1e-5}, 5, 1e-5, false},
    {"type 2 change below tolerance", {2, 200, 1e-5}, 5, 9e-6, true},
    {"type 2 NaN change", {2, 200, 1e-5}, 5, kNaN, false},
    {"type 1 change equal to tolerance stops", {1, 200, 1e-5}, 5, 1e-5, true},
    {"type 1 has no cap", {1, 200, 1e-5}, 1000, 1.0, false},
    {"type 1 NaN change", {1, 200, 1e-5}, 5, kNaN, false},
    {"type 0 below cap", {0, 200, 1e-5}, 199, 0.0, false},
    {"type 0 at cap", {0, 200, 1e-5}, 200, kMax, true},
    {"type 0 zero cap", {0, 0, 1e-5}, 0, kMax, true},
    {"unknown type", {3, 200, 1e-5}, 0, kMax, true},
    {"negative type", {-1, 200, 1e-5}, 0, kMax, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.criteria.shouldStop(c.iteration, c.change), c.stop);
  }
}

TEST(EigenUtils, IsZero)
{
  struct Case
  {
    const char* name;
    MatrixXd m;
    double threshold;
    bool zero;
  };
  // The comparison is strict: a coefficient counts as zero when its magnitude is below the
  // threshold. So a threshold of 0 rejects even a zero matrix (0 < 0 is false), and NaN fails as
  // well. An empty matrix passes because no coefficient contradicts it.
  const Case cases[] = {
    {"empty", MatrixXd(0, 3), kEps, true},
    {"all zero", MatrixXd::Zero(2, 3), kEps, true},
    {"exactly the threshold", test::rows(2, {0.0, kEps}), kEps, false},
    {"negative just below", test::rows(2, {-kEps / 2, 0.0}), kEps, true},
    {"NaN coefficient", test::rows(1, {0.0, kNaN}), kEps, false},
    {"wider threshold", test::rows(2, {0.5, -0.5, 0.25, 0.0}), 1.0, true},
    {"zero threshold", MatrixXd::Zero(2, 2), 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isZero(c.m, c.threshold), c.zero);
  }
  EXPECT_TRUE(isZero(MatrixXd::Constant(2, 2, kEps / 2)));  // default threshold: machine epsilon
  EXPECT_FALSE(isZero(MatrixXd::Constant(2, 2, kEps)));
  EXPECT_THAT(test::messageOf([] { isZero(MatrixXd::Zero(1, 1), -1.0); }), HasSubstr("thre >= T(0)"));
  // NaN >= 0 is false, so a NaN threshold is refused by the same check as a negative one.
  EXPECT_THAT(test::messageOf([] { isZero(MatrixXd::Zero(1, 1), kNaN); }), HasSubstr("thre >= T(0)"));
}

TEST(EigenUtils, LogDet)
{
  struct Case
  {
    const char* name;
    MatrixXd m;
    double expected;
    bool errorLogged;
  };
  // Mirroring the lower triangle of {4, 1e6, 2, 9} gives 4 * 9 - 2 * 2 = 32, so the 1e6 has no
  // influence. {1, 2, 2, 1} has the eigenvalues 3 and -1. Failure returns 0.0, the same value as
  // for the identity, which leaves the logged error as the way to tell them apart.
  const Case cases[] = {
    {"identity", MatrixXd::Identity(3, 3), 0.0, false},
    {"diag(4, 9)", test::rows(2, {4, 0, 0, 9}), std::log(36.0), false},
    {"only the lower triangle is read", test::rows(2, {4, 1e6, 2, 9}), std::log(32.0), false},
    {"negative eigenvalue", test::rows(2, {1, 2, 2, 1}), 0.0, true},
    {"zero matrix", MatrixXd::Zero(2, 2), 0.0, true},
    {"0 x 0", MatrixXd(0, 0), 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    EXPECT_NEAR(logdet(c.m), c.expected, 1e-14);
    EXPECT_EQ(log.contains(google::GLOG_ERROR, "logdet: Matrix is not positive definite"), c.errorLogged);
  }
  EXPECT_THAT(test::messageOf([] { logdet(MatrixXd::Identity(2, 3)); }), HasSubstr("square"));
}

TEST(EigenUtils, MatrixRank)
{
  struct Case
  {
    const char* name;
    MatrixXd m;
    double threshold;
    std::int64_t rank;
  };
  const VectorXd u = (VectorXd(3) << 1, 2, 3).finished();
  // A threshold of -1 or 0 selects the default. For diag(1, 1e-15) that default, 2 eps or about
  // 4.4e-16, lies below 1e-15 and keeps rank 2, while the prescribed 1e-14 lies above it and gives
  // rank 1. Matrices without singular values have rank 0.
  const Case cases[] = {
    {"zero", MatrixXd::Zero(3, 3), -1, 0},
    {"diag(1, 1e-20), default threshold", test::rows(2, {1, 0, 0, 1e-20}), -1, 1},
    {"diag(1, 1e-15), default threshold 2 eps", test::rows(2, {1, 0, 0, 1e-15}), -1, 2},
    {"diag(1, 1e-15), prescribed 1e-14", test::rows(2, {1, 0, 0, 1e-15}), 1e-14, 1},
    {"zero threshold selects the default", test::rows(2, {1, 0, 0, 1e-20}), 0.0, 1},
    {"identity", MatrixXd::Identity(4, 4), -1, 4},
    {"outer product", u * u.transpose(), -1, 1},
    {"wide", test::rows(3, {1, 0, 0, 0, 1, 0}), -1, 2},
    {"tall", test::rows(2, {1, 2, 2, 4, 3, 6}), -1, 1},
    {"no singular values", MatrixXd(0, 0), -1, 0},
    {"no rows", MatrixXd(0, 3), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matrixRank(c.m, c.threshold), c.rank);
  }
}

TEST(EigenUtils, CovarianceFactors)
{
  // A single point equals its mean, so the scatter is 0. The unbiased factor would be 1/(1-1)
  // here; expecting exact zeros rules out the NaN of 0/0.
  const MatrixXd one = test::rows(2, {3, 4});
  EXPECT_EQ(covariance(one, false), MatrixXd::Zero(2, 2));
  EXPECT_EQ(covariance(one, true), MatrixXd::Zero(2, 2));
  const MatrixXd two = test::rows(1, {0, 2});
  EXPECT_DOUBLE_EQ(covariance(two, false)(0, 0), 2.0);  // factor 1/(n-1) = 1
  EXPECT_DOUBLE_EQ(covariance(two, true)(0, 0), 1.0);   // factor 1/n
  // The mean is (1, 2) and the summed products of the deviations are 2, 4 and 8. Divided by n - 1
  // = 2 they give {1, 2, 2, 4}; dividing by n = 3 scales that by 2/3.
  const MatrixXd three = test::rows(2, {0, 0, 1, 2, 2, 4});
  EXPECT_TRUE(covariance(three, false).isApprox(test::rows(2, {1, 2, 2, 4}), 1e-15));
  EXPECT_TRUE(covariance(three, true).isApprox(test::rows(2, {1, 2, 2, 4}) * (2.0 / 3.0), 1e-15));
  EXPECT_THAT(test::messageOf([] { covariance(MatrixXd(0, 2), true); }), HasSubstr("x.rows() > 0"));
}

TEST(EigenUtils, WeightedCovarianceFactors)
{
  const MatrixXd x = test::rows(1, {0, 2});
  // Weights that sum to 1 give the factor 1 with and without bias.
  const VectorXd probabilities = (VectorXd(2) << 0.25, 0.75).finished();
  // The mean is 1.5, so the result is 0.25 * 2.25 + 0.75 * 0.25 = 0.75. With W = 1 the factor
  // 1/(W-1) would divide by zero.
  EXPECT_DOUBLE_EQ(weightedCovariance(x, probabilities, false)(0, 0), 0.75);
  EXPECT_DOUBLE_EQ(weightedCovariance(x, probabilities, true)(0, 0), 0.75);
  // W = 4: biased 1/W, unbiased 1/(W-1).
  const VectorXd counts = (VectorXd(2) << 1, 3).finished();
  // The mean is again 1.5 and the weighted scatter is 2.25 + 3 * 0.25 = 3, hence 3/4 biased and
  // 3/3 unbiased.
  EXPECT_DOUBLE_EQ(weightedCovariance(x, counts, true)(0, 0), 0.75);
  EXPECT_DOUBLE_EQ(weightedCovariance(x, counts, false)(0, 0), 1.0);
  // Entries beyond the points count in W (the mean and the factor) but weigh no point.
  const VectorXd longer = (VectorXd(3) << 1, 1, 2).finished();
  // The mean is (0 + 2) / 4 = 0.5 instead of 1, because the third weight adds to W but has no
  // point.
  EXPECT_DOUBLE_EQ(weightedCovariance(x, longer, true)(0, 0), (0.5 * 0.5 + 1.5 * 1.5) / 4.0);
  // A total weight of zero is not guarded.
  EXPECT_FALSE(weightedCovariance(x, VectorXd::Zero(2), true).allFinite());
  EXPECT_THAT(test::messageOf([&] { weightedCovariance(x, VectorXd::Ones(1), true); }),
              HasSubstr("x.rows() > 0 && weight.rows() >= x.rows()"));
  EXPECT_THAT(test::messageOf([] { weightedCovariance(MatrixXd(0, 1), VectorXd(0), true); }),
              HasSubstr("x.rows() > 0"));
}

TEST(EigenUtils, VectorLessOrdersBySizeThenByTolerantCoordinates)
{
  const auto v = test::vector;
  struct Case
  {
    const char* name;
    VectorXd a;
    VectorXd b;
    bool aFirst;
    bool bFirst;
  };
  // Two false flags mean that the vectors are equivalent. A difference of 1e-13 is within the
  // tolerance and passes the decision to the next coordinate; 1e-11 exceeds it and decides. Size
  // is compared before any value.
  const Case cases[] = {
    {"fewer entries first", v({1, 2}), v({1, 2, 0}), true, false},
    {"equivalent within 1e-12", v({1, 2}), v({1 + 1e-13, 2}), false, false},
    {"second coordinate decides", v({1, 2}), v({1, 2 + 1e-11}), true, false},
    {"first differing coordinate decides", v({1, 5}), v({2, 0}), true, false},
    {"identical", v({3, 4}), v({3, 4}), false, false},
    {"empty", VectorXd(0), VectorXd(0), false, false},
  };
  const ZVectorLess less;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(less(c.a, c.b), c.aFirst);
    EXPECT_EQ(less(c.b, c.a), c.bFirst);
  }
  // A set keyed by the ordering keeps one representative of rows that agree within 1e-12.
  std::set<VectorXd, ZVectorLess> rows{v({1, 2}), v({1 + 1e-13, 2 - 1e-13}), v({1, 3}), v({1, 2})};
  // Three of the four rows fall together near (1, 2); (1, 3) stays separate.
  EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
}  // namespace vorn
