// The per-instruction-set kernels of saturateAdd, saturateSub, saturateSubScalar and saturateMul. Each
// namespace is defined by its own unit, built with that instruction set's flags only; the
// entries in zsaturateoperation.cpp choose among them at run time. Includes nothing that has
// inline code, so no instruction-set flags leak into code shared with other units.
#pragma once

#include <cstddef>
#include <cstdint>

// The element types that have packed saturating add and subtract instructions (and whose
// products fit the 16- and 32-bit lanes of the packed multiplies).
#define VORN_FOR_EACH_SATURATING_KERNEL_TYPE(X) X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t)

#define VORN_SIMD_KERNEL_DECLARE_(T)                                   \
  void saturateAdd(const T* x, const T* y, std::size_t n, T* res);     \
  void saturateSub(const T* x, const T* y, std::size_t n, T* res);     \
  void saturateSubScalar(const T* x, T value, std::size_t n, T* res); \
  void saturateMul(const T* x, const T* y, std::size_t n, T* res);

namespace vorn::simd {
namespace vector16 {
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SIMD_KERNEL_DECLARE_)
}
namespace avx2 {
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SIMD_KERNEL_DECLARE_)
}
namespace avx512 {
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SIMD_KERNEL_DECLARE_)
}
}  // namespace vorn::simd

#undef VORN_SIMD_KERNEL_DECLARE_
