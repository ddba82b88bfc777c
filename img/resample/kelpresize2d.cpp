// The plane resize for the ten voxel types.
#include "img/resample/kelpresize.h"

#include "img/resample/kelpresizekernels_p.h"

namespace vorn {

template <VoxelValue T>
void resize2D(const T* src, std::uint64_t srcWidth, std::uint64_t srcHeight, T* des, std::uint64_t desWidth,
              std::uint64_t desHeight, Interpolant interpolant, bool antialiasing, bool antialiasingForNearest,
              bool useMultithreading)
{
  // No copy target is given, so only des is written.
  const detail::ResizeVolume<T> volume{src, des};
  // A plane is a volume of depth 1 on both sides, which meets the plane-wise form's demand for
  // equal depths and leaves z unweighted.
  detail::resizeVolumes(&volume, 1, detail::ResizeGeometry{srcWidth, srcHeight, 1, desWidth, desHeight, 1}, interpolant,
                        antialiasing, antialiasingForNearest, true, useMultithreading);
}

#define VORN_RESIZE2D_INSTANCE_(T, Format, Bytes)                                                                      \
  template void resize2D<T>(const T*, std::uint64_t, std::uint64_t, T*, std::uint64_t, std::uint64_t, Interpolant,     \
                            bool, bool, bool);
// The header declares these instances extern, so callers rely on the definitions made here to
// link.
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE2D_INSTANCE_)
#undef VORN_RESIZE2D_INSTANCE_

}  // namespace vorn
