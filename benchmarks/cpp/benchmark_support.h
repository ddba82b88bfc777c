// Timing shared by the benchmarks: wall-clock time of the measured call and of the baseline it
// is compared with, the thread limit taken from a benchmark argument, and the speed-up counter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `repeats` wall-clock times of f(): a baseline is timed apart from the state loop.
template <class F>
double bestSeconds(F&& f, int repeats = 3)
{
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, secondsSince(start));
  }
  return best;
}

// Runs the state loop over f() and returns the wall-clock seconds spent in it. A result of f()
// is kept until the end of its iteration, so that releasing it is not timed.
template <class F>
double timedLoop(benchmark::State& state, F&& f)
{
  double spent = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      spent += secondsSince(start);
    } else {
      auto&& result = f();
      spent += secondsSince(start);
      benchmark::DoNotOptimize(result);
    }
  }
  return spent;
}

// Sets the counter `name` to baselineSeconds over the mean time of one iteration.
inline void setSpeedUp(benchmark::State& state, const char* name, double baselineSeconds, double spent)
{
  if (state.iterations() > 0 && spent > 0.0)
    state.counters[name] = baselineSeconds / (spent / static_cast<double>(state.iterations()));
}

// Times call() under the thread limit of the first argument (0: every thread), counting
// bytesPerCall per call, and reports "threads" and "x_serial", the speed-up over baseline().
template <class Call, class Baseline>
void runThreadLimited(benchmark::State& state, std::uint64_t bytesPerCall, Call call, Baseline baseline)
{
  const std::size_t threads = state.range(0) > 0
                                ? static_cast<std::size_t>(state.range(0))
                                : tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  const double spent = timedLoop(state, call);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerCall));
  state.counters["threads"] = static_cast<double>(threads);
  setSpeedUp(state, "x_serial", bestSeconds([&] { benchmark::DoNotOptimize(baseline()); }), spent);
}

}  // namespace vorn::bench
