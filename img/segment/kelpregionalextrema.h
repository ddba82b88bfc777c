// Regional maxima of an image: plateaus of equal value without a greater neighbour.
#pragma once

#include <cstdint>

#include "img/core/kelp.h"
#include "img/segment/kelpalgorithmtemplate.h"

namespace vorn {

template <bool withProgress>
class KelpRegionalExtrema : public KelpAlgorithm<withProgress>
{
public:
  // A mask with img's info but Unsigned 1-byte voxels (no tags or associated images): 1 where a
  // voxel belongs to a regional maximum, 0 elsewhere. A regional maximum is a set of voxels of one
  // value, connected under conn (see resolveConnectivity) within one channel and time point, none
  // of which has a neighbour inside the image of greater value; voxels holding the type's minimum
  // voxel value (0 for Unsigned and Float, the type minimum for Signed) never belong to one. For
  // Float images a NaN voxel has no greater neighbour and is never greater, but a NaN reached from
  // a cleared neighbour is cleared and clears every marked neighbour in turn.
  // Throws "invalid conn input: {}" first, also for an empty image (which gives an empty result),
  // and "Unsupported image type {} with {} bytes per voxel". With progress: reports the fraction of
  // voxels scanned per time point, ends with 1.0, and throws ZCancellationException once cancelled.
  // Time: linear in the voxels times the neighbours; memory: the mask and a list of 8 bytes per
  // voxel of the largest plateau.
  Kelp regionalMaxima(const Kelp& img, std::uint64_t conn);
};

extern template class KelpRegionalExtrema<false>;
extern template class KelpRegionalExtrema<true>;

}  // namespace vorn
