// The FFT forms of the cross-correlation toolbox: the full convolution and the full NCC map.
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zparallel.h"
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

// The convolution of the checked images (with the point reflection of the moving one when
// `reflectMoving`): both spectra, at once (a transform of a small map leaves most cores idle
// between its passes), their product in the fixed one's block, the inverse cropped to the map.
Kelp convolve(const Kelp& fixedImg, const Kelp& movingImg, const ZFftOptions& options, bool reflectMoving = false)
{
  const PaddedSizes n = paddedSizes(fixedImg.info(), movingImg.info());
  const detail::MapBox map = detail::fullMapBox(fixedImg.info(), movingImg.info());
  ZComplexImg spectra[2];
  forEachRowRange(2, true, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) {
      if (i == 0) {
        spectra[0] = fft(fixedImg, n.nx, n.ny, n.nz, options);
      } else if (reflectMoving) {
        Kelp reflected(movingImg);
        reflected.reverseAll();
        spectra[1] = fft(reflected, n.nx, n.ny, n.nz, options);
      } else {
        spectra[1] = fft(movingImg, n.nx, n.ny, n.nz, options);
      }
    }
  });
  spectra[0].multiply(spectra[1]);
  spectra[1].clear();
  return ifft(spectra[0], n.nx, map.x1, map.y1, map.z1, options);
}

// A new spectrum, the element-wise product of two (the factors stay: each serves several sums).
ZComplexImg productOf(const ZComplexImg& a, const ZComplexImg& b)
{
  ZComplexImg out(a.width(), a.height(), a.depth());
  const ZComplexImg::Complex* pa = a.data();
  const ZComplexImg::Complex* pb = b.data();
  ZComplexImg::Complex* po = out.data();
  forEachChunk(a.size(), kFlatChunkBytes / sizeof(ZComplexImg::Complex), [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i)
      po[i] = pa[i] * pb[i];
  });
  return out;
}

double sumOfSquares(const Kelp& img)
{
  const double* v = img.typedData<double>(0);
  const KelpInfo& i = img.info();
  double s = 0.0;
  for (std::uint64_t k = 0, n = i.width * i.height * i.depth; k < n; ++k)
    s += v[k] * v[k];
  return s;
}

// The full maps of images with NaN or infinite voxels, which take no part: the six sums of every
// offset over the voxels finite in both images are correlations of the masked values, their
// squares and the masks, made through the FFT (the moving side reflected). FFT sums carry an error
// that grows with the norms of their factors, so a sum of squared deviations within that bound of
// 0 counts as 0, and the counts are rounded to the integers they are.
void maskedNormXCorr(Kelp& fixedImg, Kelp& movingImg, Kelp& nccImg, Kelp& numOverlapVoxelsImg,
                     const ZFftOptions& options)
{
  const KelpInfo f = fixedImg.info();
  const KelpInfo m = movingImg.info();
  const PaddedSizes n = paddedSizes(f, m);
  const detail::MapBox map = detail::fullMapBox(f, m);
  ZComplexImg fValues, fSquares, fMask, mValues, mSquares, mMask;
  double fNorm = 0.0, mNorm = 0.0;  // the norms of the squared values, the factors of the variance sums
  {
    detail::MaskedValues fixed = detail::maskedValues(fixedImg);
    fixedImg.clear();
    fValues = fft(fixed.values, n.nx, n.ny, n.nz, options);
    fMask = fft(fixed.mask, n.nx, n.ny, n.nz, options);
    fixed.values *= fixed.values;
    fNorm = std::sqrt(sumOfSquares(fixed.values) * static_cast<double>(m.width * m.height * m.depth));
    fSquares = fft(fixed.values, n.nx, n.ny, n.nz, options);
  }
  {
    detail::MaskedValues moving = detail::maskedValues(movingImg);
    movingImg.clear();
    moving.values.reverseAll();
    moving.mask.reverseAll();
    mValues = fft(moving.values, n.nx, n.ny, n.nz, options);
    mMask = fft(moving.mask, n.nx, n.ny, n.nz, options);
    moving.values *= moving.values;
    mNorm = std::sqrt(sumOfSquares(moving.values) * static_cast<double>(f.width * f.height * f.depth));
    mSquares = fft(moving.values, n.nx, n.ny, n.nz, options);
  }
  const auto correlation = [&](const ZComplexImg& a, const ZComplexImg& b) {
    ZComplexImg product = productOf(a, b);
    return ifft(product, n.nx, map.x1, map.y1, map.z1, options);
  };
  Kelp count = correlation(fMask, mMask);
  Kelp sf = correlation(fValues, mMask);
  Kelp sff = correlation(fSquares, mMask);
  fSquares.clear();
  mMask.clear();
  Kelp sm = correlation(fMask, mValues);
  Kelp smm = correlation(fMask, mSquares);
  fMask.clear();
  mSquares.clear();
  Kelp ncc = correlation(fValues, mValues);
  fValues.clear();
  mValues.clear();

  // A generous multiple of the rounding of a transform of this size.
  const double rounding = 64.0 * std::numeric_limits<double>::epsilon() *
                          std::log2(static_cast<double>(n.nx) * static_cast<double>(n.ny) * static_cast<double>(n.nz));
  const double toleranceF = rounding * fNorm, toleranceM = rounding * mNorm;
  double* pc = count.typedData<double>(0);
  const double* psf = sf.typedData<double>(0);
  const double* psff = sff.typedData<double>(0);
  const double* psm = sm.typedData<double>(0);
  const double* psmm = smm.typedData<double>(0);
  double* px = ncc.typedData<double>(0);
  forEachChunk(
    map.x1 * map.y1 * map.z1, kFlatChunkBytes / sizeof(double), [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i < last; ++i) {
        pc[i] = std::max(0.0, std::round(pc[i]));
        px[i] = detail::maskedCorrelation(pc[i], psf[i], psm[i], psff[i], psmm[i], px[i], toleranceF, toleranceM);
      }
    });
  // The counts carry the fixed image's info, as in the other path (same extents and type).
  count.info() = detail::mapInfo(f, map);
  nccImg = std::move(ncc);
  numOverlapVoxelsImg = std::move(count);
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
  const detail::MapBox map = detail::fullMapBox(fixedImg.info(), movingImg.info());
  normXCorrBox(fixedImg, movingImg, map.x0, map.x1, map.y0, map.y1, map.z0, map.z1, nccImg, numOverlapVoxelsImg,
               options);
}

void normXCorrBox(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1,
                  std::size_t z0, std::size_t z1, Kelp& nccImg, Kelp& numOverlapVoxelsImg, const ZFftOptions& options)
{
  checkXCorrInput(fixedImg, movingImg, QStringLiteral("normXCorr"));
  const KelpInfo f = fixedImg.info();
  const KelpInfo m = movingImg.info();
  const detail::MapBox box{x0, x1, y0, y1, z0, z1};
  if (!detail::isValidMapBox(box, f, m))
    throw ZException(fmt::format("normXCorr: invalid part ({}:{},{}:{},{}:{}) of fixedImg <{}> and movingImg <{}>", x0,
                                 x1, y0, y1, z0, z1, f, m));
  const detail::MapBox whole = detail::fullMapBox(f, m);
  const bool full =
    box.x0 == 0 && box.y0 == 0 && box.z0 == 0 && box.x1 == whole.x1 && box.y1 == whole.y1 && box.z1 == whole.z1;
  const PaddedSizes n = paddedSizes(f, m);
  const unsigned __int128 spectrum = spectrumBytes(n), map = mapBytes(f, m);
  const unsigned __int128 reflected = static_cast<unsigned __int128>(m.width) * m.height * m.depth * m.bytesPerVoxel;
  // The largest of: both spectra with the reflected copy, the product spectrum with the map it is
  // transformed into, the map with the box's NCC map and the prefix sums, and the two result maps.
  const unsigned __int128 boxMap =
    static_cast<unsigned __int128>(box.width()) * box.height() * box.depth() * sizeof(double);
  unsigned __int128 peak = 2 * spectrum + reflected;
  peak = std::max(peak, spectrum + map);
  peak = std::max(peak, map + (full ? 0 : boxMap) + detail::prefixSumBytes(f, m));
  peak = std::max(peak, 2 * map);
  detail::checkMapMemory("normXCorr", f, m, peak);

  const KelpRegion region(
    ZVoxelCoordinate(static_cast<std::int64_t>(x0), static_cast<std::int64_t>(y0), static_cast<std::int64_t>(z0), 0, 0),
    ZVoxelCoordinate(static_cast<std::int64_t>(x1), static_cast<std::int64_t>(y1), static_cast<std::int64_t>(z1), 1,
                     1));
  if (detail::hasNonFiniteVoxels(fixedImg) || detail::hasNonFiniteVoxels(movingImg)) {
    // Six spectra and six maps at once, at the most.
    const unsigned __int128 masked =
      static_cast<unsigned __int128>(f.width * f.height * f.depth + m.width * m.height * m.depth) * 16;
    detail::checkMapMemory("normXCorr", f, m, 6 * spectrum + 6 * map + masked);
    maskedNormXCorr(fixedImg, movingImg, nccImg, numOverlapVoxelsImg, options);
    if (!full) {
      nccImg = nccImg.crop(region);
      numOverlapVoxelsImg = numOverlapVoxelsImg.crop(region);
    }
    return;
  }
  // The convolution with the point reflection of the moving image is the correlation: at map index
  // k it holds the sum X of the offset k - (M - 1). Only the box's sums become NCC values.
  detail::finishMaps(fixedImg, movingImg, box, convolve(fixedImg, movingImg, options, true), box, nccImg,
                     numOverlapVoxelsImg);
}

}  // namespace vorn
