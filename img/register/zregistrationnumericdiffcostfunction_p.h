// The pair evaluators of the registration cost: one value for a fixed voxel type and every moving
// type, instantiated by the fixed type's size in zregistrationpairs{1,2,4,8}.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "img/core/kelp.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"

namespace vorn::detail {

// Warps channel 0 at time point 0 of the moving image onto the fixed grid, into `warped` (one
// channel of the fixed extents in the moving voxel type, made anew when it is not), copies the NaN
// voxels of `missing` (a warped image like it, or null) into it, and evaluates the metric of the
// fixed voxels against it.
template <VoxelValue TFixed, VoxelValue TMoving>
double registrationValueOfPair(const ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                               const Kelp& movingImg, Kelp& warped, const Kelp* missing)
{
  const KelpInfo& f = fixedImg.info();
  const KelpInfo& m = movingImg.info();
  const KelpInfo& w0 = warped.info();
  if (warped.isEmpty() || w0.width != f.width || w0.height != f.height || w0.depth != f.depth || w0.numChannels != 1 ||
      w0.numTimes != 1 || w0.voxelFormat != m.voxelFormat || w0.bytesPerVoxel != m.bytesPerVoxel)
    // Every voxel is written by the warp below, so the buffer is not cleared first.
    warped = Kelp::forOverwrite(KelpInfo(f.width, f.height, f.depth, 1, 1, m.bytesPerVoxel, m.voxelFormat));
  const TMoving* in = movingImg.typedData<TMoving>(0);
  TMoving* out = warped.typedData<TMoving>(0);
  const auto w = static_cast<std::int64_t>(f.width), h = static_cast<std::int64_t>(f.height),
             d = static_cast<std::int64_t>(f.depth);
  if (transform.is2DTransform())
    transform.transformImage2D<TMoving>(in, m.width, m.height, out, 0, w, 0, h);
  else
    transform.transformImage3D<TMoving>(in, m.width, m.height, m.depth, out, 0, w, 0, h, 0, d);
  if constexpr (std::is_floating_point_v<TMoving>)
    if (missing) {
      const TMoving* mask = missing->typedData<TMoving>(0);
      const std::size_t n = f.width * f.height * f.depth;
      for (std::size_t i = 0; i < n; ++i)
        if (mask[i] != mask[i])
          out[i] = mask[i];
    }
  return evaluateMetric(metric, fixedImg.typedData<TFixed>(0), static_cast<const TMoving*>(out), f.width, f.height,
                        f.depth);
}

template <VoxelValue TFixed>
double registrationValueForFixed(const ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                                 const Kelp& movingImg, Kelp& warped, const Kelp* missing)
{
  return dispatchVoxel(movingImg.info(), [&](auto tag) {
    using TMoving = typename decltype(tag)::type;
    return registrationValueOfPair<TFixed, TMoving>(transform, metric, fixedImg, movingImg, warped, missing);
  });
}

}  // namespace vorn::detail

#define VORN_REGISTRATION_INSTANCE_(T)                                                                                 \
  template double vorn::detail::registrationValueForFixed<T>(const vorn::ZImageTransform&, const vorn::ZImageMetric&,  \
                                                             const vorn::Kelp&, const vorn::Kelp&, vorn::Kelp&,        \
                                                             const vorn::Kelp*);
