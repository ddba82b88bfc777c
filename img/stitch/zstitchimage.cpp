/*
 * Turns a description of how tiles are arranged into a grid of tile numbers, and such a grid into
 * pairs of neighbours with position hints. The grid setters call clearConfiguration before they
 * build or read anything, so a source that fails to load does not bring the earlier configuration
 * back. Grid cells count tiles from 1, with anything lower meaning an empty cell, while pair keys
 * count from 0. The pair, naming and thread-cap functions keep no state, and the task functions
 * pass straight on to inherited ones.
 */
#include "img/stitch/zstitchimage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>
#include <QFileInfo>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zjson.h"
#include "img/core/zlog.h"
#include "img/stitch/ztileconfig.h"

namespace vorn {

ZStitchImage::ZStitchImage() = default;

ZStitchImage::~ZStitchImage() = default;

// Numbers the cells in storage order, x fastest: 2 rows of 3 columns give 1 2 3 above 4 5 6. A
// grid without cells is stored as it is.
void ZStitchImage::setTileGridFromLayout(std::uint64_t numRows, std::uint64_t numCols)
{
  clearConfiguration();
  Kelp grid = emptyTileGrid(numCols, numRows);
  if (!grid.isEmpty()) {
    std::int32_t* cells = grid.typedData<std::int32_t>(0);
    for (std::uint64_t i = 0; i < numRows * numCols; ++i)
      cells[i] = static_cast<std::int32_t>(i + 1);
  }
  m_tileGrid = std::move(grid);
}

void ZStitchImage::setTileGridFromTileSelectionImage(const QString& filename)
{
  clearConfiguration();
  // Channel 0 at time point 0 is all the parse reads.
  const Kelp img(filename, KelpRegion(ZVoxelCoordinate(0, 0, 0, 0, 0), ZVoxelCoordinate(-1, -1, -1, 1, 1)), 0, 1, 1, 1);
  parseTileConnImage(img);
}

void ZStitchImage::setTileGridFromMatrixFile(const QString& filename)
{
  clearConfiguration();
  m_tileGrid = tileGridFromMatrixFile(filename);
}

// Replaces only the grid and does not call clearConfiguration itself. A parse that throws never
// reaches the assignment, so the catch clears the grid to keep the previous one from surviving,
// then rethrows the same exception.
void ZStitchImage::parseTileConnImage(const Kelp& img)
{
  try {
    m_tileGrid = tileGridFromSelectionPicture(img);
  } catch (...) {
    m_tileGrid.clear();
    throw;
  }
}

std::size_t ZStitchImage::connectionsFromGrid(const Kelp& grid, PairTable& pairs)
{
  // The type is checked before the emptiness test, so an empty grid of another voxel type throws
  // too instead of returning 0.
  if (!grid.info().isInt32())
    detail::checkFailed("grid.info().isType<int32_t>()", {}, __FILE__, __LINE__);
  // One direction to look in: hint has one bit per axis step, so (1, 1, 0) is 2 + 8 = 10, and
  // level is the number of axes that change, 1 for a face neighbour up to 3 for a corner.
  struct Neighbour
  {
    int dx, dy, dz;
    std::int32_t hint;
    int level;
  };
  // Holds 13 of the 26 directions, one of each opposite two, so scanning every cell meets two
  // adjacent cells once.
  static constexpr Neighbour kForward[] = {
    {1, 0, 0, 2, 1},   {0, 1, 0, 8, 1},   {0, 0, 1, 32, 1},   {1, 1, 0, 10, 2}, {-1, 1, 0, 9, 2},
    {-1, 0, 1, 33, 2}, {0, -1, 1, 36, 2}, {1, 0, 1, 34, 2},   {0, 1, 1, 40, 2}, {1, 1, 1, 42, 3},
    {-1, 1, 1, 41, 3}, {1, -1, 1, 38, 3}, {-1, -1, 1, 37, 3},
  };
  const auto w = static_cast<std::int64_t>(grid.info().width);
  const auto h = static_cast<std::int64_t>(grid.info().height);
  const auto d = static_cast<std::int64_t>(grid.info().depth);
  if (grid.isEmpty())
    return 0;
  const std::int32_t* cells = grid.typedData<std::int32_t>(0);
  auto cell = [&](std::int64_t x, std::int64_t y, std::int64_t z) { return cells[(z * h + y) * w + x]; };

  // Best (lowest) level seen per tile number; 10 lies above every real level and means no
  // neighbour yet.
  std::map<std::int32_t, int> levels;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::int32_t, int>> found;
  for (std::int64_t z = 0; z < d; ++z) {
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        const std::int32_t a = cell(x, y, z);
        if (a < 1)
          continue;
        levels.try_emplace(a, 10);
        for (const Neighbour& n : kForward) {
          const std::int64_t nx = x + n.dx, ny = y + n.dy, nz = z + n.dz;
          if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d)
            continue;
          const std::int32_t b = cell(nx, ny, nz);
          if (b < 1)
            continue;
          // The key follows the direction of the step, not the size of the numbers: with 4 left of
          // 3 it is (3, 2), hint 2. Sorting it would make the hint wrong.
          found[{static_cast<std::uint64_t>(a - 1), static_cast<std::uint64_t>(b - 1)}] = {n.hint, n.level};
          int& la = levels[a];
          la = std::min(la, n.level);
          auto [itB, fresh] = levels.try_emplace(b, 10);
          itB->second = std::min(itB->second, n.level);
        }
      }
    }
  }
  // Stops only for a tile with no neighbour at all; separate groups of two or more tiles pass.
  for (const auto& [tile, level] : levels) {
    if (level == 10)
      throw ZException("Can not stitch because images are not connected. Abort.");
  }
  std::size_t result = 0;
  for (const auto& [key, value] : found) {
    const int level = value.second;
    // A pair stays if it is the best level of either tile. In a full 2 x 2 grid the diagonals
    // (level 2) go, since all four tiles have face neighbours; with only two opposite corners
    // filled, their diagonal stays.
    if (level != levels.at(static_cast<std::int32_t>(key.first + 1)) &&
        level != levels.at(static_cast<std::int32_t>(key.second + 1)))
      continue;
    pairs[key] = value.first;
    result = std::max<std::size_t>(result, std::max(key.first, key.second) + 1);
  }
  return result;
}

std::size_t ZStitchImage::readConnTextFile(const QString& path, PairTable& pairs)
{
  return readTileConnectionFile(path, pairs);
}

QString ZStitchImage::tileName(const KelpSource& source, std::size_t index)
{
  const QString base =
    source.filenames.isEmpty() ? QString::number(index + 1) : QFileInfo(source.filenames.front()).absoluteFilePath();
  if (source.region == KelpRegion())
    return base;
  auto range = [&](std::int64_t start, std::int64_t end) {
    return end < 0 ? QStringLiteral("%1:end").arg(start) : QStringLiteral("%1:%2").arg(start).arg(end);
  };
  const KelpRegion& r = source.region;
  // The path is joined on after arg() has run, so a "%1" inside a file name is not taken for a
  // placeholder.
  return base + QStringLiteral(" [x=%1, y=%2, z=%3, c=%4, t=%5]")
                  .arg(range(r.start.x, r.end.x), range(r.start.y, r.end.y), range(r.start.z, r.end.z),
                       range(r.start.c, r.end.c), range(r.start.t, r.end.t));
}

std::uint64_t ZStitchImage::stitchThreadLimit(const KelpInfo& referenceInfo, std::uint64_t totalPhysicalMemory)
{
  const std::uint64_t bytes = referenceInfo.width * referenceInfo.height * referenceInfo.depth *
                              referenceInfo.numChannels * referenceInfo.numTimes * referenceInfo.bytesPerVoxel;
  // With 16 GiB of memory and a tile of 1 GiB this is floor(5.33) = 5.
  const double limit = std::floor(static_cast<double>(totalPhysicalMemory) / static_cast<double>(bytes) / 3.0);
  // An empty tile (0 bytes) gives infinity: no cap beyond the scheduler's own.
  if (!(limit >= 1.0))
    return 1;
  // Compared as a double before the cast, because converting infinity or a value out of range to
  // an integer is undefined.
  if (limit >= static_cast<double>(std::numeric_limits<int>::max()))
    return static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  return static_cast<std::uint64_t>(limit);
}

void ZStitchImage::read(const boost::json::object& task)
{
  readTask(task);
}

void ZStitchImage::write(boost::json::object& task) const
{
  writeTask(task);
}

void ZStitchImage::checkSettings() const
{
  checkTask();
}

}  // namespace vorn
