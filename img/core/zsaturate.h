// The one saturating conversion between voxel types and its truncating forms, the store of a
// double sum, and the 64-bit saturating product and quotient. Every value stored into a voxel of
// another type goes through saturateCast, so no store wraps around and no input has undefined
// behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "img/core/voxeltype.h"

namespace vorn {

namespace detail {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

template <class T>
inline constexpr Int128 minAsInt128 = static_cast<Int128>(std::numeric_limits<T>::min());
template <class T>
inline constexpr Int128 maxAsInt128 = static_cast<Int128>(std::numeric_limits<T>::max());

// An exact wide integer result brought into the integer voxel type T.
template <class T>
constexpr T clampInt128(Int128 v) noexcept
{
  if (v < minAsInt128<T>)
    return std::numeric_limits<T>::min();
  if (v > maxAsInt128<T>)
    return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// A floating value rounded half away from zero in its own precision and clamped to the
// integer type T; NaN gives 0.
template <class T, class F>
constexpr T saturateFloatToInt(F v) noexcept
{
  using L = std::numeric_limits<T>;
  if (v != v)
    return T(0);
  if constexpr (std::is_unsigned_v<T>) {
    if (v <= F(0))
      return T(0);  // also -0.0 and -inf
  } else {
    if (v <= static_cast<F>(L::min()))
      return L::min();  // the minimum is exact in F
  }
  // The maximum converted to F: 2^63 and 2^64 for the 64-bit types, 2^31 and 2^32 for the
  // 32-bit types in single precision. Values below it truncate into T without overflow.
  if (v >= static_cast<F>(L::max()))
    return L::max();
  const T truncated = static_cast<T>(v);
  // v minus its integral part is exact in F, so the tie test has no rounding of its own.
  const F fraction = v - static_cast<F>(truncated);
  if (fraction >= F(0.5))
    return T(truncated + 1);
  if (fraction <= F(-0.5))
    return T(truncated - 1);
  return truncated;
}

}  // namespace detail

// Converts v into the voxel type To. Into an integer type: NaN gives 0, values (and infinities)
// at or beyond a bound give that bound, other floating values are rounded half away from zero
// and integers are clamped. Into float or double: the ordinary conversion (rounding to nearest,
// an infinity beyond the float range), without clamping.
template <VoxelValue To, VoxelValue From>
constexpr To saturateCast(From v) noexcept
{
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (isFloatVoxel<To>) {
    return static_cast<To>(v);
  } else if constexpr (isFloatVoxel<From>) {
    return detail::saturateFloatToInt<To>(v);
  } else {
    if (std::cmp_less(v, std::numeric_limits<To>::min()))
      return std::numeric_limits<To>::min();
    if (std::cmp_greater(v, std::numeric_limits<To>::max()))
      return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  }
}

// As saturateCast, but a floating value goes into an integer type truncated toward zero instead
// of rounded (NaN gives 0, values beyond the range their bound), where a truncation is the rule.
template <VoxelValue To, VoxelValue From>
To truncatingSaturateCast(From v) noexcept
{
  if constexpr (isFloatVoxel<From> && !isFloatVoxel<To>)
    return saturateCast<To>(std::trunc(v));
  else
    return saturateCast<To>(v);
}

// The plain conversion of a voxel read: between integer types the low bits are kept (modulo
// 2^bits); otherwise truncatingSaturateCast, so floating values go into integer types truncated
// toward zero and clamped (NaN gives 0) instead of being undefined.
template <VoxelValue To, VoxelValue From>
To truncatingCast(From v) noexcept
{
  return std::is_integral_v<From> && std::is_integral_v<To> ? static_cast<To>(v) : truncatingSaturateCast<To>(v);
}

// A sum made in double stored into the voxel type T: saturateCast for integers; floats clamp to
// the finite float range (an infinity too); doubles as they are. NaN stays NaN in floating types.
template <VoxelValue T>
constexpr T storeSum(double s) noexcept
{
  if constexpr (std::is_same_v<T, double>) {
    return s;
  } else if constexpr (std::is_same_v<T, float>) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (s >= kMax)
      return std::numeric_limits<float>::max();
    if (s <= -kMax)
      return -std::numeric_limits<float>::max();
    return static_cast<float>(s);
  } else {
    return saturateCast<T>(s);
  }
}

// a x b, or 2^64 - 1 when the product does not fit.
constexpr std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) noexcept
{
  const detail::UInt128 p = static_cast<detail::UInt128>(a) * b;
  return (p >> 64) != 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(p);
}

// a x b clamped to the int64 range.
constexpr std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) noexcept
{
  return detail::clampInt128<std::int64_t>(static_cast<detail::Int128>(a) * b);
}

// a / b truncated toward zero. A zero divisor gives the int64 bound on the dividend's side (0 for
// 0 / 0); the int64 minimum divided by -1 gives the int64 maximum. Never traps.
constexpr std::int64_t saturatingDivide(std::int64_t a, std::int64_t b) noexcept
{
  using L = std::numeric_limits<std::int64_t>;
  if (b == 0)
    return a > 0 ? L::max() : a < 0 ? L::min() : 0;
  if (b == -1)
    return a == L::min() ? L::max() : -a;
  return a / b;
}

}  // namespace vorn
