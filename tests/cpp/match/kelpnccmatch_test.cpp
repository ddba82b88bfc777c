#include "img/match/kelpnccmatch.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zlog.h"
#include "img/segment/kelpautothreshold.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::imageFromValues;
using test::infoOf;
using test::messageOf;
using test::voxelsOf;

Kelp noise(std::uint64_t w, std::uint64_t h, std::uint64_t c = 1, unsigned seed = 1)
{
  std::mt19937 gen(seed);
  std::vector<int> v(w * h * c);
  for (auto& x : v)
    x = static_cast<int>(gen() % 1000);
  return imageFromValues(infoOf<std::uint16_t>(w, h, 1, c, 1), v);
}

TEST(PositionHint, Texts)
{
  const std::pair<int, const char*> rows[] = {{0, "None"},
                                              {1, "Left"},
                                              {32, "Back"},
                                              {5, "Left | Up"},
                                              {63, "Left | Right | Up | Down | Front | Back"},
                                              {64, ""},
                                              {65, "Left"},
                                              {200, "Down"},
                                              {-1, "Left | Right | Up | Down | Front | Back"}};
  for (const auto& [value, text] : rows)
    EXPECT_EQ(positionHintToString(static_cast<PositionHint>(value)), text) << value;
  // The reflection table: the seven names, an unnamed text for the other values up to 128.
  EXPECT_EQ(enumName(static_cast<PositionHint>(42)), "PositionHint)0x2a");
  EXPECT_EQ(enumName(static_cast<PositionHint>(128)), "PositionHint)0x80");
  EXPECT_EQ(enumName(static_cast<PositionHint>(129)), "");
}

TEST(KelpNCCMatch, SettingsAndOptionsText)
{
  const Kelp a = noise(10, 10), b = noise(10, 10);
  KelpNCCMatch match(a, b, 0, 0);
  EXPECT_EQ(match.optionsToString(), "None");
  match.setPositionHint(PositionHint::Left | PositionHint::Right | PositionHint::Down);
  EXPECT_EQ(match.positionHint(), PositionHint::Down);
  match.setPositionHint(PositionHint::Up | PositionHint::Down);
  EXPECT_EQ(match.positionHint(), PositionHint::None);
  match.setPositionHint(PositionHint::Right);
  match.setMaxOverlapRate(0.15);
  EXPECT_EQ(match.optionsToString(), "Right, Max Overlap Rate 0.15");
  match.setMaxOverlapRate(1.0);
  EXPECT_EQ(match.optionsToString(), "Right");
  EXPECT_NO_THROW(match.setMaxOverlapRate(0.01));
  for (const double bad : {0.0099, 1.0001, test::kNaN})
    EXPECT_THROW(match.setMaxOverlapRate(bad), ZException);
  EXPECT_EQ(match.maxOverlapRate(), 0.01);
}

struct OverlapRateRow
{
  PositionHint hint;
  double rateX;
  std::int64_t x;
};

TEST(KelpNCCMatch, OffsetFromOverlapRate)
{
  const Kelp fixed = noise(100, 10), moving = noise(80, 10);
  KelpNCCMatch match(fixed, moving, 0, 0);
  EXPECT_EQ(messageOf([&] { match.offsetFromOverlapRate(0.1, 0, 0); }), "Can not get offset without position hint");
  const OverlapRateRow rows[] = {
    {PositionHint::Left, 0.1, -70},   {PositionHint::Right, 0.1, 90},
    {PositionHint::Right, 0.125, 87}, {PositionHint::Left, 0.0, -80},
    {PositionHint::Right, 0.0, 100},  {PositionHint::Left | PositionHint::Right, 0.1, -70}};
  for (const auto& row : rows) {
    match.setPositionHint(row.hint);
    // setPositionHint drops an axis with both flags; the rule itself lets Left win.
    if (row.hint == (PositionHint::Left | PositionHint::Right))
      continue;
    EXPECT_EQ(match.offsetFromOverlapRate(row.rateX, 0.5, 0.5), ZVoxelCoordinate(row.x, 0, 0, 0, 0)) << row.rateX;
  }
  match.setPositionHint(PositionHint::Down);
  EXPECT_EQ(match.offsetFromOverlapRate(0.3, 0.5, 0.0), ZVoxelCoordinate(0, 5, 0, 0, 0));
  for (const double bad : {1.0, -0.1, test::kNaN})
    EXPECT_EQ(messageOf([&] { match.offsetFromOverlapRate(0.1, bad, 0); }), "overlap rate should be between 0 and 1");
}

TEST(KelpNCCMatch, ChannelSetsAndPreparation)
{
  const Kelp img = noise(7, 5, 3);
  KelpNCCMatch match(img, img, 0, 0);
  EXPECT_EQ(match.fixedImgChannels(), (std::set<std::size_t>{0, 1, 2}));
  match.useFixedImgChannels({2, 0, 2});
  EXPECT_EQ(match.fixedImgChannels(), (std::set<std::size_t>{0, 2}));
  EXPECT_EQ(messageOf([&] {
              match.useFixedImgChannels({0, 3});
            }),
            fmt::format("Wrong channel 3 for fixed img <{}>", img.info()));
  EXPECT_EQ(messageOf([&] { match.removeBackgroundForMovingImgChannels({5}); }),
            fmt::format("Wrong channel 5 for moving img <{}>", img.info()));
  EXPECT_EQ(match.fixedImgChannels(), (std::set<std::size_t>{0, 2}));

  Kelp prepared;
  match.prepareFixedImg(KelpRegion(), prepared);
  const auto all = voxelsOf<std::uint16_t>(img);
  const auto mean = voxelsOf<std::uint16_t>(prepared);
  ASSERT_EQ(mean.size(), 35u);
  for (std::size_t i = 0; i < 35; ++i)
    ASSERT_EQ(mean[i], (all[i] + all[70 + i]) / 2);

  // One channel of the whole image without background removal is a view of the source.
  match.useFixedImgChannels({1});
  match.removeBackgroundForFixedImgChannels({0});  // not used: no effect
  Kelp view;
  match.prepareFixedImg(KelpRegion(), view);
  EXPECT_EQ(view.data(0), img.view(1, 0).data(0));
  // A sub-region is a copy of its box of the used channel.
  Kelp part;
  match.prepareFixedImg(KelpRegion(ZVoxelCoordinate(2, 1, 0, 0, 0), ZVoxelCoordinate(5, 3, 1, 1, 1)), part);
  EXPECT_EQ(part.info().width, 3u);
  EXPECT_EQ(part.info().height, 2u);
  EXPECT_EQ(part.typedData<std::uint16_t>(0)[0], all[35 + 7 + 2]);

  match.useFixedImgChannels({});
  Kelp untouched = noise(2, 2);
  match.prepareFixedImg(KelpRegion(), untouched);
  EXPECT_EQ(untouched.info().width, 2u);

  KelpNCCMatch late(img, img, 4, 0);
  Kelp out;
  EXPECT_THROW(late.prepareFixedImg(KelpRegion(), out), ZException);
}

// removeBackground against the per-voxel rule on every type, over several channels and time
// points whose buffers are not a multiple of the vector width.
template <class T>
class RemoveBackground : public ::testing::Test
{
};
TYPED_TEST_SUITE(RemoveBackground, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(RemoveBackground, SubtractsTheLevelWithTheTypesSaturation)
{
  using T = TypeParam;
  const KelpInfo info = infoOf<T>(37, 5, 1, 2, 2);
  std::mt19937 gen(4);
  std::vector<double> values(info.timeVoxelNumber() * 2);
  // Histograms span the type's range for integers and [0, 1] for floating types: the values are
  // spread over it (mostly a background near 30 / 256 of it), so that the level is not 0.
  const double lo = std::is_signed_v<T> ? -120.0 : 0.0;
  const double scale = std::is_floating_point_v<T> ? 1.0 / 256.0
                       : sizeof(T) <= 2            ? 1.0
                                                   : std::ldexp(1.0, 8 * static_cast<int>(sizeof(T)) - 9);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = scale * (i % 5 == 0 ? lo + static_cast<double>(gen() % 240) : 30.0 + static_cast<double>(gen() % 5));
  Kelp img = imageFromValues(info, values);
  const T level = KelpAutoThreshold<false>().backgroundThreshold<T>(img);
  ASSERT_NE(level, T(0));
  removeBackground(img);
  const auto got = voxelsOf<T>(img);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const T v = static_cast<T>(values[i]);
    T expected;
    if constexpr (std::is_floating_point_v<T>)
      expected = static_cast<T>(v - level);
    else {
      const double d = static_cast<double>(v) - static_cast<double>(level);
      expected = static_cast<T>(std::clamp(d, static_cast<double>(std::numeric_limits<T>::min()),
                                           static_cast<double>(std::numeric_limits<T>::max())));
    }
    ASSERT_EQ(got[i], expected) << i;
  }
}

TEST(RemoveBackgroundRows, LevelsOfTheTable)
{
  // int8: a negative level raises the voxels and saturates at the maximum.
  {
    Kelp img = imageFromValues(infoOf<std::int8_t>(1, 1, 1, 1, 1), std::vector<int>{100});
    img.typedData<std::int8_t>(0)[0] = 100;
    // A single occupied bin: the threshold's "no background", the type's minimum, leaves the
    // image as it is (subtracting -128 would push it to 127).
    ASSERT_EQ(KelpAutoThreshold<false>().backgroundThreshold<std::int8_t>(img), -128);
    removeBackground(img);
    EXPECT_EQ(voxelsOf<std::int8_t>(img), std::vector<std::int8_t>{100});
  }
  for (const auto& info :
       {infoOf<std::int16_t>(9, 1, 1, 1, 1), infoOf<std::uint8_t>(9, 1, 1, 1, 1), infoOf<float>(9, 1, 1, 1, 1)}) {
    Kelp img = imageFromValues(info, std::vector<int>(9, 42));
    const std::vector<double> before = voxelsOf<double>(img.toDouble());
    removeBackground(img);
    EXPECT_EQ(voxelsOf<double>(img.toDouble()), before) << fmt::format("{}", info);
  }
}

TEST(KelpNCCMatch, WeightedScores)
{
  struct Row
  {
    double r, n, score;
  } rows[] = {{0.5, 10002, 2.0279}, {0.9, 20000, 5.1088}, {0.05, 10000, 0.0805}, {0.005, 10000, -0.0035},
              {1.0, 10002, 9.2103}, {0.3, 5000, 0.0},     {-0.2, 20000, -0.2}};
  for (const auto& row : rows) {
    KelpNCCMatch::Statistics s;
    EXPECT_EQ(KelpNCCMatch::pickMaxWeightedNCC(&row.r, &row.n, 10000, 1, s), 0u);
    EXPECT_NEAR(s.maxWeightedNCC, row.score, 5e-5) << row.r << " " << row.n;
    EXPECT_EQ(s.maxNCC, row.r);
    EXPECT_EQ(s.numOverlapVoxels, row.n);
  }
}

TEST(KelpNCCMatch, PickKeepsTheFirstOfEqualScores)
{
  // Long enough for several scoring chunks: the first of two equal maxima wins, and entry 0 is
  // the start value whatever its score.
  const std::size_t n = 300000;
  std::vector<double> ncc(n, -0.5), counts(n, 20000.0);
  ncc[0] = -0.9;
  ncc[200001] = 0.8;
  ncc[70001] = 0.8;
  ncc[150000] = test::kNaN;
  KelpNCCMatch::Statistics s;
  EXPECT_EQ(KelpNCCMatch::pickMaxWeightedNCC(ncc.data(), counts.data(), 10000, n, s), 70001u);
  std::fill(ncc.begin(), ncc.end(), -0.5);
  ncc[0] = -0.9;
  counts[0] = 1;  // below the minimum: score 0 beats every negative NCC
  EXPECT_EQ(KelpNCCMatch::pickMaxWeightedNCC(ncc.data(), counts.data(), 10000, n, s), 0u);
  EXPECT_EQ(s.maxWeightedNCC, 0.0);
  ncc[0] = test::kNaN;  // nothing is greater than a NaN start
  counts[0] = 20000;
  ncc[5] = 0.9;
  EXPECT_EQ(KelpNCCMatch::pickMaxWeightedNCC(ncc.data(), counts.data(), 10000, n, s), 0u);
}

TEST(KelpNCCMatch, PickFindsTheFirstBestOfAllScores)
{
  // Against every score of the table formula, in order: noise maps (mostly weak correlations, as
  // a search map holds) with copies of their best entries nudged by an ulp either way, and
  // scores that sit on each side of a power of two of the logarithm's argument.
  const auto score = [](double r, double n, double minOverlap) {
    if (n < minOverlap)
      return 0.0;
    return r <= 0.0 ? r : r * std::log(r * std::sqrt((n - 2.0) / (1.0001 - r * r)));
  };
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> count(5000.0, 60000.0);
  for (int trial = 0; trial < 12; ++trial) {
    const std::size_t n = trial % 2 == 0 ? 200000 : 3000;
    std::vector<double> ncc(n), counts(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double u = unit(rng);
      ncc[i] = u * u * u;
      counts[i] = std::round(count(rng));
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (score(ncc[i], counts[i], 10000) > score(ncc[best], counts[best], 10000))
        best = i;
    // Near ties of the best, before and after it, and an entry whose argument is a power of two.
    const std::size_t a = rng() % n, b = rng() % n, c = rng() % n;
    ncc[a] = std::nextafter(ncc[best], trial % 3 == 0 ? 2.0 : -2.0);
    counts[a] = counts[best];
    ncc[b] = ncc[best];
    counts[b] = counts[best];
    ncc[c] = 0.5;
    counts[c] = 2.0 + 4.0 * 1024.0 * 1024.0 * (1.0001 - 0.25);  // r sqrt(...) = 1024 up to rounding
    std::size_t expected = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (score(ncc[i], counts[i], 10000) > score(ncc[expected], counts[expected], 10000))
        expected = i;
    KelpNCCMatch::Statistics s;
    EXPECT_EQ(KelpNCCMatch::pickMaxWeightedNCC(ncc.data(), counts.data(), 10000, n, s), expected) << trial;
    EXPECT_EQ(s.maxWeightedNCC, score(ncc[expected], counts[expected], 10000)) << trial;
  }
}

TEST(KelpNCCMatch, SearchRanges)
{
  const Kelp a100 = noise(100, 1), b100 = noise(100, 1, 1, 2), a200 = noise(200, 1);
  const auto right = KelpNCCMatch::overlapSearchRange(PositionHint::Right, a100, b100, 0.1);
  EXPECT_EQ(right.fixedRgn, KelpRegion(ZVoxelCoordinate(90, 0, 0, 0, 0), ZVoxelCoordinate(-1, -1, -1, -1, -1)));
  EXPECT_EQ(right.movingRgn, KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(10, -1, -1, -1, -1)));
  const auto left = KelpNCCMatch::overlapSearchRange(PositionHint::Left, a100, b100, 0.1);
  EXPECT_EQ(left.fixedRgn, KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(10, -1, -1, -1, -1)));
  EXPECT_EQ(left.movingRgn, KelpRegion(ZVoxelCoordinate(90, 0, 0, 0, 0), ZVoxelCoordinate(-1, -1, -1, -1, -1)));

  EXPECT_EQ(KelpNCCMatch::minOverlapVoxels(PositionHint::None, 0.01, infoOf<float>(100, 100, 1, 1, 1),
                                           infoOf<float>(100, 100, 1, 1, 1)),
            10000.0);
  EXPECT_EQ(KelpNCCMatch::minOverlapVoxels(PositionHint::Right | PositionHint::Down, 0.01,
                                           infoOf<float>(3000, 4000, 1, 1, 1), infoOf<float>(5000, 5000, 1, 1, 1)),
            std::max(10000.0, 12e6 * 0.01 * 0.01));
  EXPECT_EQ(KelpNCCMatch::minOverlapVoxels(PositionHint::Right, 0.01, infoOf<float>(3000, 4000, 1, 1, 1),
                                           infoOf<float>(5000, 5000, 1, 1, 1)),
            12e6 * 0.01);

  const auto r1 = KelpNCCMatch::refineSearchRange(ZVoxelCoordinate(-3, 0, 0, 0, 0), 2, 0, 0, a100, b100);
  EXPECT_EQ(r1.fixedRgn.start.x, 0);
  EXPECT_EQ(r1.fixedRgn.end.x, 99);
  EXPECT_EQ(r1.movingRgn.start.x, 1);
  EXPECT_EQ(r1.movingRgn.end.x, 100);
  EXPECT_EQ(r1.validNccRgn.start.x, 94);
  EXPECT_EQ(r1.validNccRgn.end.x, 99);
  const auto r2 = KelpNCCMatch::refineSearchRange(ZVoxelCoordinate(50, 0, 0, 0, 0), 5, 0, 0, a200, b100);
  EXPECT_EQ(r2.fixedRgn.start.x, 45);
  EXPECT_EQ(r2.fixedRgn.end.x, 155);
  EXPECT_EQ(r2.movingRgn.start.x, 0);
  EXPECT_EQ(r2.movingRgn.end.x, 100);
  EXPECT_EQ(r2.validNccRgn.start.x, 99);
  EXPECT_EQ(r2.validNccRgn.end.x, 110);
}

TEST(KelpNCCMatch, EmptyImagesAndInvalidOffsets)
{
  const Kelp empty, img = noise(20, 10);
  KelpNCCMatch match(empty, img, 0, 0);
  const std::string text = "computeMovingImgOffset: Can not match empty imgs";
  EXPECT_EQ(messageOf([&] { match.computeMovingImgOffset(); }), text);
  EXPECT_EQ(messageOf([&] { match.refineMovingImgOffset(ZVoxelCoordinate(), 1, 1, 0); }), text);
  EXPECT_EQ(messageOf([&] { match.computeMovingImgOffsetMR(1, 1, 0); }), text);
  EXPECT_EQ(messageOf([&] { match.refineMovingImgOffsetMR(ZVoxelCoordinate(), 1, 1, 0, 1, 1, 0); }), text);
  EXPECT_EQ(messageOf([&] { match.computeNCC(); }), "computeNCC: Can not match empty imgs");
  EXPECT_EQ(messageOf([&] { match.computeNCCOfOffset(ZVoxelCoordinate()); }),
            "computeNCCOfOffset: Can not match empty imgs");

  const Kelp moving = noise(8, 10, 1, 3);
  KelpNCCMatch pair(img, moving, 0, 0);
  EXPECT_NO_THROW(pair.refineMovingImgOffset(ZVoxelCoordinate(-7, 0, 0, 3, -2), 0, 0, 0));
  EXPECT_NO_THROW(pair.refineMovingImgOffset(ZVoxelCoordinate(19, 0, 0, 0, 0), 0, 0, 0));
  for (const ZVoxelCoordinate& o : {ZVoxelCoordinate(20, 0, 0, 0, 0), ZVoxelCoordinate(-8, 0, 0, 0, 0),
                                    ZVoxelCoordinate(0, 10, 0, 0, 0), ZVoxelCoordinate(0, 0, 1, 0, 0)}) {
    EXPECT_EQ(messageOf([&] { pair.refineMovingImgOffset(o, 1, 1, 1); }), "invalid offset");
    EXPECT_EQ(messageOf([&] { pair.refineMovingImgOffsetMR(o, 1, 1, 1, 1, 1, 1); }), "invalid offset");
  }
  // A refinement of radius 0 returns the offset itself, c and t included.
  const auto [offset, ncc, weighted, count] = pair.refineMovingImgOffset(ZVoxelCoordinate(3, -2, 0, 1, 2), 0, 0, 0);
  EXPECT_EQ(offset, ZVoxelCoordinate(3, -2, 0, 1, 2));
  EXPECT_EQ(count, 8.0 * 8.0);
  EXPECT_EQ(weighted, 0.0);  // below the fixed minimum of 10000
}

// Small images overlap in fewer voxels than the minimum at every offset: the first entry of the
// map is the result, with score 0 and its count, and one WARNING says so.
TEST(KelpNCCMatch, SmallOverlapGivesAWeakResultAndOneWarning)
{
  const Kelp a = noise(40, 30), b = noise(40, 30, 1, 9);
  KelpNCCMatch match(a, b, 0, 0);
  test::LogCapture log;
  const auto [offset, ncc, weighted, count] = match.computeMovingImgOffset();
  EXPECT_EQ(offset, ZVoxelCoordinate(-39, -29, 0, 0, 0));
  EXPECT_EQ(weighted, 0.0);
  EXPECT_EQ(count, 1.0);
  int warnings = 0;
  for (const auto& r : log.records())
    warnings += r.severity == google::GLOG_WARNING;
  EXPECT_EQ(warnings, 1);
}

// Moving crops of one smooth field at a known offset: both searches find it in one and two stages.
TEST(KelpNCCMatch, SearchesRecoverAKnownOffset)
{
  const std::uint64_t W = 600, H = 400;
  std::mt19937 gen(5);
  std::vector<double> field(W * H);
  for (auto& v : field)
    v = static_cast<double>(gen() % 1000);
  // A 5x5 box blur makes the field smooth enough for the coarse stage.
  std::vector<double> smooth(W * H, 0.0);
  for (std::uint64_t y = 0; y < H; ++y)
    for (std::uint64_t x = 0; x < W; ++x) {
      double s = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          s += field[((y + H + dy) % H) * W + (x + W + dx) % W];
      smooth[y * W + x] = s / 25.0;
    }
  const Kelp whole = imageFromValues(infoOf<float>(W, H, 1, 1, 1), smooth);
  // An overlap of 200 x 400 voxels: above the minimum of 10000 at full size and in blocks of 2.
  const Kelp fixed = whole.crop(KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(400, 400, 1, 1, 1)));
  const Kelp moving = whole.crop(KelpRegion(ZVoxelCoordinate(200, 0, 0, 0, 0), ZVoxelCoordinate(600, 400, 1, 1, 1)));
  const ZVoxelCoordinate truth(200, 0, 0, 0, 0);
  KelpNCCMatch match(fixed, moving, 0, 0);
  EXPECT_EQ(std::get<0>(match.computeMovingImgOffset()), truth);
  const auto mr = match.computeMovingImgOffsetMR(1, 1, 0);
  EXPECT_EQ(std::get<0>(mr), truth);
  EXPECT_GT(std::get<1>(mr), 0.99);
  EXPECT_GT(std::get<4>(mr), 0.9);
  EXPECT_EQ(std::get<0>(match.refineMovingImgOffset(ZVoxelCoordinate(196, 3, 0, 0, 0), 6, 6, 0)), truth);
  EXPECT_EQ(std::get<0>(match.refineMovingImgOffsetMR(ZVoxelCoordinate(196, 3, 0, 0, 0), 6, 6, 0, 1, 1, 0)), truth);
  // Intervals of 0 are the one-stage search, with both triples equal.
  const auto same = match.computeMovingImgOffsetMR(0, 0, 5);
  EXPECT_EQ(std::get<0>(same), truth);
  EXPECT_EQ(std::get<1>(same), std::get<4>(same));
  EXPECT_EQ(std::get<3>(same), std::get<6>(same));

  // With the hint and a rate the search runs on strips.
  match.setPositionHint(PositionHint::Right);
  match.setMaxOverlapRate(0.5);
  EXPECT_EQ(std::get<0>(match.computeMovingImgOffset()), truth);
  EXPECT_EQ(std::get<0>(match.computeMovingImgOffsetMR(1, 1, 0)), truth);
}

// The coarse region of a two-stage refinement, rounded outward to blocks, may reach past the
// coarse map and the window past the requested box: both are cut, so the result lies within the
// offset plus or minus the radius.
TEST(KelpNCCMatch, TwoStageRefinementStaysInsideTheRequestedBox)
{
  const Kelp fixed = noise(16, 24, 1, 11), moving = noise(15, 24, 1, 12);
  KelpNCCMatch match(fixed, moving, 0, 0);
  for (const std::size_t radius : {std::size_t(7), std::size_t(1), std::size_t(3)}) {
    const auto res = match.refineMovingImgOffsetMR(ZVoxelCoordinate(8, 0, 0, 0, 0), radius, 0, 0, 2, 0, 0);
    const std::int64_t x = std::get<0>(res).x;
    EXPECT_GE(x, 8 - static_cast<std::int64_t>(radius));
    EXPECT_LE(x, 8 + static_cast<std::int64_t>(radius));
    EXPECT_EQ(std::get<0>(res).y, 0);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Radii near 2^63 and beyond, and extreme channel and time offsets, are worked out in 128 bits:
// the refinements search the whole map and keep c and t, with no overflow and no failed check.
TEST(KelpNCCMatch, RefinementsOfExtremeRadiiAndOffsets)
{
  const Kelp fixed = noise(20, 10, 1, 5), moving = noise(8, 10, 1, 6);
  KelpNCCMatch match(fixed, moving, 0, 0);
  const std::size_t huge[] = {std::size_t(1) << 63, (std::size_t(1) << 63) + 5,
                              std::numeric_limits<std::size_t>::max()};
  const auto whole = match.refineMovingImgOffset(ZVoxelCoordinate(3, 0, 0, 0, 0), 1000, 1000, 0);
  for (const std::size_t r : huge) {
    SCOPED_TRACE(r);
    EXPECT_EQ(std::get<0>(match.refineMovingImgOffset(ZVoxelCoordinate(3, 0, 0, 0, 0), r, r, 0)), std::get<0>(whole));
    EXPECT_NO_THROW(match.refineMovingImgOffsetMR(ZVoxelCoordinate(3, 0, 0, 0, 0), r, r, 0, 1, 1, 0));
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max(),
                         kMin = std::numeric_limits<std::int64_t>::min();
  for (const ZVoxelCoordinate& o : {ZVoxelCoordinate(3, 0, 0, kMax, kMin), ZVoxelCoordinate(3, 0, 0, kMin, kMax)}) {
    EXPECT_EQ(std::get<0>(match.refineMovingImgOffset(o, 0, 0, 0)), o);
    const ZVoxelCoordinate mr = std::get<0>(match.refineMovingImgOffsetMR(o, 2, 2, 0, 1, 1, 0));
    EXPECT_EQ(mr.c, o.c);
    EXPECT_EQ(mr.t, o.t);
  }
}

// The window of a two-stage search scores its offsets with the minimum overlap of the one-stage
// search: on small images no offset reaches it, so a few voxels of good fit score 0, not a high
// weighted NCC, and a WARNING says so.
TEST(KelpNCCMatch, TwoStageOffsetsBelowTheMinimumOverlapScoreZero)
{
  // The moving image's last 2 x 2 corner is the fixed image's first: at offset (-38, -28), where
  // the coarse search leads (no coarse offset reaches its minimum either), the two overlap in those
  // 4 voxels alone, with NCC 1.
  std::mt19937 gen(3);
  std::vector<int> f(40 * 30), m(40 * 30);
  for (auto& v : f)
    v = static_cast<int>(gen() % 1000);
  for (auto& v : m)
    v = static_cast<int>(gen() % 1000);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      m[(28 + y) * 40 + 38 + x] = f[y * 40 + x];
  const Kelp a = imageFromValues(infoOf<std::uint16_t>(40, 30, 1, 1, 1), f);
  const Kelp b = imageFromValues(infoOf<std::uint16_t>(40, 30, 1, 1, 1), m);
  KelpNCCMatch match(a, b, 0, 0);
  for (const bool refine : {false, true}) {
    SCOPED_TRACE(refine);
    test::LogCapture log;
    const auto r = refine ? match.refineMovingImgOffsetMR(ZVoxelCoordinate(-38, -28, 0, 0, 0), 1, 1, 0, 1, 1, 0)
                          : match.computeMovingImgOffsetMR(1, 1, 0);
    EXPECT_EQ(std::get<2>(r), 0.0);
    EXPECT_LT(std::get<3>(r), 10000.0);
    EXPECT_TRUE(log.contains(google::GLOG_WARNING, "weak match"));
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A 3 x 3 box blur of seeded noise: smooth enough for the coarse stage of the two-stage searches.
Kelp smoothField(std::uint64_t w, std::uint64_t h, unsigned seed)
{
  std::mt19937 gen(seed);
  std::vector<double> field(w * h), smooth(w * h, 0.0);
  for (auto& v : field)
    v = static_cast<double>(gen() % 1000);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          smooth[y * w + x] += field[((y + h + dy) % h) * w + (x + w + dx) % w] / 9.0;
  return imageFromValues(infoOf<float>(w, h, 1, 1, 1), smooth);
}

Kelp cropXY(const Kelp& img, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1)
{
  return img.crop(KelpRegion(ZVoxelCoordinate(x0, y0, 0, 0, 0), ZVoxelCoordinate(x1, y1, 1, 1, 1)));
}

TEST(KelpNCCMatch, MinimumOverlapRules)
{
  using Rule = KelpNCCMatch::MinOverlap;
  EXPECT_EQ((Rule{10000, 0.0, 0.0}.resolve(1e9)), 10000.0);  // the fixed floor
  EXPECT_EQ((Rule{10000, 0.0, 25000}.resolve(1e9)), 25000.0);
  EXPECT_EQ((Rule{10000, 0.25, 0.0}.resolve(7500)), 1875.0);   // a quarter of what can overlap
  EXPECT_EQ((Rule{10000, 0.25, 0.0}.resolve(1e6)), 10000.0);   // never above the fixed floor
  EXPECT_EQ((Rule{10000, 0.25, 3000}.resolve(7500)), 3000.0);  // the share of the image stays
  // The largest overlap of a map region: the plateau min(F, M) where the region reaches it, else the
  // region's end nearest to it; the region's open ends reach the map's ends.
  const KelpInfo f = infoOf<float>(100, 50, 1, 1, 1), m = infoOf<float>(80, 50, 1, 1, 1);
  const auto largest = [&](std::int64_t x0, std::int64_t x1) {
    return KelpNCCMatch::largestOverlap(
      f, m, KelpRegion(ZVoxelCoordinate(x0, 0, 0, 0, 0), ZVoxelCoordinate(x1, -1, -1, -1, -1)));
  };
  EXPECT_EQ(largest(0, -1), 80.0 * 50);
  EXPECT_EQ(largest(79 + 30, 79 + 41), 70.0 * 50);  // offsets 30..40
  EXPECT_EQ(largest(9, 20), 20.0 * 50);             // offsets -70..-60
  const Kelp fi(f), mi(m);
  KelpNCCMatch match(fi, mi, 0, 0);
  EXPECT_EQ(match.overlapFloorFraction(), 0.0);
  EXPECT_THROW(match.setOverlapFloorFraction(1.5), ZException);
  EXPECT_THROW(match.setOverlapFloorFraction(-0.1), ZException);
}

// Two tiles of one smooth field overlapping in 30 columns (4500 voxels, under the fixed floor of
// 10000): with the fixed floor every search scores only overlaps it cannot reach and misses the
// offset; with the floor scaled to a quarter of what each search allows all four searches find it.
TEST(KelpNCCMatch, ScaledFloorFindsOverlapsUnderTheFixedOne)
{
  const Kelp whole = smoothField(370, 150, 7);
  const Kelp fixed = cropXY(whole, 0, 0, 200, 150), moving = cropXY(whole, 170, 0, 370, 150);
  const ZVoxelCoordinate truth(170, 0, 0, 0, 0), start(166, 3, 0, 0, 0);
  for (const double fraction : {0.0, 0.25}) {
    SCOPED_TRACE(fraction);
    KelpNCCMatch match(fixed, moving, 0, 0);
    match.setPositionHint(PositionHint::Right);
    match.setMaxOverlapRate(0.25);
    match.setOverlapFloorFraction(fraction);
    KelpNCCMatch::Statistics s, c;
    const ZVoxelCoordinate found[] = {std::get<0>(match.computeMovingImgOffsetMR(0, 0, 0)),
                                      match.computeMovingImgOffsetMR(1, 1, 0, s, c),
                                      std::get<0>(match.refineMovingImgOffset(start, 6, 6, 0)),
                                      std::get<0>(match.refineMovingImgOffsetMR(start, 6, 6, 0, 1, 1, 0))};
    for (const ZVoxelCoordinate& o : found)
      EXPECT_EQ(o == truth, fraction > 0) << fmt::format("{}", o);
    // The statistics say which floor the chosen offset was judged by.
    EXPECT_EQ(s.numOverlapVoxels >= s.minOverlap, fraction > 0);
    EXPECT_EQ(s.minOverlap, fraction > 0 ? 0.25 * 50 * 150 : 10000.0);
  }
}

// A field that is flat in blocks of 2 x 2 (a checkerboard of signs over random amplitudes): the
// coarse images are constant, so no coarse offset scores. The Parts' search refines its best guess
// (a wrong offset); with the scaled floor the search starts again at full resolution.
TEST(KelpNCCMatch, CoarseStageWithoutAMatchFallsBackToTheFullSearch)
{
  const std::uint64_t w = 300, h = 120;
  std::mt19937 gen(21);
  std::vector<double> amplitude((w / 2) * (h / 2)), v(w * h);
  for (auto& a : amplitude)
    a = 1.0 + static_cast<double>(gen() % 1000);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      v[y * w + x] = ((x + y) % 2 ? -1.0 : 1.0) * amplitude[(y / 2) * (w / 2) + x / 2];
  const Kelp whole = imageFromValues(infoOf<float>(w, h, 1, 1, 1), v);
  const Kelp fixed = cropXY(whole, 0, 0, 180, 120), moving = cropXY(whole, 120, 0, 300, 120);
  const ZVoxelCoordinate truth(120, 0, 0, 0, 0);
  for (const bool refine : {false, true}) {
    for (const double fraction : {0.0, 0.25}) {
      SCOPED_TRACE(::testing::Message() << refine << " " << fraction);
      KelpNCCMatch match(fixed, moving, 0, 0);
      match.setOverlapFloorFraction(fraction);
      KelpNCCMatch::Statistics s, c;
      const ZVoxelCoordinate o =
        refine ? match.refineMovingImgOffsetMR(ZVoxelCoordinate(112, -4, 0, 0, 0), 10, 10, 0, 1, 1, 0, s, c)
               : match.computeMovingImgOffsetMR(1, 1, 0, s, c);
      EXPECT_LE(c.maxWeightedNCC, 0.0);  // the coarse stage found nothing
      EXPECT_EQ(o == truth, fraction > 0) << fmt::format("{}", o);
      if (fraction > 0) {
        EXPECT_EQ(s.maxNCC, 1.0);
      }
    }
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Matched on the strips a hinted search reads, held as parts of the whole images, the searches give
// the offsets and statistics of the whole images; a search that reads beyond a part throws.
TEST(KelpNCCMatch, PartsOfTheImagesGiveTheWholeImagesSearch)
{
  const Kelp whole = smoothField(520, 160, 9);
  const Kelp fixed = cropXY(whole, 0, 0, 300, 160), moving = cropXY(whole, 260, 0, 520, 158);
  KelpNCCMatch reference(fixed, moving, 0, 0);
  reference.setPositionHint(PositionHint::Right);
  reference.setMaxOverlapRate(0.2);
  reference.setOverlapFloorFraction(0.25);
  const KelpNCCMatch::SearchRange parts =
    KelpNCCMatch::searchParts(PositionHint::Right, 0.2, fixed.info(), moving.info());
  EXPECT_EQ(parts.fixedRgn.start.x, 300 - 52);
  EXPECT_EQ(parts.movingRgn.end.x, 52);
  const Kelp fixedPart = fixed.crop(parts.fixedRgn), movingPart = moving.crop(parts.movingRgn);
  KelpNCCMatch match(KelpNCCMatch(reference, fixedPart, movingPart));
  match.setImageParts(fixed.info(), parts.fixedRgn.start, moving.info(), parts.movingRgn.start);
  for (const std::size_t interval : {std::size_t(0), std::size_t(1)}) {
    SCOPED_TRACE(interval);
    KelpNCCMatch::Statistics s1, c1, s2, c2;
    const ZVoxelCoordinate o1 = reference.computeMovingImgOffsetMR(interval, interval, 0, s1, c1);
    const ZVoxelCoordinate o2 = match.computeMovingImgOffsetMR(interval, interval, 0, s2, c2);
    EXPECT_EQ(o1, ZVoxelCoordinate(260, 0, 0, 0, 0));
    EXPECT_EQ(o2, o1);
    EXPECT_EQ(s2.maxNCC, s1.maxNCC);
    EXPECT_EQ(s2.numOverlapVoxels, s1.numOverlapVoxels);
    EXPECT_EQ(c2.maxWeightedNCC, c1.maxWeightedNCC);
  }
  EXPECT_EQ(match.offsetFromOverlapRate(0.1, 0, 0), reference.offsetFromOverlapRate(0.1, 0, 0));
  // Four sides read everything; the parts hold the strips only.
  match.setPositionHint(PositionHint::None);
  EXPECT_EQ(KelpNCCMatch::searchParts(PositionHint::None, 0.2, fixed.info(), moving.info()).fixedRgn, KelpRegion());
  EXPECT_THAT(messageOf([&] { match.computeMovingImgOffsetMR(0, 0, 0); }), ::testing::StartsWith("fixed img part <"));
  EXPECT_THAT(messageOf([] { KelpNCCMatch::searchParts(PositionHint::Right, 1.5, KelpInfo(), KelpInfo()); }),
              ::testing::StartsWith("Check failed: maxOverlapRate >= 0.01"));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Tiles of 200 x 200 x 4 overlapping in 20 columns, searched over the whole tiles (rate 1.0): at the
// coarse level the true overlap lies under the scaled floor, so the coarse stage leads to a wrong
// offset of a weak NCC. With a coarse acceptance NCC the search starts again at full resolution.
TEST(KelpNCCMatch, WeakCoarseOffsetsFallBackToTheFullSearch)
{
  const std::uint64_t w = 380, h = 200, d = 4;
  std::vector<double> v;
  for (unsigned z = 0; z < d; ++z) {
    const Kelp plane = smoothField(w, h, 30 + z);
    const std::vector<float> values = voxelsOf<float>(plane);
    v.insert(v.end(), values.begin(), values.end());
  }
  const Kelp whole = imageFromValues(infoOf<float>(w, h, d, 1, 1), v);
  const auto part = [&](std::int64_t x0) {
    return whole.crop(KelpRegion(ZVoxelCoordinate(x0, 0, 0, 0, 0), ZVoxelCoordinate(x0 + 200, 200, 4, 1, 1)));
  };
  const Kelp fixed = part(0), moving = part(180);
  for (const double acceptance : {0.0, 0.5}) {
    SCOPED_TRACE(acceptance);
    KelpNCCMatch match(fixed, moving, 0, 0);
    match.setPositionHint(PositionHint::Right);
    match.setOverlapFloorFraction(0.25);
    match.setCoarseAcceptanceNcc(acceptance);
    KelpNCCMatch::Statistics s, c;
    const ZVoxelCoordinate o = match.computeMovingImgOffsetMR(1, 1, 1, s, c);
    EXPECT_LT(c.maxNCC, 0.5);
    EXPECT_EQ(o == ZVoxelCoordinate(180, 0, 0, 0, 0), acceptance > 0) << fmt::format("{}", o);
  }
}

}  // namespace
}  // namespace vorn
