// Neighbourhood offset lists, the shared connectivity rule, and the region walker's order, bounds and
// neighbour state.
#include "img/segment/kelpneighborhood.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::infoOf;
using test::messageOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Offset = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// Builds the list with makeNeighborhood and reduces each entry to its x, y and z, so the lists
// compare by value. The c and t parts are checked here, which covers each option that goes through
// this helper.
std::vector<Offset> offsetsOf(std::uint64_t option)
{
  KelpNeighborhood nb;
  makeNeighborhood(nb, option);
  std::vector<Offset> out;
  for (const ZVoxelCoordinate& o : nb.offsets) {
    EXPECT_EQ(o.c, 0);
    EXPECT_EQ(o.t, 0);
    out.emplace_back(o.x, o.y, o.z);
  }
  return out;
}

// The 3 x 3 (x 3) box in raster order, the centre only when asked for.
std::vector<Offset> box(std::int64_t zReach, bool centre)
{
  std::vector<Offset> out;
  // With x innermost and z outermost the offsets come out in raster order. zReach 0 gives the 8 or
  // 9 offsets of one plane, zReach 1 the 26 or 27 of three planes.
  for (std::int64_t z = -zReach; z <= zReach; ++z)
    for (std::int64_t y = -1; y <= 1; ++y)
      for (std::int64_t x = -1; x <= 1; ++x)
        if (centre || x != 0 || y != 0 || z != 0)
          out.emplace_back(x, y, z);
  return out;
}

// The list with the centre inserted between (-1, 0, 0) and (1, 0, 0).
std::vector<Offset> withCentre(std::vector<Offset> list)
{
  // In raster order the centre comes directly before (1, 0, 0), so inserting there keeps the list
  // sorted; for kFour that is index 2. The list must contain (1, 0, 0), since otherwise find()
  // returns end() and the centre would land last.
  const auto at = std::find(list.begin(), list.end(), Offset(1, 0, 0));
  list.insert(at, Offset(0, 0, 0));
  return list;
}

struct NeighborhoodCase
{
  std::uint64_t option;
  std::vector<Offset> offsets;
  std::int64_t zReach;
};

const std::vector<Offset> kFour = {{0, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const std::vector<Offset> kSix = {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Offsets with one or two non-zero parts: the 27 of the full box less the centre and the 8
// corners, or 5 + 8 + 5 by plane.
const std::vector<Offset> kEighteen = {{0, -1, -1}, {-1, 0, -1}, {0, 0, -1}, {1, 0, -1}, {0, 1, -1},  // dz = -1
                                       {-1, -1, 0}, {0, -1, 0},  {1, -1, 0}, {-1, 0, 0}, {1, 0, 0},
                                       {-1, 1, 0},  {0, 1, 0},   {1, 1, 0},  {0, -1, 1}, {-1, 0, 1},
                                       {0, 0, 1},   {1, 0, 1},   {0, 1, 1}};  // dz = 1

class NeighborhoodTable : public ::testing::TestWithParam<NeighborhoodCase>
{};

TEST_P(NeighborhoodTable, OffsetsInRasterOrderAndReach)
{
  const NeighborhoodCase& c = GetParam();
  KelpNeighborhood nb;
  makeNeighborhood(nb, c.option);
  EXPECT_THAT(offsetsOf(c.option), ElementsAreArray(c.offsets));
  // The option number is itself the expected length; the odd options are one longer than the even
  // ones before them because they include the centre.
  EXPECT_EQ(nb.size(), c.option);
  // Only the last two entries depend on the option: they are 0 for the planar lists and 1 once
  // offsets with z = -1 and z = 1 occur.
  EXPECT_EQ(nb.reach, (std::array<std::int64_t, 6>{1, 1, 1, 1, c.zReach, c.zReach}));
  // Raster order: on a 5 x 5 plane the linear offsets increase along the list.
  for (std::size_t j = 1; j < nb.size(); ++j) {
    // The row length of 5 keeps rows apart: (1, 0, 0) gives 1 and (-1, 1, 0) gives 4. As the
    // comparison is strict, a duplicate offset fails too.
    const auto linear = [](const ZVoxelCoordinate& o) { return (o.z * 5 + o.y) * 5 + o.x; };
    EXPECT_LT(linear(nb.offsets[j - 1]), linear(nb.offsets[j])) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Options, NeighborhoodTable,
                         ::testing::Values(NeighborhoodCase{4, kFour, 0}, NeighborhoodCase{5, withCentre(kFour), 0},
                                           NeighborhoodCase{6, kSix, 1}, NeighborhoodCase{7, withCentre(kSix), 1},
                                           NeighborhoodCase{8, box(0, false), 0}, NeighborhoodCase{9, box(0, true), 0},
                                           NeighborhoodCase{18, kEighteen, 1},
                                           NeighborhoodCase{19, withCentre(kEighteen), 1},
                                           NeighborhoodCase{26, box(1, false), 1},
                                           NeighborhoodCase{27, box(1, true), 1}),
                         [](const auto& info) { return std::to_string(info.param.option); });

TEST(Neighborhood, CentreOfTwentySevenIsFourteenth)
{
  // Nine offsets with z = -1, three with y = -1 and then (-1, 0, 0) come before the centre, so it
  // has index 9 + 3 + 1 = 13.
  EXPECT_EQ(offsetsOf(27)[13], Offset(0, 0, 0));
  EXPECT_EQ(offsetsOf(5)[2], Offset(0, 0, 0));
}

TEST(Neighborhood, UnsupportedOptionsThrow)
{
  // Most of these values sit right beside supported ones, such as 3, 10, 17, 20, 25 and 28. Zero
  // is refused here although resolveConnectivity takes it as automatic, so a connectivity has to
  // be resolved before it is used as an option.
  for (const std::uint64_t option : {0, 1, 2, 3, 10, 17, 20, 25, 28, 100}) {
    KelpNeighborhood nb;
    EXPECT_EQ(messageOf([&] { makeNeighborhood(nb, option); }),
              "Not supported neighborhood option: " + std::to_string(option));
  }
}

struct ConnectivityCase
{
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  std::string name;
  std::uint64_t conn;
  KelpInfo info;
  std::uint64_t expected;
};

class ConnectivityRule : public ::testing::TestWithParam<ConnectivityCase>
{};

TEST_P(ConnectivityRule, Resolves)
{
  const ConnectivityCase& c = GetParam();
  EXPECT_EQ(resolveConnectivity(c.conn, Kelp(c.info)), c.expected);
}

// Two channels at depth 1: the automatic choice is still 8, so channels do not turn a plane into a
// volume.
const KelpInfo kPlane = infoOf<std::uint8_t>(4, 3, 1, 2, 1);
const KelpInfo kVolume = infoOf<std::uint8_t>(4, 3, 2, 1, 1);
// Depth 1 with two time points follows the volume rule: 0 gives 26, and 6 is not reduced to 4.
const KelpInfo kPlaneOverTime = infoOf<std::uint8_t>(4, 3, 1, 1, 2);
// The height of 0 makes the image empty, and it then resolves like a volume despite its depth of
// 1.
const KelpInfo kEmpty = infoOf<std::uint8_t>(4, 0, 1, 1, 1);

// On a single plane the 3-D values fall back to planar ones: 6 becomes 4, while 18 and 26 become
// 8. A volume keeps what it is given, even 4.
INSTANTIATE_TEST_SUITE_P(
  Cases, ConnectivityRule,
  ::testing::Values(ConnectivityCase{"PlaneAuto", 0, kPlane, 8}, ConnectivityCase{"Plane4", 4, kPlane, 4},
                    ConnectivityCase{"Plane6", 6, kPlane, 4}, ConnectivityCase{"Plane8", 8, kPlane, 8},
                    ConnectivityCase{"Plane18", 18, kPlane, 8}, ConnectivityCase{"Plane26", 26, kPlane, 8},
                    ConnectivityCase{"VolumeAuto", 0, kVolume, 26}, ConnectivityCase{"Volume4", 4, kVolume, 4},
                    ConnectivityCase{"Volume6", 6, kVolume, 6}, ConnectivityCase{"Volume18", 18, kVolume, 18},
                    ConnectivityCase{"PlaneOverTimeAuto", 0, kPlaneOverTime, 26},
                    ConnectivityCase{"PlaneOverTime6", 6, kPlaneOverTime, 6},
                    ConnectivityCase{"EmptyAuto", 0, kEmpty, 26}, ConnectivityCase{"Empty18", 18, kEmpty, 18}),
  [](const auto& info) { return info.param.name; });

// The parameterized cases run under the name Cases/ConnectivityRule, so this plain TEST forms a
// suite of its own and does not use the fixture.
TEST(ConnectivityRule, InvalidValuesThrowFirst)
{
  // 5, 7, 9, 19 and 27 are valid options for makeNeighborhood but not connectivities, because they
  // include the centre.
  for (const std::uint64_t conn : {1, 5, 7, 9, 19, 27, 100}) {
    EXPECT_EQ(messageOf([&] { resolveConnectivity(conn, Kelp()); }), "invalid conn input: " + std::to_string(conn));
    EXPECT_EQ(messageOf([&] { resolveConnectivity(conn, Kelp(kVolume)); }),
              "invalid conn input: " + std::to_string(conn));
  }
}

KelpNeighborhood neighborhood(std::uint64_t option)
{
  KelpNeighborhood nb;
  makeNeighborhood(nb, option);
  return nb;
}

TEST(NeighborhoodIterator, TypeIsCheckedFirstThenTheRegion)
{
  const KelpNeighborhood nb = neighborhood(6);
  const KelpRegion outside(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(9, 9, 9, 9, 9));
  // An empty image of the right type walks nothing, whatever the region.
  const Kelp empty(infoOf<std::uint16_t>(0, 3, 1, 1, 1));
  KelpNeighborhoodIterator<std::uint16_t> none(nb, empty, outside);
  // A walk over nothing reports -1 rather than 0, and atEnd() holds from the start, so a loop that
  // tests atEnd() first never runs its body.
  EXPECT_EQ(none.count(), -1);
  EXPECT_TRUE(none.atEnd());
  EXPECT_THAT(messageOf([&] { KelpNeighborhoodIterator<std::int16_t>(nb, empty, outside); }),
              HasSubstr("Iterator type doesn't match image type <"));

  const Kelp img(infoOf<std::uint16_t>(3, 3, 2, 1, 1));
  EXPECT_THAT(messageOf([&] { KelpNeighborhoodIterator<float>(nb, img, KelpRegion()); }),
              HasSubstr("Iterator type doesn't match image type <"));
  EXPECT_THAT(messageOf([&] { KelpNeighborhoodIterator<std::uint16_t>(nb, img, outside); }),
              HasSubstr("Can not construct iterator over invalid image region. Image info: '"));
  // Inside but without voxels: start at a bounded end.
  const KelpRegion flat(ZVoxelCoordinate(1, 0, 0, 0, 0), ZVoxelCoordinate(1, -1, -1, -1, -1));
  // The start x of 1 equals the exclusive end x of 1, so the region is accepted but holds no
  // voxel.
  EXPECT_EQ(KelpNeighborhoodIterator<std::uint16_t>(nb, img, flat).count(), -1);
}

TEST(NeighborhoodIterator, WalksTheRegionInRasterOrder)
{
  const Kelp img(infoOf<float>(4, 4, 3, 2, 2));
  // The end is exclusive, and -1 in it means up to the image's extent. That leaves x 1 to 2, y 2
  // to 3, z 0 to 1, both channels and time point 1: 2 * 2 * 2 * 2 * 1 = 16 voxels.
  const KelpRegion region(ZVoxelCoordinate(1, 2, 0, 0, 1), ZVoxelCoordinate(3, -1, 2, -1, -1));
  KelpNeighborhoodIterator<float> it(neighborhood(26), img, region);
  std::vector<ZVoxelCoordinate> expected;
  for (std::int64_t c = 0; c < 2; ++c)
    for (std::int64_t z = 0; z < 2; ++z)
      for (std::int64_t y = 2; y < 4; ++y)
        for (std::int64_t x = 1; x < 3; ++x)
          expected.emplace_back(x, y, z, c, 1);
  std::vector<ZVoxelCoordinate> walked;
  for (; !it.atEnd(); it.advance()) {
    // index() counts from 0 within the region, not within the image.
    EXPECT_EQ(it.index(), static_cast<std::int64_t>(walked.size()));
    walked.push_back(it.position());
  }
  EXPECT_EQ(it.count(), 16);
  EXPECT_EQ(walked, expected);
  // Offsets are laid out like the region (2 x 2 voxels per plane).
  EXPECT_EQ(it.neighborOffsets().front(), (-1 * 2 - 1) * 2 - 1);
  // For (1, 1, 1) this is 7, where the image's own 4 x 4 planes would give (4 + 1) * 4 + 1 = 21.
  // The offsets therefore go with index(), not with the image's layout.
  EXPECT_EQ(it.neighborOffsets().back(), (1 * 2 + 1) * 2 + 1);
}

TEST(NeighborhoodIterator, InsideTestsAtFacesAndInterior)
{
  // Option 4 on 3 x 3: (0, 1) has only (-1, 0) outside; (1, 1) is interior.
  const Kelp plane(infoOf<std::uint8_t>(3, 3, 1, 1, 1));
  KelpNeighborhoodIterator<std::uint8_t> it(neighborhood(4), plane, KelpRegion());
  it.moveToIndex(3);
  EXPECT_EQ(it.position(), ZVoxelCoordinate(0, 1, 0, 0, 0));
  EXPECT_FALSE(it.interior());
  EXPECT_EQ(
    std::vector<bool>({it.isNeighborInside(0), it.isNeighborInside(1), it.isNeighborInside(2), it.isNeighborInside(3)}),
    std::vector<bool>({true, false, true, true}));
  // Steps to index 4, the voxel (1, 1), whose four neighbours are all inside.
  it.advance();
  EXPECT_TRUE(it.interior());

  // A 3-D neighbourhood on one plane: nothing is interior and the planes above and below are outside.
  const Kelp slice(infoOf<std::uint8_t>(5, 5, 1, 1, 1));
  const KelpNeighborhood six = neighborhood(6);
  for (KelpNeighborhoodIterator<std::uint8_t> s(six, slice, KelpRegion()); !s.atEnd(); s.advance()) {
    EXPECT_FALSE(s.interior());
    // Entries 0 and 5 of option 6 are (0, 0, -1) and (0, 0, 1). Both leave a one-plane image,
    // which is why even its middle voxel (2, 2) is not interior.
    EXPECT_FALSE(s.isNeighborInside(0));
    EXPECT_FALSE(s.isNeighborInside(5));
  }
  // One voxel: every neighbour is outside.
  KelpNeighborhoodIterator<std::uint8_t> single(neighborhood(26), Kelp(infoOf<std::uint8_t>(1, 1, 1, 1, 1)),
                                                KelpRegion());
  for (std::size_t j = 0; j < 26; ++j)
    EXPECT_FALSE(single.isNeighborInside(j)) << j;
}

TEST(NeighborhoodIterator, NeighborValuesFillCoordinatesOnDemand)
{
  Kelp img(infoOf<std::int32_t>(3, 3, 3, 2, 1));
  // Each voxel holds its linear index within the time point, so a value read back tells which
  // voxel it came from.
  test::fillVoxels<std::int32_t>(img, [](std::uint64_t, std::uint64_t i) { return static_cast<std::int32_t>(i); });
  KelpNeighborhoodIterator<std::int32_t> it(neighborhood(6), img, KelpRegion());
  // Centre of channel 1: index 27 + 13.
  it.moveToIndex(40);
  ASSERT_TRUE(it.interior());
  EXPECT_FALSE(it.coordsValid());
  // A row is 3 voxels and a plane 9, so the six neighbours lie at -9, -3, -1, +1, +3 and +9 in the
  // order of the option 6 list.
  const std::vector<std::int32_t> expected = {40 - 9, 40 - 3, 40 - 1, 40 + 1, 40 + 3, 40 + 9};
  for (std::size_t j = 0; j < 6; ++j)
    EXPECT_EQ(it.neighborValue(j), expected[j]) << j;
  // Reading the values is what filled the coordinates; until then an interior voxel goes without
  // them.
  EXPECT_TRUE(it.coordsValid());
  EXPECT_EQ(it.neighborCoords()[0], ZVoxelCoordinate(1, 1, 0, 1, 0));
  // The next move to an interior voxel (the centre of channel 0) clears them again.
  it.moveToIndex(13);
  EXPECT_TRUE(it.interior());
  EXPECT_FALSE(it.coordsValid());
  // A border voxel: coordinates come with the refresh; outside neighbours read the fill value 0.
  it.moveToIndex(27);
  EXPECT_TRUE(it.coordsValid());
  // Index 27 is (0, 0, 0) of channel 1. Subtracting a plane would reach 18, a voxel of channel 0,
  // so the 0 shows that the neighbour is not taken across the channel border.
  EXPECT_EQ(it.neighborValue(0), 0);
  EXPECT_EQ(it.neighborValue(3), 28);
  EXPECT_EQ(it.neighborValue(5), 36);
}

}  // namespace
}  // namespace vorn
