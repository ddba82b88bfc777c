/*
 * Checks conversions between voxel types, and 64-bit multiplication and division, that stop at the
 * bounds of the result type instead of overflowing. Hand-picked rows cover the places where
 * rounding and clamping meet or a bound has no exact floating-point form. Sweeps over generated
 * values then compare the same functions with reference results, the 64-bit ones worked out in
 * 128-bit integers. Fixed seeds keep the inputs the same from run to run.
 */
#include "img/core/zsaturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tests/cpp/support/saturate_test_support.h"

namespace vorn {
namespace {

using namespace test::limits;

// The conversions are constexpr: the bounds work at compile time too.
static_assert(saturateCast<std::int64_t>(9.3e18) == i64max);
// 9.3e18 lies between 2^63 (about 9.22e18) and 2^64 (about 1.84e19), so it clamps as a signed
// value yet fits the unsigned type.
static_assert(saturateCast<std::uint64_t>(9.3e18) == 9300000000000000000ull);
static_assert(saturateCast<std::uint8_t>(-0.5) == 0);
static_assert(saturateCast<std::int64_t>(u64max) == i64max);
static_assert(saturateCast<std::uint64_t>(std::int64_t(-1)) == 0);

TEST(SaturateCast, EdgeRowsFromDouble)
{
  // NaN has no nearest bound and is defined to give 0.
  EXPECT_EQ(saturateCast<std::uint8_t>(nan), 0);
  EXPECT_EQ(saturateCast<std::uint8_t>(-0.4), 0);
  EXPECT_EQ(saturateCast<std::uint8_t>(0.4), 0);
  EXPECT_EQ(saturateCast<std::uint8_t>(0.5), 1);
  EXPECT_EQ(saturateCast<std::uint8_t>(254.5), 255);
  EXPECT_EQ(saturateCast<std::uint8_t>(255.7), 255);
  EXPECT_EQ(saturateCast<std::uint8_t>(1e300), 255);
  EXPECT_EQ(saturateCast<std::uint8_t>(inf), 255);
  EXPECT_EQ(saturateCast<std::uint8_t>(-inf), 0);
  EXPECT_EQ(saturateCast<std::uint8_t>(0.49999999999999994), 0);  // x + 0.5 would round it up

  // Halves round away from zero, not to even: -0.5 gives -1 and 2.5 gives 3.
  EXPECT_EQ(saturateCast<std::int8_t>(-0.5), -1);
  EXPECT_EQ(saturateCast<std::int8_t>(-127.5), -128);
  // Rounding gives -129 here, which is then clamped to -128.
  EXPECT_EQ(saturateCast<std::int8_t>(-128.5), -128);
  EXPECT_EQ(saturateCast<std::int8_t>(126.5), 127);
  EXPECT_EQ(saturateCast<std::int8_t>(1.5), 2);
  EXPECT_EQ(saturateCast<std::int8_t>(2.5), 3);

  EXPECT_EQ(saturateCast<std::int32_t>(2147483646.5), 2147483647);
  // The minimum is written as a subtraction because 2147483648 does not fit an int, so its
  // negation would have a wider type.
  EXPECT_EQ(saturateCast<std::int32_t>(-2147483647.5), -2147483647 - 1);
  EXPECT_EQ(saturateCast<std::int32_t>(-2147483648.5), -2147483647 - 1);
  EXPECT_EQ(saturateCast<std::uint32_t>(4294967294.5), 4294967295u);

  EXPECT_EQ(saturateCast<std::int64_t>(std::ldexp(1.0, 63)), i64max);
  // 2^63 - 1024 is the largest double below 2^63 and must pass unclamped. The maximum 2^63 - 1 has
  // no double of its own; converted, it becomes 2^63, which is already out of range.
  EXPECT_EQ(saturateCast<std::int64_t>(std::ldexp(1.0, 63) - 1024), i64max - 1023);
  EXPECT_EQ(saturateCast<std::int64_t>(-9223372036854775808.0), i64min);
  EXPECT_EQ(saturateCast<std::int64_t>(-inf), i64min);
  // Likewise 2^64 - 2048 is the last double below 2^64, and equals u64max - 2047.
  EXPECT_EQ(saturateCast<std::uint64_t>(std::ldexp(1.0, 64) - 2048), u64max - 2047);
  EXPECT_EQ(saturateCast<std::uint64_t>(std::ldexp(1.0, 63)), std::uint64_t(1) << 63);
  EXPECT_EQ(saturateCast<std::uint64_t>(std::ldexp(1.0, 64)), u64max);
  EXPECT_EQ(saturateCast<std::uint64_t>(-1.0), 0u);
}

TEST(SaturateCast, EdgeRowsFromFloat)
{
  EXPECT_EQ(saturateCast<std::int16_t>(-2.5f), -3);
  EXPECT_EQ(saturateCast<std::int16_t>(32767.5f), 32767);
  EXPECT_EQ(saturateCast<std::int16_t>(std::numeric_limits<float>::quiet_NaN()), 0);
  // Floats are spaced more widely: 2^31 - 128 is the last one below 2^31, and 2^32 - 256 the last
  // one below 2^32.
  EXPECT_EQ(saturateCast<std::int32_t>(std::ldexp(1.0f, 31) - 128), 2147483647 - 127);
  EXPECT_EQ(saturateCast<std::int32_t>(std::ldexp(1.0f, 31)), 2147483647);
  EXPECT_EQ(saturateCast<std::uint32_t>(std::ldexp(1.0f, 32) - 256), 4294967295u - 255);
  EXPECT_EQ(saturateCast<std::uint32_t>(std::ldexp(1.0f, 32)), 4294967295u);
  EXPECT_EQ(saturateCast<std::uint64_t>(std::ldexp(1.0f, 64)), u64max);
  EXPECT_EQ(saturateCast<std::int64_t>(-std::ldexp(1.0f, 63)), i64min);
}

TEST(SaturateCast, IntegerClampAndFloatTargets)
{
  EXPECT_EQ(saturateCast<std::uint8_t>(300), 255);
  EXPECT_EQ(saturateCast<std::uint16_t>(-5), 0);
  EXPECT_EQ(saturateCast<std::int8_t>(-200), -128);
  // Source and bound differ in sign, so they must be compared by value; a plain cast would turn
  // i64min into 2^63.
  EXPECT_EQ(saturateCast<std::uint64_t>(i64min), 0u);
  EXPECT_EQ(saturateCast<std::int64_t>(u64max), i64max);
  EXPECT_EQ(saturateCast<std::int64_t>(std::uint64_t(i64max)), i64max);
  EXPECT_EQ(saturateCast<std::uint32_t>(std::int64_t(-1)), 0u);
  // Into float types: the ordinary conversion, no clamp.
  EXPECT_EQ(saturateCast<float>(1e300), std::numeric_limits<float>::infinity());
  // Neither value has an exact form in its target: u64max rounds up to 2^64, and 2^24 + 1 rounds
  // to the even neighbour 2^24.
  EXPECT_EQ(saturateCast<double>(u64max), std::ldexp(1.0, 64));
  EXPECT_EQ(saturateCast<float>(std::int32_t(16777217)), 16777216.0f);
}

TEST(SaturateCast, EveryPairMatchesExactReference)
{
  std::mt19937_64 rng(12345);
  test::forEachVoxelType([&](auto fromTag) {
    using From = typename decltype(fromTag)::type;
    // One set of values per source type serves all the target types, so a failing value can be
    // compared across them.
    const std::vector<From> values = test::valuesOf<From>(rng, 3000);
    test::forEachVoxelType([&](auto toTag) {
      using To = typename decltype(toTag)::type;
      SCOPED_TRACE(std::string(voxelTypeName<From>()) + " -> " + std::string(voxelTypeName<To>()));
      int failures = 0;
      for (From v : values) {
        const To got = saturateCast<To>(v);
        const To want = test::referenceCast<To>(v);
        // At most five mismatches are reported for each pair of types. The unary plus promotes
        // 8-bit values so that they print as numbers, not characters.
        if (!test::sameValue(got, want) && ++failures <= 5)
          ADD_FAILURE() << "value " << +v << ": got " << +got << ", want " << +want;
      }
    });
  });
}

TEST(SaturatingMultiply, EdgeRows)
{
  // 2^32 * 2^32 is 2^64, one past the maximum. The next row, (2^32 - 1) * (2^32 + 1), is exactly
  // the maximum and reaches it without clamping.
  EXPECT_EQ(saturatingMultiply(std::uint64_t(4294967296), std::uint64_t(4294967296)), u64max);
  EXPECT_EQ(saturatingMultiply(std::uint64_t(4294967295), std::uint64_t(4294967297)), u64max);
  EXPECT_EQ(saturatingMultiply(std::uint64_t(4294967297), std::uint64_t(4294967294)), u64max - 4294967297u);
  EXPECT_EQ(saturatingMultiply(std::uint64_t(0), u64max), 0u);
  // The negation of i64min is 2^63, one more than the type can hold.
  EXPECT_EQ(saturatingMultiply(i64min, std::int64_t(-1)), i64max);
  EXPECT_EQ(saturatingMultiply(i64min, std::int64_t(1)), i64min);
  // -2^32 * 2^31 is exactly i64min, whereas the same product with a positive sign is one too large
  // and clamps.
  EXPECT_EQ(saturatingMultiply(std::int64_t(-4294967296), std::int64_t(2147483648)), i64min);
  EXPECT_EQ(saturatingMultiply(std::int64_t(4294967296), std::int64_t(2147483648)), i64max);
  EXPECT_EQ(saturatingMultiply(std::int64_t(-3), std::int64_t(4)), -12);
}

TEST(SaturatingDivide, EdgeRows)
{
  // Division by zero takes its bound from the sign of the dividend, and 0 / 0 gives 0. Other
  // quotients are cut towards zero, so -7 / 2 is -3.
  EXPECT_EQ(saturatingDivide(7, 0), i64max);
  EXPECT_EQ(saturatingDivide(-7, 0), i64min);
  EXPECT_EQ(saturatingDivide(0, 0), 0);
  EXPECT_EQ(saturatingDivide(i64min, -1), i64max);
  EXPECT_EQ(saturatingDivide(i64min, 1), i64min);
  EXPECT_EQ(saturatingDivide(-7, 2), -3);
  EXPECT_EQ(saturatingDivide(7, -2), -3);
}

TEST(Saturating64, RandomOperandsMatchInt128)
{
  std::mt19937_64 rng(99);
  const std::vector<std::uint64_t> u = test::valuesOf<std::uint64_t>(rng, 2000);
  const std::vector<std::int64_t> s = test::valuesOf<std::int64_t>(rng, 2000);
  for (std::size_t i = 0; i < u.size(); ++i) {
    // The partner comes from another place in the same list: index 0 is paired with 3, index 1
    // with 10.
    const std::uint64_t a = u[i], b = u[(i * 7 + 3) % u.size()];
    const test::UInt128 p = test::UInt128(a) * b;
    ASSERT_EQ(saturatingMultiply(a, b), p > u64max ? u64max : std::uint64_t(p)) << a << " * " << b;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::int64_t a = s[i], b = s[(i * 7 + 3) % s.size()];
    ASSERT_EQ(saturatingMultiply(a, b), test::referenceClamp<std::int64_t>(test::Int128(a) * b)) << a << " * " << b;
    // A zero divisor is sorted out before the reference divides. In 128 bits i64min / -1 is simply
    // 2^63, which the clamp then brings down to i64max.
    const std::int64_t q = b == 0 ? (a > 0   ? i64max
                                     : a < 0 ? i64min
                                             : 0)
                                  : test::referenceClamp<std::int64_t>(test::Int128(a) / b);
    ASSERT_EQ(saturatingDivide(a, b), q) << a << " / " << b;
  }
}

}  // namespace
}  // namespace vorn
