// The kernel table of the separable filter and the instruction-set units that fill it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::simd {

// Row pass over a padded line, column pass over one row pointer per tap into doubles, both in one
// sweep into uint8 (saturateCast's rule), and the widening of a uint8 line; see
// zseparablefilter_isa_p.h.
struct SeparableFilterKernels
{
  void (*rowPass)(const double* line, std::size_t width, const double* kernel, std::size_t n, bool fourLanes,
                  double* out);
  void (*columnPass)(const double* const* rows, std::size_t width, const double* kernel, std::size_t n, double* out);
  // The left-to-right row pass of line into rows[colSize - 1], then the column pass into bytes.
  void (*rowAndColumnPassToBytes)(const double* line, std::size_t width, const double* rowKernel, std::size_t rowSize,
                                  double* const* rows, const double* colKernel, std::size_t colSize, std::uint8_t* out);
  void (*toDouble)(const std::uint8_t* in, std::size_t n, double* out);
  // The uint8 form's single-precision path: the widening of a line to floats, the left-to-right
  // row pass, and both passes in one sweep into bytes, each stored as its sum's nearest integer
  // saturated; the columns whose sum lies within less than 0.5 - margin of a rounding boundary k +
  // 0.5 are written to unsure (room for width), their count returned, for the caller to recompute.
  void (*toFloat)(const std::uint8_t* in, std::size_t n, float* out);
  void (*floatRowPass)(const float* line, std::size_t width, const float* kernel, std::size_t n, float* out);
  std::size_t (*floatRowAndColumnPassToBytes)(const float* line, std::size_t width, const float* rowKernel,
                                              std::size_t rowSize, float* const* rows, const float* colKernel,
                                              std::size_t colSize, float margin, std::uint8_t* out,
                                              std::uint32_t* unsure);
};

namespace vector16 {
extern const SeparableFilterKernels separableFilterKernels;
}
namespace avx2 {
extern const SeparableFilterKernels separableFilterKernels;
}
namespace avx512 {
extern const SeparableFilterKernels separableFilterKernels;
}

}  // namespace vorn::simd
