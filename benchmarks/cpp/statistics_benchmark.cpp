// Range statistics on 64 MiB of voxels: parallel_sum and parallel_minmax against the plain serial
// std::accumulate and std::minmax_element, with 1 thread and with every thread. Each vorn row
// carries "x_serial": the serial baseline's time divided by its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "img/zstatisticsutils.h"

namespace {

constexpr std::size_t kBytes = std::size_t{64} << 20;

template <class T>
const std::vector<T>& data()
{
  static const std::vector<T> values = [] {
    std::vector<T> v(kBytes / sizeof(T));
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> dist(0, 60000);
    for (T& x : v)
      x = static_cast<T>(dist(rng));
    return v;
  }();
  return values;
}

template <class F>
double secondsPerCall(F&& f, int repeats = 3)
{
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

template <class T>
double serialSum()
{
  const std::vector<T>& v = data<T>();
  return std::accumulate(v.begin(), v.end(), 0.0);
}

template <class T>
auto serialMinMax()
{
  const std::vector<T>& v = data<T>();
  auto [mn, mx] = std::minmax_element(v.begin(), v.end());
  return std::make_pair(*mn, *mx);
}

// Times call() under the thread limit of the first argument (0: every thread) and reports its
// throughput and its speed-up over baseline().
template <class T, class Call, class Baseline>
void run(benchmark::State& state, Call call, Baseline baseline)
{
  const std::size_t threads = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0))
                                                   : tbb::global_control::active_value(
                                                       tbb::global_control::max_allowed_parallelism);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  double spent = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["threads"] = static_cast<double>(threads);
  if (state.iterations() > 0 && spent > 0.0)
    state.counters["x_serial"] =
      secondsPerCall([&] { benchmark::DoNotOptimize(baseline()); }) / (spent / static_cast<double>(state.iterations()));
}

template <class T>
void BM_parallel_sum(benchmark::State& state)
{
  const std::vector<T>& v = data<T>();
  run<T>(state, [&] { return vorn::parallel_sum(v.data(), v.data() + v.size()); }, serialSum<T>);
}

template <class T>
void BM_parallel_minmax(benchmark::State& state)
{
  const std::vector<T>& v = data<T>();
  run<T>(state, [&] { return vorn::parallel_minmax(v.data(), v.data() + v.size(), std::ranges::less{}); },
         serialMinMax<T>);
}

template <class T, class Baseline>
void runSerial(benchmark::State& state, Baseline baseline)
{
  data<T>();  // filled outside the timing
  for (auto _ : state)
    benchmark::DoNotOptimize(baseline());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

template <class T>
void BM_serial_accumulate(benchmark::State& state)
{
  runSerial<T>(state, serialSum<T>);
}

template <class T>
void BM_serial_minmax_element(benchmark::State& state)
{
  runSerial<T>(state, serialMinMax<T>);
}

#define VORN_STATISTICS_BENCHMARKS_(T)                                                              \
  BENCHMARK_TEMPLATE(BM_serial_accumulate, T)->Unit(benchmark::kMillisecond)->UseRealTime();        \
  BENCHMARK_TEMPLATE(BM_parallel_sum, T)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_TEMPLATE(BM_serial_minmax_element, T)->Unit(benchmark::kMillisecond)->UseRealTime();    \
  BENCHMARK_TEMPLATE(BM_parallel_minmax, T)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
VORN_STATISTICS_BENCHMARKS_(std::uint16_t)
VORN_STATISTICS_BENCHMARKS_(float)
#undef VORN_STATISTICS_BENCHMARKS_

}  // namespace
