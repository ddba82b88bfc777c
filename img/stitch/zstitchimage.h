// The stitching task: the tiles of a tiled acquisition, how they find their neighbours (a tile
// grid, a connection text file, a restitch, or none), the matching and merge parameters, and the
// driver that matches neighbouring tiles and merges them into one image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
#include "img/core/zvoxelcoordinate.h"
#include "img/runtime/kelpprocess.h"
#include "img/stitch/zstitchimagesettings.h"

namespace vorn {

class ZStitchImage
  : public KelpProcess
  , public ZStitchImageSettings
{
  Q_OBJECT

public:
  // (first tile, second tile), both counted from 0, to where the second lies relative to the
  // first (PositionHint bits).
  using PairTable = std::map<std::pair<std::uint64_t, std::uint64_t>, std::int32_t>;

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

  // The offset of the second tile relative to the first and the correlation there, per matched pair.
  struct PairResult
  {
    ZVoxelCoordinate offset;
    double ncc = 0;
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
    std::vector<KelpSource> sources;
    std::vector<KelpRegion> regions;
  };

  // Restitches the tiles of one scene of one CZI file: the pairs of overlapping tiles with the
  // largest overlaps are matched near their stored offsets and merged into the result file.
  void doRestitch();
  // The candidate pairs of the regions: every region's partners of its largest-overlap group (the
  // overlap rates on x and y grouped by a variational mixture). Throws "Can not do restitching
  // because images are not connected. Abort." when a region overlaps no other.
  static void groupRestitchRegions(const std::vector<KelpRegion>& regions, RestitchPairs& pairs);
  // Refines the offset of task `index` within the restitch radius and stores it with its NCC.
  void matchRestitchRegion(RestitchContext& context, std::size_t index) const;
  // ceil(max(extent of a, extent of b) x maxOverlapRate / 5) on x, y and z.
  static std::array<std::size_t, 3> restitchRadius(const KelpInfo& a, const KelpInfo& b, double maxOverlapRate);

private:
  // Merges the tiles (read at the block ratios) placed by the pair results, saves the result file,
  // writes every channel as "_ch%1.v3draw" and "_ch%1_downsampled.v3draw" beside it and emits
  // resultReady.
  void mergeAndWriteResult(const std::vector<KelpSource>& sources, const PairResults& pairResults);
};

}  // namespace vorn
