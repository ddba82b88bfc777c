// The inner loop of the direct correlation sums: a few fixed rows against one moving row for eight
// neighbouring x offsets at once, written once for the baseline and once for AVX2 (chosen at run
// time). Both add, for every lane, one product per x in increasing x: the sums are the sequential
// ones, bit for bit, on every path.
#pragma once

#include <cstddef>

namespace vorn::detail {

// x offsets of one call (lanes) and fixed rows at most.
inline constexpr std::size_t kCorrelationLanes = 8;
inline constexpr std::size_t kCorrelationRows = 5;

// acc[r * kCorrelationLanes + k] += fixed[r][x + k] * moving[x] for x = 0 ... n - 1 in that order,
// k < kCorrelationLanes, r < rows (at most kCorrelationRows); fixed[r] holds n + kCorrelationLanes -
// 1 values.
using CorrelationRowSums = void (*)(const double* moving, std::size_t n, const double* const* fixed, std::size_t rows,
                                    double* acc);

// The kernel of the path in use (img/core/zsimdlevel.h).
CorrelationRowSums correlationRowSums();

}  // namespace vorn::detail

namespace vorn::simd::avx2 {
void correlationRowSums(const double* moving, std::size_t n, const double* const* fixed, std::size_t rows, double* acc);
}  // namespace vorn::simd::avx2
