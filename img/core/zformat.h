// fmt support: QString arguments (as UTF-8) and the value types that print as their compact JSON
// text in messages.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include <QByteArray>
#include <QString>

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

// QString arguments format as their UTF-8 text, with the options of a string argument.
template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view>
{
  template <class FormatContext>
  auto format(const QString& value, FormatContext& ctx) const
  {
    const QByteArray utf8 = value.toUtf8();
    return fmt::formatter<std::string_view>::format(std::string_view(utf8.constData(), std::size_t(utf8.size())), ctx);
  }
};
