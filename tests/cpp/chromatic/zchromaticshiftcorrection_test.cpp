/*
 * Tests the correction of a shift between image channels, from measuring the channels to the
 * written result file. Images are built in memory from known patterns, so the expected statistics,
 * shifts and fill values can be computed in the tests. When the tests call the steps themselves,
 * they measure the statistics first and then register the channels or apply a preset, both of
 * which write the output path set on the task. The failure cases check the message and also that
 * no file was left behind. The last test goes through run, which reads the input file and signals
 * a finished result.
 */
#include "img/chromatic/zchromaticshiftcorrection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Stats = ZChromaticShiftCorrection::ChannelStatistics;

// Each inner vector is one channel and must hold exactly w * h * d values. They are copied one
// after another through a single running pointer, so a wrong length would shift the later channels
// or write past the image.
template <VoxelValue T>
Kelp imageOf(std::uint64_t w, std::uint64_t h, std::uint64_t d, const std::vector<std::vector<T>>& channels)
{
  Kelp img(KelpInfo(w, h, d, channels.size(), 1, sizeof(T), VoxelTraits<T>::format));
  T* p = img.typedData<T>(0);
  for (const auto& c : channels)
    p = std::copy(c.begin(), c.end(), p);
  return img;
}

// The record by a plain reference loop in long double.
template <VoxelValue T>
Stats referenceStatistics(const std::vector<T>& v)
{
  // The range covers all values, while the median and deviation use those above zero. The input
  // must be free of NaN, because the min and max searches need a proper ordering.
  Stats s;
  s.minimum = static_cast<double>(*std::min_element(v.begin(), v.end()));
  s.maximum = static_cast<double>(*std::max_element(v.begin(), v.end()));
  std::vector<long double> fg;
  for (T x : v)
    if (x > T(0))
      fg.push_back(static_cast<long double>(x));
  // Without foreground the median and deviation keep the values a new record starts with.
  if (fg.empty())
    return s;
  std::sort(fg.begin(), fg.end());
  const std::size_t m = fg.size();
  // An even count takes the mean of the two middle values, so 3 and 7 give 5.
  s.foregroundMedian = static_cast<double>(m % 2 ? fg[m / 2] : (fg[m / 2 - 1] + fg[m / 2]) / 2);
  long double mean = 0;
  for (long double x : fg)
    mean += x;
  mean /= m;
  long double ss = 0;
  for (long double x : fg)
    ss += (x - mean) * (x - mean);
  // This is the sample deviation, divided by m - 1. A single foreground value therefore gives 0 /
  // 0, which is NaN.
  s.foregroundStdDev = static_cast<double>(std::sqrt(ss / (static_cast<long double>(m) - 1)));
  return s;
}

// Holds no state and serves to run each test body once per listed voxel type.
template <class T>
class ChromaticStatisticsTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(ChromaticStatisticsTyped, test::VoxelValueTypes, test::VoxelTypeNames);

// Every channel is measured, the ones neither registration uses included; foreground is above zero.
TYPED_TEST(ChromaticStatisticsTyped, EveryChannelMatchesAReferenceLoop)
{
  using T = TypeParam;
  const bool isSigned = std::numeric_limits<T>::is_signed;
  std::vector<std::vector<T>> channels(3);
  for (int i = 0; i < 7 * 5 * 3; ++i) {
    // The values stay small enough for all voxel types, int8 included: -40 to 60 when signed and 0
    // to 100 when not. The third channel never rises above zero, so it has no foreground.
    channels[0].push_back(static_cast<T>((i * 37) % 101 - (isSigned ? 40 : 0)));
    channels[1].push_back(static_cast<T>(i % 4 == 0 ? 0 : (i * 13) % 57));
    channels[2].push_back(static_cast<T>(isSigned ? -(i % 5) : 0));
  }
  const Kelp img = imageOf<T>(7, 5, 3, channels);
  ZChromaticShiftCorrection task;
  task.channelStatistics<T>(img);
  ASSERT_EQ(task.statistics().size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const Stats want = referenceStatistics(channels[c]);
    const Stats& got = task.statistics()[c];
    EXPECT_EQ(got.minimum, want.minimum);
    EXPECT_EQ(got.maximum, want.maximum);
    EXPECT_EQ(got.foregroundMedian, want.foregroundMedian);
    // The deviation may differ by rounding, because the sums can be accumulated in another order
    // or precision. The other three figures must match exactly.
    EXPECT_NEAR(got.foregroundStdDev, want.foregroundStdDev, 1e-12 * (1 + want.foregroundStdDev));
  }
  // All zero or negative: no foreground, the range still spans the channel.
  EXPECT_EQ(task.statistics()[2].foregroundMedian, 0.0);
  EXPECT_EQ(task.statistics()[2].foregroundStdDev, 0.0);

  // One foreground voxel: its value and NaN (0 / 0).
  task.channelStatistics<T>(imageOf<T>(3, 1, 1, {{T(0), T(5), T(0)}, {T(1), T(2), T(3)}}));
  EXPECT_EQ(task.statistics()[0].foregroundMedian, 5.0);
  EXPECT_TRUE(std::isnan(task.statistics()[0].foregroundStdDev));
  // A second measurement replaces the record of the first: three entries become two.
  EXPECT_EQ(task.statistics().size(), 2u);
}

TEST(ChromaticStatistics, RowsOfTheDesign)
{
  ZChromaticShiftCorrection task;
  task.channelStatistics<std::int16_t>(imageOf<std::int16_t>(4, 1, 1, {{-5, 0, 3, 7}, {0, 0, 0, 0}}));
  const Stats s16 = task.statistics()[0];
  EXPECT_EQ(s16.minimum, -5.0);
  EXPECT_EQ(s16.maximum, 7.0);
  // The foreground is 3 and 7, with mean and median 5. The squared distances add up to 8 and are
  // divided by 2 - 1, which gives a deviation of the square root of 8.
  EXPECT_EQ(s16.foregroundMedian, 5.0);
  EXPECT_NEAR(s16.foregroundStdDev, std::sqrt(8.0), 1e-15);
  task.channelStatistics<std::uint8_t>(imageOf<std::uint8_t>(5, 1, 1, {{0, 0, 10, 20, 30}, {1, 1, 1, 1, 1}}));
  const Stats s8 = task.statistics()[0];
  EXPECT_EQ(s8.minimum, 0.0);
  EXPECT_EQ(s8.maximum, 30.0);
  EXPECT_EQ(s8.foregroundMedian, 20.0);
  // 10, 20 and 30 have squared distances of 100, 0 and 100 from their mean, and 200 / 2 = 100 has
  // the exact root 10.
  EXPECT_EQ(s8.foregroundStdDev, 10.0);
  // NaN and -0.0 are no foreground; the range ignores NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  task.channelStatistics<float>(imageOf<float>(5, 1, 1, {{nan, -0.0f, 2.0f, 4.0f, -1.0f}, {nan, nan, nan, nan, nan}}));
  EXPECT_EQ(task.statistics()[0].minimum, -1.0);
  EXPECT_EQ(task.statistics()[0].maximum, 4.0);
  // Only 2 and 4 count as foreground, so the median is 3. The second channel, all NaN, reports a
  // NaN minimum but still a median of 0.
  EXPECT_EQ(task.statistics()[0].foregroundMedian, 3.0);
  EXPECT_TRUE(std::isnan(task.statistics()[1].minimum));
  EXPECT_EQ(task.statistics()[1].foregroundMedian, 0.0);
}

TEST(ChromaticStatistics, ZeroExtentIsRefused)
{
  ZChromaticShiftCorrection task;
  // The width is 0 although the other extents are not, so there is no voxel from which a minimum
  // or maximum could be taken.
  const Kelp img(KelpInfo(0, 4, 1, 2, 1, 2, VoxelFormat::Unsigned));
  EXPECT_THAT(messageOf([&] { task.channelStatistics<std::uint16_t>(img); }),
              HasSubstr("Can not measure the channels of an empty image"));
}

// A Boost.JSON object iterates in insertion order, so the list also shows the order in which the
// task writes its keys.
std::vector<std::string> keysOf(const boost::json::object& o)
{
  std::vector<std::string> keys;
  for (const auto& kv : o)
    keys.emplace_back(kv.key());
  return keys;
}

TEST(ChromaticTask, WritesThirteenKeysAndReadsThemBack)
{
  ZChromaticShiftCorrection a;
  a.setInputOutput("in.tif", "out.tif");
  a.setReferenceChannel(2);
  // A negative channel is stored as given, so the settings are not checked against an image at
  // this point.
  a.setTargetChannel(-3);
  a.setRemoveBackground(false);
  a.setRemoveHighForeground(false);
  a.setBrightBackground(true);
  a.setUseMultithreading(false);
  a.setNumScales(4);
  a.setMethod("63x_2z");
  a.setMetric("m");
  a.setTransform("Rigid");
  a.setOptimizer("BFGS");
  boost::json::object o;
  a.write(o);
  EXPECT_THAT(keysOf(o), ElementsAre("input_file", "result_file", "reference_channel", "target_channel",
                                     "remove_background", "remove_high_foreground", "bright_background", "method",
                                     "metric", "transform", "optimizer", "use_multithreading", "num_scales"));
  ZChromaticShiftCorrection b;
  b.read(o);
  boost::json::object back;
  b.write(back);
  // Comparing JSON objects ignores the order of the keys, which is why the order is checked
  // separately above.
  EXPECT_EQ(back, o);

  // A missing last key fails after every other field is stored; a negative count names its key.
  boost::json::object partial = o;
  partial.erase("num_scales");
  ZChromaticShiftCorrection c;
  EXPECT_THROW(c.read(partial), boost::system::system_error);
  boost::json::object stored;
  c.write(stored);
  // The count was never read and keeps its default of 1. Putting that into the reduced object
  // makes it equal to what the task stored.
  partial["num_scales"] = 1;
  EXPECT_EQ(stored, partial);
  // The paths are stored together: without "input_file" neither changes.
  boost::json::object noInput = o;
  noInput.erase("input_file");
  ZChromaticShiftCorrection d;
  EXPECT_THROW(d.read(noInput), boost::system::system_error);
  boost::json::object untouched;
  d.write(untouched);
  EXPECT_EQ(untouched.at("result_file"), "");
  o["num_scales"] = -1;
  EXPECT_THAT(messageOf([&] { c.read(o); }), HasSubstr("\"num_scales\""));
  // 2^32 is one more than 32 bits can hold. Cut down to 32 bits it would pass as 0, so it must be
  // refused.
  o["num_scales"] = 4294967296LL;
  EXPECT_THROW(c.read(o), boost::system::system_error);
}

// Gives each test its own temporary directory, which is deleted with its contents when the fixture
// is destroyed. File names used in one test cannot meet those of another.
class ChromaticFiles : public ::testing::Test
{
protected:
  QString path(const char* name) const { return m_dir.filePath(name); }
  QTemporaryDir m_dir;
};

// A Gaussian blob sum centred at (cx + dx, cy + dy) in every plane.
std::vector<std::uint16_t> blobs(std::uint64_t w, std::uint64_t h, std::uint64_t d, double dx, double dy)
{
  const double centres[][2] = {{20, 18}, {41, 25}, {28, 44}, {50, 50}};
  std::vector<std::uint16_t> v;
  for (std::uint64_t z = 0; z < d; ++z)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        // A constant background of 10 lies under the blobs. The centroid function subtracts the
        // same number, so the two must be changed together.
        double s = 10;
        for (const auto& c : centres) {
          const double rx = x - c[0] - dx, ry = y - c[1] - dy;
          s += 3000 * std::exp(-(rx * rx + ry * ry) / (2 * 3.0 * 3.0));
        }
        v.push_back(static_cast<std::uint16_t>(std::lround(s)));
      }
  return v;
}

// The mean position of a plane, weighted by how far each pixel rises above the background. At
// least one pixel must exceed 10, or the division is 0 / 0.
std::pair<double, double> centroid(const std::uint16_t* p, std::uint64_t w, std::uint64_t h)
{
  double sx = 0, sy = 0, s = 0;
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const double v = std::max(0.0, p[y * w + x] - 10.0);
      sx += v * x;
      sy += v * y;
      s += v;
    }
  return {sx / s, sy / s};
}

TEST_F(ChromaticFiles, RegistrationRecoversAKnownShiftIn2DAnd3D)
{
  for (std::uint64_t depth : {1u, 3u}) {
    SCOPED_TRACE(depth);
    const std::uint64_t w = 72, h = 68;
    // The second channel is the first one moved by 1.6 and -2.3 pixels. The fractions mean that a
    // shift by whole pixels cannot bring it within the tolerance.
    const Kelp img = imageOf<std::uint16_t>(w, h, depth, {blobs(w, h, depth, 0, 0), blobs(w, h, depth, 1.6, -2.3)});
    ZChromaticShiftCorrection task;
    task.setInputOutput("", path("reg.tif"));
    task.channelStatistics<std::uint16_t>(img);
    task.registerChannels<std::uint16_t>(img, 0, 1);
    const Kelp out(path("reg.tif"));
    ASSERT_EQ(out.info().numChannels, 2u);
    const std::uint64_t n = w * h * depth;
    // The reference channel must come through bit for bit, since only the target is resampled.
    EXPECT_TRUE(std::equal(out.typedData<std::uint16_t>(0), out.typedData<std::uint16_t>(0) + n,
                           img.typedData<std::uint16_t>(0)));
    const auto [rx, ry] = centroid(img.typedData<std::uint16_t>(0), w, h);
    for (std::uint64_t z = 0; z < depth; ++z) {
      // Adding n skips the reference channel and z * w * h selects the plane. All planes hold the
      // same blobs, so each one is compared with the reference centroid of the first plane.
      const auto [tx, ty] = centroid(out.typedData<std::uint16_t>(0) + n + z * w * h, w, h);
      EXPECT_NEAR(tx, rx, 0.1);
      EXPECT_NEAR(ty, ry, 0.1);
    }
  }
}

TEST_F(ChromaticFiles, ChannelsWithoutContrastFailAndWriteNothing)
{
  test::LogCapture log;
  const std::uint64_t w = 40, h = 30;
  ZChromaticShiftCorrection task;
  task.setInputOutput("", path("none.tif"));
  // The second channel is 7 throughout, so its minimum equals its maximum and there is nothing to
  // align.
  const Kelp flat = imageOf<std::uint16_t>(w, h, 1, {blobs(w, h, 1, 0, 0), std::vector<std::uint16_t>(w * h, 7)});
  task.channelStatistics<std::uint16_t>(flat);
  EXPECT_EQ(messageOf([&] { task.registerChannels<std::uint16_t>(flat, 0, 1); }),
            "Can not register channel 1 to channel 0: at least one image is empty. Abort");
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "At least one image is empty, skip aligning."));
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "Registering Channel 1 to Channel 0"));

  // Bright background, clipping only: a reference of 0 and 9 (mostly 9) has median 9 and deviation
  // 0, so its bounds meet after the preparation. A bad transform name is not judged before.
  std::vector<std::uint16_t> nines(w * h, 9);
  // This one zero keeps the raw range open at 0 to 9. Without it the channel would be flat from
  // the start and would repeat the case above.
  nines[3] = 0;
  const Kelp bright = imageOf<std::uint16_t>(w, h, 1, {nines, blobs(w, h, 1, 0, 0)});
  task.setBrightBackground(true);
  task.setRemoveBackground(false);
  task.setTransform("translation");
  task.channelStatistics<std::uint16_t>(bright);
  EXPECT_EQ(messageOf([&] { task.registerChannels<std::uint16_t>(bright, 0, 1); }),
            "Can not register channel 1 to channel 0: at least one image is empty. Abort");
  // A float channel without a number has its minimum above its maximum: empty before preparation.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> ramp(w * h);
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<float>(i % 17);
  const Kelp nans = imageOf<float>(w, h, 1, {ramp, std::vector<float>(w * h, nan)});
  // A new task, so the bright background and the transform name set above do not carry over.
  ZChromaticShiftCorrection floats;
  floats.setInputOutput("", path("none.tif"));
  floats.channelStatistics<float>(nans);
  EXPECT_EQ(messageOf([&] { floats.registerChannels<float>(nans, 0, 1); }),
            "Can not register channel 1 to channel 0: at least one image is empty. Abort");
  // All three failing registrations were given this path, so one check at the end covers them.
  EXPECT_FALSE(QFile::exists(path("none.tif")));
}

TEST_F(ChromaticFiles, NamesOutsideTheTablesFailAfterThePreparation)
{
  const std::uint64_t w = 40, h = 30;
  const Kelp img = imageOf<std::uint16_t>(w, h, 1, {blobs(w, h, 1, 0, 0), blobs(w, h, 1, 1, 0)});
  struct Row
  {
    const char* metric;
    const char* transform;
    const char* optimizer;
    const char* text;
  };
  // Each row spoils one of the three names and leaves the others usable. The names are matched
  // with their case, so "translation" and "lbfgs" fail. The last metric is a known name without an
  // implementation and has a message of its own.
  const Row rows[] = {
    {"Normalized Cross-Correlation", "translation", "LBFGS", "impossible transform type selection"},
    {"Normalized Cross-Correlation", "Affine", "LBFGS", "impossible transform type selection"},
    {"Mean Squared Differences", "Translation", "LBFGS", "impossible metric type selection"},
    {"Normalized Cross-Correlation", "Translation", "lbfgs", "impossible optimizer type selection"},
    {"Normalized Mutual Information", "Translation", "LBFGS",
     "image metric Normalized Mutual Information is not implemented"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ZChromaticShiftCorrection task;
    task.setInputOutput("", path("bad.tif"));
    task.setMetric(row.metric);
    task.setTransform(row.transform);
    task.setOptimizer(row.optimizer);
    task.channelStatistics<std::uint16_t>(img);
    EXPECT_THAT(messageOf([&] { task.registerChannels<std::uint16_t>(img, 0, 1); }), HasSubstr(row.text));
    EXPECT_FALSE(QFile::exists(path("bad.tif")));
  }
}

TEST_F(ChromaticFiles, PresetShiftsOnlyTheTargetAndFillsTheUncoveredRows)
{
  test::LogCapture log;
  const std::uint64_t w = 24, h = 30;
  std::vector<std::uint16_t> ramp(w * h);
  // 7919 shares no factor with 1000, so the 720 values are all different. The minimum and maximum,
  // which serve as fill values, therefore occur at one pixel each.
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<std::uint16_t>(100 + (i * 7919) % 1000);
  const Kelp img = imageOf<std::uint16_t>(w, h, 1, {ramp, ramp});
  for (bool bright : {false, true}) {
    SCOPED_TRACE(bright);
    ZChromaticShiftCorrection task;
    task.setInputOutput("", path("preset.tif"));
    task.setBrightBackground(bright);
    task.channelStatistics<std::uint16_t>(img);
    task.applyPreset<std::uint16_t>(img, 0, "63x_4z");
    const Kelp out(path("preset.tif"));
    // Uncovered pixels take the target channel's maximum on a bright background and its minimum
    // otherwise, so they blend into the background.
    const std::uint16_t fill =
      static_cast<std::uint16_t>(bright ? task.statistics()[0].maximum : task.statistics()[0].minimum);
    const std::uint16_t* t = out.typedData<std::uint16_t>(0);
    // y + 10.1926 with taps up to +2 past the last row: the last 9 rows read the fill only.
    for (std::uint64_t y = h - 9; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x)
        ASSERT_EQ(t[y * w + x], fill) << x << "," << y;
    // Row 20 is sampled near 20 + 10.1926 = 30.19, and the tap one row before that still reaches
    // row 29, the last one with data. It is the lowest row in the output that is not pure fill.
    EXPECT_NE(t[(h - 10) * w + 5], fill);
    // Both channels started as the same ramp, so the second one shows directly that a preset
    // leaves the other channel alone.
    EXPECT_TRUE(std::equal(t + w * h, t + 2 * w * h, ramp.begin()));
  }
  EXPECT_TRUE(log.contains(google::GLOG_INFO, "Use 63x_4z preset: [-2.137, 10.1926, 0]"));
  ZChromaticShiftCorrection task;
  task.setInputOutput("", path("unknown.tif"));
  task.channelStatistics<std::uint16_t>(img);
  EXPECT_EQ(messageOf([&] { task.applyPreset<std::uint16_t>(img, 0, "40X_1z"); }),
            "Unknown preset name: 40X_1z. Abort");
  EXPECT_FALSE(QFile::exists(path("unknown.tif")));
}

// Through run: a skipped registration is an error without the signal; a preset run signals its
// result path once, after the file is written.
TEST_F(ChromaticFiles, ResultReadyOnlyForAWrittenResult)
{
  const std::uint64_t w = 40, h = 30;
  const QString input = path("in.tif");
  imageOf<std::uint16_t>(w, h, 1, {blobs(w, h, 1, 0, 0), std::vector<std::uint16_t>(w * h, 7)}).save(input);
  ZChromaticShiftCorrection task;
  std::vector<QString> signalled;
  // The slot is called directly while the signal is being emitted, so the check inside proves that
  // the file exists at that moment and not just after run has returned.
  QObject::connect(&task, &ZChromaticShiftCorrection::resultReady, [&](const QString& p) {
    EXPECT_TRUE(QFile::exists(p));
    signalled.push_back(p);
  });
  task.setInputOutput(input, path("out.tif"));
  task.setReferenceChannel(0);
  task.setTargetChannel(1);
  EXPECT_EQ(messageOf([&] { task.run(); }),
            "Can not register channel 1 to channel 0: at least one image is empty. Abort");
  EXPECT_TRUE(signalled.empty());
  EXPECT_FALSE(QFile::exists(path("out.tif")));
  // Naming a preset makes run skip the registration. The same flat target that could not be
  // registered can still be shifted by fixed amounts.
  task.setMethod("40x_4z");
  task.run();
  // One entry in total, so the failed run did not signal and the successful one did so once.
  EXPECT_THAT(signalled, ElementsAre(path("out.tif")));
}

}  // namespace
}  // namespace vorn
