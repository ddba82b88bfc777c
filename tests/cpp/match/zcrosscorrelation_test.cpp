/*
 * Holds cross-correlation maps, and the helpers around them, to values worked out independently:
 * rows done by hand, plain loops, or the brute-force Pearson sums of referenceMaps. Correlation
 * map entry (x, y, z) stands for the moving image shifted by (x - (wM - 1), y - (hM - 1), z - (dM
 * - 1)), so a map has fixed + moving - 1 entries along an axis, x running fastest. Seeded values
 * become images through imageFromValues, the tested function fills the maps, and voxelsOf reads
 * them back for comparison. The normXCorr family empties its two input images on success and
 * leaves them alone when it rejects them, so tests prepare fresh images for each such call.
 * xCorrPart, xCorrFFT and getNCCOfOffset work on const images, which can be reused.
 */
#include "img/match/zcrosscorrelation.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zsimdlevel.h"
#include "img/core/zexception.h"
#include "img/transform/zfft.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::imageFromValues;
using test::infoOf;
using test::messageOf;
using test::voxelsOf;

// The first number of a pair is the requested length, the second the expected transform length.
class NextFftSize : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>>
{};

TEST_P(NextFftSize, IsTheSmallestFiveSmoothSizeNotBelow)
{
  EXPECT_EQ(nextFftSize(GetParam().first), GetParam().second);
}

// A length that is already a product of 2s, 3s and 5s comes back unchanged, as 1000 does. Others
// move up to the next such product: 121 = 11 * 11 goes to 125 = 5 * 5 * 5, and 1025, just past
// 1024, has to go as far as 1080 = 8 * 27 * 5.
INSTANTIATE_TEST_SUITE_P(
  Rows, NextFftSize,
  ::testing::Values(std::pair<std::size_t, std::size_t>{1, 1}, std::pair<std::size_t, std::size_t>{2, 2},
                    std::pair<std::size_t, std::size_t>{7, 8}, std::pair<std::size_t, std::size_t>{11, 12},
                    std::pair<std::size_t, std::size_t>{13, 15}, std::pair<std::size_t, std::size_t>{97, 100},
                    std::pair<std::size_t, std::size_t>{121, 125}, std::pair<std::size_t, std::size_t>{1000, 1000},
                    std::pair<std::size_t, std::size_t>{1025, 1080}, std::pair<std::size_t, std::size_t>{4097, 4320}));

// The first argument is divided by the square root of the second and the quotient limited to -1 ..
// 1. A root that is not above the threshold gives 0 instead of a division, and so do a negative or
// NaN second argument, which have no usable root.
TEST(ClampedCorrelation, Rows)
{
  EXPECT_EQ(clampedCorrelation(3.0, 4.0), 1.0);  // 1.5 limited
  EXPECT_EQ(clampedCorrelation(-3.0, 4.0), -1.0);
  EXPECT_EQ(clampedCorrelation(1.0, 4.0), 0.5);
  EXPECT_EQ(clampedCorrelation(1.0, 1e-16), 0.0);  // root 1e-8 is not above the threshold
  EXPECT_EQ(clampedCorrelation(1.0, -1.0), 0.0);
  EXPECT_EQ(clampedCorrelation(1.0, test::kNaN), 0.0);
}

// The Pearson correlation of every offset by direct two-pass sums over its overlap, and the
// overlap counts: the reference the maps are held to.
struct ReferenceMaps
{
  // Both are in map order, z outermost and x innermost, so one index addresses the same offset in
  // either vector and in a computed map.
  std::vector<double> ncc, counts;
};

ReferenceMaps referenceMaps(const std::vector<double>& f, std::int64_t wF, std::int64_t hF, std::int64_t dF,
                            const std::vector<double>& m, std::int64_t wM, std::int64_t hM, std::int64_t dM)
{
  ReferenceMaps r;
  // The offsets start where the last moving voxel meets the first fixed one and end where the
  // first moving voxel meets the last fixed one. At least one voxel therefore overlaps at each
  // offset, and the divisions by a.size() below never see zero.
  for (std::int64_t oz = 1 - dM; oz < dF; ++oz)
    for (std::int64_t oy = 1 - hM; oy < hF; ++oy)
      for (std::int64_t ox = 1 - wM; ox < wF; ++ox) {
        std::vector<double> a, b;
        for (std::int64_t z = 0; z < dM; ++z)
          for (std::int64_t y = 0; y < hM; ++y)
            for (std::int64_t x = 0; x < wM; ++x) {
              const std::int64_t fx = x + ox, fy = y + oy, fz = z + oz;
              // Moving voxels that fall outside the fixed image are dropped from both lists, so
              // a[i] and b[i] stay a pair at the same place.
              if (fx < 0 || fy < 0 || fz < 0 || fx >= wF || fy >= hF || fz >= dF)
                continue;
              a.push_back(f[(fz * hF + fy) * wF + fx]);
              b.push_back(m[(z * hM + y) * wM + x]);
            }
        // The means cover just the overlap, not the whole images, so they have to be taken anew
        // for each offset before the deviations from them can be summed.
        double ma = 0, mb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
          ma += a[i];
          mb += b[i];
        }
        ma /= static_cast<double>(a.size());
        mb /= static_cast<double>(a.size());
        double cov = 0, va = 0, vb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
          cov += (a[i] - ma) * (b[i] - mb);
          va += (a[i] - ma) * (a[i] - ma);
          vb += (b[i] - mb) * (b[i] - mb);
        }
        // The same 1e-8 limit as in the clampedCorrelation rows: an overlap without variance, such
        // as a single voxel, counts as correlation 0 rather than 0 / 0.
        r.ncc.push_back(std::sqrt(va * vb) > 1e-8 ? cov / std::sqrt(va * vb) : 0.0);
        r.counts.push_back(static_cast<double>(a.size()));
      }
  return r;
}

// Whole numbers from 0 to range - 1, the same for a given seed on every platform: the standard
// fixes the output of mt19937, but not that of its distributions, so the raw output is reduced by
// modulo. Callers choose a range that fits the voxel type, such as 200 for uint8, so storing the
// values loses nothing.
std::vector<double> randomValues(std::size_t n, unsigned seed, int range)
{
  std::mt19937 gen(seed);
  std::vector<double> v(n);
  for (auto& x : v)
    x = static_cast<double>(static_cast<int>(gen() % static_cast<unsigned>(range)));
  return v;
}

struct MapCase
{
  const char* name;
  // Sizes in x, y, z order; a depth of 1 makes a 2-D image.
  std::array<std::uint64_t, 3> fixed, moving;
};

class NormXCorrMaps : public ::testing::TestWithParam<MapCase>
{};

// Both forms against direct sums, on 2-D and 3-D pairs of different voxel types and of a moving
// image larger than the fixed one on some axes.
TEST_P(NormXCorrMaps, EqualDirectPearsonSums)
{
  const auto& [name, fe, me] = GetParam();
  const auto fv = randomValues(fe[0] * fe[1] * fe[2], 1, 200);
  const auto mv = randomValues(me[0] * me[1] * me[2], 2, 60);
  const auto ref = referenceMaps(fv, fe[0], fe[1], fe[2], mv, me[0], me[1], me[2]);
  // The last two arguments are the numbers of channels and time points, both of which must be 1
  // for these functions.
  const KelpInfo fi = infoOf<std::uint8_t>(fe[0], fe[1], fe[2], 1, 1);
  const KelpInfo mi = infoOf<std::int16_t>(me[0], me[1], me[2], 1, 1);

  Kelp fixed = imageFromValues(fi, fv), moving = imageFromValues(mi, mv), ncc, counts;
  normXCorr(fixed, moving, ncc, counts);
  // The inputs are consumed, so the later calls in this test start from newly built images.
  EXPECT_TRUE(fixed.isEmpty() && moving.isEmpty());
  ASSERT_EQ(ncc.info().width, fe[0] + me[0] - 1);
  ASSERT_EQ(ncc.info().height, fe[1] + me[1] - 1);
  ASSERT_EQ(ncc.info().depth, fe[2] + me[2] - 1);
  // Counts are whole numbers that a double holds exactly, so they are compared without a
  // tolerance, even where the correlation itself is not checked.
  EXPECT_EQ(voxelsOf<double>(counts), ref.counts);
  const auto full = voxelsOf<double>(ncc);
  for (std::size_t i = 0; i < full.size(); ++i)
    if (ref.counts[i] >= 16) {  // tiny overlaps depend on the rounding of the running sums
      ASSERT_NEAR(full[i], ref.ncc[i], 1e-9) << "map index " << i;
    }

  // The whole map as one box: direct sums, equal up to rounding, counts exactly.
  Kelp fixed2 = imageFromValues(fi, fv), moving2 = imageFromValues(mi, mv), part, partCounts;
  normXCorrPart(fixed2, moving2, 0, ncc.info().width, 0, ncc.info().height, 0, ncc.info().depth, part, partCounts);
  EXPECT_TRUE(fixed2.isEmpty() && moving2.isEmpty());
  EXPECT_EQ(voxelsOf<double>(partCounts), ref.counts);
  const auto box = voxelsOf<double>(part);
  for (std::size_t i = 0; i < box.size(); ++i)
    if (ref.counts[i] >= 16) {
      ASSERT_NEAR(box[i], ref.ncc[i], 1e-9) << "map index " << i;
    }

  // A box inside the map through the FFT (its own map, every entry written), and one of the far
  // corner: the map's entries there.
  const std::size_t mw = fe[0] + me[0] - 1, mh = fe[1] + me[1] - 1, md = fe[2] + me[2] - 1;
  // Returns a half-open range on an axis of n map entries: all but the first and last entry when
  // low, otherwise the upper half. An axis shorter than 3 is taken whole, since trimming both ends
  // would leave nothing. For "plane" the map is 31 x 27 x 1, so the inner box is 1..30, 1..26,
  // 0..1 and the far corner 15..31, 13..27, 0..1.
  const auto inner = [](std::size_t n, bool low) -> std::array<std::size_t, 2> {
    if (n < 3)
      return {0, n};
    return low ? std::array<std::size_t, 2>{1, n - 1} : std::array<std::size_t, 2>{n / 2, n};
  };
  for (const bool low : {true, false}) {
    SCOPED_TRACE(low ? "inner box" : "far corner");
    const auto bx = inner(mw, low), by = inner(mh, low), bz = inner(md, low);
    Kelp fixed3 = imageFromValues(fi, fv), moving3 = imageFromValues(mi, mv), sub, subCounts;
    normXCorrBox(fixed3, moving3, bx[0], bx[1], by[0], by[1], bz[0], bz[1], sub, subCounts, ZFftOptions{});
    // Checked first because the loops below read through raw pointers and rely on the box having
    // exactly this many entries.
    ASSERT_EQ(sub.info().width * sub.info().height * sub.info().depth,
              (bx[1] - bx[0]) * (by[1] - by[0]) * (bz[1] - bz[0]));
    const double* v = sub.typedData<double>(0);
    const double* n = subCounts.typedData<double>(0);
    // e walks the box without gaps, while i is the position of the same offset in the full map,
    // whose row and slice strides are mw and mw * mh.
    for (std::size_t z = bz[0], e = 0; z < bz[1]; ++z)
      for (std::size_t y = by[0]; y < by[1]; ++y)
        for (std::size_t x = bx[0]; x < bx[1]; ++x, ++e) {
          const std::size_t i = (z * mh + y) * mw + x;
          ASSERT_EQ(n[e], ref.counts[i]) << "map index " << i;
          if (ref.counts[i] >= 16) {
            ASSERT_NEAR(v[e], ref.ncc[i], 1e-9) << "map index " << i;
          }
        }
  }
}

// "movingWider" has a moving image wider in x but smaller in y, so no single image contains the
// other. "line" pairs equal lengths, giving 79 offsets of which just the middle one, index 39,
// overlaps fully.
INSTANTIATE_TEST_SUITE_P(Shapes, NormXCorrMaps,
                         ::testing::Values(MapCase{"plane", {23, 17, 1}, {9, 11, 1}},
                                           MapCase{"volume", {9, 8, 7}, {5, 6, 4}},
                                           MapCase{"movingWider", {6, 20, 3}, {14, 5, 3}},
                                           MapCase{"line", {40, 1, 1}, {40, 1, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stitching driver gives the FFTs of a few pairs the idle threads: the maps, and so the offsets
// chosen from them, are the same bit for bit on one thread and on many, with either engine.
TEST(NormXCorr, MapsAreTheSameOnOneThreadAndOnMany)
{
  // The full map is 89 x 57 x 19; the box requested below cuts it to 50 columns and keeps all rows
  // and slices.
  const KelpInfo fi = infoOf<std::uint16_t>(61, 37, 13, 1, 1);
  const KelpInfo mi = infoOf<std::uint16_t>(29, 21, 7, 1, 1);
  const auto fv = randomValues(fi.width * fi.height * fi.depth, 7, 60000);
  const auto mv = randomValues(mi.width * mi.height * mi.depth, 8, 60000);
  for (const bool vendor : {true, false}) {
    SCOPED_TRACE(vendor ? "vendor engine" : "fallback engine");
    std::vector<double> maps[2];
    for (const std::uint32_t threads : {1u, 0u}) {
      Kelp fixed = imageFromValues(fi, fv), moving = imageFromValues(mi, mv), ncc, counts;
      normXCorrBox(fixed, moving, 20, 70, 0, 57, 0, 19, ncc, counts, ZFftOptions{threads, vendor});
      // One thread fills slot 0; a thread count of 0, the many-threads run, fills slot 1.
      maps[threads == 0] = voxelsOf<double>(ncc);
    }
    ASSERT_EQ(maps[0].size(), 50u * 57 * 19);
    EXPECT_TRUE(maps[0] == maps[1]);
  }
}

TEST(NormXCorr, TenAgainstFourHasThirteenOffsets)
{
  Kelp fixed = imageFromValues(infoOf<float>(10, 1, 1, 1, 1), std::vector<int>{1, 4, 2, 8, 5, 7, 1, 3, 9, 2});
  Kelp moving = imageFromValues(infoOf<float>(4, 1, 1, 1, 1), std::vector<int>{2, 8, 5, 7});
  Kelp ncc, counts;
  normXCorr(fixed, moving, ncc, counts);
  // The overlap grows from 1 to 3 voxels, stays at 4 for the seven offsets where the moving image
  // lies wholly inside, and shrinks again: 3 + 7 + 3 = 13 entries.
  EXPECT_EQ(voxelsOf<double>(counts), (std::vector<double>{1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 3, 2, 1}));
  ASSERT_EQ(ncc.info().width, 13u);
  // Offset 2 puts the moving image on fixed voxels 2..5, its own values: map index 2 + 3.
  EXPECT_NEAR(ncc.typedData<double>(0)[5], 1.0, 1e-12);
  // Being near 1 is not enough: rounding must not carry a perfect match above 1, so the limit is
  // tested separately and without a tolerance.
  EXPECT_LE(ncc.typedData<double>(0)[5], 1.0);
  EXPECT_TRUE(counts.isType<double>());
}

TEST(NormXCorr, IdenticalNegatedAndConstantImages)
{
  const auto v = randomValues(8 * 6, 5, 1000);
  std::vector<double> negated(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    negated[i] = -v[i];
  const KelpInfo info = infoOf<double>(8, 6, 1, 1, 1);
  // The map is 8 + 8 - 1 = 15 wide, so the entry for no shift is 7 + 5 * 15 = 82, where all 48
  // voxels overlap.
  const std::size_t zero = 7 + 5 * 15;  // voxel (wM - 1, hM - 1)
  {
    Kelp f = imageFromValues(info, v), m = imageFromValues(info, v), ncc, counts;
    normXCorr(f, m, ncc, counts);
    EXPECT_NEAR(ncc.typedData<double>(0)[zero], 1.0, 1e-12);
    EXPECT_EQ(counts.typedData<double>(0)[zero], 48.0);
  }
  {
    Kelp f = imageFromValues(info, v), m = imageFromValues(info, negated), ncc, counts;
    normXCorr(f, m, ncc, counts);
    EXPECT_NEAR(ncc.typedData<double>(0)[zero], -1.0, 1e-12);
  }
  {
    // A constant image has no variance over any overlap, so the whole map must be exactly 0, not
    // rounding noise divided by a tiny root.
    Kelp f = imageFromValues(infoOf<std::uint8_t>(8, 6, 1, 1, 1), std::vector<int>(48, 7));
    Kelp m = imageFromValues(info, v), ncc, counts;
    normXCorr(f, m, ncc, counts);
    for (const double x : voxelsOf<double>(ncc))
      ASSERT_EQ(x, 0.0);
  }
  {
    // The smallest input gives a map of one entry: one overlapping voxel, which cannot vary and so
    // has correlation 0. The voxel types differ in sign and width as well.
    Kelp f = imageFromValues(infoOf<std::uint16_t>(1, 1, 1, 1, 1), std::vector<int>{3});
    Kelp m = imageFromValues(infoOf<std::int8_t>(1, 1, 1, 1, 1), std::vector<int>{-3});
    Kelp ncc, counts;
    normXCorr(f, m, ncc, counts);
    EXPECT_EQ(voxelsOf<double>(ncc), std::vector<double>{0.0});
    EXPECT_EQ(voxelsOf<double>(counts), std::vector<double>{1.0});
  }
}

// Views and wrapped memory are consumed as arguments, and what they borrow keeps its voxels.
TEST(NormXCorr, BorrowedMemoryIsNeverWritten)
{
  const auto v = randomValues(2 * 12 * 10, 9, 255);
  // Two channels, so that the view of channel 1 below borrows part of a larger block and a stray
  // write into the other channel would show too.
  const Kelp source = imageFromValues(infoOf<float>(12, 10, 1, 2, 1), v);
  std::vector<double> wrapped(30);
  for (std::size_t i = 0; i < wrapped.size(); ++i)
    wrapped[i] = static_cast<double>(i % 7);
  const std::vector<double> wrappedBefore = wrapped;
  for (const bool part : {false, true}) {
    Kelp fixed = source.view(1, 0);
    Kelp moving;
    // These voxels are already doubles, the type of the maps, so computing in place in the
    // consumed argument would change the caller's array and be caught here.
    moving.wrapDoubleData(wrapped.data(), 6, 5, 1);
    Kelp ncc, counts;
    if (part)
      normXCorrPart(fixed, moving, 2, 9, 1, 12, 0, 1, ncc, counts);
    else
      normXCorr(fixed, moving, ncc, counts);
    EXPECT_TRUE(fixed.isEmpty() && moving.isEmpty());
    // The whole source is compared after the view was consumed: emptying the view must neither
    // release nor alter what it pointed at.
    EXPECT_EQ(voxelsOf<float>(source), std::vector<float>(v.begin(), v.end()));
    EXPECT_EQ(wrapped, wrappedBefore);
  }
}

TEST(NormXCorrPart, BoxOfTheFullMap)
{
  const auto fv = randomValues(30 * 20, 11, 500);
  const auto mv = randomValues(12 * 9, 12, 500);
  const KelpInfo fi = infoOf<std::uint16_t>(30, 20, 1, 1, 1), mi = infoOf<std::int32_t>(12, 9, 1, 1, 1);
  Kelp f = imageFromValues(fi, fv), m = imageFromValues(mi, mv), ncc, counts;
  normXCorr(f, m, ncc, counts);
  Kelp f2 = imageFromValues(fi, fv), m2 = imageFromValues(mi, mv), part, partCounts;
  // The ends are exclusive. The map is 41 x 28, so this box reaches the last column but leaves out
  // rows at the top and bottom.
  const std::size_t x0 = 5, x1 = 41, y0 = 3, y1 = 11;  // x1 = wF + wM - 1, the last valid end
  normXCorrPart(f2, m2, x0, x1, y0, y1, 0, 1, part, partCounts);
  ASSERT_EQ(part.info().width, x1 - x0);
  ASSERT_EQ(part.info().height, y1 - y0);
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = x0; x < x1; ++x) {
      // i counts within the box, whose rows are 36 entries long; j finds the same offset in the
      // full map, whose rows are 41 long.
      const std::size_t i = (y - y0) * (x1 - x0) + (x - x0), j = y * 41 + x;
      ASSERT_EQ(partCounts.typedData<double>(0)[i], counts.typedData<double>(0)[j]);
      // No entry is skipped for a small overlap here. The smallest one, at map position (40, 3),
      // is 1 column by 4 rows.
      ASSERT_NEAR(part.typedData<double>(0)[i], ncc.typedData<double>(0)[j], 1e-9);
    }
}

TEST(XCorrPart, DirectSumsOfTheBox)
{
  // The images are const and serve two calls. The second box, 2..4, must return entries 2 and 3 of
  // the full row, which ties box coordinates to map indices rather than to offsets.
  const Kelp fixed = imageFromValues(infoOf<std::uint8_t>(4, 1, 1, 1, 1), std::vector<int>{1, 2, 3, 4});
  const Kelp moving = imageFromValues(infoOf<std::int64_t>(2, 1, 1, 1, 1), std::vector<int>{10, -1});
  // Offsets -1 .. 3: 1*-1, 1*10 + 2*-1, 2*10 + 3*-1, 3*10 + 4*-1, 4*10.
  EXPECT_EQ(voxelsOf<double>(xCorrPart(fixed, moving, 0, 5, 0, 1, 0, 1)), (std::vector<double>{-1, 8, 17, 26, 40}));
  EXPECT_EQ(voxelsOf<double>(xCorrPart(fixed, moving, 2, 4, 0, 1, 0, 1)), (std::vector<double>{17, 26}));
}

TEST(CrossCorrelationInput, MessagesNameTheOperationAndChangeNothing)
{
  const Kelp good = imageFromValues(infoOf<float>(4, 3, 1, 1, 1), std::vector<int>(12, 1));
  const Kelp twoChannels = imageFromValues(infoOf<float>(4, 3, 1, 2, 1), std::vector<int>(24, 1));
  const Kelp twoTimes = imageFromValues(infoOf<float>(4, 3, 1, 1, 2), std::vector<int>(24, 1));
  // The null pointer stands for an empty image, which is refused with the same message. It needs
  // the cast because the element type of a braced list is deduced only when all its elements have
  // the same type.
  for (const Kelp* bad : {&twoChannels, &twoTimes, static_cast<const Kelp*>(nullptr)}) {
    const Kelp badImg = bad ? *bad : Kelp();
    const auto text = [&](const char* op) {
      return fmt::format("{} input img dimension is not supported: fixed img <{}>, moving img <{}>", op, good.info(),
                         badImg.info());
    };
    EXPECT_EQ(messageOf([&] { xCorrFFT(good, badImg); }), text("xCorrFFT"));
    EXPECT_EQ(messageOf([&] { xCorrPart(good, badImg, 0, 1, 0, 1, 0, 1); }), text("xCorrPart"));
    EXPECT_EQ(messageOf([&] { getNCCOfOffset(good, badImg, ZVoxelCoordinate()); }), text("getNCCOfOffset"));
    // The maps start out filled, so that a call which reset its outputs before checking its inputs
    // would be noticed.
    Kelp f = good, m = badImg, ncc = good, counts = good;
    EXPECT_EQ(messageOf([&] { normXCorr(f, m, ncc, counts); }), text("normXCorr"));
    EXPECT_EQ(messageOf([&] { normXCorrPart(f, m, 0, 1, 0, 1, 0, 1, ncc, counts); }), text("normXCorrPart"));
    EXPECT_EQ(f.info(), good.info());
    EXPECT_EQ(m.info(), badImg.info());
    EXPECT_EQ(ncc.info(), good.info());
  }
}

TEST(CrossCorrelationInput, InvalidBoxes)
{
  // The map of these sizes is 5 x 4 x 1, which makes 0:5, 0:4, 0:1 the largest valid box. An end
  // of 6 is past the map, and 3:3 is refused because it is empty.
  const Kelp fixed = imageFromValues(infoOf<float>(4, 3, 1, 1, 1), std::vector<int>(12, 1));
  const Kelp moving = imageFromValues(infoOf<float>(2, 2, 1, 1, 1), std::vector<int>(4, 1));
  const auto text = [&](const char* op, int x0, int x1) {
    return fmt::format("{}: invalid part ({}:{},0:4,0:1) of fixedImg <{}> and movingImg <{}>", op, x0, x1, fixed.info(),
                       moving.info());
  };
  EXPECT_NO_THROW(xCorrPart(fixed, moving, 0, 5, 0, 4, 0, 1));
  EXPECT_EQ(messageOf([&] { xCorrPart(fixed, moving, 0, 6, 0, 4, 0, 1); }), text("xCorrPart", 0, 6));
  EXPECT_EQ(messageOf([&] { xCorrPart(fixed, moving, 3, 3, 0, 4, 0, 1); }), text("xCorrPart", 3, 3));
  Kelp f = fixed, m = moving, ncc, counts;
  EXPECT_EQ(messageOf([&] { normXCorrPart(f, m, 0, 6, 0, 4, 0, 1, ncc, counts); }), text("normXCorrPart", 0, 6));
  // The box is checked before the inputs are consumed, so a caller can still use the images after
  // a refusal.
  EXPECT_FALSE(f.isEmpty());
  EXPECT_FALSE(m.isEmpty());
}

TEST(CropOverlapRegion, PartsOfBothImages)
{
  const Kelp img1 = imageFromValues(infoOf<int>(10, 1, 1, 1, 1), std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const Kelp img2 = imageFromValues(infoOf<int>(4, 1, 1, 1, 1), std::vector<int>{20, 21, 22, 23});
  Kelp p1, p2;
  // Voxel i of img2 lies on voxel i - 2 of img1, so img2's voxels 2 and 3 cover img1's voxels 0
  // and 1. Both parts have the size of the overlap.
  cropOverlapRegion(img1, img2, ZVoxelCoordinate(-2, 0, 0, 0, 0), p1, p2);
  EXPECT_EQ(voxelsOf<int>(p1), (std::vector<int>{0, 1}));
  EXPECT_EQ(voxelsOf<int>(p2), (std::vector<int>{22, 23}));
  // 10 is img1's width and -4 is minus img2's width, the first shifts in either direction without
  // a common voxel. The other two shift the single channel or time point away, which also leaves
  // no overlap.
  for (const ZVoxelCoordinate& o : {ZVoxelCoordinate(10, 0, 0, 0, 0), ZVoxelCoordinate(-4, 0, 0, 0, 0),
                                    ZVoxelCoordinate(0, 0, 0, 1, 0), ZVoxelCoordinate(0, 0, 0, 0, -1)})
    EXPECT_EQ(messageOf([&] { cropOverlapRegion(img1, img2, o, p1, p2); }),
              fmt::format("Trying to crop overlap region of non-overlap img1 <{}> and img2 <{}> with offset: {}",
                          img1.info(), img2.info(), o));
}

TEST(GetNCCOfOffset, PearsonOverTheOverlap)
{
  const auto v = randomValues(12 * 8, 21, 200);
  const Kelp a = imageFromValues(infoOf<std::uint16_t>(12, 8, 1, 1, 1), v);
  const Kelp b = imageFromValues(infoOf<std::uint16_t>(12, 8, 1, 1, 1), v);
  const Kelp a8 = imageFromValues(infoOf<std::uint8_t>(12, 8, 1, 1, 1), v);
  EXPECT_NEAR(getNCCOfOffset(a, b, ZVoxelCoordinate()), 1.0, 1e-12);
  EXPECT_NEAR(getNCCOfOffset(a8, b, ZVoxelCoordinate()), 1.0, 1e-12);
  // Against the direct reference at a shifted offset (mixed types go through doubles).
  const auto ref = referenceMaps(v, 12, 8, 1, v, 12, 8, 1);
  // Row 2 + 7 = 9 and column -3 + 11 = 8 of a map 23 wide, so index 9 * 23 + 8 = 215.
  const std::size_t index = (2 + 7) * 23 + (-3 + 11);  // offset (-3, 2)
  EXPECT_NEAR(getNCCOfOffset(a8, b, ZVoxelCoordinate(-3, 2, 0, 0, 0)), ref.ncc[index], 1e-12);
  // A constant overlap gives -0.0.
  const Kelp flat = imageFromValues(infoOf<std::uint16_t>(12, 8, 1, 1, 1), std::vector<int>(96, 4));
  const double zero = getNCCOfOffset(flat, b, ZVoxelCoordinate(1, 1, 0, 0, 0));
  // This comparison also holds for -0.0, since the two zeros are equal; the sign needs the signbit
  // check that follows.
  EXPECT_EQ(zero, 0.0);
  EXPECT_TRUE(std::signbit(zero));
  for (const ZVoxelCoordinate& o : {ZVoxelCoordinate(12, 0, 0, 0, 0), ZVoxelCoordinate(-12, 0, 0, 0, 0),
                                    ZVoxelCoordinate(0, 0, 0, 1, 0), ZVoxelCoordinate(0, 0, 0, 0, 1)})
    EXPECT_EQ(messageOf([&] { getNCCOfOffset(a, b, o); }),
              fmt::format("Trying to crop overlap region of non-overlap img1 <{}> and img2 <{}> with offset: {}",
                          a.info(), b.info(), o));
}

// The moving image is not mirrored. The first row, {1, 2, 3} with {1, -1}, gives 1, 2 - 1, 3 - 2,
// -3, whereas the correlation that xCorrPart computes would give -1, -1, -1, 3. Code that needs a
// correlation from this function has to allow for that.
TEST(XCorrFFT, IsTheFullLinearConvolution)
{
  const Kelp f = imageFromValues(infoOf<std::uint8_t>(3, 2, 1, 1, 1), std::vector<int>{1, 2, 3, 4, 5, 6});
  const Kelp m = imageFromValues(infoOf<float>(2, 1, 1, 1, 1), std::vector<int>{1, -1});
  const Kelp c = xCorrFFT(f, m);
  ASSERT_EQ(c.info().width, 4u);
  ASSERT_EQ(c.info().height, 2u);
  const std::vector<double> expected{1, 1, 1, -3, 4, 1, 1, -6};
  const auto got = voxelsOf<double>(c);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-12) << i;
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Two small images can ask for a map far beyond the machine's memory (a plane against a line
// along z): the maps are refused before anything is allocated or changed.
TEST(NormXCorr, MapsBeyondTheMachinesMemoryAreRefused)
{
  // The inputs take about 4 MB together, but the map would be 2000 x 2000 x 2000, which is 8e9
  // doubles or 64 GB, and normXCorr needs a second one for the counts.
  Kelp fixed(infoOf<std::uint8_t>(2000, 2000, 1, 1, 1));
  Kelp moving(infoOf<std::uint8_t>(1, 1, 2000, 1, 1));
  const KelpInfo fi = fixed.info(), mi = moving.info();
  Kelp ncc, counts;
  const std::string prefix = fmt::format("normXCorr: fixed img <{}> and moving img <{}> need ", fi, mi);
  // Just the start of the message is compared; what follows "need " is left open.
  EXPECT_EQ(messageOf([&] { normXCorr(fixed, moving, ncc, counts); }).substr(0, prefix.size()), prefix);
  EXPECT_EQ(fixed.info(), fi);
  EXPECT_EQ(moving.info(), mi);
  EXPECT_TRUE(ncc.isEmpty());
  EXPECT_THROW(xCorrFFT(fixed, moving), ZException);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Every sum runs in z, y, x order over its overlap: the same bits as a plain sequential loop, for
// offsets at the edges of the map (partial overlaps) and inside it.
// Every sum of the box takes its products in z, y, x order, bit for bit the sequential sum, on the
// baseline path and the AVX2 one, for whole maps and for boxes wider than one group of lanes and
// taller than one block of rows, cut anywhere.
TEST(XCorrPart, SumsInSequentialOrder)
{
  // Fractions are essential here: whole numbers of modest size add up exactly in any order and
  // would hide a reordered sum, while these round differently when the order changes.
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  const std::int64_t wF = 23, hF = 9, dF = 3, wM = 6, hM = 4, dM = 2;
  std::vector<double> fv(wF * hF * dF), mv(wM * hM * dM);
  for (auto& v : fv)
    v = dist(gen);
  for (auto& v : mv)
    v = dist(gen) * 1e3;
  const Kelp fixed = test::imageOf(infoOf<double>(wF, hF, dF, 1, 1), fv);
  const Kelp moving = test::imageOf(infoOf<double>(wM, hM, dM, 1, 1), mv);
  struct Box
  {
    std::size_t x0, x1, y0, y1, z0, z1;
  };
  // The whole 28 x 12 x 4 map, a box of 11 x 7 x 2 cut from its inside, and a single entry. That
  // entry is offset (15, 8, -1), where one row of 6 voxels overlaps.
  const Box boxes[] = {{0, wF + wM - 1, 0, hF + hM - 1, 0, dF + dM - 1}, {3, 14, 2, 9, 1, 3}, {20, 21, 11, 12, 0, 1}};
  for (const simd::Level level : {simd::Level::vector16, simd::Level::avx2}) {
    // A processor without this instruction set skips the level instead of failing.
    if (!simd::levelAvailable(level))
      continue;
    simd::setForcedLevel(level);
    for (const Box& b : boxes) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(level) << " box " << b.x0 << " " << b.y0);
      const auto sums = voxelsOf<double>(xCorrPart(fixed, moving, b.x0, b.x1, b.y0, b.y1, b.z0, b.z1));
      std::size_t i = 0;
      for (auto k = static_cast<std::int64_t>(b.z0); k < static_cast<std::int64_t>(b.z1); ++k)
        for (auto j = static_cast<std::int64_t>(b.y0); j < static_cast<std::int64_t>(b.y1); ++j)
          for (auto l = static_cast<std::int64_t>(b.x0); l < static_cast<std::int64_t>(b.x1); ++l, ++i) {
            const std::int64_t ox = l - (wM - 1), oy = j - (hM - 1), oz = k - (dM - 1);
            double s = 0.0;
            // The limits keep both indices inside their images, so no voxel needs a test of its
            // own. With oz = -1 and dM = 2, z starts at 1; with oy = 8 and hF = 9, y ends after
            // row 0.
            for (std::int64_t z = std::max<std::int64_t>(-oz, 0); z < std::min(dM, dF - oz); ++z)
              for (std::int64_t y = std::max<std::int64_t>(-oy, 0); y < std::min(hM, hF - oy); ++y)
                for (std::int64_t x = std::max<std::int64_t>(-ox, 0); x < std::min(wM, wF - ox); ++x)
                  s += fv[((z + oz) * hF + y + oy) * wF + x + ox] * mv[(z * hM + y) * wM + x];
            // Exact equality on purpose: a tolerance would accept sums added in another order.
            ASSERT_EQ(sums[i], s) << ox << " " << oy << " " << oz;
          }
    }
  }
  // The forced level stays in effect beyond this test's loops, so automatic choice is restored for
  // tests that run later in the same process.
  simd::setForcedLevel(simd::Level::automatic);
}

}  // namespace
}  // namespace vorn
