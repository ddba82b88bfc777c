/*
 * Checks that a stop token installed for a scope is the one the running code sees, and that
 * parallel loops hand it to their tasks and end with an exception once it is stopped. The first
 * test nests two scopes on one thread and watches the earlier token come back as each ends. The
 * second runs three loop functions through one table, so the same counters and limits judge them.
 */
#include "img/core/zcancellation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "img/core/zexception.h"
#include "img/core/zparallel.h"

namespace vorn {
namespace {

TEST(CancellationScope, NestsAndRestores)
{
  EXPECT_FALSE(currentStopToken().stop_possible());
  std::stop_source outer, inner;
  const std::stop_token outerToken = outer.get_token(), innerToken = inner.get_token();
  {
    const CancellationScope a(outerToken);
    {
      const CancellationScope b(innerToken);
      // The outer source is stopped while the inner scope is active: the innermost token alone
      // decides, so nothing counts as cancelled until that scope ends.
      outer.request_stop();
      EXPECT_FALSE(cancellationRequested());
      EXPECT_NO_THROW(throwIfCancelled());
    }
    EXPECT_TRUE(cancellationRequested());
    EXPECT_THROW(throwIfCancelled(), ZCancellationException);
  }
  EXPECT_FALSE(cancellationRequested());
  EXPECT_FALSE(currentStopToken().stop_possible());
}

// Each walker's tasks, on whichever thread, see the caller's token; a stop asked in the first chunk
// ends the loop with ZCancellationException before the chunks not yet begun.
TEST(CancellationScope, WalkersCarryTheCallersTokenAndStopOnIt)
{
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  constexpr std::uint64_t n = 4096;
  struct Walker
  {
    const char* name;
    void (*run)(const std::function<void(std::uint64_t)>& atChunk);
  };
  const Walker walkers[] = {
    {"forEachChunk",
     [](const std::function<void(std::uint64_t)>& at) {
       forEachChunk(n, 1, [&](std::uint64_t first, std::uint64_t) { at(first); });
     }},
    {"forEachRowRange",
     [](const std::function<void(std::uint64_t)>& at) {
       // One range may span many rows, and a check between ranges would come late, so the body
       // asks for cancellation itself before each row.
       forEachRowRange(n, true, [&](std::uint64_t first, std::uint64_t last) {
         for (std::uint64_t i = first; i < last; ++i) {
           throwIfCancelled();
           at(i);
         }
       });
     }},
    {"deterministicReduce",
     [](const std::function<void(std::uint64_t)>& at) {
       (void)deterministicReduce<std::uint64_t>(
         n, 1, 0,
         [&](std::uint64_t begin, std::uint64_t) {
           at(begin);
           return begin;
         },
         [](std::uint64_t a, std::uint64_t b) { return a + b; });
     }},
  };
  for (const Walker& walker : walkers) {
    SCOPED_TRACE(walker.name);
    // A stop cannot be taken back, so each walker gets a fresh source.
    std::stop_source stop;
    const std::stop_token token = stop.get_token();
    const CancellationScope scope(token);
    std::atomic<std::uint64_t> seen{0}, withToken{0};
    EXPECT_THROW(walker.run([&](std::uint64_t) {
      ++seen;
      if (currentStopToken() == token)
        ++withToken;
      // The pause keeps short chunks from racing through the 4096 before the stop is seen; the
      // test allows fewer than 1024.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      stop.request_stop();
    }),
                 ZCancellationException);
    EXPECT_GE(seen.load(), 1u);
    EXPECT_LT(seen.load(), n / 4);
    EXPECT_EQ(withToken.load(), seen.load());
  }
}

}  // namespace
}  // namespace vorn
