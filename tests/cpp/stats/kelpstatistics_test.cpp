// The image's sum, extrema and histogram against NumPy, and their edge cases.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::imageOf;
using test::infoOf;
using test::lineImage;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The NumPy oracle. Arguments per case: image file, dtype, validBitCount, then mask files as
// path:dtype, then "--". Prints per case: nanmin/nanmax as float64, as clamped uint64 and int64
// (floats truncated first, NaN as 0), the float64 sum and the sum of magnitudes; then the
// histogram over the default range of the dtype, then one histogram per mask.
constexpr const char* kOracle = R"(
import math, sys, warnings
import numpy as np
warnings.simplefilter('ignore')

def default_range(dt, valid_bits):
    if dt.kind == 'f':
        return 0.0, 1.0
    info = np.iinfo(dt)
    hi = int(info.max)
    if dt.kind == 'u' and dt.itemsize <= 2 and 0 < valid_bits < 8 * dt.itemsize:
        hi = 2 ** valid_bits - 1
    return int(info.min), hi

def hist(a, valid_bits):
    n = 256 if a.dtype.itemsize == 1 else 65536
    lo, hi = default_range(a.dtype, valid_bits)
    if a.dtype.kind == 'f':
        t = a.dtype.type
        a = a[(a >= t(lo)) & (a <= t(hi))]
        scale = np.float64(t(n) / (t(hi) - t(lo)))
        idx = np.floor((a - t(lo)).astype(np.float64) * scale)
    else:
        a = a[(a >= lo) & (a <= hi)]
        d = a.astype(np.uint64) - np.uint64(lo % 2 ** 64)
        if hi - lo + 1 == n:
            idx = d.astype(np.int64)
        else:
            idx = np.floor(d.astype(np.float64) * (float(n) / ((float(hi) + 1.0) - float(lo))))
    idx = np.minimum(idx, n - 1).astype(np.int64)
    return np.bincount(idx, minlength=n)

def as_int(v, lo, hi):
    if isinstance(v, float):
        if math.isnan(v):
            return 0
        if math.isinf(v):
            return hi if v > 0 else lo
        v = math.trunc(v)
    return max(lo, min(hi, int(v)))

args = sys.argv[1:]
while args:
    path, dtype, valid_bits = args[0], args[1], int(args[2])
    masks = []
    args = args[3:]
    while args[0] != '--':
        masks.append(args[0].split(':'))
        args = args[1:]
    args = args[1:]
    a = np.fromfile(path, dtype=dtype)
    mn, mx = np.nanmin(a), np.nanmax(a)
    mn = float(mn) if a.dtype.kind == 'f' else int(mn)
    mx = float(mx) if a.dtype.kind == 'f' else int(mx)
    d = a.astype(np.float64)
    s = math.fsum(d.tolist()) if np.isfinite(d).all() else float(np.sum(d))
    print(repr(float(mn)), repr(float(mx)), as_int(mn, 0, 2**64 - 1), as_int(mx, 0, 2**64 - 1),
          as_int(mn, -2**63, 2**63 - 1), as_int(mx, -2**63, 2**63 - 1), repr(s), repr(float(np.abs(d).sum())))
    print(' '.join(map(str, hist(a, valid_bits).tolist())))
    for mpath, mdtype in masks:
        m = np.fromfile(mpath, dtype=mdtype)
        print(' '.join(map(str, hist(a[m != 0], valid_bits).tolist())))
)";

// Advances the caller's generator, so the order in which the cases are built is part of the test
// data: a new case in the middle changes the values and masks that come after it.
template <class T>
std::vector<T> randomVoxels(std::size_t n, std::mt19937_64& rng)
{
  std::vector<T> v(n);
  if constexpr (isFloatVoxel<T>) {
    // Mostly inside the histogram range [0, 1], some outside, and the special values.
    std::uniform_real_distribution<double> dist(-0.25, 1.25);
    for (T& x : v)
      x = static_cast<T>(dist(rng));
    // These sit on the edges of the histogram's range. NaN and the infinities are not counted,
    // both zeros go to bin 0, and 1 and the value just below it share the last bin.
    const T specials[] = {std::numeric_limits<T>::quiet_NaN(),
                          std::numeric_limits<T>::infinity(),
                          -std::numeric_limits<T>::infinity(),
                          T(-0.0),
                          T(0),
                          T(1),
                          T(0.5),
                          std::nextafter(T(1), T(0))};
    std::uniform_int_distribution<std::size_t> pos(0, n - 1);
    // Places n / 50 special values at random positions, possibly the same one twice. Images of
    // fewer than 50 voxels get none: the small case has 5 x 3 x 3 = 45.
    for (std::size_t i = 0; i < n / 50; ++i)
      v[pos(rng)] = specials[i % std::size(specials)];
  } else {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    // The values are drawn as 64-bit integers and then narrowed, because
    // std::uniform_int_distribution is not defined for the 8-bit types. Keeping the sign in Wide
    // lets both ends of the range be represented.
    std::uniform_int_distribution<Wide> dist(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    for (T& x : v)
      x = static_cast<T>(dist(rng));
  }
  return v;
}

std::vector<std::uint64_t> parseCounts(const std::string& line)
{
  std::istringstream in(line);
  std::vector<std::uint64_t> counts;
  // The loop ends when no further number can be read, so an empty line gives an empty vector,
  // which then fails the comparison with the histogram.
  for (std::uint64_t c; in >> c;)
    counts.push_back(c);
  return counts;
}

template <class T>
class KelpStatisticsTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(KelpStatisticsTyped, vorn::test::VoxelValueTypes, vorn::test::VoxelTypeNames);

// Runs in two passes. The first writes each case's voxels and masks to files and collects the
// arguments; then one Python run handles all cases; the second pass reads the output line by line.
// Nothing in the output names its case, so both passes must go through cases and masks in the same
// order.
TYPED_TEST(KelpStatisticsTyped, MatchesNumPy)
{
  using T = TypeParam;
  // A fixed seed makes failures repeatable. It depends on the size and on being a float, so signed
  // and unsigned types of one width share it: both 4-byte integers use 4723, float 4724.
  std::mt19937_64 rng(4711 + sizeof(T) * 3 + isFloatVoxel<T>);
  struct Case
  {
    std::string name;
    KelpInfo info;
    std::vector<T> values;
  };
  std::vector<Case> cases;
  // Two time points of two channels, each time point longer than one parallel work unit.
  const KelpInfo large = infoOf<T>(97, 61, 23, 2, 2);
  cases.push_back({"large", large, randomVoxels<T>(large.numVoxels(), rng)});
  if constexpr (isUnsignedIntVoxel<T> && sizeof(T) <= 2) {
    // The same voxels with fewer valid bits: the histogram's range shrinks to 0 to 15 or 0 to 4095
    // and larger values drop out, while extrema and sum still cover all voxels.
    cases.push_back({"valid bits", large, cases.back().values});
    cases.back().info.validBitCount = sizeof(T) == 1 ? 4 : 12;
  }
  const KelpInfo small = infoOf<T>(5, 3, 1, 1, 3);
  cases.push_back({"small", small, randomVoxels<T>(small.numVoxels(), rng)});
  cases.push_back({"one voxel", infoOf<T>(1, 1, 1, 1, 1), randomVoxels<T>(1, rng)});
  // Minimum and maximum coincide. For floats the value 1 is also the upper end of the histogram's
  // range.
  cases.push_back({"constant", small, std::vector<T>(small.numVoxels(), T(1))});
  // For floats cases[1] is the small case, since the one with valid bits exists just for the 1-
  // and 2-byte unsigned types. A case added before it would shift this index.
  if constexpr (isFloatVoxel<T>) {
    // A time point of NaN only decides nothing; then all NaN.
    cases.push_back({"nan time point", small, cases[1].values});
    // Overwrites the first 15 of 45 voxels, one full time point. Its extrema are NaN, and joining
    // them with the others must not pass the NaN on.
    std::fill_n(cases.back().values.begin(), small.timeVoxelNumber(), std::numeric_limits<T>::quiet_NaN());
    cases.push_back({"all nan", small, std::vector<T>(small.numVoxels(), std::numeric_limits<T>::quiet_NaN())});
  }

  test::PythonOracle oracle(std::string("statistics_") + std::string(voxelTypeName<T>()));
  std::vector<std::string> args;
  // masks[i] keeps the masks of case i in the order in which their files are passed to Python.
  std::vector<std::vector<Kelp>> masks(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    args.insert(args.end(),
                {oracle.write(c.values), std::string(voxelTypeName<T>()), std::to_string(c.info.validBitCount)});
    const std::size_t n = c.values.size();
    std::uniform_int_distribution<int> pick(0, 3);
    // Sets about a quarter of the mask to zero, then stores it both as an image and as a file
    // argument. The two must stay together, since the histograms are matched to the masks by
    // position alone.
    auto addMask = [&]<class M>(std::vector<M> m) {
      for (M& x : m)
        if (pick(rng) == 0)
          x = M(0);
      masks[i].push_back(
        imageOf(infoOf<M>(c.info.width, c.info.height, c.info.depth, c.info.numChannels, c.info.numTimes), m));
      args.push_back(oracle.write(m) + ":" + std::string(voxelTypeName<M>()));
    };
    addMask(std::vector<std::uint8_t>(n, 1));
    addMask(std::vector<std::int16_t>(n, -2));
    // Just the top bit is set, so a test for nonzero that first narrowed the value to 32 bits
    // would take these voxels for excluded. The 0.25 of the double mask does the same for a
    // conversion to integer.
    addMask(std::vector<std::uint64_t>(n, std::uint64_t{1} << 63));
    std::vector<float> floatMask(n, 1.0f);
    // Every third voxel is special: odd k get -0.0, which excludes, and even k get NaN, which
    // differs from 0 and so includes. That gives NaN at 0, -0.0 at 3 and NaN at 6.
    for (std::size_t k = 0; k < n; k += 3)
      floatMask[k] = k % 2 ? -0.0f : std::numeric_limits<float>::quiet_NaN();
    addMask(floatMask);
    addMask(std::vector<double>(n, 0.25));
    // Ends the case's list of masks; the script reads masks until it meets this mark.
    args.push_back("--");
  }
  // For each case the output has a line of eight numbers, a line with the histogram without a
  // mask, and one more line for each mask.
  std::istringstream out(oracle.run(kOracle, args));

  // At least 8, so that the second histogram may use several threads even where the machine
  // reports fewer or, with 0, an unknown number.
  const unsigned many = std::max(8u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    std::istringstream first(line);
    // Read as text because stream extraction into a double does not accept nan or inf, while
    // std::stod does.
    std::string minD, maxD, sum, sumAbs;
    std::uint64_t minU, maxU;
    std::int64_t minI, maxI;
    ASSERT_TRUE(first >> minD >> maxD >> minU >> maxU >> minI >> maxI >> sum >> sumAbs) << line;
    const Kelp img = imageOf(c.info, c.values);

    double dmin, dmax;
    img.minMax(dmin, dmax);
    // NaN is not equal to itself, so this case cannot go through EXPECT_EQ.
    if (std::isnan(std::stod(minD))) {
      EXPECT_TRUE(std::isnan(dmin) && std::isnan(dmax));
    } else {
      EXPECT_EQ(dmin, std::stod(minD));
      EXPECT_EQ(dmax, std::stod(maxD));
    }
    std::uint64_t umin, umax;
    img.minMax(umin, umax);
    EXPECT_EQ(umin, minU);
    EXPECT_EQ(umax, maxU);
    std::int64_t imin, imax;
    img.minMax(imin, imax);
    EXPECT_EQ(imin, minI);
    EXPECT_EQ(imax, maxI);

    // Integers of up to 4 bytes must match exactly: 544,364 voxels below 2^32 add up to less than
    // 2^53, so no double on the way is rounded. For the other types the tolerance scales with the
    // sum of magnitudes, because positive and negative values may cancel to a total near zero.
    // Infinite sums are compared directly, as their difference would be NaN.
    const double expectedSum = std::stod(sum);
    const double s = img.sum();
    if (std::isnan(expectedSum))
      EXPECT_TRUE(std::isnan(s));
    else if (!isFloatVoxel<T> && sizeof(T) <= 4)
      EXPECT_EQ(s, expectedSum);
    else if (std::isinf(expectedSum))
      EXPECT_EQ(s, expectedSum);
    else
      EXPECT_NEAR(s, expectedSum, 1e-12 * std::stod(sumAbs));
    if constexpr (!isFloatVoxel<T> && sizeof(T) <= 2) {
      // The exact integer accumulation gives the plain double sum itself.
      double plain = 0.0;
      // Adds in voxel order in double, which is exact for these sizes, so the parallel sum has to
      // agree to the last bit.
      for (T v : c.values)
        plain += static_cast<double>(v);
      EXPECT_EQ(s, plain);
    }

    ASSERT_TRUE(std::getline(out, line));
    const std::vector<std::uint64_t> expected = parseCounts(line);
    {
      // While several such controls exist, TBB applies the smallest limit. The braces end this one
      // before the next begins; otherwise the second histogram would run on one thread as well.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      EXPECT_EQ(img.histogram(Kelp()), expected);
    }
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, many);
      EXPECT_EQ(img.histogram(Kelp()), expected);
    }
    // Reads one output line for each mask, in the order in which addMask stored them.
    for (const Kelp& mask : masks[i]) {
      SCOPED_TRACE(mask.info().dataTypeStdString());
      ASSERT_TRUE(std::getline(out, line));
      EXPECT_EQ(img.histogram(mask), parseCounts(line));
    }
  }
}

// Three ways to have no voxels: no width, no time points and no channels. Starting the results at
// 1 shows that minMax writes them. They become 0 even for floats, unlike an image of NaN, and the
// histogram keeps its full number of bins.
TYPED_TEST(KelpStatisticsTyped, EmptyImages)
{
  using T = TypeParam;
  for (const KelpInfo& info : {infoOf<T>(0, 4, 1, 1, 1), infoOf<T>(3, 4, 1, 1, 0), infoOf<T>(3, 4, 1, 0, 2)}) {
    const Kelp img(info);
    double dmin = 1, dmax = 1;
    img.minMax(dmin, dmax);
    EXPECT_EQ(dmin, 0.0);
    EXPECT_EQ(dmax, 0.0);
    std::int64_t imin = 1, imax = 1;
    img.minMax(imin, imax);
    EXPECT_EQ(imin, 0);
    EXPECT_EQ(imax, 0);
    EXPECT_EQ(img.sum(), 0.0);
    EXPECT_EQ(img.histogram(Kelp()), std::vector<std::uint64_t>(sizeof(T) == 1 ? 256 : 65536, 0));
  }
}

TEST(KelpStatistics, DefaultImage)
{
  const Kelp img;
  std::uint64_t umin = 1, umax = 1;
  img.minMax(umin, umax);
  EXPECT_EQ(umin, 0u);
  EXPECT_EQ(umax, 0u);
  EXPECT_EQ(img.sum(), 0.0);
  // The default image has the 256 bins of a 1-byte type.
  EXPECT_EQ(img.histogram(Kelp()), std::vector<std::uint64_t>(256, 0));
}

TEST(KelpStatistics, MinMaxConversions)
{
  {
    // Time points are joined: 5..9 then 1..3.
    Kelp img(infoOf<std::uint16_t>(5, 1, 1, 1, 2));
    const std::uint16_t values[] = {5, 6, 7, 8, 9, 1, 2, 3, 2, 1};
    std::copy_n(values, 5, img.typedData<std::uint16_t>(0));
    std::copy_n(values + 5, 5, img.typedData<std::uint16_t>(1));
    std::uint64_t u0, u1;
    img.minMax(u0, u1);
    EXPECT_EQ(std::make_pair(u0, u1), std::make_pair(std::uint64_t{1}, std::uint64_t{9}));
    // The time points add 35 and 9.
    EXPECT_EQ(img.sum(), 44.0);
  }
  const double inf = std::numeric_limits<double>::infinity();
  struct Case
  {
    const char* name;
    Kelp img;
    std::uint64_t umin, umax;
    std::int64_t imin, imax;
    double dmin, dmax;
  };
  constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
  // The columns follow the struct: unsigned, signed, then double extrema. Integer results are
  // truncated towards zero and clamped, so -2.7 gives 0 unsigned and -2 signed. The maximum 2^64 -
  // 1 becomes 0x1p64 as a double because it rounds up. The casts from float literals matter, since
  // -2.7f and -2.7 are different numbers.
  const Case cases[] = {
    {"int8", lineImage<std::int8_t>({-5, 3}), 0, 3, -5, 3, -5.0, 3.0},
    {"uint64 max", lineImage<std::uint64_t>({u64max, 7}), 7, u64max, 7, i64max, 7.0, 0x1p64},
    {"int64 min", lineImage<std::int64_t>({i64min, -1}), 0, 0, i64min, -1, -0x1p63, -1.0},
    {"float truncates", lineImage<float>({-2.7f, 3.9f}), 0, 3, -2, 3, double(-2.7f), double(3.9f)},
    {"float beyond range", lineImage<float>({-1e30f, 1e30f}), 0, u64max, i64min, i64max, double(-1e30f), double(1e30f)},
    {"infinities", lineImage<double>({-inf, inf, std::nan("")}), 0, u64max, i64min, i64max, -inf, inf},
    {"all nan", lineImage<double>({std::nan(""), std::nan("")}), 0, 0, 0, 0, std::nan(""), std::nan("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t umin, umax;
    c.img.minMax(umin, umax);
    EXPECT_EQ(umin, c.umin);
    EXPECT_EQ(umax, c.umax);
    std::int64_t imin, imax;
    c.img.minMax(imin, imax);
    EXPECT_EQ(imin, c.imin);
    EXPECT_EQ(imax, c.imax);
    double dmin, dmax;
    c.img.minMax(dmin, dmax);
    if (std::isnan(c.dmin)) {
      EXPECT_TRUE(std::isnan(dmin) && std::isnan(dmax));
    } else {
      EXPECT_EQ(dmin, c.dmin);
      EXPECT_EQ(dmax, c.dmax);
    }
  }
}

// Bins of single values over the default range, as one table.
template <class T>
std::vector<std::uint64_t> histogramOf(const std::vector<T>& values, std::uint64_t validBits = 0)
{
  Kelp img = lineImage(values);
  // Set on the info after the image is made, since lineImage takes values alone. 0 stands for no
  // restriction, so the full range of the type applies.
  img.info().validBitCount = validBits;
  return img.histogram(Kelp());
}

// The bin each value lands in (or -1 when it is not counted), one value at a time.
template <class T>
void expectBins(const char* name, std::uint64_t validBits, std::vector<std::pair<T, long long>> rows)
{
  // One image per value, so a wrong bin cannot be hidden by another voxel that happens to land
  // there.
  for (const auto& [value, bin] : rows) {
    // The unary plus promotes 8-bit values to int; without it they would print as characters.
    SCOPED_TRACE(::testing::Message() << name << " value " << +value);
    const std::vector<std::uint64_t> counts = histogramOf<T>({value}, validBits);
    std::vector<std::uint64_t> expected(sizeof(T) == 1 ? 256 : 65536, 0);
    // A bin of -1 leaves the expected histogram all zero: the value lies outside the range and is
    // dropped, not moved into the nearest bin.
    if (bin >= 0)
      expected[static_cast<std::size_t>(bin)] = 1;
    EXPECT_EQ(counts, expected);
  }
}

TEST(KelpStatistics, HistogramBins)
{
  expectBins<std::uint8_t>("uint8", 0, {{0, 0}, {77, 77}, {255, 255}});
  expectBins<std::uint8_t>("uint8 8 bits", 8, {{255, 255}});
  // With 4 valid bits, 16 values share 256 bins, so each step is 16 bins: 15 lands in 240, and 16
  // is out of range. The 12-bit row works alike, with 4095 x 16 = 65520.
  expectBins<std::uint8_t>("uint8 4 bits", 4, {{0, 0}, {1, 16}, {15, 240}, {16, -1}, {255, -1}});
  expectBins<std::uint16_t>("uint16 12 bits", 12, {{1, 16}, {4095, 65520}, {4096, -1}});
  expectBins<std::uint16_t>("uint16 16 bits", 16, {{65535, 65535}, {300, 300}});
  expectBins<std::int8_t>("int8", 0, {{-128, 0}, {0, 128}, {127, 255}});
  expectBins<std::int16_t>("int16", 0, {{-32768, 0}, {32767, 65535}});
  expectBins<std::uint32_t>("uint32", 0, {{65535, 0}, {65536, 1}, {4294967295u, 65535}});
  // The bin is the offset from the minimum divided by 65536. For -1 that is 2147483647 / 65536,
  // just under 32768, hence 32767; 0 starts the next bin.
  expectBins<std::int32_t>("int32", 0,
                           {{-2147483647 - 1, 0}, {-1, 32767}, {0, 32768}, {1, 32768}, {2147483647, 65535}});
  // The width of a bin for 64-bit types, 2^64 / 65536. The largest values round up to 2^64 as
  // doubles, which would give bin 65536, so the index has to be capped at 65535.
  constexpr std::uint64_t p48 = std::uint64_t{1} << 48;
  expectBins<std::uint64_t>("uint64", 0,
                            {{p48 - 1, 0},
                             {p48, 1},
                             {std::uint64_t{1} << 63, 32768},
                             {0 - p48, 65535},
                             {std::numeric_limits<std::uint64_t>::max() - 1000, 65535},
                             {std::numeric_limits<std::uint64_t>::max(), 65535}});
  // The offset of -1 is 2^63 - 1, which rounds to 2^63 as a double. It therefore shares bin 32768
  // with 0, unlike in the 32-bit case, where the offset is exact.
  expectBins<std::int64_t>("int64", 0,
                           {{std::numeric_limits<std::int64_t>::min(), 0},
                            {0, 32768},
                            {-1, 32768},
                            {std::numeric_limits<std::int64_t>::max(), 65535}});
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  const float inff = std::numeric_limits<float>::infinity();
  // The range runs from 0 to 1 with both ends included. 1.0 would compute as bin 65536 and is
  // moved into the last one, next to the float just below it; values outside, the infinities and
  // NaN are not counted.
  expectBins<float>("float", 0,
                    {{0.0f, 0},
                     {-0.0f, 0},
                     {0.5f, 32768},
                     {1.0f / 65536, 1},
                     {std::nextafter(1.0f, 0.0f), 65535},
                     {1.0f, 65535},
                     {-0.5f, -1},
                     {1.5f, -1},
                     {nanf, -1},
                     {inff, -1},
                     {-inff, -1}});
  expectBins<double>("double", 0, {{0.5, 32768}, {1.0, 65535}, {std::nan(""), -1}});
}

TEST(KelpStatistics, HistogramMasks)
{
  // A float mask on a 1-byte image: -0.0 excludes, NaN includes.
  const Kelp img = lineImage<std::uint8_t>({3, 4, 5, 6});
  const Kelp mask = lineImage<float>({-0.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f, 0.0f});
  std::vector<std::uint64_t> expected(256, 0);
  // The voxels with values 4 and 5 stay, selected by NaN and by 2.0.
  expected[4] = expected[5] = 1;
  EXPECT_EQ(img.histogram(mask), expected);

  // Empty masks select everything, whatever their other extents.
  std::vector<std::uint64_t> all(256, 0);
  all[3] = all[4] = all[5] = all[6] = 1;
  // This mask is empty because its height is 0, the next one because it has no time points.
  // Neither matches the image's extents, so emptiness has to be checked before the sizes are
  // compared.
  EXPECT_EQ(img.histogram(Kelp(infoOf<std::uint8_t>(9, 0, 1, 1, 1))), all);
  EXPECT_EQ(img.histogram(Kelp(infoOf<std::int32_t>(7, 7, 1, 1, 0))), all);

  // A signed mask behaves as the unsigned one of its width.
  EXPECT_EQ(img.histogram(lineImage<std::int8_t>({0, -1, 1, 0})), expected);
}

TEST(KelpStatistics, HistogramFailures)
{
  const Kelp img(infoOf<std::uint8_t>(4, 1, 1, 1, 1));
  // The masks' extents must agree in time points too; one that matches a single time point is not
  // reused for the others.
  const Kelp otherTimes(infoOf<std::uint8_t>(4, 1, 1, 1, 2));
  EXPECT_THAT([&] { (void)img.histogram(otherTimes); },
              ThrowsMessage<ZException>(fmt::format("histogram mask has different size <{}> than current img <{}>",
                                                    otherTimes.info(), img.info())));
  // An empty image with a non-empty mask is a size mismatch too.
  EXPECT_THROW((void)Kelp().histogram(img), ZException);

  // The image holds no voxels, yet its type is still checked, so an unsupported type raises the
  // error even where there is nothing to count.
  Kelp badImage;
  badImage.info().voxelFormat = VoxelFormat::Float;
  badImage.info().bytesPerVoxel = 2;
  EXPECT_THAT([&] { (void)badImage.histogram(Kelp()); },
              ThrowsMessage<ZException>("Unsupported image type Float with 2 bytes per voxel"));
  std::uint64_t a, b;
  EXPECT_THAT([&] { badImage.minMax(a, b); },
              ThrowsMessage<ZException>("Unsupported image type Float with 2 bytes per voxel"));

  // The mask's type is checked after the image's.
  Kelp badMask(infoOf<std::uint8_t>(4, 1, 1, 1, 1));
  // The extents still equal the image's, so the size check passes and the error comes from the
  // mask's type.
  badMask.info().voxelFormat = VoxelFormat::Signed;
  badMask.info().bytesPerVoxel = 3;
  EXPECT_THAT([&] { (void)img.histogram(badMask); },
              ThrowsMessage<ZException>(HasSubstr("Unsupported image type Signed with 3 bytes per voxel")));
}

}  // namespace
}  // namespace vorn
