// Whether the NCC of a tile pair stands out from what chance gives over its overlap: shifted copies
// of a smooth field correlate highly over small overlaps, so an overlap of n voxels whose values
// are correlated over an area of A voxels holds only about n / A independent samples.
#pragma once

#include <array>
#include <cstdint>

#include "img/core/kelp.h"

namespace vorn::detail {

struct PairSignificance
{
  double numVoxels = 0;         // voxels of the overlap finite in both regions
  double correlationArea = 1;   // voxels per independent sample (at least 1)
  double effectiveSamples = 0;  // numVoxels / correlationArea
  double z = 0;                 // atanh(ncc) sqrt(effectiveSamples - 3), 0 for ncc <= 0
  double critical = 0;          // sqrt(2 ln m) + margin, m the independent offsets searched
  bool significant = false;     // z >= critical
};

// The correlation length of a field whose lag-1 correlation is rho, taken as a Gaussian
// autocorrelation exp(-d^2 / (4 s^2)): its integral 2 sqrt(pi) s, at least 1 (rho clamped to
// [1e-6, 1 - 1e-9], so a constant field gives a long but finite length).
double correlationLength(double rho);

// The significance of `ncc` measured between the box of `extent` (x, y, z) voxels of `fixed`
// starting at fixedStart and the box of `moving` at movingStart. Both images hold one channel and
// one time point of one voxel type, and the boxes lie inside them. Per axis of an extent of 3 or
// more the lag-1 correlation of each box (over neighbours finite in both boxes, on evenly spaced
// rows of the box when it holds more than about 262,000 of them) gives a correlation length, the
// larger of the two boxes counts; the area is their product. The voxel count is over the whole box.
// numOffsets is the number of offsets the search scored: m = max(2, numOffsets / area).
PairSignificance pairSignificance(const Kelp& fixed, const std::array<std::uint64_t, 3>& fixedStart, const Kelp& moving,
                                  const std::array<std::uint64_t, 3>& movingStart,
                                  const std::array<std::uint64_t, 3>& extent, double ncc, double numOffsets,
                                  double margin);

}  // namespace vorn::detail
