// Voxel arithmetic at image level: edge rows through the image operators, the checks and their
// order (nothing written on failure), time points, views of any alignment and toDouble's info.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "tests/cpp/support/arithmetic_reference.h"
#include "tests/cpp/support/exception_test_support.h"
#include "tests/cpp/support/kernelpaths.h"
#include "tests/cpp/support/memoryprobe.h"
#include "tests/cpp/support/saturate_test_support.h"
#include "tests/cpp/support/testimages.h"

namespace vorn {
namespace {

using test::Int128;
using test::lineImage;
using test::sameValue;
using test::voxelsOf;

using namespace test::limits;

// Raw bytes of all time points, to show an image unchanged whatever its type.
std::vector<std::uint8_t> bytesOf(const Kelp& img)
{
  // Comparing these vectors compares bit patterns, so a changed NaN payload or a flipped sign of
  // zero counts as a change, which a comparison of values could miss. An image with no time
  // buffers gives an empty vector.
  std::vector<std::uint8_t> out;
  for (std::uint64_t t = 0; t < img.numBuffers(); ++t)
    out.insert(out.end(), img.data(t), img.data(t) + img.info().timeByteNumber());
  return out;
}

// Compares an image voxel by voxel with a flat list ordered by time point, then channel, then
// position. Rows that expect NaN can pass because sameValue is used in place of ==, under which
// NaN never equals itself.
template <VoxelValue T>
void expectVoxels(const Kelp& img, const std::vector<T>& expected)
{
  // The size has to match before the loop, which indexes both vectors by the length of the first.
  // A failed ASSERT leaves this helper but not the test that called it. The unary plus in the
  // message promotes 8-bit voxels to int, so they print as numbers and not as characters.
  const std::vector<T> actual = voxelsOf<T>(img);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_TRUE(sameValue(actual[i], expected[i])) << "voxel " << i << ": " << +actual[i] << " vs " << +expected[i];
}

// ---- Edge rows through the image operators ----

// Both time points of a two-voxel, two-time-point image carry v.
template <VoxelValue T, ArithmeticScalar S>
void expectScalar(T v, char op, S s, T expected)
{
  // Four values over one channel and two time points give two voxels per time point, so an
  // operator that stopped after the first voxel or the first time point would leave v behind.
  Kelp img = lineImage<T>({v, v, v, v}, 1, 2);
  // A character other than '+', '-' or '*' selects division.
  Kelp& result = op == '+' ? (img += s) : op == '-' ? (img -= s) : op == '*' ? (img *= s) : (img /= s);
  // Compound operators must return the image itself, not a copy, so that they can be chained.
  EXPECT_EQ(&result, &img);
  expectVoxels<T>(img, {expected, expected, expected, expected});
}

// Combines a T voxel with an S voxel at three time points of one voxel each and expects the result
// in T. The code 's' selects the secure division, and a code without a case of its own, 'm' in the
// rows below, selects the maximum.
template <VoxelValue T, VoxelValue S>
void expectPair(T a, char op, S b, T expected)
{
  Kelp left = lineImage<T>({a, a, a}, 1, 3);
  const Kelp right = lineImage<S>({b, b, b}, 1, 3);
  // Taken before the operation because the left image must keep its own voxel type and extents
  // even when S is wider than T or floating point.
  const KelpInfo infoBefore = left.info();
  switch (op) {
    case '+':
      left += right;
      break;
    case '-':
      left -= right;
      break;
    case '*':
      left *= right;
      break;
    case '/':
      left /= right;
      break;
    case 's':
      left.secureDivideBy(right);
      break;
    default:
      left.binaryOperation(right, MaximumOp{});
      break;
  }
  expectVoxels<T>(left, {expected, expected, expected});
  EXPECT_EQ(left.info(), infoBefore);
  // The right image is const here, but its bytes are still checked, since a kernel that wrote
  // through the wrong pointer would not be stopped by that.
  expectVoxels<S>(right, {b, b, b});
}

// One row of an edge table. The check is a std::function without arguments, so rows that
// instantiate the helpers with different voxel types can share one array.
struct EdgeCase
{
  const char* name;
  std::function<void()> check;
};

TEST(KelpArithmetic, ScalarEdgeRows)
{
  // From 2^53 on, doubles are 2 apart, so 2^53 + 1 has no double of its own. Adding 1.0 goes
  // through double and ends at 2^53, while adding the integer 1 stays exact and gives 2^53 + 2.
  const std::int64_t p53 = std::int64_t(1) << 53;
  // Float voxels depend on the scalar's type too: the integer 16777217 is rounded to float first,
  // so 1 plus it gives 16777216, while the double 16777217.0 keeps its last digit and gives
  // 16777218. Multiplying by a zero of either sign stores +0.0 even over NaN or infinity, whereas
  // adding or subtracting zero leaves NaN as it was.
  const EdgeCase cases[] = {
    {"U1 200 += int32 100", [] { expectScalar<std::uint8_t>(200, '+', std::int32_t(100), 255); }},
    {"U1 300 += 300", [] { expectScalar<std::uint8_t>(1, '+', std::int32_t(300), 255); }},
    {"U1 10 -= int32 min", [] { expectScalar<std::uint8_t>(10, '-', std::numeric_limits<std::int32_t>::min(), 255); }},
    {"U4 max += int32 -1", [] { expectScalar<std::uint32_t>(4294967295u, '+', std::int32_t(-1), 4294967294u); }},
    {"S1 -100 += uint64 max", [] { expectScalar<std::int8_t>(-100, '+', u64max, 127); }},
    {"S8 -5 -= uint64 max", [] { expectScalar<std::int64_t>(-5, '-', u64max, i64min); }},
    {"U8 2^63 -= int64 min", [] { expectScalar<std::uint64_t>(std::uint64_t(1) << 63, '-', i64min, u64max); }},
    {"S2 300 *= int32 200", [] { expectScalar<std::int16_t>(300, '*', std::int32_t(200), 32767); }},
    {"S1 -100 *= uint64 2", [] { expectScalar<std::int8_t>(-100, '*', std::uint64_t(2), -128); }},
    {"U8 5 *= int64 -1", [] { expectScalar<std::uint64_t>(5, '*', std::int64_t(-1), 0); }},
    {"S8 min /= int64 -1", [] { expectScalar<std::int64_t>(i64min, '/', std::int64_t(-1), i64max); }},
    {"S4 -7 /= uint64 2", [] { expectScalar<std::int32_t>(-7, '/', std::uint64_t(2), -3); }},
    {"U2 7 /= int32 -2", [] { expectScalar<std::uint16_t>(7, '/', std::int32_t(-2), 0); }},
    {"U1 100 += 0.5", [] { expectScalar<std::uint8_t>(100, '+', 0.5, 101); }},
    {"S1 -100 -= 0.5", [] { expectScalar<std::int8_t>(-100, '-', 0.5, -101); }},
    {"U1 5 /= 2.0", [] { expectScalar<std::uint8_t>(5, '/', 2.0, 3); }},
    {"U1 5 += NaN", [] { expectScalar<std::uint8_t>(5, '+', nan, 0); }},
    {"U1 5 *= inf", [] { expectScalar<std::uint8_t>(5, '*', inf, 255); }},
    {"S1 -5 *= inf", [] { expectScalar<std::int8_t>(-5, '*', inf, -128); }},
    {"S8 2^53+1 += 1.0", [p53] { expectScalar<std::int64_t>(p53 + 1, '+', 1.0, p53); }},
    {"S8 2^53+1 += int64 1", [p53] { expectScalar<std::int64_t>(p53 + 1, '+', std::int64_t(1), p53 + 2); }},
    {"F4 1 += int32 16777217", [] { expectScalar<float>(1.0f, '+', std::int32_t(16777217), 16777216.0f); }},
    {"F4 1 += 16777217.0", [] { expectScalar<float>(1.0f, '+', 16777217.0, 16777218.0f); }},
    {"F4 3e38 *= 10.0", [] { expectScalar<float>(3.0e38f, '*', 10.0, inff); }},
    {"F4 NaN *= 0", [] { expectScalar<float>(nanf, '*', std::int32_t(0), 0.0f); }},
    {"F4 -inf *= -0.0", [] { expectScalar<float>(-inff, '*', -0.0, 0.0f); }},
    {"F8 -3 *= uint64 0", [] { expectScalar<double>(-3.0, '*', std::uint64_t(0), 0.0); }},
    {"F4 NaN += 0", [] { expectScalar<float>(nanf, '+', std::uint32_t(0), nanf); }},
    {"F8 NaN -= -0.0", [] { expectScalar<double>(nan, '-', -0.0, nan); }},
  };
  for (const EdgeCase& c : cases) {
    // Adds the row's name to failures, which are otherwise reported from the shared helper and
    // would not tell which row failed.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Pairs of integer images are combined exactly even when their signs differ: int64 min plus uint64
// max is 2^63 - 1, which fits without clamping. With a float image the sum is taken in floating
// point, so int32 16777217 + 0.0f loses its last digit and gives 16777216.
TEST(KelpArithmetic, ImageEdgeRows)
{
  using u8 = std::uint8_t;
  using i8 = std::int8_t;
  // Plain division by a zero voxel follows the sign of the quotient: 5 / 0 gives 255 in uint8, -5
  // / 0 gives -32768 in int16, 0 / 0 gives 0, and 5 / -0.0f gives -128 in int8. Secure division
  // stores 0 for a zero divisor of either sign, even in a float image. Otherwise it truncates
  // between integers and rounds with a float divisor, so 7 / 2 is 3 but 7 / 2.0f is 4.
  const EdgeCase cases[] = {
    {"U1 200 + U1 100", [] { expectPair<u8, u8>(200, '+', 100, 255); }},
    {"U1 10 - U1 20", [] { expectPair<u8, u8>(10, '-', 20, 0); }},
    {"S1 -128 - S1 1", [] { expectPair<i8, i8>(-128, '-', 1, -128); }},
    {"U1 10 - S1 -128", [] { expectPair<u8, i8>(10, '-', -128, 138); }},
    {"U2 65535 + U4 1", [] { expectPair<std::uint16_t, std::uint32_t>(65535, '+', 1, 65535); }},
    {"S1 -100 + U8 max", [] { expectPair<i8, std::uint64_t>(-100, '+', u64max, 127); }},
    {"U8 0 + S8 -1", [] { expectPair<std::uint64_t, std::int64_t>(0, '+', -1, 0); }},
    {"S8 min + U8 max", [] { expectPair<std::int64_t, std::uint64_t>(i64min, '+', u64max, i64max); }},
    {"U4 0 - S8 -2^33", [] { expectPair<std::uint32_t, std::int64_t>(0, '-', -(std::int64_t(1) << 33), 4294967295u); }},
    {"U1 0 + F4 0.5", [] { expectPair<u8, float>(0, '+', 0.5f, 1); }},
    {"U1 7 + F4 NaN", [] { expectPair<u8, float>(7, '+', nanf, 0); }},
    {"S4 16777217 + F4 0", [] { expectPair<std::int32_t, float>(16777217, '+', 0.0f, 16777216); }},
    {"F4 3e38 + F8 1e38", [] { expectPair<float, double>(3.0e38f, '+', 1.0e38, inff); }},
    {"F4 0 + U8 max", [] { expectPair<float, std::uint64_t>(0.0f, '+', u64max, 18446744073709551616.0f); }},
    {"U1 200 * U1 2", [] { expectPair<u8, u8>(200, '*', 2, 255); }},
    {"S1 -100 * U8 2", [] { expectPair<i8, std::uint64_t>(-100, '*', 2, -128); }},
    {"U8 2^32 * U8 2^32", [] { expectPair<std::uint64_t, std::uint64_t>(1ull << 32, '*', 1ull << 32, u64max); }},
    {"U1 3 * F4 0.5", [] { expectPair<u8, float>(3, '*', 0.5f, 2); }},
    {"U1 5 / U1 0", [] { expectPair<u8, u8>(5, '/', 0, 255); }},
    {"U1 0 / U1 0", [] { expectPair<u8, u8>(0, '/', 0, 0); }},
    {"S2 -5 / U1 0", [] { expectPair<std::int16_t, u8>(-5, '/', 0, -32768); }},
    {"S1 -128 / S1 -1", [] { expectPair<i8, i8>(-128, '/', -1, 127); }},
    {"U8 100 / S8 -1", [] { expectPair<std::uint64_t, std::int64_t>(100, '/', -1, 0); }},
    {"S1 5 / F4 -0.0", [] { expectPair<i8, float>(5, '/', -0.0f, -128); }},
    {"F4 -1 / U1 0", [] { expectPair<float, u8>(-1.0f, '/', 0, -inff); }},
    {"secure U1 7 / U1 2", [] { expectPair<u8, u8>(7, 's', 2, 3); }},
    {"secure U1 7 / F4 2", [] { expectPair<u8, float>(7, 's', 2.0f, 4); }},
    {"secure S2 -7 / F4 2", [] { expectPair<std::int16_t, float>(-7, 's', 2.0f, -4); }},
    {"secure U1 7 / F4 -0.0", [] { expectPair<u8, float>(7, 's', -0.0f, 0); }},
    {"secure F4 7 / U1 0", [] { expectPair<float, u8>(7.0f, 's', 0, 0.0f); }},
    {"secure U1 7 / F4 NaN", [] { expectPair<u8, float>(7, 's', nanf, 0); }},
    {"secure F4 7 / F4 NaN", [] { expectPair<float, float>(7.0f, 's', nanf, nanf); }},
    {"secure S1 -100 / U8 3", [] { expectPair<i8, std::uint64_t>(-100, 's', 3, -33); }},
    {"secure S8 min / S1 -1", [] { expectPair<std::int64_t, i8>(i64min, 's', -1, i64max); }},
    {"secure U2 1000 / F4 0.001", [] { expectPair<std::uint16_t, float>(1000, 's', 0.001f, 65535); }},
    {"secure F4 1 / F8 1e-300", [] { expectPair<float, double>(1.0f, 's', 1e-300, inff); }},
    // The maximum stores the other voxel saturated and passes over NaN.
    {"max U1 200, U2 300", [] { expectPair<u8, std::uint16_t>(200, 'm', 300, 255); }},
    {"max S1 10, U1 200", [] { expectPair<i8, u8>(10, 'm', 200, 127); }},
    {"max U2 5, S1 -1", [] { expectPair<std::uint16_t, i8>(5, 'm', -1, 5); }},
    {"max S4 7, F8 9.9", [] { expectPair<std::int32_t, double>(7, 'm', 9.9, 10); }},
    {"max F4 NaN, F4 1", [] { expectPair<float, float>(nanf, 'm', 1.0f, 1.0f); }},
    {"max F4 1, F4 NaN", [] { expectPair<float, float>(1.0f, 'm', nanf, 1.0f); }},
    {"max F4 -0.0, F4 +0.0", [] { expectPair<float, float>(-0.0f, 'm', 0.0f, -0.0f); }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(KelpArithmetic, MaximumOfSameTypeImagesPerVoxel)
{
  // The two voxels take their maximum from different sides, 5 from the right and 200 from the
  // left, so choosing one whole image as the winner would fail.
  Kelp a = lineImage<std::uint8_t>({3, 200});
  a.binaryOperation(lineImage<std::uint8_t>({5, 100}), MaximumOp{});
  expectVoxels<std::uint8_t>(a, {5, 200});
}

// Both operands are the same memory here, so a voxel's two inputs must be read before its result
// is stored.
TEST(KelpArithmetic, ImageWithItself)
{
  Kelp sum = lineImage<std::uint8_t>({200, 7, 0});
  sum += sum;
  expectVoxels<std::uint8_t>(sum, {255, 14, 0});

  // For floats, x - x is not zero throughout: infinity minus infinity is NaN, and NaN stays NaN.
  Kelp difference = lineImage<float>({1.5f, inff, nanf});
  difference -= difference;
  expectVoxels<float>(difference, {0.0f, nanf, nanf});

  // An integer zero divided by itself stores 0, while -7 and 300 give 1.
  Kelp quotient = lineImage<std::int16_t>({-7, 0, 300});
  quotient /= quotient;
  expectVoxels<std::int16_t>(quotient, {1, 0, 1});

  // The binary operator builds a new image and leaves its operands alone. 15 * 15 = 225 still fits
  // uint8, while 16 * 16 = 256 is clamped to 255.
  const Kelp source = lineImage<std::uint8_t>({15, 16, 3});
  const Kelp square = source * source;
  expectVoxels<std::uint8_t>(square, {225, 255, 9});
  expectVoxels<std::uint8_t>(source, {15, 16, 3});
}

// ---- Checks: order, messages, images unchanged ----

struct NamedOp
{
  const char* sizeName;  // as the size message names the operation
  std::function<void(Kelp&, const Kelp&)> apply;
};

// Lists the image operations for the tests of checks and of empty images. Each entry leaves its
// result in the first argument. The binary product is assigned back to it, so if the product
// throws, the assignment never runs and the image stays as it was. Names repeat where two
// operations share the text of their size message.
const std::vector<NamedOp>& imageOps()
{
  static const std::vector<NamedOp> ops = {
    {"addition", [](Kelp& a, const Kelp& b) { a += b; }},
    {"subtraction", [](Kelp& a, const Kelp& b) { a -= b; }},
    {"multiplies", [](Kelp& a, const Kelp& b) { a *= b; }},
    {"multiplies", [](Kelp& a, const Kelp& b) { a = a * b; }},
    {"divides", [](Kelp& a, const Kelp& b) { a /= b; }},
    {"divides", [](Kelp& a, const Kelp& b) { a.secureDivideBy(b); }},
    {"binary operation", [](Kelp& a, const Kelp& b) { a.binaryOperation(b, MaximumOp{}); }},
  };
  return ops;
}

using test::messageOf;

TEST(KelpArithmetic, ExtentsThatDifferAreRefusedBeforeAnyWrite)
{
  // Two voxels or more along all five dimensions, so the enlarged copies below differ from it in
  // one extent while the other four still agree.
  const KelpInfo base(4, 3, 2, 2, 2, 1, VoxelFormat::Unsigned);
  std::vector<KelpInfo> others;
  // One image per dimension, larger by a single step, shows that no dimension is left out of the
  // comparison, the channel and time counts included.
  for (Dimension d : {Dimension::X, Dimension::Y, Dimension::Z, Dimension::C, Dimension::T}) {
    KelpInfo o = base;
    o.setSize(d, o.size(d) + 1);
    others.push_back(o);
  }
  // Same voxel count in another shape.
  others.push_back(KelpInfo(3, 4, 2, 2, 2, 1, VoxelFormat::Unsigned));
  for (const NamedOp& op : imageOps()) {
    for (const KelpInfo& otherInfo : others) {
      Kelp a(base);
      a.fill(7);
      Kelp b(otherInfo);
      b.fill(3);
      // The copies are taken before the call, so an operation that began writing and then threw
      // would be caught along with one that did not throw at all.
      const auto aBefore = bytesOf(a), bBefore = bytesOf(b);
      SCOPED_TRACE(fmt::format("{} with {}", op.sizeName, otherInfo));
      // The text must name the operation and describe both images, the left one as "this" and the
      // right one as "other". An exchange of the two would fail, since their infos differ.
      EXPECT_EQ(messageOf([&] { op.apply(a, b); }),
                fmt::format("img {} requires same size img as input: this <{}>, other <{}>", op.sizeName,
                            toJsonString(base), toJsonString(otherInfo)));
      EXPECT_EQ(bytesOf(a), aBefore);
      EXPECT_EQ(bytesOf(b), bBefore);
    }
  }
}

// An image of a voxel format and size that form no voxel type, over borrowed memory.
struct InvalidImage
{
  // Declared before the image that borrows it, so it is built first and destroyed last. It must
  // not be resized while the image is in use, because the image keeps the pointer it was given.
  std::vector<std::uint8_t> memory;
  Kelp img;
  InvalidImage(VoxelFormat format, std::uint64_t bytesPerVoxel)
    : memory(4 * 2 * bytesPerVoxel, 0x5a)
  {
    // Four voxels at two time points, matching the 4 * 2 * bytesPerVoxel bytes reserved above.
    img.wrapData(memory.data(), KelpInfo(4, 1, 1, 1, 2, bytesPerVoxel, format));
  }
};

// When both operands are invalid, the message has to describe the left one.
TEST(KelpArithmetic, InvalidVoxelTypesAreRefusedLeftFirst)
{
  for (const NamedOp& op : imageOps()) {
    SCOPED_TRACE(op.sizeName);
    // Eight values over one channel and two time points make a line of four voxels, the same
    // extents as InvalidImage, so a size mismatch cannot be the reason for a refusal here.
    Kelp valid = lineImage<std::uint16_t>({1, 2, 3, 4, 5, 6, 7, 8}, 1, 2);
    InvalidImage float2(VoxelFormat::Float, 2);
    InvalidImage unsigned3(VoxelFormat::Unsigned, 3);
    const auto validBefore = bytesOf(valid), floatBefore = bytesOf(float2.img);

    EXPECT_EQ(messageOf([&] { op.apply(float2.img, valid); }), "Unsupported image type Float with 2 bytes per voxel");
    EXPECT_EQ(messageOf([&] { op.apply(valid, unsigned3.img); }),
              "Unsupported image type Unsigned with 3 bytes per voxel");
    EXPECT_EQ(messageOf([&] { op.apply(float2.img, unsigned3.img); }),
              "Unsupported image type Float with 2 bytes per voxel");
    EXPECT_EQ(bytesOf(valid), validBefore);
    EXPECT_EQ(bytesOf(float2.img), floatBefore);
  }
}

TEST(KelpArithmetic, ScalarZeroAndInvalidType)
{
  Kelp img = lineImage<std::int32_t>({-3, 0, 9, 12}, 1, 2);
  const auto before = bytesOf(img);
  // A zero divisor is refused for signed, unsigned and floating scalars alike, and -0.0 counts as
  // zero because it compares equal to it.
  for (const std::string& m : {messageOf([&] { img /= std::int32_t(0); }), messageOf([&] { img /= 0.0; }),
                               messageOf([&] { img /= -0.0; }), messageOf([&] { img /= std::uint64_t(0); })})
    EXPECT_EQ(m, "Can not divide img by zero");
  EXPECT_EQ(bytesOf(img), before);

  InvalidImage float2(VoxelFormat::Float, 2);
  const auto floatBefore = bytesOf(float2.img);
  // The zero test comes before the type check, as do the no-ops of a zero sum or difference.
  EXPECT_EQ(messageOf([&] { float2.img /= 0.0; }), "Can not divide img by zero");
  // Adding or subtracting zero changes no voxel, so the call returns before it needs to know the
  // voxel type.
  EXPECT_NO_THROW(float2.img += 0.0);
  EXPECT_NO_THROW(float2.img -= std::int64_t(0));
  EXPECT_EQ(messageOf([&] { float2.img += 1.0; }), "Unsupported image type Float with 2 bytes per voxel");
  // Multiplying by zero is no such shortcut: it has to store zeros, so the voxel type must be
  // known and an invalid one is refused.
  EXPECT_EQ(messageOf([&] { float2.img *= std::uint32_t(0); }), "Unsupported image type Float with 2 bytes per voxel");
  EXPECT_EQ(messageOf([&] { float2.img /= std::int32_t(3); }), "Unsupported image type Float with 2 bytes per voxel");
  EXPECT_EQ(bytesOf(float2.img), floatBefore);
}

TEST(KelpArithmetic, ImagesWithoutVoxels)
{
  // The two shapes are empty in different ways: the first has two time points of zero width, the
  // second has a full plane size but no time points.
  for (const KelpInfo& info :
       {KelpInfo(0, 3, 1, 1, 2, 1, VoxelFormat::Unsigned), KelpInfo(3, 3, 1, 1, 0, 4, VoxelFormat::Float)}) {
    SCOPED_TRACE(toJsonString(info));
    Kelp a(info), b(info);
    for (const NamedOp& op : imageOps())
      EXPECT_NO_THROW(op.apply(a, b));
    EXPECT_NO_THROW(a += 5.0);
    EXPECT_NO_THROW(a *= std::int32_t(0));
    // The divisor is tested even though there is no voxel to divide.
    EXPECT_EQ(messageOf([&] { a /= std::int32_t(0); }), "Can not divide img by zero");
    EXPECT_EQ(a.info(), info);
  }
  // An invalid voxel type is refused even without voxels.
  Kelp a(KelpInfo(0, 1, 1, 1, 1, 2, VoxelFormat::Float)), b(KelpInfo(0, 1, 1, 1, 1, 1, VoxelFormat::Unsigned));
  // The invalid image is refused on the left here and on the right in the next check, where the
  // left image is valid.
  EXPECT_EQ(messageOf([&] { a += b; }), "Unsupported image type Float with 2 bytes per voxel");
  EXPECT_EQ(messageOf([&] { b -= a; }), "Unsupported image type Float with 2 bytes per voxel");
  EXPECT_EQ(messageOf([&] { a *= 2.0; }), "Unsupported image type Float with 2 bytes per voxel");
}

// ---- Randomized, against an exact reference per voxel ----

template <VoxelValue T, VoxelValue S>
void checkRandomPair(ArithmeticOp op, std::mt19937_64& rng)
{
  // Draws values for both types once, then fills four random shapes from them, runs the image
  // operation and compares it with test::reference, which is evaluated for one voxel pair at a
  // time.
  const std::vector<T> poolT = test::valuesOf<T>(rng, 50);
  const std::vector<S> poolS = test::valuesOf<S>(rng, 50);
  for (int round = 0; round < 4; ++round) {
    // Extents run from 1 to 70 in width and from 1 to at most 3 in the other dimensions, so lines
    // shorter and longer than a vector register are met, as are several channels and time points.
    const KelpInfo shape(1 + rng() % 70, 1 + rng() % 3, 1 + rng() % 2, 1 + rng() % 3, 1 + rng() % 3, 1,
                         VoxelFormat::Unsigned);
    // Both images take the same extents and differ in voxel type alone, otherwise the size check
    // would throw before any arithmetic.
    KelpInfo infoT = shape, infoS = shape;
    infoT.bytesPerVoxel = sizeof(T);
    infoT.voxelFormat = VoxelTraits<T>::format;
    infoS.bytesPerVoxel = sizeof(S);
    infoS.voxelFormat = VoxelTraits<S>::format;
    Kelp left(infoT), right(infoS);
    std::vector<T> expected;
    // The expected values are appended time point by time point and in memory order within each,
    // the order in which expectVoxels reads them back.
    for (std::uint64_t t = 0; t < shape.numTimes; ++t) {
      for (std::uint64_t i = 0; i < shape.timeVoxelNumber(); ++i) {
        const T a = poolT[rng() % poolT.size()];
        // Zeros are frequent so that zero divisors are met.
        const S b = rng() % 8 == 0 ? S(0) : poolS[rng() % poolS.size()];
        left.typedData<T>(t)[i] = a;
        right.typedData<S>(t)[i] = b;
        // Computed before the operation below, which overwrites the left operand.
        expected.push_back(test::reference(op, a, b));
      }
    }
    switch (op) {
      case ArithmeticOp::add:
        left += right;
        break;
      case ArithmeticOp::subtract:
        left -= right;
        break;
      case ArithmeticOp::multiply:
        left *= right;
        break;
      case ArithmeticOp::divide:
        left /= right;
        break;
      case ArithmeticOp::secureDivide:
        left.secureDivideBy(right);
        break;
      case ArithmeticOp::maximum:
        left.binaryOperation(right, MaximumOp{});
        break;
    }
    expectVoxels<T>(left, expected);
  }
}

TEST(KelpArithmetic, RandomImagesMatchExactReference)
{
  // The fixed seed makes a failure repeatable. The blocks below share one generator, so adding,
  // removing or moving a block changes the data drawn by those after it. The braces end each trace
  // with its block, so labels do not pile up.
  std::mt19937_64 rng(20240611);
  {
    SCOPED_TRACE("uint8 + uint8");
    checkRandomPair<std::uint8_t, std::uint8_t>(ArithmeticOp::add, rng);
  }
  {
    SCOPED_TRACE("int16 - int16");
    checkRandomPair<std::int16_t, std::int16_t>(ArithmeticOp::subtract, rng);
  }
  {
    SCOPED_TRACE("uint16 * int8");
    checkRandomPair<std::uint16_t, std::int8_t>(ArithmeticOp::multiply, rng);
  }
  {
    SCOPED_TRACE("int32 / uint64");
    checkRandomPair<std::int32_t, std::uint64_t>(ArithmeticOp::divide, rng);
  }
  {
    SCOPED_TRACE("uint8 secure / float");
    checkRandomPair<std::uint8_t, float>(ArithmeticOp::secureDivide, rng);
  }
  {
    SCOPED_TRACE("float + double");
    checkRandomPair<float, double>(ArithmeticOp::add, rng);
  }
  {
    SCOPED_TRACE("int64 max uint32");
    checkRandomPair<std::int64_t, std::uint32_t>(ArithmeticOp::maximum, rng);
  }
}

// ---- New images in one pass ----

Kelp& applyInPlace(Kelp& img, ArithmeticOp op, const Kelp& other)
{
  // The image overload maps an operation code to its in-place operator. Maximum leaves the switch
  // and is handled by the final return, which gives the function a value on all paths.
  switch (op) {
    case ArithmeticOp::add:
      return img += other;
    case ArithmeticOp::subtract:
      return img -= other;
    case ArithmeticOp::multiply:
      return img *= other;
    case ArithmeticOp::divide:
      return img /= other;
    case ArithmeticOp::secureDivide:
      return img.secureDivideBy(other);
    case ArithmeticOp::maximum:
      break;
  }
  return img.binaryOperation(other, MaximumOp{});
}

// The scalar overload treats any code other than add, subtract and multiply as division, so
// callers must not pass secureDivide or maximum. The one caller with scalars loops over the four
// plain operations.
template <ArithmeticScalar S>
Kelp& applyInPlace(Kelp& img, ArithmeticOp op, S s)
{
  switch (op) {
    case ArithmeticOp::add:
      return img += s;
    case ArithmeticOp::subtract:
      return img -= s;
    case ArithmeticOp::multiply:
      return img *= s;
    default:
      return img /= s;
  }
}

// The same info, tags and bytes as the copy combined in place, or the same exception text.
template <class F, class G>
void expectSameResult(F&& oneNewImage, G&& copyThenInPlace, const std::string& what)
{
  // Both ways run under their own try block, so a refusal in one does not keep the other from
  // being tried. An empty error string stands for success.
  SCOPED_TRACE(what);
  Kelp expected;
  std::string expectedError, error;
  try {
    expected = copyThenInPlace();
  } catch (const ZException& e) {
    expectedError = e.what();
  }
  Kelp got;
  try {
    got = oneNewImage();
  } catch (const ZException& e) {
    error = e.what();
  }
  // Comparing the texts covers three outcomes: both succeed, both fail alike, or they disagree,
  // which includes one throwing while the other returns an image.
  ASSERT_EQ(error, expectedError);
  // After a matching failure both images are still default constructed, so there is nothing
  // further to compare.
  if (!error.empty())
    return;
  ASSERT_EQ(got.info(), expected.info());
  ASSERT_EQ(got.metaTags().size(), expected.metaTags().size());
  ASSERT_EQ(bytesOf(got), bytesOf(expected));
}

// Every pair of voxel types and every operation, every type with every scalar type (zero and NaN
// scalars included), on each kernel path: the one-pass result equals a copy combined in place, for
// whole images with tags and several time points and for a view of one channel; mismatched extents
// and invalid voxel types fail alike.
TEST(KelpArithmetic, ArithmeticResultEqualsCopyCombinedInPlace)
{
  std::mt19937_64 rng(606);
  for (const simd::Level level : test::kernelLevels()) {
    const test::ForcedLevel forced(level);
    // The tag carries a voxel type and no data. The same call nested inside this one yields all
    // pairs of left and right types.
    test::forEachVoxelType([&](auto leftTag) {
      using T = typename decltype(leftTag)::type;
      // A width of 37 is not a multiple of any vector length, so the kernels also have a remainder
      // to handle.
      const KelpInfo info(37, 3, 1, 2, 2, sizeof(T), VoxelTraits<T>::format);
      Kelp left = test::randomImage<T>(info, rng);
      // The tag shows whether the new image takes over the left image's tags, as a copy does.
      left.metaTags().add(KelpMetaTag("ImageDescription", "kept"));
      // Channel 1 at all time points. It starts 37 * 3 = 111 voxels into each block, while the
      // right view below is channel 0 and starts at the front, so the two operands differ in
      // alignment.
      const Kelp leftView = left.view(1, -1);
      test::forEachVoxelType([&](auto rightTag) {
        using S = typename decltype(rightTag)::type;
        const Kelp right = test::randomImage<S>(KelpInfo(37, 3, 1, 2, 2, sizeof(S), VoxelTraits<S>::format), rng);
        const Kelp rightView = right.view(0, -1);
        for (ArithmeticOp op : {ArithmeticOp::add, ArithmeticOp::subtract, ArithmeticOp::multiply, ArithmeticOp::divide,
                                ArithmeticOp::secureDivide, ArithmeticOp::maximum}) {
          const std::string what = fmt::format("{} {} {} op {}", test::levelName(level), voxelTypeName<T>(),
                                               voxelTypeName<S>(), static_cast<int>(op));
          // The reference side works on a fresh copy because left and right are used again for the
          // remaining operations. The lambdas capture by reference, which holds since
          // expectSameResult calls them before it returns.
          expectSameResult([&] { return left.arithmeticResult(op, right); },
                           [&] {
                             Kelp r(left);
                             return Kelp(applyInPlace(r, op, right));
                           },
                           what);
          expectSameResult([&] { return leftView.arithmeticResult(op, rightView); },
                           [&] {
                             Kelp r(leftView);
                             return Kelp(applyInPlace(r, op, rightView));
                           },
                           what + " views");
          // Two channels against one: the extents differ, so both ways must throw, and with the
          // same text.
          expectSameResult([&] { return left.arithmeticResult(op, rightView); },
                           [&] {
                             Kelp r(left);
                             return Kelp(applyInPlace(r, op, rightView));
                           },
                           what + " extents");
        }
      });
      // The argument serves to name the scalar type; its value is not used. The values tested come
      // from valuesOf, and where one is zero, division must fail with the same message on both
      // sides.
      auto scalars = [&](auto s) {
        using S = decltype(s);
        for (S value : test::valuesOf<S>(rng, 6))
          for (ArithmeticOp op :
               {ArithmeticOp::add, ArithmeticOp::subtract, ArithmeticOp::multiply, ArithmeticOp::divide})
            expectSameResult([&] { return leftView.arithmeticResult(op, value); },
                             [&] {
                               Kelp r(leftView);
                               return Kelp(applyInPlace(r, op, value));
                             },
                             fmt::format("{} {} op {} scalar {}", test::levelName(level), voxelTypeName<T>(),
                                         static_cast<int>(op), static_cast<double>(value)));
      };
// The macro turns the library's list of scalar types into one call per type, so a type added to
// that list is tested without a change here. It is undefined straight after use.
#define VORN_TEST_RESULT_SCALAR_(S) scalars(S{});
      VORN_FOR_EACH_ARITHMETIC_SCALAR(VORN_TEST_RESULT_SCALAR_)
#undef VORN_TEST_RESULT_SCALAR_
    });
  }
  // An invalid voxel type fails as the operator does, before any allocation; an empty image copies.
  Kelp raw;
  std::vector<std::uint16_t> mem(4);
  // Four voxels of 2 bytes fill the four elements of mem exactly.
  raw.wrapData(mem.data(), KelpInfo(2, 2, 1, 1, 1, 2, VoxelFormat::Float));
  expectSameResult([&] { return raw.arithmeticResult(ArithmeticOp::multiply, 2.0); },
                   [&] {
                     Kelp r(raw);
                     return Kelp(r *= 2.0);
                   },
                   "invalid type");
  // In place, adding zero is accepted for an invalid voxel type, so the new image has to be a
  // plain copy here and not an error.
  expectSameResult([&] { return raw.arithmeticResult(ArithmeticOp::add, 0.0); },
                   [&] {
                     Kelp r(raw);
                     return Kelp(r += 0.0);
                   },
                   "invalid type, zero");
  // Dividing one default-constructed image by another has no scalar zero to refuse, and both ways
  // must agree on the outcome.
  expectSameResult([&] { return Kelp().arithmeticResult(ArithmeticOp::divide, Kelp()); },
                   [&] {
                     Kelp r;
                     return Kelp(r /= Kelp());
                   },
                   "empty");
}

// ---- Time points and views ----

TEST(KelpArithmetic, EachTimePointCombinesWithItsOwn)
{
  // The factors 2, 3 and -1 differ by time point, so using the first block of the right image
  // throughout would show: the second time point would become 20, 40 instead of 30, 60.
  Kelp a = lineImage<std::int16_t>({1, 2, 10, 20, 100, 200}, 1, 3);
  a *= lineImage<std::int16_t>({2, 2, 3, 3, -1, -1}, 1, 3);
  expectVoxels<std::int16_t>(a, {2, 4, 30, 60, -100, -200});
  // A scalar, by contrast, applies to all time points: 2 becomes 1 and -200 becomes -201.
  a -= std::int32_t(1);
  expectVoxels<std::int16_t>(a, {1, 3, 29, 59, -101, -201});
}

// Voxel i of channel c at time point t of a one-plane uint8 image.
int voxelAt(const Kelp& img, std::uint64_t c, std::uint64_t t, std::uint64_t i)
{
  // Channels lie one after another within a time point, so channel 2 of a 67 x 2 plane starts at 2
  // * 67 * 2 = 268. Returning int lets callers add and subtract without wrapping at 256. The
  // offset ignores depth, so it holds for a single plane.
  return img.typedData<std::uint8_t>(t)[c * img.info().width * img.info().height + i];
}

TEST(KelpArithmetic, ViewsOfAnyAlignmentAsEitherOperand)
{
  // 67 x 2 voxels per channel: channel views start 134 and 268 bytes into each block, and the
  // vector kernels see more than one whole vector.
  const KelpInfo info(67, 2, 1, 3, 2, 1, VoxelFormat::Unsigned);
  Kelp parent(info);
  const std::uint64_t n = 67 * 2;
  // The pattern shifts by 50 per channel and 30 per time point, so a view on the wrong channel or
  // time point reads other values. Voxel 0 of channel 2 at time point 1, for example, holds 130.
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::uint64_t c = 0; c < 3; ++c)
      for (std::uint64_t i = 0; i < n; ++i)
        parent.typedData<std::uint8_t>(t)[c * n + i] = static_cast<std::uint8_t>((i * 7 + c * 50 + t * 30) % 256);
  // An independent copy, needed because the steps below overwrite channels 1 and 2 of the parent
  // while the expectations are computed from the values before.
  const Kelp original(parent);

  Kelp addend(KelpInfo(67, 2, 1, 1, 2, 1, VoxelFormat::Unsigned));
  // The cast wraps at 256, so voxel 100 holds 300 - 256 = 44. The check below repeats the same
  // cast.
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::uint64_t i = 0; i < n; ++i)
      addend.typedData<std::uint8_t>(t)[i] = static_cast<std::uint8_t>(i * 3);

  Kelp middle = parent.view(1, -1);
  middle += addend;  // writes go through the view into the parent
  Kelp copyOfFirst = parent.view(0, -1).toDouble();
  // A copy of the addend, so subtracting from it leaves the addend itself unchanged.
  Kelp target(addend);
  // This must come before the division below, which overwrites channel 2, as the expected
  // difference uses the original values of that channel.
  target -= parent.view(2, -1);
  Kelp last = parent.view(2, -1);
  last.secureDivideBy(parent.view(0, -1));  // the divisor is another channel of the same blocks

  for (std::uint64_t t = 0; t < 2; ++t) {
    for (std::uint64_t i = 0; i < n; ++i) {
      // For t 0 and voxel 1 the channels hold 7, 57 and 107 and the addend 3. Channel 1 becomes
      // 60, the target 3 - 107 is clamped to 0, and channel 2 becomes 107 / 7 = 15. At voxel 0 the
      // divisor is 0, so the secure division stores 0.
      const int c0 = voxelAt(original, 0, t, i), c1 = voxelAt(original, 1, t, i), c2 = voxelAt(original, 2, t, i);
      const int add = static_cast<std::uint8_t>(i * 3);
      SCOPED_TRACE(fmt::format("t {} voxel {}", t, i));
      ASSERT_EQ(voxelAt(parent, 0, t, i), c0);
      ASSERT_EQ(voxelAt(parent, 1, t, i), std::min(c1 + add, 255));
      ASSERT_EQ(target.typedData<std::uint8_t>(t)[i], std::max(add - c2, 0));
      ASSERT_EQ(voxelAt(parent, 2, t, i), c0 == 0 ? 0 : c2 / c0);
      ASSERT_EQ(copyOfFirst.typedData<double>(t)[i], c0);
    }
  }
}

TEST(KelpArithmetic, PlaneViewCombinedWithItself)
{
  // Two channels and two time points of two voxels: {1, 2} and {3, 40000} at the first time point,
  // {5, 6} and {7, 8} at the second. Comparing the whole parent afterwards shows that a plane view
  // writes to its own plane and nowhere else.
  Kelp parent = lineImage<std::uint16_t>({1, 2, 3, 40000, 5, 6, 7, 8}, 2, 2);
  Kelp plane = parent.viewPlane(0, 1, 1);  // {7, 8}
  // The plane doubles to {14, 16}. The maximum with {1, 2} then leaves it alone, though it reads
  // another plane of the same parent.
  plane += plane;
  plane.binaryOperation(parent.viewPlane(0, 0, 0), MaximumOp{});
  expectVoxels<std::uint16_t>(parent, {1, 2, 3, 40000, 5, 6, 14, 16});
  Kelp other = parent.viewPlane(0, 1, 0);  // {3, 40000}
  // 40000 * 2 = 80000 exceeds uint16 and is clamped to 65535, without spilling into the
  // neighbouring voxels.
  other *= std::uint32_t(2);
  expectVoxels<std::uint16_t>(parent, {1, 2, 6, 65535, 5, 6, 14, 16});
}

// ---- Conversion to double ----

TEST(KelpArithmetic, ToDoubleKeepsInfoButVoxelType)
{
  // The fields below are given distinctive values, so one that the conversion forgets to carry
  // over would make the infos differ.
  KelpInfo info(3, 1, 1, 2, 2, 2, VoxelFormat::Unsigned);
  info.validBitCount = 12;
  info.voxelSizeUnit = VoxelSizeUnit::um;
  info.voxelSizeX = 0.25;
  info.voxelSizeY = 0.5;
  info.voxelSizeZ = 2.0;
  info.channelNames = {"dapi", "gfp"};
  info.channelColors = {col4{0, 0, 255, 255}, col4{0, 255, 0, 128}};
  info.timeStamps = {0.0, 1.5};
  info.position = {10.0, 20.0, 30.0};
  info.lastChannelIsAlphaChannel = true;
  Kelp source(info);
  // 65535 lies above the 4095 that 12 valid bits can hold. It must come out unchanged, so the
  // conversion neither masks nor scales by validBitCount.
  const std::vector<std::uint16_t> values = {0, 1, 65535, 4095, 7, 8, 9, 10, 11, 12, 13, 14};
  // Three voxels in two channels make six values per time point, so the second time point starts
  // at index 6.
  for (std::uint64_t t = 0; t < 2; ++t)
    std::copy_n(values.begin() + t * 6, 6, source.typedData<std::uint16_t>(t));
  // Tags and attached images are set on the source so that their absence from the result means
  // something.
  source.metaTags().add(KelpMetaTag("ImageDescription", "kept only by copies"));
  source.metaImages()[kWholeImageKey].push_back(Kelp(KelpInfo(1, 1, 1, 1, 1, 1, VoxelFormat::Unsigned)));

  const Kelp result = source.toDouble();
  // The voxel type becomes an 8-byte float and validBitCount goes back to 0, since a count of 12
  // described the old integers. Everything else has to match the source.
  KelpInfo expected = info;
  expected.bytesPerVoxel = 8;
  expected.voxelFormat = VoxelFormat::Float;
  expected.validBitCount = 0;
  EXPECT_EQ(result.info(), expected);
  EXPECT_TRUE(result.metaTags().empty());
  EXPECT_TRUE(result.metaImages().empty());
  EXPECT_TRUE(result.ownsData());
  expectVoxels<double>(result, std::vector<double>(values.begin(), values.end()));
  EXPECT_EQ(source.info(), info);
  EXPECT_EQ(source.metaTags().size(), 1u);
}

TEST(KelpArithmetic, ToDoubleValues)
{
  expectVoxels<double>(lineImage<std::int8_t>({-128, 127}).toDouble(), {-128.0, 127.0});
  // Integers beyond 53 bits are rounded to the nearest double: uint64 max becomes 2^64 and, below,
  // 2^53 + 1 becomes 2^53.
  expectVoxels<double>(lineImage<std::uint64_t>({u64max, 3}).toDouble(), {18446744073709551616.0, 3.0});
  expectVoxels<double>(lineImage<std::int64_t>({i64min, (std::int64_t(1) << 53) + 1}).toDouble(),
                       {-9223372036854775808.0, 9007199254740992.0});
  // NaN, infinities and the sign of zero survive the widening. The last value is double(0.1f)
  // because widening keeps the float's rounding error and does not restore the double 0.1.
  expectVoxels<double>(lineImage<float>({nanf, -inff, -0.0f, 0.1f}).toDouble(), {nan, -inf, -0.0, double(0.1f)});
}

TEST(KelpArithmetic, ToDoubleOfDoubleIsAnIndependentFullCopy)
{
  // For a source that is already double the conversion keeps the tags as well, unlike a conversion
  // from another type.
  Kelp source = lineImage<double>({1.5, -2.0, nan, 4.0}, 2, 1);
  source.info().channelNames = {"a", "b"};
  source.metaTags().add(KelpMetaTag("Software", "x"));
  Kelp copy = source.toDouble();
  EXPECT_EQ(copy.info(), source.info());
  EXPECT_EQ(copy.metaTags().find(kWholeImageKey).size(), 1u);
  // Changing the copy and then rereading the source shows that they share no voxel memory.
  copy += 1.0;
  expectVoxels<double>(source, {1.5, -2.0, nan, 4.0});
  expectVoxels<double>(copy, {2.5, -1.0, nan, 5.0});
}

TEST(KelpArithmetic, ToDoubleOfEmptyAndInvalid)
{
  // With a width of zero there is nothing to convert, yet the info must still change to an 8-byte
  // float, so later code can rely on the type.
  const Kelp empty(KelpInfo(0, 4, 1, 1, 1, 1, VoxelFormat::Unsigned));
  const Kelp converted = empty.toDouble();
  EXPECT_TRUE(converted.isEmpty());
  EXPECT_EQ(converted.info().voxelFormat, VoxelFormat::Float);
  EXPECT_EQ(converted.info().bytesPerVoxel, 8u);

  InvalidImage float2(VoxelFormat::Float, 2);
  const auto before = bytesOf(float2.img);
  // The invalid type is refused before a result exists, and the borrowed memory stays as it was.
  EXPECT_EQ(messageOf([&] { float2.img.toDouble(); }), "Unsupported image type Float with 2 bytes per voxel");
  EXPECT_EQ(bytesOf(float2.img), before);
}

}  // namespace

// A new image from an operator is its result and nothing more: no copy of the left image first.
class ArithmeticPeakMemory : public ::testing::TestWithParam<test::PeakCase>
{};

TEST_P(ArithmeticPeakMemory, ResultPlusAFewRowsPerThread)
{
  test::expectPeakWithinResultAndScratch(GetParam());
}

// The lambda gives the scratch allowed for a thread count: 16 plus the threads, shifted left by
// 20, so 8 threads get 24 * 2^20 = 25165824. One 4096 x 4096 plane of 4-byte floats takes 67108864
// bytes, well above that, so a spare copy of the left image would show.
INSTANTIATE_TEST_SUITE_P(Operators, ArithmeticPeakMemory,
                         ::testing::Values(test::PeakCase{"image_plus_image",
                                                          {"add", "u16", "4096", "4096", "2"},
                                                          [](std::uint64_t threads) { return (16 + threads) << 20; }},
                                           test::PeakCase{"image_times_scalar",
                                                          {"scale", "f32", "4096", "4096", "1", "0.5"},
                                                          [](std::uint64_t threads) { return (16 + threads) << 20; }}),
                         test::peakCaseName);

}  // namespace vorn
