// The restitch of a tiled CZI file: the full-resolution sub-regions of one scene become the tiles;
// the pairs of overlapping tiles with the largest overlaps are refined by NCC near their stored
// offsets and the tiles are placed and merged as in a stitching run.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/cluster/zvbgmm.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"
#include "img/match/kelpnccmatch.h"
#include "img/stitch/zstitchimage.h"
#include "img/stitch/zstitchimagework_p.h"
#include "img/stitch/zstitchlayout_p.h"

namespace vorn {

namespace {

constexpr const char* kNotConnected = "Can not do restitching because images are not connected. Abort.";

double areaXY(const KelpRegion& s)
{
  return static_cast<double>(s.end.x - s.start.x) * static_cast<double>(s.end.y - s.start.y);
}

// A full-resolution offset at the scale of tiles downsampled by the block (rounded to nearest).
std::int64_t scaled(std::int64_t offset, std::size_t block)
{
  return block == 1 ? offset : std::llround(static_cast<double>(offset) / static_cast<double>(block));
}

}  // namespace

detail::TileLayout ZStitchImage::storedLayout(const std::vector<KelpRegion>& regions) const
{
  // A tile that no good pair places stays where the file put it, at the scale of the matched tiles.
  std::map<std::uint64_t, ZVoxelCoordinate> positions;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    const ZVoxelCoordinate& s = regions[k].start;
    positions.emplace(
      k, ZVoxelCoordinate(scaled(s.x, m_blockWidth), scaled(s.y, m_blockHeight), scaled(s.z, m_blockDepth), s.c, s.t));
  }
  return detail::TileLayout::stored(std::move(positions));
}

std::array<std::size_t, 3> ZStitchImage::restitchRadius(const KelpInfo& a, const KelpInfo& b, double maxOverlapRate)
{
  auto radius = [&](std::uint64_t ea, std::uint64_t eb) {
    return static_cast<std::size_t>(std::ceil(static_cast<double>(std::max(ea, eb)) * maxOverlapRate / 5.0));
  };
  return {radius(a.width, b.width), radius(a.height, b.height), radius(a.depth, b.depth)};
}

void ZStitchImage::groupRestitchRegions(const std::vector<KelpRegion>& regions, RestitchPairs& pairs)
{
  struct Overlap
  {
    ZVoxelCoordinate offset;
    std::size_t point = 0;  // index of its rate
  };
  const std::size_t n = regions.size();
  std::vector<double> rates;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Overlap> overlaps;
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> adjacency(n);
  for (std::size_t i = 0; i < n; ++i) {
    const KelpRegion& r = regions[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const KelpRegion& q = regions[j];
      // Only x and y are compared.
      if (!(q.start.x < r.end.x && q.end.x > r.start.x && q.start.y < r.end.y && q.end.y > r.start.y))
        continue;
      const double area = static_cast<double>(std::min(r.end.x, q.end.x) - std::max(r.start.x, q.start.x)) *
                          static_cast<double>(std::min(r.end.y, q.end.y) - std::max(r.start.y, q.start.y));
      rates.push_back(std::max(area / areaXY(q), area / areaXY(r)));
      const ZVoxelCoordinate offset(q.start.x - r.start.x, q.start.y - r.start.y, q.start.z - r.start.z,
                                    q.start.c - r.start.c, q.start.t - r.start.t);
      overlaps[{i, j}] = {offset, rates.size() - 1};
      adjacency[i].emplace_back(j, rates.size() - 1);
      adjacency[j].emplace_back(i, rates.size() - 1);
    }
  }
  // A scene without tiles, or a tile without a neighbour, is refused before the rates are grouped.
  if (n == 0 || std::any_of(adjacency.begin(), adjacency.end(), [](const auto& list) { return list.empty(); }))
    throw ZException(kNotConnected);

  const Eigen::MatrixXd data =
    Eigen::Map<const Eigen::MatrixXd>(rates.data(), static_cast<Eigen::Index>(rates.size()), 1);
  ZVBGMM vbgmm(data, 3, 10, Eigen::MatrixXd(), 0.001, ZTermCriteria{2, 200, 1e-5});
  (void)vbgmm.fit(true);
  LOG(INFO) << vbgmm.numClasses();
  const Eigen::MatrixXd means = vbgmm.means();
  LOG(INFO) << means;
  // Unweighted rates always leave a class: every point counts 1.
  VORN_CHECK(vbgmm.numClasses() > 0, "the overlap rates kept no class");
  const std::vector<std::int32_t> labels = vbgmm.labels();
  auto centroid = [&](std::size_t point) { return means(labels[point], 0); };

  // Each tile's best partners: those of its largest-centroid group.
  std::vector<std::set<std::uint64_t>> best(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<std::uint64_t, double>> list;
    list.reserve(adjacency[i].size());
    for (const auto& [other, point] : adjacency[i])
      list.emplace_back(other, centroid(point));
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [other, c] : list) {
      if (c != list.front().second)
        break;
      best[i].insert(other);
    }
  }
  for (const auto& [key, overlap] : overlaps) {
    const auto [i, j] = key;
    if (best[i].contains(j) || best[j].contains(i))
      pairs[key] = overlap.offset;
  }
}

void ZStitchImage::matchRestitchRegion(RestitchContext& context, std::size_t index) const
{
  const auto& [i, j, initial] = context.tasks[index];
  const KelpInfo fixedInfo = matchedInfo(context.tiles[i]);
  const KelpInfo movingInfo = matchedInfo(context.tiles[j]);
  ZVoxelCoordinate offset = initial;
  offset.x = scaled(offset.x, m_blockWidth);
  offset.y = scaled(offset.y, m_blockHeight);
  offset.z = scaled(offset.z, m_blockDepth);
  const auto [rx, ry, rz] = restitchRadius(fixedInfo, movingInfo, m_maxOverlapRate);
  // Whole tiles: a region of a mosaic scene that is not a whole tile shows its neighbours where they
  // overlap it, not the tile's own voxels.
  const Kelp fixedImg = readTilePart(context.tiles[i], KelpRegion());
  const Kelp movingImg = readTilePart(context.tiles[j], KelpRegion());
  KelpNCCMatch matcher(fixedImg, movingImg, 0, 0);
  matcher.setMaxOverlapRate(1.0);
  // A weak coarse guide is left to the window here: the window stays within the radius of the stored
  // offset, and a wrong window ends weak, which leaves the tile where the file put it.
  matcher.setOverlapFloorFraction(kOverlapFloorFraction);
  if (!m_channelsToUse.empty()) {
    matcher.useFixedImgChannels(m_channelsToUse);
    matcher.useMovingImgChannels(m_channelsToUse);
  }
  matcher.removeBackgroundForFixedImgChannels(m_channelsToRemoveBackground);
  matcher.removeBackgroundForMovingImgChannels(m_channelsToRemoveBackground);
  LOG(INFO) << fmt::format("radius: {}, {}, {}", rx, ry, rz);
  PairResult result;
  KelpNCCMatch::Statistics stats, coarseStats;
  result.offset =
    matcher.refineMovingImgOffsetMR(offset, rx, ry, rz, m_startIntvX, m_startIntvY, m_startIntvZ, stats, coarseStats);
  result.ncc = stats.maxNCC;
  result.good = isGoodMatch(i, j, stats.maxNCC, stats.numOverlapVoxels, stats.minOverlap);
  {
    const std::lock_guard lock(context.resultsMutex);
    context.results.try_emplace({i, j}, result);
  }
  LOG(INFO) << fmt::format(
    "tile {0} ({1}) -- tile {2} ({3}), tile {2} initial offset: {4}, final offset: {5}, NCC: {6}", i + 1,
    context.regions[i], j + 1, context.regions[j], offset, result.offset, result.ncc);
}

void ZStitchImage::doRestitch()
{
  if (m_inputFilenames.size() != 1 || !m_input2Filenames.isEmpty() ||
      !m_inputFilenames.front().endsWith(QStringLiteral(".czi"), Qt::CaseInsensitive))
    throw ZException("restitching requires single czi file as input");
  const QString& file = m_inputFilenames.front();
  const std::vector<std::vector<KelpRegion>> scenes = Kelp::getInternalSubRegions(file, FileFormat::Unknown);
  if (m_inputScene >= scenes.size())
    throw ZException("invalid scene");

  RestitchContext context;
  context.regions = scenes[m_inputScene];
  RestitchPairs pairs;
  groupRestitchRegions(context.regions, pairs);
  // The scene's info is read once; every tile's is its region of it.
  const KelpInfo sceneInfo = Kelp::readImgInfo(KelpSource(file, KelpRegion(), m_inputScene, FileFormat::Unknown));
  for (const KelpRegion& region : context.regions)
    context.tiles.push_back(StitchTile::of(KelpSource(file, region, m_inputScene, FileFormat::Unknown), sceneInfo));
  const KelpInfo& info0 = context.tiles.front().info;
  for (const auto& [key, offset] : pairs)
    context.tasks.emplace_back(key.first, key.second, offset);

  std::uint64_t limit = 1;
  if (m_useMultithreading) {
    limit = stitchThreadLimit(info0, ZSystemInfo::instance().totalPhysicalMemory);
    LOG(INFO) << "using maximum " << limit << " threads to stitch " << context.regions.size() << " regions.";
  }
  detail::runStitchTasks(m_useMultithreading, limit, context.tasks.size(),
                         [&](std::size_t index) { matchRestitchRegion(context, index); });
  mergeAndWriteResult(context.tiles, context.results, storedLayout(context.regions));
}

}  // namespace vorn
