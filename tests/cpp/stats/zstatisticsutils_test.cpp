/*
 * Checks the sum, minimum and maximum, mean, standard deviation and median of value ranges against
 * NumPy and against values worked out by hand. For the typed comparison, computeAll gathers the
 * statistics once with one thread and once with many; the two sets must agree bit for bit, so only
 * the first is then held against the line that runOracle parsed for the same case. NaN splits the
 * statistics: minimum, maximum and median skip it, while sum, mean and deviation become NaN. The
 * median works in place and may reorder its range, so callers that still need the order hand it a
 * copy. The remaining tests cover empty ranges, merging of partial extremes, and long ranges of
 * small integers.
 */
#include "img/stats/zstatisticsutils.h"

#include "tests/cpp/support/testpython.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "img/core/zexception.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kNaN;

// Every statistic of one range, computed under a given thread limit.
template <class T>
struct Results
{
  double sum;
  std::pair<T, T> minMax;
  double mean;
  std::pair<double, double> meanAndStd;
  double median;
};

template <class T>
Results<T> computeAll(const std::vector<T>& values, std::size_t maxThreads)
{
  // The limit holds only while this object lives, which spans the evaluation of the return
  // expression and ends with the function, so successive calls do not affect each other.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, maxThreads);
  const T* first = values.data();
  const T* last = first + values.size();
  // The median takes a mutable range, so it gets its own copy and the caller's values stay in
  // order for the next run.
  std::vector<T> scratch = values;
  return {parallel_sum(first, last), parallel_minmax(first, last, std::ranges::less{}), mean(values),
          meanAndStd(first, last), median(scratch.data(), scratch.data() + scratch.size())};
}

// Stricter than ==: 0.0 and -0.0 differ, while a NaN equals a NaN with the same bits. Pass scalars
// only, as padding bytes inside a struct such as Results would be compared too.
template <class V>
bool sameBits(const V& a, const V& b)
{
  return std::memcmp(&a, &b, sizeof(V)) == 0;
}

// Compares member by member, which keeps padding out of the comparison and lets a failure name the
// statistic that depends on the thread count.
template <class T>
void expectSameBits(const Results<T>& a, const Results<T>& b)
{
  EXPECT_TRUE(sameBits(a.sum, b.sum)) << a.sum << " vs " << b.sum;
  EXPECT_TRUE(sameBits(a.minMax.first, b.minMax.first));
  EXPECT_TRUE(sameBits(a.minMax.second, b.minMax.second));
  EXPECT_TRUE(sameBits(a.mean, b.mean)) << a.mean << " vs " << b.mean;
  EXPECT_TRUE(sameBits(a.meanAndStd.first, b.meanAndStd.first));
  EXPECT_TRUE(sameBits(a.meanAndStd.second, b.meanAndStd.second));
  EXPECT_TRUE(sameBits(a.median, b.median));
}

// NaN matches NaN, an infinity matches itself, finite values match within tol.
void expectClose(double actual, double expected, double tol, const char* what)
{
  SCOPED_TRACE(what);
  // NaN and infinities are settled before the tolerance is used, because the difference of two
  // equal infinities is NaN and the tolerance itself may not be finite for such data. A tolerance
  // of 0.0 asks for equality.
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(actual)) << actual;
  else if (!std::isfinite(expected) || tol == 0.0)
    EXPECT_EQ(actual, expected);
  else
    EXPECT_NEAR(actual, expected, tol);
}

// Equality for expected results: unlike sameBits it accepts any NaN for a NaN and treats 0.0 and
// -0.0 as equal.
template <class T>
bool sameValue(T a, T b)
{
  // If only b is NaN, the final == already yields false, so testing a is enough.
  if constexpr (isFloatVoxel<T>)
    if (std::isnan(a))
      return std::isnan(b);
  return a == b;
}

// The NumPy oracle: per raw file of one dtype, the correctly rounded sum of the values as float64
// (math.fsum; np.sum where non-finite values make fsum refuse), the sum of magnitudes, nanmin,
// nanmax (exact integers for integer dtypes), nanmedian, mean and std (ddof 0) of the float64 values.
constexpr const char* kOracleScript = R"(
import math, sys, warnings
import numpy as np
warnings.simplefilter('ignore')
for path, dtype in zip(sys.argv[1::2], sys.argv[2::2]):
    a = np.fromfile(path, dtype=dtype)
    d = a.astype(np.float64)
    exact = (lambda v: int(v)) if np.issubdtype(a.dtype, np.integer) else (lambda v: float(v))
    s = math.fsum(d) if np.isfinite(d).all() else float(np.sum(d))
    print(repr(s), repr(float(np.abs(d).sum())), exact(np.nanmin(a)), exact(np.nanmax(a)),
          repr(float(np.nanmedian(d))), repr(float(np.mean(d))), repr(float(np.std(d, ddof=0))))
)";

// The extremes stay as text because a 64-bit integer may not fit a double exactly; parseValue
// converts them once the voxel type is known.
struct OracleLine
{
  double sum, sumAbs;
  std::string min, max;
  double median, mean, std;
};

// Runs the oracle over the cases (written to raw files in a fresh folder), one line per case.
template <class T>
std::vector<OracleLine> runOracle(const std::vector<std::vector<T>>& cases)
{
  // The process id and type name keep concurrent test processes and the typed tests from sharing a
  // folder, which is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vorn_statistics_" + std::to_string(::getpid()) + "_" + std::string(voxelTypeName<T>()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> args;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = dir / (std::to_string(i) + ".raw");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(cases[i].data()), static_cast<std::streamsize>(cases[i].size() * sizeof(T)));
    // Arguments alternate between path and dtype, the order in which the script pairs them, so the
    // voxel type name must also be a dtype name that NumPy accepts.
    args.push_back(path.string());
    args.emplace_back(voxelTypeName<T>());
  }
  std::vector<OracleLine> lines;
  const auto result =
    test::runTestPython(std::string("statistics_") + std::string(voxelTypeName<T>()), kOracleScript, args);
  // A failure here does not return early, so the folder is still removed; the caller notices
  // missing lines by comparing the number of results with the number of cases.
  EXPECT_EQ(result.status, 0);
  std::istringstream in(result.output);
  std::string sum, sumAbs, median, meanText, stdText;
  OracleLine line;
  // Seven fields make up a case. The floating-point ones are read as text first because std::stod
  // accepts the "nan" and "inf" that Python prints, which stream extraction into a double need not
  // do.
  while (in >> sum >> sumAbs >> line.min >> line.max >> median >> meanText >> stdText) {
    line.sum = std::stod(sum);
    line.sumAbs = std::stod(sumAbs);
    line.median = std::stod(median);
    line.mean = std::stod(meanText);
    line.std = std::stod(stdText);
    lines.push_back(line);
  }
  std::filesystem::remove_all(dir);
  return lines;
}

// Signed and unsigned integers take separate paths because values from 2^63 upwards overflow
// std::stoll. For float, Python printed the exact double equal to the value, so the cast back
// loses nothing.
template <class T>
T parseValue(const std::string& text)
{
  if constexpr (isFloatVoxel<T>)
    return static_cast<T>(std::stod(text));
  else if constexpr (isSignedIntVoxel<T>)
    return static_cast<T>(std::stoll(text));
  else
    return static_cast<T>(std::stoull(text));
}

template <class T>
std::vector<T> randomValues(std::size_t n, std::mt19937_64& rng)
{
  std::vector<T> v(n);
  if constexpr (isFloatVoxel<T>) {
    // Mixed magnitudes, so that the order of additions would show.
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    // With a mantissa of at most 1 in magnitude, no value exceeds 2^20 in magnitude; the "large"
    // case relies on this when it plants its extremes at 2^21.
    std::uniform_int_distribution<int> exponent(-10, 20);
    for (T& x : v)
      x = static_cast<T>(std::ldexp(mantissa(rng), exponent(rng)));
  } else {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    // Draws in 64 bits because the standard distribution is not defined for 8-bit types. The
    // bounds are those of T, so the cast below never changes a value.
    std::uniform_int_distribution<Wide> dist(std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max());
    for (T& x : v)
      x = static_cast<T>(dist(rng));
  }
  return v;
}

// Replaces about every stride-th value by one of the specials, at random positions.
template <class T>
void sprinkle(std::vector<T>& v, std::initializer_list<T> specials, std::size_t stride, std::mt19937_64& rng)
{
  // The range must not be empty, or size() - 1 would wrap around.
  std::uniform_int_distribution<std::size_t> pos(0, v.size() - 1);
  std::size_t k = 0;
  // The extra draw guarantees at least one special even when the range is shorter than the stride.
  // Positions may repeat, so the count is an upper bound: 258 values with stride 10 get 26 draws,
  // which three specials share as 9, 9 and 8.
  for (std::size_t i = 0; i < v.size() / stride + 1; ++i)
    v[pos(rng)] = specials.begin()[k++ % specials.size()];
}

template <class T>
class StatisticsTyped : public ::testing::Test
{
};
// Instantiates each TYPED_TEST below once per listed voxel type and must come before them.
TYPED_TEST_SUITE(StatisticsTyped, vorn::test::VoxelValueTypes, vorn::test::VoxelTypeNames);

TYPED_TEST(StatisticsTyped, MatchesNumPyAndIsThreadCountIndependent)
{
  using T = TypeParam;
  constexpr T lo = std::numeric_limits<T>::lowest();
  constexpr T hi = std::numeric_limits<T>::max();
  // A fixed seed gives the same data on every run, and adding the size varies it between types of
  // different width.
  std::mt19937_64 rng(20240611 + sizeof(T));
  struct Case
  {
    std::string name;
    std::vector<T> values;
  };
  std::vector<Case> cases;
  cases.push_back({"single", randomValues<T>(1, rng)});
  cases.push_back({"even", randomValues<T>(1000, rng)});
  cases.push_back({"odd", randomValues<T>(1001, rng)});
  // This edits the "odd" case through cases.back(), so it must stay directly behind that push; its
  // 1001 values make index 500 valid.
  if constexpr (!std::is_same_v<T, double>) {
    // The type's limits (double's would overflow any sum, in NumPy as here).
    cases.back().values[3] = lo;
    cases.back().values[500] = hi;
  }
  // Many chunks and a length no lane count divides; the maximum comes first, the minimum last
  // (for floats just outside the random values, which would drown in the type's limits).
  cases.push_back({"large", randomValues<T>((std::size_t{1} << 20) + 4099, rng)});
  // Every random float lies within 2^20 in magnitude, so 2^21 at the front and -2^21 at the back
  // are the true extremes, and losing either end of the range changes the result.
  cases.back().values.front() = isFloatVoxel<T> ? T(0x1p21) : hi;
  cases.back().values.back() = isFloatVoxel<T> ? T(-0x1p21) : lo;
  if constexpr (isFloatVoxel<T>) {
    constexpr T nan = std::numeric_limits<T>::quiet_NaN();
    constexpr T inf = std::numeric_limits<T>::infinity();
    cases.push_back({"nan", randomValues<T>(257, rng)});
    sprinkle(cases.back().values, {nan}, 10, rng);
    cases.push_back({"nan_inf", randomValues<T>(258, rng)});
    sprinkle(cases.back().values, {nan, inf, -inf}, 10, rng);
    cases.push_back({"inf", randomValues<T>(99, rng)});
    sprinkle(cases.back().values, {inf}, 20, rng);
    cases.push_back({"nan_first_large", randomValues<T>(3 * (std::size_t{1} << 15) + 7, rng)});
    sprinkle(cases.back().values, {nan}, 3, rng);
    // The random positions may miss the front, so it is set explicitly: a minimum or maximum
    // seeded with the first value must not get stuck on NaN.
    cases.back().values.front() = nan;
    cases.push_back({"all_nan", std::vector<T>(5, nan)});
  }

  std::vector<std::vector<T>> data;
  for (const Case& c : cases)
    data.push_back(c.values);
  const std::vector<OracleLine> oracle = runOracle(data);
  // Stops the test here, since the loop below indexes oracle by case number.
  ASSERT_EQ(oracle.size(), cases.size());

  // hardware_concurrency() may return 0, and the floor of 8 asks for several threads on small
  // machines as well.
  const std::size_t many = std::max(8u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const OracleLine& o = oracle[i];
    SCOPED_TRACE(std::string(voxelTypeName<T>()) + " " + c.name);
    const Results<T> one = computeAll(c.values, 1);
    const Results<T> parallel = computeAll(c.values, many);
    expectSameBits(one, parallel);

    const double n = static_cast<double>(c.values.size());
    // Integers of up to 32 bits sum exactly (within 2^53); everything else within a small
    // multiple of the rounding error bound.
    const bool exactSum = !isFloatVoxel<T> && sizeof(T) <= 4;
    expectClose(one.sum, o.sum, exactSum ? 0.0 : 1e-12 * o.sumAbs, "sum");
    EXPECT_PRED2(sameValue<T>, one.minMax.first, parseValue<T>(o.min));
    EXPECT_PRED2(sameValue<T>, one.minMax.second, parseValue<T>(o.max));
    // No tolerance: the median is one of the values or the midpoint of two, so there is no
    // accumulated rounding to allow for.
    expectClose(one.median, o.median, 0.0, "median");
    // Dividing the sum's error bound by n gives the bound for the mean.
    expectClose(one.mean, o.mean, 1e-12 * o.sumAbs / n, "mean");
    EXPECT_TRUE(sameBits(one.mean, one.meanAndStd.first));
    // The second term keeps the tolerance above zero when the deviation itself is 0, as for a
    // single nonzero value.
    expectClose(one.meanAndStd.second, o.std, 1e-10 * o.std + 1e-12 * o.sumAbs / n, "std");
  }
}

TYPED_TEST(StatisticsTyped, SmallRanges)
{
  using T = TypeParam;
  const std::vector<T> single{T(7)};
  const Results<T> r = computeAll(single, 1);
  EXPECT_EQ(r.sum, 7.0);
  EXPECT_EQ(r.minMax, std::make_pair(T(7), T(7)));
  EXPECT_EQ(r.mean, 7.0);
  EXPECT_EQ(r.meanAndStd, std::make_pair(7.0, 0.0));
  EXPECT_EQ(r.median, 7.0);

  // Population form: divisor n, not n - 1.
  const std::vector<T> oneThree{T(1), T(3)};
  // The mean is 2 and both deviations are 1, so the variance is 2 / 2 = 1; a divisor of n - 1
  // would give a deviation of about 1.414.
  EXPECT_EQ(meanAndStd(oneThree.data(), oneThree.data() + 2), std::make_pair(2.0, 1.0));
  std::vector<T> oneTwo{T(2), T(1)};
  // Integer types must average in floating point too, as 3 / 2 in integers would give 1.
  EXPECT_EQ(median(oneTwo.data(), oneTwo.data() + 2), 1.5);

  std::array<T, 3> three{T(5), T(1), T(3)};
  // std::next_permutation returns false after the last ordering, so only a sorted start visits all
  // six.
  std::sort(three.begin(), three.end());
  do {
    // The median may reorder its range, which would disturb the sequence of permutations if it
    // worked on three itself.
    std::array<T, 3> scratch = three;
    EXPECT_EQ(median(scratch.data(), scratch.data() + 3), 3.0);
  } while (std::next_permutation(three.begin(), three.end()));
}

// The median may move values around but must not lose, duplicate or alter them, NaN included.
TYPED_TEST(StatisticsTyped, MedianKeepsTheValues)
{
  using T = TypeParam;
  std::mt19937_64 rng(7);
  // For floats, a single value always becomes NaN, since sprinkle makes at least one draw.
  for (std::size_t n : {1u, 2u, 31u, 64u}) {
    SCOPED_TRACE(n);
    std::vector<T> values = randomValues<T>(n, rng);
    if constexpr (isFloatVoxel<T>)
      sprinkle(values, {std::numeric_limits<T>::quiet_NaN()}, 8, rng);
    std::vector<T> scratch = values;
    median(scratch.data(), scratch.data() + n);
    // Compare as bit patterns, which also orders NaN.
    auto bits = [](std::vector<T> v) {
      // Byte arrays compare lexicographically, which is a strict order for every bit pattern;
      // sorting by < on the values themselves would break on NaN.
      std::vector<std::array<unsigned char, sizeof(T)>> b(v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        std::memcpy(b[i].data(), &v[i], sizeof(T));
      std::sort(b.begin(), b.end());
      return b;
    };
    EXPECT_EQ(bits(scratch), bits(values));
  }
}

// Records the text of every error logged while it exists.
class ErrorLogRecorder : public google::LogSink
{
public:
  ErrorLogRecorder() { google::AddLogSink(this); }
  ~ErrorLogRecorder() override { google::RemoveLogSink(this); }

  // Logging can come from any thread, hence the lock. The text is built from pointer and length
  // because the message need not end in a null character.
  void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
            const google::LogMessageTime&, const char* message, std::size_t length) override
  {
    std::lock_guard lock(m_mutex);
    if (severity >= google::GLOG_ERROR)
      m_messages.push_back({std::string(message, length), fullFilename});
  }

  std::vector<std::pair<std::string, std::string>> messages()
  {
    // Returns a copy made under the lock, so the caller can inspect it while logging goes on.
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_messages;
};

TYPED_TEST(StatisticsTyped, EmptyRangeFailsTheCheck)
{
  using T = TypeParam;
  std::vector<T> none;
  // Supplies empty ranges that are not null, at the start and one past the end, while the median
  // gets null pointers and the mean an empty vector.
  T one[1] = {T(1)};
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
    {"parallel_sum", [&] { parallel_sum<T>(one, one); }},
    {"parallel_minmax", [&] { parallel_minmax<T>(one, one, std::ranges::less{}); }},
    {"mean", [&] { mean(none); }},
    {"meanAndStd", [&] { meanAndStd<T>(one + 1, one + 1); }},
    {"median", [&] { median<T>(nullptr, nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // A new recorder for each call, so the count below covers that call alone.
    ErrorLogRecorder log;
    EXPECT_THAT(call, ::testing::ThrowsMessage<ZException>(
                        AllOf(StartsWith("Check failed: first != last At least one sample is required"),
                              HasSubstr("img/zstatisticsutils.cpp:"))));
    const auto logged = log.messages();
    // Each failure must be logged exactly once as well as thrown; the fatal form of the check
    // protects the indexing that follows.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, "Check failed: first != last At least one sample is required");
    EXPECT_EQ(logged[0].second, "img/zstatisticsutils.cpp");
  }
  EXPECT_EQ(one[0], T(1));
}

TEST(Statistics, TypeSpecificValues)
{
  {
    std::vector<std::uint8_t> v{255, 254};
    // The two values add up to 509, which does not fit the type, so the midpoint must be formed in
    // a wider one.
    EXPECT_EQ(median(v.data(), v.data() + 2), 254.5);
  }
  {
    std::vector<std::int8_t> v{127, -128};
    // The midpoint is (127 - 128) / 2 = -0.5, which truncation would turn into 0.
    EXPECT_EQ(median(v.data(), v.data() + 2), -0.5);
  }
  {
    // Unsigned 64-bit values at or above 2^63 stay positive.
    const std::uint64_t big = std::uint64_t{1} << 63;
    std::vector<std::uint64_t> v{big, big + 4096};
    // The sum exceeds the 64-bit range but is exact in a double, whose spacing at 2^64 is 4096;
    // the midpoint 2^63 + 2048 is likewise exact, with a spacing of 2048 there.
    EXPECT_EQ(parallel_sum(v.data(), v.data() + 2), 0x1p64 + 4096.0);
    EXPECT_EQ(median(v.data(), v.data() + 2), 0x1p63 + 2048.0);
  }
  {
    // The mean of float values is the double mean of their exact values.
    std::vector<float> v{0.1f, 0.2f};
    // Adding in float would round about 0.3000000045 up to about 0.3000000119, so each value has
    // to be widened before the addition.
    const double expected = (double(0.1f) + double(0.2f)) / 2;
    EXPECT_EQ(mean(v), expected);
    EXPECT_EQ(meanAndStd(v.data(), v.data() + 2).first, expected);
    EXPECT_EQ(parallel_sum(v.data(), v.data() + 2), double(0.1f) + double(0.2f));
  }
}

TEST(Statistics, NotANumber)
{
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* name;
    std::vector<double> values;
    std::pair<double, double> minMax;
    double median;
  };
  for (const Case& c : {
         // Expected medians count the numbers only: the first case leaves -inf, 1 and 3 with 1 in
         // the middle, and the second leaves 2 and 4 with midpoint 3.
         Case{"leading and trailing NaN", {kNaN, 3, -inf, 1, kNaN}, {-inf, 3}, 1},
         Case{"even count without NaN", {kNaN, 4, 2, kNaN}, {2, 4}, 3},
         Case{"one number", {kNaN, kNaN, 5}, {5, 5}, 5},
         Case{"all NaN", {kNaN, kNaN}, {kNaN, kNaN}, kNaN},
       }) {
    SCOPED_TRACE(c.name);
    const double* first = c.values.data();
    const double* last = first + c.values.size();
    const auto mm = parallel_minmax(first, last, std::ranges::less{});
    EXPECT_PRED2(sameValue<double>, mm.first, c.minMax.first);
    EXPECT_PRED2(sameValue<double>, mm.second, c.minMax.second);
    std::vector<double> scratch = c.values;
    EXPECT_PRED2(sameValue<double>, median(scratch.data(), scratch.data() + scratch.size()), c.median);
    // Every case holds at least one NaN, so the sum, and with it the mean and deviation, must be
    // NaN even though the extremes and the median may be numbers.
    EXPECT_TRUE(std::isnan(parallel_sum(first, last)));
    EXPECT_TRUE(std::isnan(mean(c.values)));
    const auto ms = meanAndStd(first, last);
    EXPECT_TRUE(std::isnan(ms.first) && std::isnan(ms.second));
  }
}

// A pair of NaN stands for a part without numbers, so merging must take the other side whichever
// argument it is, and give NaN only if both sides are.
TEST(Statistics, MergeMinMaxIgnoresNaN)
{
  using P = std::pair<double, double>;
  struct Case
  {
    P a, b, expected;
  };
  for (const Case& c : {
         Case{{1, 5}, {-2, 3}, {-2, 5}},
         Case{{kNaN, kNaN}, {-2, 3}, {-2, 3}},
         Case{{-2, 3}, {kNaN, kNaN}, {-2, 3}},
         Case{{kNaN, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}},
       }) {
    const P r = mergeMinMax(c.a, c.b);
    EXPECT_PRED2(sameValue<double>, r.first, c.expected.first);
    EXPECT_PRED2(sameValue<double>, r.second, c.expected.second);
  }
  EXPECT_EQ(mergeMinMax(std::pair<std::int16_t, std::int16_t>{-3, 4}, {-7, 2}),
            (std::pair<std::int16_t, std::int16_t>{-7, 4}));
}

// Long ranges of 1- and 2-byte integers take the counting path: the same median as a sorted copy,
// for odd and even counts and at the types' ends.
TEST(Statistics, CountedMedianOfLongSmallIntegerRanges)
{
  // The tag carries the type without needing a value of it, so one lambda serves all four integer
  // types.
  const auto check = [](auto tag) {
    using T = typename decltype(tag)::type;
    SCOPED_TRACE(voxelTypeName<T>());
    std::mt19937 rng(11);
    for (std::size_t n : {std::size_t{70001}, std::size_t{70002}}) {
      for (int spread : {3, 1 << 16}) {
        std::vector<T> v(n);
        // A spread of 3 gives long runs of equal values at the type's lower end. A spread of 2^16
        // covers every 2-byte value, and for 1-byte types the cast wraps it onto all 256.
        for (T& x : v)
          x = static_cast<T>(std::numeric_limits<T>::lowest() + static_cast<int>(rng() % spread));
        // Puts a value at the type's upper end, which the narrow spread never reaches.
        v[5] = std::numeric_limits<T>::max();
        std::vector<T> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        // For 70001 values the middle is sorted[35000]; for 70002 it is the mean of sorted[35000]
        // and sorted[35001], converted to double before the addition.
        const double want = n % 2 ? static_cast<double>(sorted[n / 2])
                                  : (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) * 0.5;
        EXPECT_EQ(median(v.data(), v.data() + n), want) << n << " " << spread;
      }
    }
  };
  check(std::type_identity<std::uint8_t>{});
  check(std::type_identity<std::int8_t>{});
  check(std::type_identity<std::uint16_t>{});
  check(std::type_identity<std::int16_t>{});
}

}  // namespace
}  // namespace vorn
