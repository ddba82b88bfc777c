// The translation between two images of one size by phase correlation: the peak of the inverse
// transform of their normalised cross-power spectrum, refined below a voxel.
#pragma once

#include <array>

#include "img/core/kelp.h"

namespace vorn {

struct ZFftOptions;

struct PhaseCorrelation
{
  // The shift d (x, y, z) for which moving(p + d) matches fixed(p) best; 0 along an axis of extent
  // 1. Each entry lies in (-n / 2, n / 2] of the padded length n of its axis.
  std::array<double, 3> shift{0.0, 0.0, 0.0};
  // The height of the peak, in (0, 1] for images with a common pattern; 0 when either image has no
  // voxel that is a number.
  double peak = 0.0;
};

// Phase correlation of two double images of the same width, height and depth (one channel, one
// time point each; else ZException "phaseCorrelation requires two double images of one size: fixed
// <{}>, moving <{}>"). NaN voxels count as missing: each image's mean over its other voxels is
// subtracted and its NaN voxels read as that mean; then a Hann window along every axis longer than
// 1 keeps the images' edges out of the spectrum. The padded lengths are nextFftSize of the
// extents, so shifts beyond half an image wrap. Each coefficient of the cross-power spectrum is
// divided by its magnitude plus a thousandth of the largest magnitude, so that frequencies without
// signal (smoothed or rounded images have many) weigh little. The peak is refined by a parabola
// through it and its two neighbours on each axis (at most half a voxel). The windows and the parts
// of the images that do not overlap bias the shift toward 0 by some tenths of a voxel: it is a start
// for a finer search (the registration's), not a measurement. Holds two half-spectra and the
// correlation of the padded size; time O(P log P) of the padded size P.
PhaseCorrelation phaseCorrelation(const Kelp& fixedImg, const Kelp& movingImg, const ZFftOptions& options);

}  // namespace vorn
