// Histogram bin ranges and the triangle, isodata and background thresholds: the worked rows, the
// degenerate histograms, the conversions into the voxel type, errors and progress; the triangle
// threshold of a file scene in tiles, its progress and its refusals. Random images are checked
// against scikit-image and NumPy re-derivations from pytest (test_segment.py), TIFF scenes against
// the in-memory threshold (test_kelpautothreshold.py).
#include "img/segment/kelpautothreshold.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/progresslog.h"
#include "tests/cpp/support/testformat.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::infoOf;
using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct BinRangeCase
{
  std::string name;
  KelpInfo info;
  std::uint64_t bin;
  std::uint64_t numBins;
  double lo;
  double hi;
};

class HistogramBinRangeTable : public ::testing::TestWithParam<BinRangeCase>
{};

TEST_P(HistogramBinRangeTable, Edges)
{
  const BinRangeCase& c = GetParam();
  EXPECT_EQ(histogramBinRange(c.info, c.bin, c.numBins), std::make_pair(c.lo, c.hi));
}

KelpInfo withValidBits(KelpInfo info, std::uint64_t bits)
{
  info.validBitCount = bits;
  return info;
}

constexpr double kTwo48 = 281474976710656.0;
constexpr double kTwo63 = 9223372036854775808.0;

INSTANTIATE_TEST_SUITE_P(
  Types, HistogramBinRangeTable,
  ::testing::Values(BinRangeCase{"UInt8", infoOf<std::uint8_t>(1, 1, 1, 1, 1), 7, 0, 7, 8},
                    BinRangeCase{"UInt16", infoOf<std::uint16_t>(1, 1, 1, 1, 1), 65535, 0, 65535, 65536},
                    BinRangeCase{"UInt32", infoOf<std::uint32_t>(1, 1, 1, 1, 1), 3, 0, 196608, 262144},
                    BinRangeCase{"UInt64", infoOf<std::uint64_t>(1, 1, 1, 1, 1), 2, 0, 2 * kTwo48, 3 * kTwo48},
                    BinRangeCase{"Int8", infoOf<std::int8_t>(1, 1, 1, 1, 1), 138, 0, 10, 11},
                    BinRangeCase{"Int16", infoOf<std::int16_t>(1, 1, 1, 1, 1), 0, 0, -32768, -32767},
                    BinRangeCase{"Int32", infoOf<std::int32_t>(1, 1, 1, 1, 1), 1, 0, -2147418112, -2147352576},
                    BinRangeCase{"Int64", infoOf<std::int64_t>(1, 1, 1, 1, 1), 0, 0, -kTwo63, -kTwo63 + kTwo48},
                    BinRangeCase{"Float", infoOf<float>(1, 1, 1, 1, 1), 1, 0, 1.52587890625e-05, 3.0517578125e-05},
                    BinRangeCase{"Double", infoOf<double>(1, 1, 1, 1, 1), 65535, 0, 0.9999847412109375, 1.0},
                    BinRangeCase{"ValidBits12", withValidBits(infoOf<std::uint16_t>(1, 1, 1, 1, 1), 12), 17, 0, 1.0625,
                                 1.125},
                    // validBitCount 16 or more means all bits.
                    BinRangeCase{"ValidBits16", withValidBits(infoOf<std::uint16_t>(1, 1, 1, 1, 1), 16), 17, 0, 17, 18},
                    BinRangeCase{"OwnBinCount", infoOf<std::uint8_t>(1, 1, 1, 1, 1), 3, 16, 48, 64},
                    BinRangeCase{"BeyondTheBins", infoOf<std::uint8_t>(1, 1, 1, 1, 1), 300, 0, 300, 301}),
  [](const auto& info) { return info.param.name; });

// A line image of isolated peaks: each (value, count) gives count single voxels of that value, each
// followed by a background voxel, so that every peak is a plateau of its own.
template <class T>
Kelp peaks(const std::vector<std::pair<double, int>>& values, T background, std::uint64_t validBits = 0)
{
  std::vector<T> line;
  for (const auto& [v, count] : values)
    for (int k = 0; k < count; ++k) {
      line.push_back(static_cast<T>(v));
      line.push_back(background);
    }
  KelpInfo info = infoOf<T>(line.size(), 1, 1, 1, 1);
  info.validBitCount = validBits;
  return test::imageOf(info, line);
}

// Both flavours give the same threshold.
template <class T>
T triangle(const Kelp& img, std::int64_t c = 0, std::int64_t t = 0)
{
  const T withoutProgress = KelpAutoThreshold<false>().triangleThreshold<T>(img, c, t);
  EXPECT_EQ(KelpAutoThreshold<true>().triangleThreshold<T>(img, c, t), withoutProgress);
  return withoutProgress;
}

TEST(TriangleThreshold, WorkedRows)
{
  // Peak 10, end 13, heights 3, 1.5, 0.75, 0: bin 11.
  EXPECT_EQ(triangle<std::uint8_t>(peaks<std::uint8_t>({{10, 5}, {11, 3}, {12, 2}, {13, 1}, {40, 1}}, 0)), 11);
  // The seven plateaus at 255 sit in the last occupied bin, which is no peak.
  EXPECT_EQ(triangle<std::uint8_t>(peaks<std::uint8_t>({{10, 2}, {11, 9}, {12, 2}, {13, 1}, {255, 7}}, 0)), 12);
  // Two values: the bin below the first, whatever the counts.
  EXPECT_EQ(triangle<std::uint8_t>(peaks<std::uint8_t>({{10, 1}, {255, 9}}, 0)), 9);
  // Equal counts: the peak.
  EXPECT_EQ(triangle<std::uint8_t>(peaks<std::uint8_t>({{10, 1}, {20, 1}, {30, 1}}, 0)), 10);
  // Signed bins are value + 128: bin 138 gives 10.
  EXPECT_EQ(triangle<std::int8_t>(peaks<std::int8_t>({{9, 5}, {10, 3}, {11, 2}, {12, 1}, {39, 1}}, -128)), 10);
  // 12 valid bits: value v in bin 16 v; a chosen bin b gives b / 16 rounded half away from zero.
  EXPECT_EQ(triangle<std::uint16_t>(peaks<std::uint16_t>({{10, 5}, {11, 3}, {12, 2}, {13, 1}, {40, 1}}, 0, 12)), 11);
  EXPECT_EQ(triangle<std::uint16_t>(peaks<std::uint16_t>({{10, 1}, {40, 9}}, 0, 12)), 10);
  // Below the range: one bin width under the minimum, saturated or kept.
  EXPECT_EQ(triangle<std::uint32_t>(peaks<std::uint32_t>({{100, 1}, {200000, 1}}, 0)), 0u);
  EXPECT_EQ(triangle<float>(peaks<float>({{0.00001, 1}, {0.5, 1}}, 0)), -1.52587890625e-05f);
  EXPECT_EQ(triangle<double>(peaks<double>({{0.00001, 1}, {0.5, 1}}, 0)), -1.52587890625e-05);
  // Float plateaus beyond [0, 1] are not counted.
  EXPECT_EQ(triangle<float>(peaks<float>({{1.5, 3}, {2.5, 1}}, 0)), 0.0f);
}

template <class T>
class TriangleThresholdTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(TriangleThresholdTyped, test::VoxelValueTypes, test::VoxelTypeNames);

TYPED_TEST(TriangleThresholdTyped, AtMostOneOccupiedBinGivesTheTypeMinimum)
{
  using T = TypeParam;
  const T m = static_cast<T>(infoOf<T>(1, 1, 1, 1, 1).template minVoxelValue<std::int64_t>());
  // No regional maximum at all, then plateaus that all hold one value.
  Kelp flat(infoOf<T>(4, 3, 2, 1, 1));
  flat.fill<T>(m);
  EXPECT_EQ(triangle<T>(flat), m);
  EXPECT_EQ(triangle<T>(peaks<T>({{1, 4}}, m)), m);
}

TEST(TriangleThreshold, OnlyTheSelectedChannelAndTimePoint)
{
  // Channel 0 alone gives 11; channel 1 and time point 1 hold plateaus that would change that.
  const Kelp line = peaks<std::uint8_t>({{10, 5}, {11, 3}, {12, 2}, {13, 1}, {40, 1}}, 0);
  const std::uint64_t w = line.info().width;
  Kelp img(infoOf<std::uint8_t>(w, 1, 1, 2, 2));
  for (std::uint64_t t = 0; t < 2; ++t) {
    std::copy_n(line.typedData<std::uint8_t>(0), w, img.typedData<std::uint8_t>(t));
    std::fill_n(img.typedData<std::uint8_t>(t) + w, w, std::uint8_t(t == 0 ? 200 : 100));
  }
  img.typedData<std::uint8_t>(1)[0] = 77;
  EXPECT_EQ(triangle<std::uint8_t>(img, 0, 0), 11);
  EXPECT_EQ(triangle<std::uint8_t>(img, 1, 0), 0);
  // Time point 1 has a plateau at 77 as well: now bin 12 lies farthest below the line.
  EXPECT_EQ(triangle<std::uint8_t>(img, 0, 1), 12);
}

TEST(TriangleThreshold, Errors)
{
  const Kelp bytes(infoOf<std::uint8_t>(3, 3, 1, 2, 1));
  // The type comes first, before any progress, also for an empty image.
  KelpAutoThreshold<true> algo;
  test::ProgressLog log(algo);
  EXPECT_EQ(messageOf([&] { algo.triangleThreshold<std::int8_t>(bytes, 0, 0); }),
            "input img voxel type doesnot match provided type");
  EXPECT_EQ(messageOf([&] { algo.triangleThreshold<float>(Kelp(), 0, 0); }),
            "input img voxel type doesnot match provided type");
  EXPECT_TRUE(log.fractions.empty());
  EXPECT_EQ(algo.scale(), 1.0);
  // A negative channel or time point would count only the first of them.
  EXPECT_EQ(messageOf([&] { algo.triangleThreshold<std::uint8_t>(bytes, -1, 0); }),
            "triangleThreshold needs one channel and one time point, got c:-1, t:0");
  EXPECT_EQ(messageOf([&] { KelpAutoThreshold<false>().triangleThreshold<std::uint8_t>(bytes, 0, -1); }),
            "triangleThreshold needs one channel and one time point, got c:0, t:-1");
  EXPECT_THAT(messageOf([&] { algo.triangleThreshold<std::uint8_t>(bytes, 2, 0); }),
              HasSubstr("Invalid view of img, c:2, t:0, rgn:"));
  EXPECT_THAT(messageOf([&] { algo.triangleThreshold<std::uint8_t>(Kelp(infoOf<std::uint8_t>(0, 3, 1, 1, 1)), 0, 0); }),
              HasSubstr("Invalid view of img, c:0, t:0, rgn:"));
  EXPECT_TRUE(log.fractions.empty());
}

TEST(TriangleThreshold, ProgressOfChildrenAndOwnShare)
{
  const Kelp img = peaks<std::uint8_t>({{10, 5}, {11, 3}, {12, 2}, {13, 1}, {40, 1}}, 0);
  KelpAutoThreshold<true> algo;
  test::ProgressLog log(algo);
  EXPECT_EQ(algo.triangleThreshold<std::uint8_t>(img, 0, 0), 11);
  const double scale = 1.0 - 0.4 - 0.4;
  EXPECT_EQ(algo.scale(), 0.19999999999999996);
  EXPECT_EQ(algo.progress(), 1.0);
  ASSERT_GE(log.fractions.size(), 3u);
  // Both children done (0.4 each), then 0.8 of the own share, then exactly 1.0.
  EXPECT_EQ(log.fractions[log.fractions.size() - 3], 0.4 + 0.4);
  EXPECT_EQ(log.fractions[log.fractions.size() - 2], 0.8 * scale + 0.4 + 0.4);
  EXPECT_EQ(log.fractions.back(), 1.0);
  // The children are gone, but their shares count until the next call clears them.
  log.fractions.clear();
  algo.reportProgress();
  EXPECT_THAT(log.fractions, ElementsAre(1.0));

  // A second call on the same object: the own progress still holds 1.0, so the 0.8 report is
  // skipped and every total includes the full own share.
  log.fractions.clear();
  EXPECT_EQ(algo.triangleThreshold<std::uint8_t>(img, 0, 0), 11);
  ASSERT_FALSE(log.fractions.empty());
  for (const double x : log.fractions)
    EXPECT_GE(x, scale);
  EXPECT_EQ(log.fractions[log.fractions.size() - 2], scale + 0.4 + 0.4);
  EXPECT_EQ(log.fractions.back(), 1.0);
}

TEST(TriangleThreshold, CancelledBeforeTheCall)
{
  std::stop_source source;
  source.request_stop();
  KelpAutoThreshold<true> algo;
  algo.setCancellationToken(source.get_token());
  test::ProgressLog log(algo);
  EXPECT_THROW(algo.triangleThreshold<std::uint8_t>(peaks<std::uint8_t>({{10, 2}, {20, 1}}, 0), 0, 0),
               ZCancellationException);
  EXPECT_TRUE(log.fractions.empty());
}

template <class T>
double isodata(const Kelp& img, double& lower, double& upper, std::int64_t c = 0, std::int64_t t = 0)
{
  return static_cast<double>(KelpAutoThreshold<false>().isodataThreshold<T>(lower, upper, img, c, t));
}

// Repeats each (value, count) count times in a line image.
template <class T>
Kelp counted(const std::vector<std::pair<double, int>>& values, std::uint64_t validBits = 0)
{
  std::vector<T> line;
  for (const auto& [v, count] : values)
    line.insert(line.end(), static_cast<std::size_t>(count), static_cast<T>(v));
  KelpInfo info = infoOf<T>(line.size(), 1, 1, 1, 1);
  info.validBitCount = validBits;
  return test::imageOf(info, line);
}

TEST(IsodataThreshold, Rows)
{
  double lower = -1;
  double upper = -1;
  // Split 127 from the start and kept.
  EXPECT_EQ(isodata<std::uint8_t>(counted<std::uint8_t>({{0, 50}, {255, 50}}), lower, upper), 127);
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(0.0, 255.0));
  // One value: the minimum, and the means of bin 0 and of the value's bin.
  EXPECT_EQ(isodata<std::uint8_t>(counted<std::uint8_t>({{7, 4}}), lower, upper), 0);
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(0.0, 7.0));
  EXPECT_EQ(isodata<std::int8_t>(counted<std::int8_t>({{5, 4}}), lower, upper), -128);
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(-128.0, 5.0));
  // Float values above 1 are not counted: the empty histogram ends in the last bin.
  EXPECT_EQ(isodata<float>(counted<float>({{1.5, 4}}), lower, upper), 0.0);
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(0.0, 0.9999847412109375));
  // Float bins are 1/65536 wide: the means are interpolated inside their bins. Values 0.25 and 0.75
  // sit at the lower edges of bins 16384 and 49152; the split stays at 32768.
  EXPECT_EQ(isodata<float>(counted<float>({{0.25, 3}, {0.75, 3}}), lower, upper), 0.5);
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(0.25, 0.75));
  // Values beyond 12 valid bits are not counted and move nothing.
  EXPECT_EQ(isodata<std::uint16_t>(counted<std::uint16_t>({{100, 5}, {300, 5}, {5000, 50}}, 12), lower, upper), 200);
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(100.0, 300.0));
}

TEST(IsodataThreshold, ChannelAndTimeSelection)
{
  // Channel 0 of time point 0 holds 10 and 30; the others 200 and 250.
  Kelp img(infoOf<std::uint8_t>(4, 1, 1, 2, 2));
  for (std::uint64_t t = 0; t < 2; ++t) {
    std::uint8_t* p = img.typedData<std::uint8_t>(t);
    for (std::uint64_t i = 0; i < 8; ++i)
      p[i] = (t == 0 && i < 4) ? (i < 2 ? 10 : 30) : (i % 2 ? 200 : 250);
  }
  double lower = 0;
  double upper = 0;
  EXPECT_EQ(isodata<std::uint8_t>(img, lower, upper, 0, 0), 20);
  EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(10.0, 30.0));
  // Every channel and time point.
  EXPECT_EQ(isodata<std::uint8_t>(img, lower, upper, -1, -1), 122);
  EXPECT_EQ(messageOf([&] { isodata<std::int16_t>(img, lower, upper); }),
            "input img voxel type doesnot match provided type");
  EXPECT_THAT(messageOf([&] { isodata<std::uint8_t>(img, lower, upper, 0, 2); }),
              HasSubstr("Invalid view of img, c:0, t:2, rgn:"));
}

TEST(BackgroundThreshold, Rows)
{
  KelpAutoThreshold<false> algo;
  const auto bytes = [&](const std::vector<std::pair<double, int>>& values) {
    return algo.backgroundThreshold<std::uint8_t>(counted<std::uint8_t>(values));
  };
  // The lower half holds bins 10 and 11, both 9: the first wins and the next bin is the threshold.
  EXPECT_EQ(bytes({{10, 9}, {11, 9}, {12, 1}, {13, 1}, {14, 7}}), 11);
  // Only bins 10 and 11 are searched.
  EXPECT_EQ(bytes({{10, 1}, {11, 2}, {12, 3}, {13, 50}, {14, 60}}), 12);
  // Fewer than three bins from first to last occupied.
  EXPECT_EQ(bytes({{20, 5}, {21, 5}}), 0);
  EXPECT_EQ(algo.backgroundThreshold<std::int8_t>(counted<std::int8_t>({{3, 5}})), -128);
  EXPECT_EQ(algo.backgroundThreshold<float>(counted<float>({{2.0, 5}})), 0.0f);
  // Signed bins: -20 and -19 hold 4 each, -18 one: the bin after -20 starts at -19.
  EXPECT_EQ(algo.backgroundThreshold<std::int16_t>(counted<std::int16_t>({{-20, 4}, {-19, 4}, {-18, 1}, {-17, 1}})),
            -19);
  EXPECT_EQ(messageOf([&] { algo.backgroundThreshold<std::uint16_t>(Kelp()); }),
            "input img voxel type doesnot match provided type");
  EXPECT_THAT(messageOf([&] { algo.backgroundThreshold<std::uint16_t>(Kelp(infoOf<std::uint16_t>(0, 1, 1, 1, 1))); }),
              HasSubstr("Invalid view of img, c:0, t:0, rgn:"));
}

TEST(ThresholdValue, ConversionIntoTheVoxelType)
{
  EXPECT_EQ(thresholdValueAs<std::uint8_t>(-65536.0), 0);
  EXPECT_EQ(thresholdValueAs<std::uint16_t>(9.9375), 10);
  EXPECT_EQ(thresholdValueAs<std::int16_t>(-2.5), -3);
  EXPECT_EQ(thresholdValueAs<std::int64_t>(-kTwo63 - 1e6), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(thresholdValueAs<float>(1e39), std::numeric_limits<float>::max());
  EXPECT_EQ(thresholdValueAs<float>(-1e39), -std::numeric_limits<float>::max());
  EXPECT_EQ(thresholdValueAs<double>(1e300), 1e300);
}

// ----------------------------------------------------------------------------------------------
// The triangle threshold of a file scene, through a test format that reads its files whole.

class FileTriangleThreshold : public ::testing::Test
{
protected:
  void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
  QString write(const std::vector<Kelp>& scenes, const QString& name = "scene.vtst")
  {
    const QString file = m_dir.filePath(name);
    test::TestFormat::writeScenes(file, scenes);
    return file;
  }

  test::ScopedTestFormat m_format{FileFormat::Vaa3DRaw, "Test scenes", {"vtst"}};
  QTemporaryDir m_dir;
};

// A row 4200 voxels wide is two tiles: cores x 0-4096 and 4096-4200, grown to 0-4200 and 3840-4200.
// Single voxels of 10 (x 100), 50 (x 4100, in both grown tiles) and 200 (x 2000): counted once, bin
// 50 holds one like bin 10 and the threshold is 10; counted twice, 50 would be the peak and the
// threshold 9.
Kelp twoTileRow()
{
  Kelp img(infoOf<std::uint8_t>(4200, 1, 1, 1, 1));
  img.setValue<double>({100, 0, 0, 0, 0}, 10);
  img.setValue<double>({4100, 0, 0, 0, 0}, 50);
  img.setValue<double>({2000, 0, 0, 0, 0}, 200);
  return img;
}

TEST_F(FileTriangleThreshold, MaximaInTheOverlapCountOnce)
{
  const Kelp img = twoTileRow();
  ASSERT_EQ(KelpAutoThreshold<false>().triangleThreshold<std::uint8_t>(img, 0, 0), 10);
  const QString file = write({img});
  EXPECT_EQ(KelpAutoThreshold<false>().u8TriangleThre(file, 0, 255), 10);
  EXPECT_EQ(KelpAutoThreshold<true>().u8TriangleThre(file, 0, 255), 10);
  // The same row as 16 bits maps to the same 8-bit values with bounds 0 and 255 ...
  Kelp wide(infoOf<std::uint16_t>(4200, 1, 1, 1, 1));
  for (const std::int64_t x : {100, 4100, 2000})
    wide.setValue<double>({x, 0, 0, 0, 0}, img.value({x, 0, 0, 0, 0}));
  const QString wideFile = write({wide}, "wide.vtst");
  EXPECT_EQ(KelpAutoThreshold<false>().u8TriangleThre(wideFile, 0, 255), 10);
  // ... and bounds beyond the type are clamped to it, never converted out of range: 0 to 65535.
  const Kelp converted = wide.convertToUInt8(0, 65535);
  EXPECT_EQ(KelpAutoThreshold<false>().u8TriangleThre(wideFile, -1e6, 1e12),
            KelpAutoThreshold<false>().triangleThreshold<std::uint8_t>(converted, 0, 0));
  EXPECT_EQ(messageOf([&] { KelpAutoThreshold<false>().u8TriangleThre(wideFile, std::nan(""), 255); }),
            "convertToUInt8: window bound is not a number");
}

TEST_F(FileTriangleThreshold, ProgressPerTileThenTheSelection)
{
  const QString file = write({twoTileRow()});
  KelpAutoThreshold<true> algo;
  test::ProgressLog log(algo);
  EXPECT_EQ(algo.u8TriangleThre(file, 0, 255), 10);
  EXPECT_THAT(log.fractions, ElementsAre(0.375, 0.75, 0.8, 1.0));
  // A second call: every fraction below the stored 1.0 is a step back, only 1.0 is reported.
  log.fractions.clear();
  EXPECT_EQ(algo.u8TriangleThre(file, 0, 255), 10);
  EXPECT_THAT(log.fractions, ElementsAre(1.0));

  std::stop_source source;
  source.request_stop();
  KelpAutoThreshold<true> cancelled;
  cancelled.setCancellationToken(source.get_token());
  EXPECT_THROW(cancelled.u8TriangleThre(file, 0, 255), ZCancellationException);
}

TEST_F(FileTriangleThreshold, MaskPointsKeepOnlyTheirVoxels)
{
  const Kelp img = twoTileRow();
  const QString file = write({img});
  KelpAutoThreshold<false> algo;
  // Only the voxel at 100 and the one at 4100 (in both grown tiles): two single bins, 10.
  EXPECT_EQ(algo.u8TriangleThre(file, 0, 255, 0, 0, 0, {{100, 0, 0, 0, 0}, {4100, 0, 0, 0, 0}, {2000, 0, 0, 0, 0}}),
            10);
  EXPECT_EQ(algo.u8TriangleThre(file, 0, 255, 0, 0, 0, {{100, 0, 0, 0, 0}}), 0);
  // Points outside the scene in x or y are passed over: nothing is left.
  EXPECT_EQ(algo.u8TriangleThre(file, 0, 255, 0, 0, 0, {{5000, 0, 0, 0, 0}, {10, 3, 0, 0, 0}}), 0);
  // A point in the scene but of another channel than the one asked for fails the voxel read.
  Kelp two(infoOf<std::uint8_t>(30, 2, 1, 2, 1));
  const QString twoChannels = write({two}, "two.vtst");
  EXPECT_THAT(messageOf([&] {
                algo.u8TriangleThre(twoChannels, 0, 255, 1, 0, 0, {{3, 1, 0, 0, 0}});
              }),
              HasSubstr("value: Invalid coordinate"));
}

TEST_F(FileTriangleThreshold, Refusals)
{
  const Kelp img(infoOf<std::uint8_t>(8, 4, 1, 2, 2));
  const QString file = write({img, img});
  KelpAutoThreshold<false> algo;
  EXPECT_EQ(algo.u8TriangleThre(file, 0, 255, 1, 1, 1), 0);
  for (const std::int64_t scene : {2, -1})
    EXPECT_EQ(messageOf([&] { algo.u8TriangleThre(file, 0, 255, 0, 0, scene); }), "input scene incorrect");
  // All channels or time points would be read and only the first analysed.
  EXPECT_EQ(messageOf([&] { algo.u8TriangleThre(file, 0, 255, -1, 0); }),
            "u8TriangleThre needs one channel and one time point, got c:-1, t:0");
  EXPECT_EQ(messageOf([&] { KelpAutoThreshold<true>().u8TriangleThre(file, 0, 255, 0, -2); }),
            "u8TriangleThre needs one channel and one time point, got c:0, t:-2");
  EXPECT_THAT(messageOf([&] { algo.u8TriangleThre(m_dir.filePath("missing.vtst"), 0, 255); }),
              HasSubstr("missing.vtst"));

  // A scene without voxels has no tiles and no histogram to select from.
  const QString empty = m_dir.filePath("empty.vtst");
  {
    const test::TestFormat::Header h = test::TestFormat::headerOf(infoOf<std::uint8_t>(0, 4, 1, 1, 1), 1);
    std::ofstream out(empty.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
  }
  EXPECT_EQ(messageOf([&] { algo.u8TriangleThre(empty, 0, 255); }),
            fmt::format("u8TriangleThre: scene 0 of {} has no voxels <{}>", empty, Kelp::readImgInfos(empty).front()));
}

}  // namespace
}  // namespace vorn
