// The tile configurations a stitching task reads from files and pictures: the pairs of a
// connection text file, the grid of a number matrix file and the grid a tile-selection picture
// shows. They need the image model only (the fuzz targets build them alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include <QString>

#include "img/core/kelp.h"

namespace vorn {

// (first tile, second tile), both counted from 0, to where the second lies relative to the first
// (PositionHint bits).
using TilePairTable = std::map<std::pair<std::uint64_t, std::uint64_t>, std::int32_t>;

// An int32 grid of width x height x 1, every cell 0 (empty).
Kelp emptyTileGrid(std::uint64_t width, std::uint64_t height);

// Adds the pairs of a connection text file, lines "img1 img2 position...", and returns the largest
// tile number named (0 without pair lines). A line naming one tile twice is refused; position
// words Down, Right and Back are ORed. Entries of lines before a failing one stay. The file must be
// a regular file.
std::size_t readTileConnectionFile(const QString& path, TilePairTable& pairs);

// The grid of a number matrix file: one grid row per matrix row; entries truncated toward zero, an
// entry that is not a finite number in the int32 range (NaN for a missing one) becomes INT32_MIN
// (empty). Throws readMatrixFile's errors.
Kelp tileGridFromMatrixFile(const QString& path);

// The grid a tile-selection picture shows (channel 0, time point 0, plane 0 scanned in the
// picture's own voxel type): bright blocks are selected tiles, dimmer blocks unselected positions.
// Throws "can not find any block in conn image" or "can not parse tile conn image".
Kelp tileGridFromSelectionPicture(const Kelp& img);

}  // namespace vorn
