// Threshold masks: exact comparison of voxel and threshold for every threshold type, thresholds
// beyond the voxel type's range, NaN, the result's info, and errors. Random images are checked
// against NumPy comparisons from pytest (test_segment.py).
#include "img/segment/kelpthresholdmask.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/core/kelp.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::infoOf;
using test::kInf;
using test::kNaN;
using test::messageOf;
using test::voxelsOf;
using ::testing::ElementsAreArray;

using Threshold = std::variant<std::int32_t, std::int64_t, double>;
constexpr auto GE = ThresholdMaskMode::GreaterOrEqual;
constexpr auto GT = ThresholdMaskMode::Greater;

// Voxel values are given as long double, which holds every value of the ten types exactly.
struct MaskCase
{
  // The name doubles as the test's suffix through the generator at the end of the table, so each
  // row needs its own, made of letters, digits or underscores.
  std::string name;
  KelpInfo info;
  std::vector<long double> values;
  // The alternative held here picks the instantiation of thresholdMask that runs. The type written
  // in a row is therefore part of the case: std::int32_t(5) and 5.0 take different paths.
  Threshold threshold;
  ThresholdMaskMode mode;
  // One 0 or 1 per voxel, in the same order as values.
  std::vector<std::uint8_t> expected;
};

class ThresholdMaskTable : public ::testing::TestWithParam<MaskCase>
{};

TEST_P(ThresholdMaskTable, Mask)
{
  const MaskCase& c = GetParam();
  const Kelp img = test::imageFromValues(c.info, c.values);
  // The generic lambda receives the threshold in its own type. Passing them all as double instead
  // would already round std::int64_t(9007199254740993) to 9007199254740992 before the mask code
  // saw it.
  const Kelp mask = std::visit([&](auto thr) { return thresholdMask(img, thr, c.mode); }, c.threshold);
  EXPECT_THAT(voxelsOf<std::uint8_t>(mask), ElementsAreArray(c.expected));
}

// This is 2^53, from where neighbouring doubles are 2 apart. In Int64ThresholdOnDouble the
// threshold 2^53 + 1 has no double; rounded to 2^53 it would let the first voxel pass GE, while
// the exact comparison gives 0, 1, 1.
constexpr long double kTwo53 = 9007199254740992.0L;
// Taken from numeric_limits because 9223372036854775808 without its minus sign does not fit
// std::int64_t.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
// This is 2^64 - 1, and it needs a long double with a 64-bit significand. The double
// 1.8446744073709552e19 in UInt64Top is 2^64, one more than this voxel, so GE must give 0;
// converting the voxel to double would round it up to the threshold and give 1.
constexpr long double kUInt64Max = 18446744073709551615.0L;

// The float rows rest on values that change when rounded. 0.1f is about 0.1000000015, above the
// double 0.1, so it passes even GT; a threshold first narrowed to float would equal it and fail.
// Likewise 1e39 would become infinity as a float, and an infinite voxel would no longer be greater
// than it.
INSTANTIATE_TEST_SUITE_P(
  Cases, ThresholdMaskTable,
  ::testing::Values(
    MaskCase{"AtLeast", infoOf<std::uint8_t>(3, 1, 1, 1, 1), {0, 5, 10}, std::int32_t(5), GE, {0, 1, 1}},
    MaskCase{"Above", infoOf<std::uint8_t>(3, 1, 1, 1, 1), {0, 5, 10}, std::int32_t(5), GT, {0, 0, 1}},
    MaskCase{"PositiveOnly", infoOf<std::int16_t>(3, 1, 1, 1, 1), {-3, 0, 2}, std::int32_t(0), GT, {0, 0, 1}},
    MaskCase{"NaNVoxelAtLeast", infoOf<float>(2, 1, 1, 1, 1), {kNaN, 2}, 1.0, GE, {0, 1}},
    MaskCase{"NaNVoxelAbove", infoOf<float>(2, 1, 1, 1, 1), {kNaN, 2}, std::int64_t(1), GT, {0, 1}},
    MaskCase{"DoubleHalf", infoOf<double>(2, 1, 1, 1, 1), {0.49999, 0.5}, 0.5, GE, {0, 1}},
    // A fractional threshold is not truncated: 99 does not reach 99.9, -2 is above -2.5.
    MaskCase{"FractionNotTruncated", infoOf<std::uint16_t>(2, 1, 1, 1, 1), {99, 100}, 99.9, GE, {0, 1}},
    MaskCase{"NegativeFraction", infoOf<std::int8_t>(3, 1, 1, 1, 1), {-3, -2, -1}, -2.5, GT, {0, 1, 1}},
    // Thresholds beyond the type's range set every voxel or none; nothing wraps.
    MaskCase{"BelowRangeInt32", infoOf<std::uint8_t>(2, 1, 1, 1, 1), {0, 255}, std::int32_t(-1), GE, {1, 1}},
    MaskCase{"BelowRangeAbove", infoOf<std::uint8_t>(2, 1, 1, 1, 1), {0, 255}, std::int64_t(-1), GT, {1, 1}},
    MaskCase{"AboveRangeInt64", infoOf<std::uint8_t>(2, 1, 1, 1, 1), {0, 255}, std::int64_t(256), GE, {0, 0}},
    MaskCase{"AtTopAbove", infoOf<std::uint8_t>(2, 1, 1, 1, 1), {0, 255}, std::int32_t(255), GT, {0, 0}},
    MaskCase{"UInt64BelowRange", infoOf<std::uint64_t>(2, 1, 1, 1, 1), {0, kUInt64Max}, std::int64_t(-1), GE, {1, 1}},
    MaskCase{"UInt64Top",
             infoOf<std::uint64_t>(2, 1, 1, 1, 1),
             {kUInt64Max - 1, kUInt64Max},
             1.8446744073709552e19,
             GE,
             {0, 0}},
    MaskCase{"Int64Minimum", infoOf<std::int64_t>(2, 1, 1, 1, 1), {-9223372036854775808.0L, 0}, kInt64Min, GT, {0, 1}},
    MaskCase{"HugeDouble", infoOf<std::int32_t>(2, 1, 1, 1, 1), {-5, 5}, -1e300, GT, {1, 1}},
    MaskCase{"InfiniteDouble", infoOf<std::int32_t>(2, 1, 1, 1, 1), {-5, 5}, kInf, GE, {0, 0}},
    // NaN thresholds set nothing.
    MaskCase{"NaNThreshold", infoOf<std::uint8_t>(2, 1, 1, 1, 1), {0, 255}, kNaN, GE, {0, 0}},
    MaskCase{"NaNThresholdFloat", infoOf<float>(2, 1, 1, 1, 1), {-kInf, kInf}, kNaN, GT, {0, 0}},
    // Float voxels against thresholds that single precision cannot hold.
    MaskCase{"FloatAboveTenth", infoOf<float>(2, 1, 1, 1, 1), {0.099999994f, 0.1f}, 0.1, GT, {0, 1}},
    MaskCase{"FloatAtLeastTenth", infoOf<float>(2, 1, 1, 1, 1), {0.099999994f, 0.1f}, 0.1, GE, {0, 1}},
    MaskCase{
      "FloatBeyondRange", infoOf<float>(3, 1, 1, 1, 1), {3.4028234663852886e38, kInf, -kInf}, 1e39, GE, {0, 1, 0}},
    MaskCase{
      "FloatBeyondRangeAbove", infoOf<float>(3, 1, 1, 1, 1), {3.4028234663852886e38, kInf, -kInf}, 1e39, GT, {0, 1, 0}},
    MaskCase{
      "FloatBelowRange", infoOf<float>(3, 1, 1, 1, 1), {-3.4028234663852886e38, kInf, -kInf}, -1e39, GE, {1, 1, 0}},
    MaskCase{"InfinityAbove", infoOf<double>(2, 1, 1, 1, 1), {1e308, kInf}, kInf, GT, {0, 0}},
    MaskCase{"MinusInfinityAtLeast", infoOf<double>(3, 1, 1, 1, 1), {-kInf, 0, kNaN}, -kInf, GE, {1, 1, 0}},
    MaskCase{"Int64ThresholdOnDouble",
             infoOf<double>(3, 1, 1, 1, 1),
             {kTwo53, kTwo53 + 2, kTwo53 + 4},
             std::int64_t(9007199254740993),
             GE,
             {0, 1, 1}},
    MaskCase{"Int64ThresholdOnFloatAbove",
             infoOf<float>(2, 1, 1, 1, 1),
             {16777216, 16777218},
             std::int64_t(16777217),
             GT,
             {0, 1}}),
  [](const auto& info) { return info.param.name; });

TEST(ThresholdMask, EveryChannelAndTimePointAndTheInfo)
{
  KelpInfo info = infoOf<std::uint16_t>(2, 1, 1, 2, 2);
  info.validBitCount = 12;
  info.voxelSizeZ = 3.0;
  Kelp img(info);
  // Each time point has 2 x 2 channels = 4 voxels, so t * 4 + i numbers the voxels 0 to 7 across
  // both channels and both time points. A block that was skipped or repeated shows up in the mask.
  test::fillVoxels<std::uint16_t>(img, [](std::uint64_t t, std::uint64_t i) { return std::uint16_t(t * 4 + i); });
  const Kelp mask = thresholdMask<std::int64_t>(img, 3, GE);
  KelpInfo expected = info;
  // Just the voxel type changes. The 12 valid bits and the voxel size stay as they were in the
  // input, although a mask voxel has 8 bits.
  expected.bytesPerVoxel = 1;
  expected.voxelFormat = VoxelFormat::Unsigned;
  EXPECT_EQ(mask.info(), expected);
  // Of the values 0 to 7, those from 3 on pass: the last voxel of the first time point and all
  // four of the second.
  EXPECT_THAT(voxelsOf<std::uint8_t>(mask), ElementsAreArray({0, 0, 0, 1, 1, 1, 1, 1}));
  // A mode outside the two sets nothing.
  EXPECT_THAT(voxelsOf<std::uint8_t>(thresholdMask<double>(img, 0.0, static_cast<ThresholdMaskMode>(2))),
              ElementsAreArray({0, 0, 0, 0, 0, 0, 0, 0}));
  // An image without width gives an empty mask and no error.
  EXPECT_TRUE(thresholdMask<std::int32_t>(Kelp(infoOf<float>(0, 1, 1, 1, 1)), 0, GT).isEmpty());
}

TEST(ThresholdMask, UnsupportedVoxelType)
{
  Kelp img(infoOf<std::uint32_t>(2, 1, 1, 1, 1));
  // The type is changed after the image was made, which yields a combination that no voxel type
  // has. With the width cut to 1 the info describes 3 bytes, within the 8 that two 32-bit voxels
  // take.
  img.info().voxelFormat = VoxelFormat::Signed;
  img.info().bytesPerVoxel = 3;
  img.info().width = 1;
  EXPECT_EQ(messageOf([&] { thresholdMask<std::int32_t>(img, 0, GT); }),
            "Unsupported image type Signed with 3 bytes per voxel");
}

}  // namespace
}  // namespace vorn
