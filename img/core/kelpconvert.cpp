/*
 * Converts image voxels from their source type to double or unsigned 8-bit through a linear
 * window. The two Kelp conversions pick the voxel type with dispatchVoxel, derive the window in
 * that type, construct the result image and hand both images to convertVoxels. That checks types
 * and extents, gathers one pointer per time point and passes them to convertVoxelBuffers, which
 * copies, uses a table or maps voxel by voxel. WindowMap holds the arithmetic for the last two
 * routes, so both give the same values.
 */
#include "img/core/kelpconvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"

namespace vorn {
namespace {

// Floats are split off because numeric_limits::min() of a floating type is its smallest positive
// normal value, not a lower end.
template <class D>
constexpr D bottomOf()
{
  return isFloatVoxel<D> ? D(0) : std::numeric_limits<D>::min();
}
template <class D>
constexpr D topOf()
{
  return isFloatVoxel<D> ? D(1) : std::numeric_limits<D>::max();
}

// v - low for integers with low < v, exact in 64 bits whatever the signedness.
template <class T>
std::uint64_t exactDifference(T v, T low)
{
  // Both operands wrap modulo 2^64 and the wrap cancels out. For signed 8-bit v = 100 and low =
  // -100 the result is 200, which the source type itself could not hold.
  return static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(low);
}

// The mapping of one voxel value; low < v < high holds wherever a difference is taken.
template <class T, class D>
struct WindowMap
{
  T low, high;

  // The two tests come before the division, so high - low is never zero there. With low above
  // high, every number is caught by one of the tests and low acts as a threshold. Only NaN passes
  // both comparisons in that case.
  D operator()(T v) const
  {
    if (v <= low)
      return bottomOf<D>();
    if (v >= high)
      return topOf<D>();
    double fraction;
    if constexpr (isFloatVoxel<T>)
      fraction = static_cast<double>(static_cast<T>(v - low)) / static_cast<double>(static_cast<T>(high - low));
    else
      fraction = static_cast<double>(exactDifference(v, low)) / static_cast<double>(exactDifference(high, low));
    // Window 50 to 150 into 8 bits, v = 100: 50 / 100 = 0.5, times 255 is 127.5, truncated to 127.
    const double x = fraction * static_cast<double>(topOf<D>()) + static_cast<double>(bottomOf<D>());
    if constexpr (isFloatVoxel<D>)
      return x;
    else
      return saturateCast<D>(std::trunc(x));  // NaN (a NaN voxel) gives 0
  }
};

}  // namespace

template <VoxelValue TVoxel, ConvertDestination TDesVoxel>
void convertVoxelBuffers(TVoxel low, TVoxel high, std::span<const TVoxel* const> src, std::span<TDesVoxel* const> des,
                         std::size_t voxelsPerBuffer)
{
  VORN_CHECK(src.size() == des.size(), "convertVoxels: one destination buffer per source buffer is required");
  // This substitution must precede the copy test below, so that equal bounds on unsigned 8-bit
  // data also take the copy route.
  if (low == high) {
    low = isFloatVoxel<TVoxel> ? TVoxel(0) : std::numeric_limits<TVoxel>::lowest();
    high = isFloatVoxel<TVoxel> ? TVoxel(1) : std::numeric_limits<TVoxel>::max();
  }
  if constexpr (!isFloatVoxel<TVoxel> && std::is_same_v<TVoxel, TDesVoxel>) {
    if (low == bottomOf<TDesVoxel>() && high == topOf<TDesVoxel>()) {
      // Equal pointers are skipped because memcpy must not be given overlapping ranges, and a zero
      // count is skipped so the pointers are not used at all.
      for (std::size_t t = 0; t < src.size(); ++t)
        if (voxelsPerBuffer != 0 && src[t] != des[t])
          std::memcpy(des[t], src[t], voxelsPerBuffer * sizeof(TVoxel));
      return;
    }
  }
  const WindowMap<TVoxel, TDesVoxel> map{low, high};
  if constexpr (!isFloatVoxel<TVoxel> && sizeof(TVoxel) <= 2) {
    // One entry per source value, indexed by the value minus the type minimum.
    constexpr std::int32_t minimum = std::numeric_limits<TVoxel>::min();
    // 256 entries for 1-byte sources, 65536 for 2-byte ones. The map then runs once per possible
    // value instead of once per voxel.
    std::vector<TDesVoxel> table(std::size_t{1} << (8 * sizeof(TVoxel)));
    // For signed 8-bit, minimum is -128: entry 0 holds the result for -128 and entry 255 that for
    // 127. The lookup below subtracts the same minimum, so the index is never negative.
    for (std::size_t i = 0; i < table.size(); ++i)
      table[i] = map(static_cast<TVoxel>(static_cast<std::int32_t>(i) + minimum));
    for (std::size_t t = 0; t < src.size(); ++t) {
      const TVoxel* s = src[t];
      TDesVoxel* d = des[t];
      for (std::size_t i = 0; i < voxelsPerBuffer; ++i)
        d[i] = table[static_cast<std::size_t>(static_cast<std::int32_t>(s[i]) - minimum)];
    }
  } else {
    for (std::size_t t = 0; t < src.size(); ++t) {
      const TVoxel* s = src[t];
      TDesVoxel* d = des[t];
      for (std::size_t i = 0; i < voxelsPerBuffer; ++i)
        d[i] = map(s[i]);
    }
  }
}

template <VoxelValue TVoxel, ConvertDestination TDesVoxel>
void convertVoxels(TVoxel low, TVoxel high, const Kelp& source, Kelp& destination)
{
  const Kelp* src = &source;
  Kelp* des = &destination;
  VORN_CHECK(src->isType<TVoxel>());
  VORN_CHECK(des->isType<TDesVoxel>());
  VORN_CHECK(src->info().isSameSize(des->info()),
             fmt::format("convertVoxels: <{}> into <{}>", src->info(), des->info()));
  // Tested after the checks, so an empty source of the wrong type still fails.
  if (src->isEmpty())
    return;
  const std::uint64_t times = src->info().numTimes;
  std::vector<const TVoxel*> from(times);
  std::vector<TDesVoxel*> to(times);
  for (std::uint64_t t = 0; t < times; ++t) {
    from[t] = src->typedData<TVoxel>(t);
    to[t] = des->typedData<TDesVoxel>(t);
  }
  convertVoxelBuffers<TVoxel, TDesVoxel>(low, high, from, to, src->info().timeVoxelNumber());
}

template <VoxelValue T>
T windowBound(double bound, const char* op)
{
  if (std::isnan(bound))
    throw ZException(fmt::format("{}: window bound is not a number", op));
  if constexpr (isFloatVoxel<T>) {
    constexpr double largest = std::numeric_limits<T>::max();
    // A finite double outside float's range must be clamped first, since converting it is
    // undefined behaviour: 1e300 becomes the largest float. Infinities skip the clamp and convert
    // as they are.
    if (std::isfinite(bound))
      bound = std::clamp(bound, -largest, largest);
    return static_cast<T>(bound);
  } else {
    return truncatingSaturateCast<T>(bound);
  }
}

#define VORN_CONVERT_INSTANCES_(T, Format, Bytes)                                                                      \
  template void convertVoxelBuffers<T, double>(T, T, std::span<const T* const>, std::span<double* const>,              \
                                               std::size_t);                                                           \
  template void convertVoxelBuffers<T, std::uint8_t>(T, T, std::span<const T* const>, std::span<std::uint8_t* const>,  \
                                                     std::size_t);                                                     \
  template void convertVoxels<T, double>(T, T, const Kelp&, Kelp&);                                                    \
  template void convertVoxels<T, std::uint8_t>(T, T, const Kelp&, Kelp&);                                              \
  template T windowBound<T>(double, const char*);
VORN_FOR_EACH_VOXEL_TYPE(VORN_CONVERT_INSTANCES_)
#undef VORN_CONVERT_INSTANCES_

namespace {

// Works on its own copy, so names, colours, stamps and voxel sizes carry over. The valid bit count
// described the source voxels and is cleared for the new type.
KelpInfo convertedInfo(KelpInfo info, VoxelFormat format, std::uint64_t bytesPerVoxel)
{
  info.voxelFormat = format;
  info.bytesPerVoxel = bytesPerVoxel;
  info.validBitCount = 0;
  return info;
}

}  // namespace

Kelp Kelp::toNormalizedDouble() const
{
  return dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (!isEmpty())
      checkBlocks("toNormalizedDouble");
    Kelp result(convertedInfo(m_info, VoxelFormat::Float, 8));
    // The range follows the valid bits: with 12 of 16 bits valid, high is 4095, and 4095 maps to
    // 1.
    const auto [low, high] = voxelValueRange<T>(m_info);
    convertVoxels<T, double>(low, high, *this, result);
    return result;
  });
}

Kelp Kelp::convertToUInt8(double low, double high) const
{
  return dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Bounds are converted first, so NaN throws before a result is constructed, even for an empty
    // image. Bounds that truncate to the same integer, such as 10.2 and 10.8, select the whole
    // source range.
    const T lo = windowBound<T>(low, "convertToUInt8");
    const T hi = windowBound<T>(high, "convertToUInt8");
    if (!isEmpty())
      checkBlocks("convertToUInt8");
    Kelp result(convertedInfo(m_info, VoxelFormat::Unsigned, 1));
    convertVoxels<T, std::uint8_t>(lo, hi, *this, result);
    return result;
  });
}

}  // namespace vorn
