// The two FFT engines behind fft and ifft. Both work on the half-spectrum layout of ZComplexImg
// (width w = nx / 2 + 1, x fastest); the real volume of the forward transform is stored in the
// same block as rows of 2w doubles, each starting with its nx reals.
#pragma once

#include <complex>
#include <cstddef>

namespace vorn::detail {

// FFTW3, in place, unnormalised, on `threads` threads. Plans are made with FFTW_ESTIMATE (the
// arrays are never written while planning) under one lock that also sets the thread count, and
// kept in a small cache; a plan FFTW cannot make throws ZException naming the sizes.
void fftwForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, unsigned threads);
// Leaves the nx x ny x nz reals in padded rows of 2w doubles; the spectrum is overwritten.
void fftwInverseInPlace(std::complex<double>* data, std::size_t nx, std::size_t ny, std::size_t nz,
                        unsigned threads);

// Eigen's FFT module, one line at a time, lines spread over `threads` threads.
// The longest line it takes (its plans index lengths in int).
inline constexpr std::size_t kEigenFftMaxLength = (std::size_t(1) << 30) - 1;
// Forward in place on the padded layout. Only rows y < usedHeight, z < usedDepth may hold non-zero
// reals; the others are known to be zero and their transforms are skipped.
void eigenForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t usedHeight,
                         std::size_t usedDepth, unsigned threads);
// Inverse of `spectrum` (unchanged) into `out`: outWidth x outHeight x outDepth doubles, dense,
// the corner at the origin of the inverse, each multiplied by scale.
void eigenInverse(const std::complex<double>* spectrum, std::size_t nx, std::size_t ny, std::size_t nz, double* out,
                  std::size_t outWidth, std::size_t outHeight, std::size_t outDepth, double scale, unsigned threads);

}  // namespace vorn::detail
