// The ROI mask rasteriser and its spline geometry: the worked masks and boxes, the word-level bit
// writes, the limits and warnings, and that shapes beyond the mask cost nothing while leaving it as
// drawing them whole would. Random shapes are checked against NumPy references of the centre rule
// and SciPy's splines from pytest (test_zroimaskrasterizer.py).
#include "img/segment/zroimaskrasterizer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::HasSubstr;
using Shape = ZROIMaskShape;
using Type = ZROIMaskShapeType;

// Infinite and NaN coordinates go in through the shapes' points; they must end in an empty result
// or a shape that draws nothing, not in a converted integer.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Shape shape(Type type, std::vector<ZROIPoint> points, bool isAdd = true)
{
  return {isAdd, type, std::move(points)};
}
// Two opposite corners, in whichever order the caller gives them. With isAdd false the rectangle
// clears what earlier shapes have set.
Shape rect(double x0, double y0, double x1, double y1, bool isAdd = true)
{
  return shape(Type::Rect, {{x0, y0}, {x1, y1}}, isAdd);
}

// The mask as rows of '#' (1) and '.' (0).
std::vector<std::string> rowsOf(const Kelp& mask)
{
  std::vector<std::string> rows;
  // An empty mask has no rows to read, so it compares equal to the empty list that the tables use
  // for the empty result.
  if (mask.isEmpty())
    return rows;
  const KelpInfo& info = mask.info();
  const std::uint8_t* v = mask.typedData<std::uint8_t>(0);
  for (std::uint64_t y = 0; y < info.height; ++y) {
    std::string row;
    // A value other than 0 and 1 becomes '?', so a mask that marked its pixels with 255, say,
    // would not pass as set.
    for (std::uint64_t x = 0; x < info.width; ++x)
      row += v[y * info.width + x] == 1 ? '#' : v[y * info.width + x] == 0 ? '.' : '?';
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> filled(std::size_t width, std::size_t height)
{
  return std::vector<std::string>(height, std::string(width, '#'));
}

struct MaskCase
{
  std::string name;
  std::vector<Shape> shapes;
  // Position of the mask's first pixel in image pixels. The result is trimmed to its set pixels,
  // so this moves with them: clearing the left 4 columns of a 10 x 10 square gives x = 4 and a
  // width of 6.
  std::int64_t x;
  std::int64_t y;
  std::vector<std::string> rows;  // empty: the empty result
  // Left out in most rows, which then run with the default settings, 5 subpixels along each side
  // of a pixel.
  ZROIMaskSettings settings{};
};

class RasterizerMasks : public ::testing::TestWithParam<MaskCase>
{};

TEST_P(RasterizerMasks, MaskAndPosition)
{
  const MaskCase& c = GetParam();
  const ZROIMaskResult r = rasterizeROIShapes(c.shapes, c.settings);
  EXPECT_EQ(rowsOf(r.mask), c.rows);
  EXPECT_EQ(r.x, c.x);
  EXPECT_EQ(r.y, c.y);
  if (!r.mask.isEmpty()) {
    const KelpInfo& info = r.mask.info();
    // The extents are unsigned, so a product of 1 means that depth, channels and time points are
    // each 1.
    EXPECT_EQ(info.depth * info.numChannels * info.numTimes, 1u);
    EXPECT_TRUE(r.mask.isType<std::uint8_t>());
  } else {
    // The empty result has no width at all; it is not a mask of the shapes' size filled with
    // zeros.
    EXPECT_EQ(r.mask.info().width, 0u);
  }
}

// Scales come before rasterising: rect(1, 2, 4, 10) spans 2 to 8 in X after doubling and 1 to 5 in
// Y after halving, hence the position 2, 1 and the 6 x 4 pixels expected in the table's last row.
ZROIMaskSettings scaledSettings()
{
  ZROIMaskSettings s;
  s.supersample = 4;
  s.scaleX = 2.0;
  s.scaleY = 0.5;
  return s;
}

// Shapes apply in list order, so clearing before adding has no effect while clearing afterwards
// does. For the majority rows, 0.4 of a pixel is 2 subpixels: the first rectangle sets 2 rows of
// 5, and the second adds 3 or 2 in the row whose centre is 2.5. That makes 13 or 12 of 25, either
// side of one half.
INSTANTIATE_TEST_SUITE_P(
  Worked, RasterizerMasks,
  ::testing::Values(
    // The working mask is 55 x 55: its last row and column of pixels stay clear and are trimmed.
    MaskCase{"Rect", {rect(0, 0, 10, 10)}, 0, 0, filled(10, 10)},
    MaskCase{"RectCornersReversed", {rect(10, 10, 0, 0)}, 0, 0, filled(10, 10)},
    MaskCase{"RectOtherCorners", {rect(10, 0, 0, 10)}, 0, 0, filled(10, 10)},
    MaskCase{"RectOfZeroWidth", {rect(3, 0, 3, 10)}, 0, 0, {}},
    MaskCase{"EllipseOfZeroHeight", {shape(Type::Ellipse, {{0, 4}, {9, 4}})}, 0, 0, {}},
    MaskCase{"SetPixelsGiveThePosition", {rect(10, 5, 20, 10)}, 10, 5, filled(10, 5)},
    MaskCase{"LeftOfTheOrigin", {rect(-9, 0, -2, 5)}, 0, 0, {}},
    MaskCase{"AboveTheOrigin", {rect(0, -9, 5, -0.5)}, 0, 0, {}},
    MaskCase{"CrossingTheOriginIsCut", {rect(-3, -2, 4, 5)}, 0, 0, filled(4, 5)},
    MaskCase{"ClearingShapesOnly", {rect(0, 0, 5, 5, false), rect(2, 2, 9, 9, false)}, 0, 0, {}},
    MaskCase{"ClearBeforeAddChangesNothing", {rect(0, 0, 10, 10, false), rect(0, 0, 10, 10)}, 0, 0, filled(10, 10)},
    MaskCase{"ClearAfterAddTrims", {rect(0, 0, 10, 10), rect(5, -3, 12, 12, false)}, 0, 0, filled(5, 10)},
    MaskCase{"ClearAfterAddMovesTheOrigin", {rect(0, 0, 10, 10), rect(-1, -1, 4, 12, false)}, 4, 0, filled(6, 10)},
    // Subpixel centres 0.5 ... 4.5 of each 5: 13 of a pixel's 25 set it (10 + 3), 12 do not.
    MaskCase{"ThirteenOfTwentyFive", {rect(0, 0, 1, 0.4), rect(0, 0.4, 0.6, 0.6)}, 0, 0, {"#"}},
    MaskCase{"TwelveOfTwentyFive", {rect(0, 0, 1, 0.4), rect(0, 0.4, 0.4, 0.6)}, 0, 0, {}},
    // The upper half lies above Y = 0; the round cap covers 20 of the eleventh pixel's 25.
    MaskCase{"LoneHorizontalLine", {shape(Type::Line, {{0, 0}, {10, 0}})}, 0, 0, filled(11, 1)},
    MaskCase{"LoneClearingLineStillSets", {shape(Type::Line, {{0, 0}, {10, 0}}, false)}, 0, 0, filled(11, 1)},
    MaskCase{"LoneLineOfOnePoint", {shape(Type::Line, {{4, 4}})}, 0, 0, {}},
    MaskCase{"LineAmongShapesIsIgnored", {shape(Type::Line, {{0, 0}, {40, 40}}), rect(2, 3, 5, 5)}, 2, 3, filled(3, 2)},
    MaskCase{"PolygonOpen", {shape(Type::Polygon, {{1, 1}, {7, 1}, {7, 4}, {1, 4}})}, 1, 1, filled(6, 3)},
    MaskCase{"PolygonClosed", {shape(Type::Polygon, {{1, 1}, {7, 1}, {7, 4}, {1, 4}, {1, 1}})}, 1, 1, filled(6, 3)},
    MaskCase{"PolygonOfTwoPoints", {shape(Type::Polygon, {{1, 1}, {7, 4}})}, 0, 0, {}},
    MaskCase{"SplineOfTwoPoints", {shape(Type::Spline, {{1, 1}, {7, 4}})}, 0, 0, {}},
    MaskCase{"ClosedSplineOfThreePoints", {shape(Type::Spline, {{1, 1}, {7, 4}, {1, 1}})}, 0, 0, {}},
    MaskCase{
      "SplineWithEqualConsecutivePoints", {shape(Type::Spline, {{1, 1}, {9, 2}, {9, 2}, {4, 8}, {1, 1}})}, 0, 0, {}},
    MaskCase{"SplineWithNaN", {shape(Type::Spline, {{1, 1}, {9, kNaN}, {4, 8}, {1, 1}})}, 0, 0, {}},
    // Crossings and spans far beyond 32 bits are clamped before they become columns.
    MaskCase{"HugeClearingPolygon",
             {rect(0, 0, 10, 10), shape(Type::Polygon, {{-1e12, 2}, {1e12, 2}, {1e12, 5}, {-1e12, 5}}, false)},
             0,
             0,
             {"##########", "##########", "..........", "..........", "..........", "##########", "##########",
              "##########", "##########", "##########"}},
    MaskCase{"HugeClearingEllipse",
             {rect(0, 0, 10, 10), shape(Type::Ellipse, {{-3e11, 2}, {3e11, 4}}, false)},
             0,
             0,
             {"##########", "##########", "..........", "..........", "##########", "##########", "##########",
              "##########", "##########", "##########"}},
    MaskCase{"RectWithNaNCornerDrawsNothing", {rect(0, 0, 6, 6), rect(kNaN, 1, 3, 3, false)}, 0, 0, filled(6, 6)},
    // 429496730 pixels of 5 subpixels pass 2^31 - 1.
    MaskCase{"BeyondTheSubpixelLimit", {rect(0, 0, 429496729, 1)}, 0, 0, {}},
    MaskCase{"ScaledAndSupersampledBy4", {rect(1, 2, 4, 10)}, 2, 1, filled(6, 4), scaledSettings()}),
  [](const auto& info) { return info.param.name; });

// Steps of 4 pi / 5 visit every second corner of a pentagon, so the outline crosses itself and
// winds twice around the middle. The even-odd rule leaves that part open, where a nonzero winding
// rule would fill it.
TEST(RasterizerMasks, PolygonEvenOddLeavesAPentagramCentreOpen)
{
  std::vector<ZROIPoint> star;
  for (int k = 0; k < 5; ++k) {
    // Starting at -pi / 2 puts the first tip at the smallest Y, about 30.7 - 20 = 10.7. The pixels
    // at Y 12 and 14 then lie inside that arm.
    const double a = -std::numbers::pi / 2 + k * 4 * std::numbers::pi / 5;
    star.push_back({30.3 + 20 * std::cos(a), 30.7 + 20 * std::sin(a)});
  }
  const ZROIMaskResult r = rasterizeROIShapes({shape(Type::Polygon, star)}, {});
  // The mask begins at r.x, r.y rather than at the image's origin, so image coordinates must be
  // shifted before they index it.
  const auto at = [&](std::int64_t x, std::int64_t y) { return r.mask.value({x - r.x, y - r.y, 0, 0, 0}); };
  EXPECT_EQ(at(30, 30), 0.0);  // covered twice
  EXPECT_EQ(at(30, 14), 1.0);  // the top arm
  EXPECT_EQ(at(30, 12), 1.0);
}

TEST(RasterizerWarnings, IgnoredLinesAreNamedOnce)
{
  // The capture has to exist before the call whose messages it is to hold.
  test::LogCapture log;
  rasterizeROIShapes({rect(0, 0, 4, 4), shape(Type::Line, {{0, 0}, {9, 9}}), shape(Type::Line, {{1, 0}, {9, 0}})}, {});
  const auto records = log.records();
  // Counts warnings that mention Line in whatever wording, so a second one for the other line
  // shape would fail the test even if its text differed.
  const auto count = std::count_if(records.begin(), records.end(), [](const auto& r) {
    return r.severity == google::GLOG_WARNING && r.text.find("Line") != std::string::npos;
  });
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(log.contains(google::GLOG_WARNING, "ignoring the Line shapes at index 1, 2 of 3 shapes"));
}

TEST(RasterizerWarnings, NonFiniteAndOutOfRangeBoundsGiveTheEmptyResult)
{
  struct Row
  {
    Shape shape;
    std::string warning;
  };
  // The warning quotes the joint minimum and maximum of the shape's points. The polygon has X
  // values 0.5, -inf and 2 and Y values 0, 3 and 7, hence min=(-inf,0) and max=(2,7). 1e19 is
  // finite but above 2^63, about 9.22e18, so it gets the second wording. Numbers appear with six
  // significant digits.
  const std::vector<Row> rows{
    {rect(0, 0, kInf, 5), "ZROIMaskRasterizer: non-finite bounds, skipping rasterization min=(0,0) max=(inf,5)"},
    {shape(Type::Polygon, {{0.5, 0}, {-kInf, 3}, {2, 7}}),
     "ZROIMaskRasterizer: non-finite bounds, skipping rasterization min=(-inf,0) max=(2,7)"},
    {rect(0, 0, 1e19, 5), "ZROIMaskRasterizer: bounds outside index_t range, skipping rasterization "
                          "min=(0,0) max=(1e+19,5)"},
    {rect(-1.23456789e20, 0, 3, 5), "ZROIMaskRasterizer: bounds outside index_t range, skipping rasterization "
                                    "min=(-1.23457e+20,0) max=(3,5)"},
  };
  for (const Row& row : rows) {
    // A capture for each row ties the warning to that row's shape.
    test::LogCapture log;
    const ZROIMaskResult r = rasterizeROIShapes({row.shape}, {});
    EXPECT_TRUE(r.mask.isEmpty()) << row.warning;
    EXPECT_EQ(r.x, 0);
    EXPECT_TRUE(log.contains(google::GLOG_WARNING, row.warning)) << row.warning;
  }
  // A maximum of exactly 2^63 passes the range test but does not fit.
  EXPECT_TRUE(rasterizeROIShapes({rect(0, 0, 9223372036854775808.0, 1)}, {}).mask.isEmpty());
  // Shapes without any box give the empty result with no warning.
  test::LogCapture log;
  // This capture begins after the 2^63 rectangle, so whatever that call logs does not count in the
  // check for silence below.
  EXPECT_TRUE(rasterizeROIShapes({shape(Type::Line, {{kNaN, 0}, {kNaN, 3}})}, {}).mask.isEmpty());
  EXPECT_TRUE(rasterizeROIShapes({shape(Type::Polygon, {{kNaN, 0}, {kNaN, 3}, {kNaN, 1}}), rect(0, 0, 3, 3, false)}, {})
                .mask.isEmpty());
  EXPECT_FALSE(log.contains(google::GLOG_WARNING, "ZROIMaskRasterizer"));
}

TEST(RasterizerErrors, SupersampleMustBePositive)
{
  ZROIMaskSettings settings;
  // Zero would leave a pixel without subpixels. The error quotes the condition that failed.
  settings.supersample = 0;
  EXPECT_THAT(messageOf([&] { rasterizeROIShapes({rect(0, 0, 2, 2)}, settings); }),
              HasSubstr("settings.supersample > 0"));
}

// At 5 subpixels a side measures 5,000,005, well below 2^31 - 1, so the subpixel limit that yields
// an empty result does not catch this mask. The memory check has to, and it throws instead of
// returning an empty mask.
TEST(RasterizerErrors, MaskBeyondPhysicalMemoryIsRefusedBeforeAllocating)
{
  // (5 x 10^6)^2 bits are about 3 TB.
  EXPECT_THAT(messageOf([&] { rasterizeROIShapes({rect(0, 0, 1e6, 1e6)}, {}); }),
              HasSubstr("ZROIMaskRasterizer: a mask of 1000001 x 1000001 pixels at supersample 5 needs "));
}

// Shapes far beyond the mask change it as drawing them whole does: a clearing spline of the same
// outline as a clearing polygon flattened without any clipping, around and through a rectangle.
TEST(RasterizerClipping, FarSplinesClearAsTheirWholeOutline)
{
  // The last point repeats the first, which makes the spline closed. Some points lie tens of
  // thousands of pixels away and others beside or inside the 60 x 40 box, so the curve leaves the
  // mask and comes back through it.
  const std::vector<ZROIPoint> points{{-2e4, 10.3}, {30.7, -3e4}, {45.1, 22.2}, {3e4, 2e4}, {20.4, 35.6}, {-2e4, 10.3}};
  // The tolerance is a quarter of a subpixel at 5 subpixels per pixel, 0.05 pixel. A coarser
  // outline could put a subpixel centre on the other side of the edge, and the two masks would
  // differ for a reason other than clipping.
  const std::vector<ZROIPoint> outline = splineOutline(points, 0.25 / 5);
  // A degenerate spline would give an outline of one or two points, and the comparison would then
  // show nothing.
  ASSERT_GT(outline.size(), 100u);
  const Shape box = rect(0, 0, 60, 40);
  const ZROIMaskResult clipped = rasterizeROIShapes({box, shape(Type::Spline, points, false)}, {});
  const ZROIMaskResult whole = rasterizeROIShapes({box, shape(Type::Polygon, outline, false)}, {});
  ASSERT_FALSE(whole.mask.isEmpty());
  EXPECT_EQ(rowsOf(clipped.mask), rowsOf(whole.mask));
  // Trimming hides a shift: two masks with equal rows can still sit at different places, so the
  // position is compared as well.
  EXPECT_EQ(clipped.x, whole.x);
  EXPECT_EQ(clipped.y, whole.y);
  // Something was cleared and something kept.
  const auto rows = rowsOf(whole.mask);
  // An untouched box would give exactly these rows. Together with the assertion that the mask is
  // not empty, this shows that the spline cleared a part of the box and not the whole.
  EXPECT_NE(rows, filled(60, 40));
}

// The second spline has its points at 1e14 and beyond and cannot touch the 8 x 8 rectangle. The
// time taken is part of the test: work that grew with the curves' length would not finish.
TEST(RasterizerClipping, HugeClearingSplinesCostNothing)
{
  // Flattened whole to a twentieth of a pixel these would take longer than any test may run.
  const ZROIMaskResult r = rasterizeROIShapes(
    {rect(0, 0, 8, 8), shape(Type::Spline, {{-1e15, 3}, {4, -1e15}, {1e15, 5}, {4, 1e15}, {-1e15, 3}}, false),
     shape(Type::Spline, {{1e14, 1e14}, {2e14, 3e14}, {1e14, 5e14}}, false)},
    {});
  EXPECT_EQ(rowsOf(r.mask), std::vector<std::string>{});  // the first spline encloses the rectangle
}

// ----------------------------------------------------------------------------------------------

class BitMaskWrites : public ::testing::Test
{
protected:
  // The width is not a multiple of 64, so rows start inside words: row 1 at bit 130, which is bit
  // 2 of word 2, and row 2 at bit 260, bit 4 of word 4.
  static constexpr std::int32_t kWidth = 130, kHeight = 3;  // 390 bits in 7 words

  // Writes the half-open range [first, end) to the mask by whole words and to the reference one
  // bit at a time, so the expected value does not depend on any word arithmetic.
  void apply(bool set, std::uint64_t first, std::uint64_t end)
  {
    set ? mask.setBits(first, end) : mask.clearBits(first, end);
    for (std::uint64_t i = first; i < end; ++i)
      reference[i] = set;
  }
  // Compares the full mask, so a write that spilled outside its range is found too. A fatal
  // assertion in a helper leaves just the helper: the first wrong bit ends the scan, but the
  // calling test goes on.
  void expectReference(const std::string& where)
  {
    for (std::int64_t y = 0; y < kHeight; ++y)
      for (std::int64_t x = 0; x < kWidth; ++x)
        ASSERT_EQ(mask.bit(x, y), reference[static_cast<std::size_t>(y * kWidth + x)])
          << where << " at " << x << "," << y;
  }

  ZROIBitMask mask{kWidth, kHeight};
  std::vector<bool> reference = std::vector<bool>(kWidth * kHeight, false);
};

TEST_F(BitMaskWrites, RangesWithinAndAcrossWords)
{
  struct Step
  {
    bool set;
    std::uint64_t first, end;
  };
  // The steps build on each other, as the mask is not reset in between. They cover a range inside
  // one word (3 to 9), across a border (60 to 70), exactly one word (64 to 128), several words
  // (100 to 300), empty ranges (0 to 0, 1 to 1) and the last bit alone (389 to 390).
  const std::vector<Step> steps{
    {true, 3, 9},  {true, 60, 70},    {true, 64, 128},  {true, 127, 129},  {true, 200, 390},
    {false, 5, 6}, {false, 63, 65},   {true, 0, 0},     {false, 100, 300}, {true, 0, 64},
    {false, 1, 1}, {false, 250, 389}, {true, 192, 256}, {false, 0, 390},   {true, 389, 390},
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    apply(steps[k].set, steps[k].first, steps[k].end);
    expectReference("step " + std::to_string(k));
  }
  // Equal bounds are an empty range and are accepted; reversed ones raise an error.
  EXPECT_THAT(messageOf([&] { mask.setBits(5, 4); }), HasSubstr("startBit <= endBitExclusive"));
}

TEST_F(BitMaskWrites, SpansAreClampedToTheirRow)
{
  // Row 1 starts at bit 130, so X from -40 to 5 must become bits 130 to 134. Without the clamp the
  // span would begin at bit 90 and set the end of row 0, which the final comparison would show.
  mask.setSpan(true, 1, -40, 5);
  apply(true, kWidth, kWidth + 5);
  mask.setSpan(true, 2, 120, 1000);
  apply(true, 2 * kWidth + 120, 3 * kWidth);
  mask.setSpan(true, 3, 0, 10);  // no such row
  mask.setSpan(true, -1, 0, 10);
  mask.setSpan(true, 0, 9, 9);
  // Clears X 125 and 126 of row 2, bits 385 and 386, in the short last word that starts at bit
  // 384.
  mask.setSpan(false, 2, 125, 127);
  apply(false, 2 * kWidth + 125, 2 * kWidth + 127);
  expectReference("spans");
  // The 64 bits from any position, as the downsampling reads them.
  for (const std::uint64_t pos : {0u, 1u, 63u, 64u, 130u, 259u, 300u, 389u}) {
    // Built bit by bit, with the bit at pos as the lowest. Positions past the end count as 0, so
    // from 389 just bit 0 can be set.
    std::uint64_t expected = 0;
    for (std::uint64_t b = 0; b < 64 && pos + b < reference.size(); ++b)
      expected |= std::uint64_t(reference[pos + b]) << b;
    EXPECT_EQ(mask.bitsAt(pos), expected) << pos;
  }
}

// ----------------------------------------------------------------------------------------------

TEST(SplineOutlines, BezierBoundsAreExact)
{
  // Here y(t) = 3t(1 - t), which peaks at t = 0.5 with 0.75. The box of the control points would
  // reach 1, so the result shows that the bounds come from the curve's extrema.
  const ZROIBox box = bezierBounds({ZROIPoint{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  EXPECT_EQ(box.minX, 0.0);
  EXPECT_EQ(box.minY, 0.0);
  EXPECT_EQ(box.maxX, 1.0);
  EXPECT_EQ(box.maxY, 0.75);
  // One non-finite control point makes the whole box invalid, even when the other coordinates are
  // finite.
  EXPECT_FALSE(bezierBounds({ZROIPoint{0, 0}, {kNaN, 1}, {1, 1}, {1, 0}}).isValid());
  EXPECT_FALSE(bezierBounds({ZROIPoint{0, 0}, {0, 1}, {1, kInf}, {1, 0}}).isValid());
}

TEST(SplineOutlines, FlatteningAppendsTheCurveAfterItsStart)
{
  std::vector<ZROIPoint> outline;
  // The start point is not appended, so the pieces of a chain can go into one outline without
  // doubling their joints.
  flattenBezier({ZROIPoint{0, 0}, {1, 2}, {2, 4}, {3, 6}}, 0.05, outline);
  EXPECT_EQ(outline, (std::vector<ZROIPoint>{{3, 6}}));  // collinear, evenly spaced: the end point alone
  // flattenBezier adds to what the vector already holds, hence the clearing before the next case.
  outline.clear();
  flattenBezier({ZROIPoint{0, 0}, {kNaN, 2}, {2, 4}, {3, 6}}, 0.05, outline);
  EXPECT_TRUE(outline.empty());
  // A bend: points from just after the start to the end, within tolerance of the curve.
  flattenBezier({ZROIPoint{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 0.05, outline);
  ASSERT_GT(outline.size(), 8u);
  EXPECT_EQ(outline.back(), (ZROIPoint{10, 0}));
  EXPECT_NE(outline.front(), (ZROIPoint{0, 0}));
}

TEST(SplineOutlines, OpenAndClosedChains)
{
  // Three different points make the shortest chain that has Béziers, one between each pair of
  // neighbours.
  const std::vector<ZROIPoint> open{{0, 0}, {2, 2}, {4, 0}};
  EXPECT_EQ(splineToBeziers(open).size(), 2u);
  const std::vector<ZROIPoint> outline = splineOutline(open, 0.05);
  EXPECT_EQ(outline.front(), open.front());
  EXPECT_EQ(outline.back(), open.back());
  // The exact comparison works because each flattened piece ends on its own end point, so the
  // input point appears in the outline unrounded.
  EXPECT_NE(std::find(outline.begin(), outline.end(), open[1]), outline.end());

  // The chain counts as closed because the last point equals the first. Its four entries give
  // three segments, the third leading back to the start.
  const std::vector<ZROIPoint> closed{{0, 0}, {4, 0}, {2, 3}, {0, 0}};
  const std::vector<ZROIBezier> segments = splineToBeziers(closed);
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i][0], closed[i]);  // the end points are the input points themselves
    EXPECT_EQ(segments[i][3], closed[i + 1]);
  }
  EXPECT_EQ(splineOutline(closed, 0.05).back(), closed.front());
}

TEST(SplineOutlines, TooFewOrDegeneratePoints)
{
  const std::vector<ZROIPoint> two{{0, 0}, {5, 1}};
  EXPECT_TRUE(splineToBeziers(two).empty());
  EXPECT_EQ(splineOutline(two, 0.05), two);
  // The repeated end point is not a point of its own: two remain, too few for a spline, and the
  // outline returns these two without the repeat.
  const std::vector<ZROIPoint> closedThree{{0, 0}, {5, 1}, {0, 0}};
  EXPECT_TRUE(splineToBeziers(closedThree).empty());
  EXPECT_EQ(splineOutline(closedThree, 0.05), (std::vector<ZROIPoint>{{0, 0}, {5, 1}}));
  // A single point gives no outline at all, unlike two points, which come back as they are.
  EXPECT_TRUE(splineOutline(std::vector<ZROIPoint>{{1, 1}}, 0.05).empty());
  // Equal consecutive points make every segment non-finite: the outline is its first point.
  const std::vector<ZROIPoint> repeated{{0, 0}, {5, 1}, {5, 1}, {2, 6}};
  // The pieces with non-finite control points append nothing, so just the start point that the
  // outline begins with is left.
  EXPECT_EQ(splineOutline(repeated, 0.05), (std::vector<ZROIPoint>{{0, 0}}));
  for (const ZROIBezier& s : splineToBeziers(repeated))
    EXPECT_FALSE(bezierBounds(s).isValid());
}

TEST(SplineOutlines, ExtremaOfTheDerivative)
{
  // The results are appended as parameters strictly between 0 and 1. For 0, 1, 1, 0 the derivative
  // is 3(1 - 2t): its squared term vanishes, so the usual quadratic formula would divide by zero,
  // and the single root is 0.5.
  std::vector<double> t;
  bezierExtrema(0, 1, 1, 0, t);  // degenerate quadratic: one root
  EXPECT_EQ(t, std::vector<double>{0.5});
  t.clear();
  // The derivative is 6t(1 - t). Its roots 0 and 1 are the curve's end points, which the bounds
  // include anyway.
  bezierExtrema(0, 0, 1, 1, t);  // roots 1 and 0, both on the bounds
  EXPECT_TRUE(t.empty());
  t.clear();
  // The derivative is proportional to 16t^2 - 16t + 3, with the roots 0.25 and 0.75.
  bezierExtrema(0, 3, -2, 1, t);  // two interior roots, the smaller first
  ASSERT_EQ(t.size(), 2u);
  EXPECT_LT(t[0], t[1]);
  t.clear();
  // Evenly spaced values have a constant derivative of 3, which has no root.
  bezierExtrema(0, 1, 2, 3, t);  // linear: none
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace vorn
