#include "img/core/zstructutils.h"

#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn::detail {

void structOverflow(std::size_t offset, std::size_t dataSize, std::size_t memSize)
{
  // The end offset is reported exactly even when it does not fit in size_t.
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) + dataSize;
  checkFailed("offset + dataSize <= memSize", fmt::format("Buffer overflow detected: {} {}", end, memSize), __FILE__,
              __LINE__);
}

}  // namespace vorn::detail
