// Connected components: foreground per voxel type, the in-place clearing of 8-bit masks,
// connectivity, component order, removal of small components, label images, errors and progress.
// Random masks are checked against SciPy and scikit-image from pytest (test_segment.py).
#include "img/segment/kelpconnectedcomponents.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <type_traits>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/progresslog.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::imageOf;
using test::infoOf;
using test::kNaN;
using test::messageOf;
using test::voxelsOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Components = std::vector<std::vector<std::uint64_t>>;

// Takes the mask by value, so the clearing of an 8-bit mask stays in the parameter. Tests that
// check the clearing call the algorithm directly on their own mask instead.
KelpComponents componentsOf(Kelp mask, std::uint64_t conn)
{
  return KelpConnectedComponents<false>().connectedComponents(mask, conn);
}

// A 6 x 4 plane: the column of 2 splits the ones; 3 is background too.
const std::vector<int> kPlane = {1, 1, 2, 1, 0, 1,  //
                                 0, 1, 2, 1, 0, 0,  //
                                 3, 0, 2, 0, 1, 1,  //
                                 1, 0, 0, 0, 1, 0};
// Indices are y * 6 + x. Voxels 9 at (3, 1) and 16 at (4, 2) touch only by a corner, so the second
// list is one component under 8-connectivity and would be two under 4. Voxels 5 and 18 have no
// neighbour equal to 1.
const Components kPlaneComponents8 = {{0, 1, 7}, {3, 9, 16, 17, 22}, {5}, {18}};

template <class T>
class ConnectedComponentsTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(ConnectedComponentsTyped, test::VoxelValueTypes, test::VoxelTypeNames);

// Runs once per voxel type. The plane's values 0 to 3 are exact in each of them, so one expected
// result serves all.
TYPED_TEST(ConnectedComponentsTyped, VoxelsEqualToOneAreForeground)
{
  using T = TypeParam;
  std::vector<T> values(kPlane.begin(), kPlane.end());
  Kelp mask = imageOf(infoOf<T>(6, 4, 1, 1, 1), values);
  // Connectivity 0 asks for the default, which is 8 for a single plane.
  const KelpComponents result = KelpConnectedComponents<false>().connectedComponents(mask, 0);
  EXPECT_EQ(result.connectivity, 8u);
  EXPECT_EQ(result.components, kPlaneComponents8);
  EXPECT_EQ(result.info, mask.info());
  // 8-bit masks lose their ones, keep every other value; other types are only read.
  std::vector<T> after = values;
  // Only unsigned 8-bit masks are cleared; a signed 8-bit mask must come back unchanged like the
  // wider types.
  if constexpr (std::is_same_v<T, std::uint8_t>)
    std::replace(after.begin(), after.end(), T(1), T(0));
  EXPECT_EQ(voxelsOf<T>(mask), after);
}

TEST(ConnectedComponents, FloatForegroundIsExactlyOne)
{
  // The two values between the ones, 0.999 and NaN, are both background. If either counted,
  // neighbouring ones would merge and fewer than three components would be left.
  Kelp mask = imageOf<float>(infoOf<float>(5, 1, 1, 1, 1), {1.0f, 0.999f, 1.0f, float(kNaN), 1.0f});
  EXPECT_EQ(componentsOf(mask, 4).components, (Components{{0}, {2}, {4}}));
}

TEST(ConnectedComponents, OnlyChannelZeroAtTimeZero)
{
  // Two channels and two time points of ones: components come from channel 0 of time point 0 only.
  Kelp mask(infoOf<std::uint8_t>(2, 2, 1, 2, 2));
  mask.fill<std::uint8_t>(1);
  KelpConnectedComponents<false> algo;
  // The mask is passed directly, not through componentsOf, because the clearing is checked below.
  const KelpComponents result = algo.connectedComponents(mask, 0);
  EXPECT_EQ(result.connectivity, 26u);  // two time points: not a single plane
  EXPECT_EQ(result.components, (Components{{0, 1, 2, 3}}));
  EXPECT_EQ(result.info.numChannels, 2u);
  // Voxels come as channel 0 then channel 1 of time point 0, then the same for time point 1. Just
  // the first four, the plane that was analysed, lose their ones.
  EXPECT_EQ(voxelsOf<std::uint8_t>(mask), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 1, 1,  //
                                                                     1, 1, 1, 1, 1, 1, 1, 1}));
  // The label image has one channel although the stored info keeps the mask's two.
  const Kelp labels = result.toLabelImg();
  EXPECT_EQ(labels.info().numChannels, 1u);
  EXPECT_THAT(voxelsOf<std::uint32_t>(labels), Each(1u));

  // Nothing is filled in, so this image has no foreground: the result is an empty list, not an
  // error.
  Kelp empty(infoOf<std::uint16_t>(3, 3, 3, 1, 1));
  EXPECT_THAT(componentsOf(empty, 26).components, IsEmpty());
}

// One requested connectivity with the number of components expected for two voxel pairs: 1 if the
// pair is joined, 2 if not.
struct DiagonalCase
{
  std::uint64_t conn;
  std::size_t inPlane;  // components of (0,0,0) and (1,1,0)
  std::size_t corner;   // components of (0,0,0) and (1,1,1)
};

class ConnectedComponentsDiagonals : public ::testing::TestWithParam<DiagonalCase>
{};

TEST_P(ConnectedComponentsDiagonals, JoinPerConnectivity)
{
  const DiagonalCase& c = GetParam();
  // 2 x 2 x 2 volumes: voxel index (z * 2 + y) * 2 + x.
  Kelp inPlane(infoOf<std::uint8_t>(2, 2, 2, 1, 1));
  // Voxels 0 and 3 are (0, 0, 0) and (1, 1, 0), as (0 * 2 + 1) * 2 + 1 = 3. The volume has two
  // planes, so the requested connectivity is not reduced as it is for a single plane.
  inPlane.typedData<std::uint8_t>(0)[0] = 1;
  inPlane.typedData<std::uint8_t>(0)[3] = 1;
  Kelp corner(infoOf<std::uint8_t>(2, 2, 2, 1, 1));
  // Voxel 7 is (1, 1, 1), as (1 * 2 + 1) * 2 + 1 = 7, and differs from voxel 0 in all three
  // coordinates.
  corner.typedData<std::uint8_t>(0)[0] = 1;
  corner.typedData<std::uint8_t>(0)[7] = 1;
  EXPECT_EQ(componentsOf(inPlane, c.conn).components.size(), c.inPlane);
  EXPECT_EQ(componentsOf(corner, c.conn).components.size(), c.corner);
}

// 8 and 18 join the diagonal within a plane but not the one through the cube; 26 joins both. 0
// behaves as 26 here, while a single plane turns it into 8.
INSTANTIATE_TEST_SUITE_P(Connectivities, ConnectedComponentsDiagonals,
                         ::testing::Values(DiagonalCase{4, 2, 2}, DiagonalCase{6, 2, 2}, DiagonalCase{8, 1, 2},
                                           DiagonalCase{18, 1, 2}, DiagonalCase{26, 1, 1}, DiagonalCase{0, 1, 1}),
                         [](const auto& info) { return "conn" + std::to_string(info.param.conn); });

TEST(ConnectedComponents, SinglePlaneReducesConnectivity)
{
  // Pairs of requested and used connectivity. With one plane there are no neighbours in z, so 6
  // falls back to 4, and 18, 26 and 0 become 8.
  for (const auto& [conn, used] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8}, {4, 4}, {6, 4}, {8, 8}, {18, 8}, {26, 8}}) {
    Kelp mask = imageOf<std::uint8_t>(infoOf<std::uint8_t>(2, 2, 1, 1, 1), {1, 0, 0, 1});
    const KelpComponents result = componentsOf(mask, conn);
    EXPECT_EQ(result.connectivity, used) << conn;
    // The two ones lie on a diagonal, so the count shows that the reduced connectivity was really
    // applied and not just reported.
    EXPECT_EQ(result.components.size(), used == 4 ? 2u : 1u) << conn;
  }
}

TEST(ConnectedComponents, OrderedByFirstVoxel)
{
  // Width 10: the component starting at (5, 0, 0) comes before the one starting at (0, 1, 0), whose
  // voxels reach further back in x; each list is sorted.
  Kelp mask(infoOf<std::uint8_t>(10, 3, 1, 1, 1));
  std::uint8_t* p = mask.typedData<std::uint8_t>(0);
  // 5, 15 and 25 form a column at x = 5. 10, 20, 21 and 22 form an L from (0, 1) to (2, 2), with a
  // gap at 23 and 24 before voxel 25. The lists are ordered by their lowest index, 5 before 10.
  for (const int i : {5, 15, 25, 10, 20, 21, 22})
    p[i] = 1;
  EXPECT_EQ(componentsOf(mask, 4).components, (Components{{5, 15, 25}, {10, 20, 21, 22}}));
}

// The first voxels alone are those of the full lists, under every connectivity, for 8-bit masks
// (cleared as by connectedComponents) and for others.
TEST(ConnectedComponents, FirstVoxelsAreTheListsFronts)
{
  // The fixed seed makes runs repeatable. The generator lives outside the loop, so each
  // connectivity gets a different mask.
  std::mt19937 rng(7);
  // About 15 percent of the 3519 voxels, some 530, become foreground: sparse enough to leave many
  // separate components.
  std::bernoulli_distribution on(0.15);
  for (const std::uint64_t conn : {4u, 8u, 6u, 18u, 26u}) {
    SCOPED_TRACE(conn);
    Kelp mask(infoOf<std::uint8_t>(23, 17, 9, 1, 1));
    std::uint8_t* p = mask.typedData<std::uint8_t>(0);
    for (std::uint64_t i = 0; i < mask.info().numVoxels(); ++i)
      p[i] = on(rng) ? 1 : 0;
    // componentsOf clears only its own copy, so mask and p still hold the ones needed further
    // down.
    const KelpComponents full = componentsOf(mask, conn);
    std::vector<std::uint64_t> fronts;
    // front() needs a non-empty list, and is the smallest index of a component because each list
    // is sorted.
    for (const auto& component : full.components)
      fronts.push_back(component.front());
    // Guards against a mask with hardly any components, for which the comparisons below would
    // prove little.
    ASSERT_GT(fronts.size(), 10u);
    Kelp wide(infoOf<float>(23, 17, 9, 1, 1));
    // Must read p while the ones are still there. The float mask has the same foreground but takes
    // the path that only reads.
    std::copy(p, p + mask.info().numVoxels(), wide.typedData<float>(0));
    // firstVoxelsOfComponents clears the 8-bit mask it is given, so it works on a copy.
    Kelp copy(mask);
    EXPECT_EQ(KelpConnectedComponents<false>().firstVoxelsOfComponents(copy, conn), fronts);
    EXPECT_THAT(voxelsOf<std::uint8_t>(copy), Each(0));
    EXPECT_EQ(KelpConnectedComponents<false>().firstVoxelsOfComponents(wide, conn), fronts);
  }
}

TEST(ConnectedComponents, OfPositiveVoxels)
{
  // Voxels 2 and 3 hold 7 and 1 and still form one component: the sign decides, not equal values.
  // The -1 separates them from voxel 0.
  Kelp img = imageOf<std::int16_t>(infoOf<std::int16_t>(5, 1, 1, 1, 1), {2, -1, 7, 1, 0});
  const KelpComponents result = KelpConnectedComponents<true>().connectedComponentsOfPositive(img);
  EXPECT_EQ(result.connectivity, 8u);
  EXPECT_EQ(result.components, (Components{{0}, {2, 3}}));
  // An 8-bit image is left as it is; NaN and -0.0 are not positive.
  Kelp bytes = imageOf<std::uint8_t>(infoOf<std::uint8_t>(6, 1, 1, 1, 1), {1, 0, 200, 3, 0, 255});
  EXPECT_EQ(KelpConnectedComponents<true>().connectedComponentsOfPositive(bytes).components,
            (Components{{0}, {2, 3}, {5}}));
  EXPECT_EQ(voxelsOf<std::uint8_t>(bytes), (std::vector<std::uint8_t>{1, 0, 200, 3, 0, 255}));
  // 1e-300 is positive as a double but would become zero as a float, so this also shows that
  // doubles are compared at full precision.
  Kelp floats = imageOf<double>(infoOf<double>(4, 1, 1, 1, 1), {kNaN, -0.0, 0.5, 1e-300});
  EXPECT_EQ(KelpConnectedComponents<true>().connectedComponentsOfPositive(floats).components, (Components{{2, 3}}));
}

TEST(KelpComponents, RemoveSmallComponentsAndLabelImage)
{
  Kelp mask =
    imageOf<std::uint8_t>(infoOf<std::uint8_t>(6, 4, 1, 1, 1), std::vector<std::uint8_t>(kPlane.begin(), kPlane.end()));
  // Size, unit and valid bits are set on the mask to differ from the plain info expected of the
  // label image below.
  mask.info().voxelSizeX = 0.5;
  mask.info().voxelSizeUnit = VoxelSizeUnit::um;
  mask.info().validBitCount = 1;
  KelpComponents result = componentsOf(mask, 8);

  // A label is the component's position in the list plus one; 0 is background. The voxel at index
  // 18 is in the fourth list and gets 4.
  const Kelp labels = result.toLabelImg();
  EXPECT_EQ(labels.info(), KelpInfo(6, 4, 1, 1, 1, 4, VoxelFormat::Unsigned));
  EXPECT_EQ(voxelsOf<std::uint32_t>(labels), (std::vector<std::uint32_t>{1, 1, 0, 2, 0, 3,  //
                                                                         0, 1, 0, 2, 0, 0,  //
                                                                         0, 0, 0, 0, 2, 2,  //
                                                                         4, 0, 0, 0, 2, 0}));
  // Removal changes the object in place, and the full result is still needed for the comparison
  // with copy.info.
  KelpComponents copy = result;
  // The limit is inclusive: 1 removes the two single voxels, and 3 then removes the component of
  // exactly three voxels, leaving the one of five.
  copy.removeSmallComponents(1);
  EXPECT_EQ(copy.components, (Components{{0, 1, 7}, {3, 9, 16, 17, 22}}));
  copy.removeSmallComponents(3);
  EXPECT_EQ(copy.components, (Components{{3, 9, 16, 17, 22}}));
  EXPECT_EQ(copy.connectivity, 8u);
  // 0 removes every component.
  copy.removeSmallComponents(0);
  EXPECT_THAT(copy.components, IsEmpty());
  EXPECT_EQ(copy.info, result.info);

  // clear resets connectivity and info as well as the lists, and a label image made afterwards is
  // empty instead of an error.
  result.clear();
  EXPECT_EQ(result.connectivity, 0u);
  EXPECT_EQ(result.info, KelpInfo());
  EXPECT_TRUE(result.toLabelImg().isEmpty());

  // An index outside the image is refused, not written.
  KelpComponents bad;
  bad.info = infoOf<std::uint8_t>(2, 2, 1, 1, 1);
  // A 2 x 2 image has indices 0 to 3, so 4 is the first one outside.
  bad.components = {{0, 4}};
  EXPECT_THAT(messageOf([&] { bad.toLabelImg(); }), HasSubstr("Check failed: q < n"));
}

TEST(ConnectedComponents, Errors)
{
  // The connectivity comes first, then the view of an empty mask, then the voxel type.
  Kelp empty;
  // The mask is empty as well, so this message shows that the connectivity is checked before the
  // image is looked at.
  EXPECT_EQ(messageOf([&] { componentsOf(empty, 3); }), "invalid conn input: 3");
  EXPECT_THAT(messageOf([&] { componentsOf(empty, 6); }), HasSubstr("Invalid view of img, c:0, t:0, rgn:"));
  EXPECT_THAT(messageOf([&] { componentsOf(Kelp(infoOf<std::uint8_t>(3, 3, 0, 1, 1)), 0); }),
              HasSubstr("Invalid view of img, c:0, t:0, rgn:"));
  Kelp odd(infoOf<std::uint16_t>(2, 2, 1, 1, 1));
  // Only the description changes; the voxels stay 2 bytes wide. Float with 2 bytes matches no
  // supported type, while the size and the connectivity pass the earlier checks.
  odd.info().voxelFormat = VoxelFormat::Float;
  EXPECT_EQ(messageOf([&] { componentsOf(odd, 0); }), "Unsupported image type Float with 2 bytes per voxel");
  EXPECT_EQ(messageOf([&] { KelpConnectedComponents<true>().connectedComponentsOfPositive(odd); }),
            "Unsupported image type Float with 2 bytes per voxel");
}

TEST(ConnectedComponents, ProgressAndCancellation)
{
  // Holds no ones yet in spite of its name. Each block copies it and fills the copy, because a run
  // clears the mask it works on.
  Kelp ones(infoOf<std::uint8_t>(10, 10, 3, 1, 1));
  {
    Kelp mask = ones;
    mask.fill<std::uint8_t>(1);
    KelpConnectedComponents<true> algo;
    test::ProgressLog log(algo);
    const KelpComponents result = algo.connectedComponents(mask, 26);
    EXPECT_EQ(result.components.size(), 1u);
    // About every third voxel of 300 passes the 0.01 filter; the last report is 1.0.
    EXPECT_GT(log.fractions.size(), 50u);
    // The first report already has to pass the filter, so no smaller fraction may come before it.
    EXPECT_GE(log.fractions.front(), 0.01);
    EXPECT_EQ(log.fractions.back(), 1.0);
  }
  {
    Kelp mask = ones;
    mask.fill<std::uint8_t>(1);
    std::stop_source source;
    // The stop is requested before the call, so the run is cancelled from its start.
    source.request_stop();
    KelpConnectedComponents<true> algo;
    algo.setCancellationToken(source.get_token());
    EXPECT_THROW(algo.connectedComponents(mask, 26), ZCancellationException);
    // Cancellation must be noticed before the first voxel is cleared; otherwise the caller would
    // be left with a partly erased mask.
    EXPECT_THAT(voxelsOf<std::uint8_t>(mask), Each(1));
  }
}

}  // namespace
}  // namespace vorn
