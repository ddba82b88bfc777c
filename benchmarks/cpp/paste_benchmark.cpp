// Paste of a 256 MiB uint16 image into a larger one, as uint16 (row copies) and into uint8
// (saturating conversion). Bytes/s count source bytes; "x_serial" is a single-threaded row loop's
// time divided by paste's.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "benchmarks/cpp/benchmark_support.h"
#include "img/core/kelp.h"

namespace {

constexpr std::uint64_t kWidth = 8192;
constexpr std::uint64_t kHeight = 16384;  // 8192 x 16384 uint16 voxels: 256 MiB
constexpr std::int64_t kOffset = 32;

vorn::Kelp& source()
{
  static vorn::Kelp img = [] {
    vorn::Kelp s(vorn::KelpInfo(kWidth, kHeight, 1, 1, 1, 2, vorn::VoxelFormat::Unsigned));
    auto* p = s.typedData<std::uint16_t>(0);
    for (std::uint64_t i = 0; i < kWidth * kHeight; ++i)
      p[i] = static_cast<std::uint16_t>(i * 2654435761u >> 20);
    return s;
  }();
  return img;
}

template <class D>
vorn::Kelp& destination()
{
  static vorn::Kelp img(
    vorn::KelpInfo(kWidth + 2 * kOffset, kHeight + 2 * kOffset, 1, 1, 1, sizeof(D), vorn::VoxelTraits<D>::format));
  return img;
}

// The plain loop a caller would write: one row after another on one thread.
template <class D>
void serialPaste(vorn::Kelp& dst, const vorn::Kelp& src)
{
  const std::uint64_t dw = dst.info().width;
  for (std::uint64_t y = 0; y < kHeight; ++y) {
    D* d = dst.typedData<D>(0) + (y + kOffset) * dw + kOffset;
    const std::uint16_t* s = src.typedData<std::uint16_t>(0) + y * kWidth;
    if constexpr (sizeof(D) == 2)
      std::memcpy(d, s, kWidth * 2);
    else
      for (std::uint64_t x = 0; x < kWidth; ++x)
        d[x] = static_cast<D>(std::min<std::uint16_t>(s[x], 255));
  }
}

template <class D>
void BM_PasteUint16Into(benchmark::State& state)
{
  const vorn::Kelp& src = source();
  vorn::Kelp& dst = destination<D>();
  const vorn::ZVoxelCoordinate offset(kOffset, kOffset, 0, 0, 0);
  const double serial = vorn::bench::bestSeconds([&] { serialPaste<D>(dst, src); });
  const double spent = vorn::bench::timedLoop(state, [&] {
    dst.paste(src, offset);
    return dst.data(0);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.bytesPerTimePoint()));
  vorn::bench::setSpeedUp(state, "x_serial", serial, spent);
}

BENCHMARK(BM_PasteUint16Into<std::uint16_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PasteUint16Into<std::uint8_t>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
