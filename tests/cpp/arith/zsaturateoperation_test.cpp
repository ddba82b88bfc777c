/*
 * Checks saturating voxel arithmetic from three sides: hand-worked edge rows, a sweep of type
 * pairs against a reference, and runs of the vector kernels on one instruction set at a time. The
 * edge rows pass a single voxel through the dispatched entries by way of two small helpers, so
 * they exercise the type lookup as well as the arithmetic. The sweeps draw their values from
 * generators with fixed seeds, which makes a failure repeatable. The kernel tests share one piece
 * of global state, the forced instruction level, which their fixture sets before each test and
 * puts back to automatic afterwards.
 */
#include "img/arith/zsaturateoperation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "img/core/zexception.h"
#include "tests/cpp/support/arithmetic_reference.h"
#include "tests/cpp/support/saturate_test_support.h"

namespace vorn {
namespace {

using test::Int128;
using test::UInt128;

using namespace test::limits;

constexpr ArithmeticOp allOps[] = {ArithmeticOp::add,    ArithmeticOp::subtract,     ArithmeticOp::multiply,
                                   ArithmeticOp::divide, ArithmeticOp::secureDivide, ArithmeticOp::maximum};
// The operations run with a scalar on the right. The maximum is absent because scalarKernel throws
// for it, as the Messages test checks.
constexpr ArithmeticOp scalarOps[] = {ArithmeticOp::add, ArithmeticOp::subtract, ArithmeticOp::multiply,
                                      ArithmeticOp::divide};

const char* opName(ArithmeticOp op)
{
  // Indexed by the enumerator's numeric value, so the names must stay in enumerator order. An
  // operation added at the end needs a name here too, or the lookup reads past the array.
  constexpr const char* names[] = {"add", "subtract", "multiply", "divide", "secureDivide", "maximum"};
  return names[static_cast<int>(op)];
}

// One voxel of T combined with one of S through the dispatched entry.
template <class T, class S>
T pair(ArithmeticOp op, T a, S b)
{
  // The entry writes its result over the left operand. Here that is the by-value parameter, so the
  // caller's value stays as it was and the changed copy is returned.
  applyBinary(op, VoxelTraits<T>::format, sizeof(T), &a, VoxelTraits<S>::format, sizeof(S), &b, 1);
  return a;
}

// Callers name only T, and S is deduced from the argument. The casts in the rows below therefore
// choose the scalar type under test: std::int32_t(100) takes an integer path while 0.5 takes the
// double one.
template <class T, class S>
T scalar(ArithmeticOp op, T a, S s)
{
  applyScalar(op, s, VoxelTraits<T>::format, sizeof(T), &a, 1);
  return a;
}

// ---- Edge rows ----

TEST(ScalarArithmetic, EdgeRows)
{
  using Op = ArithmeticOp;
  // 200 + 100 = 300 is above the uint8 range and stops at 255, where wrapping would give 44.
  EXPECT_EQ(scalar<std::uint8_t>(Op::add, 200, std::int32_t(100)), 255);
  EXPECT_EQ(scalar<std::uint8_t>(Op::add, 10, std::int32_t(-20)), 0);
  // 10 - (-2147483648) = 2147483658. The scalar has no positive counterpart in 32 bits, so
  // subtracting cannot be done by negating it in its own type.
  EXPECT_EQ(scalar<std::uint8_t>(Op::subtract, 10, i32min), 255);
  // The scalar counts as -1. Converted to uint32 first it would be 4294967295, and the sum would
  // saturate at 4294967295 instead of dropping by one.
  EXPECT_EQ(scalar<std::uint32_t>(Op::add, 4294967295u, std::int32_t(-1)), 4294967294u);
  EXPECT_EQ(scalar<std::int8_t>(Op::add, -100, u64max), 127);
  EXPECT_EQ(scalar<std::int64_t>(Op::subtract, -5, u64max), i64min);
  // Read as a signed 32-bit value this scalar would be -1 and the result 99. Its true value pushes
  // the sum far above 127.
  EXPECT_EQ(scalar<std::int8_t>(Op::add, 100, std::uint32_t(4294967295u)), 127);
  EXPECT_EQ(scalar<std::uint64_t>(Op::add, 5, std::int64_t(-10)), 0u);
  EXPECT_EQ(scalar<std::uint64_t>(Op::add, u64max, std::int32_t(1)), u64max);
  // 2^63 - (-2^63) = 2^64, just one more than a uint64 can hold.
  EXPECT_EQ(scalar<std::uint64_t>(Op::subtract, std::uint64_t(1) << 63, i64min), u64max);
  EXPECT_EQ(scalar<std::uint8_t>(Op::multiply, 3, std::int32_t(-1)), 0);
  EXPECT_EQ(scalar<std::int16_t>(Op::multiply, 300, std::int32_t(200)), 32767);
  // The product is 2^63, one above the largest int64, so a plain signed multiplication would
  // overflow.
  EXPECT_EQ(scalar<std::int64_t>(Op::multiply, i64min, std::int32_t(-1)), i64max);
  EXPECT_EQ(scalar<std::uint64_t>(Op::multiply, std::uint64_t(1) << 63, std::uint32_t(2)), u64max);
  EXPECT_EQ(scalar<std::uint64_t>(Op::multiply, 5, std::int64_t(-1)), 0u);
  EXPECT_EQ(scalar<std::int8_t>(Op::multiply, -100, std::uint64_t(2)), -128);
  // The one quotient of two int64 values that does not fit: 2^63. Plain C++ division is undefined
  // for it, so it has to be caught before dividing.
  EXPECT_EQ(scalar<std::int64_t>(Op::divide, i64min, std::int64_t(-1)), i64max);
  EXPECT_EQ(scalar<std::int8_t>(Op::divide, -128, std::int32_t(-1)), 127);
  EXPECT_EQ(scalar<std::int32_t>(Op::divide, i32min, std::int32_t(-1)), i32max);
  EXPECT_EQ(scalar<std::uint8_t>(Op::divide, 200, std::int32_t(-1)), 0);
  EXPECT_EQ(scalar<std::uint16_t>(Op::divide, 7, std::int32_t(-2)), 0);
  // Integer division truncates toward zero, so -3.5 becomes -3. The uint64 divisor must not pull
  // -7 into unsigned arithmetic, where it would turn into a huge positive number.
  EXPECT_EQ(scalar<std::int32_t>(Op::divide, -7, std::uint64_t(2)), -3);
  EXPECT_EQ(scalar<std::int64_t>(Op::divide, -7, std::uint32_t(2)), -3);
  // Double scalars on integer voxels work in double and round half away from zero.
  EXPECT_EQ(scalar<std::uint8_t>(Op::add, 100, 0.5), 101);
  // 99.5 rounds up to 100, so the voxel looks unchanged. The next row gives -100.5, which rounds
  // away from zero to -101.
  EXPECT_EQ(scalar<std::uint8_t>(Op::subtract, 100, 0.5), 100);
  EXPECT_EQ(scalar<std::int8_t>(Op::subtract, -100, 0.5), -101);
  EXPECT_EQ(scalar<std::uint8_t>(Op::multiply, 3, 0.5), 2);
  // 2.5 becomes 3. Rounding halves to even, the default of the floating-point environment, would
  // give 2.
  EXPECT_EQ(scalar<std::uint8_t>(Op::divide, 5, 2.0), 3);
  EXPECT_EQ(scalar<std::int16_t>(Op::divide, -5, 2.0), -3);
  // With a NaN scalar each of these operations yields NaN, and NaN becomes 0 in an integer voxel.
  for (ArithmeticOp op : scalarOps)
    EXPECT_EQ(scalar<std::uint8_t>(op, 5, nan), 0) << opName(op);
  EXPECT_EQ(scalar<std::uint8_t>(Op::multiply, 5, inf), 255);
  // Zero times infinity is NaN, so this ends at 0 by the NaN rule and not by clamping.
  EXPECT_EQ(scalar<std::uint8_t>(Op::multiply, 0, inf), 0);
  EXPECT_EQ(scalar<std::int8_t>(Op::multiply, -5, inf), -128);
  EXPECT_EQ(scalar<std::uint8_t>(Op::divide, 5, inf), 0);
  EXPECT_EQ(scalar<std::uint8_t>(Op::add, 5, inf), 255);
  // Precision: the voxel rounds on its way to double; integer scalars stay exact.
  const std::int64_t big = (std::int64_t(1) << 53) + 1;
  // 2^53 + 1 has no exact double and rounds to 2^53. Adding 1.0 ties back to 2^53 as well, so the
  // result is one less than the voxel was before the addition.
  EXPECT_EQ(scalar<std::int64_t>(Op::add, big, 1.0), std::int64_t(1) << 53);
  EXPECT_EQ(scalar<std::int64_t>(Op::add, big, std::int64_t(1)), big + 1);
  // In float arithmetic the int32 scalar 16777217 becomes 16777216, and adding 1 ties back to
  // 16777216. The double scalar in the next row keeps the exact sum 16777218, which a float can
  // hold.
  EXPECT_EQ(scalar<float>(Op::add, 1.0f, std::int32_t(16777217)), 16777216.0f);
  EXPECT_EQ(scalar<float>(Op::add, 1.0f, 16777217.0), 16777218.0f);
  // Float voxels are not clamped to the largest finite value: 3.0e39 overflows to infinity.
  EXPECT_EQ(scalar<float>(Op::multiply, 3.0e38f, 10.0), std::numeric_limits<float>::infinity());
}

TEST(ScalarArithmetic, ZeroScalars)
{
  // NaN and an infinity are among the voxels because the zero rules must hold for them as well.
  // Adding or subtracting either zero has to leave all four voxels as they are.
  std::vector<float> voxels = {nanf, -std::numeric_limits<float>::infinity(), -3.0f, 2.0f};
  const std::vector<float> before = voxels;
  applyScalar(ArithmeticOp::add, std::int32_t(0), VoxelFormat::Float, 4, voxels.data(), voxels.size());
  applyScalar(ArithmeticOp::subtract, -0.0, VoxelFormat::Float, 4, voxels.data(), voxels.size());
  for (std::size_t i = 0; i < voxels.size(); ++i)
    EXPECT_TRUE(test::sameValue(voxels[i], before[i]));
  // Plain products would leave NaN for the first two voxels and -0.0 for 2.0. Multiplying by a
  // zero of either sign instead gives +0.0 whatever the voxel held.
  applyScalar(ArithmeticOp::multiply, -0.0, VoxelFormat::Float, 4, voxels.data(), voxels.size());
  for (float v : voxels)
    EXPECT_TRUE(test::sameValue(v, 0.0f)) << v;  // +0.0, no NaN and no -0.0

  std::uint8_t u = 7;
  for (double zero : {0.0, -0.0})
    EXPECT_THAT([&] { applyScalar(ArithmeticOp::divide, zero, VoxelFormat::Unsigned, 1, &u, 1); },
                ::testing::ThrowsMessage<ZException>("Can not divide img by zero"));
  // The exception comes before the voxel is written, so a refused division leaves the data intact.
  EXPECT_EQ(u, 7);
  // The zero test comes before the voxel type is examined.
  EXPECT_THAT([&] { scalarKernel(ArithmeticOp::divide, std::uint64_t(0), VoxelFormat::Float, 2); },
              ::testing::ThrowsMessage<ZException>("Can not divide img by zero"));
  // Adding zero is accepted even for a voxel type that does not exist, while adding 1.0 to the
  // same type throws. Code that relies on scalarKernel to reject bad types must not expect it for
  // a zero addition.
  EXPECT_NO_THROW(scalarKernel(ArithmeticOp::add, 0.0, VoxelFormat::Float, 2));
  const std::string unsupported = "Unsupported image type Float with 2 bytes per voxel";
  EXPECT_THAT([&] { scalarKernel(ArithmeticOp::add, 1.0, VoxelFormat::Float, 2); },
              ::testing::ThrowsMessage<ZException>(unsupported));
  // Multiplying by zero has to write voxels, and here the type is examined and refused.
  EXPECT_THAT([&] { scalarKernel(ArithmeticOp::multiply, std::int32_t(0), VoxelFormat::Float, 2); },
              ::testing::ThrowsMessage<ZException>(unsupported));
  // NaN is no zero.
  EXPECT_EQ(scalar<std::uint8_t>(ArithmeticOp::add, 9, nan), 0);
}

TEST(ImageArithmetic, AddSubtractEdgeRows)
{
  using Op = ArithmeticOp;
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::add, 200, 100)), 255);
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::subtract, 10, 20)), 0);
  // 10 + 128 = 138 fits into uint8. Converting the right voxel to uint8 first would make it 128
  // and the clamped result 0.
  EXPECT_EQ((pair<std::uint8_t, std::int8_t>(Op::subtract, 10, -128)), 138);
  EXPECT_EQ((pair<std::uint8_t, std::int8_t>(Op::add, 10, -20)), 0);
  EXPECT_EQ((pair<std::uint16_t, std::uint32_t>(Op::add, 65535, 1)), 65535);
  EXPECT_EQ((pair<std::int8_t, std::int8_t>(Op::add, 127, 1)), 127);
  EXPECT_EQ((pair<std::int8_t, std::int8_t>(Op::subtract, -128, 1)), -128);
  EXPECT_EQ((pair<std::int8_t, std::uint64_t>(Op::add, -100, u64max)), 127);
  EXPECT_EQ((pair<std::int8_t, std::uint64_t>(Op::subtract, 5, u64max)), -128);
  EXPECT_EQ((pair<std::uint64_t, std::int64_t>(Op::add, 0, -1)), 0u);
  EXPECT_EQ((pair<std::uint64_t, std::int8_t>(Op::add, 5, -3)), 2u);
  EXPECT_EQ((pair<std::uint64_t, std::int64_t>(Op::subtract, u64max, -1)), u64max);
  EXPECT_EQ((pair<std::uint64_t, std::int16_t>(Op::subtract, 3, 5)), 0u);
  EXPECT_EQ((pair<std::uint64_t, std::uint32_t>(Op::add, u64max, 1)), u64max);
  // -2^63 + 2^64 - 1 = 2^63 - 1, so the exact sum lands on the upper bound without any clamping.
  // An intermediate clamp of the right voxel to int64 would give -1.
  EXPECT_EQ((pair<std::int64_t, std::uint64_t>(Op::add, i64min, u64max)), i64max);
  EXPECT_EQ((pair<std::int64_t, std::uint64_t>(Op::add, -5, 3)), -2);
  EXPECT_EQ((pair<std::int64_t, std::uint64_t>(Op::subtract, 0, u64max)), i64min);
  EXPECT_EQ((pair<std::int64_t, std::int8_t>(Op::subtract, i64min, 1)), i64min);
  EXPECT_EQ((pair<std::int64_t, std::int64_t>(Op::add, i64max, i64max)), i64max);
  EXPECT_EQ((pair<std::int32_t, std::uint64_t>(Op::add, i32min, 0)), i32min);
  // The difference is +2^33, beyond uint32, so it stops at the upper bound. Keeping just the low
  // 32 bits would give 0.
  EXPECT_EQ((pair<std::uint32_t, std::int64_t>(Op::subtract, 0, -(std::int64_t(1) << 33))), 4294967295u);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::add, 0, 0.5f)), 1);
  // -0.5 rounds away from zero to -1 and then clamps to 0, while the +0.5 in the row above gives
  // 1.
  EXPECT_EQ((pair<std::uint8_t, float>(Op::subtract, 0, 0.5f)), 0);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::add, 7, nanf)), 0);
  EXPECT_EQ((pair<std::int16_t, double>(Op::add, -3, -0.5)), -4);
  // 16777217 needs 25 significant bits and a float holds 24, so adding 0.0f lowers the voxel by
  // one. With a float on the right, large int32 voxels are not kept exactly.
  EXPECT_EQ((pair<std::int32_t, float>(Op::add, 16777217, 0.0f)), 16777216);
  EXPECT_EQ((pair<float, double>(Op::add, 3.0e38f, 1.0e38)), std::numeric_limits<float>::infinity());
  EXPECT_EQ((pair<float, std::uint8_t>(Op::add, 1.5f, 3)), 4.5f);
  // The largest uint64 is 2^64 - 1, whose nearest float is 2^64.
  EXPECT_EQ((pair<float, std::uint64_t>(Op::add, 0.0f, u64max)), std::ldexp(1.0f, 64));
  EXPECT_TRUE(std::isnan((pair<double, double>(Op::subtract, inf, inf))));
  EXPECT_TRUE(std::isnan((pair<float, std::int32_t>(Op::add, nanf, 3))));
}

TEST(ImageArithmetic, MultiplyDivideEdgeRows)
{
  using Op = ArithmeticOp;
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::multiply, 200, 2)), 255);
  EXPECT_EQ((pair<std::uint8_t, std::int8_t>(Op::multiply, 10, -3)), 0);
  EXPECT_EQ((pair<std::int8_t, std::int8_t>(Op::multiply, -128, -1)), 127);
  EXPECT_EQ((pair<std::int8_t, std::uint64_t>(Op::multiply, -100, 2)), -128);
  // 2^32 times 2^32 is 2^64, whose low 64 bits are all zero. A kernel that looks just at the low
  // half would return 0 here.
  EXPECT_EQ((pair<std::uint64_t, std::uint64_t>(Op::multiply, std::uint64_t(1) << 32, std::uint64_t(1) << 32)), u64max);
  EXPECT_EQ((pair<std::uint64_t, std::int8_t>(Op::multiply, 5, -1)), 0u);
  EXPECT_EQ((pair<std::uint64_t, std::int8_t>(Op::multiply, 5, 0)), 0u);
  EXPECT_EQ((pair<std::int64_t, std::int64_t>(Op::multiply, i64min, -1)), i64max);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::multiply, 3, 0.5f)), 2);
  EXPECT_EQ((pair<std::int16_t, double>(Op::multiply, -3, 0.5)), -2);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::multiply, 7, nanf)), 0);
  EXPECT_EQ((pair<std::uint32_t, float>(Op::multiply, 16777217, 1.0f)), 16777216u);
  EXPECT_EQ((pair<float, double>(Op::multiply, 3.0e38f, 10.0)), std::numeric_limits<float>::infinity());
  // 225 still fits, and the next row's 16 * 16 = 256 is the first square that does not.
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::multiply, 15, 15)), 225);
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::multiply, 16, 16)), 255);

  // Two integer voxels truncate, so 7 / 2 gives 3. The later row with 2.0f works in floating
  // point, where 3.5 rounds to 4.
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::divide, 7, 2)), 3);
  EXPECT_EQ((pair<std::int8_t, std::int8_t>(Op::divide, -7, 2)), -3);
  // Integer division by zero does not throw for image pairs. The sign of the left voxel picks the
  // result: positive gives the upper bound, negative the lower bound, and 0 / 0 gives 0.
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::divide, 5, 0)), 255);
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::divide, 0, 0)), 0);
  EXPECT_EQ((pair<std::int16_t, std::uint8_t>(Op::divide, -5, 0)), -32768);
  EXPECT_EQ((pair<std::int16_t, std::int64_t>(Op::divide, 5, 0)), 32767);
  EXPECT_EQ((pair<std::int8_t, std::int8_t>(Op::divide, -128, -1)), 127);
  EXPECT_EQ((pair<std::int32_t, std::int32_t>(Op::divide, i32min, -1)), i32max);
  EXPECT_EQ((pair<std::int32_t, std::int8_t>(Op::divide, i32min, -1)), i32max);
  EXPECT_EQ((pair<std::int64_t, std::int64_t>(Op::divide, i64min, -1)), i64max);
  EXPECT_EQ((pair<std::uint8_t, std::int8_t>(Op::divide, 200, -1)), 0);
  EXPECT_EQ((pair<std::uint64_t, std::int64_t>(Op::divide, 100, -1)), 0u);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::divide, 7, 2.0f)), 4);
  EXPECT_EQ((pair<std::int16_t, double>(Op::divide, -7, 2.0)), -4);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::divide, 5, 0.0f)), 255);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::divide, 0, 0.0f)), 0);
  // A negative zero divisor turns 5 into minus infinity, which clamps to -128 here and to 0 for
  // the unsigned voxel in the next row.
  EXPECT_EQ((pair<std::int8_t, float>(Op::divide, 5, -0.0f)), -128);
  EXPECT_EQ((pair<std::uint8_t, double>(Op::divide, 5, -0.0)), 0);
  EXPECT_EQ((pair<float, std::uint8_t>(Op::divide, 1.0f, 0)), std::numeric_limits<float>::infinity());
  EXPECT_EQ((pair<float, std::uint8_t>(Op::divide, -1.0f, 0)), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan((pair<double, double>(Op::divide, 0.0, 0.0))));
}

TEST(ImageArithmetic, SecureDivideEdgeRows)
{
  using Op = ArithmeticOp;
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::secureDivide, 7, 2)), 3);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::secureDivide, 7, 2.0f)), 4);
  EXPECT_EQ((pair<std::uint8_t, double>(Op::secureDivide, 7, 2.0)), 4);
  EXPECT_EQ((pair<std::int16_t, float>(Op::secureDivide, -7, 2.0f)), -4);
  // This is where the secure division differs from the plain one: a zero divisor of either sign
  // gives 0, not a bound or an infinity. For float voxels the result must be +0.0.
  EXPECT_EQ((pair<std::uint8_t, std::uint8_t>(Op::secureDivide, 7, 0)), 0);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::secureDivide, 7, 0.0f)), 0);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::secureDivide, 7, -0.0f)), 0);
  EXPECT_EQ((pair<std::uint8_t, double>(Op::secureDivide, 7, 0.0)), 0);
  EXPECT_TRUE(test::sameValue((pair<float, std::uint8_t>(Op::secureDivide, 7.0f, 0)), 0.0f));
  EXPECT_TRUE(test::sameValue((pair<float, float>(Op::secureDivide, 7.0f, 0.0f)), 0.0f));
  // NaN is not treated as a zero divisor. The quotient is NaN, which an integer voxel stores as 0
  // and a float voxel keeps.
  EXPECT_EQ((pair<std::uint8_t, float>(Op::secureDivide, 7, nanf)), 0);
  EXPECT_TRUE(std::isnan((pair<float, float>(Op::secureDivide, 7.0f, nanf))));
  EXPECT_EQ((pair<std::int8_t, std::int8_t>(Op::secureDivide, -128, -1)), 127);
  EXPECT_EQ((pair<std::int32_t, std::int16_t>(Op::secureDivide, i32min, -1)), i32max);
  EXPECT_EQ((pair<std::int64_t, std::int8_t>(Op::secureDivide, i64min, -1)), i64max);
  EXPECT_EQ((pair<std::uint8_t, std::int8_t>(Op::secureDivide, 200, -1)), 0);
  EXPECT_EQ((pair<std::uint64_t, std::int64_t>(Op::secureDivide, 5, -1)), 0u);
  // -100 / 3 truncates to -33 for unsigned divisors of 64, 32 and 8 bits. The mixed signs must not
  // turn the dividend into an unsigned value.
  EXPECT_EQ((pair<std::int8_t, std::uint64_t>(Op::secureDivide, -100, 3)), -33);
  EXPECT_EQ((pair<std::int8_t, std::uint32_t>(Op::secureDivide, -100, 3)), -33);
  EXPECT_EQ((pair<std::int64_t, std::uint8_t>(Op::secureDivide, -100, 3)), -33);
  // The quotient is about 1000000, so dividing by a small fraction can saturate too.
  EXPECT_EQ((pair<std::uint16_t, float>(Op::secureDivide, 1000, 0.001f)), 65535);
  EXPECT_EQ((pair<std::uint8_t, float>(Op::secureDivide, 5, -1.0f)), 0);
  EXPECT_EQ((pair<float, double>(Op::secureDivide, 1.0f, 1e-300)), std::numeric_limits<float>::infinity());
}

// The maximum saturates b into the left type (no wrap) and ignores NaN on either side.
TEST(ImageArithmetic, MaximumEdgeRows)
{
  using Op = ArithmeticOp;
  std::vector<std::uint8_t> a = {3, 200};
  const std::vector<std::uint8_t> b = {5, 100};
  applyBinary(Op::maximum, VoxelFormat::Unsigned, 1, a.data(), VoxelFormat::Unsigned, 1, b.data(), 2);
  EXPECT_THAT(a, ::testing::ElementsAre(5, 200));
  // 300 saturates to 255 and wins. Wrapped to uint8 it would be 44, and the left 200 would wrongly
  // stay.
  EXPECT_EQ((pair<std::uint8_t, std::uint16_t>(Op::maximum, 200, 300)), 255);
  EXPECT_EQ((pair<std::int8_t, std::uint8_t>(Op::maximum, 10, 200)), 127);
  // -1 saturates to 0 and loses to 5. A wrapped -1 would be 65535.
  EXPECT_EQ((pair<std::uint16_t, std::int8_t>(Op::maximum, 5, -1)), 5);
  // The right voxel is rounded to the left type before it competes, so 9.9 enters as 10.
  EXPECT_EQ((pair<std::int32_t, double>(Op::maximum, 7, 9.9)), 10);
  EXPECT_EQ((pair<float, float>(Op::maximum, nanf, 1.0f)), 1.0f);
  EXPECT_EQ((pair<float, float>(Op::maximum, 1.0f, nanf)), 1.0f);
  EXPECT_TRUE(std::isnan((pair<float, float>(Op::maximum, nanf, nanf))));
  EXPECT_EQ((pair<std::uint8_t, float>(Op::maximum, 4, nanf)), 4);
  // The two zeros compare equal, and on a tie the left voxel stays with its sign.
  EXPECT_TRUE(test::sameValue((pair<float, float>(Op::maximum, -0.0f, 0.0f)), -0.0f));
}

TEST(ImageArithmetic, ToDouble)
{
  // One generic conversion: the argument's type picks the format and size for the kernel lookup,
  // so each row states its voxel type by the type of its value.
  auto convert = [](auto v) {
    using T = decltype(v);
    double d = 0;
    toDoubleKernel(VoxelTraits<T>::format, sizeof(T))(&v, &d, 1);
    return d;
  };
  EXPECT_EQ(convert(std::uint16_t(65535)), 65535.0);
  EXPECT_EQ(convert(std::int8_t(-128)), -128.0);
  // Integers beyond 2^53 round to the nearest double, here 2^64 - 1 up to 2^64. Floats convert
  // exactly, which is why the next row expects double(0.1f) and not 0.1.
  EXPECT_EQ(convert(u64max), std::ldexp(1.0, 64));
  EXPECT_EQ(convert(0.1f), double(0.1f));
  EXPECT_EQ(convert(i64max - 1), std::ldexp(1.0, 63));
  // The lookup itself throws, before there is any voxel data to convert.
  EXPECT_THAT([] { toDoubleKernel(VoxelFormat::Signed, 3); },
              ::testing::ThrowsMessage<ZException>("Unsupported image type Signed with 3 bytes per voxel"));
}

TEST(ImageArithmetic, Messages)
{
  // The left type is examined first.
  EXPECT_THAT([] { binaryKernel(ArithmeticOp::add, VoxelFormat::Float, 2, VoxelFormat::Unsigned, 3); },
              ::testing::ThrowsMessage<ZException>("Unsupported image type Float with 2 bytes per voxel"));
  // The left type is valid here, so the message names the right one.
  EXPECT_THAT([] { binaryKernel(ArithmeticOp::divide, VoxelFormat::Float, 4, VoxelFormat::Unsigned, 3); },
              ::testing::ThrowsMessage<ZException>("Unsupported image type Unsigned with 3 bytes per voxel"));
  // Both divisions share the word "divides", so the text does not tell which of them was asked
  // for.
  const std::pair<ArithmeticOp, const char*> sizeTexts[] = {
    {ArithmeticOp::add, "addition"},         {ArithmeticOp::subtract, "subtraction"},
    {ArithmeticOp::multiply, "multiplies"},  {ArithmeticOp::divide, "divides"},
    {ArithmeticOp::secureDivide, "divides"}, {ArithmeticOp::maximum, "binary operation"}};
  for (const auto& [op, name] : sizeTexts)
    EXPECT_EQ(sizeMismatchMessage(op, "{\"a\":1}", "{}"),
              std::string("img ") + name + " requires same size img as input: this <{\"a\":1}>, other <{}>");
  EXPECT_THAT([] { scalarKernel(ArithmeticOp::maximum, 1.0, VoxelFormat::Float, 4); }, ::testing::Throws<ZException>());
}

// ---- Every pair and operation against the exact reference ----

TEST(ImageArithmetic, EveryPairAndOperationMatchesReference)
{
  // The fixed seed and the fixed loop order give the same values on each run, so a reported pair
  // can be reproduced.
  std::mt19937_64 rng(2024);
  test::forEachVoxelType([&](auto leftTag) {
    using T = typename decltype(leftTag)::type;
    const std::vector<T> lefts = test::valuesOf<T>(rng, 60);
    test::forEachVoxelType([&](auto rightTag) {
      using S = typename decltype(rightTag)::type;
      const std::vector<S> rights = test::valuesOf<S>(rng, 60);
      std::vector<T> a;
      std::vector<S> b;
      for (T x : lefts)
        for (S y : rights) {
          // The two arrays hold the full cross product, each left value beside each right value.
          // One call then covers all pairings of the two types.
          a.push_back(x);
          b.push_back(y);
        }
      for (ArithmeticOp op : allOps) {
        SCOPED_TRACE(std::string(voxelTypeName<T>()) + " " + opName(op) + " " + std::string(voxelTypeName<S>()));
        // A fresh copy for each operation, because the entry overwrites its left operand and a
        // must stay intact for the reference.
        std::vector<T> got = a;
        applyBinary(op, VoxelTraits<T>::format, sizeof(T), got.data(), VoxelTraits<S>::format, sizeof(S), b.data(),
                    got.size());
        int failures = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
          const T want = test::reference(op, a[i], b[i]);
          // The count rises on mismatches alone, and at most five are printed per operation and
          // type pair. A broken kernel therefore does not flood the log, and the other operations
          // still run. The unary plus prints 1-byte voxels as numbers instead of characters.
          if (!test::sameValue(got[i], want) && ++failures <= 5)
            ADD_FAILURE() << +a[i] << " with " << +b[i] << ": got " << +got[i] << ", want " << +want;
        }
      }
    });
  });
}

TEST(ScalarArithmetic, EveryTypeScalarAndOperationMatchesReference)
{
  std::mt19937_64 rng(77);
  test::forEachVoxelType([&](auto leftTag) {
    using T = typename decltype(leftTag)::type;
    const std::vector<T> voxels = test::valuesOf<T>(rng, 60);
    auto check = [&](auto s) {
      using S = decltype(s);
      for (S value : test::valuesOf<S>(rng, 20)) {
        // A zero scalar is compared elsewhere: by the rules in ZeroScalars, division throws and
        // multiplication gives +0.0 even for NaN, which differs from the plain element result.
        if (value == S(0))
          continue;  // zero scalars have their own rules
        for (ArithmeticOp op : scalarOps) {
          std::vector<T> got = voxels;
          applyScalar(op, value, VoxelTraits<T>::format, sizeof(T), got.data(), got.size());
          for (std::size_t i = 0; i < voxels.size(); ++i) {
            const T want = test::reference(op, voxels[i], value);
            // A failed assertion returns from the lambda, not from the test. It ends the current
            // scalar type, and the remaining types are still checked.
            ASSERT_TRUE(test::sameValue(got[i], want))
              << voxelTypeName<T>() << " " << opName(op) << " " << voxelTypeName<S>() << ": " << +voxels[i] << " with "
              << +value << ": got " << +got[i] << ", want " << +want;
          }
        }
      }
    };
// The listing macro expands this once per scalar type. The S{} argument carries just the type, and
// its value is not used.
#define VORN_TEST_SCALAR_(S) check(S{});
    VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_TEST_SCALAR_)
#undef VORN_TEST_SCALAR_
  });
}

// ---- Vector kernel paths ----

std::string levelName(const ::testing::TestParamInfo<simd::Level>& info)
{
  // Indexed by the level's numeric value, so the order must follow the enumerators. The text
  // becomes the suffix of the test name, where GoogleTest accepts letters, digits and underscores.
  constexpr const char* names[] = {"automatic", "vector16", "avx2", "avx512"};
  return names[static_cast<int>(info.param)];
}

// Runs each test with one kernel path forced. The forced level is global, so tests of this fixture
// must not run at the same time as others in one process.
class SaturatingKernels : public ::testing::TestWithParam<simd::Level>
{
protected:
  void SetUp() override
  {
    // Skipping returns before a level is forced and keeps the test body from running. TearDown
    // still runs and leaves the level at automatic.
    if (!simd::levelAvailable(GetParam()))
      GTEST_SKIP() << "the processor lacks this kernel path's instruction set";
    simd::setForcedLevel(GetParam());
  }
  void TearDown() override { simd::setForcedLevel(simd::Level::automatic); }
};

// The exact result in 64 bits, clamped to T. The argument must be computed without overflow, which
// is the caller's job.
template <class T>
T elementRule(long long v)
{
  return T(std::clamp<long long>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// Lengths 0..129 at offsets of 0..63 bytes of x, y and res, separate and in place; the bytes around
// res stay untouched.
template <class T>
void checkKernels()
{
  SCOPED_TRACE(std::string(voxelTypeName<T>()));
  // 64 elements of padding on either side leave room for the largest offset. With 1-byte elements
  // the last one ends at 64 + 63 + 129 = 256 of 257 bytes.
  constexpr std::size_t maxN = 129, pad = 64;
  std::mt19937_64 rng(5);
  std::vector<T> pool = test::valuesOf<T>(rng, 4 * maxN);
  alignas(64) unsigned char xs[(maxN + 2 * pad) * sizeof(T)], ys[sizeof xs], rs[sizeof xs], expect[maxN * sizeof(T)];
  const T value = pool[rng() % pool.size()];
  // Every element-aligned byte offset within 64 bytes (an odd address is no valid 2-byte array).
  for (std::size_t offset = 0; offset < 64; offset += sizeof(T)) {
    for (std::size_t n = 0; n <= maxN; ++n) {
      T* x = reinterpret_cast<T*>(xs + pad + offset);
      // The buffers start on 64-byte boundaries, so the offsets are true misalignments. The
      // factors 7 and 13 set the three arrays apart: offset 10 puts x at 10, y at 70 % 64 = 6 and
      // the result at 130 % 64 = 2.
      T* y = reinterpret_cast<T*>(ys + pad + (offset * 7) % 64 / sizeof(T) * sizeof(T));
      T* r = reinterpret_cast<T*>(rs + pad + (offset * 13) % 64 / sizeof(T) * sizeof(T));
      // Kinds 0 to 3 are add, subtract, subtract a scalar and multiply. inPlace 0 writes to a
      // separate array, 1 over x and 2 over y.
      for (int kind = 0; kind < 4; ++kind) {
        for (int inPlace = 0; inPlace < 3; ++inPlace) {
          // The scalar subtraction reads no y, so writing over y would not be an in-place case.
          if (kind == 2 && inPlace == 2)
            continue;
          // Both arrays are refilled for each case, since an in-place run has overwritten x. The
          // 0x5A around the result is what the check further down looks for.
          std::memset(xs, 0xA5, sizeof xs);
          std::memset(rs, 0x5A, sizeof rs);
          for (std::size_t i = 0; i < n; ++i) {
            const T xv = pool[(i * 3 + n + offset) % pool.size()], yv = pool[(i * 5 + offset) % pool.size()];
            std::memcpy(xs + pad + offset + i * sizeof(T), &xv, sizeof(T));
            std::memcpy(ys + pad + (offset * 7) % 64 / sizeof(T) * sizeof(T) + i * sizeof(T), &yv, sizeof(T));
            // Sums and differences of 1- and 2-byte values fit in an int. Products need 64 bits:
            // 65535 * 65535 = 4294836225 is more than a 32-bit int holds.
            const T e = kind == 0   ? elementRule<T>(int(xv) + int(yv))
                        : kind == 1 ? elementRule<T>(int(xv) - int(yv))
                        : kind == 2 ? elementRule<T>(int(xv) - int(value))
                                    : elementRule<T>((long long)xv * yv);
            std::memcpy(expect + i * sizeof(T), &e, sizeof(T));
          }
          T* res = inPlace == 1 ? x : inPlace == 2 ? y : r;
          unsigned char* resBytes = reinterpret_cast<unsigned char*>(res);
          std::vector<unsigned char> yBefore(ys, ys + sizeof ys);
          if (kind == 0)
            saturateAdd(x, y, n, res);
          else if (kind == 1)
            saturateSub(x, y, n, res);
          else if (kind == 2)
            saturateSubScalar(x, value, n, res);
          else
            saturateMul(x, y, n, res);
          ASSERT_EQ(std::memcmp(resBytes, expect, n * sizeof(T)), 0)
            << "kind " << kind << " n " << n << " offset " << offset << " inPlace " << inPlace;
          // With a separate result, each byte of the buffer outside the n elements must still be
          // 0x5A. This catches a kernel that finishes a short tail with a full-width store, such
          // as 32 bytes written for 17 elements.
          if (inPlace == 0) {
            for (std::size_t i = 0; i < sizeof rs; ++i)
              if (rs + i < resBytes || rs + i >= resBytes + n * sizeof(T)) {
                ASSERT_EQ(rs[i], 0x5A) << "byte " << i;
              }
          }
          if (inPlace == 2)
            std::memcpy(ys, yBefore.data(), sizeof ys);
        }
      }
    }
  }
}

TEST_P(SaturatingKernels, EveryLengthAndOffsetGivesElementResults)
{
  // Makes sure the forced path is the one in use, or the loops would pass without testing it.
  EXPECT_EQ(simd::activeLevel(), GetParam());
#define VORN_TEST_KERNEL_TYPE_(T) checkKernels<T>();
  VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_TEST_KERNEL_TYPE_)
#undef VORN_TEST_KERNEL_TYPE_
}

TEST_P(SaturatingKernels, EdgeRows)
{
  std::uint8_t u8[] = {200, 5};
  const std::uint8_t u8b[] = {100, 10};
  // A count of 1 touches the first element alone, so the 5 behind it survives for the subtraction:
  // 200 + 100 stops at 255 and 5 - 10 at 0.
  saturateAdd(u8, u8b, 1, u8);
  saturateSub(u8 + 1, u8b + 1, 1, u8 + 1);
  EXPECT_THAT(u8, ::testing::ElementsAre(255, 0));
  std::int8_t s8[] = {100, -100, -128, 127};
  const std::int8_t s8b[] = {100, -100, 1, -1};
  // The four exact results are 200, -200, -129 and 128, so each one crosses a bound.
  saturateAdd(s8, s8b, 2, s8);
  saturateSub(s8 + 2, s8b + 2, 2, s8 + 2);
  EXPECT_THAT(s8, ::testing::ElementsAre(127, -128, -128, 127));
  std::int16_t s16[] = {30000, -30000};
  const std::int16_t s16b[] = {10000, 10000};
  saturateAdd(s16, s16b, 1, s16);
  saturateSub(s16 + 1, s16b + 1, 1, s16 + 1);
  EXPECT_THAT(s16, ::testing::ElementsAre(32767, -32768));
  // Subtracting -128 from int8 maps 0 and above to 127 and adds 128 to negatives.
  std::int8_t v[40];
  // The values start at -128 in steps of 7. The last three, 131, 138 and 145, wrap to negatives,
  // which does no harm because the expectation is computed from the stored value.
  for (int i = 0; i < 40; ++i)
    v[i] = std::int8_t(i * 7 - 128);
  std::int8_t out[40];
  // The scalar -128 cannot be negated within int8, so a kernel must not rewrite this as adding the
  // opposite. For example, 0 gives 128, clamped to 127, and -1 gives exactly 127.
  saturateSubScalar(v, std::int8_t(-128), 40, out);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(out[i], v[i] >= 0 ? 127 : v[i] + 128) << i;
  // Null arrays with no elements are fine.
  saturateAdd(static_cast<const std::uint16_t*>(nullptr), nullptr, 0, static_cast<std::uint16_t*>(nullptr));
}

// Products of every pair of 1-byte values, and of 2-byte edge and random values, equal the
// element loop's on this path.
template <class T>
void checkProductsAgainstElementRule()
{
  SCOPED_TRACE(std::string(voxelTypeName<T>()));
  std::vector<T> x, y;
  // 256 * 256 = 65536 pairs cover the 1-byte types completely. For 2-byte types that would be 2^32
  // pairs, so edge values are crossed with each other and random pairs are added.
  if constexpr (sizeof(T) == 1) {
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) {
        x.push_back(T(a));
        y.push_back(T(b));
      }
  } else {
    std::mt19937_64 rng(11);
    const std::vector<T> pool = test::valuesOf<T>(rng, 200);
    for (T a : pool)
      for (T b : pool) {
        x.push_back(a);
        y.push_back(b);
      }
    for (int i = 0; i < 100000; ++i) {
      // The conversion keeps the low bits of the 64-bit draw, which spreads the values over the
      // whole range of T.
      x.push_back(T(rng()));
      y.push_back(T(rng()));
    }
  }
  std::vector<T> product(x.size());
  saturateMul(x.data(), y.data(), x.size(), product.data());
  // MultiplyOp is the rule for single elements, so this ties the vector path to the scalar code
  // and not to a separate expectation.
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(product[i], MultiplyOp{}(x[i], y[i])) << +x[i] << " * " << +y[i];
}

TEST_P(SaturatingKernels, ProductsEqualTheElementRule)
{
#define VORN_TEST_PRODUCT_TYPE_(T) checkProductsAgainstElementRule<T>();
  VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_TEST_PRODUCT_TYPE_)
#undef VORN_TEST_PRODUCT_TYPE_
}

// The image-image entry of same-type 1- and 2-byte pairs goes through the kernels on each path.
TEST_P(SaturatingKernels, ImagePairsOnThisPath)
{
  std::vector<std::uint16_t> a(100), b(100);
  for (int i = 0; i < 100; ++i) {
    // From i = 66 on the product passes 65535 and wraps, which brings in sums that fit: 464 +
    // 45735 = 46199. The sums for i = 1 to 65 all saturate.
    a[i] = std::uint16_t(i * 1000);
    b[i] = std::uint16_t(65535 - i * 300);
  }
  std::vector<std::uint16_t> sum = a;
  applyBinary(ArithmeticOp::add, VoxelFormat::Unsigned, 2, sum.data(), VoxelFormat::Unsigned, 2, b.data(), 100);
  // Both operands are promoted to int, so the expected sum cannot wrap before the minimum is
  // taken.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(sum[i], std::min(65535, a[i] + b[i]));
}

// The row kernels on this path against the element rules: every length up to three vectors and
// beyond at several element offsets, separate and in place, the bytes after the output untouched;
// doubles at every type's bounds, ties and just below them, NaN and infinities.
template <class T>
void checkRowKernels(std::mt19937_64& rng)
{
  SCOPED_TRACE(std::string(voxelTypeName<T>()));
  const std::vector<T> voxels = test::valuesOf<T>(rng, 80);
  std::vector<double> doubles = test::valuesOf<double>(rng, 120);
  // Halves beside the integer bounds: 4294967294.5 rounds to the largest uint32, and 4294967295.5
  // rounds past it and must clamp. The double just below 0.5 must give 0, though adding 0.5 and
  // truncating would give 1.
  for (double v : {4294967294.5, 4294967295.5, 2147483647.5, 2147483648.5, -2147483648.5, -2147483647.5, 65535.5,
                   32767.5, -32768.5, std::nextafter(2147483648.0, 0.0), std::nextafter(0.5, 0.0)})
    doubles.push_back(v);
  std::vector<double> factors = test::valuesOf<double>(rng, 10);
  // 1e-310 is so small that its reciprocal overflows to infinity. A division done as
  // multiplication by the reciprocal would turn 0 / 1e-310 into NaN instead of 0.
  for (double f : {0.5, -0.5, 1.0 / 3.0, 2.5, 1e-310, 65536.0})
    factors.push_back(f);
  constexpr std::size_t pad = 8;
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 17, 31, 100}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::vector<T> in(offset + n), out(offset + n + pad), want(n);
      std::vector<double> values(offset + n);
      for (std::size_t i = 0; i < n; ++i) {
        in[offset + i] = voxels[(i * 7 + n + offset) % voxels.size()];
        values[offset + i] = doubles[(i * 5 + offset) % doubles.size()];
      }
      // The elements after the output hold 99 before each separate run, and any other value there
      // means the kernel wrote past n.
      auto untouched = [&] {
        for (std::size_t i = offset + n; i < out.size(); ++i)
          if (out[i] != T(99))
            return false;
        return true;
      };
      // Conversions of doubles.
      std::fill(out.begin(), out.end(), T(99));
      // Each element must equal saturateCast of the same double, whether it fell in a full vector
      // or in the tail.
      saturateRow(values.data() + offset, n, out.data() + offset);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(test::sameValue(out[offset + i], saturateCast<T>(values[offset + i])))
          << "saturateRow n " << n << " offset " << offset << ": " << values[offset + i];
      ASSERT_TRUE(untouched());
      // Products and quotients by doubles, separate and in place.
      for (double f : factors) {
        for (const bool divide : {false, true}) {
          // Division by zero has its own rule and throws in the scalar entry, so it is not asked
          // of the row kernel. Multiplication by zero is still run.
          if (divide && f == 0.0)
            continue;
          for (std::size_t i = 0; i < n; ++i)
            want[i] = divide ? DivideOp{}(in[offset + i], f) : MultiplyOp{}(in[offset + i], f);
          std::fill(out.begin(), out.end(), T(99));
          scaleRow(in.data() + offset, f, divide, n, out.data() + offset);
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(test::sameValue(out[offset + i], want[i]))
              << (divide ? "divide " : "multiply ") << +in[offset + i] << " by " << f << ": " << +out[offset + i]
              << " n " << n;
          ASSERT_TRUE(untouched());
          // The in-place run works on a copy, because the input is needed unchanged for the next
          // factor and for the maxima below.
          std::vector<T> same = in;
          scaleRow(same.data() + offset, f, divide, n, same.data() + offset);
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(test::sameValue(same[offset + i], want[i])) << "in place";
        }
      }
      // The two maxima, NaN and signed zeros included.
      std::vector<T> other(offset + n);
      for (std::size_t i = 0; i < n; ++i)
        other[offset + i] = voxels[(i * 3 + 2 * offset + 1) % voxels.size()];
      if constexpr (std::is_floating_point_v<T>) {
        // Equal values of either sign and NaN against numbers, each at a different lane.
        const T pairs[][2] = {{T(0.0), T(-0.0)}, {T(-0.0), T(0.0)}, {nanf, T(1)}, {T(1), nanf}, {nanf, -nanf}};
        // The bound k < n also keeps the remainder from dividing by zero when n is 0. With n = 100
        // the pairs land on elements 0, 3, 6, 9 and 12.
        for (std::size_t k = 0; k < 5 && k < n; ++k) {
          in[offset + (k * 3) % n] = pairs[k][0];
          other[offset + (k * 3) % n] = pairs[k][1];
        }
      }
      for (const bool fold : {true, false}) {
        std::vector<T> acc = in;
        if (fold)
          foldMaxRow(acc.data() + offset, other.data() + offset, n);
        else
          pasteMaxRow(acc.data() + offset, other.data() + offset, n);
        for (std::size_t i = 0; i < n; ++i) {
          const T a = in[offset + i], b = other[offset + i];
          // The two rules differ on ties and on two NaNs. The fold keeps a when the values are
          // equal and takes b when both are NaN, and the paste does the reverse. For 0.0 against
          // -0.0 the fold leaves 0.0 and the paste stores -0.0. Against a single NaN both return
          // the number.
          const T expected = fold ? ((a < b || a != a) ? b : a) : ((!(a > b) && b == b) ? b : a);
          // Comparing bytes tells -0.0 from 0.0 and one NaN from another, which == cannot do.
          ASSERT_EQ(std::memcmp(&acc[offset + i], &expected, sizeof(T)), 0)
            << (fold ? "fold " : "paste ") << +a << " with " << +b;
        }
      }
    }
  }
}

TEST_P(SaturatingKernels, RowKernelsEqualElementRules)
{
  // One generator serves all types in turn, so the values a type receives depend on its place in
  // the type list.
  std::mt19937_64 rng(91);
#define VORN_TEST_ROW_TYPE_(T) checkRowKernels<T>(rng);
  VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_TEST_ROW_TYPE_)
#undef VORN_TEST_ROW_TYPE_
}

// The automatic level is left out, since the fixture compares the active level with the forced one
// and automatic resolves to a concrete path.
INSTANTIATE_TEST_SUITE_P(Paths, SaturatingKernels,
                         ::testing::Values(simd::Level::vector16, simd::Level::avx2, simd::Level::avx512), levelName);

TEST(SaturatingKernelPaths, ForcingAMissingPathFails)
{
  for (simd::Level level : {simd::Level::avx2, simd::Level::avx512}) {
    // Only levels the processor lacks are tried. On a machine that has both, the loop checks
    // nothing.
    if (!simd::levelAvailable(level)) {
      EXPECT_THROW(simd::setForcedLevel(level), ZException);
    }
  }
  simd::setForcedLevel(simd::Level::automatic);
  // After automatic is set, the active level reports the path that was chosen, not the word
  // automatic.
  EXPECT_NE(simd::activeLevel(), simd::Level::automatic);
}

}  // namespace
}  // namespace vorn
