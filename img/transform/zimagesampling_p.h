// The sampler kernels: one body per interpolant, shared by the public samplers and the warps.
// Each body reads its taps through a fetch policy, either straight from the buffer (every tap
// inside) or through the boundary fetch, so both paths run the same arithmetic in the same order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "img/core/zboundarymode.h"
#include "img/core/zsaturate.h"
#include "img/transform/zimagesampling.h"

// The per-voxel kernels are forced inline into the warps' loops; the boundary fetches stay calls.
#define VORN_SAMPLER_INLINE [[gnu::always_inline]] inline

namespace vorn::detail {

VORN_SAMPLER_INLINE bool indexInside(std::int64_t i, std::uint64_t n) noexcept
{
  return i >= 0 && static_cast<std::uint64_t>(i) < n;
}

VORN_SAMPLER_INLINE bool coordinateInside(double v, std::uint64_t n) noexcept
{
  return v >= 0.0 && v < static_cast<double>(n);
}

inline bool isMappingMode(BoundaryMode mode) noexcept
{
  return mode == BoundaryMode::Mirror || mode == BoundaryMode::Clamp || mode == BoundaryMode::Wrap;
}

// An index outside [0, n) mapped inside by a mapping mode.
inline std::int64_t mapIndex(std::int64_t i, std::uint64_t n, BoundaryMode mode) noexcept
{
  switch (mode) {
    case BoundaryMode::Mirror:
      return mirrorIndex(i, n);
    case BoundaryMode::Clamp:
      return clampIndex(i, n);
    default:
      return wrapIndex(i, n);
  }
}

// base + k for the small tap offsets k, saturated to the int64 range: taps of a saturated floor
// stay far outside the image instead of overflowing.
inline std::int64_t tapIndex(std::int64_t base, int k) noexcept
{
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (k > 0)
    return base > kMax - k ? kMax : base + k;
  if (k < 0)
    return base < kMin - k ? kMin : base + k;
  return base;
}

template <class T>
inline T pixelWithBoundaryKernel(const T* data, std::uint64_t w, std::uint64_t h, std::int64_t x, std::int64_t y,
                                 BoundaryMode mode, T fill) noexcept
{
  if (!(indexInside(x, w) && indexInside(y, h))) {
    if (!isMappingMode(mode))
      return fill;
    x = indexInside(x, w) ? x : mapIndex(x, w, mode);
    y = indexInside(y, h) ? y : mapIndex(y, h, mode);
  }
  return data[static_cast<std::uint64_t>(x) + w * static_cast<std::uint64_t>(y)];
}

template <class T>
inline T voxelWithBoundaryKernel(const T* data, std::uint64_t w, std::uint64_t h, std::uint64_t d, std::int64_t x,
                                 std::int64_t y, std::int64_t z, BoundaryMode mode, T fill) noexcept
{
  if (!(indexInside(x, w) && indexInside(y, h) && indexInside(z, d))) {
    if (!isMappingMode(mode))
      return fill;
    x = indexInside(x, w) ? x : mapIndex(x, w, mode);
    y = indexInside(y, h) ? y : mapIndex(y, h, mode);
    z = indexInside(z, d) ? z : mapIndex(z, d, mode);
  }
  return data[static_cast<std::uint64_t>(x) + w * (static_cast<std::uint64_t>(y) + h * static_cast<std::uint64_t>(z))];
}

// Keys cubic weights (a = -0.5) of the taps i0 - 1 .. i0 + 2 for t = coordinate - floor(coordinate).
struct CubicWeights
{
  double w[4];
};

VORN_SAMPLER_INLINE CubicWeights cubicWeights(double t) noexcept
{
  const double h = 0.5 * t * t;
  const double c = h * t;
  return {{2.0 * h - 0.5 * t - c, 1.0 - 5.0 * h + 3.0 * c, 4.0 * h + 0.5 * t - 3.0 * c, c - h}};
}

// The interpolant bodies. tap(dx, dy[, dz]) reads the tap at the floor plus the offsets.
template <class Fetch>
VORN_SAMPLER_INLINE double linear2D(const Fetch& tap, double fx, double fy) noexcept
{
  const double gx = 1.0 - fx;
  const double gy = 1.0 - fy;
  double r = 0.0;
  r += tap(0, 0) * (gx * gy);
  r += tap(0, 1) * (gx * fy);
  r += tap(1, 0) * (fx * gy);
  r += tap(1, 1) * (fx * fy);
  return r;
}

template <class Fetch>
VORN_SAMPLER_INLINE double linear3D(const Fetch& tap, double fx, double fy, double fz) noexcept
{
  const double wx[2] = {1.0 - fx, fx};
  const double wy[2] = {1.0 - fy, fy};
  const double wz[2] = {1.0 - fz, fz};
  double r = 0.0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        r += tap(i, j, k) * ((wx[i] * wy[j]) * wz[k]);
  return r;
}

template <class Fetch>
VORN_SAMPLER_INLINE double cubic2D(const Fetch& tap, const CubicWeights& wx, const CubicWeights& wy) noexcept
{
  double r = 0.0;
  for (int j = 0; j < 4; ++j) {
    double row = 0.0;
    for (int i = 0; i < 4; ++i)
      row += tap(i - 1, j - 1) * wx.w[i];
    r += row * wy.w[j];
  }
  return r;
}

template <class Fetch>
VORN_SAMPLER_INLINE double cubic3D(const Fetch& tap, const CubicWeights& wx, const CubicWeights& wy,
                                   const CubicWeights& wz) noexcept
{
  double r = 0.0;
  for (int k = 0; k < 4; ++k) {
    double plane = 0.0;
    for (int j = 0; j < 4; ++j) {
      double row = 0.0;
      for (int i = 0; i < 4; ++i)
        row += tap(i - 1, j - 1, k - 1) * wx.w[i];
      plane += row * wy.w[j];
    }
    r += plane * wz.w[k];
  }
  return r;
}

// Taps read straight from the buffer; `origin` points at the floor voxel.
template <class T>
struct DirectTaps2D
{
  const T* origin;
  std::ptrdiff_t stride;
  VORN_SAMPLER_INLINE double operator()(int dx, int dy) const noexcept
  {
    return static_cast<double>(origin[dx + stride * dy]);
  }
};

template <class T>
struct DirectTaps3D
{
  const T* origin;
  std::ptrdiff_t stride;
  std::ptrdiff_t planeStride;
  VORN_SAMPLER_INLINE double operator()(int dx, int dy, int dz) const noexcept
  {
    return static_cast<double>(origin[dx + stride * dy + planeStride * dz]);
  }
};

template <class T>
struct PlaneSampler;

template <class T>
struct BoundaryTaps2D
{
  const PlaneSampler<T>& s;
  std::int64_t x0, y0;
  double operator()(int dx, int dy) const noexcept
  {
    return static_cast<double>(
      pixelWithBoundaryKernel(s.data, s.width, s.height, tapIndex(x0, dx), tapIndex(y0, dy), s.mode, s.fill));
  }
};

// The index of a floored finite coordinate, saturated to the int64 range (as saturateCast).
inline std::int64_t floorIndex(double floored) noexcept
{
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (floored >= kLimit)
    return std::numeric_limits<std::int64_t>::max();
  if (floored < -kLimit)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(floored);
}

// Whether the taps floor - before .. floor + after of every axis lie inside, tested on the
// floored doubles (exact: extents are far below 2^53).
template <int Before, int After>
VORN_SAMPLER_INLINE bool tapsInside(double floored, std::uint64_t n) noexcept
{
  return floored >= Before && floored < static_cast<double>(n) - After;
}

// Samples one plane with fixed settings. sample<I> serves the warps (interpolant chosen once per
// warp), sample(interpolant, ...) the public sampler; both run the same bodies.
// An image with an extent of 0 has no voxel to map a tap to: every tap then reads the fill value.
template <class T>
struct PlaneSampler
{
  const T* data;
  std::uint64_t width, height;
  BoundaryMode mode;
  T fill;
  double fillValue;
  bool fillOutside;

  PlaneSampler(const SamplingParameters& p, const T* d, std::uint64_t w, std::uint64_t h) noexcept
    : data(d)
    , width(w)
    , height(h)
    , mode(w == 0 || h == 0 ? BoundaryMode::Constant : p.boundaryMode)
    , fill(truncatingSaturateCast<T>(p.fillValue))
    , fillValue(p.fillValue)
    , fillOutside(p.outsideToFill && p.boundaryMode == BoundaryMode::Clamp)
  {
  }

  VORN_SAMPLER_INLINE bool outside(double x, double y) const noexcept
  {
    return !(coordinateInside(x, width) && coordinateInside(y, height));
  }

  template <Interpolant I>
  VORN_SAMPLER_INLINE double sample(double x, double y) const noexcept
  {
    if (fillOutside && outside(x, y))
      return fillValue;
    if constexpr (I == Interpolant::Nearest) {
      return static_cast<double>(pixelWithBoundaryKernel(data, width, height, saturateCast<std::int64_t>(x),
                                                         saturateCast<std::int64_t>(y), mode, fill));
    } else {
      // A coordinate that is not finite has no floor index: such a point samples as a fill tap.
      if (!(std::isfinite(x) && std::isfinite(y)))
        return static_cast<double>(fill);
      const double fx = std::floor(x);
      const double fy = std::floor(y);
      constexpr int before = I == Interpolant::Cubic ? 1 : 0;
      constexpr int after = I == Interpolant::Cubic ? 2 : 1;
      const auto run = [&](const auto& tap) __attribute__((always_inline))
      {
        if constexpr (I == Interpolant::Linear)
          return linear2D(tap, x - fx, y - fy);
        else
          return cubic2D(tap, cubicWeights(x - fx), cubicWeights(y - fy));
      };
      if (tapsInside<before, after>(fx, width) && tapsInside<before, after>(fy, height)) [[likely]]
        return run(DirectTaps2D<T>{data + static_cast<std::int64_t>(fx) +
                                     static_cast<std::int64_t>(width) * static_cast<std::int64_t>(fy),
                                   static_cast<std::ptrdiff_t>(width)});
      return run(BoundaryTaps2D<T>{*this, floorIndex(fx), floorIndex(fy)});
    }
  }

  double sample(Interpolant interpolant, double x, double y) const noexcept
  {
    switch (interpolant) {
      case Interpolant::Nearest:
        return sample<Interpolant::Nearest>(x, y);
      case Interpolant::Linear:
        return sample<Interpolant::Linear>(x, y);
      case Interpolant::Cubic:
        return sample<Interpolant::Cubic>(x, y);
      default:
        return fillOutside && outside(x, y) ? fillValue : 0.0;
    }
  }
};

template <class T>
struct VolumeSampler;

template <class T>
struct BoundaryTaps3D
{
  const VolumeSampler<T>& s;
  std::int64_t x0, y0, z0;
  double operator()(int dx, int dy, int dz) const noexcept
  {
    return static_cast<double>(voxelWithBoundaryKernel(s.data, s.width, s.height, s.depth, tapIndex(x0, dx),
                                                       tapIndex(y0, dy), tapIndex(z0, dz), s.mode, s.fill));
  }
};

template <class T>
struct VolumeSampler
{
  const T* data;
  std::uint64_t width, height, depth;
  BoundaryMode mode;
  T fill;
  double fillValue;
  bool fillOutside;

  VolumeSampler(const SamplingParameters& p, const T* d, std::uint64_t w, std::uint64_t h, std::uint64_t dp) noexcept
    : data(d)
    , width(w)
    , height(h)
    , depth(dp)
    , mode(w == 0 || h == 0 || dp == 0 ? BoundaryMode::Constant : p.boundaryMode)
    , fill(truncatingSaturateCast<T>(p.fillValue))
    , fillValue(p.fillValue)
    , fillOutside(p.outsideToFill && p.boundaryMode == BoundaryMode::Clamp)
  {
  }

  VORN_SAMPLER_INLINE bool outside(double x, double y, double z) const noexcept
  {
    return !(coordinateInside(x, width) && coordinateInside(y, height) && coordinateInside(z, depth));
  }

  template <Interpolant I>
  VORN_SAMPLER_INLINE double sample(double x, double y, double z) const noexcept
  {
    if (fillOutside && outside(x, y, z))
      return fillValue;
    if constexpr (I == Interpolant::Nearest) {
      return static_cast<double>(voxelWithBoundaryKernel(data, width, height, depth, saturateCast<std::int64_t>(x),
                                                         saturateCast<std::int64_t>(y), saturateCast<std::int64_t>(z),
                                                         mode, fill));
    } else {
      if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z)))
        return static_cast<double>(fill);
      const double fx = std::floor(x);
      const double fy = std::floor(y);
      const double fz = std::floor(z);
      constexpr int before = I == Interpolant::Cubic ? 1 : 0;
      constexpr int after = I == Interpolant::Cubic ? 2 : 1;
      const auto run = [&](const auto& tap) __attribute__((always_inline))
      {
        if constexpr (I == Interpolant::Linear)
          return linear3D(tap, x - fx, y - fy, z - fz);
        else
          return cubic3D(tap, cubicWeights(x - fx), cubicWeights(y - fy), cubicWeights(z - fz));
      };
      if (tapsInside<before, after>(fx, width) && tapsInside<before, after>(fy, height) &&
          tapsInside<before, after>(fz, depth)) [[likely]] {
        const auto w = static_cast<std::int64_t>(width);
        const auto h = static_cast<std::int64_t>(height);
        return run(DirectTaps3D<T>{data + static_cast<std::int64_t>(fx) +
                                     w * (static_cast<std::int64_t>(fy) + h * static_cast<std::int64_t>(fz)),
                                   static_cast<std::ptrdiff_t>(w), static_cast<std::ptrdiff_t>(w * h)});
      }
      return run(BoundaryTaps3D<T>{*this, floorIndex(fx), floorIndex(fy), floorIndex(fz)});
    }
  }

  double sample(Interpolant interpolant, double x, double y, double z) const noexcept
  {
    switch (interpolant) {
      case Interpolant::Nearest:
        return sample<Interpolant::Nearest>(x, y, z);
      case Interpolant::Linear:
        return sample<Interpolant::Linear>(x, y, z);
      case Interpolant::Cubic:
        return sample<Interpolant::Cubic>(x, y, z);
      default:
        return fillOutside && outside(x, y, z) ? fillValue : 0.0;
    }
  }
};

}  // namespace vorn::detail
