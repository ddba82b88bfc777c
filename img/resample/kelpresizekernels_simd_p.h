// The row kernels of the separable resize for each instruction set. Each namespace is defined by its
// own unit, built with that instruction set's flags only; the resize engine chooses among them at run
// time by the arithmetic kernels' level (img/arith/zsaturateoperation.h). Includes nothing that has
// inline code, so no instruction-set flags leak into code shared with other units.
//
// Every kernel gives the values of the scalar nested sums bit for bit: sums start at +0.0 and add
// separate products in tap order; conversions follow storeSum (zsaturate.h).
#pragma once

#include <cstdint>

// Voxel types with vector conversions; the 64-bit integers convert one voxel at a time.
#define VORN_FOR_EACH_RESAMPLE_KERNEL_TYPE(X)                                                                          \
  X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t) X(std::uint32_t) X(std::int32_t) X(float) X(double)

// Voxel types whose x sums have an exact integer path (pairs of 16-bit products).
#define VORN_FOR_EACH_DYADIC_KERNEL_TYPE(X) X(std::uint8_t) X(std::int8_t) X(std::uint16_t) X(std::int16_t)

// The number of source rows one x pass resamples at once (the lanes of an interleaved column).
#define VORN_RESAMPLE_ROWS 4

#define VORN_RESAMPLE_TYPED_DECLARE_(T)                                                                                \
  /* out[4 c + l] = rows[l][c] as double, for c < width and the four rows l. */                                        \
  void interleaveRows(const T* const* rows, std::uint64_t width, double* out);                                         \
  /* out[j] = the sum stored into T, for j < n. */                                                                     \
  void storeRow(const double* values, std::uint64_t n, T* out);                                                        \
  /* out[j] = sum over k < taps of rows[k][j] * weights[k] from +0.0, stored into T, for j < n. */                     \
  void weightedStoreRow(const double* const* rows, const double* weights, std::uint64_t taps, std::uint64_t n, T* out);

#define VORN_RESAMPLE_DYADIC_DECLARE_(T)                                                                               \
  /* The x sums of one source row for an axis of dyadic weights m / 2^K at stride 2, exact in int32: for */            \
  /* j in [j0, j1), out[j] = scale * (sum over p < pairs of the products of the 16-bit weight pair */                  \
  /* pairWeights[p n + j] (tap 2p low, tap 2p + 1 high) with row[first + 2 j + 2 p] and its successor, */              \
  /* plus correction[j]). Voxels are taken as 16-bit signed values, uint16 ones minus 32768. */                        \
  void dyadicPairColumns(const T* row, const std::int32_t* pairWeights, const std::int32_t* correction,                \
                         std::uint64_t pairs, std::uint64_t n, std::int64_t first, std::uint64_t j0, std::uint64_t j1, \
                         double scale, double* out);                                                                   \
  /* The same when every column of [j0, j1) takes the pairs pairWeights[p] (p < pairs) and correction. */              \
  void dyadicUniformColumns(const T* row, const std::int32_t* pairWeights, std::int32_t correction,                    \
                            std::uint64_t pairs, std::int64_t first, std::uint64_t j0, std::uint64_t j1, double scale, \
                            double* out);

#define VORN_RESAMPLE_COMMON_DECLARE_                                                                                  \
  /* out[l][j] = sum over k < window of interleaved[4 indices[j w + k] + l] * weights[j w + k] from +0.0, */           \
  /* for the four rows l and j < n. */                                                                                 \
  void weightedColumns(const double* interleaved, const std::int64_t* indices, const double* weights,                  \
                       std::uint64_t window, std::uint64_t n, double* const* out);                                     \
  /* out[l][j] = interleaved[4 indices[j stride] + l]. */                                                              \
  void pickedColumns(const double* interleaved, const std::int64_t* indices, std::uint64_t stride, std::uint64_t n,    \
                     double* const* out);                                                                              \
  /* out[j] = sum over k < taps of rows[k][j] * weights[k] from +0.0, for j < n. */                                    \
  void weightedRow(const double* const* rows, const double* weights, std::uint64_t taps, std::uint64_t n, double* out);

namespace vorn::simd {
namespace vector16 {
VORN_FOR_EACH_RESAMPLE_KERNEL_TYPE(VORN_RESAMPLE_TYPED_DECLARE_)
VORN_FOR_EACH_DYADIC_KERNEL_TYPE(VORN_RESAMPLE_DYADIC_DECLARE_)
VORN_RESAMPLE_COMMON_DECLARE_
}  // namespace vector16
namespace avx2 {
VORN_FOR_EACH_RESAMPLE_KERNEL_TYPE(VORN_RESAMPLE_TYPED_DECLARE_)
VORN_FOR_EACH_DYADIC_KERNEL_TYPE(VORN_RESAMPLE_DYADIC_DECLARE_)
VORN_RESAMPLE_COMMON_DECLARE_
}  // namespace avx2
}  // namespace vorn::simd

#undef VORN_RESAMPLE_TYPED_DECLARE_
#undef VORN_RESAMPLE_DYADIC_DECLARE_
#undef VORN_RESAMPLE_COMMON_DECLARE_
