// The puncta detection task's output names and its memory modes: a run forced to read ranges tile by
// tile and to detect tile by tile finds the puncta of the whole-volume run, each once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "img/core/kelp.h"
#include "img/core/zsysteminfo.h"
#include "img/puncta/zpunctadetection.h"

namespace vorn {
namespace {

class Detection : public ZPunctaDetection
{
public:
  using ZPunctaDetection::m_filteredPuncta;
  using ZPunctaDetection::m_puncta;
  using ZPunctaDetection::m_punctaThreshold;
  using ZPunctaDetection::m_resultPunctaFilename;
  using ZPunctaDetection::m_resultSomaPunctaFilename;
  using ZPunctaDetection::m_swcFiles;
  using ZPunctaDetection::ZPunctaDetection;
};

TEST(ZPunctaDetectionNames, FolderSlashNameUpToTheFirstDotAndSuffix)
{
  Detection d;
  EXPECT_EQ(ZPunctaDetection::punctaFilename("a.swc"), "./a_puncta.vornp");
  EXPECT_EQ(ZPunctaDetection::somaPunctaFilename("/data/n.1.swc"), "/data/n_soma_puncta.vornp");
  EXPECT_EQ(d.filteredPunctaFilename(), "");
  EXPECT_EQ(d.filteredSomaPunctaFilename(), "");
  EXPECT_EQ(d.ambiguousPunctaFilename(), "");
  d.m_resultPunctaFilename = "/data/out/cell.raw.apo";
  d.m_resultSomaPunctaFilename = "soma.txt";
  d.m_swcFiles = {"trees/t1.eswc", "t2.swc"};
  EXPECT_EQ(d.filteredPunctaFilename(), "/data/out/cell_filtered_puncta.vornp");
  EXPECT_EQ(d.filteredSomaPunctaFilename(), "./soma_filtered_soma_puncta.vornp");
  EXPECT_EQ(d.ambiguousPunctaFilename(), "trees/t1_ambiguous_puncta.vornp");
}

// A plane of three tiles, spots on a dim background, two next to the borders of the core tiles.
Kelp spotsVolume(std::vector<std::tuple<double, double, double>>& spots)
{
  KelpInfo info(9000, 40, 6, 1, 1, 2, VoxelFormat::Unsigned);
  Kelp img(info);
  spots = {{30.3, 12.4, 2.6},  {1100.6, 25.2, 3.1}, {4095.4, 20.3, 2.8},
           {4150.2, 8.6, 3.4}, {8191.7, 30.5, 2.5}, {8800.5, 18.2, 3.2}};
  std::uint16_t* v = img.typedData<std::uint16_t>(0);
  for (std::uint64_t z = 0; z < info.depth; ++z)
    for (std::uint64_t y = 0; y < info.height; ++y)
      for (std::uint64_t x = 0; x < info.width; ++x) {
        double value = 100.0 + static_cast<double>((x * 7 + y * 13 + z * 5) % 11);
        for (const auto& [sx, sy, sz] : spots) {
          const double dx = static_cast<double>(x) - sx, dy = static_cast<double>(y) - sy,
                       dz = static_cast<double>(z) - sz;
          if (std::abs(dx) < 6 && std::abs(dy) < 6)
            value += 3000.0 * std::exp(-0.5 * (dx * dx / 1.44 + dy * dy / 1.44 + dz * dz));
        }
        v[(z * info.height + y) * info.width + x] = static_cast<std::uint16_t>(std::lround(value));
      }
  return img;
}

std::vector<std::tuple<double, double, double, std::uint64_t>> centres(const ZPuncta& puncta)
{
  std::vector<std::tuple<double, double, double, std::uint64_t>> out;
  for (const ZPunctum& p : puncta.data)
    out.emplace_back(p.x(), p.y(), p.z(), p.volSize());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZPunctaDetectionRun, TiledRunsFindThePunctaOfTheWholeRun)
{
  QTemporaryDir dir;
  const QString file = dir.filePath("wide.tif");
  std::vector<std::tuple<double, double, double>> spots;
  const Kelp img = spotsVolume(spots);
  img.save(file);
  const std::uint64_t bytes = img.info().width * img.info().height * img.info().depth * 2;
  const std::uint64_t voxels = bytes / 2;

  std::vector<std::vector<std::tuple<double, double, double, std::uint64_t>>> runs;
  std::vector<std::int64_t> thresholds;
  // Whole; tiled detection (below 7 bytes per voxel) with whole ranges (at least 1.25 x the
  // bytes); tiled detection and ranges (below 1.25 x the bytes, but enough for a read tile of about
  // half the volume with its read scratch).
  for (std::uint64_t memory : {std::uint64_t(1) << 40, 5 * voxels, 23 * voxels / 10}) {
    detail::SystemMemoryOverrideForTesting override(memory);
    Detection d;
    d.setInputFile(file, 0, 0, 0, 1.0, 1.0, 1.0);
    d.setUseMultithreading(false);
    d.setPunctaThreshold(40);
    d.run();
    runs.push_back(centres(d.m_puncta));
    // The automatic threshold: from the whole image, or from the file tile by tile.
    Detection automatic;
    automatic.setInputFile(file, 0, 0, 0, 1.0, 1.0, 1.0);
    automatic.run();
    thresholds.push_back(automatic.m_punctaThreshold);
  }
  EXPECT_EQ(thresholds[1], thresholds[0]);
  EXPECT_EQ(thresholds[2], thresholds[0]);
  ASSERT_EQ(runs[0].size(), spots.size());
  for (const auto& [sx, sy, sz] : spots) {
    const bool found = std::any_of(runs[0].begin(), runs[0].end(), [&](const auto& c) {
      return std::hypot(std::get<0>(c) - sx, std::get<1>(c) - sy, std::get<2>(c) - sz) < 0.5;
    });
    EXPECT_TRUE(found) << sx << " " << sy << " " << sz;
  }
  for (std::size_t k = 1; k < runs.size(); ++k) {
    ASSERT_EQ(runs[k].size(), runs[0].size()) << k;
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_NEAR(std::get<0>(runs[k][i]), std::get<0>(runs[0][i]), 1e-9) << k;
      EXPECT_NEAR(std::get<1>(runs[k][i]), std::get<1>(runs[0][i]), 1e-9) << k;
      EXPECT_NEAR(std::get<2>(runs[k][i]), std::get<2>(runs[0][i]), 1e-9) << k;
      EXPECT_EQ(std::get<3>(runs[k][i]), std::get<3>(runs[0][i])) << k;
    }
  }
}

}  // namespace
}  // namespace vorn
