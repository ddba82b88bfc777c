// Sub-block lists for formats without a tiling of their own: one handle per plane, or per 512 x 512
// tile of every plane, each reading its part of the file back through the format registry. The
// handles' class, KelpTileSubBlock (declared in img/core/kelpsubblock.h), is defined here.
#pragma once

#include <cstdint>
#include <vector>

#include "img/core/kelpenums.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpsubblock.h"

class QString;

namespace vorn {

// Edge of the square tiles of addTileSubBlocks.
inline constexpr std::uint64_t kSubBlockTileSize = 512;

// The sub-blocks' sources read `file` with `format`, `expandXY` and `expandWithMaxValue`: pass the
// format that read the infos, so that the pieces are read the way the whole was (FileFormat::Unknown
// chooses by file name again). Each handle is a KelpTileSubBlock at ratios 1, 1, 1 with
// ImgMergeMode::Interpolation. A null `subBlockLists` does nothing; otherwise the lists are resized
// (not cleared) to the number of infos and scene s's handles are appended to list s, t outermost,
// then z (then tile rows, then tile columns). Throws "file {} does not exist" for a missing file.

// One sub-block per (t, z) plane of every scene.
void addPlaneSubBlocks(const QString& file, const std::vector<KelpInfo>& infos,
                       std::vector<KelpSubBlocks>* subBlockLists, FileFormat format, bool expandXY,
                       bool expandWithMaxValue);

// One sub-block per 512 x 512 tile of every plane of every scene; the last tile of a row or column
// ends at the image's edge.
void addTileSubBlocks(const QString& file, const std::vector<KelpInfo>& infos,
                      std::vector<KelpSubBlocks>* subBlockLists, FileFormat format, bool expandXY,
                      bool expandWithMaxValue);

}  // namespace vorn
