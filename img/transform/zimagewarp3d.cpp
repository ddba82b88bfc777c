// The 3-D warp of ZImageTransform, one instance per voxel type.
#include "img/transform/zimagematrix3dtransform.h"
#include "img/transform/zimagewarp_p.h"

namespace vorn {

template <VoxelValue T>
void ZImageTransform::transformImage3D(const T* in, std::size_t width, std::size_t height, std::size_t depth, T* out,
                                       std::int64_t /*outXStart*/, std::int64_t outXEnd, std::int64_t /*outYStart*/,
                                       std::int64_t outYEnd, std::int64_t /*outZStart*/, std::int64_t outZEnd) const
{
  // Each end is replaced on its own: for a 512 x 512 x 40 input, ends of -1, -1 and 5 give a 512 x
  // 512 x 5 window, and out must hold 1310720 voxels.
  if (outXEnd < 0)
    outXEnd = static_cast<std::int64_t>(width);
  if (outYEnd < 0)
    outYEnd = static_cast<std::int64_t>(height);
  if (outZEnd < 0)
    outZEnd = static_cast<std::int64_t>(depth);
  const auto affine = detail::affineOf<ZImageMatrix3DTransform>(*this);
  // The full row range goes into the task because the work is divided by planes; the 2-D warp
  // passes 0 there and hands its row count to runWarpBlocks instead.
  const AffineWarpForOneBlock<3, T, T> task{
    in, width, height, depth, this, &sampling, out, 0, outXEnd, 0, outYEnd, 0, affine ? &*affine : nullptr};
  // Planes are the unit of division, so a window of one plane leaves nothing to share between
  // threads.
  detail::runWarpBlocks(task, outZEnd, useMultithreading);
}

#define VORN_WARP3D_INSTANCE_(T, Format, Bytes)                                                                        \
  template void ZImageTransform::transformImage3D<T>(const T*, std::size_t, std::size_t, std::size_t, T*,              \
                                                     std::int64_t, std::int64_t, std::int64_t, std::int64_t,           \
                                                     std::int64_t, std::int64_t) const;
// Must cover the same type list as the header's extern declarations, which this shared macro
// ensures.
VORN_FOR_EACH_VOXEL_TYPE(VORN_WARP3D_INSTANCE_)
#undef VORN_WARP3D_INSTANCE_

}  // namespace vorn
