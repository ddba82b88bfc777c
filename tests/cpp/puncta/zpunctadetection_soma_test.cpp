// Soma detection: element sizes from voxel sizes, the settings it refuses, thresholds outside 8 bits,
// a tube radius below one voxel, the same voxels on one and on all processors, progress and
// cancellation. The masks themselves are checked against SciPy (tests/python/test_somadetection.py).
#include "img/puncta/zsomadetection_p.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <itkProcessObject.h>

#include "img/core/zexception.h"
#include "img/runtime/kelpalgorithm.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/progresslog.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using detail::SomaDetectionSettings;
using test::infoOf;
using test::messageOf;
using ::testing::HasSubstr;

// Voxel sizes, tube radii and thresholds of this value must be refused by name. Every ordered
// comparison with NaN is false, so a check written as "size <= 0" would let it through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SomaDetectionSettings settingsOf(double sx, double sy, double sz, double tube = 2.6, double threshold = 100.0,
                                 bool parallel = false)
{
  SomaDetectionSettings s;
  s.voxelSizeXInUm = sx;
  s.voxelSizeYInUm = sy;
  s.voxelSizeZInUm = sz;
  s.maxDendriteTubeRadius = tube;
  s.dendriteThreshold = threshold;
  s.useMultithreading = parallel;
  return s;
}

// Bright balls of radius 3 to 8 (somata) and one-voxel lines (dendrites) on a dim background.
Kelp dendriteImage(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint32_t seed)
{
  Kelp img(infoOf<std::uint8_t>(w, h, d, 1, 1));
  std::uint8_t* v = img.typedData<std::uint8_t>(0);
  // The standard fixes the output of mt19937, so a seed and a size give the same image everywhere.
  // The number of draws depends on the size, so changing w, h or d also moves the balls.
  std::mt19937 rng(seed);
  for (std::uint64_t i = 0; i < w * h * d; ++i)
    v[i] = static_cast<std::uint8_t>(rng() % 60);
  // Background stays at 0 to 59 and ball voxels at 150 to 249, so the threshold of 120 used below
  // separates them. The factor 4 on z halves a ball's height: radius 8 in the plane reaches only 4
  // planes up and down.
  for (int k = 0; k < 6; ++k) {
    const int cx = static_cast<int>(rng() % w), cy = static_cast<int>(rng() % h), cz = static_cast<int>(rng() % d);
    const int r = 3 + static_cast<int>(rng() % 6);
    for (int z = 0; z < static_cast<int>(d); ++z)
      for (int y = 0; y < static_cast<int>(h); ++y)
        for (int x = 0; x < static_cast<int>(w); ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + 4 * (z - cz) * (z - cz) <= r * r)
            v[(z * h + y) * w + x] = static_cast<std::uint8_t>(150 + rng() % 100);
  }
  // Written last, so these voxels also overwrite balls. The row advances by 7 for each column and
  // wraps at h, which spreads every line over the whole height of its plane.
  for (std::uint64_t z = 0; z < d; z += 3)
    for (std::uint64_t x = 0; x < w; ++x)
      v[(z * h + (x * 7 + z) % h) * w + x] = 200;
  return img;
}

struct Result
{
  ZPunctum::Locations A, B;
};

// The owner lives only for this call and has no cancellation token set, so tests that need
// progress or a stop build their own owner. Exceptions pass through to the caller.
Result detect(const Kelp& img, const SomaDetectionSettings& s, double weight = 1.0)
{
  KelpAlgorithmBaseWithProgressReporter owner;
  Result r;
  detail::detectSoma(img, s, r.A, r.B, owner, weight);
  return r;
}

// Copies the rows into arrays, since the standard algorithms below need elements they can iterate
// over and compare as values.
std::vector<std::array<std::int32_t, 3>> rowsOf(const ZPunctum::Locations& m)
{
  std::vector<std::array<std::int32_t, 3>> rows;
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    rows.push_back({m(i, 0), m(i, 1), m(i, 2)});
  return rows;
}

// The expected half-sizes fit tube / voxel for the opening, and for growth 0.3 um (A) or 0.4 um
// (B) in the plane and 1.2 or 1.8 um in z, rounded down. For voxels of 0.1, 0.25, 0.5 that is A =
// (3, 1, 2) and B = (4, 1, 3). As doubles, 0.3 / 0.1 lies just under 3, so flooring such a
// quotient directly would give 2.
TEST(SomaDetection, ElementSizesFollowTheVoxelSizes)
{
  struct Case
  {
    std::array<double, 3> voxel;
    double tube;
    // Two values only: the opening element is flat, with no extent in z. Its radii may be 0, while
    // growth half-sizes are at least 1.
    std::array<std::int64_t, 2> opening;
    std::array<std::int64_t, 3> growthA, growthB;
  };
  const Case cases[] = {
    {{0.2, 0.2, 1.0}, 2.6, {13, 13}, {1, 1, 1}, {2, 2, 1}},
    // floor(1.2 / 2) and floor(1.8 / 2) are 0, raised to one voxel.
    {{0.2, 0.2, 2.0}, 2.6, {13, 13}, {1, 1, 1}, {2, 2, 1}},
    {{0.1, 0.25, 0.5}, 1.0, {10, 4}, {3, 1, 2}, {4, 1, 3}},
    // A tube radius below one voxel leaves E one voxel wide on that axis.
    {{0.2, 0.05, 1.0}, 0.1, {0, 2}, {1, 6, 1}, {2, 8, 1}},
    {{1.0, 1.0, 1.0}, 0.0, {0, 0}, {1, 1, 1}, {1, 1, 1}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const detail::SomaElements e = detail::somaElements(settingsOf(c.voxel[0], c.voxel[1], c.voxel[2], c.tube));
    EXPECT_EQ(e.opening, c.opening);
    EXPECT_EQ(e.growthA, c.growthA);
    EXPECT_EQ(e.growthB, c.growthB);
  }
}

// The arguments are the offset in x and y, then the radii. A radius of 0 admits only offset 0 on
// its axis and must not turn into a division by zero. The border belongs to the ellipse: for
// radius 13 the limit is 169, so (13, 0) and (9, 9) with 162 are inside, (13, 1) with 170 and (10,
// 10) with 200 are not.
TEST(SomaDetection, EllipseOfRadiusZeroIsOneVoxelWideOnThatAxis)
{
  EXPECT_TRUE(detail::somaEllipseContains(0, 0, 0, 0));
  EXPECT_FALSE(detail::somaEllipseContains(1, 0, 0, 0));
  EXPECT_TRUE(detail::somaEllipseContains(0, 3, 0, 3));
  EXPECT_FALSE(detail::somaEllipseContains(1, 0, 0, 3));
  EXPECT_TRUE(detail::somaEllipseContains(13, 0, 13, 13));
  EXPECT_FALSE(detail::somaEllipseContains(13, 1, 13, 13));
  EXPECT_TRUE(detail::somaEllipseContains(9, 9, 13, 13));
  EXPECT_FALSE(detail::somaEllipseContains(10, 10, 13, 13));
}

TEST(SomaDetection, RefusesVoxelSizesTubeRadiiAndThresholdsThatGiveNoElement)
{
  const Kelp img = dendriteImage(8, 8, 2, 1);
  struct Case
  {
    SomaDetectionSettings s;
    const char* message;
  };
  // Two negative sizes have a positive product, so the first case fails a check that looks at the
  // voxel volume alone. The sizes 1e-9 and 1e-300 are positive and finite, but their quotients,
  // such as 2.6e9 voxels, are too large for an element. A tube radius of 0 is accepted elsewhere
  // in these tests; only negative or non-finite ones are refused.
  const Case cases[] = {
    {settingsOf(0.5, -1.0, -1.0), "detectSoma: voxel size (0.5, -1, -1) um is not positive and finite"},
    {settingsOf(0.0, 0.2, 1.0), "detectSoma: voxel size (0, 0.2, 1) um is not positive and finite"},
    {settingsOf(0.2, 0.2, kNaN), "detectSoma: voxel size (0.2, 0.2, nan) um is not positive and finite"},
    {settingsOf(0.2, kInf, 1.0), "detectSoma: voxel size (0.2, inf, 1) um is not positive and finite"},
    {settingsOf(0.2, 0.2, 1.0, -1.0), "detectSoma: max dendrite tube radius -1 um is negative or not finite"},
    {settingsOf(0.2, 0.2, 1.0, kNaN), "detectSoma: max dendrite tube radius nan um is negative or not finite"},
    {settingsOf(1e-9, 1e-9, 1.0), "detectSoma: structuring elements of radii"},
    {settingsOf(0.2, 0.2, 1e-300), "detectSoma: structuring elements of radii"},
    {settingsOf(0.2, 0.2, 1.0, 2.6, kNaN), "detectSoma: dendrite threshold is NaN"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Both outputs start with two rows, so clearing them before the settings are checked would
    // show in the row counts.
    ZPunctum::Locations A = ZPunctum::Locations::Constant(2, 3, 7), B = A;
    KelpAlgorithmBaseWithProgressReporter owner;
    EXPECT_THAT(messageOf([&] { detail::detectSoma(img, cases[i].s, A, B, owner, 1.0); }), HasSubstr(cases[i].message));
    // Nothing is replaced.
    EXPECT_EQ(A.rows(), 2);
    EXPECT_EQ(B.rows(), 2);
  }
  // The settings are valid here, so the 16-bit voxel type alone causes the refusal.
  KelpAlgorithmBaseWithProgressReporter owner;
  ZPunctum::Locations A, B;
  EXPECT_THAT(messageOf([&] {
                detail::detectSoma(Kelp(infoOf<std::uint16_t>(4, 4, 1, 1, 1)), settingsOf(1, 1, 1), A, B, owner, 1);
              }),
              HasSubstr("wrap img"));
}

TEST(SomaDetection, ThresholdIsTruncatedAndComparedAsANumber)
{
  Kelp img(infoOf<std::uint8_t>(6, 5, 4, 1, 1));
  for (std::uint64_t i = 0; i < 6 * 5 * 4; ++i)
    img.typedData<std::uint8_t>(0)[i] = static_cast<std::uint8_t>(i % 256 == 7 ? 255 : i);
  // Above 255 nothing is bright; 255.9 keeps the voxels of 255; below 0 every voxel is bright and,
  // the mask filling the image, A and B are every voxel in raster order.
  EXPECT_EQ(detect(img, settingsOf(1, 1, 1, 0.5, 300.0)).B.rows(), 0);
  // Narrowed to 8 bits, 256 would become 0 and 300 would become 44, and many voxels would wrongly
  // count as bright.
  EXPECT_EQ(detect(img, settingsOf(1, 1, 1, 0.5, 256.0)).B.rows(), 0);
  const Result all = detect(img, settingsOf(1, 1, 1, 0.5, -5.0));
  ASSERT_EQ(all.A.rows(), 6 * 5 * 4);
  for (Eigen::Index i = 0; i < all.A.rows(); ++i) {
    ASSERT_EQ(all.A(i, 0), i % 6);
    ASSERT_EQ(all.A(i, 1), (i / 6) % 5);
    ASSERT_EQ(all.A(i, 2), i / 30);
  }
  EXPECT_EQ(all.B, all.A);
  // Voxel 7 alone reaches 255.9 -> 255 and survives an opening by one voxel.
  const Result one = detect(img, settingsOf(1, 1, 1, 0.5, 255.9));
  // Voxel 7 lies at (1, 1, 0). Growing by one voxel gives 3 columns and 3 rows, but only planes 0
  // and 1, because plane -1 is outside the image. Rounding the threshold to 256 instead of
  // truncating it would leave nothing.
  EXPECT_EQ(one.A.rows(), 3 * 3 * 2);
}

TEST(SomaDetection, TubeRadiusDecidesWhetherALineSurvives)
{
  Kelp img(infoOf<std::uint8_t>(32, 32, 3, 1, 1));
  for (std::uint64_t x = 4; x < 28; ++x)
    img.typedData<std::uint8_t>(0)[(1 * 32 + 16) * 32 + x] = 200;
  // Below one voxel E is a single voxel, the opening keeps the line and G1 (3 x 3 x 3) grows it to
  // x 3..28, y 15..17, z 0..2; G2 (5 x 5 x 3) to x 2..29, y 14..18.
  const Result thin = detect(img, settingsOf(0.2, 0.2, 1.0, 0.1));
  // The line covers x 4 to 27, 24 voxels, and gains one at each end for A and two for B.
  EXPECT_EQ(thin.A.rows(), 26 * 3 * 3);
  EXPECT_EQ(thin.B.rows(), 28 * 5 * 3);
  EXPECT_EQ(thin.A(0, 0), 3);
  EXPECT_EQ(thin.A(0, 1), 15);
  EXPECT_EQ(thin.A(0, 2), 0);
  // A disc of radius 13 needs 27 rows, and the line has one, so the opening removes it and nothing
  // is left to grow.
  const Result wide = detect(img, settingsOf(0.2, 0.2, 1.0, 2.6));
  EXPECT_EQ(wide.A.rows(), 0);
  EXPECT_EQ(wide.B.rows(), 0);
}

TEST(SomaDetection, AllProcessorsGiveTheVoxelsOfOne)
{
  // Half-sizes (2, 2, 3) reach across the blocks of 12 planes and 64 rows.
  const Kelp img = dendriteImage(70, 150, 23, 7);
  const Result serial = detect(img, settingsOf(0.2, 0.2, 0.5, 1.0, 120.0, false));
  const Result parallel = detect(img, settingsOf(0.2, 0.2, 0.5, 1.0, 120.0, true));
  // Without this, two empty results would pass the comparisons.
  ASSERT_GT(serial.A.rows(), 100);
  EXPECT_EQ(parallel.A, serial.A);
  EXPECT_EQ(parallel.B, serial.B);
  const auto a = rowsOf(serial.A), b = rowsOf(serial.B);
  // Orders by z, then y, then x, the order in which the rows are produced. std::includes needs
  // both lists sorted by this same comparator, and in a sorted list equal neighbours are the only
  // possible duplicates.
  const auto raster = [](const std::array<std::int32_t, 3>& p, const std::array<std::int32_t, 3>& q) {
    return std::array{p[2], p[1], p[0]} < std::array{q[2], q[1], q[0]};
  };
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end(), raster));
  EXPECT_TRUE(std::adjacent_find(a.begin(), a.end()) == a.end());
  EXPECT_TRUE(std::includes(b.begin(), b.end(), a.begin(), a.end(), raster));
  EXPECT_GT(b.size(), a.size());
}

TEST(SomaDetection, ReportsItsWeightAndStopsWhenCancelled)
{
  const Kelp img = dendriteImage(40, 40, 40, 3);
  {
    KelpAlgorithmBaseWithProgressReporter owner;
    test::ProgressLog log(owner);
    ZPunctum::Locations A, B;
    // Run in parallel on purpose: the reported fractions must still never go back, and must end at
    // the weight passed in, not at 1.
    detail::detectSoma(img, settingsOf(0.5, 0.5, 1.0, 1.0, 120.0, true), A, B, owner, 0.45);
    ASSERT_FALSE(log.fractions.empty());
    EXPECT_TRUE(std::is_sorted(log.fractions.begin(), log.fractions.end()));
    EXPECT_NEAR(log.fractions.back(), 0.45, 1e-6);
  }
  // Stopped within the opening (past the threshold's 0.2): the next plane's progress aborts it.
  std::stop_source source;
  KelpAlgorithmBaseWithProgressReporter owner;
  owner.setCancellationToken(source.get_token());
  test::ProgressLog log(owner);
  // Connected without a receiver object, the lambda runs directly in the thread that emits. With
  // multithreading off and a weight of 1.0, the stop is therefore requested inside the detection
  // loop at a known fraction.
  QObject::connect(&owner, qOverload<double, void*>(&KelpAlgorithmBaseWithProgressReporter::progressChanged),
                   [&](double x, void*) {
                     if (x > 0.3)
                       source.request_stop();
                   });
  ZPunctum::Locations A, B;
  EXPECT_THROW(detail::detectSoma(img, settingsOf(0.5, 0.5, 1.0, 1.0, 120.0, false), A, B, owner, 1.0),
               itk::ProcessAborted);
  // Work past the abort would push the last fraction higher, and the outputs stay untouched
  // because the run never completed.
  EXPECT_LT(log.fractions.back(), 0.7);
  EXPECT_EQ(A.rows(), 0);
}

}  // namespace
}  // namespace vorn
