/*
 * Builds the header of a Float result, picks the voxel type once for the whole image, then maps
 * the channels one after another, each into its own block of the result.
 */
#include "img/segment/kelpsigneddistancemap.h"

#include "img/segment/kelpsigneddistancemap_p.h"

namespace vorn {

Kelp KelpSignedDistanceMap<false>::compute(const Kelp& img) const
{
  const KelpInfo& in = img.info();
  KelpInfo info = in;
  info.bytesPerVoxel = 4;
  info.voxelFormat = VoxelFormat::Float;
  info.validBitCount = 0;
  Kelp result(info);
  // An empty image takes the volume path, so the channel view is what refuses it.
  const bool planar = !img.isEmpty() && in.depth == 1 && in.numTimes == 1;
  const detail::SignedDistanceMapSettings settings{m_insideIsPositive, m_squaredDistance,
                                                   static_cast<std::uint32_t>(numProcessors())};
  dispatchVoxel(in, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::uint64_t t = 0; t < in.numTimes; ++t)
      for (std::uint64_t c = 0; c < in.numChannels; ++c)
        detail::signedDistanceMapChannel<T>(img, c, t, planar, settings, result);
  });
  return result;
}

}  // namespace vorn
