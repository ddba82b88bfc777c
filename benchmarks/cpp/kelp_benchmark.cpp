// Byte-order reversal of an image's voxels: Kelp::swapBytes (16-byte groups) against a plain
// per-voxel loop. Each row carries "x_scalar": the scalar loop's time divided by its own.
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "benchmarks/cpp/benchmark_support.h"
#include "img/core/kelp.h"

namespace {

// Both contenders reverse the same static image in place, scalarSwap in the baseline runs and then
// swapBytes in the state loop, and nothing is restored in between. The ratio of the two times
// becomes the counter.
constexpr std::uint64_t kWidth = 4096;
constexpr std::uint64_t kHeight = 1024;

template <class T>
vorn::Kelp& image()
{
  // Each T has its own image, built on the first call and then shared: 8 MiB for uint16, 32 MiB
  // for double.
  static vorn::Kelp img(vorn::KelpInfo(kWidth, kHeight, 1, 1, 1, sizeof(T), vorn::VoxelTraits<T>::format));
  return img;
}

template <class U>
void scalarSwap(std::uint8_t* p, std::uint64_t n)
{
  for (std::uint64_t i = 0; i < n; ++i) {
    // Copying through v means that p needs neither the alignment nor the type of U.
    U v;
    std::memcpy(&v, p + i * sizeof(U), sizeof(U));
    if constexpr (sizeof(U) == 2)
      v = __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4)
      v = __builtin_bswap32(v);
    else
      v = __builtin_bswap64(v);
    std::memcpy(p + i * sizeof(U), &v, sizeof(U));
  }
}

template <class T>
void BM_SwapBytes(benchmark::State& state)
{
  vorn::Kelp& img = image<T>();
  const std::uint64_t n = img.info().timeVoxelNumber();
  const double scalar = vorn::bench::bestSeconds([&] { scalarSwap<T>(img.data(0), n); }, 5);
  // The returned pointer reaches DoNotOptimize only after the clock is read.
  const double spent = vorn::bench::timedLoop(state, [&] {
    img.swapBytes();
    return img.data(0);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * img.bytesPerTimePoint()));
  vorn::bench::setSpeedUp(state, "x_scalar", scalar, spent);
}

BENCHMARK(BM_SwapBytes<std::uint16_t>);
BENCHMARK(BM_SwapBytes<std::uint32_t>);
BENCHMARK(BM_SwapBytes<double>);

}  // namespace
