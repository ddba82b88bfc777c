// The natural spline curve: the worked free-end and closed curves, evaluation outside the knots,
// the degenerate inputs. Random curves are checked against SciPy's CubicSpline from pytest
// (test_zroimaskrasterizer.py).
#include "img/segment/NaturalSplineCurve.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace gte {
namespace {

using Point = Vector<2, double>;
using Curve = NaturalSplineCurve<2, double>;

// out[order] at t.
Point derivative(const Curve& curve, double t, std::uint32_t order)
{
  // The four entries hold the position and the first three derivatives, so order must be 0 to 3.
  // With order 4 the return would read past the array, which is why the test of that order calls
  // evaluate itself.
  Point out[4];
  curve.evaluate(t, order, out);
  return out[order];
}

// The tolerance is absolute and applies to each coordinate on its own. A NaN fails the check too,
// since it is within no distance of a number.
void expectNear(const Point& got, const Point& expected, const std::string& where)
{
  EXPECT_NEAR(got[0], expected[0], 1e-12) << where;
  EXPECT_NEAR(got[1], expected[1], 1e-12) << where;
}

// One worked curve. points, times and firstDerivatives run in parallel, one entry per knot,
// because the test indexes all three with the same k.
struct KnotCase
{
  std::string name;
  bool freeEnds;
  std::vector<Point> points;
  std::vector<double> times;
  std::vector<Point> firstDerivatives;  // at the knots
  // Pairs of a time and the expected vector. The time need not be a knot: TwoPoints looks at 1.5,
  // halfway between 0.5 and 2.5.
  std::vector<std::pair<double, Point>> secondDerivatives;
};

class NaturalSplineKnots : public ::testing::TestWithParam<KnotCase>
{};

TEST_P(NaturalSplineKnots, DerivativesAtTheKnots)
{
  const KnotCase& c = GetParam();
  // The constructor gets one count for two raw pointers, so times must hold at least as many
  // entries as points.
  const Curve curve(c.freeEnds, static_cast<int>(c.points.size()), c.points.data(), c.times.data());
  ASSERT_TRUE(curve.isConstructed());
  for (std::size_t k = 0; k < c.times.size(); ++k) {
    const std::string knot = std::to_string(k);
    expectNear(derivative(curve, c.times[k], 1), c.firstDerivatives[k], "first derivative at knot " + knot);
    // The curve passes through its points.
    expectNear(derivative(curve, c.times[k], 0), c.points[k], "position at knot " + knot);
  }
  for (const auto& [t, second] : c.secondDerivatives)
    expectNear(derivative(curve, t, 2), second, "second derivative at " + std::to_string(t));
}

// FreeArch has a second derivative of zero at both ends, the natural condition, and -6 in y at the
// middle knot. ClosedSquare repeats its first point as its last, so derivatives at times 0 and 4
// must agree. Its slope follows from m(k-1) + 4 m(k) + m(k+1) = 3 (p(k+1) - p(k-1)): in x at knot
// 0, -0.75 + 3 + 0.75 = 3 (1 - 0).
INSTANTIATE_TEST_SUITE_P(
  Worked, NaturalSplineKnots,
  ::testing::Values(KnotCase{"FreeArch",
                             true,
                             {{0, 0}, {2, 2}, {4, 0}},
                             {0, 1, 2},
                             {{2, 3}, {2, 0}, {2, -3}},
                             {{0.0, {0, 0}}, {1.0, {0, -6}}, {2.0, {0, 0}}}},
                    KnotCase{"ClosedSquare",
                             false,
                             {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}},
                             {0, 1, 2, 3, 4},
                             {{0.75, -0.75}, {0.75, 0.75}, {-0.75, 0.75}, {-0.75, -0.75}, {0.75, -0.75}},
                             {{0.0, {1.5, 1.5}}, {4.0, {1.5, 1.5}}}},
                    // Two points with free ends: a straight segment of constant speed (P1 - P0) / h.
                    KnotCase{
                      "TwoPoints", true, {{1, 1}, {4, -3}}, {0.5, 2.5}, {{1.5, -2}, {1.5, -2}}, {{1.5, {0, 0}}}}),
  [](const auto& info) { return info.param.name; });

TEST(NaturalSplineCurve, PositionInsideASegment)
{
  const std::vector<Point> p{{0, 0}, {2, 2}, {4, 0}};
  const std::vector<double> t{0, 1, 2};
  const Curve curve(true, 3, p.data(), t.data());
  // x grows evenly as 2t, which gives 1; y is 1.5 - 0.125 = 1.375.
  expectNear(derivative(curve, 0.5, 0), {1, 1.375}, "t = 0.5");
  // y = 3t - t^3 on the first segment.
  EXPECT_NEAR(derivative(curve, 0.5, 3)[1], -6.0, 1e-12);
}

TEST(NaturalSplineCurve, TimesOutsideTheKnotsGiveTheEnds)
{
  const std::vector<Point> p{{0, 0}, {2, 2}, {4, 0}};
  const std::vector<double> t{0, 1, 2};
  const Curve curve(true, 3, p.data(), t.data());
  expectNear(derivative(curve, -5.0, 0), p.front(), "before the start");
  // Outside the knots the derivative is that of the nearer end knot, not zero, although the
  // position stays fixed there.
  expectNear(derivative(curve, -5.0, 1), {2, 3}, "start derivative");
  expectNear(derivative(curve, 7.0, 0), p.back(), "after the end");
  expectNear(derivative(curve, 7.0, 1), {2, -3}, "end derivative");
  // A NaN time is handled like one before the start.
  expectNear(derivative(curve, std::nan(""), 0), p.front(), "NaN time");
}

TEST(NaturalSplineCurve, OrderFourGivesZeroVectors)
{
  const std::vector<Point> p{{0, 0}, {2, 2}, {4, 0}};
  const std::vector<double> t{0, 1, 2};
  const Curve curve(true, 3, p.data(), t.data());
  // The nines make an entry that evaluate leaves alone differ from one it sets to zero.
  Point out[4] = {{9, 9}, {9, 9}, {9, 9}, {9, 9}};
  // Order 4 also zeroes the position, which at 0.5 would otherwise be (1, 1.375).
  curve.evaluate(0.5, 4, out);
  for (const Point& v : out)
    EXPECT_EQ(v, (Point{0, 0}));
  // Below order 3 the higher entries are left as they were.
  Point kept[4] = {{9, 9}, {9, 9}, {9, 9}, {9, 9}};
  curve.evaluate(0.5, 1, kept);
  EXPECT_EQ(kept[2], (Point{9, 9}));
  EXPECT_EQ(kept[3], (Point{9, 9}));
}

TEST(NaturalSplineCurve, EqualTimesGiveNonFiniteCoefficientsWithoutError)
{
  const std::vector<Point> p{{0, 0}, {1, 1}, {1, 1}, {3, 0}};
  // The middle segment has length zero and equal end points, so a slope over it is 0 / 0.
  const std::vector<double> t{0, 1.5, 1.5, 3};
  for (const bool freeEnds : {true, false}) {
    const Curve curve(freeEnds, 4, p.data(), t.data());
    for (const double knot : t) {
      const Point d = derivative(curve, knot, 1);
      // One non-finite coordinate is enough to pass. The bad segment spoils the derivative at
      // every knot, not just at 1.5.
      EXPECT_FALSE(std::isfinite(d[0]) && std::isfinite(d[1])) << "freeEnds " << freeEnds << " at " << knot;
    }
  }
}

TEST(NaturalSplineCurve, FewerThanTwoPointsAreRefused)
{
  const std::vector<Point> p{{0, 0}};
  const std::vector<double> t{0};
  // The count alone decides here: p and t hold one entry throughout.
  for (const int n : {0, 1, -3}) {
    try {
      Curve curve(true, n, p.data(), t.data());
      // Reached only if the constructor does not throw; the loop still goes on to the next count.
      ADD_FAILURE() << n << " points were taken";
    } catch (const std::runtime_error& error) {
      // The tail is compared literally, number included, so rewording or renumbering the message
      // breaks this test.
      EXPECT_THAT(error.what(),
                  ::testing::EndsWith("(gte::NaturalSplineCurve<2,double>::NaturalSplineCurve,37): Invalid input.\n"));
      EXPECT_THAT(error.what(), ::testing::StartsWith("img/NaturalSplineCurve.cpp"));
    }
  }
}

}  // namespace
}  // namespace gte
