// The FFT forms of the cross-correlation toolbox: the full convolution and the full NCC map.
#include <utility>

#include "img/core/zexception.h"
#include "img/match/zcrosscorrelation.h"
#include "img/match/zcrosscorrelation_p.h"
#include "img/transform/zfft.h"

namespace vorn {

namespace {

struct PaddedSizes
{
  std::size_t nx, ny, nz;
};

PaddedSizes paddedSizes(const KelpInfo& fixed, const KelpInfo& moving)
{
  const detail::MapBox map = detail::fullMapBox(fixed, moving);
  return {nextFftSize(map.x1), nextFftSize(map.y1), nextFftSize(map.z1)};
}

// Bytes of one half-spectrum of the padded sizes.
unsigned __int128 spectrumBytes(const PaddedSizes& n)
{
  return static_cast<unsigned __int128>(n.nx / 2 + 1) * n.ny * n.nz * sizeof(ZComplexImg::Complex);
}

unsigned __int128 mapBytes(const KelpInfo& fixed, const KelpInfo& moving)
{
  const detail::MapBox map = detail::fullMapBox(fixed, moving);
  return static_cast<unsigned __int128>(map.x1) * map.y1 * map.z1 * sizeof(double);
}

// The convolution of the checked images: both spectra, their product in the fixed one's block,
// the inverse cropped to the map.
Kelp convolve(const Kelp& fixedImg, const Kelp& movingImg, const ZFftOptions& options)
{
  const PaddedSizes n = paddedSizes(fixedImg.info(), movingImg.info());
  const detail::MapBox map = detail::fullMapBox(fixedImg.info(), movingImg.info());
  ZComplexImg product = fft(fixedImg, n.nx, n.ny, n.nz, options);
  {
    ZComplexImg moving = fft(movingImg, n.nx, n.ny, n.nz, options);
    product.multiply(moving);
  }
  return ifft(product, n.nx, map.x1, map.y1, map.z1, options);
}

}  // namespace

Kelp xCorrFFT(const Kelp& fixedImg, const Kelp& movingImg, const ZFftOptions& options)
{
  checkXCorrInput(fixedImg, movingImg, QStringLiteral("xCorrFFT"));
  const KelpInfo& f = fixedImg.info();
  const KelpInfo& m = movingImg.info();
  const PaddedSizes n = paddedSizes(f, m);
  detail::checkMapMemory("xCorrFFT", f, m, 2 * spectrumBytes(n) + mapBytes(f, m));
  return convolve(fixedImg, movingImg, options);
}

void normXCorr(Kelp& fixedImg, Kelp& movingImg, Kelp& nccImg, Kelp& numOverlapVoxelsImg, const ZFftOptions& options)
{
  checkXCorrInput(fixedImg, movingImg, QStringLiteral("normXCorr"));
  const KelpInfo f = fixedImg.info();
  const KelpInfo m = movingImg.info();
  const PaddedSizes n = paddedSizes(f, m);
  const unsigned __int128 spectrum = spectrumBytes(n), map = mapBytes(f, m);
  const unsigned __int128 reflected = static_cast<unsigned __int128>(m.width) * m.height * m.depth * m.bytesPerVoxel;
  // The largest of: both spectra with the reflected copy, the product spectrum with the map it is
  // transformed into, the map with the prefix sums, and the two result maps.
  unsigned __int128 peak = 2 * spectrum + reflected;
  peak = std::max(peak, spectrum + map);
  peak = std::max(peak, map + detail::prefixSumBytes(f, m));
  peak = std::max(peak, 2 * map);
  detail::checkMapMemory("normXCorr", f, m, peak);

  // The convolution with the point reflection of the moving image is the correlation: at map index
  // k it holds the sum X of the offset k - (M - 1).
  Kelp ncc;
  {
    Kelp reflectedMoving(movingImg);
    reflectedMoving.reverseAll();
    ncc = convolve(fixedImg, reflectedMoving, options);
  }
  detail::finishMaps(fixedImg, movingImg, detail::fullMapBox(f, m), std::move(ncc), nccImg, numOverlapVoxelsImg);
}

}  // namespace vorn
