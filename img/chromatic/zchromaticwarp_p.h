// The last step both corrections share: the target channel resampled through a transform with
// cubic taps and a constant fill, into a copy of the image that is then written.
#pragma once

#include <cstdint>

#include <QString>

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/transform/zimagetransform.h"

namespace vorn::detail {

// Sets the output sampling of `transform` (Cubic, no filling outside, Constant with the target's
// minimum, or maximum on a bright background), warps channel `target` of time point 0 of img as read
// into a deep copy of img and writes the copy to resultFile (format by name, default parameters).
// 2-D transforms warp the plane of a one-plane image, 3-D transforms the volume.
template <VoxelValue T>
void writeWithWarpedChannel(const Kelp& img, std::uint64_t target,
                            const ZChromaticShiftCorrection::ChannelStatistics& targetStatistics, bool brightBackground,
                            ZImageTransform& transform, const QString& resultFile)
{
  transform.sampling = SamplingParameters{Interpolant::Cubic, false, BoundaryMode::Constant,
                                          brightBackground ? targetStatistics.maximum : targetStatistics.minimum};
  const KelpInfo& info = img.info();
  const std::uint64_t n = info.width * info.height * info.depth;
  Kelp out(img);
  const T* src = img.typedData<T>(0) + target * n;
  T* dst = out.typedData<T>(0) + target * n;
  if (info.depth < 2)
    transform.transformImage2D<T>(src, info.width, info.height, dst, 0, -1, 0, -1);
  else
    transform.transformImage3D<T>(src, info.width, info.height, info.depth, dst, 0, -1, 0, -1, 0, -1);
  out.save(resultFile);
}

}  // namespace vorn::detail
