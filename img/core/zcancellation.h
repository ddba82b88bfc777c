// Cancellation of the call a thread works for: the stop token a long call installs for its work,
// carried by the parallel walkers into the tasks they run and checked at chunk boundaries.
#pragma once

#include <stop_token>
#include <utility>

namespace vorn {

// The stop token of the call this thread works for; a token that never stops outside any.
const std::stop_token& currentStopToken() noexcept;

// True once the call this thread works for was asked to stop.
bool cancellationRequested() noexcept;

// Throws ZCancellationException once the call this thread works for was asked to stop. Long loops
// call it at chunk boundaries; it costs a thread-local read and an atomic load.
void throwIfCancelled();

// Makes `token` the current stop token of this thread while the scope lives, then restores the one
// before. The token must outlive the scope.
class CancellationScope
{
public:
  explicit CancellationScope(const std::stop_token& token) noexcept;
  explicit CancellationScope(std::stop_token&&) = delete;  // a temporary would not outlive the scope
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

private:
  const std::stop_token* m_previous;
};

// f wrapped for the tasks of a parallel loop the calling thread runs and waits for: each call runs
// with the caller's stop token current (worker threads have none of their own) and first throws
// ZCancellationException when the call was asked to stop, which ends the whole loop.
template <class F>
auto carryCancellation(F& f)
{
  const std::stop_token* token = &currentStopToken();  // the caller's, alive until the loop returns
  return [token, &f](auto&&... args) -> decltype(auto) {
    const CancellationScope scope(*token);
    throwIfCancelled();
    return f(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace vorn
