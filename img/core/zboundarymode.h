// Mapping of indices outside an image back inside it, per boundary mode.
#pragma once

#include <cstdint>

#include "img/core/kelpenums.h"

namespace vorn {

// The per-axis maps below take any int64 index and a size n >= 1 and return an index in
// 0..n-1; an index already inside maps to itself. They cannot overflow.

// Reflection with the edge voxel repeated (period 2n): -1 -> 0, -2 -> 1, n -> n - 1.
inline std::int64_t mirrorIndex(std::int64_t a, std::uint64_t n) noexcept
{
  // ~a is -a - 1 for negative a, without the overflow of negating INT64_MIN.
  const std::uint64_t u = a < 0 ? static_cast<std::uint64_t>(~a) : static_cast<std::uint64_t>(a);
  const std::uint64_t q = u / n;
  const std::uint64_t r = u % n;
  return static_cast<std::int64_t>(q % 2 == 0 ? r : n - 1 - r);
}

// The nearest edge index.
inline std::int64_t clampIndex(std::int64_t a, std::uint64_t n) noexcept
{
  if (a < 0)
    return 0;
  if (static_cast<std::uint64_t>(a) > n - 1)
    return static_cast<std::int64_t>(n - 1);
  return a;
}

// Periodic continuation (period n): the representative of a modulo n.
inline std::int64_t wrapIndex(std::int64_t a, std::uint64_t n) noexcept
{
  // For negative a, a + n * ((-a - 1) / n + 1) equals n - 1 - ((-a - 1) mod n).
  return a < 0 ? static_cast<std::int64_t>(n - 1 - static_cast<std::uint64_t>(~a) % n)
               : static_cast<std::int64_t>(static_cast<std::uint64_t>(a) % n);
}

// Maps indices[i] in place into 0..sizes[i]-1 for i < count: Mirror reflects with the edge voxel
// repeated (period 2n), Clamp takes the nearest edge, Wrap continues periodically (period n).
// Constant, and any other value, leaves the indices unchanged (the caller supplies its fill value).
// Every size must be at least 1. No allocation, never throws; safe for any int64 index.
void applyBoundaryMode(std::int64_t* indices, const std::uint64_t* sizes, std::uint64_t count,
                       BoundaryMode mode) noexcept;

}  // namespace vorn
