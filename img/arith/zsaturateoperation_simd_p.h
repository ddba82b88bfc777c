// The per-instruction-set kernels of saturateAdd, saturateSub, saturateSubScalar and saturateMul, and
// of the row kernels (16-byte and AVX2 paths; the AVX-512 level takes the AVX2 ones). Each
// namespace is defined by its own units, built with that instruction set's flags only; the
// entries in zsaturateoperation.cpp choose among them at run time. Includes nothing that has
// inline code, so no instruction-set flags leak into code shared with other units.
#pragma once

#include <cstddef>
#include <cstdint>

// The element types that have packed saturating add and subtract instructions (and whose
// products fit the 16- and 32-bit lanes of the packed multiplies).
#define VORN_FOR_EACH_SATURATING_KERNEL_TYPE(X) X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t)

#define VORN_SIMD_KERNEL_DECLARE_(T)                                                                                   \
  void saturateAdd(const T* x, const T* y, std::size_t n, T* res);                                                     \
  void saturateSub(const T* x, const T* y, std::size_t n, T* res);                                                     \
  void saturateSubScalar(const T* x, T value, std::size_t n, T* res);                                                  \
  void saturateMul(const T* x, const T* y, std::size_t n, T* res);

// The element types of the row kernels (conversions from double, scaling, maxima); the 64-bit
// integers take the element loops.
#define VORN_FOR_EACH_ROW_KERNEL_TYPE(X)                                                                               \
  X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t) X(std::uint32_t) X(std::int32_t) X(float) X(double)

#define VORN_ROW_KERNEL_DECLARE_(T)                                                                                    \
  void saturateRow(const double* values, std::size_t n, T* out);                                                       \
  void scaleRow(const T* in, double factor, bool divide, std::size_t n, T* out);                                       \
  void foldMaxRow(T* acc, const T* in, std::size_t n);                                                                 \
  void pasteMaxRow(T* dst, const T* src, std::size_t n);

namespace vorn::simd {
namespace vector16 {
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SIMD_KERNEL_DECLARE_)
VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_ROW_KERNEL_DECLARE_)
}  // namespace vector16
namespace avx2 {
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SIMD_KERNEL_DECLARE_)
VORN_FOR_EACH_ROW_KERNEL_TYPE(VORN_ROW_KERNEL_DECLARE_)
}  // namespace avx2
namespace avx512 {
VORN_FOR_EACH_SATURATING_KERNEL_TYPE(VORN_SIMD_KERNEL_DECLARE_)
}
}  // namespace vorn::simd

#undef VORN_SIMD_KERNEL_DECLARE_
#undef VORN_ROW_KERNEL_DECLARE_
