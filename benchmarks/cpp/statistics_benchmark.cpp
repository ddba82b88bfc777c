// Range statistics on 64 MiB of voxels: parallel_sum and parallel_minmax against the plain serial
// std::accumulate and std::minmax_element, with 1 thread and with every thread. Each vorn row
// carries "x_serial": the serial baseline's time divided by its own.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/cpp/benchmark_support.h"
#include "img/stats/zstatisticsutils.h"

namespace {

// The parallel and the serial rows read one static vector per voxel type, filled once from a fixed
// seed, so they work on identical values. The parallel rows go through runThreadLimited, which
// also times the serial function as their baseline; the serial rows run that same function in
// their own state loop. kBytes sets the vector's length and is also the byte count credited to
// each call.
constexpr std::size_t kBytes = std::size_t{64} << 20;

template <class T>
const std::vector<T>& data()
{
  static const std::vector<T> values = [] {
    std::vector<T> v(kBytes / sizeof(T));
    std::mt19937 rng(1);
    // The upper bound fits uint16, and float holds each of these integers exactly, so the cast
    // changes no value.
    std::uniform_int_distribution<int> dist(0, 60000);
    for (T& x : v)
      x = static_cast<T>(dist(rng));
    return v;
  }();
  return values;
}

template <class T>
double serialSum()
{
  const std::vector<T>& v = data<T>();
  // The initial 0.0 makes the accumulator a double; one of type T would wrap for uint16.
  return std::accumulate(v.begin(), v.end(), 0.0);
}

template <class T>
auto serialMinMax()
{
  const std::vector<T>& v = data<T>();
  auto [mn, mx] = std::minmax_element(v.begin(), v.end());
  // minmax_element yields iterators, so the values are copied out; the vector must not be empty
  // here.
  return std::make_pair(*mn, *mx);
}

template <class T>
void BM_parallel_sum(benchmark::State& state)
{
  // Fetching the vector here fills it before any clock starts.
  const std::vector<T>& v = data<T>();
  vorn::bench::runThreadLimited(
    state, kBytes, [&] { return vorn::parallel_sum(v.data(), v.data() + v.size()); }, serialSum<T>);
}

template <class T>
void BM_parallel_minmax(benchmark::State& state)
{
  const std::vector<T>& v = data<T>();
  vorn::bench::runThreadLimited(
    state, kBytes, [&] { return vorn::parallel_minmax(v.data(), v.data() + v.size(), std::ranges::less{}); },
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

// Arg(1) limits the row to one thread and Arg(0) allows every thread. The serial rows take no
// argument because runSerial never reads one.
#define VORN_STATISTICS_BENCHMARKS_(T)                                                                                 \
  BENCHMARK_TEMPLATE(BM_serial_accumulate, T)->Unit(benchmark::kMillisecond)->UseRealTime();                           \
  BENCHMARK_TEMPLATE(BM_parallel_sum, T)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();                \
  BENCHMARK_TEMPLATE(BM_serial_minmax_element, T)->Unit(benchmark::kMillisecond)->UseRealTime();                       \
  BENCHMARK_TEMPLATE(BM_parallel_minmax, T)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
VORN_STATISTICS_BENCHMARKS_(std::uint16_t)
VORN_STATISTICS_BENCHMARKS_(float)
#undef VORN_STATISTICS_BENCHMARKS_

}  // namespace
