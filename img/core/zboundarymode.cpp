/*
 * Rewrites the indices in place, each against the size at the same position, choosing the mode
 * once outside the loops.
 */
#include "img/core/zboundarymode.h"

namespace vorn {

void applyBoundaryMode(std::int64_t* indices, const std::uint64_t* sizes, std::uint64_t count,
                       BoundaryMode mode) noexcept
{
  switch (mode) {
    case BoundaryMode::Mirror:
      for (std::uint64_t i = 0; i < count; ++i)
        indices[i] = mirrorIndex(indices[i], sizes[i]);
      return;
    case BoundaryMode::Clamp:
      for (std::uint64_t i = 0; i < count; ++i)
        indices[i] = clampIndex(indices[i], sizes[i]);
      return;
    case BoundaryMode::Wrap:
      for (std::uint64_t i = 0; i < count; ++i)
        indices[i] = wrapIndex(indices[i], sizes[i]);
      return;
    // Indices stay as they are, so those out of range remain recognisable to the caller.
    case BoundaryMode::Constant:
      return;
  }
}

}  // namespace vorn
