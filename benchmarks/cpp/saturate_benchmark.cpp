// Saturating add and multiply of uint8 and uint16 voxels: each kernel path against a plain
// scalar loop built without auto-vectorisation, on cache-resident 256 KiB buffers, and the
// bytes per second reached on 256 MiB buffers. Prints speed-up ratios against the scalar loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "img/arith/zsaturateoperation.h"

namespace {

using vorn::simd::Level;

// Times in-place saturating arithmetic, where a[i] becomes a[i] op b[i] capped at the type's
// maximum. main registers the rows for both voxel types, run selects a path and loops over one
// pair of buffers, and RatioReporter collects the times and divides them once the rows are done.
// Row names tie these steps together: the path follows the last slash, and the part before it must
// equal that of the scalar row.
template <class T>
__attribute__((noinline, optimize("no-tree-vectorize"))) void scalarAdd(T* a, const T* b, std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i) {
    // The sum is taken in int, so it cannot wrap before the cap: for uint8, 200 + 100 gives 300
    // and is stored as 255.
    const int s = int(a[i]) + int(b[i]);
    a[i] = T(std::min<int>(s, std::numeric_limits<T>::max()));
  }
}

template <class T>
__attribute__((noinline, optimize("no-tree-vectorize"))) void scalarMultiply(T* a, const T* b, std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i) {
    // uint16 needs the unsigned type: 65535 * 65535 = 4294836225 fits in 32 unsigned bits but not
    // in a 32-bit int.
    const std::uint32_t p = std::uint32_t(a[i]) * std::uint32_t(b[i]);
    a[i] = T(std::min<std::uint32_t>(p, std::numeric_limits<T>::max()));
  }
}

template <class T>
struct Buffers
{
  explicit Buffers(std::size_t bytes)
    : a(bytes / sizeof(T))
    , b(bytes / sizeof(T))
  {
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The cast wraps the values into T's range: for uint8, i = 37 gives 259, stored as 3.
      a[i] = T(i * 7);
      b[i] = T(i * 13 + 1);
    }
  }
  std::vector<T> a, b;
};

// path: "scalar", "kernel" (the library entry on the automatic path) or a forced kernel path.
template <class T>
void run(benchmark::State& state, vorn::ArithmeticOp op, const std::string& path, std::size_t bytes)
{
  Level level = Level::automatic;
  if (path == "vector16")
    level = Level::vector16;
  if (path == "avx2")
    level = Level::avx2;
  if (path == "avx512")
    level = Level::avx512;
  // This return comes before the level is forced, so there is nothing to reset. The row is marked
  // as an error, which keeps it out of the ratios.
  if (!vorn::simd::levelAvailable(level)) {
    state.SkipWithError("the processor lacks this path");
    return;
  }
  // The level is set before the kernel is looked up and reset only after the loop, so it covers
  // both the lookup and the calls.
  vorn::simd::setForcedLevel(level);
  Buffers<T> buffers(bytes);
  const vorn::BinaryKernel kernel =
    vorn::binaryKernel(op, vorn::VoxelTraits<T>::format, sizeof(T), vorn::VoxelTraits<T>::format, sizeof(T));
  const std::size_t n = buffers.a.size();
  for (auto _ : state) {
    if (path == "scalar") {
      if (op == vorn::ArithmeticOp::add)
        scalarAdd(buffers.a.data(), buffers.b.data(), n);
      else
        scalarMultiply(buffers.a.data(), buffers.b.data(), n);
    } else {
      kernel(buffers.a.data(), buffers.a.data(), buffers.b.data(), n);
    }
    // Exposing the pointer makes ClobberMemory treat the voxels as observed, so the stores cannot
    // be dropped.
    benchmark::DoNotOptimize(buffers.a.data());
    benchmark::ClobberMemory();
  }
  // Two buffers read, one written.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(3 * n * sizeof(T)));
  vorn::simd::setForcedLevel(Level::automatic);
}

template <class T>
void registerType(const char* typeName)
{
  constexpr std::size_t small = 256 << 10;
  constexpr std::size_t large = std::size_t(256) << 20;
  for (auto [name, op] :
       {std::pair{"add", vorn::ArithmeticOp::add}, std::pair{"multiply", vorn::ArithmeticOp::multiply}}) {
    // path points to a string literal, so the pointer copied into the lambda stays valid when the
    // benchmark runs later.
    for (const char* path : {"scalar", "vector16", "avx2", "avx512"})
      benchmark::RegisterBenchmark((std::string(name) + "/" + typeName + "/256KiB/" + path).c_str(),
                                   [op = op, path](benchmark::State& s) { run<T>(s, op, path, small); });
    // Fixing the iterations appends "/iterations:20" to the row's name, so the lookup in Finalize
    // finds no scalar partner and prints no ratio for it.
    benchmark::RegisterBenchmark((std::string(name) + "/" + typeName + "/256MiB/kernel").c_str(),
                                 [op = op](benchmark::State& s) { run<T>(s, op, "kernel", large); })
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  }
}

// Prints, after the usual table, each path's speed-up against the scalar loop of its row.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (!run.error_occurred)
        m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    std::printf("\nspeed-up against the scalar loop (scalar time / path time):\n");
    for (const auto& [name, time] : m_times) {
      // "add/uint8/256KiB/avx2" looks up "add/uint8/256KiB/scalar"; times of 40 and 5 print 8.00x.
      // If a filter left out the scalar row, the path gets no line.
      const std::size_t slash = name.rfind('/');
      const auto scalar = m_times.find(name.substr(0, slash) + "/scalar");
      if (scalar != m_times.end() && name.substr(slash + 1) != "scalar")
        std::printf("  %-32s %6.2fx\n", name.c_str(), scalar->second / time);
    }
  }

private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv)
{
  // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
  // then.
  registerType<std::uint8_t>("uint8");
  registerType<std::uint16_t>("uint16");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
