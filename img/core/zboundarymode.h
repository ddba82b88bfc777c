// Mapping of indices outside an image back inside it, per boundary mode.
#pragma once

#include <cstdint>

#include "img/core/kelpenums.h"

namespace vorn {

// Maps indices[i] in place into 0..sizes[i]-1 for i < count: Mirror reflects with the edge voxel
// repeated (period 2n), Clamp takes the nearest edge, Wrap continues periodically (period n).
// Constant, and any other value, leaves the indices unchanged (the caller supplies its fill value).
// Every size must be at least 1. No allocation, never throws; safe for any int64 index.
void applyBoundaryMode(std::int64_t* indices, const std::uint64_t* sizes, std::uint64_t count,
                       BoundaryMode mode) noexcept;

}  // namespace vorn
