// Images seen by calls that run without the interpreter lock. While such a call runs, another
// Python thread may replace the blocks and the info of any image it was given (an in-place resize,
// an info assignment), so the call takes everything it uses under the lock: a snapshot of each
// image (Kelp::snapshot: shared blocks, copied info) and copies of the other arguments. No block a
// call reads is then freed under it, and its extents, voxel type and blocks stay those of one
// moment. The voxels are not copied: a snapshot shares its blocks, and a call that writes voxels in
// place (an in-place operator, a fill, a NumPy view) writes into blocks a concurrent call's snapshot
// reads, as with NumPy arrays shared between threads. Such a racing call (a save, say) may see each
// of those voxels before or after the write; every other voxel, and the file or result as a whole,
// is unaffected. Copying blocks on write would double the memory of every such call.
#pragma once

#include <utility>

#include "python/casters.h"
#include "python/unlocked.h"
#include "img/core/kelp.h"

namespace vorn::python {

namespace detail {

// True when b holds exactly a's blocks and info (the work changed neither).
inline bool sameBlocksAndInfo(const Kelp& a, const Kelp& b)
{
  if (a.numBuffers() != b.numBuffers() || !(a.info() == b.info()))
    return false;
  for (std::uint64_t t = 0; t < a.numBuffers(); ++t)
    if (a.data(t) != b.data(t))
      return false;
  return true;
}

}  // namespace detail

// Runs work(image) without the lock (withoutLock) on a snapshot of img; when the work gave the
// snapshot other blocks or another info, the result replaces img under the lock. Voxels the work
// changes in the snapshot's own blocks are img's voxels already. Of two in-place calls racing on one
// image, the one that publishes last wins; a failing or interrupted work leaves img as it was (but
// for voxels already changed in place). `bytes` is about how many voxel bytes the work reads and
// writes (withoutLock). Call with the lock held.
template <class Work>
void updateInPlace(Kelp& img, Work&& work, std::uint64_t bytes = kQuickWorkBytes)
{
  Kelp image = img.snapshot();
  const Kelp taken = image.snapshot();
  withoutLockFor(bytes, [&] { std::forward<Work>(work)(image); });
  if (!detail::sameBlocksAndInfo(image, taken))
    img = std::move(image);
}

}  // namespace vorn::python
