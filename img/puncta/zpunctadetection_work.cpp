// The puncta detection run: checks and task log, trees, intensity ranges, soma detection, the
// automatic thresholds, detection on the whole volume or tile by tile, and the output files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Progress shares of the run's children; the rest is the run's own, spent in the detection calls.
constexpr double kAutoThresholdShare = 0.1;
constexpr double kSomaDetectionShare = 0.45;
constexpr double kAssignmentShare = 0.025;
constexpr double kDetectionChildShare = 0.1;
// Of the detection's own share, the part of the puncta inside the somata (with somata).
constexpr double kSomaPunctaShare = 0.1;

// The intensity ranges are read whole when the memory holds 1.25 times the channel, else in
// tiles of 1024 without overlap.
constexpr double kWholeRangeMemoryFactor = 1.25;
constexpr std::uint64_t kRangeTileSize = 1024;
// The detection works on whole volumes when the memory holds 7 bytes per voxel of one channel,
// else tile by tile with the whole z extent; tiles overlap by 256 voxels on each side.
constexpr std::uint64_t kWholeModeBytesPerVoxel = 7;
constexpr std::uint64_t kTileExpand = 256;

// Deeper volumes get smaller tiles.
std::uint64_t tileSizeForDepth(std::uint64_t depth)
{
  return depth < 512 ? 4096 : depth < 1024 ? 2048 : 1024;
}

// An automatic puncta threshold lies this far above the triangle threshold of the 8-bit channel.
constexpr std::int64_t kAutoThresholdOffset = 3;

// A tree whose thickest node is at least 3 micrometres thick gets its soma labelled (type 1); its
// other nodes get type 2.
constexpr double kSomaNodeRadiusUm = 3.0;
constexpr std::int64_t kSomaNodeType = 1;
constexpr std::int64_t kOtherNodeType = 2;

// The voxels of one channel at one time point.
std::uint64_t channelVoxels(const KelpInfo& info)
{
  return info.width * info.height * info.depth;
}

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

// Whole channels that are not 8-bit are read in slabs of planes of about this many bytes, so that
// a channel in its own voxel type is never whole in memory.
constexpr std::uint64_t kSlabBytes = std::uint64_t(32) << 20;

// The regions of slabs of whole planes that cover channel c at time t.
std::vector<KelpRegion> channelSlabs(const KelpInfo& info, std::uint64_t c, std::uint64_t t)
{
  const std::uint64_t planeBytes = std::max<std::uint64_t>(info.width * info.height * info.bytesPerVoxel, 1);
  const std::uint64_t planes = std::max<std::uint64_t>(kSlabBytes / planeBytes, 1);
  std::vector<KelpRegion> slabs;
  for (std::uint64_t z = 0; z < info.depth; z += planes) {
    KelpRegion slab = channelRegion(info, c, t);
    slab.start.z = static_cast<std::int64_t>(z);
    slab.end.z = static_cast<std::int64_t>(std::min(info.depth, z + planes));
    slabs.push_back(slab);
  }
  return slabs;
}

// The smallest and largest voxel value of channel c at time t, NaN ignored (all NaN: NaN), as the
// whole channel's minMax gives them, read slab by slab.
void channelRange(const QString& file, const KelpInfo& info, std::uint64_t c, std::uint64_t t, std::uint64_t scene,
                  double& low, double& high)
{
  bool first = true;
  for (const KelpRegion& slab : channelSlabs(info, c, t)) {
    double slabLow = 0;
    double slabHigh = 0;
    Kelp(file, slab, scene).minMax(slabLow, slabHigh);
    low = first ? slabLow : std::fmin(low, slabLow);
    high = first ? slabHigh : std::fmax(high, slabHigh);
    first = false;
  }
}

// The 8-bit working image of channel c at time t: an 8-bit channel as read, any other mapped from
// [low, high] onto 0..255 slab by slab into one 8-bit image.
Kelp workingChannel(const QString& file, const KelpInfo& info, std::uint64_t c, std::uint64_t t, std::uint64_t scene,
                    double low, double high)
{
  if (info.voxelFormat == VoxelFormat::Unsigned && info.bytesPerVoxel == 1)
    return workingImage(Kelp(file, channelRegion(info, c, t), scene), low, high);
  Kelp out;
  for (const KelpRegion& slab : channelSlabs(info, c, t)) {
    const Kelp part = workingImage(Kelp(file, slab, scene), low, high);
    if (out.isEmpty()) {
      // The first slab's info is the whole channel's but for the depth.
      KelpInfo whole = part.info();
      whole.depth = info.depth;
      out = Kelp(whole);
    }
    const std::uint64_t planeBytes = info.width * info.height;
    std::memcpy(out.data(0) + static_cast<std::uint64_t>(slab.start.z) * planeBytes, part.data(0),
                part.info().timeByteNumber());
  }
  return out;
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

// The state one run carries from step to step.
struct ZPunctaDetection::Run
{
  bool hasDendrite = false;
  std::vector<ZSwc> trees;
  // Intensity ranges of the puncta and dendrite channels at the time point.
  double punctaLow = std::numeric_limits<double>::max();
  double punctaHigh = -std::numeric_limits<double>::max();
  double dendriteLow = std::numeric_limits<double>::max();
  double dendriteHigh = -std::numeric_limits<double>::max();
  bool wholeMode = false;
  std::uint64_t tileSize = 0;
  // The somata grown slightly (ordinary puncta are not searched there) and grown somewhat more
  // (soma puncta are searched there), whole-volume coordinates.
  ZPointMatrix innerSoma = ZPointMatrix(0, 3);
  ZPointMatrix outerSoma = ZPointMatrix(0, 3);
  bool withSomata = false;
  // The 8-bit puncta channel in whole mode; empty in tiled mode.
  Kelp punctaImg;
};

void ZPunctaDetection::detectSoma(const Kelp& dendrite8, ZPointMatrix& innerSoma, ZPointMatrix& outerSoma,
                                  double weight)
{
  detail::SomaDetectionSettings settings;
  settings.voxelSizeXInUm = m_imgInfo.voxelSizeXInUm();
  settings.voxelSizeYInUm = m_imgInfo.voxelSizeYInUm();
  settings.voxelSizeZInUm = m_imgInfo.voxelSizeZInUm();
  settings.maxDendriteTubeRadius = m_maxDendriteTubeRadius;
  settings.dendriteThreshold = m_dendriteThreshold;
  settings.useMultithreading = m_useMultithreading;
  detail::detectSoma(dendrite8, settings, innerSoma, outerSoma, *this, weight);
}

void ZPunctaDetection::doWork()
{
  Run run;
  startRun(run);
  readTrees(run);
  planProgress(run);
  findIntensityRanges(run);
  chooseMemoryMode(run);
  detectSomata(run);
  readWholePunctaImage(run);
  determinePunctaThreshold(run);
  determineSomaPunctaThreshold(run);
  logParameters(run);
  if (run.wholeMode)
    detectInWholeVolume(run);
  else
    detectTileByTile(run);
  run.punctaImg.clear();
  LOG(INFO) << "";
  LOG(INFO) << "End Detect Puncta";
  LOG(INFO) << "";
  writePunctaFiles(run);
  assignToTrees(run);
}

void ZPunctaDetection::startRun(Run& run)
{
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
  run.hasDendrite = m_dendriteChannel != -1;
  if (!run.hasDendrite) {
    LOG(INFO) << "No Dendrite Channel.";
    return;
  }
  if (m_dendriteChannel < 0 || static_cast<std::uint64_t>(m_dendriteChannel) >= m_imgInfo.numChannels)
    throw ZException(fmt::format("Wrong dendrite channel: {}. Abort.", m_dendriteChannel));
  LOG(INFO) << "Dendrite Channel: " << m_dendriteChannel + 1 << " (start from 1)";
  LOG(INFO) << "Dendrite Threshold: " << m_dendriteThreshold;
  LOG(INFO) << "Max Dendrite Tube Radius: " << m_maxDendriteTubeRadius << "um";
  // Soma detection and the assignment divide by the voxel sizes.
  const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  if (!usable(m_imgInfo.voxelSizeXInUm()) || !usable(m_imgInfo.voxelSizeYInUm()) || !usable(m_imgInfo.voxelSizeZInUm()))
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

void ZPunctaDetection::readTrees(Run& run)
{
  run.trees.resize(static_cast<std::size_t>(m_swcFiles.size()));
  for (qsizetype i = 0; i < m_swcFiles.size(); ++i) {
    ZSwc tree(m_swcFiles[i]);
    ZSwc& placed = run.trees[static_cast<std::size_t>(i)];
    placed = std::move(tree);
    placed.labelSomaAndOthers(kSomaNodeRadiusUm / m_imgInfo.voxelSizeXInUm(), kSomaNodeType, kOtherNodeType);
  }
}

void ZPunctaDetection::planProgress(const Run& run)
{
  clearChildren();
  double childShare = m_punctaThreshold == -1 ? kAutoThresholdShare + kDetectionChildShare : kDetectionChildShare;
  if (run.hasDendrite)
    childShare += kSomaDetectionShare;
  if (run.hasDendrite && !run.trees.empty())
    childShare += kAssignmentShare;
  m_scale = 1.0 - childShare;
}

void ZPunctaDetection::findIntensityRanges(Run& run)
{
  const std::uint64_t memory = ZSystemInfo::instance().totalPhysicalMemory;
  const std::uint64_t channelBytes = channelVoxels(m_imgInfo) * m_imgInfo.bytesPerVoxel;
  const auto dendriteChannel = static_cast<std::uint64_t>(m_dendriteChannel);
  if (static_cast<double>(memory) >= kWholeRangeMemoryFactor * static_cast<double>(channelBytes)) {
    channelRange(m_inputFile, m_imgInfo, m_punctaChannel, m_t, m_scene, run.punctaLow, run.punctaHigh);
    if (run.hasDendrite)
      channelRange(m_inputFile, m_imgInfo, dendriteChannel, m_t, m_scene, run.dendriteLow, run.dendriteHigh);
    return;
  }
  const auto tiledRange = [this](std::uint64_t c, double& low, double& high) {
    std::vector<KelpRegion> cores;
    for (const KelpRegion& tile : splitIntoXYTiles(m_imgInfo, cores, kRangeTileSize, 0, static_cast<std::int64_t>(c),
                                                   static_cast<std::int64_t>(m_t))) {
      double tileMin = 0;
      double tileMax = 0;
      Kelp(m_inputFile, tile, m_scene).minMax(tileMin, tileMax);
      low = std::min(low, tileMin);
      high = std::max(high, tileMax);
    }
  };
  tiledRange(m_punctaChannel, run.punctaLow, run.punctaHigh);
  if (run.hasDendrite)
    tiledRange(dendriteChannel, run.dendriteLow, run.dendriteHigh);
}

void ZPunctaDetection::chooseMemoryMode(Run& run) const
{
  run.wholeMode = ZSystemInfo::instance().totalPhysicalMemory >= channelVoxels(m_imgInfo) * kWholeModeBytesPerVoxel;
  run.tileSize = tileSizeForDepth(m_imgInfo.depth);
}

void ZPunctaDetection::detectSomata(Run& run)
{
  if (!run.hasDendrite)
    return;
  LOG(INFO) << "Start Soma Detection";
  const auto dendriteChannel = static_cast<std::uint64_t>(m_dendriteChannel);
  if (run.wholeMode) {
    const Kelp dendrite =
      workingChannel(m_inputFile, m_imgInfo, dendriteChannel, m_t, m_scene, run.dendriteLow, run.dendriteHigh);
    detectSoma(dendrite, run.innerSoma, run.outerSoma, kSomaDetectionShare);
  } else {
    std::vector<KelpRegion> cores;
    const std::vector<KelpRegion> tiles =
      splitIntoXYTiles(m_imgInfo, cores, run.tileSize, kTileExpand, m_dendriteChannel, static_cast<std::int64_t>(m_t));
    std::vector<std::array<std::int32_t, 3>> innerRows;
    std::vector<std::array<std::int32_t, 3>> outerRows;
    for (std::size_t h = 0; h < tiles.size(); ++h) {
      LOG(INFO) << "Block " << h << "/" << tiles.size();
      const Kelp dendrite = workingImage(Kelp(m_inputFile, tiles[h], m_scene), run.dendriteLow, run.dendriteHigh);
      ZPointMatrix tileInner(0, 3);
      ZPointMatrix tileOuter(0, 3);
      detectSoma(dendrite, tileInner, tileOuter, kSomaDetectionShare / static_cast<double>(tiles.size()));
      appendCoreRows(innerRows, tileInner, tiles[h], cores[h]);
      appendCoreRows(outerRows, tileOuter, tiles[h], cores[h]);
    }
    run.innerSoma = toPointMatrix(innerRows);
    run.outerSoma = toPointMatrix(outerRows);
  }
  if (run.innerSoma.rows() == 0)
    LOG(INFO) << "Can not detect any soma!";
  LOG(INFO) << "End Soma Detection";
  run.withSomata = run.innerSoma.rows() > 0;
}

void ZPunctaDetection::readWholePunctaImage(Run& run) const
{
  if (run.wholeMode)
    run.punctaImg =
      workingChannel(m_inputFile, m_imgInfo, m_punctaChannel, m_t, m_scene, run.punctaLow, run.punctaHigh);
}

void ZPunctaDetection::determinePunctaThreshold(const Run& run)
{
  if (m_punctaThreshold != -1)
    return;
  LOG(INFO) << "Determining Puncta Threshold";
  KelpAutoThreshold<true> threshold;
  addChild(&threshold, kAutoThresholdShare);
  const std::uint8_t found =
    run.wholeMode
      ? threshold.triangleThreshold<std::uint8_t>(run.punctaImg, 0, 0)
      : threshold.u8TriangleThre(m_inputFile, run.punctaLow, run.punctaHigh, static_cast<std::int64_t>(m_punctaChannel),
                                 static_cast<std::int64_t>(m_t), static_cast<std::int64_t>(m_scene));
  m_punctaThreshold = static_cast<std::int64_t>(found) + kAutoThresholdOffset;
}

void ZPunctaDetection::determineSomaPunctaThreshold(const Run& run)
{
  if (m_somaPunctaThreshold != -1 || !run.withSomata)
    return;
  LOG(INFO) << "Determining Soma Puncta Threshold";
  if (run.wholeMode) {
    const auto [min, size] = pointsBoundingBox(run.innerSoma);
    m_somaPunctaThreshold = triangleOf(cropPointsRegion(run.innerSoma, run.punctaImg, min, size));
  } else {
    std::vector<ZVoxelCoordinate> mask;
    mask.reserve(static_cast<std::size_t>(run.innerSoma.rows()));
    for (Eigen::Index i = 0; i < run.innerSoma.rows(); ++i)
      mask.emplace_back(run.innerSoma(i, 0), run.innerSoma(i, 1), run.innerSoma(i, 2),
                        static_cast<std::int64_t>(m_punctaChannel), static_cast<std::int64_t>(m_t));
    KelpAutoThreshold<false> threshold;
    m_somaPunctaThreshold =
      threshold.u8TriangleThre(m_inputFile, run.punctaLow, run.punctaHigh, static_cast<std::int64_t>(m_punctaChannel),
                               static_cast<std::int64_t>(m_t), static_cast<std::int64_t>(m_scene), mask);
  }
  m_somaPunctaThreshold = std::max(m_somaPunctaThreshold, m_punctaThreshold);
}

void ZPunctaDetection::logParameters(const Run& run) const
{
  LOG(INFO) << "Voxel Size X: " << m_imgInfo.voxelSizeXInUm() << "um";
  LOG(INFO) << "Voxel Size Y: " << m_imgInfo.voxelSizeYInUm() << "um";
  LOG(INFO) << "Voxel Size Z: " << m_imgInfo.voxelSizeZInUm() << "um";
  LOG(INFO) << "Puncta Channel Range: (" << run.punctaLow << ", " << run.punctaHigh << ")";
  if (run.hasDendrite)
    LOG(INFO) << "Dendrite Channel Range: (" << run.dendriteLow << ", " << run.dendriteHigh << ")";
  if (run.withSomata)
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
}

void ZPunctaDetection::detectInWholeVolume(Run& run)
{
  const Kelp& punctaImg = run.punctaImg;
  const ZPoint3 noOffset = ZPoint3::Zero();
  if (!run.withSomata) {
    splitComponent(punctaImg, Kelp(punctaImg), m_punctaThreshold, m_puncta, m_filteredPuncta, noOffset, 1.0, 0.0,
                   kDetectionChildShare);
    return;
  }
  const auto [min, size] = pointsBoundingBox(run.outerSoma);
  LOG(INFO) << "Start Detect Puncta in Soma";
  splitComponent(punctaImg, cropPointsRegion(run.outerSoma, punctaImg, min, size), m_somaPunctaThreshold, m_somaPuncta,
                 m_filteredSomaPuncta, min, kSomaPunctaShare, 0.0, kDetectionChildShare);
  LOG(INFO) << "End Detect Puncta in Soma";
  LOG(INFO) << "";
  splitComponent(punctaImg, withPointsCleared(punctaImg, run.innerSoma, ZVoxelCoordinate{}), m_punctaThreshold,
                 m_puncta, m_filteredPuncta, noOffset, 1.0 - kSomaPunctaShare, kSomaPunctaShare, kDetectionChildShare);
}

void ZPunctaDetection::detectTileByTile(Run& run)
{
  std::vector<KelpRegion> cores;
  const std::vector<KelpRegion> tiles =
    splitIntoXYTiles(m_imgInfo, cores, run.tileSize, kTileExpand, static_cast<std::int64_t>(m_punctaChannel),
                     static_cast<std::int64_t>(m_t));
  const double n = static_cast<double>(tiles.size());
  const ZPoint3 noOffset = ZPoint3::Zero();
  for (std::size_t h = 0; h < tiles.size(); ++h) {
    LOG(INFO) << "Block " << h << "/" << tiles.size();
    const Kelp tile = workingImage(Kelp(m_inputFile, tiles[h], m_scene), run.punctaLow, run.punctaHigh);
    const double tileStart = static_cast<double>(h) / n;
    // Detects into the whole lists the tile's puncta whose centre lies in the core tile.
    const auto detectInTile = [&](Kelp detection, std::int64_t threshold, ZPuncta& puncta, ZPuncta& filtered,
                                  double share, double start) {
      ZPuncta found;
      ZPuncta foundFiltered;
      splitComponent(tile, std::move(detection), threshold, found, foundFiltered, noOffset, share / n, start,
                     kDetectionChildShare / n);
      fixUpTilePuncta(found, tiles[h], cores[h], m_confRadius);
      fixUpTilePuncta(foundFiltered, tiles[h], cores[h], m_confRadius);
      append(puncta, std::move(found));
      append(filtered, std::move(foundFiltered));
    };
    if (!run.withSomata) {
      detectInTile(Kelp(tile), m_punctaThreshold, m_puncta, m_filteredPuncta, 1.0, tileStart);
      continue;
    }
    const ZVoxelCoordinate origin = tiles[h].start;
    LOG(INFO) << "Start Detect Puncta in Soma";
    detectInTile(keptAtPoints(tile, run.outerSoma, origin), m_somaPunctaThreshold, m_somaPuncta, m_filteredSomaPuncta,
                 kSomaPunctaShare, tileStart);
    LOG(INFO) << "End Detect Puncta in Soma";
    LOG(INFO) << "";
    detectInTile(withPointsCleared(tile, run.innerSoma, origin), m_punctaThreshold, m_puncta, m_filteredPuncta,
                 1.0 - kSomaPunctaShare, (static_cast<double>(h) + kSomaPunctaShare) / n);
  }
}

void ZPunctaDetection::writePunctaFiles(const Run& run) const
{
  // The extension chooses each file's format.
  if (!m_resultPunctaFilename.isEmpty()) {
    m_puncta.save(m_resultPunctaFilename);
    m_filteredPuncta.save(filteredPunctaFilename());
  }
  if (run.hasDendrite && !m_resultSomaPunctaFilename.isEmpty()) {
    m_somaPuncta.save(m_resultSomaPunctaFilename);
    m_filteredSomaPuncta.save(filteredSomaPunctaFilename());
  }
}

void ZPunctaDetection::assignToTrees(Run& run)
{
  if (!run.hasDendrite || run.trees.empty())
    return;
  ZAssignPuncta assign(m_inputFile, m_imgInfo, run.dendriteLow, run.dendriteHigh,
                       static_cast<std::uint64_t>(m_dendriteChannel), m_t, m_scene);
  assign.setTrees(run.trees);
  assign.setAmbiguousFactor(m_ambiguousFactor);
  assign.setMaxDistToBranchInUm(m_maxDistToBranch);
  assign.setPuncta(m_puncta);
  assign.setSomaPuncta(m_somaPuncta);
  addChild(&assign, kAssignmentShare);
  assign.runAndReport();
  for (std::size_t i = 0; i < run.trees.size(); ++i) {
    const QString& swc = m_swcFiles[static_cast<qsizetype>(i)];
    assign.getPunctaOfTree(run.trees[i]).save(punctaFilename(swc));
    assign.getSomaPunctaOfTree(run.trees[i]).save(somaPunctaFilename(swc));
  }
  if (!assign.getAmbiguousPuncta().data.empty())
    assign.getAmbiguousPuncta().save(ambiguousPunctaFilename());
}

}  // namespace vorn
