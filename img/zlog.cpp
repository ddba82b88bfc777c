/*
 * Turns failed enum lookups into ZException throws; only the numeric path also logs an error.
 */
#include "zlog.h"

#include <glog/logging.h>

#include "zexception.h"

namespace vorn::detail {

void throwInvalidEnumValue(long long value, std::string_view typeName)
{
  std::string message = fmt::format("invalid enum value {} of type {}", value, typeName);
  // Logging comes first because the throw below moves message away.
  LOG(ERROR) << message;
  throw ZException(std::move(message));
}

void throwInvalidEnumString(std::string_view text)
{
  throw ZException(fmt::format("invalid enum string: {}", text));
}

}  // namespace vorn::detail
