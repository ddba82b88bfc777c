/*
 * Checks a punctum's voxel storage and the values derived from it. A punctum holds voxel locations
 * and intensities; size, mass, centre and radius follow from them, or from a given radius when
 * there are no voxels. Setters may leave the two lists at different lengths for a while, and the
 * mismatch is reported only when the derived values are updated.
 */
#include "img/puncta/zpunctum.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::StartsWith;

// One row per voxel in x, y, z order; an empty list gives a matrix of 0 rows and 3 columns.
ZPunctum::Locations locations(std::initializer_list<std::array<int, 3>> rows)
{
  ZPunctum::Locations m(static_cast<Eigen::Index>(rows.size()), 3);
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    m.row(i++) << r[0], r[1], r[2];
  }
  return m;
}

ZPunctum::Intensities intensities(std::initializer_list<double> values)
{
  ZPunctum::Intensities v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values)
    v(i++) = x;
  return v;
}

TEST(ZPunctum, CopiesOwnTheirVoxelsAndSnapshotsShareThem)
{
  ZPunctum p(locations({{1, 2, 3}, {4, 5, 6}}), intensities({1.0, 2.0}));
  // Holding the storage keeps the old voxels alive, so its address can be compared after the copy,
  // the move and the setter below.
  const auto storage = p.voxelLocationsStorage();
  ZPunctum copy = p;
  EXPECT_NE(copy.voxelLocationsStorage(), storage);
  EXPECT_EQ(copy.voxelLocations(), p.voxelLocations());
  EXPECT_EQ(p.snapshot().voxelLocationsStorage(), storage);
  EXPECT_EQ(p.snapshot().voxelIntensitiesStorage(), p.voxelIntensitiesStorage());

  ZPunctum moved = std::move(p);
  EXPECT_EQ(moved.voxelLocationsStorage(), storage);
  EXPECT_EQ(p.voxelLocations().size(), 0);  // NOLINT(bugprone-use-after-move): a move leaves it empty
  // A setter gives new storage; holders of the old one keep its values.
  moved.setVoxelLocations(locations({{7, 7, 7}, {8, 8, 8}}));
  EXPECT_NE(moved.voxelLocationsStorage(), storage);
  EXPECT_EQ((*storage)(1, 2), 6);
}

TEST(ZPunctum, OneVoxelAndNoVoxels)
{
  ZPunctum one(locations({{3, 4, 5}}), intensities({7.0}));
  EXPECT_EQ(one.volSize(), 1u);
  EXPECT_EQ(one.radius(), 0.5);
  EXPECT_EQ(one.score(), 1.0);
  // A single value has no spread to estimate, so the deviation is NaN and not 0; callers have to
  // expect that.
  EXPECT_TRUE(std::isnan(one.sDevOfIntensity()));
  EXPECT_EQ(one.x(), 3.0);
  EXPECT_EQ(one.radiiXYZ(), (std::array<double, 3>{0.5, 0.5, 0.5}));

  // Created before the update so that it sees the error logged there.
  test::LogCapture log;
  ZPunctum none(1.0, 2.0, 3.0, 4.0);
  none.updateFromVoxelsList();
  EXPECT_TRUE(log.contains(google::GLOG_ERROR, "Zero element in voxel list."));
  // With no voxels the update leaves the values that follow from radius 4: 4/3 * pi * 64 is about
  // 268.08, cut to 268, and the mass is 268 * 255 = 68340.
  EXPECT_EQ(none.volSize(), 268u);
  EXPECT_EQ(none.mass(), 68340.0);
  EXPECT_TRUE(none.split(2).empty());
  EXPECT_TRUE(one.split(0).empty());
}

TEST(ZPunctum, InvalidRecordsThrowChecks)
{
  ZPunctum p(locations({{1, 2, 3}, {4, 5, 6}}), intensities({1.0, 2.0}));
  // Accepted although there are two locations: the lengths are compared later, which lets both
  // lists be replaced one after the other. Until they match, containsSignal() is false.
  p.setVoxelIntensities(intensities({1.0}));
  EXPECT_THAT(messageOf([&] { p.updateFromVoxelsList(); }),
              StartsWith("Check failed: m_voxelIntensities.size() == m_voxelLocations.rows() "));
  EXPECT_FALSE(p.containsSignal());
  // The column count, in contrast, is checked at once.
  EXPECT_THAT(messageOf([&] { p.setVoxelLocations(ZPunctum::Locations::Zero(2, 2)); }),
              StartsWith("Check failed: locations.cols() == 3 "));
  EXPECT_THAT(messageOf([] { ZPunctum::merge({}); }), StartsWith("Check failed: !punctumList.empty() "));
  // No rows in any number of columns is no voxel.
  p.setVoxelLocations(ZPunctum::Locations(0, 5));
  EXPECT_FALSE(p.containsSignal());
}

TEST(ZPunctum, MergeWithItselfDoublesTheVoxels)
{
  ZPunctum p(locations({{0, 0, 0}, {2, 0, 0}}), intensities({1.0, 3.0}));
  // Source and target are the same object, so the voxels must not be read from storage that is
  // being replaced. The mass is 2 * (1 + 3) = 8 and x is the intensity-weighted mean, 2 * (0 * 1 +
  // 2 * 3) / 8 = 1.5.
  p.mergeWith(p);
  EXPECT_EQ(p.volSize(), 4u);
  EXPECT_EQ(p.mass(), 8.0);
  EXPECT_EQ(p.x(), 1.5);
  EXPECT_EQ(p.voxelLocations().rows(), 4);
}

TEST(ZPunctum, SetRadiusClearsSeparateRadii)
{
  ZPunctum p;
  p.setRadius(3.0);
  p.setRadiiXYZ({1.0, 2.0, 3.0});
  EXPECT_TRUE(p.hasRadiiXYZ());
  // The later call wins: the separate radii are dropped and radiiXYZ() falls back to the single
  // radius on all axes.
  p.setRadius(1.5);
  EXPECT_FALSE(p.hasRadiiXYZ());
  EXPECT_EQ(p.radiiXYZ(), (std::array<double, 3>{1.5, 1.5, 1.5}));
}

}  // namespace
}  // namespace vorn
