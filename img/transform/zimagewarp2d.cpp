// The 2-D warp of ZImageTransform, one instance per voxel type.
#include "img/core/zexception.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagewarp_p.h"

namespace vorn {

template <VoxelValue T>
void ZImageTransform::transformImage2D(const T* in, std::size_t width, std::size_t height, T* out,
                                       std::int64_t /*outXStart*/, std::int64_t outXEnd, std::int64_t /*outYStart*/,
                                       std::int64_t outYEnd) const
{
  VORN_CHECK(is2DTransform());
  // Only a negative end is replaced: with width 640, an outXEnd of -1 becomes 640, while 0 stays 0
  // and leaves the window empty. out must have room for the product of the two ends after this
  // step.
  if (outXEnd < 0)
    outXEnd = static_cast<std::int64_t>(width);
  if (outYEnd < 0)
    outYEnd = static_cast<std::int64_t>(height);
  // The task below keeps pointers to this local and to sampling, so both must stay alive and
  // unchanged while the blocks run.
  const auto affine = detail::affineOf<ZImageMatrix2DTransform>(*this);
  const AffineWarpForOneBlock<2, T, T> task{
    in, width, height, 1, this, &sampling, out, 0, outXEnd, 0, 0, 0, affine ? &*affine : nullptr};
  detail::runWarpBlocks(task, outYEnd, useMultithreading);
}

// The header declares these instances extern, so a voxel type left out here would compile in
// callers and fail at link time.
#define VORN_WARP2D_INSTANCE_(T, Format, Bytes)                                                                        \
  template void ZImageTransform::transformImage2D<T>(const T*, std::size_t, std::size_t, T*, std::int64_t,             \
                                                     std::int64_t, std::int64_t, std::int64_t) const;
VORN_FOR_EACH_VOXEL_TYPE(VORN_WARP2D_INSTANCE_)
#undef VORN_WARP2D_INSTANCE_

}  // namespace vorn
