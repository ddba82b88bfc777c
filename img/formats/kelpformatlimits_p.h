// What the format readers of this area accept of the sizes a file declares, beyond its voxels.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "img/core/kelpinfo.h"
#include "img/core/zexception.h"
#include "img/core/zsysteminfo.h"

namespace vorn::detail {

// An info gives every channel a name and a colour (KelpInfo::updateDefaults): a channel count
// whose descriptions alone would not fit the machine's memory is refused before they are made.
inline void checkChannelCount(const std::string& file, std::uint64_t channels)
{
  constexpr std::uint64_t kBytesPerChannel = sizeof(std::string) + sizeof(col4) + 16;
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  if (limit != 0 && channels > limit / kBytesPerChannel)
    throw ZException(fmt::format("{} declares {} channels, more than memory can describe", file, channels));
}

}  // namespace vorn::detail
