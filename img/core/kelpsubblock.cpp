#include "img/core/kelpsubblock.h"

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

namespace {

// The region of a tile sub-block: its extents become unsigned sizes, so an open end (-1) or a start at
// or beyond the end would wrap to a huge piece.
const KelpRegion& boundedRegion(const KelpSource& source)
{
  const KelpRegion& r = source.region;
  if (r.isInvalid() || r.end.x < 0 || r.end.y < 0 || r.end.z < 0)
    throw ZException(
      fmt::format("KelpTileSubBlock: region {} must be valid and bounded in x, y and z", r));
  return r;
}

std::uint64_t extent(std::int64_t start, std::int64_t end)
{
  return static_cast<std::uint64_t>(end - start);
}

}  // namespace

KelpSubBlock::KelpSubBlock(std::int64_t t_, std::int64_t x_, std::int64_t y_, std::int64_t z_,
                           std::uint64_t width_, std::uint64_t height_, std::uint64_t depth_,
                           std::uint64_t xRatio_, std::uint64_t yRatio_, std::uint64_t zRatio_)
  : t(t_), x(x_), y(y_), z(z_), width(width_), height(height_), depth(depth_), xRatio(xRatio_),
    yRatio(yRatio_), zRatio(zRatio_)
{
}

KelpSubBlock::~KelpSubBlock() = default;

KelpTileSubBlock::KelpTileSubBlock(KelpSource source_, std::uint64_t xRatio_, std::uint64_t yRatio_,
                                   std::uint64_t zRatio_, ImgMergeMode downsampleCombineMode)
  : KelpSubBlock(boundedRegion(source_).start.t, source_.region.start.x, source_.region.start.y,
                 source_.region.start.z, extent(source_.region.start.x, source_.region.end.x),
                 extent(source_.region.start.y, source_.region.end.y),
                 extent(source_.region.start.z, source_.region.end.z), xRatio_, yRatio_, zRatio_),
    source(std::move(source_)), m_xRatio(xRatio_), m_yRatio(yRatio_), m_zRatio(zRatio_),
    m_downsampleCombineMode(downsampleCombineMode)
{
  VORN_CHECK(m_xRatio > 0);
  VORN_CHECK(m_yRatio > 0);
  VORN_CHECK(m_zRatio > 0);
}

KelpTileSubBlock::~KelpTileSubBlock() = default;

}  // namespace vorn
