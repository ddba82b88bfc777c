// Connected components of the foreground of a mask, as sorted lists of linear voxel indices, and
// the label image of such a list.
#pragma once

#include <cstdint>
#include <vector>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/segment/kelpalgorithmtemplate.h"

namespace vorn {

// The components found in the first channel at the first time point of an image. A linear index
// addresses voxel (x, y, z) there as (z x height + y) x width + x, with info's extents.
struct KelpComponents
{
  // The connectivity used (4, 6, 8, 18 or 26); 0 in an empty record.
  std::uint64_t connectivity = 0;
  // The info of the image the components were computed from, as passed (all channels and times).
  KelpInfo info;
  // Each component's indices in increasing order; the components in increasing order of their
  // first index (the raster order of their first voxel).
  std::vector<std::vector<std::uint64_t>> components;

  // Back to the empty record.
  void clear();
  // maxSize 0 removes every component; otherwise those of at most maxSize voxels. The others keep
  // their order.
  void removeSmallComponents(std::uint64_t maxSize);
  // An Unsigned 4-byte image of info's width, height and depth (one channel, one time point, voxel
  // sizes 1.0, unit none, no names or time stamps): voxel q of component k holds k + 1, other voxels
  // 0. Throws ZException for an index outside the image.
  Kelp toLabelImg() const;
};

template <bool withProgress>
class KelpConnectedComponents : public KelpAlgorithm<withProgress>
{
public:
  // The components of the voxels equal to 1 (1.0 for Float; NaN is background) in channel 0 at time
  // point 0 of mask, of any voxel type, under conn (see resolveConnectivity). Two foreground voxels
  // belong to one component when a chain of foreground voxels, each step one of conn's offsets,
  // joins them inside the image. An Unsigned 1-byte mask is written: its voxels equal to 1 there
  // become 0 (other values, channels and time points are untouched); other types are only read.
  // Throws "invalid conn input: {}" first, then the view's "Invalid view of img, ..." for an empty
  // mask, then "Unsupported image type {} with {} bytes per voxel". With progress: reports the
  // fraction of voxels scanned, ends with 1.0, and throws ZCancellationException once cancelled
  // (the mask is then unchanged). Time: linear in the voxels. Memory: the component lists, 4 bytes
  // (8 beyond 2^32 voxels) per run of foreground voxels along x and per voxel of two rows (two
  // planes for 6, 18 and 26 neighbours), and for other than Unsigned 1-byte masks a 1-byte copy.
  KelpComponents connectedComponents(Kelp& mask, std::uint64_t conn);

  // The first voxel (linear index) of each component of connectedComponents(mask, conn), in the
  // same order, with the same checks and the same writes to mask; memory: the labelling's, without
  // the components' lists.
  std::vector<std::uint64_t> firstVoxelsOfComponents(Kelp& mask, std::uint64_t conn);

  // As connectedComponents with conn 0, of the voxels greater than 0 (NaN and -0.0 are not) of any
  // voxel type; the image is never written (an 8-bit one is labelled without a mask beside it).
  KelpComponents connectedComponentsOfPositive(const Kelp& img) requires withProgress;
};

extern template class KelpConnectedComponents<false>;
extern template class KelpConnectedComponents<true>;

}  // namespace vorn
