// Labelling and regional maxima on one thread: connected components of a random 512 x 512 x 128 mask
// (density 0.3, connectivity 26) and of a mask that is one component, the label image of the
// random mask's components, and the maxima (connectivity 18) of a box-smoothed, quantised
// 1024 x 1024 x 64 uint8 volume; each without and with progress reporting.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "img/core/kelp.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpregionalextrema.h"

namespace {

using vorn::Kelp;
using vorn::KelpInfo;

const Kelp& randomMask()
{
  static const Kelp mask = [] {
    Kelp m(KelpInfo(512, 512, 128, 1, 1, 1, vorn::VoxelFormat::Unsigned));
    std::mt19937_64 rng(1);
    std::bernoulli_distribution on(0.3);
    std::uint8_t* p = m.typedData<std::uint8_t>(0);
    for (std::uint64_t i = 0; i < m.info().timeVoxelNumber(); ++i)
      p[i] = on(rng);
    return m;
  }();
  return mask;
}

// Uniform noise averaged over 5 x 5 x 5 boxes and stretched, so that values vary smoothly with
// plateaus of a few voxels.
const Kelp& smoothVolume()
{
  static const Kelp volume = [] {
    const std::int64_t w = 1024, h = 1024, d = 64;
    std::vector<float> noise(static_cast<std::size_t>(w * h * d));
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : noise)
      v = u(rng);
    // Separable box sums along x, y and z (clamped at the borders).
    const auto pass = [&](std::int64_t stride, std::int64_t extent) {
      std::vector<float> out(noise.size());
      for (std::int64_t i = 0; i < w * h * d; ++i) {
        const std::int64_t pos = (i / stride) % extent;
        float sum = 0;
        for (std::int64_t k = -2; k <= 2; ++k) {
          const std::int64_t p = std::min(std::max(pos + k, std::int64_t(0)), extent - 1);
          sum += noise[static_cast<std::size_t>(i + (p - pos) * stride)];
        }
        out[static_cast<std::size_t>(i)] = sum / 5;
      }
      noise.swap(out);
    };
    pass(1, w);
    pass(w, h);
    pass(w * h, d);
    Kelp img(KelpInfo(1024, 1024, 64, 1, 1, 1, vorn::VoxelFormat::Unsigned));
    std::uint8_t* p = img.typedData<std::uint8_t>(0);
    for (std::size_t i = 0; i < noise.size(); ++i)
      p[i] = static_cast<std::uint8_t>(std::min(std::max((noise[i] - 0.5f) * 1000.0f + 128.0f, 0.0f), 255.0f));
    return img;
  }();
  return volume;
}

template <bool withProgress>
void BM_connectedComponents_random(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    Kelp mask = randomMask();
    state.ResumeTiming();
    benchmark::DoNotOptimize(vorn::KelpConnectedComponents<withProgress>().connectedComponents(mask, 26));
  }
}

void BM_connectedComponents_full(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    Kelp mask(KelpInfo(512, 512, 128, 1, 1, 1, vorn::VoxelFormat::Unsigned));
    mask.fill<std::uint8_t>(1);
    state.ResumeTiming();
    benchmark::DoNotOptimize(vorn::KelpConnectedComponents<false>().connectedComponents(mask, 26));
  }
}

void BM_toLabelImg(benchmark::State& state)
{
  Kelp mask = randomMask();
  const vorn::KelpComponents components = vorn::KelpConnectedComponents<false>().connectedComponents(mask, 26);
  for (auto _ : state)
    benchmark::DoNotOptimize(components.toLabelImg());
}

template <bool withProgress>
void BM_regionalMaxima(benchmark::State& state)
{
  const Kelp& img = smoothVolume();
  for (auto _ : state)
    benchmark::DoNotOptimize(vorn::KelpRegionalExtrema<withProgress>().regionalMaxima(img, 18));
}

BENCHMARK(BM_connectedComponents_random<false>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_connectedComponents_random<true>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_connectedComponents_full)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_toLabelImg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_regionalMaxima<false>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_regionalMaxima<true>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
