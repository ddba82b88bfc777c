/*
 * Stores where a piece lies and derives single planes from the virtual read() by cropping, so a
 * sub-block need only implement read and readInfo.
 */
#include "img/core/kelpsubblock.h"

#include "img/core/kelp.h"
#include "img/core/kelpregion.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn {

KelpSubBlock::KelpSubBlock(std::int64_t t_, std::int64_t x_, std::int64_t y_, std::int64_t z_, std::uint64_t width_,
                           std::uint64_t height_, std::uint64_t depth_, std::uint64_t xRatio_, std::uint64_t yRatio_,
                           std::uint64_t zRatio_)
  : t(t_)
  , x(x_)
  , y(y_)
  , z(z_)
  , width(width_)
  , height(height_)
  , depth(depth_)
  , xRatio(xRatio_)
  , yRatio(yRatio_)
  , zRatio(zRatio_)
{
}

KelpSubBlock::~KelpSubBlock() = default;

// The parameters z and t hide the members of the same name: they count within what read returns,
// not in the source image.
std::shared_ptr<Kelp> KelpSubBlock::readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t,
                                              std::uint64_t numChannels) const
{
  const std::shared_ptr<Kelp> piece = read();
  const auto at = [](std::uint64_t k) { return static_cast<std::int64_t>(k); };
  // The end is exclusive, and -1 leaves x and y whole: z = 3 crops planes 3 to 4.
  return std::make_shared<Kelp>(
    piece->crop(KelpRegion(ZVoxelCoordinate(0, 0, at(z), at(c), at(t)),
                           ZVoxelCoordinate(-1, -1, at(z) + 1, at(c) + at(numChannels), at(t) + 1))));
}

}  // namespace vorn
