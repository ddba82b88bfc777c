// libFuzzer target: the tile configurations of a stitching task, the first byte picking the input:
// 0 a connection text file, 1 a number matrix file, 2 a tile-selection picture whose header bytes
// give its voxel type (one of the ten), width and height and whose other bytes are its voxels. Each
// ends in a result or a ZException; a connection table names no tile beyond the count it returns,
// and a grid is an int32 image of one plane.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/formatfuzz.h"
#include "fuzz/fuzzsupport.h"
#include "img/core/kelp.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/stitch/ztileconfig.h"

namespace {

void checkGrid(const vorn::Kelp& grid)
{
  if (!grid.isEmpty() && (!grid.info().isInt32() || grid.info().depth != 1))
    std::abort();
}

// A picture of the bytes: data[0] the voxel type, data[1..2] the width and data[3..4] the height
// (each 1 to 256), then the voxels as they come, 0 where the bytes end.
vorn::Kelp pictureOf(const std::uint8_t* data, std::size_t size)
{
  static const vorn::KelpInfo kTypes[] = {
#define VORN_FUZZ_TYPE_(T, Format, Bytes) vorn::KelpInfo(1, 1, 1, 1, 1, Bytes, vorn::VoxelFormat::Format),
    VORN_FOR_EACH_VOXEL_TYPE(VORN_FUZZ_TYPE_)
#undef VORN_FUZZ_TYPE_
  };
  if (size < 5)
    return {};
  vorn::KelpInfo info = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  info.width = 1 + (data[1] | (data[2] << 8)) % 256;
  info.height = 1 + (data[3] | (data[4] << 8)) % 256;
  vorn::Kelp img(info);
  const std::size_t bytes = info.width * info.height * info.bytesPerVoxel;
  std::memcpy(img.typedData<std::uint8_t>(0), data + 5, std::min(bytes, size - 5));
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0)
    return 0;
  try {
    switch (data[0] % 3) {
      case 0: {
        vorn::TilePairTable pairs;
        const std::size_t count = vorn::readTileConnectionFile(vorn::fuzz::inputFile(data + 1, size - 1, "txt"), pairs);
        for (const auto& [key, hint] : pairs)
          if (key.first >= count || key.second >= count || key.first == key.second)
            std::abort();
        break;
      }
      case 1:
        checkGrid(vorn::tileGridFromMatrixFile(vorn::fuzz::inputFile(data + 1, size - 1, "txt")));
        break;
      default:
        checkGrid(vorn::tileGridFromSelectionPicture(pictureOf(data + 1, size - 1)));
        break;
    }
  } catch (const vorn::ZException&) {
  }
  return 0;
}
