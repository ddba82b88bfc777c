// The tile merge: tiles (sub-blocks) with known locations or pairwise offsets are placed in one
// frame along a minimum spanning tree of the pair costs and merged into one image by an
// ImgMergeMode, whole or tile by tile as a block provider.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "img/core/kelp.h"
#include "img/core/kelpenums.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpsubblock.h"
#include "img/core/kelpwriteparameters.h"
#include "img/core/voxeltype.h"
#include "img/core/zvoxelcoordinate.h"
#include "img/io/kelpprovider.h"

namespace vorn {

// Tiles are identified by the address of their sub-block, and every map keyed by tiles is ordered
// by that address (tile order). The merge never owns a sub-block: the caller keeps each one alive
// as long as the merge may use it. No tile voxels stay in memory between calls.
//
// Not safe for concurrent use while one call changes it (addImg, addImgPair, resolveLocations,
// setMergeMode); the const operations may run on several threads at once.
class KelpMerge : public KelpBlockProvider
{
public:
  using Tile = const KelpSubBlock*;

  // Where the second tile of a pair lies relative to the first, and how trustworthy that is (lower
  // is better; costs may be negative).
  struct PairRecord
  {
    ZVoxelCoordinate offset;
    double cost = 0;
  };

  // One placed tile.
  struct Block
  {
    // The tile's info as the merge read it when the tile was added; a zero extent throws "No max
    // coord for empty img".
    Block(Tile source, const ZVoxelCoordinate& location, const KelpInfo& info);
    // Reads the voxels unless they are held already.
    void load();
    void release() { img.reset(); }

    Tile source = nullptr;
    // The tile's voxels in the common frame, corners inclusive in all five axes.
    ZVoxelBox box;
    KelpInfo info;
    std::shared_ptr<Kelp> img;
  };

  KelpMerge() = default;
  ~KelpMerge() override;
  // Copies share the sub-blocks and hold no tile voxels (the Python binding works on copies while
  // it runs without the interpreter lock).
  KelpMerge(const KelpMerge&) = default;
  KelpMerge& operator=(const KelpMerge&) = default;
  KelpMerge(KelpMerge&&) = default;
  KelpMerge& operator=(KelpMerge&&) = default;

  // Sets the tile's location and name (replacing earlier ones); the tile's info is read the first
  // time the tile is seen.
  void addImg(const KelpSubBlock& img, const ZVoxelCoordinate& loc, const QString& imgName = QString());
  // Records that img2 lies at img2Offset relative to img1 with the cost. A pair stored the other
  // way round becomes (-img2Offset, cost) under its key. Both names are set, also when empty. A cost
  // that is not a finite number throws "Merge Imgs error: the cost of the pair '{}' -- '{}' is {}, not
  // a finite number" and changes nothing.
  void addImgPair(const KelpSubBlock& img1, const KelpSubBlock& img2, const ZVoxelCoordinate& img2Offset,
                  double connectionCost = 0, const QString& img1Name = QString(), const QString& img2Name = QString());
  // Places every tile (known locations stay, the others follow the cheapest connections from the
  // reference tile), builds the placed tiles and the merged info, and returns the report: one
  // "tile {} connects to tile {} with cost {}, offset {}" per tree edge, then one "tile {} final
  // offset {}" per placed tile in merge order. Throws "Merge Imgs error: no Input Img", "Merge Imgs
  // error: imgs are not same type", "MST error: vertices are not fully connected", "No max coord
  // for empty img", and a ZException naming a channel or time point that no tile covers.
  std::vector<std::string> resolveLocations();

  // Takes over the placement that resolveLocations built in other (a copy of this merge), keeping
  // this merge's tiles, pairs, names and mode: what a resolveLocations run on a copy publishes.
  void takePlacement(KelpMerge&& other);

  void setMergeMode(ImgMergeMode mode) { m_mergeMode = mode; }
  ImgMergeMode mergeMode() const { return m_mergeMode; }

  KelpInfo imgInfo() const override { return m_info; }
  std::uint64_t numBlocks() const override { return m_blocks.size(); }
  // The tile's own voxels, not merged with its neighbours. An index at or beyond numBlocks throws.
  Kelp block(std::uint64_t i) const override;
  // Where tile i lies in the merged image (never negative). An index at or beyond numBlocks throws.
  ZVoxelCoordinate blockCoord(std::uint64_t i) const override;
  // The merged image: gaps hold 0 (the type's minimum for Signed); Max keeps the largest covering
  // value (NaN ignored), Min the smallest (NaN ignored), Mean the mean (NaN propagates; integers
  // from the exact sum, truncated toward zero), Median the median (NaN ignored, integers
  // truncated), First and Interpolation the tile that comes last in merge order. The tiles are read
  // several at once (consecutive tiles up to a sixteenth of the memory, at most 256 MiB, and at
  // least one) and pasted in merge order. Memory: the merged image and those tiles; Min, Mean and
  // Median with overlaps hold every tile at once.
  Kelp wholeImg() const override;
  // Writes the merged image. When three times its size fits the physical memory, or the mode is
  // not Max and tiles overlap, it is built whole; otherwise the writer takes it tile by tile, each
  // tile with the overlapping tiles maxed in (Max) so that both ways write the same image, or plane
  // by plane (channelPlane's planes, all channels) where the writer takes planes (TIFF).
  void save(const QString& filename, FileFormat format = FileFormat::Unknown,
            const KelpWriteParameters& paras = KelpWriteParameters()) const;
  // True when save builds the merged image whole (the rule above), false when the writer takes it
  // tile by tile.
  bool savesWhole() const;
  // Plane z of channel c at time point t of the merged image as save writes it in the tile-by-tile
  // case (Max, or no overlaps): gaps as wholeImg, the covering tiles in merge order, each maxed over
  // the earlier ones (Max) or pasted. Only that plane of each covering tile is read, as many tiles
  // at once as wholeImg reads. Memory: the plane and those tiles' planes.
  Kelp channelPlane(std::uint64_t c, std::uint64_t z, std::uint64_t t) const;

  // Recomputes every voxel of result inside an overlap box from all records covering it (Min,
  // Mean, Median or Max), each voxel once. result (voxel type T) holds the merged extent with its
  // voxel (0, 0, 0, 0, 0) at origin; the records are loaded while the pass runs and released after.
  template <VoxelValue T>
  static void mergeOverlaps(ImgMergeMode mode, const std::vector<ZVoxelBox>& overlapBoxes,
                            const ZVoxelCoordinate& origin, Kelp& result, std::vector<Block>& blocks);

  // The state that resolveLocations builds.
  const std::map<Tile, ZVoxelCoordinate>& resolvedLocations() const { return m_resolvedLocations; }
  const std::vector<Block>& blocks() const { return m_blocks; }
  const std::vector<ZVoxelBox>& overlapBoxes() const { return m_overlapBoxes; }
  const ZVoxelCoordinate& minCoord() const { return m_minCoord; }

private:
  class MergedBlocks;

  void placeTiles(Tile reference, double minCost, std::vector<std::string>& report);
  void buildBlocks(std::vector<std::string>& report);
  void rememberInfo(Tile tile);
  void checkBlockIndex(std::uint64_t i) const;
  // Tile i's box of the merged image: in Max, with every overlapping tile maxed in.
  Kelp mergedBlock(std::uint64_t i) const;
  // Channels [c, c + channels) of plane z at time point t, as channelPlane builds one channel.
  Kelp mergedPlane(std::uint64_t c, std::uint64_t channels, std::uint64_t z, std::uint64_t t) const;

  std::map<Tile, ZVoxelCoordinate> m_imgLocations;
  std::map<std::pair<Tile, Tile>, PairRecord> m_imgPairs;
  std::map<Tile, QString> m_imgNames;
  std::map<Tile, KelpInfo> m_imgInfos;
  ImgMergeMode m_mergeMode = ImgMergeMode::Max;
  std::map<Tile, ZVoxelCoordinate> m_resolvedLocations;
  std::vector<Block> m_blocks;
  std::vector<ZVoxelBox> m_overlapBoxes;
  ZVoxelCoordinate m_minCoord;
  KelpInfo m_info;
};

// Channel c of a merge as a slice provider of one channel, plane by plane through channelPlane:
// what save's tile-by-tile branch writes of that channel, in a few planes of memory. The merge
// outlives the provider and is not changed while it is used.
class KelpMergeChannel : public KelpSliceProvider
{
public:
  // A channel at or beyond the merge's fails a check.
  KelpMergeChannel(const KelpMerge& merge, std::uint64_t c);
  KelpInfo imgInfo() const override { return m_info; }
  Kelp slice(std::uint64_t z, std::uint64_t t) const override { return m_merge.channelPlane(m_channel, z, t); }

private:
  const KelpMerge& m_merge;
  std::uint64_t m_channel;
  KelpInfo m_info;
};

#define VORN_KELP_MERGE_EXTERN_(T, Format, Bytes)                                                                      \
  extern template void KelpMerge::mergeOverlaps<T>(ImgMergeMode, const std::vector<ZVoxelBox>&,                        \
                                                   const ZVoxelCoordinate&, Kelp&, std::vector<KelpMerge::Block>&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_KELP_MERGE_EXTERN_)
#undef VORN_KELP_MERGE_EXTERN_

}  // namespace vorn
