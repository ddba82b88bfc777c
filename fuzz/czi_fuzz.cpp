// libFuzzer target: parses the input as a CZI file (header, metadata, directory, scenes, infos,
// sub-block runs), reads its first scene whole, at half resolution and a window in its middle, and
// renders its segments.
// JPEG and FreeImage tiles have no decoder here (those decoders live in the formats area).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzzsupport.h"
#include "img/containers/zczi.h"
#include "img/containers/zczitext.h"
#include "img/core/zexception.h"

namespace {

// Scenes and tiles beyond what a fuzz input can describe sensibly only test the allocator.
constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

bool smallEnough(const vorn::CziParse& parse)
{
  const vorn::KelpInfo& info = parse.infos.front();
  unsigned __int128 bytes = info.bytesPerVoxel;
  for (const std::uint64_t n : {info.width, info.height, info.depth, info.numChannels, info.numTimes})
    bytes *= n;
  if (bytes > kMaxBytes)
    return false;
  for (const vorn::CziTile& tile : parse.sceneTiles.front()) {
    unsigned __int128 stored = 8 * 4;  // the widest voxel, four colour samples
    for (const std::int64_t n :
         {tile.storedSize.x, tile.storedSize.y, tile.storedSize.z, tile.storedSize.c, tile.storedSize.t})
      stored *= static_cast<std::uint64_t>(n);
    if (stored > kMaxBytes)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  const vorn::CziMemorySource source(std::span<const std::uint8_t>(data, size));
  try {
    vorn::CziParse parse;
    vorn::parseCzi(source, parse);
    for (std::size_t scene = 0; scene < parse.infos.size(); ++scene)
      vorn::cziRuns(parse.sceneTiles[scene], parse.infos[scene].numChannels);
    if (!parse.infos.empty() && smallEnough(parse)) {
      const vorn::CziCodecs none;
      vorn::readCziImage(source, parse, vorn::KelpRegion(), 0, 1, 1, 1, none);
      vorn::readCziImage(source, parse, vorn::KelpRegion(), 0, 2, 2, 1, none);
      // A window in the middle, whose tiles come from the scene's index.
      const vorn::KelpInfo& info = parse.infos.front();
      const auto third = [](std::uint64_t n) { return static_cast<std::int64_t>(n / 3); };
      const vorn::KelpRegion middle(
        {third(info.width), third(info.height), 0, 0, 0},
        {third(info.width) + 1 + third(info.width), third(info.height) + 1 + third(info.height), -1, -1, -1});
      vorn::readCziImage(source, parse, middle, 0, 1, 1, 1, none);
    }
  } catch (const vorn::ZException&) {
  }
  try {
    vorn::dumpSegments(source);
  } catch (const vorn::ZException&) {
  }
  return 0;
}
