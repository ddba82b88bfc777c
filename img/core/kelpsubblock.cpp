#include "img/core/kelpsubblock.h"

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

}  // namespace vorn
