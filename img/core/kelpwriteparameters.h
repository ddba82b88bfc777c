// The options of a write request, shared by the image's save functions and every format.
#pragma once

#include <cstdint>

#include "img/core/kelpenums.h"

namespace vorn {

// Options that travel with every write request. The writers that use a field check its value.
struct KelpWriteParameters
{
  // AUTO lets the writer choose.
  Compression compression = Compression::AUTO;
  // 1 (fastest) to 9 (smallest).
  std::int32_t zlibCompressionLevel = 6;
  // 0 (lowest) to 100 (highest).
  std::int32_t jpegQuality = 95;
  // Progressive when true, baseline when false.
  bool jpegProgressive = true;
  // Accurate DCT when true, fast DCT when false.
  bool jpegAccurateDCT = true;
  // 444 (none), 422 or 420; RGB images only.
  std::int32_t jpegChrominanceSubsampling = 444;
  // 0.0 to 1.0, where 1.0 is lossless.
  double jpegXRQuality = 0.8;
};

// The zlib level a writer uses for `params`: zlibCompressionLevel when it is 0 to 9, else 6 with
// the warning "zlib compression level {} is outside 0 to 9, using 6".
int zlibLevel(const KelpWriteParameters& params);

}  // namespace vorn
