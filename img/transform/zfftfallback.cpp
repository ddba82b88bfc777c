// The FFT's fallback engine on Eigen's FFT module (its own kissfft back end, double precision):
// its 1-D transforms as the line kernel of the passes. An Eigen FFT object caches plans without a
// lock, so each kernel (one per chunk of lines) has its own.
#include <algorithm>
#include <memory>

#include <unsupported/Eigen/FFT>

#include "img/transform/zfft_p.h"

namespace vorn::detail {

namespace {

using EigenFft = Eigen::FFT<double>;

class EigenLineKernel
{
public:
  EigenLineKernel(std::size_t nx, std::size_t maxLength)
    : m_reals(static_cast<double*>(alignedAllocate(nx * sizeof(double))))
    , m_coefficients(static_cast<FftComplex*>(alignedAllocate(maxLength * sizeof(FftComplex))))
    , m_line(static_cast<FftComplex*>(alignedAllocate(maxLength * sizeof(FftComplex))))
  {
    m_fft.SetFlag(EigenFft::HalfSpectrum);  // reals to the n / 2 + 1 coefficients and back
    m_fft.SetFlag(EigenFft::Unscaled);      // the inverse is scaled once, by the caller
  }

  double* reals() { return m_reals.get(); }
  FftComplex* coefficients() { return m_coefficients.get(); }

  // n > 1 throughout: kissfft's plan of length 1 would index an empty scratch array.
  void forwardReal(std::size_t n) { m_fft.fwd(m_coefficients.get(), m_reals.get(), index(n)); }
  void inverseReal(std::size_t n) { m_fft.inv(m_reals.get(), m_coefficients.get(), index(n)); }
  // kissfft transforms out of place only.
  void forward(FftComplex* line, std::size_t n)
  {
    m_fft.fwd(m_line.get(), line, index(n));
    std::copy_n(m_line.get(), n, line);
  }
  void inverse(FftComplex* line, std::size_t n)
  {
    m_fft.inv(m_line.get(), line, index(n));
    std::copy_n(m_line.get(), n, line);
  }

private:
  static EigenFft::Index index(std::size_t n) { return static_cast<EigenFft::Index>(n); }

  EigenFft m_fft;
  std::unique_ptr<double[], AlignedDeleter> m_reals;
  std::unique_ptr<FftComplex[], AlignedDeleter> m_coefficients;
  std::unique_ptr<FftComplex[], AlignedDeleter> m_line;
};

}  // namespace

void eigenForwardInPlace(double* data, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t usedHeight,
                         std::size_t usedDepth, unsigned threads)
{
  const FftPasses passes(nx, ny, nz, threads);
  const std::size_t longest = std::max({passes.w, ny, nz});
  passes.forward([&] { return EigenLineKernel(nx, longest); }, data, usedHeight, usedDepth);
}

void eigenInverse(const FftComplex* spectrum, std::size_t nx, std::size_t ny, std::size_t nz, double* out,
                  std::size_t outWidth, std::size_t outHeight, std::size_t outDepth, double scale, unsigned threads)
{
  const FftPasses passes(nx, ny, nz, threads);
  const std::size_t longest = std::max({passes.w, ny, nz});
  // The line passes write a scratch volume, so the spectrum stays unchanged.
  std::unique_ptr<FftComplex[], AlignedDeleter> scratch;
  if (ny > 1 || nz > 1)
    scratch.reset(static_cast<FftComplex*>(alignedAllocate(passes.w * ny * nz * sizeof(FftComplex))));
  passes.inverse([&] { return EigenLineKernel(nx, longest); }, spectrum, scratch.get(), out, outWidth, outHeight,
                 outDepth, scale);
}

}  // namespace vorn::detail
