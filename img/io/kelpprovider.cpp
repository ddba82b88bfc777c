#include "img/io/kelpprovider.h"

#include "img/core/kelp.h"
#include "img/core/kelpregion.h"
#include "img/core/zcancellation.h"
#include "img/core/zparallel.h"

namespace vorn {

namespace {

// Each index pastes into its own plane or time point of the result, so the loop needs no lock and
// the result does not depend on the schedule. The loop runs in a context of its own: a failure
// cancels this loop only, not an enclosing one that the caller may be running.
template <class F>
void parallelOverIndices(std::uint64_t count, const F& f)
{
  forEachRowRange(
    count, true,
    [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i != last; ++i) {
        throwIfCancelled();
        f(i);
      }
    },
    LoopContext::isolated);
}

}  // namespace

KelpSliceProvider::~KelpSliceProvider() = default;

Kelp KelpSliceProvider::allSlices(std::uint64_t t) const
{
  const KelpInfo info = imgInfo();
  if (info.depth == 1)
    return slice(0, t);
  const auto ti = static_cast<std::int64_t>(t);
  Kelp result(KelpRegion({0, 0, 0, 0, ti}, {-1, -1, -1, -1, ti + 1}).regionInfo(info));
  parallelOverIndices(info.depth, [&](std::uint64_t z) {
    result.paste(slice(z, t), ZVoxelCoordinate(0, 0, static_cast<std::int64_t>(z), 0, 0));
  });
  return result;
}

Kelp KelpSliceProvider::wholeImg() const
{
  const KelpInfo info = imgInfo();
  if (info.numTimes == 1)
    return allSlices(0);
  Kelp result(info);
  parallelOverIndices(info.numTimes, [&](std::uint64_t t) {
    result.paste(allSlices(t), ZVoxelCoordinate(0, 0, 0, 0, static_cast<std::int64_t>(t)));
  });
  return result;
}

KelpBlockProvider::~KelpBlockProvider() = default;

Kelp KelpBlockProvider::wholeImg() const
{
  Kelp result(imgInfo());
  for (std::uint64_t i = 0; i < numBlocks(); ++i) {
    throwIfCancelled();
    result.paste(block(i), blockCoord(i));
  }
  return result;
}

}  // namespace vorn
