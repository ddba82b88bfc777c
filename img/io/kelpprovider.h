// Images delivered in pieces for writing: slice providers hand out one z-plane (all channels, one
// time point) at a time, block providers a set of blocks each placed in the whole image. Writers
// that can write piece by piece ask for the pieces; the others take wholeImg, which assembles the
// whole image in memory.
#pragma once

#include <cstdint>

#include "img/core/kelpinfo.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn {

class Kelp;

// Every operation is a plain virtual call, and the library holds no lock of its own while it calls
// one, so an implementation in another language (the Python binding) can take its interpreter lock
// per call. The caller of wholeImg or allSlices must not hold such a lock while the default
// assembly runs, since the calls come from worker threads (see below); an override that forwards
// to a default must likewise release it around that call.
class KelpSliceProvider
{
public:
  virtual ~KelpSliceProvider();

  // The info of the whole image.
  virtual KelpInfo imgInfo() const = 0;
  // Plane z of time point t with all channels, as an independent image owned by the caller.
  virtual Kelp slice(std::uint64_t z, std::uint64_t t) const = 0;
  // Every plane of time point t. The default returns slice(0, t) unchanged when the depth is 1;
  // otherwise it pastes slice(z, t) at z into an image of the region info of time point t, the
  // planes in parallel: slice is then called from the calling thread and from oneTBB worker
  // threads at once, with different arguments, and must allow that. An empty slice leaves its
  // plane as allocated; another voxel type is converted by paste. The first exception of a slice
  // cancels the remaining planes and reaches the caller.
  virtual Kelp allSlices(std::uint64_t t) const;
  // The whole image. The default returns allSlices(0) unchanged for one time point; otherwise it
  // pastes allSlices(t) at t into an image of imgInfo(), the time points in parallel (each with
  // its own nested parallel loop over planes). Memory: the whole image.
  virtual Kelp wholeImg() const;
};

// Blocks are pasted in index order, so a later block wins where blocks overlap.
class KelpBlockProvider
{
public:
  virtual ~KelpBlockProvider();

  // The info of the whole image.
  virtual KelpInfo imgInfo() const = 0;
  virtual std::uint64_t numBlocks() const = 0;
  // Block blockIdx, as an independent image owned by the caller.
  virtual Kelp block(std::uint64_t blockIdx) const = 0;
  // Where the block's voxel (0, 0, 0, 0, 0) lies in the whole image.
  virtual ZVoxelCoordinate blockCoord(std::uint64_t blockIdx) const = 0;
  // The default pastes block(i) at blockCoord(i) into an image of imgInfo() for i below
  // numBlocks() (asked again after every block), on the calling thread only. Memory: the whole
  // image.
  virtual Kelp wholeImg() const;
};

}  // namespace vorn
