// The matcher's offset searches: over the range a hint and an overlap rate allow, around a given
// offset, and both in two stages (block-downsampled images first, then a window at full size).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/match/kelpnccmatch.h"
#include "img/match/zcrosscorrelation.h"
#include "img/transform/zfft.h"

// An invariant check whose logged condition is the given text.
#define VORN_CHECK_TEXT(cond, text)                                                                                    \
  do {                                                                                                                 \
    if (!(cond)) [[unlikely]]                                                                                          \
      ::vorn::detail::checkFailed(text, ::std::string_view{}, __FILE__, __LINE__);                                     \
  } while (false)

namespace vorn {

namespace {

using axes::component;
using axes::extent;
using axes::hintSide;

int hintedAxes(PositionHint hint)
{
  int k = 0;
  for (int a = 0; a < 3; ++a)
    k += hintSide(hint, a) != 0;
  return k;
}

ZVoxelCoordinate operator+(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b)
{
  return {a.x + b.x, a.y + b.y, a.z + b.z, a.c + b.c, a.t + b.t};
}
ZVoxelCoordinate operator-(const ZVoxelCoordinate& a, const ZVoxelCoordinate& b)
{
  return {a.x - b.x, a.y - b.y, a.z - b.z, a.c - b.c, a.t - b.t};
}

std::int64_t clampOffset(__int128 v, std::int64_t lo, std::int64_t hi)
{
  return static_cast<std::int64_t>(std::clamp<__int128>(v, lo, hi));
}

// The weighted score of an entry (the table of pickMaxWeightedNCC).
double weightedScore(double r, double n, double minOverlap)
{
  if (n < minOverlap)
    return 0.0;
  if (r <= 0.0)
    return r;
  return r * std::log(r * std::sqrt((n - 2.0) / (1.0001 - r * r)));
}

// True when weightedScore(r, n, minOverlap) of an entry with r > 0 and n >= minOverlap is surely
// below `score`, found without the logarithm: for g = r sqrt((n - 2) / (1.0001 - r r)) of binary
// exponent e (g < 2^(e + 1)), the score r log g is below r (e + 1) ln 2. The bound is widened far
// beyond the rounding of the score, so that an entry that could reach `score` is always scored.
bool scoreSurelyBelow(double r, double n, double score)
{
  const double g = r * std::sqrt((n - 2.0) / (1.0001 - r * r));
  if (!(g >= std::numeric_limits<double>::min()) || !(g <= std::numeric_limits<double>::max()))
    return false;
  const double bound = r * static_cast<double>(std::ilogb(g) + 1) * std::numbers::ln2;
  return bound + 1e-9 * std::abs(bound) + 1e-300 < score;
}

// The fixed floor of the minimum overlap of the searches, in voxels.
constexpr double kOverlapFloor = 10000.0;

// V rate^k of the minimum overlap: V the smaller voxel count of the two infos, k the number of
// hinted axes (at least 1).
double shareOfSmallerImage(PositionHint hint, double rate, const KelpInfo& fixedInfo, const KelpInfo& movingInfo)
{
  const double v = static_cast<double>(std::min(fixedInfo.width * fixedInfo.height * fixedInfo.depth,
                                                movingInfo.width * movingInfo.height * movingInfo.depth));
  const int k = std::max(1, hintedAxes(hint));
  double scaled = v;
  for (int i = 0; i < k; ++i)
    scaled = scaled * rate;
  return scaled;
}

// Entries per task when scoring a map (a coarse map of a few hundred thousand entries spreads over
// a dozen tasks); the chosen entry is found per chunk and the chunks are joined in order, which is
// exactly the sequential choice whatever the chunk length.
constexpr std::size_t kScoreChunk = std::size_t(1) << 14;

// The two-stage searches refine, besides the coarse map's best entry, other peaks of the map: on
// piecewise-constant pictures (binary silhouettes) the coarse best can lie near a wrong offset
// that scores NCC 1 over a smaller overlap at full resolution, while the true offset's coarse peak
// comes second to fifth. At most this many peaks are refined in all.
constexpr std::size_t kMaxCoarsePeaks = 4;
// A peak is refined only when its weighted score reaches this share of the best's. The true peaks
// on cuts of scaled binary silhouettes scored 0.56 to 0.9998 of a wrong best; on smoothed noise
// (Gaussian sigma 2.5 to 10, tiles of 256 to 1024 voxels, 5 to 15 % overlap) no other peak reached
// half the best, so those pairs keep their one window.
constexpr double kCoarsePeakShare = 0.5;

// The map's entries, after `best` (of score bestScore), that are further peaks to refine, best
// first: local maxima of the weighted score over their 3 x 3 x 3 neighbourhood, scoring at least
// kCoarsePeakShare of the best, each more than one entry (the reach of a window) from every peak
// taken before it on some axis. Equal scores keep the map order.
std::vector<std::size_t> distinctPeaks(const double* ncc, const double* counts, double minOverlap, const KelpInfo& cut,
                                       std::size_t best, double bestScore, std::size_t maxPeaks)
{
  std::vector<std::size_t> peaks{best};
  if (maxPeaks <= 1 || !(bestScore > 0.0))
    return peaks;
  const double threshold = kCoarsePeakShare * bestScore;
  const auto w = static_cast<std::int64_t>(cut.width), h = static_cast<std::int64_t>(cut.height),
             d = static_cast<std::int64_t>(cut.depth);
  const std::size_t length = cut.width * cut.height * cut.depth;
  // Entries of a score of at least `score` > 0 (their NCC and overlap give a positive score).
  const auto reaches = [&](std::size_t i, double score) {
    return ncc[i] > 0.0 && counts[i] >= minOverlap && !scoreSurelyBelow(ncc[i], counts[i], score) &&
           weightedScore(ncc[i], counts[i], minOverlap) >= score;
  };
  const auto isPeak = [&](std::size_t i, double score) {
    const auto index = static_cast<std::int64_t>(i);
    const std::int64_t x = index % w, y = index / w % h, z = index / (w * h);
    for (std::int64_t zz = std::max<std::int64_t>(z - 1, 0); zz <= std::min(z + 1, d - 1); ++zz)
      for (std::int64_t yy = std::max<std::int64_t>(y - 1, 0); yy <= std::min(y + 1, h - 1); ++yy)
        for (std::int64_t xx = std::max<std::int64_t>(x - 1, 0); xx <= std::min(x + 1, w - 1); ++xx) {
          const auto j = static_cast<std::size_t>(xx + w * (yy + h * zz));
          if (j != i && reaches(j, std::nextafter(score, std::numeric_limits<double>::infinity())))
            return false;
        }
    return true;
  };
  struct Entry
  {
    double score;
    std::size_t index;
  };
  const std::size_t chunks = (length + kScoreChunk - 1) / kScoreChunk;
  std::vector<std::vector<Entry>> found(chunks);
  forEachChunk(chunks, 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t c = first; c < last; ++c)
      for (std::size_t i = c * kScoreChunk; i < std::min(length, (c + 1) * kScoreChunk); ++i)
        if (i != best && reaches(i, threshold)) {
          const double s = weightedScore(ncc[i], counts[i], minOverlap);
          if (isPeak(i, s))
            found[c].push_back({s, i});
        }
  });
  std::vector<Entry> all;
  for (const auto& f : found)
    all.insert(all.end(), f.begin(), f.end());
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
  const auto apart = [&](std::size_t a, std::size_t b) {
    const auto ia = static_cast<std::int64_t>(a), ib = static_cast<std::int64_t>(b);
    return std::abs(ia % w - ib % w) > 1 || std::abs(ia / w % h - ib / w % h) > 1 ||
           std::abs(ia / (w * h) - ib / (w * h)) > 1;
  };
  for (const Entry& e : all) {
    if (peaks.size() >= maxPeaks)
      break;
    if (std::all_of(peaks.begin(), peaks.end(), [&](std::size_t p) { return apart(p, e.index); }))
      peaks.push_back(e.index);
  }
  return peaks;
}

// The statistics into the caller's out-pointers; null ones are skipped.
void writeOut(const KelpNCCMatch::Statistics& s, double* maxNCC, double* maxWeightedNCC, double* numOverlapVoxels)
{
  if (maxNCC)
    *maxNCC = s.maxNCC;
  if (maxWeightedNCC)
    *maxWeightedNCC = s.maxWeightedNCC;
  if (numOverlapVoxels)
    *numOverlapVoxels = s.numOverlapVoxels;
}

// The search under the matcher's hint; with no hint and no overlap limit, the best of the four
// sides by weighted NCC (the first of equal ones). search(side, stats, coarseStats) runs one
// side; publish gets the statistics of every side better than the ones before it.
template <class Search, class Publish>
ZVoxelCoordinate searchBestSide(PositionHint hint, double maxOverlapRate, const Search& search, const Publish& publish)
{
  if (hint != PositionHint::None || !(maxOverlapRate < 1.0)) {
    KelpNCCMatch::Statistics s, c;
    const ZVoxelCoordinate res = search(hint, s, c);
    publish(s, c);
    return res;
  }
  ZVoxelCoordinate res;
  double best = std::numeric_limits<double>::lowest();
  for (const PositionHint side : {PositionHint::Left, PositionHint::Right, PositionHint::Up, PositionHint::Down}) {
    KelpNCCMatch::Statistics s, c;
    const ZVoxelCoordinate o = search(side, s, c);
    if (s.maxWeightedNCC > best) {
      best = s.maxWeightedNCC;
      res = o;
      publish(s, c);
    }
  }
  return res;
}

// Intervals limited per axis to the smaller whole extent minus 1.
void limitIntervals(std::size_t intervals[3], const KelpInfo& fixed, const KelpInfo& moving)
{
  for (int a = 0; a < 3; ++a)
    intervals[a] = std::min<std::size_t>(intervals[a], std::min(extent(fixed, a), extent(moving, a)) - 1);
}

// The result checks of both refinements: res lies within ioffset -+ the radii (0 on c and t),
// in 128 bits, as the search clamps: radii near 2^64 and extreme offsets do not overflow.
void checkInsideRefineBox(const ZVoxelCoordinate& res, const ZVoxelCoordinate& ioffset, std::size_t radiusX,
                          std::size_t radiusY, std::size_t radiusZ)
{
  const std::size_t radius[5] = {radiusX, radiusY, radiusZ, 0, 0};
  const std::int64_t r[5] = {res.x, res.y, res.z, res.c, res.t};
  const std::int64_t o[5] = {ioffset.x, ioffset.y, ioffset.z, ioffset.c, ioffset.t};
  bool above = true, below = true;
  for (int a = 0; a < 5; ++a) {
    above = above && __int128(r[a]) >= __int128(o[a]) - __int128(radius[a]);
    below = below && __int128(r[a]) <= __int128(o[a]) + __int128(radius[a]);
  }
  VORN_CHECK_TEXT(above, "res.allGreaterEqual(ioffset - ZVoxelCoordinate(radiusX, radiusY, radiusZ))");
  VORN_CHECK_TEXT(below, "res.allLessEqual(ioffset + ZVoxelCoordinate(radiusX, radiusY, radiusZ))");
}

// The offset a refinement found at map offset o of the parts in `ranges`; channel and time are the
// given offset's (the parts' starts differ by them, but may be clamped where they are extreme).
ZVoxelCoordinate refinedOffset(const KelpNCCMatch::RefineRanges& ranges, const ZVoxelCoordinate& o,
                               const ZVoxelCoordinate& ioffset)
{
  ZVoxelCoordinate res = ranges.fixedRgn.start + o - ranges.movingRgn.start;
  res.c = ioffset.c;
  res.t = ioffset.t;
  return res;
}

// One WARNING when the chosen offset overlaps in fewer voxels than the search's minimum.
void warnOfWeakMatch(const KelpNCCMatch::Statistics& stats, double minOverlap, const ZVoxelCoordinate& offset)
{
  if (stats.numOverlapVoxels < minOverlap)
    LOG(WARNING) << fmt::format("weak match: no offset overlaps in {} voxels or more; the best, offset {} of the "
                                "searched images, overlaps in {} voxels and scores {}",
                                minOverlap, offset, stats.numOverlapVoxels, stats.maxWeightedNCC);
}

// The rule's minimum overlap over the counts of the searched entries (their largest only matters
// when the floor scales).
double resolveMinOverlap(const KelpNCCMatch::MinOverlap& rule, const double* counts, std::size_t length)
{
  if (!(rule.fraction > 0.0))
    return rule.resolve(0.0);
  return rule.resolve(*std::max_element(counts, counts + length));
}

// The largest overlap length on one axis of the offsets lo..hi of a fixed extent F and a moving
// extent M: the length min(F, o + M) - max(o, 0) rises to min(F, M) and falls again.
double largestAxisOverlap(std::int64_t F, std::int64_t M, std::int64_t lo, std::int64_t hi)
{
  const std::int64_t plateau = std::clamp(lo, std::min<std::int64_t>(0, F - M), std::max<std::int64_t>(0, F - M));
  const std::int64_t best = std::clamp(plateau, lo, hi);
  return static_cast<double>(std::min(F, best + M) - std::max<std::int64_t>(best, 0));
}

}  // namespace

double KelpNCCMatch::MinOverlap::resolve(double largestOverlap) const
{
  const double scaled = fraction > 0.0 ? std::min(floor, fraction * largestOverlap) : floor;
  return std::max(scaled, atLeast);
}

double KelpNCCMatch::largestOverlap(const KelpInfo& fixedInfo, const KelpInfo& movingInfo, const KelpRegion& mapRegion)
{
  double voxels = 1.0;
  for (int a = 0; a < 3; ++a) {
    const auto F = static_cast<std::int64_t>(extent(fixedInfo, a));
    const auto M = static_cast<std::int64_t>(extent(movingInfo, a));
    const std::int64_t mapEnd = F + M - 1;
    const std::int64_t start = component(mapRegion.start, a);
    const std::int64_t end = component(mapRegion.end, a) < 0 ? mapEnd : component(mapRegion.end, a);
    voxels *= largestAxisOverlap(F, M, start - (M - 1), end - 1 - (M - 1));
  }
  return voxels;
}

KelpNCCMatch::MinOverlap KelpNCCMatch::searchMinOverlap(PositionHint hint, double maxOverlapRate,
                                                        const KelpInfo& fixedInfo, const KelpInfo& movingInfo) const
{
  // minOverlapVoxels' share of the smaller image stays; only its fixed floor scales.
  return {kOverlapFloor, m_overlapFloorFraction,
          shareOfSmallerImage(hint, std::min(maxOverlapRate / 10.0, 0.01), fixedInfo, movingInfo)};
}

KelpNCCMatch::MinOverlap KelpNCCMatch::refineMinOverlap() const
{
  return {kOverlapFloor, m_overlapFloorFraction, 0.0};
}

bool KelpNCCMatch::coarseStageFailed(const Statistics& coarseStats) const
{
  // A positive score needs a positive NCC over at least the minimum overlap.
  return m_overlapFloorFraction > 0.0 &&
         !(coarseStats.maxWeightedNCC > 0.0 && coarseStats.maxNCC >= m_coarseAcceptanceNcc);
}

void KelpNCCMatch::checkNotEmpty(const char* op) const
{
  if (m_fixedImg->isEmpty() || m_movingImg->isEmpty())
    throw ZException(fmt::format("{}: Can not match empty imgs", op));
}

std::pair<Kelp, Kelp> KelpNCCMatch::computeNCC() const
{
  checkNotEmpty("computeNCC");
  Kelp fixed, moving, ncc, counts;
  prepareFixedImg(KelpRegion(), fixed);
  prepareMovingImg(KelpRegion(), moving);
  normXCorr(fixed, moving, ncc, counts);
  return {std::move(ncc), std::move(counts)};
}

KelpNCCMatch::SearchRange KelpNCCMatch::overlapSearchRange(PositionHint hint, const Kelp& fixedImg,
                                                           const Kelp& movingImg, double rate)
{
  return overlapSearchRange(hint, fixedImg.info(), movingImg.info(), rate);
}

KelpNCCMatch::SearchRange KelpNCCMatch::overlapSearchRange(PositionHint hint, const KelpInfo& fixedInfo,
                                                           const KelpInfo& movingInfo, double rate)
{
  SearchRange range;
  static constexpr const char* kMovingCheck[3] = {"movingImg.width() >= maxNumOverlapPixelsX",
                                                  "movingImg.height() >= maxNumOverlapPixelsY",
                                                  "movingImg.depth() >= maxNumOverlapPixelsZ"};
  static constexpr const char* kFixedCheck[3] = {"fixedImg.width() >= maxNumOverlapPixelsX",
                                                 "fixedImg.height() >= maxNumOverlapPixelsY",
                                                 "fixedImg.depth() >= maxNumOverlapPixelsZ"};
  for (int a = 0; a < 3; ++a) {
    const int side = hintSide(hint, a);
    if (side == 0)
      continue;
    const std::uint64_t F = extent(fixedInfo, a), M = extent(movingInfo, a);
    const std::uint64_t maxNumOverlapPixels = axes::largestSearchedOverlap(F, M, rate);
    if (side < 0) {
      VORN_CHECK_TEXT(M >= maxNumOverlapPixels, kMovingCheck[a]);
      component(range.fixedRgn.end, a) = static_cast<std::int64_t>(std::min(F, maxNumOverlapPixels));
      component(range.movingRgn.start, a) = static_cast<std::int64_t>(M - maxNumOverlapPixels);
    } else {
      VORN_CHECK_TEXT(F >= maxNumOverlapPixels, kFixedCheck[a]);
      component(range.fixedRgn.start, a) = static_cast<std::int64_t>(F - maxNumOverlapPixels);
      component(range.movingRgn.end, a) = static_cast<std::int64_t>(std::min(M, maxNumOverlapPixels));
    }
  }
  return range;
}

double KelpNCCMatch::minOverlapVoxels(PositionHint hint, double rate, const KelpInfo& fixedInfo,
                                      const KelpInfo& movingInfo)
{
  return std::max(kOverlapFloor, shareOfSmallerImage(hint, rate, fixedInfo, movingInfo));
}

std::size_t KelpNCCMatch::pickMaxWeightedNCC(const double* ncc, const double* numOverlapVoxels, double minOverlap,
                                             std::size_t length, Statistics& stats)
{
  VORN_CHECK(length >= 1, "pickMaxWeightedNCC needs at least one entry");
  struct Best
  {
    std::size_t index = 0;
    double score = 0.0;
    bool found = false;
  };
  // Per chunk the first entry of the greatest score, entry 0 excluded: it is the start value.
  const std::size_t chunks = (length - 1 + kScoreChunk - 1) / kScoreChunk;
  std::vector<Best> best(chunks);
  forEachChunk(chunks, 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t c = first; c < last; ++c) {
      Best b;
      const std::size_t end = std::min(length, 1 + (c + 1) * kScoreChunk);
      for (std::size_t i = 1 + c * kScoreChunk; i < end; ++i) {
        // An entry surely below the chunk's best so far is never chosen (only a greater score
        // replaces it): its logarithm is skipped.
        if (b.found && ncc[i] > 0.0 && numOverlapVoxels[i] >= minOverlap &&
            scoreSurelyBelow(ncc[i], numOverlapVoxels[i], b.score))
          continue;
        const double s = weightedScore(ncc[i], numOverlapVoxels[i], minOverlap);
        if (!b.found ? s == s : s > b.score) {
          b = {i, s, true};
        }
      }
      best[c] = b;
    }
  });
  std::size_t index = 0;
  double score = weightedScore(ncc[0], numOverlapVoxels[0], minOverlap);
  for (const Best& b : best)
    if (b.found && b.score > score) {
      index = b.index;
      score = b.score;
    }
  stats.maxNCC = ncc[index];
  stats.maxWeightedNCC = score;
  stats.numOverlapVoxels = numOverlapVoxels[index];
  stats.minOverlap = minOverlap;
  LOG(INFO) << "max NCC: " << stats.maxNCC << " max weighted NCC: " << stats.maxWeightedNCC
            << " number of overlap voxels: " << stats.numOverlapVoxels;
  return index;
}

ZVoxelCoordinate KelpNCCMatch::nccMapSearch(Kelp& fixedImg, Kelp& movingImg, const KelpRegion& searchRegion,
                                            const MinOverlap& rule, Statistics& stats)
{
  const std::vector<CoarsePeak> peaks = nccMapPeaks(fixedImg, movingImg, searchRegion, rule, 1);
  stats = peaks.front().stats;
  return peaks.front().offset;
}

std::vector<KelpNCCMatch::CoarsePeak> KelpNCCMatch::nccMapPeaks(Kelp& fixedImg, Kelp& movingImg,
                                                                const KelpRegion& searchRegion, const MinOverlap& rule,
                                                                std::size_t maxPeaks)
{
  const KelpInfo fixedInfo = fixedImg.info();
  const KelpInfo movingInfo = movingImg.info();
  LOG(INFO) << fixedInfo;
  LOG(INFO) << movingInfo;
  // Only the region's entries of the maps are made NCC values (its open ends reach the map's ends).
  const auto mapEnd = [](std::int64_t end, std::uint64_t fixedExtent, std::uint64_t movingExtent) {
    return end < 0 ? static_cast<std::size_t>(fixedExtent + movingExtent - 1) : static_cast<std::size_t>(end);
  };
  Kelp nccImg, countImg;
  normXCorrBox(
    fixedImg, movingImg, static_cast<std::size_t>(searchRegion.start.x),
    mapEnd(searchRegion.end.x, fixedInfo.width, movingInfo.width), static_cast<std::size_t>(searchRegion.start.y),
    mapEnd(searchRegion.end.y, fixedInfo.height, movingInfo.height), static_cast<std::size_t>(searchRegion.start.z),
    mapEnd(searchRegion.end.z, fixedInfo.depth, movingInfo.depth), nccImg, countImg, fftOptionsFromFlags());
  VORN_CHECK_TEXT(nccImg.info().numTimes <= 1 && nccImg.info().numChannels <= 1,
                  "!nccImg.isTimeSeries() && !nccImg.isMultiChannelsImg()");
  const KelpInfo& cut = nccImg.info();
  const std::size_t length = cut.width * cut.height * cut.depth;
  const double* ncc = nccImg.typedData<double>(0);
  const double* counts = countImg.typedData<double>(0);
  const double minOverlap = resolveMinOverlap(rule, counts, length);
  Statistics stats;
  const std::size_t index = pickMaxWeightedNCC(ncc, counts, minOverlap, length, stats);
  const auto offsetOf = [&](std::size_t i) {
    const ZVoxelCoordinate coord = indexToCoord(static_cast<std::int64_t>(i), cut);
    return ZVoxelCoordinate(coord.x + searchRegion.start.x - static_cast<std::int64_t>(movingInfo.width - 1),
                            coord.y + searchRegion.start.y - static_cast<std::int64_t>(movingInfo.height - 1),
                            coord.z + searchRegion.start.z - static_cast<std::int64_t>(movingInfo.depth - 1),
                            coord.c + searchRegion.start.c, coord.t + searchRegion.start.t);
  };
  const ZVoxelCoordinate offset = offsetOf(index);
  LOG(INFO) << fmt::format("max NCC coord: {}", indexToCoord(static_cast<std::int64_t>(index), cut));
  LOG(INFO) << fmt::format("{}", searchRegion);
  LOG(INFO) << fmt::format("moving image offset: {}", offset);
  warnOfWeakMatch(stats, minOverlap, offset);
  std::vector<CoarsePeak> peaks;
  for (const std::size_t i : distinctPeaks(ncc, counts, minOverlap, cut, index, stats.maxWeightedNCC, maxPeaks)) {
    if (i == index) {
      peaks.push_back({offset, stats});
      continue;
    }
    const Statistics s{ncc[i], weightedScore(ncc[i], counts[i], minOverlap), counts[i], minOverlap};
    peaks.push_back({offsetOf(i), s});
    LOG(INFO) << fmt::format("another peak: offset {}, NCC {}, weighted NCC {}, {} overlap voxels", peaks.back().offset,
                             s.maxNCC, s.maxWeightedNCC, s.numOverlapVoxels);
  }
  return peaks;
}

ZVoxelCoordinate KelpNCCMatch::nccMapSearch(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1,
                                            std::size_t y0, std::size_t y1, std::size_t z0, std::size_t z1,
                                            const MinOverlap& rule, Statistics& stats)
{
  const ZVoxelCoordinate offset = nccBoxSearch(fixedImg, movingImg, x0, x1, y0, y1, z0, z1, rule, stats);
  warnOfWeakMatch(stats, stats.minOverlap, offset);
  return offset;
}

ZVoxelCoordinate KelpNCCMatch::nccBoxSearch(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1,
                                            std::size_t y0, std::size_t y1, std::size_t z0, std::size_t z1,
                                            const MinOverlap& rule, Statistics& stats)
{
  const KelpInfo movingInfo = movingImg.info();
  Kelp nccImg, countImg;
  normXCorrPart(fixedImg, movingImg, x0, x1, y0, y1, z0, z1, nccImg, countImg);
  const KelpInfo& cut = nccImg.info();
  const std::size_t length = cut.width * cut.height * cut.depth;
  const double minOverlap = resolveMinOverlap(rule, countImg.typedData<double>(0), length);
  const std::size_t index =
    pickMaxWeightedNCC(nccImg.typedData<double>(0), countImg.typedData<double>(0), minOverlap, length, stats);
  const ZVoxelCoordinate coord = indexToCoord(static_cast<std::int64_t>(index), cut);
  const ZVoxelCoordinate offset(
    coord.x + static_cast<std::int64_t>(x0) - static_cast<std::int64_t>(movingInfo.width - 1),
    coord.y + static_cast<std::int64_t>(y0) - static_cast<std::int64_t>(movingInfo.height - 1),
    coord.z + static_cast<std::int64_t>(z0) - static_cast<std::int64_t>(movingInfo.depth - 1), coord.c, coord.t);
  LOG(INFO) << fmt::format("max NCC coord: {} region (x:{}-{}, y:{}-{}, z:{}-{})", coord, x0, x1, y0, y1, z0, z1);
  LOG(INFO) << fmt::format("moving image offset: {}", offset);
  return offset;
}

KelpRegion KelpNCCMatch::hintedSearchRegion(PositionHint hint, const KelpInfo& fixedInfo, const KelpInfo& movingInfo)
{
  KelpRegion region;
  for (int a = 0; a < 3; ++a) {
    const int side = hintSide(hint, a);
    if (side < 0)
      component(region.end, a) = static_cast<std::int64_t>(extent(fixedInfo, a));
    else if (side > 0)
      component(region.start, a) = static_cast<std::int64_t>(extent(movingInfo, a)) - 1;
  }
  return region;
}

ZVoxelCoordinate KelpNCCMatch::findOffset(PositionHint hint, double maxOverlapRate, Statistics& stats) const
{
  const SearchRange range = overlapSearchRange(hint, fixedInfo(), movingInfo(), maxOverlapRate);
  Kelp fixed, moving;
  prepareFixedImg(range.fixedRgn, fixed);
  prepareMovingImg(range.movingRgn, moving);
  const MinOverlap minOverlap = searchMinOverlap(hint, maxOverlapRate, fixed.info(), moving.info());
  const KelpRegion searchRegion = hintedSearchRegion(hint, fixed.info(), moving.info());
  const ZVoxelCoordinate o = nccMapSearch(fixed, moving, searchRegion, minOverlap, stats);
  return range.fixedRgn.start + o - range.movingRgn.start;
}

KelpNCCMatch::RefineRanges KelpNCCMatch::refineSearchRange(const ZVoxelCoordinate& ioffset, std::size_t radiusX,
                                                           std::size_t radiusY, std::size_t radiusZ,
                                                           const Kelp& fixedImg, const Kelp& movingImg)
{
  return refineSearchRange(ioffset, radiusX, radiusY, radiusZ, fixedImg.info(), movingImg.info());
}

KelpNCCMatch::RefineRanges KelpNCCMatch::refineSearchRange(const ZVoxelCoordinate& ioffset, std::size_t radiusX,
                                                           std::size_t radiusY, std::size_t radiusZ, const KelpInfo& fi,
                                                           const KelpInfo& mi)
{
  RefineRanges r;
  const std::size_t radius[3] = {radiusX, radiusY, radiusZ};
  for (int a = 0; a < 3; ++a) {
    const auto F = static_cast<std::int64_t>(extent(fi, a)), M = static_cast<std::int64_t>(extent(mi, a));
    const __int128 o = component(ioffset, a);
    const std::int64_t lo = clampOffset(o - static_cast<__int128>(radius[a]), 1 - M, F - 1);
    const std::int64_t hi = clampOffset(o + static_cast<__int128>(radius[a]), 1 - M, F - 1);
    const std::int64_t fs = std::max<std::int64_t>(0, lo), fe = std::min(F, M + hi);
    const std::int64_t ms = std::max<std::int64_t>(0, -hi), me = std::min(M, F - lo);
    component(r.fixedRgn.start, a) = fs;
    component(r.fixedRgn.end, a) = fe;
    component(r.movingRgn.start, a) = ms;
    component(r.movingRgn.end, a) = me;
    component(r.validNccRgn.start, a) = lo - fs + me - 1;
    component(r.validNccRgn.end, a) = hi - fs + me;
  }
  // Channel and time carry the offset's c and t through to the result.
  const auto C = [](const KelpInfo& i, bool time) {
    return static_cast<std::int64_t>(time ? i.numTimes : i.numChannels);
  };
  for (const bool time : {false, true}) {
    const std::int64_t o = time ? ioffset.t : ioffset.c;
    std::int64_t& fs = time ? r.fixedRgn.start.t : r.fixedRgn.start.c;
    std::int64_t& fe = time ? r.fixedRgn.end.t : r.fixedRgn.end.c;
    std::int64_t& ms = time ? r.movingRgn.start.t : r.movingRgn.start.c;
    std::int64_t& me = time ? r.movingRgn.end.t : r.movingRgn.end.c;
    // In 128 bits: an extreme c or t must not overflow (the region is then empty).
    fs = std::max<std::int64_t>(0, o);
    fe = static_cast<std::int64_t>(std::min<__int128>(C(fi, time), __int128(C(mi, time)) + o));
    ms = clampOffset(-__int128(o), 0, std::numeric_limits<std::int64_t>::max());
    me = static_cast<std::int64_t>(std::min<__int128>(C(mi, time), __int128(C(fi, time)) - o));
    (time ? r.validNccRgn.start.t : r.validNccRgn.start.c) = 0;
    (time ? r.validNccRgn.end.t : r.validNccRgn.end.c) = 1;
  }
  VLOG(1) << fmt::format("offset: {}, fixedRgn: {}, movingRgn: {}, validNccRgn: {}", ioffset, r.fixedRgn, r.movingRgn,
                         r.validNccRgn);
  return r;
}

ZVoxelCoordinate KelpNCCMatch::refineOffset(const ZVoxelCoordinate& ioffset, std::size_t radiusX, std::size_t radiusY,
                                            std::size_t radiusZ, Statistics& stats) const
{
  const RefineRanges ranges = refineSearchRange(ioffset, radiusX, radiusY, radiusZ, fixedInfo(), movingInfo());
  Kelp fixed, moving;
  prepareFixedImg(ranges.fixedRgn, fixed);
  prepareMovingImg(ranges.movingRgn, moving);
  const ZVoxelCoordinate o = nccMapSearch(fixed, moving, ranges.validNccRgn, refineMinOverlap(), stats);
  const ZVoxelCoordinate res = refinedOffset(ranges, o, ioffset);
  checkInsideRefineBox(res, ioffset, radiusX, radiusY, radiusZ);
  return res;
}

ZVoxelCoordinate KelpNCCMatch::windowSearch(const Kelp& fixedPrepared, const Kelp& movingPrepared,
                                            const ZVoxelCoordinate& scaledOffset, const std::size_t intervals[3],
                                            const ZVoxelCoordinate* lo, const ZVoxelCoordinate* hi, double minOverlap,
                                            Statistics& stats, bool wholeOverlaps)
{
  // Map index w of the searched images stands for the offset w - (M - 1) + base in the prepared
  // images: base is the scaled offset for the overlap parts at it, 0 for the whole images.
  Kelp fixedPart, movingPart;
  ZVoxelCoordinate base;
  if (wholeOverlaps) {
    fixedPart = fixedPrepared;
    movingPart = movingPrepared;
  } else {
    cropOverlapRegion(fixedPrepared, movingPrepared, scaledOffset, fixedPart, movingPart);
    base = scaledOffset;
  }
  std::size_t box[3][2];
  for (int a = 0; a < 3; ++a) {
    const auto Fo = static_cast<std::int64_t>(extent(fixedPart.info(), a));
    const auto Mo = static_cast<std::int64_t>(extent(movingPart.info(), a));
    const auto i = static_cast<std::int64_t>(intervals[a]);
    const std::int64_t b = component(base, a);
    const std::int64_t centre = component(scaledOffset, a) - b + Mo - 1;
    std::int64_t b0 = std::max<std::int64_t>(0, centre - i - 1);
    std::int64_t b1 = std::min(centre + i + 2, Fo + Mo - 1);
    if (lo && hi) {
      // Only the indices of the offsets lo..hi.
      b0 = std::max(b0, component(*lo, a) - b + Mo - 1);
      b1 = std::min(b1, component(*hi, a) - b + Mo);
    }
    box[a][0] = static_cast<std::size_t>(b0);
    box[a][1] = static_cast<std::size_t>(b1);
  }
  ZVoxelCoordinate window = nccBoxSearch(fixedPart, movingPart, box[0][0], box[0][1], box[1][0], box[1][1], box[2][0],
                                         box[2][1], MinOverlap{minOverlap, 0.0, 0.0}, stats);
  if (wholeOverlaps) {
    window.c = scaledOffset.c;
    window.t = scaledOffset.t;
  }
  return window + base;
}

ZVoxelCoordinate KelpNCCMatch::searchWindows(const Kelp& fixedPrepared, const Kelp& movingPrepared,
                                             const std::vector<CoarsePeak>& peaks, const std::size_t intervals[3],
                                             const ZVoxelCoordinate* lo, const ZVoxelCoordinate* hi, double minOverlap,
                                             Statistics& stats, Statistics& coarseStats)
{
  ZVoxelCoordinate res, scaled;
  std::size_t chosen = 0;
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const ZVoxelCoordinate& co = peaks[k].offset;
    ZVoxelCoordinate sc = co;
    for (int a = 0; a < 3; ++a) {
      // Within the offsets at which the prepared images overlap, then within lo..hi, which lie inside them.
      std::int64_t& v = component(sc, a);
      v = std::clamp<std::int64_t>(component(co, a) * static_cast<std::int64_t>(intervals[a] + 1),
                                   1 - static_cast<std::int64_t>(extent(movingPrepared.info(), a)),
                                   static_cast<std::int64_t>(extent(fixedPrepared.info(), a)) - 1);
      if (lo && hi)
        v = std::clamp(v, component(*lo, a), component(*hi, a));
    }
    // A single peak's window searches the overlap parts at its centre. The windows of several
    // peaks score each offset over its whole overlap instead: the parts at a centre hold less of
    // the overlap of the offsets before it, which then score lower than in the one-stage search,
    // so windows of different centres would not compare.
    Statistics s;
    const ZVoxelCoordinate o =
      windowSearch(fixedPrepared, movingPrepared, sc, intervals, lo, hi, minOverlap, s, peaks.size() > 1);
    if (k == 0 || s.maxWeightedNCC > stats.maxWeightedNCC) {
      res = o;
      scaled = sc;
      stats = s;
      chosen = k;
    }
  }
  coarseStats = peaks[chosen].stats;
  if (chosen != 0)
    LOG(INFO) << fmt::format("the window of coarse peak {} ({} at full size) gives offset {} of weighted NCC {}, "
                             "above the best coarse offset's window",
                             peaks[chosen].offset, scaled, res, stats.maxWeightedNCC);
  // The offset in the images the chosen window searched.
  warnOfWeakMatch(stats, minOverlap, peaks.size() > 1 ? res : res - scaled);
  return res;
}

ZVoxelCoordinate KelpNCCMatch::findOffsetMR(PositionHint hint, double maxOverlapRate, std::size_t intvX,
                                            std::size_t intvY, std::size_t intvZ, Statistics& stats,
                                            Statistics& coarseStats) const
{
  std::size_t intervals[3] = {intvX, intvY, intvZ};
  limitIntervals(intervals, fixedInfo(), movingInfo());
  if (intervals[0] == 0 && intervals[1] == 0 && intervals[2] == 0) {
    const ZVoxelCoordinate res = findOffset(hint, maxOverlapRate, stats);
    coarseStats = stats;
    return res;
  }
  const SearchRange range = overlapSearchRange(hint, fixedInfo(), movingInfo(), maxOverlapRate);
  Kelp fixed, moving;
  prepareFixedImg(range.fixedRgn, fixed);
  prepareMovingImg(range.movingRgn, moving);
  const std::size_t bx = intervals[0] + 1, by = intervals[1] + 1, bz = intervals[2] + 1;
  // The const form: the prepared images stay at full size for the window search.
  Kelp coarseFixed = std::as_const(fixed).blockDownsample(bx, by, bz, ImgMergeMode::Mean);
  Kelp coarseMoving = std::as_const(moving).blockDownsample(bx, by, bz, ImgMergeMode::Mean);

  // The share of the coarse minimum counts the whole images' blocks, not the prepared ones'.
  const auto coarseInfo = [&](const KelpInfo& i) {
    const auto q = [](std::uint64_t e, std::size_t b) {
      return static_cast<std::uint64_t>(static_cast<double>(e) / static_cast<double>(b));
    };
    KelpInfo c = i;
    c.width = q(i.width, bx);
    c.height = q(i.height, by);
    c.depth = q(i.depth, bz);
    return c;
  };
  const MinOverlap coarseMinOverlap =
    searchMinOverlap(hint, maxOverlapRate, coarseInfo(fixedInfo()), coarseInfo(movingInfo()));

  const KelpRegion coarseRegion = hintedSearchRegion(hint, coarseFixed.info(), coarseMoving.info());
  const std::vector<CoarsePeak> peaks =
    nccMapPeaks(coarseFixed, coarseMoving, coarseRegion, coarseMinOverlap, kMaxCoarsePeaks);
  coarseStats = peaks.front().stats;
  if (coarseStageFailed(coarseStats))
    return findOffset(hint, maxOverlapRate, stats);
  // The windows are scored with the minimum overlap of findOffset over the same prepared images.
  const double minOverlap =
    searchMinOverlap(hint, maxOverlapRate, fixed.info(), moving.info())
      .resolve(largestOverlap(fixed.info(), moving.info(), hintedSearchRegion(hint, fixed.info(), moving.info())));
  const ZVoxelCoordinate o =
    searchWindows(fixed, moving, peaks, intervals, nullptr, nullptr, minOverlap, stats, coarseStats);
  return o + range.fixedRgn.start - range.movingRgn.start;
}

ZVoxelCoordinate KelpNCCMatch::refineOffsetMR(const ZVoxelCoordinate& ioffset, std::size_t radiusX, std::size_t radiusY,
                                              std::size_t radiusZ, std::size_t intvX, std::size_t intvY,
                                              std::size_t intvZ, Statistics& stats, Statistics& coarseStats) const
{
  std::size_t intervals[3] = {intvX, intvY, intvZ};
  limitIntervals(intervals, fixedInfo(), movingInfo());
  if (intervals[0] == 0 && intervals[1] == 0 && intervals[2] == 0) {
    const ZVoxelCoordinate res = refineOffset(ioffset, radiusX, radiusY, radiusZ, stats);
    coarseStats = stats;
    return res;
  }
  const RefineRanges ranges = refineSearchRange(ioffset, radiusX, radiusY, radiusZ, fixedInfo(), movingInfo());
  Kelp fixed, moving;
  prepareFixedImg(ranges.fixedRgn, fixed);
  prepareMovingImg(ranges.movingRgn, moving);
  const std::size_t blocks[3] = {intervals[0] + 1, intervals[1] + 1, intervals[2] + 1};
  Kelp coarseFixed = std::as_const(fixed).blockDownsample(blocks[0], blocks[1], blocks[2], ImgMergeMode::Mean);
  Kelp coarseMoving = std::as_const(moving).blockDownsample(blocks[0], blocks[1], blocks[2], ImgMergeMode::Mean);

  // The requested box of map indices rounded outward to whole blocks, then cut to the coarse map
  // (rounding outward can reach one block past it). lo and hi are the offsets lo..hi of the request
  // in the prepared images' frame (map index - (moving extent - 1)).
  KelpRegion coarseRegion = ranges.validNccRgn;
  ZVoxelCoordinate lo, hi;
  for (int a = 0; a < 3; ++a) {
    const double b = static_cast<double>(blocks[a]);
    const std::int64_t start = component(ranges.validNccRgn.start, a);
    const std::int64_t end = component(ranges.validNccRgn.end, a);
    const auto mapExtent =
      static_cast<std::int64_t>(extent(coarseFixed.info(), a) + extent(coarseMoving.info(), a) - 1);
    const auto coarseEnd = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(end) / b)), mapExtent);
    const auto coarseStart =
      std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(start) / b)), coarseEnd - 1);
    component(coarseRegion.start, a) = coarseStart;
    component(coarseRegion.end, a) = coarseEnd;
    const auto M = static_cast<std::int64_t>(extent(moving.info(), a));
    component(lo, a) = start - (M - 1);
    component(hi, a) = end - 1 - (M - 1);
  }
  const std::vector<CoarsePeak> peaks =
    nccMapPeaks(coarseFixed, coarseMoving, coarseRegion, refineMinOverlap(), kMaxCoarsePeaks);
  coarseStats = peaks.front().stats;
  if (coarseStageFailed(coarseStats))
    return refineOffset(ioffset, radiusX, radiusY, radiusZ, stats);
  // The windows are scored with the minimum overlap of refineOffset.
  const double minOverlap = refineMinOverlap().resolve(largestOverlap(fixed.info(), moving.info(), ranges.validNccRgn));
  const ZVoxelCoordinate o = searchWindows(fixed, moving, peaks, intervals, &lo, &hi, minOverlap, stats, coarseStats);
  const ZVoxelCoordinate res = refinedOffset(ranges, o, ioffset);
  checkInsideRefineBox(res, ioffset, radiusX, radiusY, radiusZ);
  return res;
}

ZVoxelCoordinate KelpNCCMatch::computeMovingImgOffset(double* maxNCC, double* maxWeightedNCC,
                                                      double* numOverlapVoxels) const
{
  checkNotEmpty("computeMovingImgOffset");
  return searchBestSide(
    m_positionHint, m_maxOverlapRate,
    [&](PositionHint side, Statistics& s, Statistics&) { return findOffset(side, m_maxOverlapRate, s); },
    [&](const Statistics& s, const Statistics&) { writeOut(s, maxNCC, maxWeightedNCC, numOverlapVoxels); });
}

KelpNCCMatch::OffsetResult KelpNCCMatch::computeMovingImgOffset() const
{
  OffsetResult r{};
  std::get<0>(r) = computeMovingImgOffset(&std::get<1>(r), &std::get<2>(r), &std::get<3>(r));
  return r;
}

namespace {

// The images overlap at the offset in at least one voxel on x, y and z.
bool overlapsAt(const ZVoxelCoordinate& offset, const KelpInfo& fixed, const KelpInfo& moving)
{
  for (int a = 0; a < 3; ++a) {
    const std::int64_t o = component(offset, a);
    if (o < 1 - static_cast<std::int64_t>(extent(moving, a)) || o > static_cast<std::int64_t>(extent(fixed, a)) - 1)
      return false;
  }
  return true;
}

}  // namespace

ZVoxelCoordinate KelpNCCMatch::refineMovingImgOffset(const ZVoxelCoordinate& offset, std::size_t radiusX,
                                                     std::size_t radiusY, std::size_t radiusZ, double* maxNCC,
                                                     double* maxWeightedNCC, double* numOverlapVoxels) const
{
  checkNotEmpty("computeMovingImgOffset");
  if (!overlapsAt(offset, fixedInfo(), movingInfo()))
    throw ZException("invalid offset");
  Statistics s;
  const ZVoxelCoordinate res = refineOffset(offset, radiusX, radiusY, radiusZ, s);
  writeOut(s, maxNCC, maxWeightedNCC, numOverlapVoxels);
  return res;
}

KelpNCCMatch::OffsetResult KelpNCCMatch::refineMovingImgOffset(const ZVoxelCoordinate& offset, std::size_t radiusX,
                                                               std::size_t radiusY, std::size_t radiusZ) const
{
  OffsetResult r{};
  std::get<0>(r) =
    refineMovingImgOffset(offset, radiusX, radiusY, radiusZ, &std::get<1>(r), &std::get<2>(r), &std::get<3>(r));
  return r;
}

ZVoxelCoordinate KelpNCCMatch::computeMovingImgOffsetMR(std::size_t intvX, std::size_t intvY, std::size_t intvZ,
                                                        double* maxNCC, double* maxWeightedNCC,
                                                        double* numOverlapVoxels, double* coarseMaxNCC,
                                                        double* coarseMaxWeightedNCC,
                                                        double* coarseNumOverlapVoxels) const
{
  Statistics s, c;
  s.maxNCC = maxNCC ? *maxNCC : 0.0;
  s.maxWeightedNCC = maxWeightedNCC ? *maxWeightedNCC : 0.0;
  s.numOverlapVoxels = numOverlapVoxels ? *numOverlapVoxels : 0.0;
  c.maxNCC = coarseMaxNCC ? *coarseMaxNCC : 0.0;
  c.maxWeightedNCC = coarseMaxWeightedNCC ? *coarseMaxWeightedNCC : 0.0;
  c.numOverlapVoxels = coarseNumOverlapVoxels ? *coarseNumOverlapVoxels : 0.0;
  const ZVoxelCoordinate res = computeMovingImgOffsetMR(intvX, intvY, intvZ, s, c);
  writeOut(s, maxNCC, maxWeightedNCC, numOverlapVoxels);
  writeOut(c, coarseMaxNCC, coarseMaxWeightedNCC, coarseNumOverlapVoxels);
  return res;
}

ZVoxelCoordinate KelpNCCMatch::computeMovingImgOffsetMR(std::size_t intvX, std::size_t intvY, std::size_t intvZ,
                                                        Statistics& stats, Statistics& coarseStats) const
{
  checkNotEmpty("computeMovingImgOffset");
  return searchBestSide(
    m_positionHint, m_maxOverlapRate,
    [&](PositionHint side, Statistics& s, Statistics& c) {
      return findOffsetMR(side, m_maxOverlapRate, intvX, intvY, intvZ, s, c);
    },
    [&](const Statistics& s, const Statistics& c) {
      stats = s;
      coarseStats = c;
    });
}

KelpNCCMatch::OffsetResultMR KelpNCCMatch::computeMovingImgOffsetMR(std::size_t intvX, std::size_t intvY,
                                                                    std::size_t intvZ) const
{
  OffsetResultMR r{};
  std::get<0>(r) = computeMovingImgOffsetMR(intvX, intvY, intvZ, &std::get<1>(r), &std::get<2>(r), &std::get<3>(r),
                                            &std::get<4>(r), &std::get<5>(r), &std::get<6>(r));
  return r;
}

ZVoxelCoordinate KelpNCCMatch::refineMovingImgOffsetMR(const ZVoxelCoordinate& offset, std::size_t radiusX,
                                                       std::size_t radiusY, std::size_t radiusZ, std::size_t intvX,
                                                       std::size_t intvY, std::size_t intvZ, double* maxNCC,
                                                       double* maxWeightedNCC, double* numOverlapVoxels,
                                                       double* coarseMaxNCC, double* coarseMaxWeightedNCC,
                                                       double* coarseNumOverlapVoxels) const
{
  Statistics s, c;
  const ZVoxelCoordinate res = refineMovingImgOffsetMR(offset, radiusX, radiusY, radiusZ, intvX, intvY, intvZ, s, c);
  writeOut(s, maxNCC, maxWeightedNCC, numOverlapVoxels);
  writeOut(c, coarseMaxNCC, coarseMaxWeightedNCC, coarseNumOverlapVoxels);
  return res;
}

ZVoxelCoordinate KelpNCCMatch::refineMovingImgOffsetMR(const ZVoxelCoordinate& offset, std::size_t radiusX,
                                                       std::size_t radiusY, std::size_t radiusZ, std::size_t intvX,
                                                       std::size_t intvY, std::size_t intvZ, Statistics& stats,
                                                       Statistics& coarseStats) const
{
  checkNotEmpty("computeMovingImgOffset");
  if (!overlapsAt(offset, fixedInfo(), movingInfo()))
    throw ZException("invalid offset");
  return refineOffsetMR(offset, radiusX, radiusY, radiusZ, intvX, intvY, intvZ, stats, coarseStats);
}

KelpNCCMatch::OffsetResultMR KelpNCCMatch::refineMovingImgOffsetMR(const ZVoxelCoordinate& offset, std::size_t radiusX,
                                                                   std::size_t radiusY, std::size_t radiusZ,
                                                                   std::size_t intvX, std::size_t intvY,
                                                                   std::size_t intvZ) const
{
  OffsetResultMR r{};
  std::get<0>(r) =
    refineMovingImgOffsetMR(offset, radiusX, radiusY, radiusZ, intvX, intvY, intvZ, &std::get<1>(r), &std::get<2>(r),
                            &std::get<3>(r), &std::get<4>(r), &std::get<5>(r), &std::get<6>(r));
  return r;
}

}  // namespace vorn
