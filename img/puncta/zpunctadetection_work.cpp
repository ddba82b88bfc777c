// The puncta detection run: checks and task log, trees, intensity ranges, soma detection, the
// automatic thresholds, detection on the whole volume or tile by tile, and the output files.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <QDir>
#include <QFileInfo>
#include <glog/logging.h>

#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/core/zsysteminfo.h"
#include "img/puncta/zassignpuncta.h"
#include "img/puncta/zpunctadetection.h"
#include "img/puncta/zsomadetection_p.h"
#include "img/tree/zswc.h"
#include "img/segment/kelpautothreshold.h"

namespace vorn {

namespace {

// x, y and z whole; one channel and one time point.
KelpRegion channelRegion(const KelpInfo& info, std::uint64_t c, std::uint64_t t)
{
  const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  return KelpRegion(ZVoxelCoordinate{0, 0, 0, i64(c), i64(t)},
                    ZVoxelCoordinate{i64(info.width), i64(info.height), i64(info.depth), i64(c) + 1, i64(t) + 1});
}

// The working image: 8-bit voxels as they are, anything else mapped from [low, high] onto 0..255.
Kelp workingImage(Kelp img, double low, double high)
{
  if (img.info().voxelFormat == VoxelFormat::Unsigned && img.info().bytesPerVoxel == 1)
    return img;
  return img.convertToUInt8(low, high);
}

bool insideXY(std::int64_t x, std::int64_t y, const KelpRegion& region)
{
  return x >= region.start.x && x < region.end.x && y >= region.start.y && y < region.end.y;
}

// Rows of points (tile frame) moved by the tile's start and kept when inside core, appended to rows.
void appendCoreRows(std::vector<std::array<std::int32_t, 3>>& rows, const ZPointMatrix& points, const KelpRegion& tile,
                    const KelpRegion& core)
{
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const std::int64_t x = points(i, 0) + tile.start.x;
    const std::int64_t y = points(i, 1) + tile.start.y;
    const std::int64_t z = points(i, 2) + tile.start.z;
    if (insideXY(x, y, core))
      rows.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)});
  }
}

ZPointMatrix toPointMatrix(const std::vector<std::array<std::int32_t, 3>>& rows)
{
  ZPointMatrix points(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int k = 0; k < 3; ++k)
      points(static_cast<Eigen::Index>(i), k) = rows[i][static_cast<std::size_t>(k)];
  return points;
}

// Calls fn(linear voxel index) for every row of points (image frame, minus origin) that lies in
// the x-y extent of img; z is inside by construction of the soma lists.
template <class Fn>
void forEachPointIn(const Kelp& img, const ZPointMatrix& points, const ZVoxelCoordinate& origin, Fn&& fn)
{
  const KelpInfo& info = img.info();
  const auto w = static_cast<std::int64_t>(info.width);
  const auto h = static_cast<std::int64_t>(info.height);
  const auto d = static_cast<std::int64_t>(info.depth);
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const std::int64_t x = points(i, 0) - origin.x;
    const std::int64_t y = points(i, 1) - origin.y;
    const std::int64_t z = points(i, 2) - origin.z;
    if (x >= 0 && x < w && y >= 0 && y < h && z >= 0 && z < d)
      fn(static_cast<std::uint64_t>((z * h + y) * w + x));
  }
}

// A copy of img with the voxels of points (image frame, minus origin) set to 0.
Kelp withPointsCleared(const Kelp& img, const ZPointMatrix& points, const ZVoxelCoordinate& origin)
{
  Kelp copy(img);
  std::uint8_t* voxels = copy.data(0);
  forEachPointIn(copy, points, origin, [voxels](std::uint64_t i) { voxels[i] = 0; });
  return copy;
}

// An image of img's size, 0 except at the voxels of points (minus origin), which keep img's values.
Kelp keptAtPoints(const Kelp& img, const ZPointMatrix& points, const ZVoxelCoordinate& origin)
{
  Kelp kept(img.info());
  const std::uint8_t* source = img.data(0);
  std::uint8_t* voxels = kept.data(0);
  forEachPointIn(img, points, origin, [source, voxels](std::uint64_t i) { voxels[i] = source[i]; });
  return kept;
}

// Moves a tile's puncta into the whole volume (read tile start added, summaries recomputed) and
// keeps those whose centre, rounded half away from zero, lies in the core tile.
void fixUpTilePuncta(ZPuncta& puncta, const KelpRegion& tile, const KelpRegion& core, double confRadius)
{
  for (auto it = puncta.data.begin(); it != puncta.data.end();) {
    ZPunctum::Locations locations = it->voxelLocations();
    if (locations.rows() > 0) {
      locations.col(0).array() += static_cast<std::int32_t>(tile.start.x);
      locations.col(1).array() += static_cast<std::int32_t>(tile.start.y);
    }
    it->setVoxelLocations(locations);
    it->updateFromVoxelsList(confRadius);
    const auto x = static_cast<std::int64_t>(std::round(it->x()));
    const auto y = static_cast<std::int64_t>(std::round(it->y()));
    if (insideXY(x, y, core))
      ++it;
    else
      it = puncta.data.erase(it);
  }
}

void append(ZPuncta& to, ZPuncta&& from)
{
  to.data.splice(to.data.end(), from.data);
}

// The 8-bit triangle threshold of an image, without progress.
std::int64_t triangleOf(const Kelp& img)
{
  KelpAutoThreshold<false> threshold;
  return threshold.triangleThreshold<std::uint8_t>(img, 0, 0);
}

// The files a run may write, each with what it holds; two that resolve to one path would make the
// later replace the earlier silently.
void checkOutputNamesDistinct(const std::vector<std::pair<QString, std::string>>& outputs)
{
  std::map<QString, const std::string*> seen;
  for (const auto& [name, what] : outputs) {
    if (name.isEmpty())
      continue;
    const QString path = QDir::cleanPath(QFileInfo(name).absoluteFilePath());
    const auto [it, added] = seen.emplace(path, &what);
    if (!added)
      throw ZException(fmt::format("Output file {} would hold both {} and {}. Abort Puncta Detection.",
                                   name.toStdString(), *it->second, what));
  }
}

}  // namespace

void ZPunctaDetection::detectSoma(const Kelp& dendrite8, ZPointMatrix& A, ZPointMatrix& B, double weight)
{
  detail::SomaDetectionSettings settings;
  settings.voxelSizeXInUm = m_imgInfo.voxelSizeXInUm();
  settings.voxelSizeYInUm = m_imgInfo.voxelSizeYInUm();
  settings.voxelSizeZInUm = m_imgInfo.voxelSizeZInUm();
  settings.maxDendriteTubeRadius = m_maxDendriteTubeRadius;
  settings.dendriteThreshold = m_dendriteThreshold;
  settings.useMultithreading = m_useMultithreading;
  detail::detectSoma(dendrite8, settings, A, B, *this, weight);
}

void ZPunctaDetection::doWork()
{
  // Step 1: checks and task log.
  m_puncta.data.clear();
  m_somaPuncta.data.clear();
  m_filteredSomaPuncta.data.clear();
  m_filteredPuncta.data.clear();

  LOG(INFO) << "";
  LOG(INFO) << "Start Detect Puncta";
  logLongString(taskString());
  LOG(INFO) << "";
  LOG(INFO) << toJsonString(m_imgInfo);

  if (m_punctaChannel >= m_imgInfo.numChannels)
    throw ZException(fmt::format("Wrong puncta channel: {}. Abort.", m_punctaChannel));
  LOG(INFO) << "Puncta Channel: " << m_punctaChannel + 1 << " (start from 1)";
  const bool hasDendrite = m_dendriteChannel != -1;
  if (!hasDendrite) {
    LOG(INFO) << "No Dendrite Channel.";
  } else {
    if (m_dendriteChannel < 0 || static_cast<std::uint64_t>(m_dendriteChannel) >= m_imgInfo.numChannels)
      throw ZException(fmt::format("Wrong dendrite channel: {}. Abort.", m_dendriteChannel));
    LOG(INFO) << "Dendrite Channel: " << m_dendriteChannel + 1 << " (start from 1)";
    LOG(INFO) << "Dendrite Threshold: " << m_dendriteThreshold;
    LOG(INFO) << "Max Dendrite Tube Radius: " << m_maxDendriteTubeRadius << "um";
    // Soma detection and the assignment divide by the voxel sizes.
    const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
    if (!usable(m_imgInfo.voxelSizeXInUm()) || !usable(m_imgInfo.voxelSizeYInUm()) ||
        !usable(m_imgInfo.voxelSizeZInUm()))
      throw ZException("Voxel Size not set (need by soma detection and puncta-tree matching), Abort Puncta Detection.");
    if (std::isnan(m_dendriteThreshold))
      throw ZException("Dendrite threshold is not a number, Abort Puncta Detection.");
    if (!m_swcFiles.isEmpty()) {
      std::vector<std::pair<QString, std::string>> outputs{
        {m_resultPunctaFilename, "the puncta"},
        {filteredPunctaFilename(), "the filtered puncta"},
        {m_resultSomaPunctaFilename, "the soma puncta"},
        {filteredSomaPunctaFilename(), "the filtered soma puncta"},
      };
      for (const QString& swc : m_swcFiles) {
        outputs.emplace_back(punctaFilename(swc), fmt::format("the puncta of {}", swc.toStdString()));
        outputs.emplace_back(somaPunctaFilename(swc), fmt::format("the soma puncta of {}", swc.toStdString()));
      }
      outputs.emplace_back(ambiguousPunctaFilename(), "the ambiguous puncta");
      checkOutputNamesDistinct(outputs);
    }
  }

  // Step 2: trees, labelled with 3 micrometres in x voxels.
  std::vector<ZSwc> trees(static_cast<std::size_t>(m_swcFiles.size()));
  for (qsizetype i = 0; i < m_swcFiles.size(); ++i) {
    ZSwc tree(m_swcFiles[i]);
    trees[static_cast<std::size_t>(i)] = std::move(tree);
    trees[static_cast<std::size_t>(i)].labelSomaAndOthers(3.0 / m_imgInfo.voxelSizeXInUm(), 1, 2);
  }

  // Step 3: progress plan and intensity ranges.
  clearChildren();
  double childShare = m_punctaThreshold == -1 ? 0.2 : 0.1;
  if (hasDendrite)
    childShare += 0.45;
  if (hasDendrite && !trees.empty())
    childShare += 0.025;
  m_scale = 1.0 - childShare;

  const std::uint64_t memory = ZSystemInfo::instance().totalPhysicalMemory;
  const std::uint64_t planeVoxels = m_imgInfo.width * m_imgInfo.height * m_imgInfo.depth;
  double pmin = std::numeric_limits<double>::max();
  double pmax = -std::numeric_limits<double>::max();
  double dmin = std::numeric_limits<double>::max();
  double dmax = -std::numeric_limits<double>::max();
  const auto dendriteChannel = static_cast<std::uint64_t>(m_dendriteChannel);
  if (static_cast<double>(memory) >= 1.25 * static_cast<double>(planeVoxels * m_imgInfo.bytesPerVoxel)) {
    Kelp(m_inputFile, channelRegion(m_imgInfo, m_punctaChannel, m_t), m_scene).minMax(pmin, pmax);
    if (hasDendrite)
      Kelp(m_inputFile, channelRegion(m_imgInfo, dendriteChannel, m_t), m_scene).minMax(dmin, dmax);
  } else {
    const auto tiledRange = [this](std::uint64_t c, double& low, double& high) {
      std::vector<KelpRegion> cores;
      for (const KelpRegion& tile :
           splitIntoXYTiles(m_imgInfo, cores, 1024, 0, static_cast<std::int64_t>(c), static_cast<std::int64_t>(m_t))) {
        double tileMin = 0;
        double tileMax = 0;
        Kelp(m_inputFile, tile, m_scene).minMax(tileMin, tileMax);
        low = std::min(low, tileMin);
        high = std::max(high, tileMax);
      }
    };
    tiledRange(m_punctaChannel, pmin, pmax);
    if (hasDendrite)
      tiledRange(dendriteChannel, dmin, dmax);
  }

  // Step 4: memory mode.
  const bool wholeMode = memory >= planeVoxels * 7;
  const std::uint64_t tileSize = m_imgInfo.depth < 512 ? 4096 : m_imgInfo.depth < 1024 ? 2048 : 1024;
  constexpr std::uint64_t kExpand = 256;

  // Step 5: somata.
  ZPointMatrix somaA(0, 3);
  ZPointMatrix somaB(0, 3);
  if (hasDendrite) {
    LOG(INFO) << "Start Soma Detection";
    if (wholeMode) {
      const Kelp dendrite =
        workingImage(Kelp(m_inputFile, channelRegion(m_imgInfo, dendriteChannel, m_t), m_scene), dmin, dmax);
      detectSoma(dendrite, somaA, somaB, 0.45);
    } else {
      std::vector<KelpRegion> cores;
      const std::vector<KelpRegion> tiles =
        splitIntoXYTiles(m_imgInfo, cores, tileSize, kExpand, m_dendriteChannel, static_cast<std::int64_t>(m_t));
      std::vector<std::array<std::int32_t, 3>> rowsA;
      std::vector<std::array<std::int32_t, 3>> rowsB;
      for (std::size_t h = 0; h < tiles.size(); ++h) {
        LOG(INFO) << "Block " << h << "/" << tiles.size();
        const Kelp dendrite = workingImage(Kelp(m_inputFile, tiles[h], m_scene), dmin, dmax);
        ZPointMatrix tileA(0, 3);
        ZPointMatrix tileB(0, 3);
        detectSoma(dendrite, tileA, tileB, 0.45 / static_cast<double>(tiles.size()));
        appendCoreRows(rowsA, tileA, tiles[h], cores[h]);
        appendCoreRows(rowsB, tileB, tiles[h], cores[h]);
      }
      somaA = toPointMatrix(rowsA);
      somaB = toPointMatrix(rowsB);
    }
    if (somaA.rows() == 0)
      LOG(INFO) << "Can not detect any soma!";
    LOG(INFO) << "End Soma Detection";
  }
  const bool withSomata = hasDendrite && somaA.rows() > 0;

  // Step 6: the whole-mode puncta image.
  Kelp punctaImg;
  if (wholeMode)
    punctaImg = workingImage(Kelp(m_inputFile, channelRegion(m_imgInfo, m_punctaChannel, m_t), m_scene), pmin, pmax);

  // Step 7: the puncta threshold.
  if (m_punctaThreshold == -1) {
    LOG(INFO) << "Determining Puncta Threshold";
    KelpAutoThreshold<true> threshold;
    addChild(&threshold, 0.1);
    const std::uint8_t found =
      wholeMode ? threshold.triangleThreshold<std::uint8_t>(punctaImg, 0, 0)
                : threshold.u8TriangleThre(m_inputFile, pmin, pmax, static_cast<std::int64_t>(m_punctaChannel),
                                           static_cast<std::int64_t>(m_t), static_cast<std::int64_t>(m_scene));
    m_punctaThreshold = static_cast<std::int64_t>(found) + 3;
  }

  // Step 8: the soma puncta threshold.
  if (m_somaPunctaThreshold == -1 && withSomata) {
    LOG(INFO) << "Determining Soma Puncta Threshold";
    if (wholeMode) {
      const auto [min, size] = pointsBoundingBox(somaA);
      m_somaPunctaThreshold = triangleOf(cropPointsRegion(somaA, punctaImg, min, size));
    } else {
      std::vector<ZVoxelCoordinate> mask;
      mask.reserve(static_cast<std::size_t>(somaA.rows()));
      for (Eigen::Index i = 0; i < somaA.rows(); ++i)
        mask.emplace_back(somaA(i, 0), somaA(i, 1), somaA(i, 2), static_cast<std::int64_t>(m_punctaChannel),
                          static_cast<std::int64_t>(m_t));
      KelpAutoThreshold<false> threshold;
      m_somaPunctaThreshold =
        threshold.u8TriangleThre(m_inputFile, pmin, pmax, static_cast<std::int64_t>(m_punctaChannel),
                                 static_cast<std::int64_t>(m_t), static_cast<std::int64_t>(m_scene), mask);
    }
    m_somaPunctaThreshold = std::max(m_somaPunctaThreshold, m_punctaThreshold);
  }

  // Step 9: parameters.
  LOG(INFO) << "Voxel Size X: " << m_imgInfo.voxelSizeXInUm() << "um";
  LOG(INFO) << "Voxel Size Y: " << m_imgInfo.voxelSizeYInUm() << "um";
  LOG(INFO) << "Voxel Size Z: " << m_imgInfo.voxelSizeZInUm() << "um";
  LOG(INFO) << "Puncta Channel Range: (" << pmin << ", " << pmax << ")";
  if (hasDendrite)
    LOG(INFO) << "Dendrite Channel Range: (" << dmin << ", " << dmax << ")";
  if (withSomata)
    LOG(INFO) << "Use Puncta Threshold in Soma Area: " << m_somaPunctaThreshold;
  LOG(INFO) << "Use Puncta Threshold: " << m_punctaThreshold;
  LOG(INFO) << "Use Split Size Threshold: " << m_splitSizeThreshold;
  LOG(INFO) << "Confidence Region for Radius Estimate: " << m_confRadius;
  LOG(INFO) << "Confidence Region for Gaussian Models Overlap Rate: " << m_confOverlapArea;
  LOG(INFO) << "Overlap Rate Threshold: " << m_overlapRateThreshold;
  LOG(INFO) << "Watershed Seed Size Threshold: " << m_seedSizeThreshold;
  LOG(INFO) << "Multithreading: " << (m_useMultithreading ? 1 : 0);
  LOG(INFO) << "Ambiguous Factor: " << m_ambiguousFactor;
  LOG(INFO) << "Saturate Intensity: " << 255;

  const ZPoint3 noOffset = ZPoint3::Zero();
  if (wholeMode) {
    // Step 10.
    if (!withSomata) {
      splitComponent(punctaImg, Kelp(punctaImg), m_punctaThreshold, m_puncta, m_filteredPuncta, noOffset, 1.0, 0.0,
                     0.1);
    } else {
      const auto [min, size] = pointsBoundingBox(somaB);
      LOG(INFO) << "Start Detect Puncta in Soma";
      splitComponent(punctaImg, cropPointsRegion(somaB, punctaImg, min, size), m_somaPunctaThreshold, m_somaPuncta,
                     m_filteredSomaPuncta, min, 0.1, 0.0, 0.1);
      LOG(INFO) << "End Detect Puncta in Soma";
      LOG(INFO) << "";
      splitComponent(punctaImg, withPointsCleared(punctaImg, somaA, ZVoxelCoordinate{}), m_punctaThreshold, m_puncta,
                     m_filteredPuncta, noOffset, 0.9, 0.1, 0.1);
    }
  } else {
    // Step 11.
    std::vector<KelpRegion> cores;
    const std::vector<KelpRegion> tiles = splitIntoXYTiles(
      m_imgInfo, cores, tileSize, kExpand, static_cast<std::int64_t>(m_punctaChannel), static_cast<std::int64_t>(m_t));
    const double n = static_cast<double>(tiles.size());
    for (std::size_t h = 0; h < tiles.size(); ++h) {
      LOG(INFO) << "Block " << h << "/" << tiles.size();
      const Kelp tile = workingImage(Kelp(m_inputFile, tiles[h], m_scene), pmin, pmax);
      const double b = static_cast<double>(h) / n;
      const ZVoxelCoordinate origin = tiles[h].start;
      if (!withSomata) {
        ZPuncta found;
        ZPuncta filtered;
        splitComponent(tile, Kelp(tile), m_punctaThreshold, found, filtered, noOffset, 1.0 / n, b, 0.1 / n);
        fixUpTilePuncta(found, tiles[h], cores[h], m_confRadius);
        fixUpTilePuncta(filtered, tiles[h], cores[h], m_confRadius);
        append(m_puncta, std::move(found));
        append(m_filteredPuncta, std::move(filtered));
      } else {
        LOG(INFO) << "Start Detect Puncta in Soma";
        ZPuncta somaFound;
        ZPuncta somaFiltered;
        splitComponent(tile, keptAtPoints(tile, somaB, origin), m_somaPunctaThreshold, somaFound, somaFiltered,
                       noOffset, 0.1 / n, b, 0.1 / n);
        fixUpTilePuncta(somaFound, tiles[h], cores[h], m_confRadius);
        fixUpTilePuncta(somaFiltered, tiles[h], cores[h], m_confRadius);
        append(m_somaPuncta, std::move(somaFound));
        append(m_filteredSomaPuncta, std::move(somaFiltered));
        LOG(INFO) << "End Detect Puncta in Soma";
        LOG(INFO) << "";
        ZPuncta found;
        ZPuncta filtered;
        splitComponent(tile, withPointsCleared(tile, somaA, origin), m_punctaThreshold, found, filtered, noOffset,
                       0.9 / n, (static_cast<double>(h) + 0.1) / n, 0.1 / n);
        fixUpTilePuncta(found, tiles[h], cores[h], m_confRadius);
        fixUpTilePuncta(filtered, tiles[h], cores[h], m_confRadius);
        append(m_puncta, std::move(found));
        append(m_filteredPuncta, std::move(filtered));
      }
    }
  }

  // Step 12.
  punctaImg.clear();
  LOG(INFO) << "";
  LOG(INFO) << "End Detect Puncta";
  LOG(INFO) << "";

  // Step 13: output files (the extension chooses each format).
  if (!m_resultPunctaFilename.isEmpty()) {
    m_puncta.save(m_resultPunctaFilename);
    m_filteredPuncta.save(filteredPunctaFilename());
  }
  if (hasDendrite && !m_resultSomaPunctaFilename.isEmpty()) {
    m_somaPuncta.save(m_resultSomaPunctaFilename);
    m_filteredSomaPuncta.save(filteredSomaPunctaFilename());
  }

  // Step 14: the assignment to the trees, one puncta and one soma puncta file per tree.
  if (hasDendrite && !trees.empty()) {
    ZAssignPuncta assign(m_inputFile, m_imgInfo, dmin, dmax, dendriteChannel, m_t, m_scene);
    assign.setTrees(trees);
    assign.setAmbiguousFactor(m_ambiguousFactor);
    assign.setMaxDistToBranchInUm(m_maxDistToBranch);
    assign.setPuncta(m_puncta);
    assign.setSomaPuncta(m_somaPuncta);
    addChild(&assign, 0.025);
    assign.runAndReport();
    for (std::size_t i = 0; i < trees.size(); ++i) {
      const QString& swc = m_swcFiles[static_cast<qsizetype>(i)];
      assign.getPunctaOfTree(trees[i]).save(punctaFilename(swc));
      assign.getSomaPunctaOfTree(trees[i]).save(somaPunctaFilename(swc));
    }
    if (!assign.getAmbiguousPuncta().data.empty())
      assign.getAmbiguousPuncta().save(ambiguousPunctaFilename());
  }
}

}  // namespace vorn
