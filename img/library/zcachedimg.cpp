/*
 * Serves single planes of an image source on demand. The constructor reads and keeps the scene's
 * info; each plane request then builds a one-plane region and hands it to a common read step,
 * which goes through the calling thread's registry. With a transform table attached, that step
 * warps the plane channel by channel into a second image. Requests change no member, so nothing
 * read is reused by the next one.
 */
#include "img/library/zcachedimg.h"

#include <utility>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/io/kelpio.h"

namespace vorn {

ZCachedImg::ZCachedImg(KelpSource source)
  : m_imgSource(std::move(source))
{
  // The read step overwrites the source's region with that of the plane, so a region given here
  // would be lost.
  VORN_CHECK(m_imgSource.region == KelpRegion(), "region is not supported yet");
  m_info = KelpIO::instance().readImgInfo(m_imgSource);
}

ZCachedImg::~ZCachedImg() = default;

KelpInfo ZCachedImg::imgInfo() const
{
  return m_info;
}

Kelp ZCachedImg::slice(std::uint64_t z, std::uint64_t t) const
{
  const auto zi = static_cast<std::int64_t>(z);
  const auto ti = static_cast<std::int64_t>(t);
  // An end of -1 leaves the axis open: z = 5, t = 2 reads 5 to 6 and 2 to 3 with full width,
  // height and channels.
  return read(KelpRegion({0, 0, zi, 0, ti}, {-1, -1, zi + 1, -1, ti + 1}), z);
}

Kelp ZCachedImg::channelSlice(std::uint64_t z, std::uint64_t c) const
{
  const auto zi = static_cast<std::int64_t>(z);
  const auto ci = static_cast<std::int64_t>(c);
  return read(KelpRegion({0, 0, zi, ci, 0}, {-1, -1, zi + 1, ci + 1, 1}), z);
}

Kelp ZCachedImg::read(const KelpRegion& region, std::uint64_t z) const
{
  KelpSource source = m_imgSource;
  source.region = region;
  Kelp plane;
  KelpIO::instance().readImg(source, plane, 1, 1, 1);
  if (!m_transforms)
    return plane;
  const ZImageTransform* transform = m_transforms->at(z).get();
  VORN_CHECK(transform, "no transform for the section");
  // The deep copy supplies an output of the same layout in blocks of its own, so the transform
  // never overwrites voxels it still has to read.
  Kelp warped(plane);
  const KelpInfo& info = plane.info();
  if (plane.isEmpty())
    return warped;
  const std::uint64_t planeVoxels = info.width * info.height;
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* in = plane.typedData<T>(0);
    T* out = warped.typedData<T>(0);
    // Channels lie one after another in the block: for a 100 x 50 plane, channel 2 starts at voxel
    // 10000.
    for (std::uint64_t c = 0; c < info.numChannels; ++c)
      transform->transformImage2D<T>(in + c * planeVoxels, info.width, info.height, out + c * planeVoxels, 0, -1, 0,
                                     -1);
  });
  return warped;
}

}  // namespace vorn
