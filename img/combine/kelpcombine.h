// The typed voxel-wise combination behind Kelp::combine, instantiated for the ten voxel types.
#pragma once

#include <vector>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"

namespace vorn {

class Kelp;

// Combines the working list (two or more matching images of voxel type T) into output.
template <VoxelValue T>
void combineTyped(ImgMergeMode mode, const std::vector<const Kelp*>& images, Kelp& output);

#define VORN_COMBINE_EXTERN_(T, Format, Bytes) \
  extern template void combineTyped<T>(ImgMergeMode, const std::vector<const Kelp*>&, Kelp&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_COMBINE_EXTERN_)
#undef VORN_COMBINE_EXTERN_

}  // namespace vorn
