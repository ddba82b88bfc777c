// fmt support shared by the value types that print as their compact JSON text in messages.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace vorn {

// Formats a value as toJsonString(value) (found by argument-dependent lookup), with the fill,
// alignment, width and precision of a string argument applied.
template <class T>
struct JsonTextFormatter : fmt::formatter<std::string_view>
{
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const
  {
    return fmt::formatter<std::string_view>::format(toJsonString(value), ctx);
  }
};

}  // namespace vorn
