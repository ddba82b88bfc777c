// Soma detection for the puncta detection task: the bright voxels of an 8-bit dendrite image, opened
// plane by plane with an ellipse as wide as the thickest dendrite and grown twice by small boxes.
#pragma once

#include <array>
#include <cstdint>

#include "img/core/kelp.h"
#include "img/puncta/zpunctum.h"

namespace vorn {
class KelpAlgorithmBaseWithProgressReporter;
}

namespace vorn::detail {

// What soma detection reads from the task: voxel sizes and the tube radius in micrometres, the
// threshold of the 8-bit dendrite image and whether the filters run on all logical processors.
struct SomaDetectionSettings
{
  double voxelSizeXInUm = 1.0;
  double voxelSizeYInUm = 1.0;
  double voxelSizeZInUm = 1.0;
  double maxDendriteTubeRadius = 2.6;
  double dendriteThreshold = 100.0;
  bool useMultithreading = true;
};

// Radii of the structuring elements in voxels: the opening ellipse E (x, y) and the growth boxes
// G1 and G2 (x, y, z half-sizes).
struct SomaElements
{
  std::array<std::int64_t, 2> opening{};
  std::array<std::int64_t, 3> growthA{};
  std::array<std::int64_t, 3> growthB{};
};

// E's radii floor(R / sx), floor(R / sy); G1's max(1, floor(0.32 / sx)), max(1, floor(0.32 / sy)),
// max(1, floor(1.2 / sz)); G2's the same with 0.42 and 1.8. Throws ZException for a voxel size that
// is not positive and finite, a tube radius that is negative or not finite, and elements of more
// than 2^24 offsets (they are allocated whole).
SomaElements somaElements(const SomaDetectionSettings& s);

// Whether offset (dx, dy) of the ellipse of radii rx, ry is active: dx^2/rx^2 + dy^2/ry^2 <= 1, a
// term of radius 0 counting 0 (a radius below one voxel leaves E one voxel wide on that axis).
bool somaEllipseContains(std::int64_t dx, std::int64_t dy, std::int64_t rx, std::int64_t ry);

// Finds the somata in channel 0 at time 0 of dendrite8 (1-byte Unsigned): the voxels at or above
// the dendrite threshold truncated toward zero (above 255 none, below 0 all; NaN is refused), opened
// in every z plane with E, then dilated in 3-D by G1 into innerSoma and by G2 into outerSoma. Both become n x 3
// matrices of (x, y, z) rows in the image's voxel coordinates, in raster order (x fastest). The
// three steps report into owner as external children of 0.2, 0.5 and 0.3 x weight; a cancelled
// owner aborts the filters at their next progress event. The filters run on the logical processors
// when useMultithreading is set (the opening plane by plane, the dilation in blocks of planes and
// rows), else on the calling thread. Memory: about three bytes per voxel besides the lists. Throws
// ZException for a wrong image type, an empty image and the settings somaElements refuses; ITK
// errors (itk::ProcessAborted on cancellation) pass as ITK exceptions.
void detectSoma(const Kelp& dendrite8, const SomaDetectionSettings& s, ZPunctum::Locations& innerSoma,
                ZPunctum::Locations& outerSoma, KelpAlgorithmBaseWithProgressReporter& owner, double weight);

}  // namespace vorn::detail
