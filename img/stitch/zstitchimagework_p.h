// What the stitching driver and the restitch share: the single-threaded FFT while tile pairs are
// matched in parallel, and the loop over the matching tasks under the thread cap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "img/core/zcancellation.h"
#include "img/core/zparallel.h"
#include "img/runtime/kelpinit.h"

namespace vorn::detail {

// Every FFT that starts while it lives runs on one thread (the pairs are the parallelism); the
// flag returns to its default when the matching ends, by error too.
class SingleThreadedFft
{
public:
  SingleThreadedFft() { FLAGS_kelp_global_fft_number_of_threads = 1; }
  ~SingleThreadedFft() { FLAGS_kelp_global_fft_number_of_threads = 0; }
  SingleThreadedFft(const SingleThreadedFft&) = delete;
  SingleThreadedFft& operator=(const SingleThreadedFft&) = delete;
};

// task(i) for every i below count: as a parallel loop of grain 1 on at most `cap` threads, or one
// after the other in index order on the calling thread. The FFTs of the parallel loop run on one
// thread when the tasks can fill the threads; fewer tasks leave threads idle, which their FFTs
// use. A failure ends the loop and is rethrown after the cap and the FFT flag are restored.
template <class Task>
void runStitchTasks(bool multithreading, std::uint64_t cap, std::size_t count, Task&& task)
{
  if (!multithreading) {
    for (std::size_t i = 0; i < count; ++i) {
      throwIfCancelled();
      task(i);
    }
    return;
  }
  std::optional<SingleThreadedFft> singleThreadedFft;
  if (count >= std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency())))
    singleThreadedFft.emplace();
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(cap));
  forEachIsolatedTask(count, task);
}

}  // namespace vorn::detail
