// Histogram and minMax of a large uint16 image (256 MiB by default; --size_mib=N changes it),
// with 1 thread and with every thread, in bytes/s. Each row carries "x_serial": the time of a
// plain serial loop over the same voxels (counting into bins, std::minmax_element) divided by
// its own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/cpp/benchmark_support.h"
#include "img/core/kelp.h"

namespace {

std::uint64_t g_sizeMiB = 256;

const vorn::Kelp& image()
{
  static const vorn::Kelp img = [] {
    // 1024 x 1024 planes, as many as the size asks for (at least one).
    const std::uint64_t planes = std::max<std::uint64_t>(1, g_sizeMiB / 2);
    vorn::Kelp k(vorn::KelpInfo(1024, 1024, planes, 1, 1, 2, vorn::VoxelFormat::Unsigned));
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> dist(0, 65535);
    std::uint16_t* p = k.typedData<std::uint16_t>(0);
    for (std::uint64_t i = 0; i < k.info().timeVoxelNumber(); ++i)
      p[i] = static_cast<std::uint16_t>(dist(rng));
    return k;
  }();
  return img;
}

std::uint64_t imageBytes()
{
  return image().info().timeByteNumber();
}

std::vector<std::uint64_t> serialHistogram()
{
  const std::uint16_t* p = image().typedData<std::uint16_t>(0);
  std::vector<std::uint64_t> counts(65536, 0);
  for (std::uint64_t i = 0; i < image().info().timeVoxelNumber(); ++i)
    ++counts[p[i]];
  return counts;
}

std::pair<std::uint16_t, std::uint16_t> serialMinMax()
{
  const std::uint16_t* p = image().typedData<std::uint16_t>(0);
  const auto [mn, mx] = std::minmax_element(p, p + image().info().timeVoxelNumber());
  return {*mn, *mx};
}

// Times call() under the thread limit of the first argument (0: every thread).
template <class Call, class Baseline>
void run(benchmark::State& state, Call call, Baseline baseline)
{
  vorn::bench::runThreadLimited(state, imageBytes(), call, baseline);  // imageBytes() builds the image untimed
}

void BM_histogram_uint16(benchmark::State& state)
{
  const vorn::Kelp noMask;
  run(
    state, [&] { return image().histogram(noMask); }, serialHistogram);
}

void BM_minMax_uint16(benchmark::State& state)
{
  run(
    state,
    [] {
      std::uint64_t mn, mx;
      image().minMax(mn, mx);
      return mn + mx;
    },
    serialMinMax);
}

BENCHMARK(BM_histogram_uint16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_minMax_uint16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  // Takes --size_mib=N off the arguments before Google Benchmark sees them.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0)
      g_sizeMiB = std::strtoull(argv[i] + 11, nullptr, 10);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
