/*
 * Formats and throws the unsupported-type error out of line, so the header's dispatch templates
 * need no formatting or exception headers.
 */
#include "img/core/voxeltype.h"

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zlog.h"

namespace vorn::detail {

void throwUnsupportedVoxelType(VoxelFormat format, std::uint64_t bytesPerVoxel)
{
  throw ZException(
    fmt::format("Unsupported image type {} with {} bytes per voxel", enumToString(format), bytesPerVoxel));
}

}  // namespace vorn::detail
