// Window conversions of images to double and 8 bits, and alpha unpremultiplication.
#include "img/core/kelpconvert.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/testimages.h"
#include "tests/cpp/support/testpython.h"
#include "tests/cpp/support/voxeltypelist.h"

namespace vorn {
namespace {

using test::lineImage;
using test::voxelsOf;

// NumPy reference of the mapping: exact integer differences (Python ints), float differences in
// the source precision, then double division; 8 bits truncated, NaN as 0. Arguments: file, dtype,
// low, high (already in the source type, as text). Prints the double and the 8-bit results.
constexpr const char* kOracle = R"(
import sys
import numpy as np
path, dtype, low, high = sys.argv[1:5]
a = np.fromfile(path, dtype=dtype)
if a.dtype.kind == 'f':
    t = a.dtype.type
    lo, hi = t(float(low)), t(float(high))
    if lo == hi:
        lo, hi = t(0), t(1)
    x = (a - lo).astype(np.float64) / np.float64(t(hi - lo))
    vals = a
else:
    lo, hi = int(low), int(high)
    if lo == hi:
        info = np.iinfo(a.dtype)
        lo, hi = int(info.min), int(info.max)
    vals = a.astype(object)
    x = np.array([float(v - lo) for v in vals], dtype=np.float64) / float(hi - lo)
with np.errstate(all='ignore'):
    d = np.where(vals <= lo, 0.0, np.where(vals >= hi, 1.0, x))
    u = np.where(vals <= lo, 0.0, np.where(vals >= hi, 255.0, x * 255.0))
    u = np.where(np.isnan(u), 0.0, np.trunc(u)).astype(np.uint8)
print(' '.join(repr(float(v)) for v in d))
print(' '.join(str(int(v)) for v in u))
)";

template <class T>
class KelpConvertTyped : public ::testing::Test
{
};
TYPED_TEST_SUITE(KelpConvertTyped, vorn::test::VoxelValueTypes, vorn::test::VoxelTypeNames);

// Sends the same 3001 voxels through convertVoxels and through the Python script for four windows,
// then compares voxel by voxel with no tolerance. The C++ side must therefore subtract, widen and
// divide in the script's order and precision: for float voxels the differences are taken in float
// and only then widened, and taking them in double could change the last bits.
TYPED_TEST(KelpConvertTyped, MatchesNumPyOnRandomWindows)
{
  using T = TypeParam;
  // The fixed seed keeps a failure reproducible; adding the size gives voxel types of different
  // widths different sequences.
  std::mt19937_64 rng(99 + sizeof(T));
  std::vector<T> values(3001);
  if constexpr (isFloatVoxel<T>) {
    // Equal bounds stand for the window 0 to 1 in floating point, so the range reaches half a unit
    // past both ends: voxels then fall below, inside and above that window.
    std::uniform_real_distribution<double> dist(-0.5, 1.5);
    for (T& v : values)
      v = static_cast<T>(dist(rng));
    // The special values take indices 0 and 1, away from 5, 6 and 7, which supply window bounds. A
    // NaN bound would make the comparisons of the mapping false.
    values[0] = std::numeric_limits<T>::quiet_NaN();
    values[1] = std::numeric_limits<T>::infinity();
  } else {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    // The standard does not define uniform_int_distribution for 8-bit types, so numbers are drawn
    // in 64 bits of the same signedness. The limits are those of T, which makes the narrowing cast
    // lossless.
    std::uniform_int_distribution<Wide> dist(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    for (T& v : values)
      v = static_cast<T>(dist(rng));
    // Random draws from a wide type would hardly hit the ends of its range, where max - min no
    // longer fits a signed T.
    values[0] = std::numeric_limits<T>::min();
    values[1] = std::numeric_limits<T>::max();
  }
  const Kelp img = lineImage(values);
  // Random windows from two voxels, the inverted one, equal bounds and the whole type.
  std::vector<std::pair<T, T>> windows = {{values[5], values[6]},
                                          {values[6], values[5]},
                                          {values[7], values[7]},
                                          {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()}};
  test::PythonOracle oracle(std::string("convert_") + std::string(voxelTypeName<T>()));
  const std::string file = oracle.write(values);
  // An inverted window has no interior: the test against low comes first and gives 0, and a number
  // above low is then also above high and gives 1. With the whole range of a floating type, high -
  // low overflows to infinity, so finite voxels between the bounds divide to 0.
  for (const auto& [low, high] : windows) {
    // Unary plus promotes 8-bit values to int; without it the stream would print them as
    // characters, here and in the arguments for the script.
    SCOPED_TRACE(::testing::Message() << +low << ":" << +high);
    std::ostringstream lowText, highText;
    // 17 significant digits let a double survive the trip through text, so the script works with
    // exactly the bounds used here.
    lowText.precision(17);
    highText.precision(17);
    lowText << +low;
    highText << +high;
    std::istringstream out(oracle.run(kOracle, {file, std::string(voxelTypeName<T>()), lowText.str(), highText.str()}));
    std::vector<double> expectedDouble(values.size());
    std::vector<int> expected8(values.size());
    // Read as text first, because Python prints a NaN as nan, which std::stod accepts while stream
    // extraction into a double need not.
    for (double& d : expectedDouble) {
      std::string s;
      out >> s;
      d = std::stod(s);
    }
    for (int& u : expected8)
      out >> u;
    // Extraction fails when the output ends early or holds something other than a number, so this
    // stops the test before incomplete expectations are compared.
    ASSERT_TRUE(out) << "oracle output";

    // convertVoxels fills an image that the caller has created, so size and voxel type are set
    // here to fit the source and the second template argument.
    Kelp toDouble(KelpInfo(values.size(), 1, 1, 1, 1, 8, VoxelFormat::Float));
    convertVoxels<T, double>(low, high, img, toDouble);
    Kelp to8(KelpInfo(values.size(), 1, 1, 1, 1, 1, VoxelFormat::Unsigned));
    convertVoxels<T, std::uint8_t>(low, high, img, to8);
    const std::vector<double> d = voxelsOf<double>(toDouble);
    const std::vector<std::uint8_t> u = voxelsOf<std::uint8_t>(to8);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // NaN compares unequal to itself, so it needs its own branch; other results must match to
      // the last bit.
      if (std::isnan(expectedDouble[i]))
        EXPECT_TRUE(std::isnan(d[i])) << i;
      else
        EXPECT_EQ(d[i], expectedDouble[i]) << i;
      EXPECT_EQ(int(u[i]), expected8[i]) << i;
    }
  }
}

// Enters through the Kelp members, which find the voxel type from the image info at run time and
// take the bounds as double, where the typed test names the type and passes bounds of that type.
TEST(KelpConvert, Examples)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char* name;
    Kelp img;
    // Selects toNormalizedDouble, which takes no window, so low and high are then unused; false
    // selects convertToUInt8.
    bool toDouble;
    double low, high;
    std::vector<double> expected;
  };
  // Results are truncated, not rounded: in the window 100 to 200, voxel 150 gives 0.5 * 255 =
  // 127.5 and is stored as 127. For the same reason 65534 in 0 to 65535 gives 254.996 and stays at
  // 254, so 255 needs a voxel at or above the upper bound.
  const Case cases[] = {
    {"u8 normalised", lineImage<std::uint8_t>({0, 255, 51}), true, 0, 0, {0.0, 1.0, 0.2}},
    {"i16 normalised", lineImage<std::int16_t>({-32768, 32767, 0}), true, 0, 0, {0.0, 1.0, 32768.0 / 65535.0}},
    {"i32 normalised",
     lineImage<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 2147483647, 0}),
     true,
     0,
     0,
     {0.0, 1.0, 2147483648.0 / 4294967295.0}},
    {"float normalised", lineImage<float>({-0.5f, 1.5f, 0.25f, float(nan)}), true, 0, 0, {0.0, 1.0, 0.25, nan}},
    {"double normalised", lineImage<double>({-0.5, 1.5, 0.25, nan}), true, 0, 0, {0.0, 1.0, 0.25, nan}},
    {"u16 window", lineImage<std::uint16_t>({99, 100, 150, 200, 201}), false, 100, 200, {0, 0, 127, 255, 255}},
    {"u8 identity", lineImage<std::uint8_t>({0, 7, 254, 255}), false, 0, 255, {0, 7, 254, 255}},
    {"u8 equal bounds", lineImage<std::uint8_t>({0, 7, 254, 255}), false, 7, 7, {0, 7, 254, 255}},
    {"float equal bounds", lineImage<float>({0.5f, 2.0f, -1.0f}), false, 3, 3, {127, 255, 0}},
    {"truncated bounds", lineImage<std::int32_t>({10, 15, 20, 21}), false, 10.9, 20.9, {0, 127, 255, 255}},
    {"inverted", lineImage<std::uint16_t>({100, 200, 201}), false, 200, 100, {0, 0, 255}},
    {"inside tops at 254", lineImage<std::uint16_t>({65534}), false, 0, 65535, {254}},
    {"bounds beyond the type", lineImage<std::uint8_t>({0, 100, 255}), false, -50, 300, {0, 100, 255}},
    {"nan voxel to 8 bits", lineImage<double>({nan}), false, 0, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Double bounds are first fitted to the source type. 10.9 and 20.9 become 10 and 20 for int32,
    // so voxel 15 lies halfway and gives 127. For uint8, -50 and 300 become 0 and 255, which keeps
    // 100 at 100.
    const Kelp r = c.toDouble ? c.img.toNormalizedDouble() : c.img.convertToUInt8(c.low, c.high);
    // Both result types are widened to double, which holds 8-bit values exactly, so one comparison
    // loop serves both.
    std::vector<double> got;
    if (c.toDouble)
      got = voxelsOf<double>(r);
    else
      for (std::uint8_t v : voxelsOf<std::uint8_t>(r))
        got.push_back(v);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.expected[i]))
        EXPECT_TRUE(std::isnan(got[i])) << i;
      else
        EXPECT_EQ(got[i], c.expected[i]) << i;
    }
  }
}

TEST(KelpConvert, ResultInfoValidBitsAndFailures)
{
  Kelp img(KelpInfo(3, 2, 1, 2, 2, 2, VoxelFormat::Unsigned));
  img.info().validBitCount = 12;
  img.info().voxelSizeX = 0.5;
  // These voxels lie in the second channel and second time point, so a conversion that stopped
  // after the first block would miss them.
  img.setValue<std::uint16_t>(ZVoxelCoordinate(0, 0, 0, 1, 1), 4095);
  // Exceeds the 12 valid bits. The upper bound is 2^12 - 1 = 4095, so both voxels give 1.0; with
  // the full 16-bit range 4095 would give only about 0.06.
  img.setValue<std::uint16_t>(ZVoxelCoordinate(1, 0, 0, 1, 1), 5000);
  const Kelp d = img.toNormalizedDouble();
  EXPECT_EQ(d.info().voxelFormat, VoxelFormat::Float);
  EXPECT_EQ(d.info().bytesPerVoxel, 8u);
  // The 12 bits described the source voxels; the result has another type and range, so the count
  // goes back to 0 while voxel size and channel names carry over.
  EXPECT_EQ(d.info().validBitCount, 0u);
  EXPECT_EQ(d.info().voxelSizeX, 0.5);
  EXPECT_EQ(d.info().channelNames, img.info().channelNames);
  EXPECT_EQ(d.value(ZVoxelCoordinate(0, 0, 0, 1, 1)), 1.0);
  EXPECT_EQ(d.value(ZVoxelCoordinate(1, 0, 0, 1, 1)), 1.0);
  const Kelp u = img.convertToUInt8(0, 0);
  EXPECT_EQ(u.info().validBitCount, 0u);
  EXPECT_TRUE(u.isType<std::uint8_t>());
  EXPECT_EQ(u.info().numTimes, 2u);

  EXPECT_THAT([&] { (void)img.convertToUInt8(std::nan(""), 4); },
              ::testing::ThrowsMessage<ZException>("convertToUInt8: window bound is not a number"));
  // The default image holds no voxels, yet its type is still rejected: the type check does not
  // depend on there being data.
  Kelp bad;
  bad.info().voxelFormat = VoxelFormat::Float;
  bad.info().bytesPerVoxel = 2;
  EXPECT_THAT([&] { (void)bad.toNormalizedDouble(); },
              ::testing::ThrowsMessage<ZException>("Unsupported image type Float with 2 bytes per voxel"));
  Kelp wrong(KelpInfo(3, 2, 1, 2, 2, 4, VoxelFormat::Float));
  // The extra parentheses keep the comma between the template arguments from splitting the macro
  // argument.
  EXPECT_THAT(([&] { convertVoxels<std::uint16_t, double>(0, 1, img, wrong); }),
              ::testing::ThrowsMessage<ZException>(::testing::StartsWith("Check failed: des->isType<TDesVoxel>() ")));
  // The destination type is wrong here as well, so the message also shows that the source is
  // checked first.
  EXPECT_THAT(([&] { convertVoxels<std::uint8_t, double>(0, 1, img, wrong); }),
              ::testing::ThrowsMessage<ZException>(::testing::StartsWith("Check failed: src->isType<TVoxel>() ")));
  EXPECT_TRUE(Kelp().convertToUInt8(1, 2).isEmpty());
}

// Colour is divided by alpha relative to full opacity: 10 * 255 / 51 = 50. For 200 and 100 the
// quotient is 510 and is limited to 255, and alpha 0 gives 0 instead of a division by zero. The
// alpha channel itself stays as it was.
TEST(KelpConvert, UnpremultiplyAlpha)
{
  // Colour then alpha, one voxel each.
  struct Case
  {
    std::uint8_t colour, alpha, expected;
  };
  for (const Case& c : {Case{100, 0, 0}, Case{100, 255, 100}, Case{10, 51, 50}, Case{200, 100, 255}}) {
    SCOPED_TRACE(::testing::Message() << int(c.colour) << "/" << int(c.alpha));
    Kelp img = lineImage<std::uint8_t>({c.colour, c.alpha}, 2);
    img.unpremultiplyAlpha();
    EXPECT_EQ(voxelsOf<std::uint8_t>(img), (std::vector<std::uint8_t>{c.expected, c.alpha}));
  }
  Kelp floats = lineImage<float>({1.0f, 3.0f, 0.5f, 0.0f}, 2);  // colour 1, 3; alpha 0.5, 0
  // Float alpha is used as it is and the result may pass 1: 1 / 0.5 = 2. The second voxel has
  // alpha 0 and becomes 0.
  floats.unpremultiplyAlpha();
  EXPECT_EQ(voxelsOf<float>(floats), (std::vector<float>{2.0f, 0.0f, 0.5f, 0.0f}));
  // With a single channel there is no alpha to divide by, so the voxels stay unchanged.
  Kelp single = lineImage<std::uint8_t>({9, 8});
  single.unpremultiplyAlpha();
  EXPECT_EQ(voxelsOf<std::uint8_t>(single), (std::vector<std::uint8_t>{9, 8}));
  // Zero width with three channels: enough channels for an alpha, but no voxels to visit.
  Kelp empty(KelpInfo(0, 1, 1, 3, 1, 1, VoxelFormat::Unsigned));
  EXPECT_NO_THROW(empty.unpremultiplyAlpha());
}

}  // namespace
}  // namespace vorn
