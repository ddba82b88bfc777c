// The 2-D warp of ZImageTransform, one instance per voxel type.
#include "img/core/zexception.h"
#include "img/transform/zimagecompositetransform.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagewarp_p.h"

namespace vorn {

namespace detail {

std::optional<Affine2DCoefficients> affineOf2D(const ZImageTransform& transform)
{
  // Matrix transforms apply their matrix (transformCoordinates is final there); a composite of one
  // member applies that member.
  if (const auto* m = dynamic_cast<const ZImageMatrix2DTransform*>(&transform))
    return m->coefficients();
  if (const auto* c = dynamic_cast<const ZImageCompositeTransform*>(&transform); c && c->transforms().size() == 1)
    return affineOf2D(*c->transforms().front());
  return std::nullopt;
}

}  // namespace detail

template <VoxelValue T>
void ZImageTransform::transformImage2D(const T* in, std::size_t width, std::size_t height, T* out,
                                       std::int64_t /*outXStart*/, std::int64_t outXEnd, std::int64_t /*outYStart*/,
                                       std::int64_t outYEnd) const
{
  VORN_CHECK(is2DTransform());
  if (outXEnd < 0)
    outXEnd = static_cast<std::int64_t>(width);
  if (outYEnd < 0)
    outYEnd = static_cast<std::int64_t>(height);
  const std::optional<detail::Affine2DCoefficients> affine = detail::affineOf2D(*this);
  const AffineTransform2DForOneBlock<T, T> task{in, width, height, this, &sampling, out, 0, outXEnd, 0,
                                                affine ? &*affine : nullptr};
  if (useMultithreading && outYEnd > 0)
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, outYEnd, 1), task, tbb::auto_partitioner());
  else
    task(tbb::blocked_range<std::int64_t>(0, std::max<std::int64_t>(outYEnd, 0)));
}

#define VORN_WARP2D_INSTANCE_(T, Format, Bytes)                                                                 \
  template void ZImageTransform::transformImage2D<T>(const T*, std::size_t, std::size_t, T*, std::int64_t,        \
                                                     std::int64_t, std::int64_t, std::int64_t) const;
VORN_FOR_EACH_VOXEL_TYPE(VORN_WARP2D_INSTANCE_)
#undef VORN_WARP2D_INSTANCE_

}  // namespace vorn
