/*
 * Checks the five-axis voxel coordinate and the boxes built from two of them. Coordinates are
 * indexed by dimension, printed and turned into JSON; boxes are tested for emptiness and
 * containment, gathered into lists, bounded and intersected. Both corners of a box belong to it,
 * and the list functions rely on containment to skip boxes that add nothing. Several cases pass
 * one list as both source and target.
 */
#include "img/core/zvoxelcoordinate.h"

#include <limits>

#include <boost/json/value_from.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/zexception.h"
#include "img/core/zjson.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(ZVoxelCoordinate, IndexingPrintingAndJson)
{
  ZVoxelCoordinate p(1, -2, 3, 4, 5);
  EXPECT_EQ(ZVoxelCoordinate(), ZVoxelCoordinate(0, 0, 0, 0, 0));
  EXPECT_EQ(p[Dimension::X], 1);
  EXPECT_EQ(p[Dimension::Y], -2);
  EXPECT_EQ(p[Dimension::Z], 3);
  EXPECT_EQ(p[Dimension::C], 4);
  p[Dimension::T] = -9;
  EXPECT_EQ(p.t, -9);
  // An invalid dimension names itself, without a check text of a constant condition.
  EXPECT_THAT([&] { (void)p[static_cast<Dimension>(5)]; }, ThrowsMessage<ZException>("invalid dimension 5"));
  // The const view selects the const overload, which has to refuse a bad dimension just as the
  // mutable one does.
  EXPECT_THAT([&] { (void)std::as_const(p)[static_cast<Dimension>(-1)]; },
              ThrowsMessage<ZException>("invalid dimension -1"));
  EXPECT_EQ(fmt::format("{}", p), "(1, -2, 3, 4, -9)");
  EXPECT_EQ(jsonCompactString(boost::json::value_from(p)), "[1,-2,3,4,-9]");
  // The smallest 64-bit value has no positive counterpart, so printing it by negating first would
  // overflow.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(jsonCompactString(boost::json::value_from(ZVoxelCoordinate(lo, 0, 0, 0, -1))),
            "[-9223372036854775808,0,0,0,-1]");
}

ZVoxelBox box(ZVoxelCoordinate min, ZVoxelCoordinate max)
{
  return {min, max};
}

// Inclusive corners make this 10 by 10 voxels in one plane: x = 9 is inside and x = 10 is not.
const ZVoxelBox kUnit = box({0, 0, 0, 0, 0}, {9, 9, 0, 0, 0});

TEST(ZVoxelBox, EmptinessAndContainment)
{
  EXPECT_TRUE(emptyBox().isEmpty());
  // The corners are inverted to the extremes, so taking minima and maxima against any real box
  // gives that box.
  EXPECT_EQ(emptyBox().min.x, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(emptyBox().max.t, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(kUnit.isEmpty());
  EXPECT_TRUE(box({0, 0, 0, 0, 1}, {9, 9, 0, 0, 0}).isEmpty());  // empty in t alone

  struct PointCase
  {
    ZVoxelCoordinate p;
    bool inside;
  };
  for (const PointCase& c :
       {PointCase{{0, 0, 0, 0, 0}, true}, PointCase{{9, 9, 0, 0, 0}, true}, PointCase{{10, 0, 0, 0, 0}, false},
        PointCase{{0, -1, 0, 0, 0}, false}, PointCase{{5, 5, 0, 0, 1}, false}}) {
    SCOPED_TRACE(fmt::format("{}", c.p));
    EXPECT_EQ(boxContains(kUnit, c.p), c.inside);
  }
  EXPECT_TRUE(boxContains(kUnit, kUnit));
  EXPECT_TRUE(boxContains(kUnit, box({2, 3, 0, 0, 0}, {9, 4, 0, 0, 0})));
  EXPECT_FALSE(boxContains(kUnit, box({2, 3, 0, 0, 0}, {10, 4, 0, 0, 0})));
  EXPECT_FALSE(boxContains(box({2, 3, 0, 0, 0}, {9, 4, 0, 0, 0}), kUnit));
}

TEST(ZVoxelBox, AddBoxKeepsOnlyNewNonEmptyBoxes)
{
  const ZVoxelBox inner = box({1, 1, 0, 0, 0}, {2, 2, 0, 0, 0});
  const ZVoxelBox other = box({20, 0, 0, 0, 0}, {30, 5, 0, 0, 0});
  std::vector<ZVoxelBox> boxes = {kUnit};
  // The next three calls add nothing, for three reasons: a duplicate, a box inside kUnit, and an
  // empty box.
  addBox(boxes, kUnit);
  addBox(boxes, inner);
  addBox(boxes, emptyBox());
  EXPECT_EQ(boxes, std::vector<ZVoxelBox>{kUnit});
  addBox(boxes, other);
  EXPECT_EQ(boxes, (std::vector<ZVoxelBox>{kUnit, other}));

  // Each box is tested against the list as it grows; a larger box does not remove smaller ones.
  std::vector<ZVoxelBox> grown = {inner};
  // The first other is added and the second is then a duplicate. kUnit is added because inner does
  // not contain it, and the last inner is already there.
  addBox(grown, std::vector<ZVoxelBox>{other, other, kUnit, inner});
  EXPECT_EQ(grown, (std::vector<ZVoxelBox>{inner, other, kUnit}));
  // Source and target are one list. Each box contains itself, so nothing is appended while the
  // list is being walked.
  addBox(grown, grown);
  EXPECT_EQ(grown, (std::vector<ZVoxelBox>{inner, other, kUnit}));
}

TEST(ZVoxelBox, BoundingBox)
{
  ZVoxelCoordinate min, max;
  // An empty list must overwrite the zero corners with the empty box; zeros would describe one
  // real voxel.
  boundingBox({}, min, max);
  EXPECT_EQ(min, emptyBox().min);
  EXPECT_EQ(max, emptyBox().max);
  // In x the result runs from min(3, -2) = -2 to max(5, 1) = 5, and in t from 0 to 7.
  boundingBox({box({3, -1, 0, 2, 0}, {5, 4, 1, 2, 0}), box({-2, 0, 0, 0, 7}, {1, 9, 0, 3, 7})}, min, max);
  EXPECT_EQ(min, ZVoxelCoordinate(-2, -1, 0, 0, 0));
  EXPECT_EQ(max, ZVoxelCoordinate(5, 9, 1, 3, 7));
}

TEST(ZVoxelBox, IntersectBoxes)
{
  const ZVoxelBox a = box({0, 0, 0, 0, 0}, {4, 4, 0, 0, 0});
  const ZVoxelBox b = box({10, 0, 0, 0, 0}, {14, 4, 0, 0, 0});
  const ZVoxelBox across = box({3, 1, 0, 0, 0}, {11, 2, 0, 0, 0});
  std::vector<ZVoxelBox> boxes = {a, b};
  // Fills the gap x = 5 to 9 between a, ending at 4, and b, starting at 10. Touching neighbours
  // share no voxel.
  std::vector<ZVoxelBox> disjoint = {box({5, 0, 0, 0, 0}, {9, 9, 0, 0, 0})};
  EXPECT_TRUE(intersectBoxes(disjoint, std::vector<ZVoxelBox>{a, b}).empty());

  // Other outer, old boxes inner; an intersection inside one already collected is skipped.
  std::vector<ZVoxelBox>& result = intersectBoxes(boxes, {across, box({3, 1, 0, 0, 0}, {3, 1, 0, 0, 0})});
  EXPECT_EQ(&result, &boxes);
  EXPECT_EQ(boxes,
            (std::vector<ZVoxelBox>{box({3, 1, 0, 0, 0}, {4, 2, 0, 0, 0}), box({10, 1, 0, 0, 0}, {11, 2, 0, 0, 0})}));

  // The pair a and across gives a piece lying inside a, which is skipped, so the two boxes come
  // back unchanged and in order.
  std::vector<ZVoxelBox> self = {a, across};
  intersectBoxes(self, self);
  EXPECT_EQ(self, (std::vector<ZVoxelBox>{a, across}));
}

}  // namespace
}  // namespace vorn
