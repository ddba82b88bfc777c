// A region of an image (start and exclusive end coordinate), the linear-index to coordinate mapping
// and the division of an image's x-y extent into overlapping tiles.
#pragma once

#include <cstddef>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "img/core/kelpinfo.h"
#include "img/core/zvoxelcoordinate.h"
#include "img/core/zformat.h"

namespace vorn {

// start inclusive, end exclusive; an end component of -1 means to the end of that dimension
// (the dimension is then unbounded). The default region is the whole image.
struct KelpRegion
{
  ZVoxelCoordinate start;
  ZVoxelCoordinate end{-1, -1, -1, -1, -1};

  KelpRegion() = default;
  KelpRegion(const ZVoxelCoordinate& start_, const ZVoxelCoordinate& end_)
    : start(start_)
    , end(end_)
  {
  }

  friend bool operator==(const KelpRegion&, const KelpRegion&) = default;

  // A negative start, or a bounded dimension whose start is at or beyond its end.
  bool isInvalid() const;
  // Every start in 0..extent-1 and every end -1 or at most the extent (signed comparisons); start and
  // end are not compared with each other (see isInvalid).
  bool isInside(const KelpInfo& info) const;
  // x, y, z and c start at 0 and end at -1 or the extent; t is not looked at, callers walk time points.
  bool coversWholeImage(const KelpInfo& info) const;
  // Replaces every negative end component by the extent of its dimension.
  void resolveEnd(const KelpInfo& info);
  // The info of the region's content: extents, and the time stamps, channel names and colours of the
  // selected range. The region is expected to be valid and inside info.
  KelpInfo regionInfo(const KelpInfo& info) const;
};

// The preconditions every reader checks first. The scene must be one of the file's `scenes` (a
// format of one scene reads only scene 0), else "invalid scene"; a region must be valid and inside
// the scene's info, else "Invalid image region. Image info: '{info}', region: '{region}'" (both as
// JSON text).
void checkScene(std::size_t scene, std::size_t scenes = 1);
void checkRegionInside(const KelpRegion& region, const KelpInfo& info);

// The coordinate of a linear voxel index (x fastest, t slowest). A negative index gives a negative t
// (floor division), an index beyond the image a t at or beyond numTimes. Throws ZException for an
// empty info.
ZVoxelCoordinate indexToCoord(std::int64_t index, const KelpInfo& info);

// Tiles of tileSize x tileSize covering x-y row by row (y outer); returns the tiles expanded by
// `expand` on every side (clipped to the image) and fills coreTiles with the matching unexpanded tiles.
// z is whole; c and t select one index each when non-negative, all otherwise. expand must be below
// tileSize (check failure otherwise).
std::vector<KelpRegion> splitIntoXYTiles(const KelpInfo& info, std::vector<KelpRegion>& coreTiles,
                                         std::uint64_t tileSize, std::uint64_t expand, std::int64_t c, std::int64_t t);

// JSON {"start": [x, y, z, c, t], "end": [...]}; written only.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const KelpRegion& region);
// Compact JSON text of a region, as messages show it.
std::string toJsonString(const KelpRegion& region);

}  // namespace vorn

template <>
struct fmt::formatter<vorn::KelpRegion> : vorn::JsonTextFormatter<vorn::KelpRegion>
{
};
