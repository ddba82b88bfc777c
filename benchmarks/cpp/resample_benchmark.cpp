// Resize of a 2048 x 2048 x 16 volume by 0.5 and 1.7 with Linear and Cubic, against the direct
// per-voxel nested sum over the three weight tables (the baseline the separable kernels replace),
// timed single-threaded on a slab of the same volume. The counter "ratio" is the baseline's time
// per output voxel over the kernels' (parallel, whole image).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "benchmarks/cpp/benchmark_support.h"
#include "img/arith/zsaturateoperation.h"
#include "img/core/kelp.h"
#include "img/core/zparallel.h"
#include "img/resample/kelpresize.h"
#include "tests/cpp/support/resamplereference.h"
#include "img/resample/zimage2dutils.h"
#include "img/core/zsaturate.h"

namespace {

using namespace vorn;

constexpr std::uint64_t kW = 2048, kH = 2048, kD = 16;

template <class T>
const Kelp& volume()
{
  static const Kelp img = [] {
    Kelp k(KelpInfo(kW, kH, kD, 1, 1, sizeof(T), VoxelTraits<T>::format));
    T* p = k.typedData<T>(0);
    for (std::uint64_t i = 0; i < kW * kH * kD; ++i)
      p[i] = static_cast<T>((i * 2654435761u) % 4096);
    return k;
  }();
  return img;
}

// Direct nested sums for the output region [0, ow) x [0, oh) x [0, od) of a resize to dw x dh x dd.
template <class T>
double directSeconds(const T* src, std::uint64_t dw, std::uint64_t dh, std::uint64_t dd, Interpolant interp,
                     std::uint64_t ow, std::uint64_t oh, std::uint64_t od)
{
  std::vector<double> w[3];
  std::vector<std::int64_t> idx[3];
  std::uint64_t win[3];
  bool id[3];
  const std::uint64_t in[3] = {kW, kH, kD}, out[3] = {dw, dh, dd};
  for (int a = 0; a < 3; ++a)
    resampleWeights(in[a], out[a], interp, true, w[a], idx[a], win[a], id[a]);
  std::vector<T> des(ow * oh * od);
  const auto start = bench::Clock::now();
  for (std::uint64_t z = 0; z < od; ++z)
    for (std::uint64_t y = 0; y < oh; ++y)
      for (std::uint64_t x = 0; x < ow; ++x) {
        double sz = 0.0;
        for (std::uint64_t kz = 0; kz < win[2]; ++kz) {
          double sy = 0.0;
          for (std::uint64_t ky = 0; ky < win[1]; ++ky) {
            double sx = 0.0;
            const T* row = src + (idx[2][z * win[2] + kz] * kH + idx[1][y * win[1] + ky]) * kW;
            for (std::uint64_t kx = 0; kx < win[0]; ++kx)
              sx += static_cast<double>(row[idx[0][x * win[0] + kx]]) * w[0][x * win[0] + kx];
            sy += sx * w[1][y * win[1] + ky];
          }
          sz += sy * w[2][z * win[2] + kz];
        }
        des[(z * oh + y) * ow + x] = saturateCast<T>(sz);
      }
  benchmark::DoNotOptimize(des.data());
  return bench::secondsSince(start);
}

template <class T>
void BM_Resize(benchmark::State& state)
{
  const double scale = static_cast<double>(state.range(0)) / 10.0;
  const auto interp = static_cast<Interpolant>(state.range(1));
  const Kelp& img = volume<T>();
  const std::uint64_t dw = static_cast<std::uint64_t>(std::ceil(kW * scale)),
                      dh = static_cast<std::uint64_t>(std::ceil(kH * scale)),
                      dd = static_cast<std::uint64_t>(std::ceil(kD * scale));
  const double seconds = bench::timedLoop(state, [&] { return img.resize(dw, dh, dd, interp, true, false, true); });
  const double perVoxel = seconds / static_cast<double>(state.iterations()) / static_cast<double>(dw * dh * dd);
  const std::uint64_t ow = 256, oh = 16, od = dd;
  const double direct =
    directSeconds(img.typedData<T>(0), dw, dh, dd, interp, ow, oh, od) / static_cast<double>(ow * oh * od);
  state.counters["ratio"] = direct / perVoxel;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * dw * dh * dd));
}

void args(benchmark::internal::Benchmark* b)
{
  for (int scale : {5, 17})
    for (int interp : {1, 2})
      b->Args({scale, interp});
  b->ArgNames({"scaleX10", "interpolant"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Resize<std::uint16_t>)->Apply(args);
BENCHMARK(BM_Resize<float>)->Apply(args);

// zoom(0.5, 0.5, 1) of four 8192 x 4096 planes of uint16 (256 MiB), the operation of the Python
// speed benchmark, on each kernel path (0: the widest, 1: 16 bytes), with "x_reference" the speed-up
// over the former whole-plane kernels and "x_memcpy" the time of a parallel copy of the input into
// memory already touched, over the zoom's.
const Kelp& bigPlanes()
{
  static const Kelp img = [] {
    Kelp k = Kelp::forOverwrite(KelpInfo(8192, 4096, 4, 1, 1, 2, VoxelFormat::Unsigned));
    std::uint16_t* p = k.typedData<std::uint16_t>(0);
    for (std::uint64_t i = 0; i < 8192ull * 4096 * 4; ++i)
      p[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    return k;
  }();
  return img;
}

void BM_ZoomHalf(benchmark::State& state)
{
  const auto interp = static_cast<Interpolant>(state.range(0));
  const bool antialias = interp != Interpolant::Linear;
  vorn::simd::setForcedLevel(state.range(1) == 1 ? vorn::simd::Level::vector16 : vorn::simd::Level::automatic);
  const Kelp& img = bigPlanes();
  const double seconds = bench::timedLoop(state, [&] { return img.zoom(0.5, 0.5, 1.0, interp, antialias, false); });
  vorn::simd::setForcedLevel(vorn::simd::Level::automatic);
  Kelp out = Kelp::forOverwrite(KelpInfo(4096, 2048, 4, 1, 1, 2, VoxelFormat::Unsigned));
  const double reference = bench::bestSeconds(
    [&] {
      for (std::uint64_t z = 0; z < 4; ++z)
        detail::resize2DReference(img.typedData<std::uint16_t>(0) + z * 8192 * 4096, 8192, 4096,
                                  out.typedData<std::uint16_t>(0) + z * 4096 * 2048, 4096, 2048, interp, antialias,
                                  false, true);
    },
    1);
  Kelp target = Kelp::forOverwrite(img.info());
  const std::uint64_t bytes = img.bytesPerTimePoint();
  const double copy = bench::bestSeconds([&] {
    forEachChunk(bytes, kFlatChunkBytes, [&](std::uint64_t first, std::uint64_t last) {
      std::memcpy(target.data(0) + first, img.data(0) + first, last - first);
    });
  });
  bench::setSpeedUp(state, "x_reference", reference, seconds);
  bench::setSpeedUp(state, "x_memcpy", copy, seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ZoomHalf)
  ->ArgsProduct({{1, 2}, {0, 1}})
  ->ArgNames({"interpolant", "vector16"})
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();

}  // namespace
namespace {
void BM_ZoomHalfOneThread(benchmark::State& state)
{
  const auto interp = static_cast<vorn::Interpolant>(state.range(0));
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const vorn::Kelp& img = bigPlanes();
  vorn::bench::timedLoop(state,
                         [&] { return img.zoom(0.5, 0.5, 1.0, interp, interp != vorn::Interpolant::Linear, false); });
}
BENCHMARK(BM_ZoomHalfOneThread)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
