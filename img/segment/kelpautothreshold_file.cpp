// The triangle threshold of a file scene, tile by tile. Apart from the in-memory thresholds since it
// reads files: code that never calls it links no file formats.
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/segment/kelpautothreshold.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpregionalextrema.h"

namespace vorn {

// Computes a triangle threshold for one channel and time point of a file scene while holding one
// tile at a time. Each overlapping tile is read, brought to 8 bits, optionally masked and searched
// for regional maxima, whose plateaus are then labelled. One voxel per plateau goes into the
// tile's histogram, and the histograms add up to one for the scene. The bin is chosen only after
// the last tile, because no single tile shows the whole distribution.
template <bool withProgress>
std::uint8_t KelpAutoThreshold<withProgress>::u8TriangleThre(const QString& filename, double minValue, double maxValue,
                                                             std::int64_t c, std::int64_t t, std::int64_t scene,
                                                             const std::vector<ZVoxelCoordinate>& mask)
{
  // A negative index would read every channel or time point while the plateaus are counted in the
  // first one only.
  if (c < 0 || t < 0)
    throw ZException(fmt::format("u8TriangleThre needs one channel and one time point, got c:{}, t:{}", c, t));
  const std::vector<KelpInfo> infos = Kelp::readImgInfos(filename);
  // The cast turns -1 into 2^64 - 1, so this one comparison rejects negative scenes as well as
  // those past the end.
  if (static_cast<std::uint64_t>(scene) >= infos.size())
    throw ZException("input scene incorrect");
  const KelpInfo& sceneInfo = infos[static_cast<std::size_t>(scene)];
  if (sceneInfo.isEmpty())
    throw ZException(fmt::format("u8TriangleThre: scene {} of {} has no voxels <{}>", scene, filename, sceneInfo));
  if constexpr (withProgress)
    this->clearChildren();
  std::vector<KelpRegion> cores;
  // cores[k] is the part of tiles[k] without its overlap, so both lists must keep the same order.
  const std::vector<KelpRegion> tiles = splitIntoXYTiles(sceneInfo, cores, 4096, 256, c, t);
  KelpRegionalExtrema<false> maxima;
  KelpConnectedComponents<false> plateaus;
  std::vector<std::uint64_t> total;
  KelpInfo blockInfo;  // the 8-bit tiles' info, whose bins the histogram counts
  // Ranges are half-open, and a negative end means no upper limit.
  const auto inRange = [](std::int64_t v, std::int64_t start, std::int64_t end) {
    return v >= start && (end < 0 || v < end);
  };
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const KelpRegion& tile = tiles[k];
    const KelpRegion& core = cores[k];
    std::vector<std::uint64_t> h;
    {
      Kelp block(filename, tile, static_cast<std::size_t>(scene));
      if (!block.isType<std::uint8_t>())
        block = block.convertToUInt8(minValue, maxValue);
      if (!mask.empty()) {
        // Only the listed voxels keep their value; 0, the smallest, is never a maximum.
        Kelp kept(block.info());
        for (const ZVoxelCoordinate& p : mask) {
          // Only x and y decide whether a point is skipped, and a point in an overlap is copied
          // into every tile that contains it.
          if (!inRange(p.x, tile.start.x, tile.end.x) || !inRange(p.y, tile.start.y, tile.end.y))
            continue;
          const ZVoxelCoordinate local{p.x - tile.start.x, p.y - tile.start.y, p.z - tile.start.z, p.c - tile.start.c,
                                       p.t - tile.start.t};
          kept.setValue<double>(local, block.value(local));
        }
        block = std::move(kept);
      }
      Kelp peaks = maxima.regionalMaxima(block, 18);
      const KelpComponents components = plateaus.connectedComponents(peaks, 18);
      // The mask is reused to mark the chosen voxels; the component lists hold their own indices,
      // so clearing it loses nothing.
      peaks.fill<std::uint8_t>(0);
      // Each plateau once: at its first voxel, by the tile whose core holds that voxel.
      std::uint8_t* selection = peaks.typedData<std::uint8_t>(0);
      for (const std::vector<std::uint64_t>& component : components.components) {
        // The lists are in raster order, so front() is the lowest index, and tiles that hold the
        // whole plateau agree on this voxel.
        const std::uint64_t first = component.front();
        const ZVoxelCoordinate at = indexToCoord(static_cast<std::int64_t>(first), block.info());
        // Adding the tile start gives scene coordinates: with a start of 3840, local x 200 is
        // 4040, outside a core that begins at 4096.
        if (inRange(at.x + tile.start.x, core.start.x, core.end.x) &&
            inRange(at.y + tile.start.y, core.start.y, core.end.y))
          selection[first] = 1;
      }
      h = block.histogram(peaks);
      if (k == 0)
        blockInfo = block.info();
    }
    if (total.empty())
      total = std::move(h);
    else
      for (std::size_t b = 0; b < total.size() && b < h.size(); ++b)
        total[b] += h[b];
    if constexpr (withProgress)
      this->setProgress(0.75 * static_cast<double>(k + 1) / static_cast<double>(tiles.size()));
  }
  if constexpr (withProgress)
    this->setProgress(0.8);
  const std::optional<double> value = triangleBinSelection(total, blockInfo);
  if constexpr (withProgress)
    this->setProgress(1.0);
  // The chosen edge can lie one bin below the range; the saturating conversion then turns -1 into
  // 0.
  return value ? thresholdValueAs<std::uint8_t>(*value) : std::uint8_t(0);
}

template std::uint8_t KelpAutoThreshold<false>::u8TriangleThre(const QString&, double, double, std::int64_t,
                                                               std::int64_t, std::int64_t,
                                                               const std::vector<ZVoxelCoordinate>&);
template std::uint8_t KelpAutoThreshold<true>::u8TriangleThre(const QString&, double, double, std::int64_t,
                                                              std::int64_t, std::int64_t,
                                                              const std::vector<ZVoxelCoordinate>&);

}  // namespace vorn
