// The parallel walkers of the library on oneTBB: the chunk walker of flat loops, the row walker of
// independent pieces of work, the task walker of isolated tasks, the deterministic reduce, and the
// per-time-point driver of flat voxel loops. Chunks and reduction trees depend on the sizes only, never on the thread
// count, so every result is repeatable. Every walker carries the caller's stop token into its tasks and checks it
// before each chunk or range (ZCancellationException ends the loop).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "img/core/voxeltype.h"
#include "img/core/zcancellation.h"

namespace vorn {

// Chunk length of flat byte loops (copies, fills, element-wise kernels): large enough to hide the
// scheduling cost, small enough to spread first-touch page faults of new buffers over the cores.
inline constexpr std::uint64_t kFlatChunkBytes = std::uint64_t(1) << 20;

// Calls f(first, last) over [0, n) in chunks of `chunk` elements, on oneTBB when there is more than
// one chunk. Chunks depend on n only, never on the thread count, so per-chunk work is repeatable.
template <class F>
void forEachChunk(std::uint64_t n, std::uint64_t chunk, F&& f)
{
  if (n <= chunk) {
    throwIfCancelled();
    f(std::uint64_t(0), n);
    return;
  }
  const auto body = [&](const tbb::blocked_range<std::uint64_t>& r) { f(r.begin(), r.end()); };
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, chunk), carryCancellation(body), tbb::simple_partitioner());
}

// Whole rows of `rowBytes` bytes per chunk of about kFlatChunkBytes (one row when a row is larger),
// the chunk of forEachChunk over rows.
constexpr std::uint64_t rowsPerChunk(std::uint64_t rowBytes)
{
  return rowBytes >= kFlatChunkBytes ? 1 : kFlatChunkBytes / std::max<std::uint64_t>(rowBytes, 1);
}

// Where a loop's tasks belong: to the caller's task group context (an exception or a cancellation
// there also ends this loop), or to one of the loop's own (an exception of the loop cancels the
// loop only, never an enclosing one the caller may be running).
enum class LoopContext
{
  bound,
  isolated
};

// The row walker: calls f(first, last) over [0, n) for a loop whose indices are independent pieces
// of work (rows, planes, time points, fixed chunks), split by oneTBB's adaptive partitioner down to
// single indices, or once over the whole range on the calling thread when not `parallel`. The
// pieces being independent, the split never changes a result.
template <class F>
void forEachRowRange(std::uint64_t n, bool parallel, F&& f, LoopContext context = LoopContext::bound)
{
  if (n == 0)
    return;
  if (!parallel) {
    throwIfCancelled();
    f(std::uint64_t(0), n);
    return;
  }
  const auto rows = [&](const tbb::blocked_range<std::uint64_t>& r) { f(r.begin(), r.end()); };
  const auto body = carryCancellation(rows);
  const tbb::blocked_range<std::uint64_t> range(0, n, 1);
  if (context == LoopContext::isolated) {
    tbb::task_group_context own(tbb::task_group_context::isolated);
    tbb::parallel_for(range, body, tbb::auto_partitioner(), own);
  } else {
    tbb::parallel_for(range, body, tbb::auto_partitioner());
  }
}

// The task walker: task(i) for every i below n, as a parallel loop of grain 1, each task
// isolated. A thread that waits inside one task's own parallel loops takes no other task of this
// loop meanwhile, which would run it on the thread's state (format objects, per-thread buffers) of
// the unfinished one. The first failure ends the loop and is rethrown.
template <class Task>
void forEachIsolatedTask(std::size_t n, Task&& task)
{
  const auto tasks = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i)
      tbb::this_task_arena::isolate([&] { task(i); });
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), carryCancellation(tasks));
}

// The deterministic reduce: [0, n) in chunks of `chunk` elements, chunkResult(begin, count) per
// chunk, joined by join in a tree fixed by the number of chunks (parallel_deterministic_reduce
// splits ranges the same way on any thread count), so the result is bit-identical from 1 to N
// threads. A range of one chunk stays on the calling thread.
template <class R, class ChunkResult, class Join>
R deterministicReduce(std::uint64_t n, std::uint64_t chunk, R identity, ChunkResult chunkResult, Join join)
{
  const std::uint64_t chunks = (n + chunk - 1) / chunk;
  throwIfCancelled();
  if (chunks <= 1)
    return chunkResult(std::uint64_t{0}, n);
  const auto chunkRange = [&](const tbb::blocked_range<std::uint64_t>& r, R partial) {
    for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
      const std::uint64_t begin = c * chunk;
      partial = join(partial, chunkResult(begin, std::min(chunk, n - begin)));
    }
    return partial;
  };
  return tbb::parallel_deterministic_reduce(tbb::blocked_range<std::uint64_t>(0, chunks, 1), identity,
                                            carryCancellation(chunkRange), join);
}

// The per-time-point driver of flat voxel loops: for every time point t < times, in order, calls
// f(t, first, last) over the chunks [first, last) of its `voxels` voxels of `bytesPerVoxel` bytes
// (at least 1), each about kFlatChunkBytes (forEachChunk), so element-wise work and the first
// touches of new blocks spread over the cores.
template <class F>
void forEachTimeChunk(std::uint64_t times, std::uint64_t voxels, std::uint64_t bytesPerVoxel, F&& f)
{
  for (std::uint64_t t = 0; t < times; ++t)
    forEachChunk(voxels, kFlatChunkBytes / bytesPerVoxel,
                 [&](std::uint64_t first, std::uint64_t last) { f(t, first, last); });
}

// The same for voxels of type T.
template <VoxelValue T, class F>
void forEachTimeChunk(std::uint64_t times, std::uint64_t voxels, F&& f)
{
  forEachTimeChunk(times, voxels, sizeof(T), f);
}

}  // namespace vorn
