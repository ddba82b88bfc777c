// Exact reference of the element rules of the voxel arithmetic, independent of the library's
// working types: integer results in int128, floating ones in the operand precision.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

#include "img/arith/zsaturateoperation.h"
#include "tests/cpp/support/saturate_test_support.h"

namespace vorn::test {

// The operation runs in the floating operand's type when the other is an integer, and in the wider
// type when both are floating: uint8 with float works in float, float with double in double. Two
// integer operands never reach this alias, since reference() sends them to referenceInteger.
template <class T, class S>
using ReferenceFloatWork =
  std::conditional_t<std::is_integral_v<T>, S,
                     std::conditional_t<std::is_integral_v<S>, T, std::conditional_t<(sizeof(T) >= sizeof(S)), T, S>>>;

// The value is widened to Int128 before the sign flips, so the minimum of a narrower type has a
// magnitude too: -128 in int8 gives 128.
template <class T>
UInt128 referenceMagnitude(T v)
{
  return v < 0 ? UInt128(-Int128(v)) : UInt128(v);
}

template <class T>
T referenceInteger(ArithmeticOp op, Int128 a, Int128 b)
{
  switch (op) {
    case ArithmeticOp::add:
      return referenceClamp<T>(a + b);
    case ArithmeticOp::subtract:
      return referenceClamp<T>(a - b);
    case ArithmeticOp::multiply: {
      // |a| * |b| < 2^128 always fits unsigned 128 bits.
      const UInt128 mag = referenceMagnitude(a) * referenceMagnitude(b);
      const bool negative = (a < 0) != (b < 0);
      // A negative product may reach one further than a positive one: for int8 the limits are 128
      // and 127. For an unsigned T the negative limit is 0, so any product below zero becomes 0.
      // The comparison comes before the cast back to Int128, because a magnitude of 2^127 or more
      // would not fit there.
      const UInt128 limit =
        negative ? referenceMagnitude(toInt128(std::numeric_limits<T>::min())) : UInt128(std::numeric_limits<T>::max());
      if (mag > limit)
        return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      return referenceClamp<T>(negative ? -Int128(mag) : Int128(mag));
    }
    default:
      // Division by zero saturates by the sign of the dividend, and 0 / 0 gives 0. Otherwise the
      // quotient truncates toward zero (-7 / 2 is -3), and the int64 minimum over -1 is 2^63 here,
      // which still fits Int128 before the clamp.
      if (b == 0)
        return a == 0 ? T(0) : a < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
      return referenceClamp<T>(a / b);
  }
}

template <class W>
W referenceFloatOp(ArithmeticOp op, W a, W b)
{
  // Single precision through long double: its 64-bit significand makes the double rounding exact.
  using L = std::conditional_t<std::is_same_v<W, float>, long double, double>;
  const L x = a, y = b;
  switch (op) {
    case ArithmeticOp::add:
      return static_cast<W>(x + y);
    case ArithmeticOp::subtract:
      return static_cast<W>(x - y);
    case ArithmeticOp::multiply:
      return static_cast<W>(x * y);
    default:
      return static_cast<W>(x / y);
  }
}

template <class T, class S>
T reference(ArithmeticOp op, T a, S b)
{
  if (op == ArithmeticOp::maximum) {
    if constexpr (std::is_floating_point_v<S>) {
      if (std::isnan(b))
        return a;
    }
    // The comparison happens in T, after b is converted, not in the work type of the other
    // operations. A NaN on one side yields the other side, and only two NaNs give NaN.
    const T c = referenceCast<T>(b);
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(a))
        return c;
    }
    return c > a ? c : a;
  }
  if (op == ArithmeticOp::secureDivide) {
    // Only this operation turns a zero divisor into 0, whatever a is. Any other divisor takes the
    // plain divide path below.
    if (b == S(0))
      return T(0);
    op = ArithmeticOp::divide;
  }
  if constexpr (std::is_floating_point_v<T> || std::is_floating_point_v<S>) {
    using W = ReferenceFloatWork<T, S>;
    const W r = referenceFloatOp<W>(op, static_cast<W>(a), static_cast<W>(b));
    return referenceFromLongDouble<T>(static_cast<long double>(r));
  } else {
    return referenceInteger<T>(op, toInt128(a), toInt128(b));
  }
}

}  // namespace vorn::test
