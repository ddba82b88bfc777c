/*
 * Checks boxes of voxels against an image's extents, derives the info of a cut-out, maps a linear
 * index to a coordinate and cuts the x-y plane into tiles. An end of -1 stays symbolic in a region
 * until resolveEnd puts an extent in its place, so the checks treat it as a case of its own.
 * regionInfo resolves a copy before it subtracts, and relies on the region having passed
 * checkRegionInside.
 */
#include "img/core/kelpregion.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/json/value_from.hpp>

#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zjson.h"

namespace vorn {

namespace {

std::int64_t extent(const KelpInfo& info, Dimension d)
{
  // Signed, because an unsigned extent would turn a coordinate of -1 into a huge number when
  // compared.
  return static_cast<std::int64_t>(info.size(d));
}

// The entries [start, end) of a per-channel or per-time-point list; entries the list lacks are
// skipped, since a read info does not guarantee that the list matches its extent.
template <class T>
std::vector<T> sliceOf(const std::vector<T>& list, std::int64_t start, std::int64_t end)
{
  const auto size = static_cast<std::int64_t>(list.size());
  // Clamping the end to no less than the clamped start keeps the iterator range from running
  // backwards. With 2 names, channels 1 to 4 give one name, and channels 3 to 5 give none.
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, size);
  const std::int64_t to = std::clamp<std::int64_t>(end, from, size);
  return {list.begin() + from, list.begin() + to};
}

}  // namespace

bool KelpRegion::isInvalid() const
{
  // Only -1 means open here: an end of -2 is below any allowed start, so it counts as invalid.
  return std::ranges::any_of(kAllDimensions,
                             [&](Dimension d) { return start[d] < 0 || (end[d] != -1 && start[d] >= end[d]); });
}

bool KelpRegion::isInside(const KelpInfo& info) const
{
  return std::ranges::all_of(kAllDimensions, [&](Dimension d) {
    const std::int64_t n = extent(info, d);
    // No start is below an extent of 0, so an empty image contains no region, not even the default
    // one.
    return start[d] >= 0 && start[d] < n && (end[d] == -1 || end[d] <= n);
  });
}

bool KelpRegion::coversWholeImage(const KelpInfo& info) const
{
  return std::ranges::all_of(std::array{Dimension::X, Dimension::Y, Dimension::Z, Dimension::C},
                             [&](Dimension d) { return start[d] == 0 && (end[d] == -1 || end[d] == extent(info, d)); });
}

void KelpRegion::resolveEnd(const KelpInfo& info)
{
  for (Dimension d : kAllDimensions)
    if (end[d] < 0)
      end[d] = extent(info, d);
}

KelpInfo KelpRegion::regionInfo(const KelpInfo& info) const
{
  // The copy carries over what a cut does not change, such as voxel type and voxel sizes.
  KelpInfo result = info;
  KelpRegion resolved = *this;
  resolved.resolveEnd(info);
  const ZVoxelCoordinate& s = resolved.start;
  const ZVoxelCoordinate& e = resolved.end;
  result.numTimes = static_cast<std::uint64_t>(e.t - s.t);
  result.timeStamps = sliceOf(info.timeStamps, s.t, e.t);
  result.numChannels = static_cast<std::uint64_t>(e.c - s.c);
  result.channelColors = sliceOf(info.channelColors, s.c, e.c);
  result.channelNames = sliceOf(info.channelNames, s.c, e.c);
  // With depth 10, a z range of 2 to -1 has been resolved to 2 to 10 and gives depth 8.
  result.depth = static_cast<std::uint64_t>(e.z - s.z);
  result.height = static_cast<std::uint64_t>(e.y - s.y);
  result.width = static_cast<std::uint64_t>(e.x - s.x);
  return result;
}

ZVoxelCoordinate indexToCoord(std::int64_t index, const KelpInfo& info)
{
  if (info.isEmpty())
    throw ZException(fmt::format("Can not convert index to coord with empty img info <{}>", info));
  // Extents read from a file may be absurd; an overflowing product would divide by zero below.
  const auto product = [](std::int64_t a, std::uint64_t b) {
    std::int64_t r = 0;
    // The range test comes first, so that the cast cannot make b negative.
    const bool fits = b <= std::uint64_t(INT64_MAX) && !__builtin_mul_overflow(a, std::int64_t(b), &r);
    VORN_CHECK(fits, "voxel count beyond the signed 64-bit range");
    return r;
  };
  const std::int64_t w = product(1, info.width);
  const std::int64_t wh = product(w, info.height);
  const std::int64_t whd = product(wh, info.depth);
  const std::int64_t n = product(whd, info.numChannels);
  ZVoxelCoordinate p;
  p.t = index / n;
  // Division truncates towards zero, so a negative remainder needs one step down to keep r within
  // 0 to n-1. For a 4 x 3 x 2 image with one channel, index -1 gives t = -1 and r = 23, then z =
  // 1, y = 2, x = 3.
  if (index % n < 0)
    --p.t;
  std::int64_t r = index - p.t * n;
  p.c = r / whd;
  r -= p.c * whd;
  p.z = r / wh;
  r -= p.z * wh;
  p.y = r / w;
  p.x = r - p.y * w;
  return p;
}

std::vector<KelpRegion> splitIntoXYTiles(const KelpInfo& info, std::vector<KelpRegion>& coreTiles,
                                         std::uint64_t tileSize, std::uint64_t expand, std::int64_t c, std::int64_t t)
{
  // This also refuses a tileSize of 0, with which the loops below would never advance.
  VORN_CHECK(expand < tileSize);
  coreTiles.clear();
  std::vector<KelpRegion> tiles;
  // Index 3 becomes the range 3 to 4; a negative index becomes 0 to -1, the whole dimension.
  const auto range = [](std::int64_t i) {
    return i >= 0 ? std::pair{i, i + 1} : std::pair<std::int64_t, std::int64_t>{0, -1};
  };
  const auto [c0, c1] = range(c);
  const auto [t0, t1] = range(t);
  for (std::uint64_t y0 = 0; y0 < info.height; y0 += tileSize) {
    for (std::uint64_t x0 = 0; x0 < info.width; x0 += tileSize) {
      const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
      coreTiles.emplace_back(ZVoxelCoordinate{i64(x0), i64(y0), 0, c0, t0},
                             ZVoxelCoordinate{i64(std::min(x0 + tileSize, info.width)),
                                              i64(std::min(y0 + tileSize, info.height)), -1, c1, t1});
      // Taking the maximum before subtracting keeps the unsigned start from wrapping below 0. With
      // width 100, tileSize 40 and expand 8, the x ranges are 0 to 48, 32 to 88 and 72 to 100.
      // Each entry has the same position as its core tile.
      tiles.emplace_back(
        ZVoxelCoordinate{i64(std::max(x0, expand) - expand), i64(std::max(y0, expand) - expand), 0, c0, t0},
        ZVoxelCoordinate{i64(std::min(x0 + tileSize + expand, info.width)),
                         i64(std::min(y0 + tileSize + expand, info.height)), -1, c1, t1});
    }
  }
  return tiles;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const KelpRegion& region)
{
  // Sharing jv's storage lets the final move hand the object over without copying its elements.
  boost::json::object obj(jv.storage());
  obj.emplace("start", boost::json::value_from(region.start, obj.storage()));
  obj.emplace("end", boost::json::value_from(region.end, obj.storage()));
  jv = std::move(obj);
}

std::string toJsonString(const KelpRegion& region)
{
  return jsonCompactString(boost::json::value_from(region));
}

void checkScene(std::size_t scene, std::size_t scenes)
{
  if (scene >= scenes)
    throw ZException("invalid scene");
}

void checkRegionInside(const KelpRegion& region, const KelpInfo& info)
{
  // Both tests are needed: x from 5 to 3 in a width of 10 passes isInside, and only isInvalid
  // refuses it.
  if (region.isInvalid() || !region.isInside(info))
    throw ZException(fmt::format("Invalid image region. Image info: '{}', region: '{}'", info, region));
}

}  // namespace vorn
