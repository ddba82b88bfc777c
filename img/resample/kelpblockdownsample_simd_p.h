// The row kernels of block downsampling by blocks two voxels wide, for each instruction set. Each
// namespace is defined by its own unit, built with that instruction set's flags only; the block
// reduction chooses among them at run time by the arithmetic kernels' level. Includes nothing that
// has inline code.
#pragma once

#include <cstdint>

// Voxel types with vector block kernels; sums of their blocks are made in int32.
#define VORN_FOR_EACH_BLOCK_KERNEL_TYPE(X) X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t)

#define VORN_BLOCK_KERNEL_DECLARE_(T)                                                                                  \
  /* acc[j] = (start ? 0 : acc[j]) + row[2j] + row[2j + 1], j < n. */                                                  \
  void pairSums(const T* row, std::uint64_t n, bool start, std::int32_t* acc);                                         \
  /* acc[j] = the largest (smallest) of row[2j], row[2j + 1] and, unless start, acc[j]. */                             \
  void pairMaxima(const T* row, std::uint64_t n, bool start, T* acc);                                                  \
  void pairMinima(const T* row, std::uint64_t n, bool start, T* acc);                                                  \
  /* out[j] = sums[j] / d truncated toward zero, as (|sums[j]| x multiplier) >> shift with the sign of */              \
  /* sums[j]: exact for |sums[j]| below 2^bits when shift = bits + ceil(log2 d) and multiplier = */                    \
  /* ceil(2^shift / d) is below 2^32. */                                                                               \
  void divideSums(const std::int32_t* sums, std::uint64_t n, std::uint32_t multiplier, unsigned shift, T* out);

namespace vorn::simd {
namespace vector16 {
VORN_FOR_EACH_BLOCK_KERNEL_TYPE(VORN_BLOCK_KERNEL_DECLARE_)
}
namespace avx2 {
VORN_FOR_EACH_BLOCK_KERNEL_TYPE(VORN_BLOCK_KERNEL_DECLARE_)
}
}  // namespace vorn::simd

#undef VORN_BLOCK_KERNEL_DECLARE_
