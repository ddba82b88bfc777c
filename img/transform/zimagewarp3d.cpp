// The 3-D warp of ZImageTransform, one instance per voxel type.
#include "img/core/zexception.h"
#include "img/transform/zimagecompositetransform.h"
#include "img/transform/zimagematrix3dtransform.h"
#include "img/transform/zimagewarp_p.h"

namespace vorn {

namespace detail {

std::optional<Affine3DCoefficients> affineOf3D(const ZImageTransform& transform)
{
  if (const auto* m = dynamic_cast<const ZImageMatrix3DTransform*>(&transform))
    return m->coefficients();
  if (const auto* c = dynamic_cast<const ZImageCompositeTransform*>(&transform); c && c->transforms().size() == 1)
    return affineOf3D(*c->transforms().front());
  return std::nullopt;
}

}  // namespace detail

template <VoxelValue T>
void ZImageTransform::transformImage3D(const T* in, std::size_t width, std::size_t height, std::size_t depth, T* out,
                                       std::int64_t /*outXStart*/, std::int64_t outXEnd, std::int64_t /*outYStart*/,
                                       std::int64_t outYEnd, std::int64_t /*outZStart*/, std::int64_t outZEnd) const
{
  if (outXEnd < 0)
    outXEnd = static_cast<std::int64_t>(width);
  if (outYEnd < 0)
    outYEnd = static_cast<std::int64_t>(height);
  if (outZEnd < 0)
    outZEnd = static_cast<std::int64_t>(depth);
  const std::optional<detail::Affine3DCoefficients> affine = detail::affineOf3D(*this);
  const AffineTransform3DForOneBlock<T, T> task{in,  width, height, depth, this, &sampling, out, 0, outXEnd, 0,
                                                outYEnd, 0, affine ? &*affine : nullptr};
  if (useMultithreading && outZEnd > 0)
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, outZEnd, 1), task, tbb::auto_partitioner());
  else
    task(tbb::blocked_range<std::int64_t>(0, std::max<std::int64_t>(outZEnd, 0)));
}

#define VORN_WARP3D_INSTANCE_(T, Format, Bytes)                                                                  \
  template void ZImageTransform::transformImage3D<T>(const T*, std::size_t, std::size_t, std::size_t, T*,        \
                                                     std::int64_t, std::int64_t, std::int64_t, std::int64_t,      \
                                                     std::int64_t, std::int64_t) const;
VORN_FOR_EACH_VOXEL_TYPE(VORN_WARP3D_INSTANCE_)
#undef VORN_WARP3D_INSTANCE_

}  // namespace vorn
