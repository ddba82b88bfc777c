// The stitching task: the tiles of a tiled acquisition, how they find their neighbours (a tile
// grid, a connection text file, a restitch, or none), the matching and merge parameters, and the
// driver that matches neighbouring tiles and merges them into one image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/core/kelpenums.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/kelpsource.h"
#include "img/core/zfileutils.h"
#include "img/core/zvoxelcoordinate.h"
#include "img/runtime/kelpprocess.h"
#include "img/stitch/zstitchimagesettings.h"
#include "img/stitch/ztileconfig.h"

namespace vorn {

class KelpMerge;
class KelpNCCMatch;
namespace detail {
class TileLayout;
struct GoodPair;
}  // namespace detail

class ZStitchImage
  : public KelpProcess
  , public ZStitchImageSettings
{
  Q_OBJECT

public:
  // (first tile, second tile), both counted from 0, to where the second lies relative to the
  // first (PositionHint bits).
  using PairTable = TilePairTable;
  // One tile of a run: where its voxels come from, the source's region with its open ends resolved,
  // and its info at full resolution, read once when the run starts.
  struct StitchTile
  {
    KelpSource source;
    KelpRegion boundedRegion;
    KelpInfo info;

    // The tile of source, whose file (scene) has the info `whole`; throws when the region does not
    // lie inside it.
    static StitchTile of(KelpSource source, const KelpInfo& whole);
  };

  ZStitchImage();
  ~ZStitchImage() override;
  ZStitchImage(const ZStitchImage&) = delete;
  ZStitchImage& operator=(const ZStitchImage&) = delete;

  // The parameters, their setters and the tile configuration are ZStitchImageSettings'.
  // Grid rows of numCols tiles numbered 1, 2, ... row by row.
  void setTileGridFromLayout(std::uint64_t numRows, std::uint64_t numCols);
  // One grid row per matrix row; entries truncated toward zero, an entry that is not a finite
  // number in the int32 range (NaN for a missing one) becomes INT32_MIN (empty).
  void setTileGridFromMatrixFile(const QString& filename);
  // Reads the whole image and parses it (parseTileConnImage).
  void setTileGridFromTileSelectionImage(const QString& filename);
  // Replaces the grid by the one a tile-selection image shows: bright blocks are selected tiles,
  // dimmer blocks unselected positions. Throws "can not find any block in conn image" or "can
  // not parse tile conn image", leaving the grid empty.
  void parseTileConnImage(const Kelp& img);

  // Adds the pairs of neighbouring tiles of an int32 grid: face neighbours where a tile has one,
  // else its nearest diagonal ones. Returns 1 + the largest tile index paired, or 0. Throws the
  // check "grid.info().isType<int32_t>()" and "Can not stitch because images are not connected.
  // Abort." before the table changes.
  static std::size_t connectionsFromGrid(const Kelp& grid, PairTable& pairs);
  // Adds the pairs of a connection text file, lines "img1 img2 position...", and returns the largest
  // tile number named (0 without pair lines). A line naming one tile twice is refused; position
  // words Down, Right and Back are ORed. Entries of lines before a failing one stay.
  static std::size_t readConnTextFile(const QString& path, PairTable& pairs);
  // The absolute path of the source's first file (index + 1 without one), followed by
  // " [x=a:b, y=..., t=...]" unless the region is the whole image.
  static QString tileName(const KelpSource& source, std::size_t index);
  // max(1, floor(memory / bytes of the tile / 3.0)).
  static std::uint64_t stitchThreadLimit(const KelpInfo& referenceInfo, std::uint64_t totalPhysicalMemory);

  void read(const boost::json::object& task) override;
  void write(boost::json::object& task) const override;
  void checkSettings() const override;

Q_SIGNALS:
  void resultReady(const QString& path);

protected:
  void doWork() override;

  // A pair whose best NCC lies under this, or whose offset overlaps in fewer voxels than its
  // search's minimum, places no tile: it is no edge of the spanning tree.
  static constexpr double kMinPairNcc = 0.5;
  // A pair whose NCC is not significant for the smoothness of its overlap places no tile either:
  // with n_eff the overlap's voxels per correlation area and m the independent offsets the search
  // scored, z = atanh(ncc) sqrt(n_eff - 3) must reach sqrt(2 ln m) (the largest of m chance
  // correlations) plus this margin. Nor does a pair whose offset overlaps, on a hinted axis, by
  // more than the search allows (its best lies outside the searched range).
  static constexpr double kPairSignificanceMargin = 0.5;
  // The driver's minimum overlap of every search is the smaller of the matcher's fixed 10000 voxels
  // and this share of the largest overlap the search allows (KelpNCCMatch::setOverlapFloorFraction).
  static constexpr double kOverlapFloorFraction = 0.25;

  // The offset of the second tile relative to the first and the correlation there, per matched
  // pair, and whether the match is good enough to place the tiles.
  struct PairResult
  {
    ZVoxelCoordinate offset;
    double ncc = 0;
    bool good = true;
  };
  using PairResults = std::map<std::pair<std::uint64_t, std::uint64_t>, PairResult>;
  // (i, j), i < j, to the stored position of region j relative to region i.
  using RestitchPairs = std::map<std::pair<std::uint64_t, std::uint64_t>, ZVoxelCoordinate>;
  // What the refinement of the restitch pairs shares: the tasks (i, j, initial offset), the
  // results (inserted under the mutex), and the tiles' sources and regions.
  struct RestitchContext
  {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, ZVoxelCoordinate>> tasks;
    PairResults results;
    std::mutex resultsMutex;
    std::vector<StitchTile> tiles;
    std::vector<KelpRegion> regions;
  };

  // One entry of the pair list: the fixed tile, the moving tile and where the moving one lies.
  struct TilePair
  {
    std::uint64_t fixed = 0;
    std::uint64_t moving = 0;
    std::int32_t hint = 0;
  };
  // What every pair match of a run reads: the tiles, the number of tiles of one input set and the
  // info of the first tile.
  struct MatchContext
  {
    const std::vector<StitchTile>& tiles;
    std::size_t nStacks;
    const KelpInfo& referenceInfo;
  };

  // The steps of doWork, in the order it runs them.
  void logTaskStart() const;
  // The output folder and the first input set; a block of 0 voxels.
  void checkOutputAndInputs() const;
  // The second set takes part when it holds as many files as the first.
  bool secondSetTakesPart() const;
  void checkRestitchCompatible(bool secondSet) const;
  // The pairs of the tile configuration (or every pair, blind); returns nStacks.
  std::size_t buildPairTable(PairTable& pairTable) const;
  // Pairs every first-set tile of a pair with its twin k + nStacks and repeats the first set's pairs
  // in the second set.
  static void addTwinPairs(PairTable& pairTable, std::size_t nStacks);
  // One tile and no second set: the downsampled tile is the result, or the run fails.
  void saveDownsampledSingleTile() const;
  // One tile per source, the second set's after the first set's, each with its info.
  std::vector<StitchTile> buildTiles(std::size_t nStacks, bool secondSet) const;
  // The single file split into nStacks parts (by time points or depth), and the second set's file
  // split the same way into `second`.
  std::vector<StitchTile> splitSingleFile(std::size_t nStacks, bool secondSet, std::vector<StitchTile>& second) const;
  // The pair table in key order, a pair named both ways once (from its smaller key).
  static std::vector<TilePair> buildPairList(const PairTable& pairTable, std::size_t numTiles);
  // Matches every pair, in parallel under the memory-bound thread cap when multithreading is set.
  PairResults matchPairs(const std::vector<TilePair>& pairs, const std::vector<StitchTile>& tiles,
                         std::size_t nStacks) const;
  // The offset and NCC of one pair (or its side-by-side offset in a concatenate-only task).
  PairResult matchTilePair(const TilePair& pair, const MatchContext& context) const;
  // The info of a tile at the block ratios, as it is matched and merged.
  KelpInfo matchedInfo(const StitchTile& tile) const;
  // Region `part` (x, y and z; open ends reach the tile's ends) of the tile at the block ratios,
  // read from the part of the file that holds it.
  Kelp readTilePart(const StitchTile& tile, const KelpRegion& part) const;
  // Whether a match places its tiles (kMinPairNcc and the search's minimum overlap); a non-finite
  // NCC fails the run naming the pair.
  static bool isGoodMatch(std::uint64_t fixed, std::uint64_t moving, double ncc, double numOverlapVoxels,
                          double minOverlap);
  // Whether a match that isGoodMatch passed is one to trust: its offset overlaps, on every hinted
  // axis, by no more than the search allows, and its NCC is significant for the smoothness of
  // what the matcher correlated there (kPairSignificanceMargin). Logs the reason at INFO when not.
  bool isTrustedOffset(const TilePair& pair, const PairResult& result, PositionHint hint, const KelpNCCMatch& matcher,
                       const std::array<KelpRegion, 2>& parts, const std::array<KelpInfo, 2>& infos) const;
  // Where the tiles of the grid are expected (cells of the grid, twins in the next input set), for
  // the tiles that no good pair places; empty without a grid.
  detail::TileLayout gridLayout(std::size_t nStacks, const KelpInfo& referenceInfo) const;
  // Grid cell (x, y, z) of every tile the grid names, its first cell when it names a tile twice.
  static std::map<std::uint64_t, ZVoxelCoordinate> gridCells(const Kelp& grid);
  // The channels and background removal of a pair's matcher.
  void configureMatcherChannels(KelpNCCMatch& matcher, bool crossing, bool firstSet) const;

  // Restitches the tiles of one scene of one CZI file: the pairs of overlapping tiles with the
  // largest overlaps are matched near their stored offsets and merged into the result file.
  void doRestitch();
  // The candidate pairs of the regions: every region's partners of its largest-overlap group (the
  // overlap rates on x and y grouped by a variational mixture). Throws "Can not do restitching
  // because images are not connected. Abort." when a region overlaps no other.
  static void groupRestitchRegions(const std::vector<KelpRegion>& regions, RestitchPairs& pairs);
  // Refines the offset of task `index` within the restitch radius and stores it with its NCC.
  void matchRestitchRegion(RestitchContext& context, std::size_t index) const;
  // Every region's start at the scale of the matched tiles: where a tile that no good pair places
  // stays.
  detail::TileLayout storedLayout(const std::vector<KelpRegion>& regions) const;
  // ceil(max(extent of a, extent of b) x maxOverlapRate / 5) on x, y and z.
  static std::array<std::size_t, 3> restitchRadius(const KelpInfo& a, const KelpInfo& b, double maxOverlapRate);

private:
  // A tile of the merge: read at the block ratios, with the info the run read already.
  class MergeTile;

  // Merges the tiles (read at the block ratios) placed by the good pairs (and by the layout where
  // good pairs leave tiles apart), saves the result file, writes every channel as "_ch%1.v3draw"
  // and "_ch%1_downsampled.v3draw" beside it and emits resultReady. Throws, writing nothing, when
  // no pair is good, or when a tile no good pair places has no place in the layout.
  void mergeAndWriteResult(const std::vector<StitchTile>& tiles, const PairResults& pairResults,
                           const detail::TileLayout& layout);
  // The good pairs, and for every group of tiles they leave apart from the others one pair of
  // expected offset from the nearest placed tile (with a WARNING naming the group's tiles). Returns
  // the good pairs.
  std::vector<detail::GoodPair> addPairsToMerge(KelpMerge& merge, const std::vector<MergeTile>& mergeTiles,
                                                const std::vector<StitchTile>& tiles, const PairResults& pairResults,
                                                const detail::TileLayout& layout) const;
  // One WARNING when the placed tiles disagree with a good pair beyond its loop's tolerance (see
  // detail::loopDisagreement): the loop's tiles, by how much, and the overlap rate. Nothing moves:
  // which pair of the loop is wrong cannot be told.
  void warnOfOpenLoops(const KelpMerge& merge, const std::vector<MergeTile>& mergeTiles,
                       const std::vector<StitchTile>& tiles, const std::vector<detail::GoodPair>& good) const;
  // Saves the merged image and writes its channel files from it while it is in memory, or, when it
  // is saved tile by tile, channel by channel from the tiles.
  void writeResult(const KelpMerge& merge) const;
  // The channel's files at full and at half resolution, in that order: each function writes its
  // file under the name it is given and hands it over pending.
  using PendingWrite = std::function<ZPendingFile(const QString&)>;
  void writeChannelFiles(std::uint64_t ch, const PendingWrite& full, const PendingWrite& half) const;
  static Kelp halfChannel(const Kelp& channel);
};

}  // namespace vorn
