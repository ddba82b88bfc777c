// Byte-order reversal of packed values, for readers of big-endian files.
#pragma once

#include <cstdint>

namespace vorn::detail {

// Reverses the bytes of each of `count` values of `bytesPerValue` bytes (2, 4 or 8; any other
// width leaves the data unchanged) starting at `data`, which needs no particular alignment.
void swapBytesInPlace(void* data, std::uint64_t count, std::uint64_t bytesPerValue);

}  // namespace vorn::detail
