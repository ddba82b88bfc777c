// The typed step of the signed distance map: one channel at one time point through ITK's filter.
// Its instances are spread over the files kelpsigneddistancemap_<format>.cpp.
#pragma once

#include <cstdint>

#include "img/core/kelp.h"
#include "img/core/voxeltype.h"

namespace vorn::detail {

struct SignedDistanceMapSettings
{
  bool insideIsPositive = true;
  bool squaredDistance = true;
  std::uint32_t workUnits = 1;
};

// Maps channel c at time point t of img (voxel type T) into the same block of result (Float
// 4-byte voxels, img's extents): plane 0 in 2-D when planar, else the channel's volume.
template <VoxelValue T>
void signedDistanceMapChannel(const Kelp& img, std::uint64_t c, std::uint64_t t, bool planar,
                              const SignedDistanceMapSettings& settings, Kelp& result);

#define VORN_SDM_EXTERN_(T, Format, Bytes)                                                                             \
  extern template void signedDistanceMapChannel<T>(const Kelp&, std::uint64_t, std::uint64_t, bool,                    \
                                                   const SignedDistanceMapSettings&, Kelp&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_SDM_EXTERN_)
#undef VORN_SDM_EXTERN_

}  // namespace vorn::detail
