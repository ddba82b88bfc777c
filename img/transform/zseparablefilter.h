// Separable 2-D filtering of a plane padded with a constant: a row kernel along x, then a column
// kernel along y, for planes of doubles and of uint8; and normalised 1-D Gaussian kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

// `size` taps g[i] = exp(-(i - c)^2 / (2 sigma^2)) with c = (size - 1) / 2, divided by their sum
// (accumulated in index order). sigma is in samples and positive. When sizeOut is not null, size
// is stored there. size 0 gives an empty vector; a negative size throws std::length_error.
std::vector<double> gaussianKernel1D(double sigma, std::int64_t size, std::int64_t* sizeOut = nullptr);

// Filters the plane src (width x height, x fastest, row stride width) into dst:
//   dst(x, y) = sum_j colKernel[j] * sum_i rowKernel[i] * P(x + i - rowKernelSize / 2, y + j - colKernelSize / 2)
// with P the plane extended by fillValue, the kernels applied as correlations (never flipped), the
// inner sums over each row first. The row sums of a kernel of 4 or more taps are formed in four
// lanes (lane k mod 4 collects tap k of the first 4 * floor(n / 4) taps, combined as
// (lane 0 + lane 2) + (lane 1 + lane 3), the remaining taps summed apart and added last); every
// other sum runs left to right. Every vector path gives the same bits, and so do the serial and
// the parallel run (rows on oneTBB when useMultithreading is set). dst may be src. A width or
// height of 0 writes nothing; a kernel size of 0 throws ZException and writes nothing. Scratch
// memory: about 32 KiB per thread, and in place a copy of the rows of each band in flight and of
// the rows around every band (serial runs walk the same bands one after the other).
void separableFilter2D(const double* src, std::size_t width, std::size_t height, const double* rowKernel,
                       std::size_t rowKernelSize, const double* colKernel, std::size_t colKernelSize, double* dst,
                       double fillValue, bool useMultithreading);
// The uint8 form: the bytes are those of the sums formed in double from the voxels and stored with
// saturateCast (rounded half away from zero, clamped to 0 .. 255); the row sums always run left to
// right. Kernels of bounded weights are summed in single precision, with a proven bound on the
// difference to the double sums, and the few voxels whose sum lies within it of a rounding
// boundary are recomputed in double, so the bytes are the same.
void separableFilter2D(const std::uint8_t* src, std::size_t width, std::size_t height, const double* rowKernel,
                       std::size_t rowKernelSize, const double* colKernel, std::size_t colKernelSize, std::uint8_t* dst,
                       std::uint8_t fillValue, bool useMultithreading);

}  // namespace vorn
