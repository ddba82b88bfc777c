// Signed Euclidean distance maps of images, per channel and time point, from ITK's signed Maurer
// distance map over zero-copy views of the input.
#pragma once

#include "img/core/kelp.h"
#include "img/segment/kelpalgorithmtemplate.h"

namespace vorn {

template <bool withProgress>
class KelpSignedDistanceMap;

template <>
class KelpSignedDistanceMap<false> : public KelpAlgorithm<false>
{
public:
  // True: object voxels get positive values and background voxels negative ones; false: the reverse.
  bool insideIsPositive() const noexcept { return m_insideIsPositive; }
  void setInsideIsPositive(bool value) noexcept { m_insideIsPositive = value; }
  // True: squared distances; false: plain distances.
  bool squaredDistance() const noexcept { return m_squaredDistance; }
  void setSquaredDistance(bool value) noexcept { m_squaredDistance = value; }

  // A Float 4-byte image with img's info (validBitCount 0; no tags or associated images) whose
  // voxel (x, y, z, c, t) is the signed distance, in voxel steps whatever the voxel sizes, of voxel
  // (x, y, z) of channel c at time t to the border between object (every non-zero voxel, negative
  // ones included) and background (voxels equal to 0), with ITK's signed Maurer rule: object voxels
  // with a background voxel among their in-image 8 (2-D) or 26 (3-D) neighbours form the border
  // (distance 0), the image edge is not background, and distances run to the border voxels'
  // centres. A single plane at one time point is mapped in 2-D, anything else as volumes. A channel
  // without border voxels (all object or all background) holds FLT_MAX in every voxel. An img with
  // no channels or time points gives the empty-sized result without any map. Throws the channel
  // view's "wrapKelpChannelAsITKImg invalid pos of img, ..." for an img with channels and time
  // points but a zero extent or no blocks, and passes ITK's exceptions on. The filter runs with
  // numProcessors() work units; img is read in place and must not change meanwhile. Memory: the
  // result and ITK's float map and label images of one channel.
  Kelp compute(const Kelp& img) const;

private:
  bool m_insideIsPositive = true;
  bool m_squaredDistance = true;
};

}  // namespace vorn
