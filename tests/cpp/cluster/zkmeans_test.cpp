/*
 * Drives the k-means clusterer through refused input, the shortcuts for few distinct points or one
 * class, the stopping rules, emptied classes, seeding, the choice between attempts and
 * repeatability across thread counts. Where exact numbers are expected, fitFrom pins the starting
 * centroids, so the potential, the weighted sum of squared distances to the nearest centroid, can
 * be worked out by hand. Tests that leave the seeding random assert only what holds for any draw.
 * The clusterer can point at the caller's matrix instead of copying it, so the tests keep the data
 * in a variable that outlives it.
 */
#include "img/cluster/zkmeans.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "tests/cpp/support/eigenmatrices.h"
#include "tests/cpp/support/kmeansseeds.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Kmeans = ZKmeans<double, float, ZDistanceEuclideanSquared<double>>;
using WeightedKmeans = ZKmeans<double, double, ZDistanceEuclideanSquared<double>>;
using Labels = std::vector<std::int32_t>;
using test::column;
using test::infoTexts;
using test::rows;

// In order: the criterion type, the iteration cap and the tolerance. Type 2 stops on either limit.
// The tolerance is given as a distance and squared by fit, so 1e-5 becomes 1e-10 before it is
// compared with squared centroid moves.
const ZTermCriteria kDefault{2, 200, 1e-5};

// Runs fit with the given seeds for its attempts (in turn).
template <class K>
double fitFrom(K& kmeans, std::vector<MatrixXd> seeds)
{
  // This has to be a named local: it then lives until fit has returned, whereas an unnamed
  // temporary would be destroyed before fit starts.
  test::FixedKmeansSeeds fixed(kmeans, std::move(seeds));
  return kmeans.fit();
}

TEST(ZKmeans, RejectedDataGiveMinusOneAndNoResults)
{
  struct Case
  {
    const char* name;
    MatrixXd data;
    std::uint64_t k;
  };
  // Either zero is enough for a refusal: the first case has points but asks for no class, the
  // second asks for three classes but its matrix has two columns and no rows.
  const Case cases[] = {
    {"no classes", column({1, 2, 3}), 0},
    {"no points", MatrixXd(0, 2), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up before the clusterer, so that messages logged by the constructor are captured as well
    // as those from fit.
    test::LogCapture log;
    Kmeans kmeans(c.data, c.k, 10, kDefault);
    EXPECT_FALSE(kmeans.m_dataValid);
    // Read before fit runs, so it is the constructor that refuses. It also clears the class count:
    // the second case asked for 3 and reads 0 here.
    EXPECT_EQ(kmeans.m_nclasses, 0u);
    EXPECT_EQ(kmeans.fit(), -1.0);
    EXPECT_EQ(kmeans.centroids().size(), 0);
    EXPECT_TRUE(kmeans.labels().empty());
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, "number of class or number of data points is 0"));
  }
}

TEST(ZKmeans, NonFinitePointsAreRefused)
{
  // A NaN made the seeding's draw range NaN and hung it; an infinity is undefined in the draw.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    test::LogCapture log;
    // The bad value sits in the middle, at index 2, where a check of only the first or last point
    // would miss it.
    const MatrixXd data = column({0, 1, bad, 3, 4, 5});
    Kmeans kmeans(data, 2, 10, kDefault);
    EXPECT_FALSE(kmeans.m_dataValid);
    EXPECT_EQ(kmeans.m_nclasses, 0u);
    EXPECT_EQ(kmeans.fit(), -1.0);
    EXPECT_EQ(kmeans.centroids().size(), 0);
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, "data points hold a NaN or infinite coordinate"));
  }
}

// A NaN weight gave a NaN potential as the fit's result; an infinite one an infinite potential.
TEST(ZKmeans, NonFiniteWeightsAreRefused)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf}) {
    SCOPED_TRACE(bad);
    test::LogCapture log;
    const MatrixXd data = column({0, 1, 2, 3, 4, 5});
    const VectorXd weights = (VectorXd(6) << 1, 1, bad, 1, 1, 1).finished();
    // The points themselves are finite here, so the refusal can come only from the weight at index
    // 2.
    WeightedKmeans kmeans(data, weights, 2, 10, kDefault);
    EXPECT_FALSE(kmeans.m_dataValid);
    EXPECT_EQ(kmeans.m_nclasses, 0u);
    EXPECT_EQ(kmeans.fit(), -1.0);
    EXPECT_EQ(kmeans.centroids().size(), 0);
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, "weights hold a NaN or infinite value"));
  }
}

// The number of weights must be compared with the number of points before any weight is used, as
// reading five weights from a vector of three would run past its end. The values are chosen to
// reveal a wrong order: filtering by the floor would leave m_pData on a reduced copy instead of on
// data.
TEST(ZKmeans, TooFewWeightsAreRefusedUnread)
{
  const MatrixXd data = column({0, 1, 2, 3, 4});
  const VectorXd weights = VectorXd::Constant(3, 1e-20);  // below the floor, were they read
  test::LogCapture log;
  WeightedKmeans kmeans(data, weights, 2, 10, kDefault);
  EXPECT_EQ(kmeans.m_nclasses, 0u);
  EXPECT_EQ(kmeans.m_pData, &data);  // no filtered copy was made from the short vector
  EXPECT_EQ(kmeans.fit(), -1.0);
  EXPECT_TRUE(log.contains(google::GLOG_ERROR,
                           "weight data is not enough: number of weight value is 3 , number of data points is 5"));
}

// With at most k distinct points there is nothing to iterate. The first occurrence of each becomes
// a centroid, in order of appearance, and the class count drops to their number: 5, 1, 5, 9, 1
// gives centroids 5, 1, 9 and labels 0, 1, 0, 2, 1.
TEST(ZKmeans, AtMostKDistinctPointsGiveTheDistinctPoints)
{
  struct Case
  {
    const char* name;
    MatrixXd data;
    std::uint64_t k;
    MatrixXd centroids;
    Labels labels;
  };
  // In the third case the squared distance is 5e-7 squared = 2.5e-13, below 1e-12, so the second
  // point joins the first and the centroid stays at (0, 0) instead of moving to their mean. The
  // largest class count would wrap to 0 if one were added to it, and could never be allocated as
  // rows, so the count has to be lowered before it is used for sizes.
  const Case cases[] = {
    {"ten copies, k = 2", MatrixXd::Constant(10, 2, 3.5), 2, MatrixXd::Constant(1, 2, 3.5), Labels(10, 0)},
    {"exactly k distinct", column({5, 1, 5, 9, 1}), 3, column({5, 1, 9}), {0, 1, 0, 2, 1}},
    {"within 1e-12 squared is the same point", rows(2, {0, 0, 5e-7, 0, 1, 0}), 2, rows(2, {0, 0, 1, 0}), {0, 0, 1}},
    {"fewer points than classes", column({2, 7}), 5, column({2, 7}), {0, 1}},
    {"the largest class count",
     column({2, 7, 2}),
     std::numeric_limits<std::uint64_t>::max(),
     column({2, 7}),
     {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Kmeans kmeans(c.data, c.k, 10, kDefault);
    kmeans.m_verbose = 2;
    // The result is -1 here too, although centroids and labels are filled in. A caller cannot take
    // -1 alone as a sign that there is no result.
    EXPECT_EQ(kmeans.fit(), -1.0);
    EXPECT_EQ(kmeans.m_nclasses, static_cast<std::uint64_t>(c.centroids.rows()));
    EXPECT_EQ(kmeans.centroids(), c.centroids);
    EXPECT_EQ(kmeans.m_initialCentroids, c.centroids);
    EXPECT_EQ(kmeans.labels(), c.labels);
    // The list must match in full, so it also shows that this path logs neither initial centroids
    // nor iterations. The potential logged is 0, unlike the -1 returned.
    EXPECT_THAT(infoTexts(log, "KMeans"),
                ElementsAre("KMeans Data is not enough", ::testing::StartsWith("KMeans Final Centroids:\n"),
                            "KMeans Final Potential: 0"));
    EXPECT_FALSE(log.contains(google::GLOG_ERROR, ""));
  }
}

// With a single class any start reaches the mean in one update, so more attempts or iterations
// could not improve it. Fit therefore cuts 10 attempts to 1 and the cap of 50 iterations to 2.
TEST(ZKmeans, OneClassIsTheMeanAfterOneAttempt)
{
  const MatrixXd data = column({0, 2, 4});
  Kmeans kmeans(data, 1, 10, {2, 50, 1e-5});
  // The mean of 0, 2, 4 is 2, which gives 4 + 0 + 4 = 8.
  EXPECT_DOUBLE_EQ(kmeans.fit(), 8.0);
  EXPECT_EQ(kmeans.centroids(), column({2}));
  EXPECT_EQ(kmeans.labels(), Labels(3, 0));
  EXPECT_EQ(kmeans.m_attempts, 1u);
  EXPECT_EQ(kmeans.m_termCriteria.maxIterations, 2u);

  // Points under the weight floor are dropped and get no label.
  const MatrixXd weighted = column({0, 5, 7});
  const VectorXd weights = (VectorXd(3) << 0, 1, 1).finished();
  // The point 0 has weight 0 and is dropped, leaving 5 and 7 with mean 6 and potential 1 + 1 = 2.
  // Labels then follow the rows of m_ownData, not those of the matrix passed in, so there are two
  // of them.
  WeightedKmeans w(weighted, weights, 1, 10, kDefault);
  EXPECT_DOUBLE_EQ(w.fit(), 2.0);
  EXPECT_EQ(w.centroids(), column({6}));
  EXPECT_EQ(w.labels(), Labels(2, 0));
  EXPECT_EQ(w.m_ownData, column({5, 7}));
}

TEST(ZKmeans, FitAdjustsTheStoredCriteria)
{
  struct Case
  {
    const char* name;
    ZTermCriteria criteria;
    std::uint64_t attempts;
    ZTermCriteria stored;
    std::uint64_t storedAttempts;
  };
  // Each row holds what is passed in and what fit leaves stored. Types 1 and 2 use the tolerance,
  // so it is squared (0.5 becomes 0.25); types 0 and 2 use the cap, so it is raised to at least 2.
  // A value that the type does not use stays as given.
  const Case cases[] = {
    {"type 2: squared tolerance, cap at least 2", {2, 1, 0.5}, 3, {2, 2, 0.25}, 3},
    {"type 1: squared tolerance, cap untouched", {1, 0, 1e-3}, 3, {1, 0, 1e-6}, 3},
    {"type 0: cap at least 2, tolerance untouched", {0, 0, 0.5}, 3, {0, 2, 0.5}, 3},
    {"negative tolerance counts as 0", {2, 10, -1.0}, 3, {2, 10, 0.0}, 3},
    {"no attempts run one", {2, 10, 0.1}, 0, {2, 10, 0.01}, 1},
  };
  // Five distinct points for two classes keep fit off the shortcut for few distinct points, which
  // would return -1.
  const MatrixXd data = column({0, 1, 10, 11, 20});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kmeans kmeans(data, 2, c.attempts, c.criteria);
    EXPECT_GE(kmeans.fit(), 0.0);
    EXPECT_EQ(kmeans.m_termCriteria.maxIterations, c.stored.maxIterations);
    // Compared with a rounding margin, since 0.1 * 0.1 in doubles is not exactly the literal 0.01.
    EXPECT_DOUBLE_EQ(kmeans.m_termCriteria.tolerance, c.stored.tolerance);
    EXPECT_EQ(kmeans.m_attempts, c.storedAttempts);
    EXPECT_EQ(kmeans.centroids().rows(), 2);
    EXPECT_EQ(kmeans.labels().size(), 5u);
  }
}

// A largest centroid move of exactly the tolerance stops type 1 and not type 2: seeds 0 and 10.5
// on 0, 1, 10, 11 move the first centroid by 0.5 (squared 0.25 = tolerance 0.5 squared), then
// nothing moves.
TEST(ZKmeans, TypesOneAndTwoDifferAtEquality)
{
  const MatrixXd data = column({0, 1, 10, 11});
  struct Case
  {
    std::int32_t type;
    std::size_t iterations;
  };
  // Iteration 0 only seeds and assigns. Iteration 1 moves the first centroid by a squared 0.25:
  // type 1 accepts a move equal to the tolerance and ends after two iterations, while type 2 needs
  // a smaller one and runs a third, in which the move is 0.
  for (const Case c : {Case{1, 2}, Case{2, 3}}) {
    SCOPED_TRACE(c.type);
    test::LogCapture log;
    Kmeans kmeans(data, 2, 1, {c.type, 100, 0.5});
    // Verbosity 1 logs every iteration together with its centroids, which is what lets the test
    // count them.
    kmeans.m_verbose = 1;
    EXPECT_DOUBLE_EQ(fitFrom(kmeans, {column({0, 10.5})}), 1.0);
    EXPECT_EQ(kmeans.centroids(), column({0.5, 10.5}));
    EXPECT_EQ(kmeans.m_initialCentroids, column({0, 10.5}));
    EXPECT_EQ(infoTexts(log, "KMeans attempt 0 Iter: ").size(), c.iterations);
    EXPECT_EQ(infoTexts(log, "KMeans Centroids:\n").size(), c.iterations);
  }
}

TEST(ZKmeans, TiesTakeTheLowerClassIndex)
{
  // An unknown criterion type runs only the seeding iteration and its assignment.
  const MatrixXd data = column({0, 1, 2});
  struct Case
  {
    MatrixXd seeds;
    Labels labels;
  };
  // Point 1 is at squared distance 1 from both seeds. Swapping the seeds swaps the labels of
  // points 0 and 2, but point 1 gets class 0 both times, so the tie is settled by class index and
  // not by position.
  for (const Case& c : {Case{column({0, 2}), {0, 0, 1}}, Case{column({2, 0}), {1, 0, 0}}}) {
    Kmeans kmeans(data, 2, 1, {7, 200, 1e-5});
    EXPECT_DOUBLE_EQ(fitFrom(kmeans, {c.seeds}), 1.0);
    EXPECT_EQ(kmeans.centroids(), c.seeds);
    EXPECT_EQ(kmeans.labels(), c.labels);
  }
  // Equidistant from both centroids in two dimensions.
  const MatrixXd plane = rows(2, {0, 0, 1, 1, 2, 2, 0, 2});
  Kmeans kmeans(plane, 2, 1, {7, 200, 1e-5});
  fitFrom(kmeans, {rows(2, {0, 2, 2, 0})});
  // The first three points tie, at squared distances 4, 2 and 4 from both centroids; the fourth is
  // the first centroid itself. So all four get class 0.
  EXPECT_EQ(kmeans.labels(), (Labels{0, 0, 0, 0}));
}

TEST(ZKmeans, AnEmptiedClassKeepsItsCentroid)
{
  // The far seed attracts no point: its centroid stays where it was, never 0/0.
  const MatrixXd data = column({0, 1, 2, 3});
  // All three stopping rules are run, since each of them has to cope with the class that gets no
  // points.
  for (const std::int32_t type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    Kmeans kmeans(data, 2, 1, {type, 20, 1e-5});
    // All four points go to the seed at 0, whose mean becomes 1.5: 2.25 + 0.25 + 0.25 + 2.25 = 5.
    EXPECT_DOUBLE_EQ(fitFrom(kmeans, {column({0, 1000})}), 5.0);
    EXPECT_EQ(kmeans.centroids(), column({1.5, 1000}));
    EXPECT_EQ(kmeans.labels(), Labels(4, 0));
  }
  // The weighted mean is (0 + 1 + 2 + 3 * 3) / 6 = 2, and the last point counts three times in the
  // potential too.
  const VectorXd weights = (VectorXd(4) << 1, 1, 1, 3).finished();
  WeightedKmeans weighted(data, weights, 2, 1, kDefault);
  EXPECT_DOUBLE_EQ(fitFrom(weighted, {column({0, -1000})}), 4.0 + 1.0 + 0.0 + 3.0);  // about the weighted mean 2
  EXPECT_EQ(weighted.centroids(), column({2, -1000}));
}

TEST(ZKmeans, HugeToleranceStillSeedsAndAssigns)
{
  const MatrixXd data = column({0, 1, 10, 11});
  // Squaring 1e200 overflows to infinity, so any move is within the tolerance and the loop ends
  // before the first update. The seeds stay as centroids, not the means 0.5 and 10.5, but the
  // points must still have been assigned: 1 + 0 + 0 + 1 = 2.
  Kmeans kmeans(data, 2, 1, {1, 200, 1e200});
  EXPECT_DOUBLE_EQ(fitFrom(kmeans, {column({1, 10})}), 2.0);
  EXPECT_EQ(kmeans.centroids(), column({1, 10}));
  EXPECT_EQ(kmeans.labels(), (Labels{0, 0, 1, 1}));
}

TEST(ZKmeans, FixedSeedsGiveLloydIterations)
{
  // Two dimensions, three classes: seeds at the first points, iterated by hand below.
  const MatrixXd data = rows(2, {0, 0, 1, 0, 0, 1, 5, 5, 6, 5, 9, 0, 10, 1});
  // Type 1 with tolerance 0 stops only once no centroid moves at all, so the result is a true
  // fixed point and can be compared with the exact means.
  Kmeans kmeans(data, 3, 1, {1, 100, 0.0});
  const double potential = fitFrom(kmeans, {rows(2, {0, 0, 5, 5, 9, 0})});
  const MatrixXd expected = rows(2, {1.0 / 3, 1.0 / 3, 5.5, 5, 9.5, 0.5});
  EXPECT_TRUE(kmeans.centroids().isApprox(expected, 1e-15));
  EXPECT_EQ(kmeans.labels(), (Labels{0, 0, 0, 1, 1, 2, 2}));
  // The first class adds 2/9 + 5/9 + 5/9 = 4/3, the second 0.25 + 0.25 and the third 0.5 + 0.5.
  EXPECT_NEAR(potential, 4.0 / 3 + 0.5 + 1.0, 1e-14);
}

TEST(ZKmeans, VerboseFitLogsTheResult)
{
  const MatrixXd data = column({0, 1, 10, 11});
  test::LogCapture log;
  Kmeans kmeans(data, 2, 1, {1, 100, 0.5});
  kmeans.m_verbose = 2;
  fitFrom(kmeans, {column({0, 10.5})});
  // Eigen pads the entries of a matrix to the width of the widest one. Here that is 10.5 with four
  // characters, so 0 gets three leading spaces and 0.5 gets one.
  EXPECT_THAT(infoTexts(log, "KMeans"),
              ElementsAre("KMeans Initial Centroids:\n   0\n10.5", "KMeans Final Centroids:\n 0.5\n10.5",
                          "KMeans Final Potential: 1"));
}

// Data whose every distinct point lies within the duplicate tolerance of one further point (the
// centre, last): once the centre is a centroid, every draw is a duplicate and the draw stands.
TEST(ZKmeans, SeedingEndsWhenEveryPointRepeatsACentroid)
{
  // The square of r is about 0.98e-12, just under the tolerance 1e-12, so each outer point repeats
  // the centre. Two outer points are at least 2 * r * r, about 1.96e-12, apart and count as
  // distinct. As the centre comes last, four distinct points are found for three classes and the
  // seeding really runs.
  const double r = 0.99e-6;
  const MatrixXd data = rows(2, {r, 0, 0, r, -r, 0, 0, -r, 0, 0});
  // The draws are random, so many fits of 20 attempts each make it likely that the centre is drawn
  // early.
  for (int run = 0; run < 20; ++run) {
    Kmeans kmeans(data, 3, 20, kDefault);
    ASSERT_TRUE(kmeans.m_dataValid);
    EXPECT_GE(kmeans.fit(), 0.0);
    EXPECT_TRUE(kmeans.centroids().allFinite());
  }
}

TEST(ZKmeans, SeedingPicksDistinctDataPoints)
{
  // Four distinct points for three classes, with repeats, so that a draw can hit a copy of a point
  // already taken.
  const MatrixXd data = rows(2, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 5, 5, 9, 9});
  const VectorXd weights = VectorXd::LinSpaced(7, 1, 7);
  WeightedKmeans kmeans(data, weights, 3, 1, kDefault);
  for (int run = 0; run < 50; ++run) {
    MatrixXd seeds;
    WeightedKmeans::initKmeansPlusPlus(kmeans, seeds);
    ASSERT_EQ(seeds.rows(), 3);
    for (Eigen::Index a = 0; a < 3; ++a) {
      // A seed must equal some data row exactly, with squared distance 0; a mean of points or a
      // rounded copy would fail.
      EXPECT_TRUE(((data.rowwise() - seeds.row(a)).rowwise().squaredNorm().array() == 0).any());
      for (Eigen::Index b = 0; b < a; ++b)
        EXPECT_GT((seeds.row(a) - seeds.row(b)).squaredNorm(), 1e-12);
    }
  }
}

// Seeds with different local optima: the fit keeps the lowest potential whichever thread ran
// which seed, and a join keeps the left model unless the right one is strictly lower.
TEST(ZKmeans, ParallelAttemptsKeepTheLowestPotential)
{
  const MatrixXd data = column({0, 1, 2, 10, 11, 12, 30, 31, 32});
  // Only the first start gets stuck: it ends at 6, 30.5 and 32, with potential 154 + 0.5. The
  // others reach 1, 11 and 31. From 0, 1, 32, for example, the first update gives 0, 7.2 and 31,
  // and the second gives the optimum.
  const std::vector<MatrixXd> seeds = {column({30, 31, 32}), column({0, 1, 32}), column({0, 10, 30}),
                                       column({0, 2, 10}), column({11, 12, 32})};
  std::vector<double> single;
  for (const MatrixXd& s : seeds) {
    Kmeans one(data, 3, 1, kDefault);
    single.push_back(fitFrom(one, {s}));
  }
  // min_element returns the earliest of equal minima, which matches the rule that a later attempt
  // with the same potential does not replace the model kept so far.
  const auto first = std::min_element(single.begin(), single.end());
  const double lowest = *first;
  // Each group of three neighbours adds 1 + 0 + 1 = 2.
  EXPECT_DOUBLE_EQ(lowest, 6.0);
  EXPECT_GT(single.front(), lowest);
  const MatrixXd firstBest = seeds[static_cast<std::size_t>(first - single.begin())];
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // The 25 attempts go through the five seeds in turn, so the optimum is reached many times and
    // ties between attempts are common.
    Kmeans kmeans(data, 3, 25, kDefault);
    EXPECT_DOUBLE_EQ(fitFrom(kmeans, seeds), lowest);
    EXPECT_EQ(kmeans.centroids(), column({1, 11, 31}));
    // One thread runs the attempts in order: the first seed that reaches the optimum wins the tie.
    if (threads == 1) {
      EXPECT_EQ(kmeans.m_initialCentroids, firstBest);
    }
  }

  Kmeans kmeans(data, 3, 2, kDefault);
  // The single centroid serves as a tag: 1 marks the left model and 2 the right, so the value left
  // after the join tells which was kept.
  const auto model = [](double potential, double centroid) {
    ZKmeansModel<double> m;
    m.centroids = column({centroid});
    m.potential = potential;
    return m;
  };
  struct JoinCase
  {
    const char* name;
    bool leftEmpty;
    double left;
    bool rightEmpty;
    double right;
    double kept;
  };
  // The last case needs a test for emptiness itself: an infinite potential is not lower than
  // anything, so a bare comparison could never let it replace an empty left side.
  const JoinCase joins[] = {
    {"equal potentials keep the left", false, 5, false, 5, 1},
    {"strictly lower right wins", false, 5, false, 4, 2},
    {"higher right loses", false, 5, false, 6, 1},
    {"an empty right never wins", false, 5, true, 0, 1},
    {"any right beats an empty left", true, 0, false, std::numeric_limits<double>::infinity(), 2},
  };
  for (const JoinCase& j : joins) {
    SCOPED_TRACE(j.name);
    _ZKmeansReduce<double, float, ZDistanceEuclideanSquared<double>> left(kmeans);
    // Built with the splitting constructor, as TBB does when it divides a reduction, and then
    // given its model by hand.
    _ZKmeansReduce<double, float, ZDistanceEuclideanSquared<double>> right(left, tbb::split());
    if (!j.leftEmpty)
      left.m_best = model(j.left, 1);
    if (!j.rightEmpty)
      right.m_best = model(j.right, 2);
    left.join(right);
    EXPECT_EQ(left.m_best.centroids(0, 0), j.kept);
  }
}

// An attempt sums over fixed blocks of points: one thread and many give the same bits, with and
// without weights, on points spread over several blocks (the last one partial).
TEST(ZKmeans, OneThreadEqualsManyBitwise)
{
  const Eigen::Index n = 5 * detail::kPointBlockRows + 123;
  MatrixXd data = MatrixXd::Random(n, 3);
  // Consecutive rows go to five different groups in turn, spaced 4 apart in each coordinate. The
  // first five rows used as seeds thus hold one point of each group.
  for (Eigen::Index i = 0; i < n; ++i)
    data.row(i).array() += 4.0 * static_cast<double>(i % 5);
  // Random gives values from -1 to 1, so the weights lie between 1 and 3 and no point is dropped
  // for a low weight.
  const VectorXd weights = (VectorXd::Random(n).array() + 2.0).matrix();
  const MatrixXd seed = data.topRows(5);
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    const auto fit = [&](int threads) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      ZKmeansModel<double> result;
      if (weighted) {
        // One attempt only, so that the threads share the work inside it and not between attempts.
        // Tolerance 0 lets the fit run until nothing moves, which gives a rounding difference time
        // to spread.
        WeightedKmeans kmeans(data, weights, 5, 1, {1, 1000, 0.0});
        result.potential = fitFrom(kmeans, {seed});
        result.centroids = kmeans.centroids();
        result.labels = kmeans.labels();
      } else {
        Kmeans kmeans(data, 5, 1, {1, 1000, 0.0});
        result.potential = fitFrom(kmeans, {seed});
        result.centroids = kmeans.centroids();
        result.labels = kmeans.labels();
      }
      return result;
    };
    const ZKmeansModel<double> one = fit(1);
    // Guards against an empty comparison: if every fit returned -1, the results would agree
    // without any clustering.
    ASSERT_GT(one.potential, 0.0);
    for (const int threads : {2, 8}) {
      SCOPED_TRACE(threads);
      const ZKmeansModel<double> many = fit(threads);
      // Floating-point addition depends on its order, so equal bits need an order of sums that
      // ignores the thread count. Comparing bytes also tells 0.0 from -0.0, which == does not.
      EXPECT_EQ(std::memcmp(&many.potential, &one.potential, sizeof(double)), 0);
      ASSERT_EQ(many.centroids.size(), one.centroids.size());
      // Five centroids of three coordinates make 15 doubles. The sizes are asserted first, so that
      // memcmp cannot read past either matrix.
      EXPECT_EQ(std::memcmp(many.centroids.data(), one.centroids.data(), sizeof(double) * 15), 0);
      EXPECT_EQ(many.labels, one.labels);
    }
  }
}

TEST(ZDistanceEuclideanSquared, DistancesAndNearestAgree)
{
  const MatrixXd x = rows(3, {0, 0, 0, 1, 2, 2, -1, 0.5, 3, 4, 4, 4, 1, 1, 1});
  const MatrixXd c = rows(3, {1, 1, 1, 0, 0, 0, 4, 4, 4});
  const ZDistanceEuclideanSquared<double> distance;
  const MatrixXd d = distance(x, c);
  ASSERT_EQ(d.rows(), 5);
  ASSERT_EQ(d.cols(), 3);
  for (Eigen::Index i = 0; i < x.rows(); ++i)
    for (Eigen::Index j = 0; j < c.rows(); ++j)
      EXPECT_DOUBLE_EQ(d(i, j), (x.row(i) - c.row(j)).squaredNorm());
  Labels labels;
  VectorXd best;
  distance.nearest(x, c, labels, best);
  // The third point shows a close case: its squared distance is 4 + 0.25 + 4 = 8.25 to the first
  // centroid and 1 + 0.25 + 9 = 10.25 to the second.
  EXPECT_EQ(labels, (Labels{1, 0, 0, 2, 0}));
  for (Eigen::Index i = 0; i < x.rows(); ++i)
    EXPECT_EQ(best(i), d.row(i).minCoeff());
  // More points than one block of the fused pass.
  const MatrixXd many = MatrixXd::Random(1000, 3);
  // Both outputs still hold five entries from the call above, so nearest has to resize them to
  // 1000 itself.
  distance.nearest(many, c, labels, best);
  const MatrixXd all = distance(many, c);
  for (Eigen::Index i = 0; i < many.rows(); ++i) {
    Eigen::Index j;
    all.row(i).minCoeff(&j);
    EXPECT_EQ(labels[static_cast<std::size_t>(i)], j);
  }
}

}  // namespace
}  // namespace vorn
