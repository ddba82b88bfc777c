#include "img/match/zimagemetric.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::imageFromValues;
using test::infoOf;
using test::messageOf;

ZImageMetric metricOf(ZImageMetricType type, bool parallel)
{
  ZImageMetric m;
  m.type = type;
  m.useMultithreading = parallel;
  return m;
}

// Ten fixed voxels of 10 against ten moving voxels of 4: every kind sums ten quotients, so the
// results carry the rounding of the sum of quotients, not of one quotient.
struct ConstantPairRow
{
  ZImageMetricType type;
  double expected;
};

class MetricOfConstantPair : public ::testing::TestWithParam<ConstantPairRow>
{};

TEST_P(MetricOfConstantPair, SumsQuotientsInVoxelOrder)
{
  const std::vector<std::uint8_t> fixed(10, 10);
  const std::vector<std::int16_t> moving(10, 4);
  const double got = evaluateMetric(metricOf(GetParam().type, false), fixed.data(), moving.data(), 10, 1, 1);
  EXPECT_EQ(got, GetParam().expected);
  // A block of 10 voxels is one leaf of the parallel reduction too.
  EXPECT_EQ(evaluateMetric(metricOf(GetParam().type, true), fixed.data(), moving.data(), 5, 2, 1), got);
}

INSTANTIATE_TEST_SUITE_P(Rows, MetricOfConstantPair,
                         ::testing::Values(ConstantPairRow{ZImageMetricType::MeanDifferences, 5.999999999999999},
                                           ConstantPairRow{ZImageMetricType::MeanSquaredDifferences, 36.00000000000001},
                                           ConstantPairRow{ZImageMetricType::LogAbsoluteDifferences,
                                                           1.9459101490553135}),
                         [](const auto& info) { return std::string(enumName(info.param.type)); });

TEST(ImageMetric, DifferencesAreTakenAfterConversionToDouble)
{
  // A uint8 255 against an int8 -1 never wraps; two int64 values 1 apart beyond 2^53 round together.
  const std::uint8_t big = 255;
  const std::int8_t minusOne = -1;
  EXPECT_EQ(evaluateMetric(metricOf(ZImageMetricType::MeanDifferences, false), &big, &minusOne, 1, 1, 1), 256.0);
  const std::int64_t a = (std::int64_t(1) << 53) + 1, b = std::int64_t(1) << 53;
  EXPECT_EQ(evaluateMetric(metricOf(ZImageMetricType::MeanDifferences, true), &a, &b, 1, 1, 1), 0.0);
  const std::uint64_t huge = ~std::uint64_t(0);
  const double zero = 0.0;
  EXPECT_EQ(evaluateMetric(metricOf(ZImageMetricType::MeanSquaredDifferences, false), &huge, &zero, 1, 1, 1),
            std::ldexp(1.0, 128));
}

TEST(ImageMetric, SwappingTheBuffers)
{
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-50.f, 50.f);
  std::vector<float> f(1000), m(1000);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = dist(gen);
    m[i] = dist(gen);
  }
  const auto eval = [&](ZImageMetricType type, bool swapped) {
    return swapped ? evaluateMetric(metricOf(type, false), m.data(), f.data(), 10, 10, 10)
                   : evaluateMetric(metricOf(type, false), f.data(), m.data(), 10, 10, 10);
  };
  EXPECT_EQ(eval(ZImageMetricType::MeanDifferences, true), -eval(ZImageMetricType::MeanDifferences, false));
  EXPECT_EQ(eval(ZImageMetricType::MeanSquaredDifferences, true),
            eval(ZImageMetricType::MeanSquaredDifferences, false));
  EXPECT_EQ(eval(ZImageMetricType::LogAbsoluteDifferences, true),
            eval(ZImageMetricType::LogAbsoluteDifferences, false));
  EXPECT_NEAR(eval(ZImageMetricType::NormalizedCrossCorrelation, true),
              eval(ZImageMetricType::NormalizedCrossCorrelation, false), 1e-15);
}

TEST(ImageMetric, NormalizedCrossCorrelationIsTheNegatedPearsonCorrelation)
{
  const ZImageMetric ncc = metricOf(ZImageMetricType::NormalizedCrossCorrelation, true);
  std::vector<double> f(257), up(257), down(257), flat(257, 3.0);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = std::sin(0.1 * static_cast<double>(i)) * 100.0;
    up[i] = 3.0 * f[i] + 7.0;
    down[i] = -0.5 * f[i] + 1.0;
  }
  EXPECT_NEAR(evaluateMetric(ncc, f.data(), f.data(), 257, 1, 1), -1.0, 1e-12);
  EXPECT_NEAR(evaluateMetric(ncc, f.data(), up.data(), 257, 1, 1), -1.0, 1e-12);
  EXPECT_NEAR(evaluateMetric(ncc, f.data(), down.data(), 257, 1, 1), 1.0, 1e-12);
  // A constant side has deviation 0: exactly 0, and a single voxel is constant.
  EXPECT_EQ(evaluateMetric(ncc, f.data(), flat.data(), 257, 1, 1), 0.0);
  EXPECT_EQ(evaluateMetric(ncc, flat.data(), f.data(), 1, 1, 1), 0.0);
}

// NaN voxels take no part: the metric equals that of the other voxels alone (n their count, kind
// 3 with their means and deviations), whichever side holds the NaN, serially and in parallel, found
// after a plain pass or at once (maskNaN); no voxel left gives NaN. Infinities are numbers: they
// still reach the result.
TEST(ImageMetric, NaNVoxelsAreMaskedOnEitherSide)
{
  const std::size_t n = 100'003;  // several blocks of the parallel sum
  std::vector<double> f(n), m(n);
  std::vector<float> m32(n);
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = u(gen);
    m[i] = 0.6 * f[i] + 0.4 * u(gen);
    m32[i] = static_cast<float>(m[i]);
  }
  std::vector<double> fNaN = f, mNaN = m;
  std::vector<float> m32NaN = m32;
  std::vector<double> keptF, keptM, keptM32;
  for (std::size_t i = 0; i < n; ++i) {
    const bool inF = i % 97 == 3 || (i > 5000 && i < 5400);
    const bool inM = i % 89 == 7 || i == n - 1;
    if (inF)
      fNaN[i] = test::kNaN;
    if (inM)
      mNaN[i] = test::kNaN;
    if (inM)
      m32NaN[i] = std::numeric_limits<float>::quiet_NaN();
    if (!inF && !inM) {
      keptF.push_back(f[i]);
      keptM.push_back(m[i]);
      keptM32.push_back(static_cast<double>(m32[i]));
    }
  }
  for (const ZImageMetricType type :
       {ZImageMetricType::MeanDifferences, ZImageMetricType::MeanSquaredDifferences,
        ZImageMetricType::LogAbsoluteDifferences, ZImageMetricType::NormalizedCrossCorrelation})
    for (const bool parallel : {false, true})
      for (const bool maskNaN : {false, true}) {
        SCOPED_TRACE(fmt::format("{} parallel {} maskNaN {}", enumName(type), parallel, maskNaN));
        ZImageMetric metric = metricOf(type, parallel);
        const double want = evaluateMetric(metric, keptF.data(), keptM.data(), keptF.size(), 1, 1);
        metric.maskNaN = maskNaN;
        // Without NaN the masked pass agrees with the plain one up to rounding.
        EXPECT_NEAR(evaluateMetric(metric, keptF.data(), keptM.data(), keptF.size(), 1, 1), want,
                    1e-12 * std::max(1.0, std::fabs(want)));
        const double got = evaluateMetric(metric, fNaN.data(), mNaN.data(), n, 1, 1);
        EXPECT_TRUE(std::isfinite(got));
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want)));
        EXPECT_NEAR(evaluateMetric(metric, fNaN.data(), m32NaN.data(), n, 1, 1),
                    evaluateMetric(metric, keptF.data(), keptM32.data(), keptF.size(), 1, 1), 1e-12);
        std::vector<double> none(8, test::kNaN);
        EXPECT_TRUE(std::isnan(evaluateMetric(metric, none.data(), f.data(), 8, 1, 1)));
      }
  // An infinity is no missing voxel.
  std::vector<double> inf = f;
  inf[10] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(evaluateMetric(metricOf(ZImageMetricType::MeanSquaredDifferences, true), inf.data(), m.data(), n, 1, 1),
            std::numeric_limits<double>::infinity());
  // A side that is constant over the kept voxels has deviation 0: kind 3 gives 0.
  std::vector<double> flat(n, 2.0);
  flat[0] = test::kNaN;
  EXPECT_EQ(
    evaluateMetric(metricOf(ZImageMetricType::NormalizedCrossCorrelation, true), flat.data(), m.data(), n, 1, 1), 0.0);
}

TEST(ImageMetric, EmptyBuffersGiveZeroForTheDifferenceKinds)
{
  const std::uint16_t* none = nullptr;
  for (const bool parallel : {false, true})
    for (const ZImageMetricType type : {ZImageMetricType::MeanDifferences, ZImageMetricType::MeanSquaredDifferences,
                                        ZImageMetricType::LogAbsoluteDifferences})
      EXPECT_EQ(evaluateMetric(metricOf(type, parallel), none, none, 0, 4, 4), 0.0);
}

TEST(ImageMetric, KindsWithoutComputationAreRefused)
{
  const std::vector<double> v{1.0, 2.0, 3.0};
  EXPECT_EQ(messageOf([&] {
              evaluateMetric(metricOf(ZImageMetricType::NormalizedMutualInformation, false), v.data(), v.data(), 3, 1,
                             1);
            }),
            "image metric Normalized Mutual Information is not implemented");
  EXPECT_EQ(
    messageOf([&] { evaluateMetric(metricOf(static_cast<ZImageMetricType>(9), true), v.data(), v.data(), 3, 1, 1); }),
    "image metric 9 is not implemented");
}

// The parallel sum is a fixed tree of fixed blocks: any thread count gives the same bits, and it
// agrees with the serial sum up to rounding.
TEST(ImageMetric, ParallelSumIsReproducibleAcrossThreadCounts)
{
  const std::size_t n = 1'000'003;
  std::vector<std::uint16_t> f(n);
  std::vector<float> m(n);
  std::mt19937 gen(3);
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = static_cast<std::uint16_t>(gen() % 4096);
    m[i] = static_cast<float>(f[i]) * 0.5f + static_cast<float>(gen() % 100);
  }
  for (const ZImageMetricType type :
       {ZImageMetricType::MeanDifferences, ZImageMetricType::MeanSquaredDifferences,
        ZImageMetricType::LogAbsoluteDifferences, ZImageMetricType::NormalizedCrossCorrelation}) {
    SCOPED_TRACE(enumName(type));
    const double many = evaluateMetric(metricOf(type, true), f.data(), m.data(), n, 1, 1);
    double one = 0.0;
    tbb::task_arena(1).execute([&] { one = evaluateMetric(metricOf(type, true), f.data(), m.data(), n, 1, 1); });
    EXPECT_EQ(one, many);
    const double serial = evaluateMetric(metricOf(type, false), f.data(), m.data(), n, 1, 1);
    EXPECT_NEAR(serial, many, 1e-9 * std::max(1.0, std::fabs(serial)));
  }
}

// Every moving type against each fixed type: the image form dispatches on both types, and every
// instance reads its voxels exactly (small integers).
template <class T>
class MetricPairs : public ::testing::Test
{
};
TYPED_TEST_SUITE(MetricPairs, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(MetricPairs, EveryMovingTypeReadsItsVoxelsExactly)
{
  const std::vector<int> fixedValues{1, 5, 9, 2, 7, 3};
  const std::vector<int> movingValues{0, 2, 4, 6, 8, 10};
  const Kelp fixed = imageFromValues(infoOf<TypeParam>(3, 2, 1, 1, 1), fixedValues);
  Kelp probe;
  for (const auto& info :
       {infoOf<std::uint8_t>(3, 2, 1, 1, 1), infoOf<std::uint16_t>(3, 2, 1, 1, 1), infoOf<std::uint32_t>(3, 2, 1, 1, 1),
        infoOf<std::uint64_t>(3, 2, 1, 1, 1), infoOf<float>(3, 2, 1, 1, 1), infoOf<double>(3, 2, 1, 1, 1),
        infoOf<std::int8_t>(3, 2, 1, 1, 1), infoOf<std::int16_t>(3, 2, 1, 1, 1), infoOf<std::int32_t>(3, 2, 1, 1, 1),
        infoOf<std::int64_t>(3, 2, 1, 1, 1)}) {
    const Kelp moving = imageFromValues(info, movingValues);
    SCOPED_TRACE(fmt::format("{}", info));
    // differences 1 3 5 -4 -1 -7: mean -0.5, mean square 101/6
    EXPECT_NEAR(evaluateMetric(metricOf(ZImageMetricType::MeanDifferences, false), fixed, moving), -0.5, 1e-15);
    EXPECT_NEAR(evaluateMetric(metricOf(ZImageMetricType::MeanSquaredDifferences, true), fixed, moving), 101.0 / 6.0,
                1e-13);
  }
}

TEST(ImageMetric, ImageFormChecksItsImages)
{
  const Kelp a = imageFromValues(infoOf<float>(3, 2, 1, 1, 1), std::vector<int>{1, 2, 3, 4, 5, 6});
  const Kelp b = imageFromValues(infoOf<float>(2, 3, 1, 1, 1), std::vector<int>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(messageOf([&] { evaluateMetric(ZImageMetric{}, a, b); }),
            fmt::format("evaluateMetric requires same size img as input: fixed <{}>, moving <{}>", a.info(), b.info()));
  EXPECT_THROW(evaluateMetric(ZImageMetric{}, a, Kelp()), ZException);
  // Two empty images have the same extents: the message says what is wrong with them.
  EXPECT_EQ(
    messageOf([&] { evaluateMetric(ZImageMetric{}, Kelp(), Kelp()); }),
    fmt::format("evaluateMetric requires non-empty imgs as input: fixed <{}>, moving <{}>", KelpInfo(), KelpInfo()));
  EXPECT_EQ(
    messageOf([&] { evaluateMetric(ZImageMetric{}, a, Kelp()); }),
    fmt::format("evaluateMetric requires non-empty imgs as input: fixed <{}>, moving <{}>", a.info(), KelpInfo()));
}

}  // namespace
}  // namespace vorn
