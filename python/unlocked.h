// Long calls without the interpreter lock, and Ctrl-C during them. A call from the interpreter's
// main thread runs its work on a worker thread while the main thread waits without the lock and
// takes it back about every 100 ms to run the signal handlers. When a handler raises (a Ctrl-C's
// KeyboardInterrupt), the work is asked to stop through its stop token (vorn::currentStopToken,
// seen at the library's chunk boundaries, by its processes and by its waits on child processes),
// the main thread waits for the work to end, drops its outcome (a write then commits nothing) and
// raises the handler's exception. A call from any other thread runs on that thread without the
// lock, and nothing interrupts it, as Python delivers signals to the main thread only.
//
// Work that takes Python-held objects takes them under the lock first (snapshots, copies): it runs
// while other Python code may change them. The main thread holds no lock of the library while it
// waits, so work that calls back into Python (providers, sub-blocks) takes the lock as usual.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "python/casters.h"

namespace vorn::python {

namespace detail {

// Records the interpreter's main thread; the module body calls it once, with the lock held.
void rememberMainThread();

// True on the interpreter's main thread while the interpreter is not shutting down.
bool watchesSignals();

// Runs job on a worker while the calling thread (the main thread, holding the lock) waits as the
// file comment says. Throws what job throws, or the signal handler's Python error.
void runWatched(const std::function<void()>& job, const std::source_location& call);

// Logs at verbose level 1 where a call working without the lock comes from, and on which thread.
void logUnlockedCall(const std::source_location& call);

}  // namespace detail

// Work on fewer voxel bytes than this ends in a millisecond or so: it runs on the calling thread,
// where the hand-over to a worker would cost more than the work (and a Ctrl-C waits for its end).
inline constexpr std::uint64_t kQuickWorkBytes = std::uint64_t(4) << 20;

// Runs work() without the interpreter lock and returns its result; call with the lock held.
// `bytes`, when given, is about how many voxel bytes the work reads and writes.
template <class Work>
std::invoke_result_t<Work&> withoutLock(Work&& work, const std::source_location& call = std::source_location::current(),
                                        std::uint64_t bytes = kQuickWorkBytes)
{
  using Result = std::invoke_result_t<Work&>;
  if (bytes < kQuickWorkBytes || !detail::watchesSignals()) {
    py::gil_scoped_release unlocked;
    detail::logUnlockedCall(call);
    return work();
  }
  if constexpr (std::is_void_v<Result>) {
    detail::runWatched([&] { work(); }, call);
  } else {
    std::optional<Result> result;
    detail::runWatched([&] { result.emplace(work()); }, call);
    return std::move(*result);
  }
}

// withoutLock for work on about `bytes` voxel bytes.
template <class Work>
std::invoke_result_t<Work&> withoutLockFor(std::uint64_t bytes, Work&& work,
                                           const std::source_location& call = std::source_location::current())
{
  return withoutLock(std::forward<Work>(work), call, bytes);
}

}  // namespace vorn::python
