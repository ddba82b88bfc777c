// Fixed-size chunking of flat loops on oneTBB.
#pragma once

#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace vorn {

// Calls f(first, last) over [0, n) in chunks of `chunk` elements, on oneTBB when there is more than
// one chunk. Chunks depend on n only, never on the thread count, so per-chunk work is repeatable.
template <class F>
void forEachChunk(std::uint64_t n, std::uint64_t chunk, F&& f)
{
  if (n <= chunk) {
    f(std::uint64_t(0), n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, chunk),
                    [&](const tbb::blocked_range<std::uint64_t>& r) { f(r.begin(), r.end()); },
                    tbb::simple_partitioner());
}

// Chunk length of flat byte loops (copies, fills, element-wise kernels): large enough to hide the
// scheduling cost, small enough to spread first-touch page faults of new buffers over the cores.
inline constexpr std::uint64_t kFlatChunkBytes = std::uint64_t(1) << 20;

}  // namespace vorn
