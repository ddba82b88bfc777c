// The forms of the toolbox that take their FFT settings from the process-wide flags. Apart from the
// other forms on purpose: a binary that calls only the forms with explicit options links no flag,
// so a second module in a process that already registered the flags can use them.
#include "img/match/zcrosscorrelation.h"
#include "img/transform/zfft.h"

namespace vorn {

Kelp xCorrFFT(const Kelp& fixedImg, const Kelp& movingImg)
{
  return xCorrFFT(fixedImg, movingImg, fftOptionsFromFlags());
}

void normXCorr(Kelp& fixedImg, Kelp& movingImg, Kelp& nccImg, Kelp& numOverlapVoxelsImg)
{
  normXCorr(fixedImg, movingImg, nccImg, numOverlapVoxelsImg, fftOptionsFromFlags());
}

}  // namespace vorn
