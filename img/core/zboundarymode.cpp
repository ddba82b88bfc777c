#include "img/core/zboundarymode.h"

namespace vorn {

namespace {

// -a - 1 for negative a, without the overflow of negating INT64_MIN.
std::uint64_t reflectedNegative(std::int64_t a) noexcept
{
  return static_cast<std::uint64_t>(~a);
}

}  // namespace

void applyBoundaryMode(std::int64_t* indices, const std::uint64_t* sizes, std::uint64_t count,
                       BoundaryMode mode) noexcept
{
  switch (mode) {
    case BoundaryMode::Mirror:
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t n = sizes[i];
        const std::int64_t a = indices[i];
        const std::uint64_t u = a < 0 ? reflectedNegative(a) : static_cast<std::uint64_t>(a);
        const std::uint64_t q = u / n;
        const std::uint64_t r = u % n;
        indices[i] = static_cast<std::int64_t>(q % 2 == 0 ? r : n - 1 - r);
      }
      return;
    case BoundaryMode::Clamp:
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t n = sizes[i];
        if (indices[i] < 0)
          indices[i] = 0;
        else if (static_cast<std::uint64_t>(indices[i]) > n - 1)
          indices[i] = static_cast<std::int64_t>(n - 1);
      }
      return;
    case BoundaryMode::Wrap:
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t n = sizes[i];
        const std::int64_t a = indices[i];
        // For negative a, a + n * ((-a - 1) / n + 1) equals n - 1 - ((-a - 1) mod n).
        indices[i] = a < 0 ? static_cast<std::int64_t>(n - 1 - reflectedNegative(a) % n)
                           : static_cast<std::int64_t>(static_cast<std::uint64_t>(a) % n);
      }
      return;
    case BoundaryMode::Constant:
      return;
  }
}

}  // namespace vorn
