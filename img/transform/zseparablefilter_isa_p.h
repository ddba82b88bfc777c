// Row and column kernels of the separable filter, included by each instruction-set unit inside its
// own namespace vorn::simd::<isa> after <immintrin.h>, over the lanes of img/core/zdoublelanes_isa_p.h.
// Deliberately without include guard: every unit compiles its own copy with its own flags. The
// loops run across output columns, sixteen at a time in registers (eight for the four-lane row
// sums), each column's sum formed in the same order on every width, so all units give the same
// bits (the build has no fused multiply-add). Bytes are widened sixteen at a time by the lanes'
// loadAs16, and sums stored as bytes by their storeRoundedBytes16 (saturateCast's rule).

namespace {

#include "img/core/zdoublelanes_isa_p.h"

constexpr std::size_t kColumns = 8;

// out[x] = sum_k kernel[k] * line[x + k] for x < width. With fourLanes (n >= 4) the sum is
// ((lane 0 + lane 2) + (lane 1 + lane 3)) + rest, else left to right; sums start with their
// first term.
// N, when not 0, is the tap count n known when compiling (the loops over the taps unroll and the
// kernel stays in registers); the sums are the same.
template <std::size_t B, std::size_t N = 0>
[[gnu::always_inline]] inline void rowBlock(const double* __restrict in, const double* __restrict kernel, std::size_t n,
                                            bool fourLanes, double* __restrict o)
{
  if (fourLanes) {
    double l0[B], l1[B], l2[B], l3[B];
    for (std::size_t i = 0; i < B; ++i) {
      l0[i] = kernel[0] * in[i];
      l1[i] = kernel[1] * in[i + 1];
      l2[i] = kernel[2] * in[i + 2];
      l3[i] = kernel[3] * in[i + 3];
    }
    const std::size_t full = n / 4 * 4;
    for (std::size_t k = 4; k < full; k += 4)
      for (std::size_t i = 0; i < B; ++i) {
        l0[i] += kernel[k] * in[i + k];
        l1[i] += kernel[k + 1] * in[i + k + 1];
        l2[i] += kernel[k + 2] * in[i + k + 2];
        l3[i] += kernel[k + 3] * in[i + k + 3];
      }
    double sum[B];
    for (std::size_t i = 0; i < B; ++i)
      sum[i] = (l0[i] + l2[i]) + (l1[i] + l3[i]);
    if (full < n) {
      double rest[B];
      for (std::size_t i = 0; i < B; ++i)
        rest[i] = kernel[full] * in[i + full];
      for (std::size_t k = full + 1; k < n; ++k)
        for (std::size_t i = 0; i < B; ++i)
          rest[i] += kernel[k] * in[i + k];
      for (std::size_t i = 0; i < B; ++i)
        sum[i] += rest[i];
    }
    for (std::size_t i = 0; i < B; ++i)
      o[i] = sum[i];
  } else {
    const std::size_t taps = N ? N : n;
    double sum[B];
    for (std::size_t i = 0; i < B; ++i)
      sum[i] = kernel[0] * in[i];
    for (std::size_t k = 1; k < taps; ++k)
      for (std::size_t i = 0; i < B; ++i)
        sum[i] += kernel[k] * in[i + k];
    for (std::size_t i = 0; i < B; ++i)
      o[i] = sum[i];
  }
}

template <std::size_t N>
void rowPassOf(const double* line, std::size_t width, const double* kernel, std::size_t n, bool fourLanes, double* out)
{
  std::size_t x = 0;
  for (; x + kColumns <= width; x += kColumns)
    rowBlock<kColumns, N>(line + x, kernel, n, fourLanes, out + x);
  for (; x < width; ++x)
    rowBlock<1, N>(line + x, kernel, n, fourLanes, out + x);
}

// Registers of lanes per 16 columns, the step of the left-to-right passes below.
constexpr u64 kVectors = 16 / kLanes;

// The left-to-right row sums of rowBlock for the 16 columns from in, in registers.
template <std::size_t N>
[[gnu::always_inline]] inline void rowSums16(const double* __restrict in, const double* __restrict kernel,
                                             std::size_t n, Vd* s)
{
  const Vd k0 = vset(kernel[0]);
#pragma GCC unroll 16
  for (u64 j = 0; j < kVectors; ++j)
    s[j] = vmul(k0, vload(in + j * kLanes));
  for (std::size_t k = 1; k < (N ? N : n); ++k) {
    const Vd kk = vset(kernel[k]);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      s[j] = vadd(s[j], vmul(kk, vload(in + k + j * kLanes)));
  }
}

template <std::size_t N>
void plainRowPassOf(const double* __restrict line, std::size_t width, const double* __restrict kernel, std::size_t n,
                    double* __restrict out)
{
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    Vd s[kVectors];
    rowSums16<N>(line + x, kernel, n, s);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      vstore(out + x + j * kLanes, s[j]);
  }
  for (; x < width; ++x)
    rowBlock<1, N>(line + x, kernel, n, false, out + x);
}

void rowPass(const double* line, std::size_t width, const double* kernel, std::size_t n, bool fourLanes, double* out)
{
  if (fourLanes)
    rowPassOf<0>(line, width, kernel, n, fourLanes, out);
  else if (n == 3)
    plainRowPassOf<3>(line, width, kernel, n, out);
  else
    plainRowPassOf<0>(line, width, kernel, n, out);
}

// out[x] = sum_k kernel[k] * rows[k][x], left to right from the first term.
template <std::size_t B, std::size_t N = 0>
[[gnu::always_inline]] inline void columnBlock(const double* const* rows, std::size_t x,
                                               const double* __restrict kernel, std::size_t n, double* __restrict o)
{
  double sum[B];
  for (std::size_t i = 0; i < B; ++i)
    sum[i] = kernel[0] * rows[0][x + i];
  for (std::size_t k = 1; k < (N ? N : n); ++k)
    for (std::size_t i = 0; i < B; ++i)
      sum[i] += kernel[k] * rows[k][x + i];
  for (std::size_t i = 0; i < B; ++i)
    o[i] = sum[i];
}

// The sums of columnBlock for the 16 columns from x, in registers.
template <std::size_t N>
[[gnu::always_inline]] inline void columnSums16(const double* const* rows, std::size_t x,
                                                const double* __restrict kernel, std::size_t n, Vd* s)
{
  const Vd k0 = vset(kernel[0]);
#pragma GCC unroll 16
  for (u64 j = 0; j < kVectors; ++j)
    s[j] = vmul(k0, vload(rows[0] + x + j * kLanes));
  for (std::size_t k = 1; k < (N ? N : n); ++k) {
    const Vd kk = vset(kernel[k]);
    const double* row = rows[k] + x;
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      s[j] = vadd(s[j], vmul(kk, vload(row + j * kLanes)));
  }
}

template <std::size_t N>
void columnPassOf(const double* const* rows, std::size_t width, const double* kernel, std::size_t n, double* out)
{
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    Vd s[kVectors];
    columnSums16<N>(rows, x, kernel, n, s);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      vstore(out + x + j * kLanes, s[j]);
  }
  for (; x < width; ++x)
    columnBlock<1, N>(rows, x, kernel, n, out + x);
}

void columnPass(const double* const* rows, std::size_t width, const double* kernel, std::size_t n, double* out)
{
  if (n == 3)
    columnPassOf<3>(rows, width, kernel, n, out);
  else
    columnPassOf<0>(rows, width, kernel, n, out);
}

// The uint8 store rule of saturateCast on a sum, for the last columns: NaN and values at or below 0
// give 0, 255 and above give 255, and the clamped value rounds half away from zero on its exact
// fraction (value minus its truncation), as the lanes' storeAs does.
inline std::uint8_t storedByte(double v)
{
  const double positive = __builtin_isgreater(v, 0.0) ? v : 0.0;
  const double c = __builtin_isless(positive, 255.0) ? positive : 255.0;
  const std::int32_t t = static_cast<std::int32_t>(c);
  return static_cast<std::uint8_t>(t + (__builtin_isgreaterequal(c - static_cast<double>(t), 0.5) ? 1 : 0));
}

// The left-to-right row pass of a line into rows[colSize - 1] and the column pass of rows into
// bytes in one sweep: each block's row sums are the last column term straight from registers.
template <std::size_t NR, std::size_t NC>
void rowAndColumnPassToBytesOf(const double* __restrict line, std::size_t width, const double* rowKernel,
                               std::size_t rowSize, double* const* rows, const double* colKernel, std::size_t colSize,
                               std::uint8_t* out)
{
  const std::size_t colTaps = NC ? NC : colSize;
  double* const newest = rows[colTaps - 1];
  const Vd last = vset(colKernel[colTaps - 1]);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    Vd h[kVectors], s[kVectors];
    rowSums16<NR>(line + x, rowKernel, rowSize, h);
#pragma GCC unroll 16
    for (u64 j = 0; j < kVectors; ++j)
      vstore(newest + x + j * kLanes, h[j]);
    if (colTaps == 1) {
#pragma GCC unroll 16
      for (u64 j = 0; j < kVectors; ++j)
        s[j] = vmul(last, h[j]);
    } else {
      columnSums16<NC ? NC - 1 : 0>(rows, x, colKernel, colTaps - 1, s);
#pragma GCC unroll 16
      for (u64 j = 0; j < kVectors; ++j)
        s[j] = vadd(s[j], vmul(last, h[j]));
    }
    storeRoundedBytes16(out + x, s);
  }
  for (; x < width; ++x) {
    rowBlock<1, NR>(line + x, rowKernel, rowSize, false, newest + x);
    double sum;
    columnBlock<1, NC>(rows, x, colKernel, colSize, &sum);
    out[x] = storedByte(sum);
  }
}

void rowAndColumnPassToBytes(const double* line, std::size_t width, const double* rowKernel, std::size_t rowSize,
                             double* const* rows, const double* colKernel, std::size_t colSize, std::uint8_t* out)
{
  if (rowSize == 3 && colSize == 3)
    rowAndColumnPassToBytesOf<3, 3>(line, width, rowKernel, rowSize, rows, colKernel, colSize, out);
  else
    rowAndColumnPassToBytesOf<0, 0>(line, width, rowKernel, rowSize, rows, colKernel, colSize, out);
}

void toDouble(const std::uint8_t* __restrict in, std::size_t n, double* __restrict out)
{
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    loadAs16(in + i, out + i);
  for (; i < n; ++i)
    out[i] = static_cast<double>(in[i]);
}

}  // namespace

extern const SeparableFilterKernels separableFilterKernels = {&rowPass, &columnPass, &rowAndColumnPassToBytes,
                                                              &toDouble};
