// The stitching driver: checks the task, builds the pair table and the tile sources (or hands a
// restitch task to the restitch), matches the pairs (in parallel under a memory-bound thread cap)
// and merges the tiles into the result file, then writes every channel again as Vaa3D raw files at
// full and half resolution.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <QDir>
#include <QFileInfo>

#include "img/core/kelpsubblock.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zlog.h"
#include "img/core/zsysteminfo.h"
#include "img/io/kelpio.h"
#include "img/match/kelpnccmatch.h"
#include "img/stitch/kelpmerge.h"
#include "img/stitch/zstitchimage.h"
#include "img/stitch/zstitchimagework_p.h"

namespace vorn {

namespace {

// Where the second tile lies, without the bits that contradict each other on one axis.
PositionHint consistentHint(std::int32_t bits)
{
  auto clearBoth = [&](PositionHint a, PositionHint b) {
    const auto ba = static_cast<std::int32_t>(a);
    const auto bb = static_cast<std::int32_t>(b);
    if ((bits & ba) && (bits & bb))
      bits &= ~(ba | bb);
  };
  clearBoth(PositionHint::Left, PositionHint::Right);
  clearBoth(PositionHint::Up, PositionHint::Down);
  clearBoth(PositionHint::Front, PositionHint::Back);
  return static_cast<PositionHint>(bits);
}

KelpSource wholeSource(const QString& file, std::size_t scene)
{
  return KelpSource(file, KelpRegion(), scene, FileFormat::Unknown);
}

void checkSameType(const KelpSource& s0, const KelpInfo& i0, const KelpSource& s, const KelpInfo& i)
{
  if (i.voxelFormat != i0.voxelFormat || i.bytesPerVoxel != i0.bytesPerVoxel)
    throw ZException(fmt::format("Image type of {} <{}> and {} <{}> don't match", s0, i0, s, i));
}

// The parts of one file, one per tile: by time points when it has nStacks of them, else by depth.
std::vector<KelpSource> splitSource(const QString& file, std::size_t scene, std::size_t nStacks, bool byTime)
{
  const KelpInfo info = Kelp::readImgInfo(wholeSource(file, scene));
  std::vector<KelpSource> parts;
  for (std::size_t i = 0; i < nStacks; ++i) {
    KelpRegion region;
    if (byTime) {
      region.start.t = static_cast<std::int64_t>(i);
      region.end.t = static_cast<std::int64_t>(i + 1);
    } else {
      const auto thickness = static_cast<std::int64_t>(info.depth / nStacks);
      region.start.z = static_cast<std::int64_t>(i) * thickness;
      region.end.z = static_cast<std::int64_t>(i + 1) * thickness;
    }
    parts.emplace_back(file, region, scene, FileFormat::Unknown);
  }
  return parts;
}

}  // namespace

void ZStitchImage::doWork()
{
  logTaskStart();
  checkOutputAndInputs();
  const bool secondSet = secondSetTakesPart();
  if (m_restitch) {
    checkRestitchCompatible(secondSet);
    doRestitch();
    return;
  }
  PairTable pairTable;
  const std::size_t nStacks = buildPairTable(pairTable);
  if (secondSet)
    addTwinPairs(pairTable, nStacks);
  if (nStacks == 0)
    throw ZException("No image to stitch.");
  if (nStacks == 1 && !secondSet) {
    saveDownsampledSingleTile();
    return;
  }
  const std::vector<KelpSource> sources = buildTileSources(nStacks, secondSet);
  const std::vector<TilePair> pairs = buildPairList(pairTable, sources.size());
  const PairResults pairResults = matchPairs(pairs, sources, nStacks);
  mergeAndWriteResult(sources, pairResults);
}

void ZStitchImage::logTaskStart() const
{
  LOG(INFO) << "";
  LOG(INFO) << "Start Stitching";
  logLongString(taskString());
  LOG(INFO) << "";
}

void ZStitchImage::checkOutputAndInputs() const
{
  if (m_resultFilename.isEmpty() || !QFileInfo(m_resultFilename).absoluteDir().exists())
    throw ZException("Please make sure the output folder exists.");
  if (m_inputFilenames.isEmpty())
    throw ZException("No input image.");
  // A block of 0 voxels reduces nothing: refused before any tile is read.
  VORN_CHECK(m_blockWidth > 0 && m_blockHeight > 0 && m_blockDepth > 0);
}

bool ZStitchImage::secondSetTakesPart() const
{
  return m_input2Filenames.size() == m_inputFilenames.size();
}

void ZStitchImage::checkRestitchCompatible(bool secondSet) const
{
  if (secondSet)
    throw ZException("restitch and two sets of input stacks are not compatible.");
  if (m_concatenateOnly)
    throw ZException("restitch and concatenate-only are not compatible.");
}

std::size_t ZStitchImage::buildPairTable(PairTable& pairTable) const
{
  if (!m_connTextFile.isEmpty())
    return readConnTextFile(m_connTextFile, pairTable);
  if (!m_tileGrid.isEmpty())
    return connectionsFromGrid(m_tileGrid, pairTable);
  LOG(INFO) << "no connection configuration, blind stitching...";
  const auto nStacks = static_cast<std::size_t>(m_inputFilenames.size());
  for (std::size_t i = 0; i < nStacks; ++i)
    for (std::size_t j = i + 1; j < nStacks; ++j)
      pairTable[{i, j}] = static_cast<std::int32_t>(PositionHint::None);
  return nStacks;
}

void ZStitchImage::addTwinPairs(PairTable& pairTable, std::size_t nStacks)
{
  const PairTable firstSetPairs = pairTable;
  for (const auto& [key, hint] : firstSetPairs) {
    const auto [a, b] = key;
    pairTable[{a, a + nStacks}] = static_cast<std::int32_t>(PositionHint::None);
    pairTable[{b, b + nStacks}] = static_cast<std::int32_t>(PositionHint::None);
    pairTable[{a + nStacks, b + nStacks}] = hint;
  }
}

void ZStitchImage::saveDownsampledSingleTile() const
{
  if (m_blockWidth <= 1 && m_blockHeight <= 1 && m_blockDepth <= 1)
    throw ZException("Need at least two images to do stitching.");
  Kelp img(m_inputFilenames.front(), KelpRegion(), m_inputScene, 1, 1, 1);
  LOG(INFO) << "Downsampling ...";
  img.blockDownsample(m_blockWidth, m_blockHeight, m_blockDepth, m_blockMergeMode);
  img.save(m_resultFilename);
  LOG(INFO) << fmt::format("{} saved.", m_resultFilename);
}

std::vector<KelpSource> ZStitchImage::buildTileSources(std::size_t nStacks, bool secondSet) const
{
  if (nStacks == 1) {
    // With a second set: the twins must have one type; the first set's tile is the only source.
    const KelpSource s1 = wholeSource(m_inputFilenames.front(), m_inputScene);
    const KelpSource s2 = wholeSource(m_input2Filenames.front(), m_input2Scene);
    checkSameType(s1, Kelp::readImgInfo(s1), s2, Kelp::readImgInfo(s2));
    return {s1};
  }
  // With a second set the twin of tile k is tile k + nStacks, so every first-set file must be a
  // tile; one file may still be split into the tiles.
  const auto numFiles = static_cast<std::size_t>(m_inputFilenames.size());
  if ((nStacks > numFiles && numFiles != 1) || (secondSet && nStacks < numFiles))
    throw ZException(
      fmt::format("number of inputs {} does not match number of stacks {} to stitch.", numFiles, nStacks));
  std::vector<KelpSource> sources;
  std::vector<KelpSource> second;
  if (nStacks > numFiles) {
    sources = splitSingleFile(nStacks, secondSet, second);
  } else {
    for (const QString& file : m_inputFilenames)
      sources.push_back(wholeSource(file, m_inputScene));
    const KelpInfo info0 = Kelp::readImgInfo(sources.front());
    for (std::size_t i = 1; i < sources.size(); ++i)
      checkSameType(sources.front(), info0, sources[i], Kelp::readImgInfo(sources[i]));
    if (secondSet) {
      for (const QString& file : m_input2Filenames) {
        second.push_back(wholeSource(file, m_input2Scene));
        checkSameType(sources.front(), info0, second.back(), Kelp::readImgInfo(second.back()));
      }
    }
  }
  LOG(INFO) << fmt::format("Stitching {} images ...", nStacks);
  for (const KelpSource& s : sources)
    LOG(INFO) << toJsonString(s);
  for (const KelpSource& s : second)
    LOG(INFO) << toJsonString(s);
  sources.insert(sources.end(), second.begin(), second.end());
  return sources;
}

std::vector<KelpSource> ZStitchImage::splitSingleFile(std::size_t nStacks, bool secondSet,
                                                      std::vector<KelpSource>& second) const
{
  LOG(WARNING) << "trying to split the input image to " << nStacks << " parts. This can be wrong.";
  const KelpInfo info = Kelp::readImgInfo(wholeSource(m_inputFilenames.front(), m_inputScene));
  const bool byTime = info.numTimes == nStacks;
  if (byTime) {
    LOG(WARNING) << "trying to split the input image by time points";
  } else {
    if (info.depth % nStacks != 0)
      throw ZException(fmt::format("do not know how to split the input image to {} parts.", nStacks));
    LOG(WARNING) << "trying to split the input image by depth";
  }
  std::vector<KelpSource> sources = splitSource(m_inputFilenames.front(), m_inputScene, nStacks, byTime);
  if (secondSet) {
    const KelpInfo info2 = Kelp::readImgInfo(wholeSource(m_input2Filenames.front(), m_input2Scene));
    if (byTime ? info2.numTimes != nStacks : info2.depth % nStacks != 0)
      throw ZException("can not split 2nd stack input in the same way");
    second = splitSource(m_input2Filenames.front(), m_input2Scene, nStacks, byTime);
  }
  return sources;
}

std::vector<ZStitchImage::TilePair> ZStitchImage::buildPairList(const PairTable& pairTable, std::size_t numSources)
{
  // A pair named both ways is matched once, from its smaller key, so that serial and parallel runs
  // match and merge the same pairs.
  std::vector<TilePair> pairs;
  for (const auto& [key, hint] : pairTable) {
    VORN_CHECK(key.first < numSources && key.second < numSources, "pair index beyond the tile sources");
    if (key.first > key.second && pairTable.contains({key.second, key.first}))
      continue;
    pairs.push_back({key.first, key.second, hint});
  }
  return pairs;
}

ZStitchImage::PairResults ZStitchImage::matchPairs(const std::vector<TilePair>& pairs,
                                                   const std::vector<KelpSource>& sources, std::size_t nStacks) const
{
  const KelpInfo referenceInfo = Kelp::readImgInfo(sources.front());
  const MatchContext context{sources, nStacks, referenceInfo};
  PairResults pairResults;
  std::mutex resultsMutex;
  std::uint64_t limit = 1;
  if (m_useMultithreading) {
    limit = stitchThreadLimit(referenceInfo, ZSystemInfo::instance().totalPhysicalMemory);
    LOG(INFO) << "using maximum " << limit << " threads to stitch.";
  }
  detail::runStitchTasks(m_useMultithreading, limit, pairs.size(), [&](std::size_t i) {
    const PairResult result = matchTilePair(pairs[i], context);
    const std::lock_guard lock(resultsMutex);
    pairResults.try_emplace({pairs[i].fixed, pairs[i].moving}, result);
  });
  return pairResults;
}

ZStitchImage::PairResult ZStitchImage::matchTilePair(const TilePair& pair, const MatchContext& context) const
{
  const std::uint64_t f = pair.fixed;
  const std::uint64_t m = pair.moving;
  Kelp fixedImg(context.sources[f], 1, 1, 1);
  Kelp movingImg(context.sources[m], 1, 1, 1);
  if (m_blockWidth != 1 || m_blockHeight != 1 || m_blockDepth != 1) {
    fixedImg.blockDownsample(m_blockWidth, m_blockHeight, m_blockDepth, m_blockMergeMode);
    movingImg.blockDownsample(m_blockWidth, m_blockHeight, m_blockDepth, m_blockMergeMode);
  }
  KelpNCCMatch matcher(fixedImg, movingImg, 0, 0);
  matcher.setPositionHint(consistentHint(pair.hint));
  matcher.setMaxOverlapRate(m_maxOverlapRate);
  const bool crossing = (f < context.nStacks) != (m < context.nStacks);
  if (crossing)
    VORN_CHECK(m == f + context.nStacks);
  const auto stackedChannels = static_cast<std::int64_t>(context.referenceInfo.numChannels);
  PairResult result;
  if (m_concatenateOnly) {
    // The second set's tile is stacked after the first set's channels; tiles of one set side by side.
    result.offset = crossing ? ZVoxelCoordinate(0, 0, 0, stackedChannels, 0) : matcher.offsetFromOverlapRate(0, 0, 0);
    return result;
  }
  configureMatcherChannels(matcher, crossing, f < context.nStacks);
  result.offset = matcher.computeMovingImgOffsetMR(m_startIntvX, m_startIntvY, m_startIntvZ, &result.ncc, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  if (crossing)
    result.offset.c = stackedChannels;
  LOG(INFO) << fmt::format("img {0} -- img {1}, img {1} position hint: {2}, offset: {3}, NCC: {4}", f + 1, m + 1,
                           matcher.optionsToString(), result.offset, result.ncc);
  return result;
}

void ZStitchImage::configureMatcherChannels(KelpNCCMatch& matcher, bool crossing, bool firstSet) const
{
  if (crossing) {
    // A tile and its twin are matched on their common channels.
    matcher.useFixedImgChannels({m_inputCommonChannel});
    matcher.useMovingImgChannels({m_input2CommonChannel});
    matcher.removeBackgroundForFixedImgChannels(m_channelsToRemoveBackground);
    matcher.removeBackgroundForMovingImgChannels(m_input2ChannelsToRemoveBackground);
    return;
  }
  const std::vector<std::size_t>& channels = firstSet ? m_channelsToUse : m_input2ChannelsToUse;
  const std::vector<std::size_t>& background =
    firstSet ? m_channelsToRemoveBackground : m_input2ChannelsToRemoveBackground;
  if (!channels.empty()) {
    matcher.useFixedImgChannels(channels);
    matcher.useMovingImgChannels(channels);
  }
  matcher.removeBackgroundForFixedImgChannels(background);
  matcher.removeBackgroundForMovingImgChannels(background);
}

void ZStitchImage::mergeAndWriteResult(const std::vector<KelpSource>& sources, const PairResults& pairResults)
{
  // The merge refers to its tiles by address: they stay in place (and in index order) while it lives.
  KelpMerge merge;
  std::vector<KelpTileSubBlock> mergeTiles;
  mergeTiles.reserve(sources.size());
  for (const KelpSource& source : sources) {
    // A sub-block names its extents: the region's open ends become the file's extents.
    KelpSource bounded = source;
    KelpSource whole = source;
    whole.region = KelpRegion();
    bounded.region.resolveEnd(Kelp::readImgInfo(whole));
    mergeTiles.emplace_back(std::move(bounded), m_blockWidth, m_blockHeight, m_blockDepth, m_blockMergeMode);
  }

  auto addPairsToMerge = [&] {
    for (const auto& [key, result] : pairResults) {
      const auto [f, m] = key;
      merge.addImgPair(mergeTiles[f], mergeTiles[m], result.offset, -result.ncc, tileName(sources[f], f),
                       tileName(sources[m], m));
    }
  };
  addPairsToMerge();
  merge.setMergeMode(m_mergeMode);
  (void)merge.resolveLocations();
  merge.save(m_resultFilename, FileFormat::Unknown, KelpWriteParameters());

  const QFileInfo resultInfo(m_resultFilename);
  const QString dir = resultInfo.path();
  const QString base = resultInfo.baseName();
  const std::uint64_t numChannels = merge.imgInfo().numChannels;
  for (std::uint64_t ch = 1; ch <= numChannels; ++ch) {
    const QString fullName = dir + "/" + base + QStringLiteral("_ch%1.v3draw").arg(ch);
    const QString halfName = dir + "/" + base + QStringLiteral("_ch%1_downsampled.v3draw").arg(ch);
    const KelpRegion region({0, 0, 0, static_cast<std::int64_t>(ch - 1), 0},
                            {-1, -1, -1, static_cast<std::int64_t>(ch), -1});
    const Kelp channel(m_resultFilename, region, 0, 1, 1, 1);
    KelpIO::instance().writeImg(fullName, channel, FileFormat::Unknown, KelpWriteParameters());
    const Kelp half = channel.blockDownsample(2, 2, 1, ImgMergeMode::Mean);
    KelpIO::instance().writeImg(halfName, half, FileFormat::Unknown, KelpWriteParameters());
  }
  LOG(INFO) << fmt::format("{} saved.", m_resultFilename);
  Q_EMIT resultReady(m_resultFilename);
}

}  // namespace vorn
