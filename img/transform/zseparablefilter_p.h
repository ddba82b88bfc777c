// The single-precision path of the separable filter's uint8 form: whether a pair of kernels may
// take it, and the margin its sums are tested against (zseparablefilter.cpp proves the bound).
#pragma once

#include <cstddef>

namespace vorn::detail {

struct SeparableFilterSinglePrecision
{
  bool usable = false;
  // A float sum whose distance to its nearest integer is below margin rounds as the double sum
  // does; the others are recomputed in double.
  float margin = 0.0f;
};

SeparableFilterSinglePrecision separableFilterSinglePrecision(const double* rowKernel, std::size_t rowSize,
                                                              const double* colKernel, std::size_t colSize);

}  // namespace vorn::detail
