// A slice provider that reads each plane of an image source from its files when asked for it and,
// with a table of per-section 2-D transforms attached, warps every channel of the plane through
// the transform of its section. No voxel data is kept between calls.
#pragma once

#include <cstdint>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpsource.h"
#include "img/io/kelpprovider.h"
#include "img/transform/zimagetransform.h"

namespace vorn {

class ZCachedImg : public KelpSliceProvider
{
public:
  // Reads the info of the source's scene through the calling thread's registry (its ZException
  // passes through). The source's region must be the default (a failed check otherwise: "region is
  // not supported yet").
  explicit ZCachedImg(KelpSource source);
  ~ZCachedImg() override;

  KelpInfo imgInfo() const override;
  // Plane z of time point t with every channel, read through the calling thread's registry; with
  // a table, every channel warped through the transform of key z over the whole plane (a z without
  // an entry throws std::out_of_range). Safe to call from several threads at once.
  Kelp slice(std::uint64_t z, std::uint64_t t) const override;
  // Plane z of channel c at time point 0, warped like slice.
  Kelp channelSlice(std::uint64_t z, std::uint64_t c) const;

  // Attaches the table of 2-D transforms by section index, or detaches it (null). The owner keeps
  // the table and its transforms alive and unchanged while reads run.
  void setTransforms(const ZImageTransformMap* transforms) noexcept { m_transforms = transforms; }
  const ZImageTransformMap* transforms() const noexcept { return m_transforms; }

private:
  Kelp read(const KelpRegion& region, std::uint64_t z) const;

  KelpInfo m_info;
  KelpSource m_imgSource;
  const ZImageTransformMap* m_transforms = nullptr;
};

}  // namespace vorn
