/*
 * Checks the puncta detection task's stored settings and the helper steps that turn a fitted
 * mixture into puncta. A subclass opens the protected fields, so defaults and setters are read
 * back directly without a run. The helpers are driven with small hand-made inputs: overlapping
 * components are fused into groups, the groups collect their point indices through the labels, and
 * component centres are moved by image brightness. Indices link these steps, so the order of
 * groups and of labels is part of what is compared.
 */
#include "img/puncta/zpunctadetection.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/cluster/zvbgmm.h"
#include "img/puncta/zpunctadetection_p.h"
#include "tests/cpp/support/exception_test_support.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::HasSubstr;

// Reaches the task's fields and protected steps.
class Detection : public ZPunctaDetection
{
public:
  using ZPunctaDetection::doWork;
  using ZPunctaDetection::m_ambiguousFactor;
  using ZPunctaDetection::m_confOverlapArea;
  using ZPunctaDetection::m_confRadius;
  using ZPunctaDetection::m_dendriteChannel;
  using ZPunctaDetection::m_dendriteThreshold;
  using ZPunctaDetection::m_filteredPuncta;
  using ZPunctaDetection::m_filteredSomaPuncta;
  using ZPunctaDetection::m_imgInfo;
  using ZPunctaDetection::m_inputFile;
  using ZPunctaDetection::m_maxDendriteTubeRadius;
  using ZPunctaDetection::m_maxDistToBranch;
  using ZPunctaDetection::m_overlapRateThreshold;
  using ZPunctaDetection::m_puncta;
  using ZPunctaDetection::m_punctaChannel;
  using ZPunctaDetection::m_punctaThreshold;
  using ZPunctaDetection::m_resultPunctaFilename;
  using ZPunctaDetection::m_resultSomaPunctaFilename;
  using ZPunctaDetection::m_scene;
  using ZPunctaDetection::m_seedSizeThreshold;
  using ZPunctaDetection::m_somaPuncta;
  using ZPunctaDetection::m_somaPunctaThreshold;
  using ZPunctaDetection::m_splitSizeThreshold;
  using ZPunctaDetection::m_swcFiles;
  using ZPunctaDetection::m_t;
  using ZPunctaDetection::m_useMultithreading;
};

TEST(ZPunctaDetection, DefaultsOfTheNoArgumentConstructor)
{
  const Detection d;
  EXPECT_TRUE(d.m_inputFile.isEmpty());
  EXPECT_EQ(d.m_imgInfo, KelpInfo());
  EXPECT_EQ(d.m_punctaChannel, 0u);
  EXPECT_EQ(d.m_t, 0u);
  EXPECT_EQ(d.m_scene, 0u);
  // Left at -1, the puncta threshold is chosen by the run itself.
  EXPECT_EQ(d.m_punctaThreshold, -1);
  EXPECT_EQ(d.m_somaPunctaThreshold, -1);
  EXPECT_EQ(d.m_splitSizeThreshold, 20);
  EXPECT_EQ(d.m_confRadius, 0.95);
  EXPECT_EQ(d.m_confOverlapArea, 0.8);
  EXPECT_EQ(d.m_overlapRateThreshold, 0.8);
  EXPECT_EQ(d.m_seedSizeThreshold, 6);
  EXPECT_TRUE(d.m_useMultithreading);
  EXPECT_EQ(d.m_dendriteChannel, -1);
  EXPECT_EQ(d.m_maxDendriteTubeRadius, 2.6);
  EXPECT_EQ(d.m_dendriteThreshold, 100.0);
  EXPECT_EQ(d.m_maxDistToBranch, 2.5);
  EXPECT_EQ(d.m_ambiguousFactor, 1.0);
  EXPECT_TRUE(d.m_somaPuncta.data.empty() && d.m_puncta.data.empty());
  EXPECT_TRUE(d.m_filteredSomaPuncta.data.empty() && d.m_filteredPuncta.data.empty());
  EXPECT_TRUE(d.m_swcFiles.isEmpty());
  EXPECT_TRUE(d.m_resultPunctaFilename.isEmpty() && d.m_resultSomaPunctaFilename.isEmpty());
}

// All setters run before the first check, so one that also overwrote an earlier field would be
// caught. Each value differs from the default of its field, which exposes a setter that stores
// nothing. Values such as a split threshold of -3 or a confidence of 1.5 are kept as given,
// without a range check.
TEST(ZPunctaDetection, EachSetterStoresItsFieldOnly)
{
  Detection d;
  d.setResultPunctaFilename("a.apo");
  d.setResultSomaPunctaFilename("b.apo");
  d.setPunctaThreshold(101);
  d.setSomaPunctaThreshold(102);
  d.setSplitThreshold(-3);
  d.setConfidenceRegionForRadiusEstimate(0.5);
  d.setConfidenceRegionForOverlapArea(1.5);
  d.setOverlapRateThreshold(0.25);
  d.setSeedSizeThreshold(0);
  d.setUseMultithreading(false);
  d.setDendriteChannel(2);
  d.setMaxDendriteTubeRadiusInUm(3.5);
  d.setDendriteThreshold(7.0);
  d.setSwcFiles({"x.swc", "y.swc"});
  d.setMaxDistToBranchInUm(4.5);
  d.setAmbiguousFactor(2.0);
  EXPECT_EQ(d.m_resultPunctaFilename, "a.apo");
  EXPECT_EQ(d.m_resultSomaPunctaFilename, "b.apo");
  EXPECT_EQ(d.m_punctaThreshold, 101);
  EXPECT_EQ(d.m_somaPunctaThreshold, 102);
  EXPECT_EQ(d.m_splitSizeThreshold, -3);
  EXPECT_EQ(d.m_confRadius, 0.5);
  EXPECT_EQ(d.m_confOverlapArea, 1.5);
  EXPECT_EQ(d.m_overlapRateThreshold, 0.25);
  EXPECT_EQ(d.m_seedSizeThreshold, 0);
  EXPECT_FALSE(d.m_useMultithreading);
  EXPECT_EQ(d.m_dendriteChannel, 2);
  EXPECT_EQ(d.m_maxDendriteTubeRadius, 3.5);
  EXPECT_EQ(d.m_dendriteThreshold, 7.0);
  EXPECT_EQ(d.m_swcFiles, QStringList({"x.swc", "y.swc"}));
  EXPECT_EQ(d.m_maxDistToBranch, 4.5);
  EXPECT_EQ(d.m_ambiguousFactor, 2.0);
  // Untouched by any setter.
  EXPECT_EQ(d.m_punctaChannel, 0u);
  EXPECT_TRUE(d.m_inputFile.isEmpty());
}

TEST(ZPunctaDetection, TheRunAndTheTaskFileAreRefusedClearlyUntilAvailable)
{
  Detection d;
  EXPECT_THAT(messageOf([&] { d.doWork(); }), HasSubstr("not available"));
  boost::json::object task;
  EXPECT_THAT(messageOf([&] { d.write(task); }), HasSubstr("not supported"));
  EXPECT_THAT(messageOf([&] { d.read(task); }), HasSubstr("not supported"));
  EXPECT_THROW(d.run(), ZException);
}

// Groups from a table of overlapping pairs (rate 1 for a listed pair in either order, else 0).
std::vector<std::vector<std::int64_t>> groupsOf(std::int64_t count, std::vector<std::pair<int, int>> overlaps)
{
  return detail::mergeOverlappingComponents(
    count,
    [&](std::int64_t i, std::int64_t r) {
      for (auto [a, b] : overlaps)
        if ((a == i && b == r) || (a == r && b == i))
          return 0.8;
      // Just under the limit of 0.8 passed as the last argument, while listed pairs return exactly
      // 0.8. The pair of values pins the comparison as "at least", not "greater than".
      return 0.79;
    },
    0.8);
}

// Components are taken by index and appended to the first group with an overlapping member, so a
// group lists its members in joining order, not sorted. Overlap carries over: in the case of four,
// 0 and 1 never overlap directly but end up together through 2 and 3.
TEST(ZPunctaDetection, OverlappingComponentsFuseIntoTheFirstGroupTheyJoin)
{
  using G = std::vector<std::vector<std::int64_t>>;
  // No components give no groups at all, not one empty group.
  EXPECT_EQ(groupsOf(0, {}), G{});
  EXPECT_EQ(groupsOf(1, {}), (G{{0}}));
  // 0.79 keeps apart, 0.8 merges.
  EXPECT_EQ(groupsOf(3, {}), (G{{0}, {1}, {2}}));
  EXPECT_EQ(groupsOf(3, {{0, 2}}), (G{{0, 2}, {1}}));
  // (0, 2) and (1); 3 overlaps 2 and 1: one group in the order (0, 2, 3, 1).
  EXPECT_EQ(groupsOf(4, {{0, 2}, {3, 2}, {3, 1}}), (G{{0, 2, 3, 1}}));
  // Only the first overlapping member of a group counts; later groups keep their order.
  EXPECT_EQ(groupsOf(5, {{1, 0}, {3, 2}, {4, 3}}), (G{{0, 1}, {2, 3, 4}}));
}

// Labels are matched to points by position among the points that were kept, so reading label i as
// point i goes wrong as soon as one point is dropped.
TEST(ZPunctaDetection, GroupsCollectTheirPointsAndDroppedPointsPairNoLabel)
{
  using R = std::vector<std::vector<std::int64_t>>;
  // Four components in three groups; the last argument of the calls below is this component count,
  // not the group count.
  const std::vector<std::vector<std::int64_t>> groups{{0, 2}, {1}, {3}};
  // Every point kept: label i belongs to point i; component 3 labels nothing, so its group is empty.
  Eigen::VectorXd weights = Eigen::VectorXd::Ones(5);
  // Labels 0 and 2 both lead to the first group, which gathers points 0, 2 and 4; label 1 gathers
  // points 1 and 3.
  EXPECT_EQ(detail::groupPointRows({0, 1, 2, 1, 0}, weights, groups, 4), (R{{0, 2, 4}, {1, 3}, {}}));
  // Points 1 and 3 weigh less than the mixture's floor: it labelled points 0, 2 and 4 only.
  weights(1) = 0.0;
  weights(3) = 1e-13;
  // The three labels go to points 0, 2 and 4 in turn: label 1 puts point 0 in the second group,
  // label 3 puts point 2 in the third, and label 0 puts point 4 in the first. The weight of 1e-13
  // shows that the floor lies above zero.
  EXPECT_EQ(detail::groupPointRows({1, 3, 0}, weights, groups, 4), (R{{4}, {0}, {2}}));
  // Labels outside the components (none survived: -1) reach no group.
  EXPECT_EQ(detail::groupPointRows({-1, -1, -1}, weights, groups, 4), (R{{}, {}, {}}));
}

// A weighted mean over a window of zeros would be 0 / 0, so the centre has to keep its rounded
// start instead of becoming NaN.
TEST(ZPunctaDetection, MeanShiftOverAnEmptyWindowStaysAtTheIntegerCentre)
{
  // Two clusters in one plane; the image is all 0, so every window weighs 0.
  Eigen::MatrixXd data(40, 2);
  Eigen::VectorXd weights = Eigen::VectorXd::Ones(40);
  for (int i = 0; i < 20; ++i) {
    data.row(i) << 3.0 + 0.1 * (i % 5), 4.0 + 0.1 * (i / 5);
    data.row(20 + i) << 12.0 + 0.1 * (i % 5), 13.0 + 0.1 * (i / 5);
  }
  // One row per component. Both start at the common mean, so the fit may end with one class or
  // two, and the checks below follow the number of rows returned.
  const Eigen::MatrixXd m0 = data.colwise().mean().replicate(2, 1);
  ZVBGMM mixture(data, weights, 2, 2, m0, 0.001, ZTermCriteria{2, 200, 1e-5});
  mixture.fit(false);
  ASSERT_GE(mixture.numClasses(), 1u);
  Kelp image(KelpInfo(20, 20, 1, 1, 1, 1, VoxelFormat::Unsigned));
  const Eigen::MatrixXd centres = refineComponentCenters(mixture, image, 0);
  const Eigen::MatrixXd means = mixture.means();
  ASSERT_EQ(centres.rows(), means.rows());
  ASSERT_EQ(centres.cols(), 2);
  EXPECT_TRUE(centres.allFinite());
  // A cluster mean near (3.2, 4.15) has to come back as (3, 4). Exact comparison is fine because
  // both sides are whole numbers.
  for (Eigen::Index k = 0; k < centres.rows(); ++k)
    for (Eigen::Index a = 0; a < 2; ++a)
      EXPECT_EQ(centres(k, a), std::round(means(k, a)));
}

// The points average about (6.15, 6.2, 5.05), so the search starts at voxel (6, 6, 5). The only
// non-zero voxel is two columns and one row away, and once inside the window it is the whole
// weighted mean, which gives its coordinates exactly.
TEST(ZPunctaDetection, MeanShiftMovesToTheBrightVoxel)
{
  Eigen::MatrixXd data(20, 3);
  Eigen::VectorXd weights = Eigen::VectorXd::Ones(20);
  for (int i = 0; i < 20; ++i)
    data.row(i) << 6.0 + 0.1 * (i % 4), 6.0 + 0.1 * (i / 4), 5.0 + 0.05 * (i % 3);
  const Eigen::MatrixXd m0 = data.colwise().mean();
  ZVBGMM mixture(data, weights, 1, 1, m0, 0.001, ZTermCriteria{2, 200, 1e-5});
  mixture.fit(false);
  ASSERT_EQ(mixture.numClasses(), 1u);
  Kelp image(KelpInfo(16, 16, 10, 1, 1, 1, VoxelFormat::Unsigned));
  image.setValue(ZVoxelCoordinate(8, 7, 5, 0, 0), std::uint8_t(200));
  // Points with x, y and z go with -1 as the last argument, while the planar points of the
  // previous test went with 0.
  const Eigen::MatrixXd centres = refineComponentCenters(mixture, image, -1);
  ASSERT_EQ(centres.cols(), 3);
  EXPECT_DOUBLE_EQ(centres(0, 0), 8.0);
  EXPECT_DOUBLE_EQ(centres(0, 1), 7.0);
  EXPECT_DOUBLE_EQ(centres(0, 2), 5.0);
}

}  // namespace
}  // namespace vorn
