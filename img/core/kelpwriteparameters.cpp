/*
 * Bounds the zlib level of a write request, warning about an out-of-range value instead of failing
 * the write.
 */
#include "img/core/kelpwriteparameters.h"

#include <fmt/format.h>
#include <glog/logging.h>

namespace vorn {

int zlibLevel(const KelpWriteParameters& params)
{
  // 0 passes too: zlib then stores without compressing.
  if (params.zlibCompressionLevel >= 0 && params.zlibCompressionLevel <= 9)
    return static_cast<int>(params.zlibCompressionLevel);
  LOG(WARNING) << fmt::format("zlib compression level {} is outside 0 to 9, using 6", params.zlibCompressionLevel);
  return 6;
}

}  // namespace vorn
