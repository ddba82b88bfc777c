// fft and ifft on the settings of the process-wide FFT flags. Apart from zfft.cpp on purpose: a
// binary that calls only the forms with explicit options links no flag, so a second module in a
// process that already registered the flags (gflags aborts on a second registration) can use them.
#include "img/runtime/kelpinit.h"
#include "img/transform/zfft.h"

namespace vorn {

ZFftOptions fftOptionsFromFlags()
{
  const FftFlagValues flags = fftFlagValues();
  return {flags.numThreads, flags.useMkl};
}

ZComplexImg fft(const Kelp& img, std::size_t nx, std::size_t ny, std::size_t nz)
{
  return fft(img, nx, ny, nz, fftOptionsFromFlags());
}

Kelp ifft(ZComplexImg& spectrum, std::size_t nx, std::size_t outWidth, std::size_t outHeight, std::size_t outDepth)
{
  return ifft(spectrum, nx, outWidth, outHeight, outDepth, fftOptionsFromFlags());
}

}  // namespace vorn
