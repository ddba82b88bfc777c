// Reading every sub-block of a vorn file: chunks decoded straight from the file on all cores (the
// chunk listing located them) against the same sub-blocks read through HDF5, one at a time under
// its lock. The file is VORN_BENCH_FILE, or one made here (8 planes of 2048 x 2048 uint16); the
// lister is the h5ls on the search path. Counters: voxels read per second and the sum of all voxels
// read, which the Python benchmark compares with h5py's reads of the same datasets.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QString>
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <tbb/parallel_for.h>

#include "img/containers/kelphdf5.h"
#include "img/core/kelp.h"
#include "img/runtime/kelpinit.h"

namespace {

std::string benchFile()
{
  if (const char* file = std::getenv("VORN_BENCH_FILE"))
    return file;
  const std::string path = (std::filesystem::temp_directory_path() / "vorn_kelphdf5_bench.vorn").string();
  if (!std::filesystem::exists(path)) {
    vorn::Kelp img(vorn::KelpInfo(2048, 2048, 8, 1, 1, 2, vorn::VoxelFormat::Unsigned));
    auto* p = img.typedData<std::uint16_t>(0);
    for (std::uint64_t i = 0; i < img.info().timeVoxelNumber(); ++i)
      p[i] = static_cast<std::uint16_t>(1000 + (i % 2048) / 3 + ((i * 2654435761u) >> 27));
    img.save(QString::fromStdString(path));
  }
  return path;
}

// The resources folder holds the lister, as in an installation.
void useLister()
{
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "vorn_kelphdf5_bench_resources";
  std::filesystem::create_directories(folder);
  if (!std::filesystem::exists(folder / "h5ls"))
    std::filesystem::create_symlink("/usr/bin/h5ls", folder / "h5ls");
  vorn::runtimeDirs()[vorn::kResourcesDir] = QString::fromStdString(folder.string());
}

vorn::KelpSubBlocks subBlocks(bool listed)
{
  if (listed)
    useLister();
  else
    vorn::runtimeDirs()[vorn::kResourcesDir].clear();
  vorn::KelpSubBlockLists lists;
  vorn::Kelp::readImgInfos(QString::fromStdString(benchFile()), &lists);
  return lists.at(0);
}

double voxelSum(const vorn::Kelp& img)
{
  double sum = 0;
  const auto* p = img.typedData<std::uint16_t>(0);
  for (std::uint64_t i = 0; i < img.info().timeVoxelNumber(); ++i)
    sum += p[i];
  return sum;
}

void readAll(benchmark::State& state, bool raw)
{
  // The HDF5 path warns once per sub-block.
  FLAGS_minloglevel = google::GLOG_ERROR;
  const vorn::KelpSubBlocks blocks = subBlocks(raw);
  std::vector<double> sums(blocks.size());
  std::uint64_t voxels = 0;
  for (auto _ : state) {
    voxels = 0;
    if (raw) {
      tbb::parallel_for(std::size_t(0), blocks.size(), [&](std::size_t i) { sums[i] = voxelSum(*blocks[i]->read()); });
    } else {
      for (std::size_t i = 0; i < blocks.size(); ++i)
        sums[i] = voxelSum(*blocks[i]->read());
    }
    for (const auto& block : blocks)
      voxels += block->readInfo().timeVoxelNumber();
  }
  double total = 0;
  for (double s : sums)
    total += s;
  state.counters["voxels_per_second"] =
    benchmark::Counter(static_cast<double>(voxels), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["checksum"] = total;
  state.counters["sub_blocks"] = static_cast<double>(blocks.size());
}

void BM_VornSubBlocksRaw(benchmark::State& state)
{
  readAll(state, true);
}
BENCHMARK(BM_VornSubBlocksRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VornSubBlocksThroughHdf5(benchmark::State& state)
{
  readAll(state, false);
}
BENCHMARK(BM_VornSubBlocksThroughHdf5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
