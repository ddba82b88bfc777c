// The stitching driver: checks the task, builds the pair table and the tile sources (or hands a
// restitch task to the restitch), matches the pairs (in parallel under a memory-bound thread cap)
// and merges the tiles into the result file, then writes every channel again as Vaa3D raw files at
// full and half resolution.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>
#include <QDir>
#include <QFileInfo>
#include <oneapi/tbb/task_arena.h>

#include "img/core/kelpsubblock.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zlog.h"
#include "img/core/zsysteminfo.h"
#include "img/io/kelpio.h"
#include "img/match/kelpnccmatch.h"
#include "img/stitch/kelpmerge.h"
#include "img/stitch/zpairsignificance_p.h"
#include "img/stitch/zstitchimage.h"
#include "img/stitch/zstitchimagework_p.h"
#include "img/stitch/zstitchlayout_p.h"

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

// The matcher's per-axis helpers, by the names this file reads them.
using axes::hintSide;
using axes::largestSearchedOverlap;
constexpr auto& extentOf = axes::extent;
constexpr std::int64_t (&componentOf)(const ZVoxelCoordinate&, int) = axes::component;

// The number of offsets a search of the hint scores: on a hinted axis its overlap range, on the
// others every offset at which the tiles overlap.
double searchedOffsets(PositionHint hint, double rate, const KelpInfo& fixedInfo, const KelpInfo& movingInfo)
{
  double count = 1;
  for (int a = 0; a < 3; ++a) {
    const std::uint64_t F = extentOf(fixedInfo, a), M = extentOf(movingInfo, a);
    count *= static_cast<double>(hintSide(hint, a) != 0 ? largestSearchedOverlap(F, M, rate) : F + M - 1);
  }
  return count;
}

KelpSource wholeSource(const QString& file, std::size_t scene)
{
  return KelpSource(file, KelpRegion(), scene, FileFormat::Unknown);
}

// The tile of a whole file (scene).
ZStitchImage::StitchTile wholeTile(const QString& file, std::size_t scene)
{
  KelpSource source = wholeSource(file, scene);
  const KelpInfo info = Kelp::readImgInfo(source);
  return ZStitchImage::StitchTile::of(std::move(source), info);
}

void checkSameType(const ZStitchImage::StitchTile& t0, const ZStitchImage::StitchTile& t)
{
  if (t.info.voxelFormat != t0.info.voxelFormat || t.info.bytesPerVoxel != t0.info.bytesPerVoxel)
    throw ZException(
      fmt::format("Image type of {} <{}> and {} <{}> don't match", t0.source, t0.info, t.source, t.info));
}

// The parts of one file of the info `whole`, one per tile: by time points when it has nStacks of
// them, else by depth.
std::vector<ZStitchImage::StitchTile> splitTiles(const QString& file, std::size_t scene, const KelpInfo& whole,
                                                 std::size_t nStacks, bool byTime)
{
  std::vector<ZStitchImage::StitchTile> parts;
  for (std::size_t i = 0; i < nStacks; ++i) {
    KelpRegion region;
    if (byTime) {
      region.start.t = static_cast<std::int64_t>(i);
      region.end.t = static_cast<std::int64_t>(i + 1);
    } else {
      const auto thickness = static_cast<std::int64_t>(whole.depth / nStacks);
      region.start.z = static_cast<std::int64_t>(i) * thickness;
      region.end.z = static_cast<std::int64_t>(i + 1) * thickness;
    }
    parts.push_back(ZStitchImage::StitchTile::of(KelpSource(file, region, scene, FileFormat::Unknown), whole));
  }
  return parts;
}

// Plane by plane, the half-resolution image of a one-channel provider: z is not downsampled, so
// plane z of the half is the half of plane z.
class HalfPlanes : public KelpSliceProvider
{
public:
  HalfPlanes(const KelpSliceProvider& full, Kelp (*half)(const Kelp&))
    : m_full(full)
    , m_half(half)
    , m_info(KelpTileSubBlock::infoAtRatios(full.imgInfo(), 2, 2, 1))
  {
  }
  KelpInfo imgInfo() const override { return m_info; }
  Kelp slice(std::uint64_t z, std::uint64_t t) const override { return m_half(m_full.slice(z, t)); }

private:
  const KelpSliceProvider& m_full;
  Kelp (*m_half)(const Kelp&);
  KelpInfo m_info;
};

// A channel file's write into a pending file, from an image or plane by plane from a provider; the
// source outlives the returned function.
template <class Source>
std::function<ZPendingFile(const QString&)> pendingWrite(Source& source)
{
  return [&source](const QString& name) {
    return KelpIO::instance().writePendingImg(name, source, FileFormat::Unknown, KelpWriteParameters());
  };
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
  const std::vector<StitchTile> tiles = buildTiles(nStacks, secondSet);
  const std::vector<TilePair> pairs = buildPairList(pairTable, tiles.size());
  const PairResults pairResults = matchPairs(pairs, tiles, nStacks);
  mergeAndWriteResult(tiles, pairResults, gridLayout(nStacks, tiles.front().info));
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

ZStitchImage::StitchTile ZStitchImage::StitchTile::of(KelpSource source, const KelpInfo& whole)
{
  if (source.region.isInvalid() || !source.region.isInside(whole))
    throw ZException(fmt::format("region {} is not inside img <{}>", source.region, whole));
  KelpRegion bounded = source.region;
  bounded.resolveEnd(whole);
  const KelpInfo info = source.region.regionInfo(whole);
  return {std::move(source), bounded, info};
}

std::vector<ZStitchImage::StitchTile> ZStitchImage::buildTiles(std::size_t nStacks, bool secondSet) const
{
  if (nStacks == 1) {
    // With a second set: the twins must have one type; the first set's tile is the only one.
    const StitchTile t1 = wholeTile(m_inputFilenames.front(), m_inputScene);
    checkSameType(t1, wholeTile(m_input2Filenames.front(), m_input2Scene));
    return {t1};
  }
  // With a second set the twin of tile k is tile k + nStacks, so every first-set file must be a
  // tile; one file may still be split into the tiles.
  const auto numFiles = static_cast<std::size_t>(m_inputFilenames.size());
  if ((nStacks > numFiles && numFiles != 1) || (secondSet && nStacks < numFiles))
    throw ZException(
      fmt::format("number of inputs {} does not match number of stacks {} to stitch.", numFiles, nStacks));
  std::vector<StitchTile> tiles;
  std::vector<StitchTile> second;
  if (nStacks > numFiles) {
    tiles = splitSingleFile(nStacks, secondSet, second);
  } else {
    for (const QString& file : m_inputFilenames) {
      tiles.push_back(wholeTile(file, m_inputScene));
      checkSameType(tiles.front(), tiles.back());
    }
    if (secondSet) {
      for (const QString& file : m_input2Filenames) {
        second.push_back(wholeTile(file, m_input2Scene));
        checkSameType(tiles.front(), second.back());
      }
    }
  }
  LOG(INFO) << fmt::format("Stitching {} images ...", nStacks);
  for (const StitchTile& t : tiles)
    LOG(INFO) << toJsonString(t.source);
  for (const StitchTile& t : second)
    LOG(INFO) << toJsonString(t.source);
  tiles.insert(tiles.end(), second.begin(), second.end());
  return tiles;
}

std::vector<ZStitchImage::StitchTile> ZStitchImage::splitSingleFile(std::size_t nStacks, bool secondSet,
                                                                    std::vector<StitchTile>& second) const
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
  std::vector<StitchTile> tiles = splitTiles(m_inputFilenames.front(), m_inputScene, info, nStacks, byTime);
  if (secondSet) {
    const KelpInfo info2 = Kelp::readImgInfo(wholeSource(m_input2Filenames.front(), m_input2Scene));
    if (byTime ? info2.numTimes != nStacks : info2.depth % nStacks != 0)
      throw ZException("can not split 2nd stack input in the same way");
    second = splitTiles(m_input2Filenames.front(), m_input2Scene, info2, nStacks, byTime);
  }
  return tiles;
}

std::vector<ZStitchImage::TilePair> ZStitchImage::buildPairList(const PairTable& pairTable, std::size_t numTiles)
{
  // A pair named both ways is matched once, from its smaller key, so that serial and parallel runs
  // match and merge the same pairs.
  std::vector<TilePair> pairs;
  for (const auto& [key, hint] : pairTable) {
    VORN_CHECK(key.first < numTiles && key.second < numTiles, "pair index beyond the tile sources");
    if (key.first > key.second && pairTable.contains({key.second, key.first}))
      continue;
    pairs.push_back({key.first, key.second, hint});
  }
  return pairs;
}

ZStitchImage::PairResults ZStitchImage::matchPairs(const std::vector<TilePair>& pairs,
                                                   const std::vector<StitchTile>& tiles, std::size_t nStacks) const
{
  const KelpInfo& referenceInfo = tiles.front().info;
  const MatchContext context{tiles, nStacks, referenceInfo};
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
  const KelpInfo fixedInfo = matchedInfo(context.tiles[f]);
  const KelpInfo movingInfo = matchedInfo(context.tiles[m]);
  const PositionHint hint = consistentHint(pair.hint);
  // Only the parts the search reads are read (the overlap strips of a hinted pair); a concatenate-only
  // task reads nothing.
  const KelpNCCMatch::SearchRange parts = KelpNCCMatch::searchParts(hint, m_maxOverlapRate, fixedInfo, movingInfo);
  Kelp fixedImg, movingImg;
  if (!m_concatenateOnly) {
    fixedImg = readTilePart(context.tiles[f], parts.fixedRgn);
    movingImg = readTilePart(context.tiles[m], parts.movingRgn);
  }
  KelpNCCMatch matcher(fixedImg, movingImg, 0, 0);
  matcher.setImageParts(fixedInfo, parts.fixedRgn.start, movingInfo, parts.movingRgn.start);
  matcher.setPositionHint(hint);
  matcher.setMaxOverlapRate(m_maxOverlapRate);
  matcher.setOverlapFloorFraction(kOverlapFloorFraction);
  matcher.setCoarseAcceptanceNcc(kMinPairNcc);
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
  KelpNCCMatch::Statistics stats, coarseStats;
  result.offset = matcher.computeMovingImgOffsetMR(m_startIntvX, m_startIntvY, m_startIntvZ, stats, coarseStats);
  result.ncc = stats.maxNCC;
  result.good =
    isGoodMatch(f, m, stats.maxNCC, stats.numOverlapVoxels, stats.minOverlap) &&
    isTrustedOffset(pair, result, hint, matcher, {parts.fixedRgn, parts.movingRgn}, {fixedInfo, movingInfo});
  if (crossing)
    result.offset.c = stackedChannels;
  LOG(INFO) << fmt::format("img {0} -- img {1}, img {1} position hint: {2}, offset: {3}, NCC: {4}", f + 1, m + 1,
                           matcher.optionsToString(), result.offset, result.ncc);
  return result;
}

KelpInfo ZStitchImage::matchedInfo(const StitchTile& tile) const
{
  return KelpTileSubBlock::infoAtRatios(tile.info, m_blockWidth, m_blockHeight, m_blockDepth);
}

Kelp ZStitchImage::readTilePart(const StitchTile& tile, const KelpRegion& part) const
{
  // The part's voxels at the block ratios are the block means of whole blocks of the tile from the
  // part's start on: the file region starts at a multiple of the block and ends with the part or
  // the tile, so its downsampling equals the part of the downsampled tile.
  KelpSource source = tile.source;
  KelpRegion& region = source.region;
  region = tile.boundedRegion;
  const std::uint64_t blocks[3] = {m_blockWidth, m_blockHeight, m_blockDepth};
  std::int64_t* start[3] = {&region.start.x, &region.start.y, &region.start.z};
  std::int64_t* end[3] = {&region.end.x, &region.end.y, &region.end.z};
  const std::int64_t partStart[3] = {part.start.x, part.start.y, part.start.z};
  const std::int64_t partEnd[3] = {part.end.x, part.end.y, part.end.z};
  for (int a = 0; a < 3; ++a) {
    const auto b = static_cast<std::int64_t>(blocks[a]);
    const std::int64_t tileStart = *start[a];
    *start[a] = tileStart + partStart[a] * b;
    if (partEnd[a] >= 0)
      *end[a] = std::min(*end[a], tileStart + partEnd[a] * b);
  }
  Kelp img(source, 1, 1, 1);
  if (m_blockWidth != 1 || m_blockHeight != 1 || m_blockDepth != 1)
    img.blockDownsample(m_blockWidth, m_blockHeight, m_blockDepth, m_blockMergeMode);
  return img;
}

bool ZStitchImage::isGoodMatch(std::uint64_t fixed, std::uint64_t moving, double ncc, double numOverlapVoxels,
                               double minOverlap)
{
  if (!std::isfinite(ncc))
    throw ZException(
      fmt::format("img {} -- img {}: the NCC of the match is {}, not a finite number", fixed + 1, moving + 1, ncc));
  if (ncc >= kMinPairNcc && numOverlapVoxels >= minOverlap)
    return true;
  LOG(INFO) << fmt::format("img {} -- img {}: NCC {} over {} voxels (a match needs an NCC of {} over {} voxels or "
                           "more): not used to place the tiles",
                           fixed + 1, moving + 1, ncc, numOverlapVoxels, kMinPairNcc, minOverlap);
  return false;
}

bool ZStitchImage::isTrustedOffset(const TilePair& pair, const PairResult& result, PositionHint hint,
                                   const KelpNCCMatch& matcher, const std::array<KelpRegion, 2>& parts,
                                   const std::array<KelpInfo, 2>& infos) const
{
  const KelpInfo& fixedInfo = infos[0];
  const KelpInfo& movingInfo = infos[1];
  // What the matcher correlated: its used channels (joined, background removed) of the parts read,
  // at the matched resolution; a single used channel without background removal is a view.
  Kelp fixedImg, movingImg;
  matcher.prepareFixedImg(parts[0], fixedImg);
  matcher.prepareMovingImg(parts[1], movingImg);
  static constexpr char kAxis[3] = {'x', 'y', 'z'};
  std::array<std::uint64_t, 3> fixedStart{}, movingStart{}, extent{};
  std::array<std::int64_t, 3> overlaps{}, largests{};
  for (int a = 0; a < 3; ++a) {
    const auto F = static_cast<std::int64_t>(extentOf(fixedInfo, a));
    const auto M = static_cast<std::int64_t>(extentOf(movingInfo, a));
    const std::int64_t o = componentOf(result.offset, a);
    const std::int64_t lo = std::max<std::int64_t>(0, o), hi = std::min(F, o + M);
    const std::int64_t overlap = std::max<std::int64_t>(0, hi - lo);
    const auto largest = static_cast<std::int64_t>(
      largestSearchedOverlap(static_cast<std::uint64_t>(F), static_cast<std::uint64_t>(M), m_maxOverlapRate));
    overlaps[static_cast<std::size_t>(a)] = overlap;
    largests[static_cast<std::size_t>(a)] = largest;
    if (hintSide(hint, a) != 0 && overlap > largest) {
      LOG(INFO) << fmt::format("img {} -- img {}: offset {} overlaps by {} voxels on {}, more than the {} the "
                               "search allows (maximum overlap rate {}): the best lies outside the searched range; "
                               "not used to place the tiles",
                               pair.fixed + 1, pair.moving + 1, result.offset, overlap, kAxis[a], largest,
                               m_maxOverlapRate);
      return false;
    }
    // The part of the overlap inside both parts read (tile frame): the refinement's window may end
    // a little past a strip, and what lies past it was not read.
    const std::int64_t fixedPart = componentOf(parts[0].start, a);
    const std::int64_t movingPart = o + componentOf(parts[1].start, a);
    const std::int64_t first = std::max({lo, fixedPart, movingPart});
    const std::int64_t last = std::min({hi, fixedPart + static_cast<std::int64_t>(extentOf(fixedImg.info(), a)),
                                        movingPart + static_cast<std::int64_t>(extentOf(movingImg.info(), a))});
    if (last <= first) {
      LOG(INFO) << fmt::format("img {} -- img {}: offset {} leaves no overlap inside the parts read on {}; not used "
                               "to place the tiles",
                               pair.fixed + 1, pair.moving + 1, result.offset, kAxis[a]);
      return false;
    }
    fixedStart[static_cast<std::size_t>(a)] = static_cast<std::uint64_t>(first - fixedPart);
    movingStart[static_cast<std::size_t>(a)] = static_cast<std::uint64_t>(first - movingPart);
    extent[static_cast<std::size_t>(a)] = static_cast<std::uint64_t>(last - first);
  }
  // Without a hint but with an overlap limit the search looked on four sides (x and y): the offset
  // lies outside all of them when it overlaps by more than the limit on both axes.
  if (hint == PositionHint::None && m_maxOverlapRate < 1.0 && overlaps[0] > largests[0] && overlaps[1] > largests[1]) {
    LOG(INFO) << fmt::format(
      "img {} -- img {}: offset {} overlaps by {} and {} voxels on x and y, more than the {} and "
      "{} the search allows (maximum overlap rate {}): the best lies outside the searched "
      "range; not used to place the tiles",
      pair.fixed + 1, pair.moving + 1, result.offset, overlaps[0], overlaps[1], largests[0], largests[1],
      m_maxOverlapRate);
    return false;
  }
  // Without a hint and with an overlap limit the search tried four sides.
  double numOffsets = searchedOffsets(hint, m_maxOverlapRate, fixedInfo, movingInfo);
  if (hint == PositionHint::None && m_maxOverlapRate < 1.0)
    numOffsets = 2 * (searchedOffsets(PositionHint::Right, m_maxOverlapRate, fixedInfo, movingInfo) +
                      searchedOffsets(PositionHint::Down, m_maxOverlapRate, fixedInfo, movingInfo));
  const detail::PairSignificance s = detail::pairSignificance(fixedImg, fixedStart, movingImg, movingStart, extent,
                                                              result.ncc, numOffsets, kPairSignificanceMargin);
  if (s.significant)
    return true;
  LOG(INFO) << fmt::format("img {} -- img {}: NCC {} over {} voxels is not significant for the smoothness of the "
                           "overlap ({:.1f} independent samples of {:.1f} voxels each; z {:.2f} below {:.2f} for {} "
                           "offsets searched): not used to place the tiles",
                           pair.fixed + 1, pair.moving + 1, result.ncc, s.numVoxels, s.effectiveSamples,
                           s.correlationArea, s.z, s.critical, numOffsets);
  return false;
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

std::map<std::uint64_t, ZVoxelCoordinate> ZStitchImage::gridCells(const Kelp& grid)
{
  std::map<std::uint64_t, ZVoxelCoordinate> cells;
  if (grid.isEmpty() || !grid.info().isInt32())
    return cells;
  const KelpInfo& info = grid.info();
  const std::int32_t* v = grid.typedData<std::int32_t>(0);
  for (std::uint64_t z = 0; z < info.depth; ++z)
    for (std::uint64_t y = 0; y < info.height; ++y)
      for (std::uint64_t x = 0; x < info.width; ++x) {
        const std::int32_t tile = v[(z * info.height + y) * info.width + x];
        if (tile >= 1)
          cells.try_emplace(static_cast<std::uint64_t>(tile - 1),
                            ZVoxelCoordinate(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y),
                                             static_cast<std::int64_t>(z), 0, 0));
      }
  return cells;
}

detail::TileLayout ZStitchImage::gridLayout(std::size_t nStacks, const KelpInfo& referenceInfo) const
{
  if (!m_connTextFile.isEmpty() || m_tileGrid.isEmpty())
    return {};
  std::map<std::uint64_t, ZVoxelCoordinate> cells = gridCells(m_tileGrid);
  if (secondSetTakesPart()) {
    // A twin lies in its tile's cell, one input set on.
    std::map<std::uint64_t, ZVoxelCoordinate> twins;
    for (const auto& [tile, cell] : cells)
      twins.emplace(tile + nStacks, ZVoxelCoordinate(cell.x, cell.y, cell.z, 1, 0));
    cells.merge(twins);
  }
  // Without a good pair along an axis, the tiles are taken to overlap by half the largest overlap
  // the search allowed: the middle of the range a true overlap was looked for in.
  const KelpInfo matched = KelpTileSubBlock::infoAtRatios(referenceInfo, m_blockWidth, m_blockHeight, m_blockDepth);
  const auto step = [&](std::uint64_t extent) {
    const auto e = static_cast<double>(extent);
    return static_cast<std::int64_t>(extent) - std::llround(e * std::min(m_maxOverlapRate, 1.0) / 2.0);
  };
  const std::array<ZVoxelCoordinate, 4> nominal = {
    ZVoxelCoordinate(step(matched.width), 0, 0, 0, 0), ZVoxelCoordinate(0, step(matched.height), 0, 0, 0),
    ZVoxelCoordinate(0, 0, step(matched.depth), 0, 0),
    ZVoxelCoordinate(0, 0, 0, static_cast<std::int64_t>(referenceInfo.numChannels), 0)};
  return detail::TileLayout::grid(std::move(cells), nominal);
}

// Reads its tile at the run's block ratios; its info is the one the run read, at those ratios, so
// the merge never opens the file for it.
class ZStitchImage::MergeTile : public KelpTileSubBlock
{
public:
  MergeTile(const StitchTile& tile, std::uint64_t xRatio, std::uint64_t yRatio, std::uint64_t zRatio, ImgMergeMode mode)
    : KelpTileSubBlock(boundedSource(tile), xRatio, yRatio, zRatio, mode)
    , m_info(infoAtRatios(tile.info, xRatio, yRatio, zRatio))
  {
  }
  KelpInfo readInfo() const override { return m_info; }

private:
  // A sub-block names its extents: the region's open ends become the file's extents.
  static KelpSource boundedSource(const StitchTile& tile)
  {
    KelpSource source = tile.source;
    source.region = tile.boundedRegion;
    return source;
  }

  KelpInfo m_info;
};

void ZStitchImage::mergeAndWriteResult(const std::vector<StitchTile>& tiles, const PairResults& pairResults,
                                       const detail::TileLayout& layout)
{
  // The merge refers to its tiles by address: they stay in place (and in index order) while it lives.
  std::vector<MergeTile> mergeTiles;
  mergeTiles.reserve(tiles.size());
  for (const StitchTile& tile : tiles)
    mergeTiles.emplace_back(tile, m_blockWidth, m_blockHeight, m_blockDepth, m_blockMergeMode);
  KelpMerge merge;
  const std::vector<detail::GoodPair> good = addPairsToMerge(merge, mergeTiles, tiles, pairResults, layout);
  merge.setMergeMode(m_mergeMode);
  (void)merge.resolveLocations();
  warnOfOpenLoops(merge, mergeTiles, tiles, good);
  writeResult(merge);
  LOG(INFO) << fmt::format("{} saved.", m_resultFilename);
  Q_EMIT resultReady(m_resultFilename);
}

std::vector<detail::GoodPair> ZStitchImage::addPairsToMerge(KelpMerge& merge, const std::vector<MergeTile>& mergeTiles,
                                                            const std::vector<StitchTile>& tiles,
                                                            const PairResults& pairResults,
                                                            const detail::TileLayout& layout) const
{
  const auto name = [&](std::uint64_t k) { return tileName(tiles[k].source, k); };
  std::set<std::uint64_t> paired;
  std::vector<detail::GoodPair> good;
  for (const auto& [key, result] : pairResults) {
    paired.insert(key.first);
    paired.insert(key.second);
    if (!result.good)
      continue;
    good.push_back({key.first, key.second, result.offset});
    merge.addImgPair(mergeTiles[key.first], mergeTiles[key.second], result.offset, -result.ncc, name(key.first),
                     name(key.second));
  }
  // Without any pair the merge reports the missing input itself.
  if (good.empty() && !pairResults.empty())
    throw ZException(
      fmt::format("No pair of tiles matched well enough to place them (an NCC of {} or more over the "
                  "search's minimum overlap, significant for the smoothness of the overlap, at an "
                  "offset inside the searched range): the tiles do not overlap, they overlap by more than "
                  "the maximum overlap rate ({}) lets the search look, or their overlaps hold no "
                  "structure to match; nothing is written.",
                  kMinPairNcc, m_maxOverlapRate));
  std::vector<std::vector<std::uint64_t>> groups = detail::goodPairGroups(paired, good);
  if (groups.size() <= 1)
    return good;
  std::vector<std::uint64_t> placed = groups.front();
  std::vector<std::vector<std::uint64_t>> apart(groups.begin() + 1, groups.end());
  const auto names = [&](const std::vector<std::uint64_t>& group) {
    std::vector<std::string> out;
    for (const std::uint64_t k : group)
      out.push_back(fmt::format("{} ({})", k + 1, name(k)));
    return fmt::format("{}", fmt::join(out, ", "));
  };
  for (const auto& group : apart)
    for (const std::uint64_t k : group)
      if (!layout.has(k))
        throw ZException(fmt::format("Tile {} matches no other tile well enough to place it (an NCC of {} or more), "
                                     "and the tile configuration gives no grid position for it; nothing is written.",
                                     names({k}), kMinPairNcc));
  // Group by group, the nearest to a placed tile first: its nearest tile is placed where the layout
  // expects it from that placed tile, the rest of the group follows its own good pairs.
  while (!apart.empty()) {
    std::size_t bestGroup = 0;
    std::uint64_t bestFrom = 0, bestTile = 0;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t g = 0; g < apart.size(); ++g)
      for (const std::uint64_t t : apart[g])
        for (const std::uint64_t a : placed)
          if (const std::int64_t d = layout.distance(a, t); d < bestDistance) {
            bestDistance = d;
            bestGroup = g;
            bestFrom = a;
            bestTile = t;
          }
    const ZVoxelCoordinate offset = layout.expectedOffset(bestFrom, bestTile, good);
    merge.addImgPair(mergeTiles[bestFrom], mergeTiles[bestTile], offset, 0.0, name(bestFrom), name(bestTile));
    LOG(WARNING) << fmt::format("{} {} no good match with the other tiles: placed at {} grid position, offset {} from "
                                "tile {}",
                                apart[bestGroup].size() == 1 ? "tile" : "tiles", names(apart[bestGroup]),
                                apart[bestGroup].size() == 1 ? "its" : "their", offset, bestFrom + 1);
    placed.insert(placed.end(), apart[bestGroup].begin(), apart[bestGroup].end());
    apart.erase(apart.begin() + static_cast<std::ptrdiff_t>(bestGroup));
  }
  return good;
}

void ZStitchImage::warnOfOpenLoops(const KelpMerge& merge, const std::vector<MergeTile>& mergeTiles,
                                   const std::vector<StitchTile>& tiles,
                                   const std::vector<detail::GoodPair>& good) const
{
  // The driver's own grid-position pairs are no good pairs: they are not judged.
  std::map<std::uint64_t, ZVoxelCoordinate> placed;
  for (std::size_t k = 0; k < mergeTiles.size(); ++k)
    if (const auto it = merge.resolvedLocations().find(&mergeTiles[k]); it != merge.resolvedLocations().end())
      placed.emplace(k, it->second);
  const std::optional<detail::LoopDisagreement> loop = detail::loopDisagreement(good, placed);
  if (!loop)
    return;
  std::vector<std::string> names;
  for (const std::uint64_t k : loop->tiles)
    names.push_back(fmt::format("{} ({})", k + 1, tileName(tiles[k].source, k)));
  const std::string last = names.back();
  names.pop_back();
  const ZVoxelCoordinate& d = loop->disagreement;
  LOG(WARNING) << fmt::format(
    "tiles {} and {} disagree around a loop of good pairs by ({}, {}, {}) voxels: at least one pair's offset is "
    "wrong, and tiles of the result may be misplaced{}; check the maximum overlap rate ({}) and the tiles",
    fmt::join(names, ", "), last, d.x, d.y, d.z,
    loop->numDisagreeing > 1 ? fmt::format(" ({} good pairs disagree with the placement)", loop->numDisagreeing) : "",
    m_maxOverlapRate);
}

void ZStitchImage::writeResult(const KelpMerge& merge) const
{
  const std::uint64_t numChannels = merge.imgInfo().numChannels;
  if (!merge.savesWhole()) {
    // The mosaic does not fit the memory: neither does a channel of it, so each channel file is
    // written plane by plane from the tiles, as the result is written tile by tile.
    merge.save(m_resultFilename, FileFormat::Unknown, KelpWriteParameters());
    for (std::uint64_t c = 0; c < numChannels; ++c) {
      KelpMergeChannel planes(merge, c);
      HalfPlanes halfPlanes(planes, &halfChannel);
      writeChannelFiles(c + 1, pendingWrite(planes), pendingWrite(halfPlanes));
    }
    return;
  }
  const Kelp result = merge.wholeImg();
  const auto channel = [&](std::uint64_t c) {
    const auto k = static_cast<std::int64_t>(c);
    // One time point: a view of the channel; several: a copy of it in all of them.
    return result.info().numTimes == 1
             ? result.view(k, 0)
             : result.crop(KelpRegion(ZVoxelCoordinate(0, 0, 0, k, 0), ZVoxelCoordinate(-1, -1, -1, k + 1, -1)));
  };
  // The half-resolution channels are made by whichever task comes to them first: the result's,
  // before it writes, so the channel files' task finds each ready once its full-resolution file
  // is written. Each is released once written.
  std::vector<Kelp> halves(numChannels);
  std::vector<std::once_flag> made(numChannels);
  const auto half = [&](std::uint64_t c) -> const Kelp& {
    std::call_once(made[c], [&] { halves[c] = halfChannel(channel(c)); });
    return halves[c];
  };
  // The result and the channel files (those in their order: ch1, ch1_downsampled, ch2, ...) are
  // written at once: each file's write, sync to disk and rename wait on the disk, and those waits
  // overlap. The first failure is rethrown after the other task ends, each file old or new.
  const auto cap = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
  detail::runStitchTasks(m_useMultithreading, cap, 2, [&](std::size_t i) {
    if (i == 0) {
      for (std::uint64_t c = 0; c < numChannels; ++c)
        (void)half(c);
      result.save(m_resultFilename, FileFormat::Unknown, KelpWriteParameters());
      return;
    }
    for (std::uint64_t c = 0; c < numChannels; ++c) {
      const Kelp full = channel(c);
      writeChannelFiles(c + 1, pendingWrite(full), [&](const QString& name) { return pendingWrite(half(c))(name); });
      halves[c] = Kelp();
    }
  });
}

Kelp ZStitchImage::halfChannel(const Kelp& channel)
{
  return channel.blockDownsample(2, 2, 1, ImgMergeMode::Mean);
}

void ZStitchImage::writeChannelFiles(std::uint64_t ch, const PendingWrite& full, const PendingWrite& half) const
{
  const QFileInfo resultInfo(m_resultFilename);
  const QString dir = resultInfo.path();
  const QString base = resultInfo.baseName();
  const QString fullName = dir + "/" + base + QStringLiteral("_ch%1.v3draw").arg(ch);
  const QString halfName = dir + "/" + base + QStringLiteral("_ch%1_downsampled.v3draw").arg(ch);
  // The half-resolution file is written while the full one's pages are still on their way to the
  // disk, so that both syncs overlap; they replace their targets in the order full, half, each
  // folder flushed once after both. Until the full file is in place, a failure leaves both as they
  // were.
  ZPendingFile fullFile = full(fullName);
  ZPendingFile halfFile = half(halfName);
  ZPendingFile::commitInOrder({&fullFile, &halfFile});
}

}  // namespace vorn
