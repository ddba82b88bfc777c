// Normalised cross-correlation (the Pearson correlation) of a fixed image and a moving image
// shifted against it by whole voxels: for every offset at once (the full NCC map, correlation sums
// through the FFT), for a box of offsets (direct sums) and for one offset.
//
// Offsets place the moving image on the fixed one: moving voxel (x, y, z) lies on fixed voxel
// (x + ox, y + oy, z + oz). A map of a fixed extent F and a moving extent M has F + M - 1 voxels
// on an axis; its voxel i stands for the offset i - (M - 1). Inputs are images of one channel and
// one time point, of any of the ten voxel types (the two may differ); all sums are made in double.
// NaN and infinite voxels take no part in the maps: an offset counts and correlates only the
// overlapping voxels that are finite in both images (masked sums; six FFT correlations for the
// full map instead of one, direct sums for a box), so a NaN patch costs only its own voxels.
#pragma once

#include <cstddef>

#include <QString>

#include "img/core/kelp.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn {

struct ZFftOptions;

// The smallest m >= n whose only prime factors are 2, 3 and 5 (n >= 1; 0 fails a check, and so
// does an n beyond the largest such size_t).
std::size_t nextFftSize(std::size_t n);

// Throws ZException "{name} input img dimension is not supported: fixed img <{}>, moving img <{}>"
// unless both images have voxels, one channel and one time point.
void checkXCorrInput(const Kelp& fixedImg, const Kelp& movingImg, const QString& name);

// The full linear convolution C(k) = sum_j F(j) M(k - j) of the two images through the FFT, a
// double image of (wF + wM - 1) x (hF + hM - 1) x (dF + dM - 1) voxels; each axis is padded to
// nextFftSize of that length, so the cyclic wrap never reaches a kept voxel. The form without
// options reads the FFT flags. Throws checkXCorrInput's message (name "xCorrFFT"), and a
// ZException naming the sizes when the transform's memory exceeds the machine's.
Kelp xCorrFFT(const Kelp& fixedImg, const Kelp& movingImg);
Kelp xCorrFFT(const Kelp& fixedImg, const Kelp& movingImg, const ZFftOptions& options);

// The correlation sums X = sum F(p) M(p - o) of the offsets of the map box [x0, x1) x [y0, y1) x
// [z0, z1), by direct summation over each overlap (the moving image unreflected), as a double
// image with the fixed image's info and the box's extents. A box is valid when x0 < x1 <= wF + wM
// - 1 (likewise y and z); else ZException "xCorrPart: invalid part (x0:x1,y0:y1,z0:z1) of fixedImg
// <{}> and movingImg <{}>". Costs the box's voxel count times the overlap size of each; the box's
// voxels are spread over the cores.
Kelp xCorrPart(const Kelp& fixedImg, const Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0,
               std::size_t y1, std::size_t z0, std::size_t z1);

// The full NCC map and overlap-count map of the two images. Per offset, over its N overlapping
// voxels: cov = X - SF SM / N, VF = max(SFF - SF SF / N, 0), VM = max(SMM - SM SM / N, 0), NCC =
// clampedCorrelation(cov, VM VF) in [-1, 1]; nccImg carries the inverse FFT's info,
// numOverlapVoxelsImg the fixed image's info as double with the map's extents and holds N exactly.
// Both image arguments are consumed (empty on return); memory they borrow is never written. The
// checks (checkXCorrInput with "normXCorr", then the memory the maps need against the machine's)
// come first and leave every argument as it was. Peak memory: about two half-spectra of the padded
// size plus the two result maps; time O(P log P) of the padded size P. The form without options
// reads the FFT flags.
void normXCorr(Kelp& fixedImg, Kelp& movingImg, Kelp& nccImg, Kelp& numOverlapVoxelsImg);
void normXCorr(Kelp& fixedImg, Kelp& movingImg, Kelp& nccImg, Kelp& numOverlapVoxelsImg, const ZFftOptions& options);

// The box [x0, x1) x [y0, y1) x [z0, z1) of both maps of normXCorr, through the FFT: the sums of the
// whole map are made, but only the box's become NCC values and counts (equal to that box of the
// full maps up to rounding, the counts exactly). Both images are consumed; the checks of normXCorr,
// then the box ("normXCorr: invalid part ..."), come first.
void normXCorrBox(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1,
                  std::size_t z0, std::size_t z1, Kelp& nccImg, Kelp& numOverlapVoxelsImg, const ZFftOptions& options);

// The box [x0, x1) x [y0, y1) x [z0, z1) of both maps of normXCorr, with direct correlation sums
// (xCorrPart): equal to that box of the full maps up to rounding, the counts exactly. Both images
// are consumed; the checks (checkXCorrInput with "normXCorrPart", then the box: "normXCorrPart:
// invalid part ...") come first. nccImg carries the fixed image's info as double with the box's
// extents, numOverlapVoxelsImg too.
void normXCorrPart(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1,
                   std::size_t z0, std::size_t z1, Kelp& nccImg, Kelp& numOverlapVoxelsImg);

// The Pearson correlation (population deviations) of the two images over their overlap at offset,
// computed directly from the overlap's voxels (the negated NormalizedCrossCorrelation metric), not
// limited to [-1, 1]; -0.0 when either overlap part is constant. Parts of two different voxel
// types are compared as doubles. Throws checkXCorrInput's message (name "getNCCOfOffset"), then
// cropOverlapRegion's.
double getNCCOfOffset(const Kelp& fixedImg, const Kelp& movingImg, const ZVoxelCoordinate& offset);

// Copies of the overlap of img2 placed with its origin at offset on img1: per axis x, y, z, c, t
// the voxels [max(offset, 0), min(extent1, offset + extent2)) of img1 and the same voxels of img2
// in its own frame; the two parts have equal extents. Without overlap on an axis: ZException
// "Trying to crop overlap region of non-overlap img1 <{}> and img2 <{}> with offset: {}".
void cropOverlapRegion(const Kelp& img1, const Kelp& img2, const ZVoxelCoordinate& offset, Kelp& img1Part,
                       Kelp& img2Part);

// cov / sqrt(v) limited to [-1, 1]; 0.0 unless sqrt(v) > 1e-8 (so for a negative or NaN v too).
double clampedCorrelation(double cov, double v);

}  // namespace vorn
