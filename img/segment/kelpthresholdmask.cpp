#include "img/segment/kelpthresholdmask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "img/core/zsaturate.h"

namespace vorn {

namespace {

using detail::Int128;

// How the voxels of type T relate to a threshold, found once per call: every voxel (but NaN)
// passes, none does, or those at or above, or strictly above, a bound of type T.
template <class T>
struct Comparison
{
  enum Kind
  {
    None,
    All,
    AtLeast,
    Above
  } kind = None;
  T bound{};
};

// Integer voxels: v >= thr holds exactly when v >= ceil(thr), v > thr when v >= floor(thr) + 1;
// the bound is then placed against T's range in 128 bits, so nothing wraps.
template <class T, class Threshold>
Comparison<T> integerComparison(Threshold threshold, bool orEqual)
{
  Int128 k = 0;
  if constexpr (std::is_floating_point_v<Threshold>) {
    if (std::isnan(threshold))
      return {};
    // Beyond 2^100 on either side every 64-bit value lies on the same side of the threshold.
    const double c = std::clamp(threshold, -0x1p100, 0x1p100);
    k = orEqual ? static_cast<Int128>(std::ceil(c)) : static_cast<Int128>(std::floor(c)) + 1;
  } else {
    k = orEqual ? Int128(threshold) : Int128(threshold) + 1;
  }
  using L = std::numeric_limits<T>;
  if (k <= Int128(L::min()))
    return {Comparison<T>::All, T(0)};
  if (k > Int128(L::max()))
    return {};
  return {Comparison<T>::AtLeast, static_cast<T>(k)};
}

// Floating voxels: the threshold rounded to T toward the side that keeps the comparison exact
// (up for >=, down for >): no value of T lies between the threshold and that bound.
template <class T, class Threshold>
Comparison<T> floatComparison(Threshold threshold, bool orEqual)
{
  using L = std::numeric_limits<T>;
  const auto kind = orEqual ? Comparison<T>::AtLeast : Comparison<T>::Above;
  T bound;
  // -1 when the bound lies below the threshold, 1 above, 0 when equal.
  int side = 0;
  if constexpr (std::is_floating_point_v<Threshold>) {
    if (std::isnan(threshold))
      return {};
    if (std::isinf(threshold))
      return {kind, static_cast<T>(threshold)};
    // Finite beyond T's range: only an infinity of T lies beyond it.
    if (threshold > static_cast<double>(L::max()))
      return {kind, orEqual ? L::infinity() : L::max()};
    if (threshold < -static_cast<double>(L::max()))
      return {kind, orEqual ? -L::max() : -L::infinity()};
    bound = static_cast<T>(threshold);
    side = static_cast<double>(bound) < threshold ? -1 : static_cast<double>(bound) > threshold ? 1 : 0;
  } else {
    // An integer rounds to an integral value of T, which 128 bits hold exactly.
    bound = static_cast<T>(threshold);
    const Int128 b = static_cast<Int128>(bound);
    side = b < Int128(threshold) ? -1 : b > Int128(threshold) ? 1 : 0;
  }
  if (orEqual && side < 0)
    bound = std::nextafter(bound, L::infinity());
  if (!orEqual && side > 0)
    bound = std::nextafter(bound, -L::infinity());
  return {kind, bound};
}

template <class T>
void maskBuffer(const T* src, std::uint8_t* dst, std::uint64_t n, const Comparison<T>& cmp)
{
  const T bound = cmp.bound;
  switch (cmp.kind) {
    case Comparison<T>::None:
      return;
    case Comparison<T>::All:
      std::memset(dst, 1, n);
      return;
    case Comparison<T>::AtLeast:
      for (std::uint64_t i = 0; i < n; ++i)
        dst[i] = src[i] >= bound;
      return;
    case Comparison<T>::Above:
      for (std::uint64_t i = 0; i < n; ++i)
        dst[i] = src[i] > bound;
      return;
  }
}

}  // namespace

template <class Threshold>
Kelp thresholdMask(const Kelp& img, Threshold threshold, ThresholdMaskMode mode)
{
  return dispatchVoxel(img.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    KelpInfo info = img.info();
    info.bytesPerVoxel = 1;
    info.voxelFormat = VoxelFormat::Unsigned;
    Kelp mask(info);
    if (img.isEmpty())
      return mask;
    // The view checks that the blocks hold what the info describes.
    const Kelp source = img.view(-1, -1);
    const bool orEqual = mode == ThresholdMaskMode::GreaterOrEqual;
    Comparison<T> cmp;
    if (orEqual || mode == ThresholdMaskMode::Greater) {
      if constexpr (isFloatVoxel<T>)
        cmp = floatComparison<T>(threshold, orEqual);
      else
        cmp = integerComparison<T>(threshold, orEqual);
    }
    const std::uint64_t n = info.timeVoxelNumber();
    for (std::uint64_t t = 0; t < info.numTimes; ++t)
      maskBuffer(source.typedData<T>(t), mask.typedData<std::uint8_t>(t), n, cmp);
    return mask;
  });
}

template Kelp thresholdMask<std::int32_t>(const Kelp&, std::int32_t, ThresholdMaskMode);
template Kelp thresholdMask<std::int64_t>(const Kelp&, std::int64_t, ThresholdMaskMode);
template Kelp thresholdMask<double>(const Kelp&, double, ThresholdMaskMode);

}  // namespace vorn
