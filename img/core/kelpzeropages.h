// Images whose voxels start as 0 and cost no memory until written: for readers of sparse files,
// where much of the image is covered by nothing the file stores.
#pragma once

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"

namespace vorn {

// An image of 0 voxels. Time points of 4 MiB and more are fresh anonymous pages, which the system
// maps to its zero page until a voxel is written there: the area a reader leaves untouched (two
// small tiles far apart, chunks a file never stored) costs no memory. Smaller ones are cleared to 0
// (unlike Kelp(info), signed types too), and sizes are refused as Kelp(info) refuses them.
Kelp zeroPageImage(const KelpInfo& info);

}  // namespace vorn
