// Paste and paste with maximum for all 100 pairs of voxel types against an exact reference in
// long double: round half away from zero, clamp, NaN to 0 for integers; one rounding for floats.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "img/core/kelp.h"

namespace vorn {
namespace {

// Returns one description per voxel type, each a single row of the given width. The list comes
// from the library's own macro, so a type added there is tested without a change here.
std::vector<KelpInfo> allTypes(std::uint64_t width)
{
  std::vector<KelpInfo> infos;
#define VORN_TEST_INFO_(T, Format, Bytes) infos.emplace_back(width, 1, 1, 1, 1, Bytes, VoxelFormat::Format);
  VORN_FOR_EACH_VOXEL_TYPE(VORN_TEST_INFO_)
#undef VORN_TEST_INFO_
  return infos;
}

// Values at and around every type's bounds, halves, and the non-finite ones, as far as S holds
// them exactly (integers) or after one rounding (floats).
template <class S>
std::vector<S> specialValues()
{
  using L = long double;
  // Whole numbers next to the bounds test the clamping, halves test the rounding direction, and
  // 9007199254740993 is 2 to the power 53 plus 1, the first whole number a double cannot hold.
  std::vector<L> candidates = {0.0L,
                               -0.0L,
                               1,
                               -1,
                               0.5L,
                               -0.5L,
                               1.5L,
                               2.5L,
                               -2.5L,
                               0.49999997L,
                               7.9L,
                               126.5L,
                               127,
                               128,
                               -128,
                               -129,
                               255,
                               255.5L,
                               256,
                               300.7L,
                               -1.5L,
                               32767,
                               32768,
                               -32769,
                               65535,
                               65535.5L,
                               65536,
                               70000,
                               2147483647.0L,
                               2147483647.5L,
                               2147483648.0L,
                               -2147483648.5L,
                               -2147483649.0L,
                               4294967295.0L,
                               4294967296.0L,
                               5e9L,
                               9007199254740993.0L,
                               9223372036854775807.0L,
                               9223372036854775808.0L,
                               -9223372036854775808.0L,
                               -9223372036854775809.0L,
                               18446744073709551615.0L,
                               18446744073709551616.0L,
                               1e30L,
                               -1e30L,
                               1e300L,
                               3.4028235e38L,
                               std::numeric_limits<L>::infinity(),
                               -std::numeric_limits<L>::infinity(),
                               std::numeric_limits<L>::quiet_NaN()};
  std::vector<S> values;
  for (L c : candidates) {
    if constexpr (isFloatVoxel<S>) {
      values.push_back(static_cast<S>(c));
    } else {
      // Casting a value that S cannot hold would be undefined, so integers keep only whole numbers
      // within their range. For int8, 127 and -128 stay while 128 and 0.5 are left out. Infinity
      // passes the trunc test but fails the bounds.
      if (!std::isnan(c) && c == std::trunc(c) && c >= static_cast<L>(std::numeric_limits<S>::min()) &&
          c <= static_cast<L>(std::numeric_limits<S>::max()))
        values.push_back(static_cast<S>(c));
    }
  }
  // lowest and not min, because min is the smallest positive normal number for float types.
  values.push_back(std::numeric_limits<S>::lowest());
  values.push_back(std::numeric_limits<S>::max());
  values.push_back(static_cast<S>(std::numeric_limits<S>::max() - 1));
  return values;
}

// Converts one value the slow and exact way. For 64-bit integers this relies on long double having
// at least 64 bits of precision, as it goes through that type.
template <class D, class S>
D reference(S s)
{
  const long double x = static_cast<long double>(s);
  if constexpr (isFloatVoxel<D>) {
    return static_cast<D>(x);
  } else {
    // NaN must be sorted out first: both comparisons below would be false for it, and the final
    // cast would be undefined.
    if (std::isnan(x))
      return D(0);
    const long double r = std::round(x);
    // Clamping comes after rounding and before the cast, so the cast sees only values in range.
    // Into uint8, 300.7 rounds to 301 and gives 255, and -0.5 rounds to -1 and gives 0.
    if (r <= static_cast<long double>(std::numeric_limits<D>::min()))
      return std::numeric_limits<D>::min();
    if (r >= static_cast<long double>(std::numeric_limits<D>::max()))
      return std::numeric_limits<D>::max();
    return static_cast<D>(r);
  }
}

// Expects v already converted to the destination's type. A NaN on one side gives way to the number
// on the other; if both are NaN, the result is NaN.
template <class D>
D referenceMax(D d, D v)
{
  if constexpr (isFloatVoxel<D>) {
    if (std::isnan(v))
      return d;
    if (std::isnan(d))
      return v;
  }
  // A tie returns v, the source's value. This shows for zeros: +0 under a pasted -0 becomes -0.
  return d > v ? d : v;
}

// Any NaN matches any other, but other values must agree bit for bit, so +0 and -0 count as
// different.
template <class T>
bool sameValue(T a, T b)
{
  if constexpr (isFloatVoxel<T>)
    if (std::isnan(a) && std::isnan(b))
      return true;
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST(PastePairs, EveryPairConvertsWithSaturation)
{
  for (const KelpInfo& dstType : allTypes(1)) {
    for (const KelpInfo& srcType : allTypes(1)) {
      // Turns the two runtime descriptions into compile-time types, so the body is built once for
      // each pair.
      dispatchVoxelPair(dstType, srcType, [&](auto dtag, auto stag) {
        using D = typename decltype(dtag)::type;
        using S = typename decltype(stag)::type;
        SCOPED_TRACE(std::string(voxelTypeName<S>()) + " into " + std::string(voxelTypeName<D>()));
        const std::vector<S> values = specialValues<S>();
        const std::vector<D> olds = specialValues<D>();
        const std::uint64_t n = values.size();
        KelpInfo si = srcType, di = dstType;
        si.width = di.width = n;
        // Two rows so the second row starts unaligned within the block.
        si.height = di.height = 2;
        Kelp src(si);
        Kelp dst(di);
        for (std::uint64_t i = 0; i < 2 * n; ++i) {
          src.typedData<S>(0)[i] = values[i % n];
          // The old values are taken in steps of seven from position 3, so source and old value do
          // not run in parallel and pasteMax meets varied pairs.
          dst.typedData<D>(0)[i] = olds[(i * 7 + 3) % olds.size()];
        }
        // Both copies must come before the paste: one is the untouched target for pasteMax, the
        // other keeps the old values for the reference.
        Kelp maxed = dst;
        const Kelp before = dst;
        dst.paste(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
        maxed.pasteMax(src, ZVoxelCoordinate(0, 0, 0, 0, 0));
        for (std::uint64_t i = 0; i < 2 * n; ++i) {
          const S s = values[i % n];
          const D v = reference<D>(s);
          const D d = before.typedData<D>(0)[i];
          // A failure leaves only this lambda, so the remaining pairs still run. The unary plus
          // prints 8-bit values as numbers, not characters.
          ASSERT_TRUE(sameValue(dst.typedData<D>(0)[i], v))
            << "value " << static_cast<long double>(s) << " gave " << +dst.typedData<D>(0)[i] << ", expected " << +v;
          ASSERT_TRUE(sameValue(maxed.typedData<D>(0)[i], referenceMax(d, v)))
            << "value " << static_cast<long double>(s) << " over " << +d << " gave " << +maxed.typedData<D>(0)[i];
        }
      });
    }
  }
}

}  // namespace
}  // namespace vorn
