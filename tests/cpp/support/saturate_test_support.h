// Shared by the saturation tests: iteration over the voxel types, value sets that hold every
// type's edge cases, and exact reference conversions computed in long double and int128.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "img/core/voxeltype.h"
#include "img/core/zsaturate.h"

namespace vorn::test {

using Int128 = detail::Int128;
using UInt128 = detail::UInt128;

// Values the saturation tests name often.
namespace limits {
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float nanf = std::numeric_limits<float>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr float inff = std::numeric_limits<float>::infinity();
constexpr std::int32_t i32min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
}  // namespace limits

template <class F>
void forEachVoxelType(F&& f)
{
#define VORN_TEST_EACH_TYPE_(T, Format, Bytes) f(VoxelTag<T>{});
  VORN_FOR_EACH_VOXEL_TYPE(VORN_TEST_EACH_TYPE_)
#undef VORN_TEST_EACH_TYPE_
}

// Equal values, or both NaN; -0.0 and +0.0 differ.
template <class T>
bool sameValue(T a, T b)
{
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) || std::isnan(b))
      return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else {
    return a == b;
  }
}

template <class T>
Int128 toInt128(T v)
{
  return static_cast<Int128>(v);
}

// Reference of the exact integer result v brought into T.
template <class T>
T referenceClamp(Int128 v)
{
  if (v < toInt128(std::numeric_limits<T>::min()))
    return std::numeric_limits<T>::min();
  if (v > toInt128(std::numeric_limits<T>::max()))
    return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Reference of a value given in long double (NaN, infinities and every value of the ten types
// are exact in it) brought into T: rounded half away from zero by roundl and clamped.
template <class T>
T referenceFromLongDouble(long double v)
{
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (std::isnan(v))
      return T(0);
    const long double r = std::roundl(v);
    if (r <= static_cast<long double>(std::numeric_limits<T>::min()))
      return std::numeric_limits<T>::min();
    if (r >= static_cast<long double>(std::numeric_limits<T>::max()))
      return std::numeric_limits<T>::max();
    return static_cast<T>(static_cast<Int128>(r));
  }
}

template <class To, class From>
To referenceCast(From v)
{
  if constexpr (std::is_integral_v<To> && std::is_integral_v<From>)
    return referenceClamp<To>(toInt128(v));
  else
    return referenceFromLongDouble<To>(static_cast<long double>(v));
}

// Edge cases of T (the bounds of every voxel type that T can hold, zeros, ties, NaN and
// infinities) followed by randomCount random values.
template <class T>
std::vector<T> valuesOf(std::mt19937_64& rng, std::size_t randomCount)
{
  std::vector<T> values;
  auto addIfExact = [&](long double v) {
    if constexpr (std::is_integral_v<T>) {
      if (v >= static_cast<long double>(std::numeric_limits<T>::min()) &&
          v <= static_cast<long double>(std::numeric_limits<T>::max()) && v == std::truncl(v))
        values.push_back(static_cast<T>(v));
    } else {
      if (static_cast<long double>(static_cast<T>(v)) == v)
        values.push_back(static_cast<T>(v));
    }
  };
  for (long double v : {0.0L, 1.0L, -1.0L, 2.0L, -2.0L, 3.0L, 7.0L, -7.0L, 100.0L, -100.0L, 200.0L, 300.0L})
    addIfExact(v);
  forEachVoxelType([&](auto tag) {
    using U = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<U>) {
      for (long double bound : {static_cast<long double>(std::numeric_limits<U>::min()),
                                static_cast<long double>(std::numeric_limits<U>::max())}) {
        for (long double d : {-2048.0L, -1024.0L, -1.0L, -0.5L, 0.0L, 0.5L, 1.0L, 2048.0L})
          addIfExact(bound + d);
        if constexpr (std::is_floating_point_v<T>) {
          const T b = static_cast<T>(bound);
          values.push_back(std::nextafter(b, std::numeric_limits<T>::infinity()));
          values.push_back(std::nextafter(b, -std::numeric_limits<T>::infinity()));
        }
      }
    }
  });
  if constexpr (std::is_floating_point_v<T>) {
    using L = std::numeric_limits<T>;
    for (T v : {T(0.5),
                T(-0.5),
                T(1.5),
                T(-1.5),
                T(2.5),
                T(-2.5),
                T(254.5),
                T(-127.5),
                T(-128.5),
                T(0.4),
                T(-0.4),
                std::nextafter(T(0.5), T(0)),
                -std::nextafter(T(0.5), T(0)),
                T(-0.0),
                L::quiet_NaN(),
                L::infinity(),
                -L::infinity(),
                L::max(),
                L::lowest(),
                L::min(),
                L::denorm_min(),
                T(1e30)})
      values.push_back(v);
    std::uniform_int_distribution<int> exponent(-3, 66);
    std::uniform_real_distribution<T> mantissa(0.5, 1.0);
    for (std::size_t i = 0; i < randomCount; ++i) {
      switch (i % 3) {
        case 0: {  // random bit pattern
          std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> bits = static_cast<decltype(bits)>(rng());
          T v;
          std::memcpy(&v, &bits, sizeof v);
          values.push_back(v);
          break;
        }
        case 1:
          values.push_back((rng() & 1 ? -1 : 1) * std::ldexp(mantissa(rng), exponent(rng)));
          break;
        default:  // ties
          values.push_back(static_cast<T>(static_cast<std::int32_t>(rng() % 70000) - 35000) + T(0.5));
          break;
      }
    }
  } else {
    for (std::size_t i = 0; i < randomCount; ++i) {
      const std::uint64_t r = rng();
      values.push_back(i % 2 ? static_cast<T>(r) : static_cast<T>(static_cast<std::int64_t>(r % 601) - 300));
    }
  }
  return values;
}

}  // namespace vorn::test
