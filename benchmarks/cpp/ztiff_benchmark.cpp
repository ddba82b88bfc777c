// Reading a uint16 stack plane by plane: ZTiff (own directory parse, selection by offset, checked
// decode) against a plain libtiff loop (TIFFReadDirectory and TIFFReadEncodedStrip). The
// "ratio" counter of the ZTiff run is its time over the libtiff loop's, measured in the same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <QString>
#include <tiffio.h>

#include "img/core/kelp.h"
#include "img/tiff/ztiff.h"
#include "img/tiff/ztiffwriter.h"

namespace {

constexpr std::uint64_t kWidth = 1024;
constexpr std::uint64_t kHeight = 1024;

// Builds the test stack on the first call for a given depth and returns its path. The name carries
// only the depth, so a file left by an earlier run is reused; delete it after changing the size or
// the pixel formula.
std::string stackFile(std::uint64_t depth)
{
  const std::string path =
    (std::filesystem::temp_directory_path() / ("vorn_ztiff_bench_" + std::to_string(depth) + ".tif")).string();
  if (!std::filesystem::exists(path)) {
    vorn::Kelp img(vorn::KelpInfo(kWidth, kHeight, depth, 1, 1, 2, vorn::VoxelFormat::Unsigned));
    auto* p = img.typedData<std::uint16_t>(0);
    // The product is 64-bit and the cast keeps its bits 16 to 31, so neighbours differ widely: i =
    // 1 gives 40503, i = 2 gives 15470.
    for (std::uint64_t i = 0; i < kWidth * kHeight * depth; ++i)
      p[i] = static_cast<std::uint16_t>(i * 2654435761u >> 16);
    vorn::ZTiffWriter writer;
    writer.open(QString::fromStdString(path), vorn::Compression::NONE, -1, false);
    for (std::uint64_t z = 0; z < depth; ++z)
      writer.writePage(img, z, 0, -1, false, {});
    writer.close();
  }
  return path;
}

// The time covers opening and directory parsing as well as the pixel reads.
double readWithZTiff(const std::string& path)
{
  const auto start = std::chrono::steady_clock::now();
  vorn::ZTiff tiff;
  tiff.open(QString::fromStdString(path));
  vorn::KelpInfo info;
  // The first directory's info sizes the one plane passed to every read, so allocation is paid
  // once.
  tiff.ifdInfo(tiff.ifds()[0], info);
  vorn::Kelp plane(info);
  for (std::size_t i = 0; i < tiff.ifds().size(); ++i) {
    tiff.readIfdImage(i, plane);
    benchmark::DoNotOptimize(plane.data(0));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double readWithLibtiff(const std::string& path)
{
  const auto start = std::chrono::steady_clock::now();
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  std::vector<std::uint16_t> plane(kWidth * kHeight);
  // TIFFOpen has already loaded the first directory, hence the test at the end; TIFFReadDirectory
  // returns 0 after the last.
  do {
    const tstrip_t strips = TIFFNumberOfStrips(tif);
    char* out = reinterpret_cast<char*>(plane.data());
    // Size -1 asks for the whole strip, and the returned byte count places the next one right
    // behind it.
    for (tstrip_t s = 0; s < strips; ++s)
      out += TIFFReadEncodedStrip(tif, s, out, -1);
    benchmark::DoNotOptimize(plane.data());
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadStack(benchmark::State& state)
{
  const auto depth = static_cast<std::uint64_t>(state.range(0));
  const std::string path = stackFile(depth);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double t = readWithZTiff(path);
    // Only ZTiff's seconds are reported, which UseManualTime below requires; the libtiff run feeds
    // just the ratio, where below 1 means ZTiff was faster.
    state.SetIterationTime(t);
    ours += t;
    peer += readWithLibtiff(path);
  }
  // Two bytes per voxel: depth 8 counts 16 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * depth * kWidth * kHeight * 2));
  state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_ReadStack)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
