// The sections registration task: its task form, and runs on small stacks written as TIFF files
// (pair order and skips from the log, channel choice, fill values, failures, both output paths).
// The accuracy of the aligned stack is checked with scikit-image in
// tests/python/test_zsectionsregistration.py.
#include "img/register/zsectionsregistration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QFileInfo>
#include <QTemporaryDir>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/logcapture.h"
#include "tests/cpp/support/progresslog.h"

namespace vorn {
namespace {

using test::messageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test stack has planes of 48 x 40 = 1920 voxels, and the raw pointer offsets below step by
// kW * kH from one section to the next. A change of either number moves the hand-picked probe
// positions in the tests.
constexpr std::uint64_t kW = 48;
constexpr std::uint64_t kH = 40;

// A smooth blob pattern shifted by (dx, dy), scaled to [base, base + 1000].
double pattern(double x, double y, double dx, double dy)
{
  // Subtracting the shift from the coordinate moves the blobs in the positive direction: with dx =
  // 3 the main peak at (18, 16) appears at x = 21. Two blobs of different height and width leave
  // the pattern without symmetry.
  const double u = x - dx;
  const double v = y - dy;
  return std::exp(-((u - 18) * (u - 18) + (v - 16) * (v - 16)) / 40.0) +
         0.7 * std::exp(-((u - 30) * (u - 30) + (v - 25) * (v - 25)) / 25.0);
}

// A uint16 stack whose section z, channel c holds value(x, y, z, c).
Kelp makeStack(std::uint64_t depth, std::uint64_t channels,
               const std::function<double(double, double, std::uint64_t, std::uint64_t)>& value,
               std::uint64_t times = 1)
{
  // Two bytes per voxel, unsigned. Values are rounded but not clamped, so a generator has to stay
  // within 0 to 65535.
  Kelp img(KelpInfo(kW, kH, depth, channels, times, 2, VoxelFormat::Unsigned));
  for (std::uint64_t t = 0; t < times; ++t) {
    std::uint16_t* p = img.typedData<std::uint16_t>(t);
    // The nesting is the memory layout, because one pointer runs through the whole time point:
    // channel outermost, then section, row and column. Voxel (x, y, z, c) lands at ((c * depth +
    // z) * kH + y) * kW + x. The generator gets no time index, so all time points are equal.
    for (std::uint64_t c = 0; c < channels; ++c)
      for (std::uint64_t z = 0; z < depth; ++z)
        for (std::uint64_t y = 0; y < kH; ++y)
          for (std::uint64_t x = 0; x < kW; ++x)
            *p++ = static_cast<std::uint16_t>(std::lround(value(double(x), double(y), z, c)));
  }
  return img;
}

// Sections shifted by 1.5 px in x per section over a background of 100.
double shiftedSections(double x, double y, std::uint64_t z, std::uint64_t /*c*/)
{
  // The main peak of section z lies at x = 18 + 1.5 z with a height of about 1100. The background
  // of 100 keeps every voxel positive, which matters because the slice statistics count positive
  // voxels only.
  return 100.0 + 1000.0 * pattern(x, y, 1.5 * double(z), 0.0);
}

// Gives each test its own temporary directory for input stacks, the result and log files. Tests
// write an input with writeStack, set up a task with configure, run it, and read back either
// out.tif or the captured log.
class SectionsRun : public ::testing::Test
{
protected:
  QString path(const char* name) const { return m_dir.filePath(name); }

  // Returns the full path, so the call can stand directly where a task expects its input. Tests
  // that need several inputs at once pass different names, since the default one is shared.
  QString writeStack(const Kelp& img, const char* name = "in.tif")
  {
    img.save(path(name));
    return path(name);
  }

  // A task on `input` writing out.tif, translation-only for speed.
  void configure(ZSectionsRegistration& task, const QString& input, std::int64_t fixed = 0)
  {
    // `fixed` counts from 0, while the log prints it from 1. Tests may call any setter again after
    // configure to replace what is set here.
    task.setInputOutput({input}, path("out.tif"), fixed);
    task.setTransform("Translation");
  }

  // The "Registering Image j to Image i" lines as (i, j), and the skip lines' count.
  static std::vector<std::pair<int, int>> registeredPairs(const test::LogCapture& log, int* skipped = nullptr)
  {
    // The log names the moving image first, so the two captures are swapped: "Registering Image 2
    // to Image 1" becomes (1, 2). Pairs keep the order of the log records, which is what the
    // callers compare. A pair that is later skipped still has its line and is listed too.
    std::vector<std::pair<int, int>> pairs;
    const std::regex line(R"(^Registering Image (\d+) to Image (\d+)$)");
    int skips = 0;
    for (const auto& r : log.records()) {
      std::smatch m;
      if (std::regex_match(r.text, m, line))
        pairs.emplace_back(std::stoi(m[2]), std::stoi(m[1]));
      // The whole text is compared, so a changed wording in the task's log leaves the count at 0
      // and has to be repeated here.
      if (r.text == "At least one image is empty, skip registratering.")
        ++skips;
    }
    if (skipped)
      *skipped = skips;
    return pairs;
  }

  // Deletes the directory and all files in it when the fixture is destroyed, so nothing carries
  // over between tests.
  QTemporaryDir m_dir;
};

// The JSON form is how these tests look at a task's settings. Each call fills a new object, so it
// shows the state at that moment, for instance after a read that threw halfway.
boost::json::object written(const ZSectionsRegistration& task)
{
  boost::json::object o;
  task.write(o);
  return o;
}

// Boost.JSON iterates an object in insertion order, so the result shows the order in which write
// added the keys. The names are copied and do not depend on the life of the object.
std::vector<std::string> keysOf(const boost::json::object& o)
{
  std::vector<std::string> keys;
  for (const auto& kv : o)
    keys.emplace_back(kv.key());
  return keys;
}

TEST(ZSectionsRegistrationTask, WritesFourteenKeysInOrderAndRoundTrips)
{
  ZSectionsRegistration task;
  // Comparing the serialized text pins both the defaults and the key order; a new setting or
  // another default has to be entered here.
  EXPECT_EQ(boost::json::serialize(written(task)),
            R"({"input_files":[],"result_file":"","fixed_slice_index":0,"reference_channel":-1,)"
            R"("remove_background":true,"remove_high_foreground":true,"allow_flip":false,"bright_background":false,)"
            R"("metric":"Log Absolute Differences","transform":"Rigid","optimizer":"LBFGS","use_multithreading":true,)"
            R"("num_scales":1,"num_neighbors":1})");

  QTemporaryDir dir;
  // Each of the fourteen values set from here on differs from its default, so a key lost in saving
  // or loading changes the task string. The file names are unsorted and one is not ASCII, which
  // also checks that list order and encoding survive.
  task.setInputOutput({"b.tif", "a.tif", "\u00e9.tif"}, "out.v3draw", 2);
  task.setReferenceChannel(1);
  task.setRemoveBackground(false);
  task.setRemoveHighForeground(false);
  task.setAllowFlip(true);
  task.setBrightBackground(true);
  task.setUseMultithreading(false);
  task.setMetric("Normalized Cross-Correlation");
  task.setTransform("Affine");
  task.setOptimizer("BFGS");
  task.setNumScales(3);
  task.setNumNeighbors(2);
  // The log file is set as well, but it has no place among the fourteen keys checked at the end.
  task.setLogFile(dir.filePath("run.log"));
  task.saveTask(dir.filePath("task.json"));
  ZSectionsRegistration loaded;
  loaded.loadTask(dir.filePath("task.json"));
  EXPECT_EQ(loaded.taskString(), task.taskString());
  EXPECT_THAT(keysOf(written(loaded)),
              ElementsAre("input_files", "result_file", "fixed_slice_index", "reference_channel", "remove_background",
                          "remove_high_foreground", "allow_flip", "bright_background", "metric", "transform",
                          "optimizer", "use_multithreading", "num_scales", "num_neighbors"));
}

TEST(ZSectionsRegistrationTask, ReadAppliesKeysInLookupOrderUntilOneFails)
{
  ZSectionsRegistration source;
  // These values differ from the defaults, so a default found in a task after read shows that the
  // key was not applied.
  source.setInputOutput({"x.tif"}, "y.tif", 4);
  source.setReferenceChannel(2);
  source.setRemoveBackground(false);
  source.setMetric("Mean Differences");
  source.setUseMultithreading(false);
  source.setNumScales(5);
  source.setNumNeighbors(3);
  const boost::json::object good = written(source);

  // "num_scales" as a string: every key read before it has been applied, the last one not.
  {
    boost::json::object bad = good;
    bad["num_scales"] = "5";
    ZSectionsRegistration task;
    EXPECT_THROW(task.read(bad), boost::system::system_error);
    boost::json::object now = written(task);
    // Only keys with a non-default value in `source` are listed; for the others equality would
    // hold even if they had never been read.
    for (const char* key : {"input_files", "result_file", "fixed_slice_index", "reference_channel", "remove_background",
                            "metric", "use_multithreading"})
      EXPECT_EQ(now[key], good.at(key)) << key;
    // The source holds 5 and 3 here, so 1 and 1 are the untouched defaults: reading stopped at the
    // bad key and did not go on to the next.
    EXPECT_EQ(now["num_scales"], 1);
    EXPECT_EQ(now["num_neighbors"], 1);
  }
  // A bad third key of the first group leaves all three unassigned.
  {
    boost::json::object bad = good;
    // A string where an array is expected. The source's fixed index of 4 must not show up in the
    // task, although that key is well formed.
    bad["input_files"] = "x.tif";
    ZSectionsRegistration task;
    EXPECT_THROW(task.read(bad), boost::system::system_error);
    EXPECT_EQ(written(task)["fixed_slice_index"], 0);
    EXPECT_EQ(written(task)["result_file"], "");
  }
  // Integers: exact int32 numbers only, widened; negative counts refused naming the key.
  struct Row
  {
    // One value put under one key, with the verdict read should give. The JSON kind of the value
    // counts, not just its size.
    const char* key;
    boost::json::value value;
    bool ok;
  };
  // 3.0 is stored as a double but is a whole number, so it passes, while 3.5 would lose its
  // fraction. 2147483648 is one above the int32 maximum and -2147483648 is exactly the minimum. A
  // boolean is not converted to 1. A count of 0 is accepted at this stage.
  const std::vector<Row> rows = {
    {"fixed_slice_index", 3.0, true},
    {"fixed_slice_index", 3.5, false},
    {"fixed_slice_index", -7, true},
    {"fixed_slice_index", 2147483648LL, false},
    {"reference_channel", -2147483648LL, true},
    {"num_scales", 0, true},
    {"num_neighbors", 2147483647, true},
    {"num_scales", true, false},
  };
  for (const Row& row : rows) {
    // Starts from a complete object because a missing key would throw as well and hide the reason
    // under test.
    boost::json::object o = good;
    o[row.key] = row.value;
    ZSectionsRegistration task;
    if (row.ok) {
      task.read(o);
      // Both sides are converted to int64, since the row may hold the double 3.0 where the task
      // writes the integer 3.
      EXPECT_EQ(written(task)[row.key].to_number<std::int64_t>(), row.value.to_number<std::int64_t>()) << row.key;
    } else {
      EXPECT_THROW(task.read(o), boost::system::system_error) << row.key << " " << boost::json::serialize(row.value);
    }
  }
  for (const char* key : {"num_scales", "num_neighbors"}) {
    boost::json::object o = good;
    // -1 fits into int32, so it gets past the number conversion and is refused by a separate check
    // whose message names the key.
    o[key] = -1;
    ZSectionsRegistration task;
    EXPECT_THAT(messageOf([&] { task.read(o); }), HasSubstr(std::string("\"") + key + "\" is -1"));
  }
  // Every key is required.
  for (const auto& kv : good) {
    // Erasing may change the order of the remaining keys in Boost.JSON, so this also relies on
    // read finding keys by name.
    boost::json::object o = good;
    o.erase(kv.key());
    ZSectionsRegistration task;
    EXPECT_THROW(task.read(o), boost::system::system_error) << kv.key();
  }
}

TEST_F(SectionsRun, PairsFollowTheNeighbourCountInOrder)
{
  const QString input = writeStack(makeStack(4, 1, shiftedSections));
  // With n neighbours, section i is paired with i + 1 up to i + n, cut off at the last section.
  // For n = 2 and four sections, section 2 pairs with 3 only. The int32 maximum gives all 4 * 3 /
  // 2 = 6 pairs and checks that such a large count causes no trouble at the cut-off.
  for (const auto& [neighbors, expected] : std::vector<std::pair<std::uint64_t, std::vector<std::pair<int, int>>>>{
         {1, {{0, 1}, {1, 2}, {2, 3}}},
         {2, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}},
         {std::numeric_limits<std::int32_t>::max(), {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
       }) {
    ZSectionsRegistration task;
    configure(task, input);
    task.setNumNeighbors(neighbors);
    // Has to exist before run, as it collects the records while they are logged.
    test::LogCapture log;
    task.run();
    EXPECT_EQ(registeredPairs(log), expected) << neighbors;
    // The log counts from 1: fixed index 0 prints as 1, and the reference channel, left at -1, is
    // resolved to channel 0 and prints as 1 too.
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "Fixed Image Index: 1 (start from 1)"));
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "Reference Channel: 1 (start from 1)"));
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "Metirc: Log Absolute Differences"));
  }
}

// Pairs register in parallel, but the run's log file reads as if they ran one after another: each
// pair's lines in one block, from the thread that registered it, in pair order; progress rises
// pair by pair.
TEST_F(SectionsRun, ParallelPairsKeepTheirLogLinesTogetherInPairOrder)
{
  // Six sections with two neighbours give 5 + 4 = 9 pairs, enough for several to be under way at
  // once.
  const QString input = writeStack(makeStack(6, 1, shiftedSections));
  ZSectionsRegistration task;
  configure(task, input);
  task.setNumNeighbors(2);
  task.setLogFile(path("run.log"));
  test::ProgressLog progress(task);
  const test::LogCapture infoLevel;  // lets INFO records through while the run lasts
  task.run();
  std::ifstream file(path("run.log").toStdString());
  // The glog line prefix: severity letter and date, time, thread id, then source file and line
  // before the bracket. The groups keep the thread, the file name and the message.
  const std::regex record(R"(^[IWEF]\d{8} [\d:.]+ (\d+) (\S+):\d+\] (.*)$)");
  const std::regex registering(R"(^Registering Image (\d+) to Image (\d+)$)");
  std::vector<std::pair<int, int>> order;
  // The thread that wrote the latest "Registering" line. Until the next such line, records of the
  // registration have to carry the same id; a foreign id means that the blocks of two pairs were
  // mixed.
  std::string blockThread;
  // True from the first pair up to the transform summary, so lines logged before or after the
  // pairs are not held to a pair's thread.
  bool inPairs = false;
  for (std::string line; std::getline(file, line);) {
    // Lines without the glog prefix do not match and are passed over; they carry no thread id to
    // compare.
    std::smatch m;
    if (!std::regex_match(line, m, record))
      continue;
    const std::string thread = m[1], source = m[2], text = m[3];
    std::smatch p;
    if (std::regex_match(text, p, registering)) {
      order.emplace_back(std::stoi(p[2]), std::stoi(p[1]));
      blockThread = thread;
      inPairs = true;
    } else if (text == "transform resolve summary:") {
      inPairs = false;
    } else if (inPairs && source != "zsectionsregistrationwork.cpp") {
      // Lines of the registration itself (the empty line before each pair comes from the driver).
      EXPECT_EQ(thread, blockThread) << text;
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 5}, {4, 5}}));
  // Ten reports for nine pairs, the first at 1/12 and not 1/9, so the pairs do not use up the
  // whole progress range. The size is asserted because the element access below needs at least one
  // entry.
  ASSERT_EQ(progress.fractions.size(), 10u);
  EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
  EXPECT_EQ(progress.fractions[0], 1.0 / 12.0);
}

// The moved section is probed at row 16, column 20, next to the peak of section 1 at x = 19.5.
// There section 1 holds about 1094 but the unmoved section 0 only about 1005, so the tolerance of
// 30 fails if section 0 stayed where it was.
TEST_F(SectionsRun, TwoSectionsOnePairAndTheFixedSectionIsWrittenUnchanged)
{
  const Kelp stack = makeStack(2, 1, shiftedSections);
  const QString input = writeStack(stack);
  ZSectionsRegistration task;
  configure(task, input, 1);
  test::LogCapture log;
  test::ProgressLog progress(task);
  task.run();
  // Fixing section 1 does not turn the pair around; the lower index still comes first.
  EXPECT_EQ(registeredPairs(log), (std::vector<std::pair<int, int>>{{0, 1}}));
  ASSERT_FALSE(progress.fractions.empty());
  EXPECT_EQ(progress.fractions.back(), 1.0);
  const Kelp out(path("out.tif"));
  // Asserted, because the comparisons below read two full planes through raw pointers.
  ASSERT_EQ(out.info().depth, 2u);
  const std::uint16_t* o = out.typedData<std::uint16_t>(0);
  const std::uint16_t* s = stack.typedData<std::uint16_t>(0);
  // The second plane has to match voxel for voxel, without tolerance: the fixed section must not
  // pass through any resampling that alters it.
  EXPECT_TRUE(std::equal(o + kW * kH, o + 2 * kW * kH, s + kW * kH));
  // Section 0 moved by about 1.5 px onto section 1: the peak column follows.
  EXPECT_NEAR(o[16 * kW + 20], s[kW * kH + 16 * kW + 20], 30);
  EXPECT_EQ(task.sliceStatistics().size(), 2u);
}

TEST_F(SectionsRun, ConstantSectionIsSkippedAndNoNeighbourMeansNoTransform)
{
  // Section 1 is all zeros, so both pairs of the three sections contain it.
  const QString input = writeStack(makeStack(3, 1, [](double x, double y, std::uint64_t z, std::uint64_t c) {
    return z == 1 ? 0.0 : shiftedSections(x, y, z, c);
  }));
  {
    ZSectionsRegistration task;
    configure(task, input);
    test::LogCapture log;
    task.run();
    int skipped = 0;
    EXPECT_EQ(registeredPairs(log, &skipped), (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
    // Both pairs are announced in the log and then skipped, so they count in the list of pairs and
    // in the skip count alike.
    EXPECT_EQ(skipped, 2);
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "1 connects to 0 with cost 10000000000,"));
    // No voxel of this section is positive, so the mean has nothing to divide by; it is defined as
    // 0 and not left as NaN.
    EXPECT_EQ(task.sliceStatistics()[1].max, 0.0);
    EXPECT_EQ(task.sliceStatistics()[1].mean, 0.0);
  }
  {
    // All pairs skipped.
    ZSectionsRegistration task;
    configure(task, input);
    // Replaces the input set by configure with a stack of constant value 5. Its sections are not
    // zero, yet they have no structure to align.
    task.setInputOutput(
      {writeStack(makeStack(2, 1, [](double, double, std::uint64_t, std::uint64_t) { return 5.0; }), "flat.tif")},
      path("out.tif"), 0);
    EXPECT_NO_THROW(task.run());
  }
  {
    ZSectionsRegistration task;
    configure(task, input);
    // With no neighbours there are no pairs and hence no transforms to look up. The run must end
    // with this exception and not write an unaligned stack.
    task.setNumNeighbors(0);
    try {
      task.run();
      // Reached only if run returns normally; the try block is used in place of EXPECT_THROW
      // because the message is compared too.
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
  }
}

TEST_F(SectionsRun, ReferenceChannelChoiceAndFillValues)
{
  // Channel 1 brightest but flagged alpha: channel 0 is chosen and stored.
  {
    Kelp img = makeStack(2, 2, [](double x, double y, std::uint64_t z, std::uint64_t c) {
      return c == 1 ? 60000.0 : shiftedSections(x, y, z, c);
    });
    // Has to be set before the stack is written, because the task sees only the file.
    img.info().lastChannelIsAlphaChannel = true;
    ZSectionsRegistration task;
    configure(task, writeStack(img, "alpha.vorn"));
    task.run();
    // The default of -1 asks for an automatic choice, and the run replaces it with the channel
    // found, so a task saved afterwards names that channel.
    EXPECT_EQ(task.referenceChannel(), 0);
    EXPECT_EQ(written(task)["reference_channel"], 0);
  }
  // Bright background: the darkest channel (1 of 3) is chosen, and the uncovered border takes
  // each section's maximum.
  {
    // Dark stripes across the whole plane (so that they, not the plane's edges against the
    // smoothing's zero padding, decide the shift), moved 3 px right in section 1.
    const auto bright = [](double x, double, std::uint64_t z, std::uint64_t c) {
      // v swings between 3000, where the cosine is 1, and 1000, six columns further. The shift of
      // 3 px is a quarter of the 12 px period, so the shortest way to match the stripes is the
      // right one.
      const double v = 3000.0 - 1000.0 * (1.0 - std::cos(2.0 * M_PI * (x - 3.0 * double(z)) / 12.0));
      // Channel 0 covers 6000 to 8000 and channel 2 lies 2 above it, which leaves channel 1 as the
      // darkest by a wide margin.
      return c == 1 ? v : v + 5000.0 + double(c);
    };
    ZSectionsRegistration task;
    configure(task, writeStack(makeStack(2, 3, bright)));
    task.setBrightBackground(true);
    task.setRemoveBackground(false);
    task.setRemoveHighForeground(false);
    task.run();
    EXPECT_EQ(task.referenceChannel(), 1);
    const Kelp out(path("out.tif"));
    const std::uint16_t* o = out.typedData<std::uint16_t>(0);
    // Section 1 moves 3 px left onto section 0: its rightmost columns are uncovered.
    // Planes are laid out channel, section, row, column.
    const auto at = [&](std::uint64_t c, std::uint64_t z, std::uint64_t x) {
      // The 2 is the number of sections. Row 20 is arbitrary, as the stripes do not depend on y.
      // For example at(1, 1, 47) reads index 3 * 1920 + 20 * 48 + 47 = 6767.
      return o[(c * 2 + z) * kW * kH + 20 * kW + x];
    };
    const double max1 = task.sliceStatistics()[1].max;
    EXPECT_EQ(max1, 3000.0);
    // Column 47 would need column 50 of the source, which lies outside the plane. The stripe
    // pattern itself would give about 2866 here, so 3000 can be told apart as the fill value.
    EXPECT_EQ(at(1, 1, kW - 1), 3000);
    // Channel 0 (content above 5000) takes the reference channel's fill value too.
    EXPECT_EQ(at(0, 1, kW - 1), 3000);
    // Column 40 takes its value from source column 43, which exists, so the channel's own content
    // of about 6500 has to appear and not the fill value.
    EXPECT_GT(at(0, 1, kW - 8), 5000);
    EXPECT_LT(at(0, 1, kW - 8), 8100);
    // Section 0 is the fixed one and has no uncovered border, so its last column keeps the
    // channel's content.
    EXPECT_GT(at(0, 0, kW - 1), 5000);
  }
}

TEST_F(SectionsRun, OnePositiveVoxelKeepsStatisticsFinite)
{
  // Section 0 has a single positive voxel. A sample deviation divides by n - 1, which is 0 here,
  // so this case needs a result of its own.
  const QString input = writeStack(makeStack(2, 1, [](double x, double y, std::uint64_t z, std::uint64_t c) {
    if (z == 0)
      return (x == 10 && y == 10) ? 500.0 : 0.0;
    return shiftedSections(x, y, z, c);
  }));
  ZSectionsRegistration task;
  configure(task, input);
  task.run();
  const auto& s = task.sliceStatistics()[0];
  // Zeros are left out: averaged over the whole plane, the mean would be 500 / 1920 and the median
  // 0.
  EXPECT_EQ(s.mean, 500.0);
  EXPECT_EQ(s.median, 500.0);
  EXPECT_EQ(s.stdDev, 0.0);
  // The sample deviation of the other section, against the two-pass formula.
  const Kelp in(input);
  // Skips the first plane, so p covers section 1 as it was read back from the input file.
  const std::uint16_t* p = in.typedData<std::uint16_t>(0) + kW * kH;
  double sum = 0, n = 0;
  for (std::uint64_t k = 0; k < kW * kH; ++k)
    if (p[k] > 0) {
      sum += p[k];
      ++n;
    }
  double ss = 0;
  for (std::uint64_t k = 0; k < kW * kH; ++k)
    if (p[k] > 0)
      ss += (p[k] - sum / n) * (p[k] - sum / n);
  // The divisor n - 1 makes it the sample deviation. The small tolerance allows for a different
  // order of summation in the task.
  EXPECT_NEAR(task.sliceStatistics()[1].stdDev, std::sqrt(ss / (n - 1)), 1e-9);
  EXPECT_EQ(task.sliceStatistics()[1].min, 100.0);
}

TEST_F(SectionsRun, CancellationAfterAPairStopsTheRun)
{
  const QString input = writeStack(makeStack(4, 1, shiftedSections));
  ZSectionsRegistration task;
  configure(task, input);
  std::stop_source stop;
  task.setCancellationToken(stop.get_token());
  test::LogCapture log;
  // The signal is overloaded, hence qOverload. A connection to a lambda without a context object
  // is direct, so the stop is requested inside the emitting call, before the run goes on.
  QObject::connect(&task, qOverload<double, void*>(&KelpAlgorithmBaseWithProgressReporter::progressChanged),
                   [&](double, void*) { stop.request_stop(); });
  EXPECT_THROW(task.run(), ZCancellationException);
  // Four sections with the default single neighbour have three pairs; two are logged, so the run
  // ended before the third.
  EXPECT_EQ(registeredPairs(log).size(), 2u);
  EXPECT_FALSE(QFileInfo::exists(path("out.tif")));
}

TEST_F(SectionsRun, FailuresNameTheFaultAndKeepTheResultFile)
{
  {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // any task runs.
    std::ofstream(path("out.tif").toStdString()) << "old";
    std::ofstream(path("garbage.tif").toStdString()) << "II*\0 not a TIFF";
  }
  // Three sections and two channels, which makes fixed index 3 and channel 2 in the table the
  // first values out of range.
  const QString stack = writeStack(makeStack(3, 2, shiftedSections));
  struct Row
  {
    QString input;
    std::int64_t fixed;
    std::int64_t channel;
    const char* metric;
    const char* transform;
    const char* optimizer;
    std::string text;
  };
  const std::vector<Row> rows = {
    {writeStack(makeStack(1, 1, shiftedSections), "one.tif"), 0, -1, "Log Absolute Differences", "Rigid", "LBFGS",
     "Only one slice. Do not need alignment."},
    {writeStack(makeStack(2, 1, shiftedSections, 2), "times.vorn"), 0, -1, "Log Absolute Differences", "Rigid", "LBFGS",
     "Can not align time sequence image: "},
    {stack, -1, -1, "Log Absolute Differences", "Rigid", "LBFGS", "Wrong fixed image index: -1. Abort"},
    {stack, 3, -1, "Log Absolute Differences", "Rigid", "LBFGS", "Wrong fixed image index: 3. Abort"},
    {stack, 0, 2, "Log Absolute Differences", "Rigid", "LBFGS", "Wrong reference channel: 2. Abort"},
    {stack, 0, -2, "Log Absolute Differences", "Rigid", "LBFGS", "Wrong reference channel: -2. Abort"},
    // Names are judged before the stack is read, with the valid ones.
    {stack, 0, 0, "Mutual", "Rigid", "LBFGS",
     "unknown metric 'Mutual' (setMetric, task key \"metric\"); one of Mean Differences, Mean Squared Differences, "
     "Log Absolute Differences, Normalized Cross-Correlation, Normalized Mutual Information"},
    {stack, 0, 0, "Log Absolute Differences", "rigid", "LBFGS",
     "unknown transform 'rigid' (setTransform, task key \"transform\"); one of YTranslation, Translation, Rigid, "
     "Similarity, Affine"},
    {stack, 0, 0, "Log Absolute Differences", "Rigid", "Newton",
     "unknown optimizer 'Newton' (setOptimizer, task key \"optimizer\"); one of LBFGS, BFGS, Steepest Descent, "
     "Nonlinear Conjugate Gradient"},
    {path("missing.tif"), 0, 0, "Log Absolute Differences", "Rigid", "LBFGS", "does not exist"},
    {path("garbage.tif"), 0, 0, "Log Absolute Differences", "Rigid", "LBFGS", ""},
  };
  for (const Row& row : rows) {
    // A new task for each row, so no setting or statistics from an earlier failure can affect the
    // next. All rows share the same result path.
    ZSectionsRegistration task;
    task.setInputOutput({row.input}, path("out.tif"), row.fixed);
    task.setReferenceChannel(row.channel);
    task.setMetric(row.metric);
    task.setTransform(row.transform);
    task.setOptimizer(row.optimizer);
    const std::string message = messageOf([&] { task.run(); });
    EXPECT_THAT(message, HasSubstr(row.text)) << row.input.toStdString();
    // rfind with position 0 can match only at the start, so this is a prefix test. These messages
    // are fixed and compared whole; the others are only searched for the expected part.
    if (row.text.rfind("Wrong", 0) == 0 || row.text.rfind("Only", 0) == 0) {
      EXPECT_EQ(message, row.text);
    }
    // A wrong fixed index and a time series are refused before any section is measured, so no
    // statistics may be left behind.
    if (row.fixed != 0 || row.text.rfind("Can not", 0) == 0) {
      EXPECT_TRUE(task.sliceStatistics().empty()) << row.text;
    }
  }
  // Read after all rows have run: if a single failing task had opened the result for writing, the
  // old content would be gone.
  std::ifstream kept(path("out.tif").toStdString());
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "old");
}

TEST_F(SectionsRun, WholeAndSliceBySliceOutputsAreEqual)
{
  const QString input = writeStack(makeStack(3, 2, shiftedSections));
  std::vector<Kelp> outputs;
  // The stack takes 48 * 40 * 3 * 2 voxels * 2 bytes = 23040 bytes. The second limit is one byte
  // less than three times that, 69119, which pushes the run onto the slice-by-slice path; the
  // first, 2^40, is ample for the whole-stack path.
  for (std::uint64_t memory : {std::uint64_t(1) << 40, std::uint64_t(3 * kW * kH * 3 * 2 * 2 - 1)}) {
    // Lives for one pass of the loop and has to be set before run, which chooses its output path
    // by the memory reported.
    detail::SystemMemoryOverrideForTesting override(memory);
    ZSectionsRegistration task;
    configure(task, input);
    task.setTransform("Rigid");
    task.run();
    // Loaded in the same pass, because the next one writes to the same path.
    outputs.emplace_back(path("out.tif"));
  }
  ASSERT_EQ(outputs[0].info().depth, 3u);
  ASSERT_EQ(outputs[1].info().numChannels, 2u);
  // All 11520 voxels of both channels; both outputs are one contiguous block per time point.
  const std::size_t n = kW * kH * 3 * 2;
  EXPECT_TRUE(std::equal(outputs[0].typedData<std::uint16_t>(0), outputs[0].typedData<std::uint16_t>(0) + n,
                         outputs[1].typedData<std::uint16_t>(0)));
}

}  // namespace
}  // namespace vorn
