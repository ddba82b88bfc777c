// The NCC matcher: finds where a moving image lies against a fixed image by normalised
// cross-correlation, on chosen channels with optional background removal, over all offsets that a
// position hint and an overlap rate allow, in one stage or first on block-downsampled copies.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "img/core/kelp.h"
#include "img/core/kelpenums.h"
#include "img/core/kelpregion.h"
#include "img/core/zvoxelcoordinate.h"

namespace vorn {

// PositionHint is a set of bit flags (kelpenums.h): Left, Right on x, Up, Down on y, Front, Back
// on z; Left, Up and Front put the moving image at smaller coordinates.
constexpr PositionHint operator|(PositionHint a, PositionHint b)
{
  return static_cast<PositionHint>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr PositionHint operator&(PositionHint a, PositionHint b)
{
  return static_cast<PositionHint>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}

// The hint's name ("None", "Left", ...) when it has one; otherwise the names of the six flags
// whose bits it holds, in the order Left, Right, Up, Down, Front, Back, joined by " | " (empty when
// it holds none of them; other bits are ignored).
std::string positionHintToString(PositionHint hint);

// Per spatial axis: 0 is x, 1 is y, 2 is z.
namespace axes {

// -1 when the hint puts the moving image before the fixed one on the axis (Left, Up, Front), +1
// after it, 0 without a flag of the axis; with both flags the first wins.
constexpr int hintSide(PositionHint hint, int axis)
{
  constexpr PositionHint before[3] = {PositionHint::Left, PositionHint::Up, PositionHint::Front};
  constexpr PositionHint after[3] = {PositionHint::Right, PositionHint::Down, PositionHint::Back};
  if ((hint & before[axis]) == before[axis])
    return -1;
  if ((hint & after[axis]) == after[axis])
    return 1;
  return 0;
}

constexpr std::uint64_t extent(const KelpInfo& info, int axis)
{
  return axis == 0 ? info.width : axis == 1 ? info.height : info.depth;
}

constexpr std::int64_t& component(ZVoxelCoordinate& p, int axis)
{
  return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
}
constexpr std::int64_t component(const ZVoxelCoordinate& p, int axis)
{
  return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
}

// The largest overlap on a hinted axis that a search with the maximum overlap rate reads (the
// strips of KelpNCCMatch::overlapSearchRange): ceil(min(F, M) x rate) of the fixed and moving
// extents.
inline std::uint64_t largestSearchedOverlap(std::uint64_t fixedExtent, std::uint64_t movingExtent, double rate)
{
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(std::min(fixedExtent, movingExtent)) * rate));
}

}  // namespace axes

// Subtracts the background level of channel 0 at time point 0 (KelpAutoThreshold's
// backgroundThreshold) from every voxel, in place, saturated into integer types (floating types
// unclamped). A level of 0, or a signed type's minimum (the threshold's "no background"), leaves
// the image unchanged. 1- and 2-byte integers run on the saturating vector kernels. Throws
// "Unsupported image type {} with {} bytes per voxel".
void removeBackground(Kelp& img);

class KelpNCCMatch
{
public:
  // The three values reported with every offset found.
  struct Statistics
  {
    double maxNCC = 0.0;          // NCC at the chosen offset
    double maxWeightedNCC = 0.0;  // the weighted score that chose it
    double numOverlapVoxels = 0.0;
    double minOverlap = 0.0;  // the overlap an offset needed to be scored at all
  };
  // The minimum overlap of a search: entries overlapping in fewer voxels score 0. The Parts' rule
  // is max(floor, atLeast). With a fraction above 0 the floor scales with what can overlap: it
  // becomes min(floor, fraction x the largest overlap of the searched entries), so that small
  // tiles, whose overlaps never reach the fixed floor, are still judged by their correlation.
  struct MinOverlap
  {
    double floor = 10000.0;
    double fraction = 0.0;
    double atLeast = 0.0;

    double resolve(double largestOverlap) const;
  };
  // The parts of the two images that a search reads: fixed first, then moving.
  struct SearchRange
  {
    KelpRegion fixedRgn;
    KelpRegion movingRgn;
  };
  // The box of NCC-map indices a refinement searches and the image parts it reads.
  struct RefineRanges
  {
    KelpRegion validNccRgn;
    KelpRegion movingRgn;
    KelpRegion fixedRgn;
  };
  using OffsetResult = std::tuple<ZVoxelCoordinate, double, double, double>;
  using OffsetResultMR = std::tuple<ZVoxelCoordinate, double, double, double, double, double, double>;

  // Keeps the addresses of both images, which must outlive the matcher and stay unchanged while
  // one of its operations runs; the matcher never writes into them. Hint None, rate 1.0, every
  // channel of each image used, no background removal. The time points are checked when an image
  // is prepared.
  KelpNCCMatch(const Kelp& fixedImg, const Kelp& movingImg, std::size_t fixedT, std::size_t movingT);
  // The settings of `settings` (time points, hint, rate, channel sets) on two other images, such as
  // snapshots of its own images.
  KelpNCCMatch(const KelpNCCMatch& settings, const Kelp& fixedImg, const Kelp& movingImg);

  // The two images are parts of larger images: of the info fixedWhole, starting at its voxel
  // fixedOrigin (x, y, z), and of movingWhole at movingOrigin. Every search and offset is then that
  // of the larger images, and a search may read only what the parts hold: a region it prepares
  // outside a part throws "{fixed|moving} img part <{}> at {} does not hold the region <{}>". A
  // caller that knows which regions a search reads (searchParts) reads only those.
  void setImageParts(const KelpInfo& fixedWhole, const ZVoxelCoordinate& fixedOrigin, const KelpInfo& movingWhole,
                     const ZVoxelCoordinate& movingOrigin);
  // The regions of the whole images (their infos) that computeMovingImgOffset(MR) reads with this
  // hint and rate: the strips of overlapSearchRange for one search, the whole images when it tries
  // four sides. The rate is checked as setMaxOverlapRate checks it.
  static SearchRange searchParts(PositionHint hint, double maxOverlapRate, const KelpInfo& fixedWhole,
                                 const KelpInfo& movingWhole);

  // A hint holding both flags of an axis loses both first (Left | Right | Down is stored as Down).
  void setPositionHint(PositionHint hint);
  PositionHint positionHint() const noexcept { return m_positionHint; }
  // Fails the check "maxOverlapRate >= 0.01 && maxOverlapRate <= 1.0" otherwise.
  void setMaxOverlapRate(double maxOverlapRate);
  static void checkMaxOverlapRate(double maxOverlapRate);
  double maxOverlapRate() const noexcept { return m_maxOverlapRate; }
  // 0 (the default) keeps the fixed floors of 10000 voxels of the searches. A fraction in (0, 1]
  // scales every such floor (MinOverlap) and makes a two-stage search whose coarse stage finds no
  // offset of a positive NCC over enough overlap search again at full resolution (findOffset,
  // refineOffset) instead of refining its best guess. Fails the check "fraction >= 0 && fraction <= 1" otherwise.
  void setOverlapFloorFraction(double fraction);
  double overlapFloorFraction() const noexcept { return m_overlapFloorFraction; }
  // With a scaled floor, the NCC the coarse stage's best offset needs as well (default 0): a coarse
  // offset below it is no guide, and the search starts again at full resolution.
  void setCoarseAcceptanceNcc(double ncc) { m_coarseAcceptanceNcc = ncc; }

  // Each setter checks every channel first ("Wrong channel {} for fixed img <{}>", "... moving img
  // <{}>") and leaves its set unchanged on failure; then the set becomes exactly the channels
  // given (duplicates collapse).
  void useFixedImgChannels(const std::vector<std::size_t>& chs);
  void useMovingImgChannels(const std::vector<std::size_t>& chs);
  void useAllFixedImgChannels();
  void useAllMovingImgChannels();
  // A background set acts only on channels that are also used.
  void removeBackgroundForFixedImgChannels(const std::vector<std::size_t>& chs);
  void removeBackgroundForMovingImgChannels(const std::vector<std::size_t>& chs);
  void disableRemoveBackgroundForAllFixedImgChannels();
  void disableRemoveBackgroundForAllMovingImgChannels();
  void checkFixedImgChannel(std::size_t ch) const;
  void checkMovingImgChannel(std::size_t ch) const;

  // The two images the matcher reads.
  const Kelp& fixedImg() const noexcept { return *m_fixedImg; }
  const Kelp& movingImg() const noexcept { return *m_movingImg; }
  const std::set<std::size_t>& fixedImgChannels() const noexcept { return m_fixedImgChannels; }
  const std::set<std::size_t>& movingImgChannels() const noexcept { return m_movingImgChannels; }
  const std::set<std::size_t>& fixedImgRemoveBackgroundChannels() const noexcept
  {
    return m_fixedImgRemoveBackgroundChannels;
  }
  const std::set<std::size_t>& movingImgRemoveBackgroundChannels() const noexcept
  {
    return m_movingImgRemoveBackgroundChannels;
  }

  // The hint's text, then ", Max Overlap Rate {}" when the rate is below 1.
  std::string optionsToString() const;

  // The offset the hint and the overlap rates (each in [0, 1)) imply, the overlap measured on the
  // fixed image: x = round(W rateX) - w for Left, W - round(W rateX) for Right, 0 otherwise (y and
  // z alike). Throws "Can not get offset without position hint", then "overlap rate should be
  // between 0 and 1".
  ZVoxelCoordinate offsetFromOverlapRate(double rateX, double rateY, double rateZ) const;

  // The NCC of the two prepared whole images at the offset (getNCCOfOffset). Throws
  // "computeNCCOfOffset: Can not match empty imgs" for an empty image.
  double computeNCCOfOffset(const ZVoxelCoordinate& offset) const;
  // The NCC map and the overlap-count map of the two prepared whole images (normXCorr), the map
  // first. Throws "computeNCC: Can not match empty imgs" for an empty image.
  std::pair<Kelp, Kelp> computeNCC() const;

  // out becomes the matched image of one side over the region's x, y and z box (its channel and
  // time parts are ignored): the used channels at the side's time point, background removed where
  // asked, several channels joined by their mean, of the image's voxel type. A whole region and a
  // channel without background removal give a view of the source (no copy). With no channel used,
  // out stays as it was. Throws the view's or the crop's message for a time point out of range.
  void prepareFixedImg(const KelpRegion& region, Kelp& out) const;
  void prepareMovingImg(const KelpRegion& region, Kelp& out) const;

  // The offset of the best match over every offset the hint and the rate allow: one search with
  // the hint and rate, or, with no hint and a rate below 1, the best of four searches Left, Right,
  // Up and Down (by maxWeightedNCC; ties keep the earlier). Non-null out-pointers receive the
  // values. Throws "computeMovingImgOffset: Can not match empty imgs". When even the best offset
  // overlaps in fewer voxels than the search's minimum (small images), it is returned with score
  // 0 and its overlap count, and a WARNING names it.
  ZVoxelCoordinate computeMovingImgOffset(double* maxNCC, double* maxWeightedNCC, double* numOverlapVoxels) const;
  OffsetResult computeMovingImgOffset() const;
  // The best offset within offset +- the radii (cut to the offsets at which the images overlap).
  // Throws the empty-image message, then "invalid offset" unless the images overlap at offset.
  ZVoxelCoordinate refineMovingImgOffset(const ZVoxelCoordinate& offset, std::size_t radiusX, std::size_t radiusY,
                                         std::size_t radiusZ, double* maxNCC, double* maxWeightedNCC,
                                         double* numOverlapVoxels) const;
  OffsetResult refineMovingImgOffset(const ZVoxelCoordinate& offset, std::size_t radiusX, std::size_t radiusY,
                                     std::size_t radiusZ) const;
  // The two-stage forms: a full search on images block-downsampled by interval + 1 per axis
  // (intervals limited to the smaller extent - 1), then a window of offsets +-(interval + 1) around
  // the scaled-up result at full size. The first three values are the window search's, the last
  // three the coarse search's (its count in downsampled voxels).
  ZVoxelCoordinate computeMovingImgOffsetMR(std::size_t intvX, std::size_t intvY, std::size_t intvZ, double* maxNCC,
                                            double* maxWeightedNCC, double* numOverlapVoxels, double* coarseMaxNCC,
                                            double* coarseMaxWeightedNCC, double* coarseNumOverlapVoxels) const;
  OffsetResultMR computeMovingImgOffsetMR(std::size_t intvX, std::size_t intvY, std::size_t intvZ) const;
  ZVoxelCoordinate computeMovingImgOffsetMR(std::size_t intvX, std::size_t intvY, std::size_t intvZ, Statistics& stats,
                                            Statistics& coarseStats) const;
  // The result lies within offset +- the radii.
  ZVoxelCoordinate refineMovingImgOffsetMR(const ZVoxelCoordinate& offset, std::size_t radiusX, std::size_t radiusY,
                                           std::size_t radiusZ, std::size_t intvX, std::size_t intvY, std::size_t intvZ,
                                           double* maxNCC, double* maxWeightedNCC, double* numOverlapVoxels,
                                           double* coarseMaxNCC, double* coarseMaxWeightedNCC,
                                           double* coarseNumOverlapVoxels) const;
  OffsetResultMR refineMovingImgOffsetMR(const ZVoxelCoordinate& offset, std::size_t radiusX, std::size_t radiusY,
                                         std::size_t radiusZ, std::size_t intvX, std::size_t intvY,
                                         std::size_t intvZ) const;
  ZVoxelCoordinate refineMovingImgOffsetMR(const ZVoxelCoordinate& offset, std::size_t radiusX, std::size_t radiusY,
                                           std::size_t radiusZ, std::size_t intvX, std::size_t intvY, std::size_t intvZ,
                                           Statistics& stats, Statistics& coarseStats) const;

  // The search cores (the public operations check their input first).
  ZVoxelCoordinate findOffset(PositionHint hint, double maxOverlapRate, Statistics& stats) const;
  ZVoxelCoordinate refineOffset(const ZVoxelCoordinate& ioffset, std::size_t radiusX, std::size_t radiusY,
                                std::size_t radiusZ, Statistics& stats) const;
  ZVoxelCoordinate findOffsetMR(PositionHint hint, double maxOverlapRate, std::size_t intvX, std::size_t intvY,
                                std::size_t intvZ, Statistics& stats, Statistics& coarseStats) const;
  ZVoxelCoordinate refineOffsetMR(const ZVoxelCoordinate& ioffset, std::size_t radiusX, std::size_t radiusY,
                                  std::size_t radiusZ, std::size_t intvX, std::size_t intvY, std::size_t intvZ,
                                  Statistics& stats, Statistics& coarseStats) const;

  // The pieces of the searches; they use no matcher state.
  //
  // On each hinted axis only a strip of ceil(min(F, M) rate) voxels of each image takes part: the
  // fixed image's leading and the moving image's trailing strip for Left, Up, Front, the other way
  // round for Right, Down, Back. Other axes stay whole.
  static SearchRange overlapSearchRange(PositionHint hint, const Kelp& fixedImg, const Kelp& movingImg, double rate);
  static SearchRange overlapSearchRange(PositionHint hint, const KelpInfo& fixedInfo, const KelpInfo& movingInfo,
                                        double rate);
  // max(10000, V rate^k): V the smaller voxel count of the two infos, k the number of hinted axes
  // (at least 1).
  static double minOverlapVoxels(PositionHint hint, double rate, const KelpInfo& fixedInfo, const KelpInfo& movingInfo);
  // The index of the first entry of the greatest score (0 below the minimum overlap, r for r <= 0,
  // r ln(r sqrt((n - 2) / (1.0001 - r^2))) otherwise), starting from entry 0 whatever its score;
  // its NCC, score and count go to stats (and minOverlap). Logs them at INFO. Scores are computed on
  // all cores.
  static std::size_t pickMaxWeightedNCC(const double* ncc, const double* numOverlapVoxels, double minOverlap,
                                        std::size_t length, Statistics& stats);
  // The best offset of the map region (normXCorr of the two images, which are consumed), relative
  // to the two images; the minimum overlap resolved against the largest count of the region. Logs a
  // WARNING when its overlap is below that minimum.
  static ZVoxelCoordinate nccMapSearch(Kelp& fixedImg, Kelp& movingImg, const KelpRegion& searchRegion,
                                       const MinOverlap& minOverlap, Statistics& stats);
  // The best offset of the map-index box (normXCorrPart; both images are consumed), scored as
  // the region form scores it.
  static ZVoxelCoordinate nccMapSearch(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0,
                                       std::size_t y1, std::size_t z0, std::size_t z1, const MinOverlap& minOverlap,
                                       Statistics& stats);
  // The largest overlap, in voxels, of the offsets of a region of the map of two images of these
  // infos (the region's open ends reach the map's ends).
  static double largestOverlap(const KelpInfo& fixedInfo, const KelpInfo& movingInfo, const KelpRegion& mapRegion);
  // Per axis the offsets lo..hi = ioffset -+ radius clamped to [1 - M, F - 1], the parts of both
  // images they overlap and the indices of lo..hi in the map of those parts.
  static RefineRanges refineSearchRange(const ZVoxelCoordinate& ioffset, std::size_t radiusX, std::size_t radiusY,
                                        std::size_t radiusZ, const Kelp& fixedImg, const Kelp& movingImg);
  static RefineRanges refineSearchRange(const ZVoxelCoordinate& ioffset, std::size_t radiusX, std::size_t radiusY,
                                        std::size_t radiusZ, const KelpInfo& fixedInfo, const KelpInfo& movingInfo);

private:
  // What the searches see of the two images: the larger images' infos when the images are parts.
  const KelpInfo& fixedInfo() const noexcept { return m_fixedPart ? m_fixedWhole : m_fixedImg->info(); }
  const KelpInfo& movingInfo() const noexcept { return m_movingPart ? m_movingWhole : m_movingImg->info(); }
  void checkNotEmpty(const char* op) const;
  // The search region over a map of prepared images of the given infos: the whole map, on each
  // hinted axis the offsets of the hinted side only.
  static KelpRegion hintedSearchRegion(PositionHint hint, const KelpInfo& fixedInfo, const KelpInfo& movingInfo);
  // The window search of the two-stage operations around the scaled coarse offset; lo and hi
  // bound the offsets (in the prepared images' frame) the window may reach. Its offsets are
  // scored with the minimum overlap of the one-stage search the operation stands for, so a window
  // entry of a few voxels never wins on its NCC alone.
  // The minimum overlap of findOffset over prepared images of these infos, and of refineOffset.
  MinOverlap searchMinOverlap(PositionHint hint, double maxOverlapRate, const KelpInfo& fixedInfo,
                              const KelpInfo& movingInfo) const;
  MinOverlap refineMinOverlap() const;
  // True when the coarse stage of a two-stage search should give way to the one-stage search: the
  // floor scales and no coarse offset scored above 0 (a positive NCC over enough overlap) with an NCC
  // of at least the coarse acceptance NCC.
  bool coarseStageFailed(const Statistics& coarseStats) const;
  // The window searches the overlap parts at the scaled offset, or with wholeOverlaps the whole
  // prepared images (each offset scored over its whole overlap).
  static ZVoxelCoordinate windowSearch(const Kelp& fixedPrepared, const Kelp& movingPrepared,
                                       const ZVoxelCoordinate& scaledOffset, const std::size_t intervals[3],
                                       const ZVoxelCoordinate* lo, const ZVoxelCoordinate* hi, double minOverlap,
                                       Statistics& stats, bool wholeOverlaps = false);
  // A coarse offset the window search refines, with the statistics of its map entry.
  struct CoarsePeak
  {
    ZVoxelCoordinate offset;
    Statistics stats;
  };
  // The region form of nccMapSearch that also gives, after its best offset, up to maxPeaks - 1
  // other distinct peaks of the map whose weighted scores come close to the best's (see the .cpp).
  static std::vector<CoarsePeak> nccMapPeaks(Kelp& fixedImg, Kelp& movingImg, const KelpRegion& searchRegion,
                                             const MinOverlap& minOverlap, std::size_t maxPeaks);
  // The window search around each coarse peak scaled up by the blocks (intervals + 1) and clamped
  // into the offsets at which the prepared images overlap (and into lo..hi when given); the result
  // is the window offset of the greatest weighted NCC, the first of equal ones (the best peak's on
  // a tie). stats get its window's statistics, coarseStats its peak's. One WARNING when even it
  // overlaps in fewer voxels than the minimum.
  static ZVoxelCoordinate searchWindows(const Kelp& fixedPrepared, const Kelp& movingPrepared,
                                        const std::vector<CoarsePeak>& peaks, const std::size_t intervals[3],
                                        const ZVoxelCoordinate* lo, const ZVoxelCoordinate* hi, double minOverlap,
                                        Statistics& stats, Statistics& coarseStats);
  // The box form of nccMapSearch without its WARNING.
  static ZVoxelCoordinate nccBoxSearch(Kelp& fixedImg, Kelp& movingImg, std::size_t x0, std::size_t x1, std::size_t y0,
                                       std::size_t y1, std::size_t z0, std::size_t z1, const MinOverlap& minOverlap,
                                       Statistics& stats);

  const Kelp* m_fixedImg;
  const Kelp* m_movingImg;
  std::size_t m_fixedT;
  std::size_t m_movingT;
  PositionHint m_positionHint = PositionHint::None;
  double m_maxOverlapRate = 1.0;
  double m_overlapFloorFraction = 0.0;
  double m_coarseAcceptanceNcc = 0.0;
  bool m_fixedPart = false;
  bool m_movingPart = false;
  KelpInfo m_fixedWhole;
  KelpInfo m_movingWhole;
  ZVoxelCoordinate m_fixedOrigin;
  ZVoxelCoordinate m_movingOrigin;
  std::set<std::size_t> m_fixedImgChannels;
  std::set<std::size_t> m_movingImgChannels;
  std::set<std::size_t> m_fixedImgRemoveBackgroundChannels;
  std::set<std::size_t> m_movingImgRemoveBackgroundChannels;
};

}  // namespace vorn
