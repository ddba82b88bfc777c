// Run-time names of the library's enumerations, for messages, JSON and stored attributes.
// The tables cover the values 0 to 128; a value without an enumerator has the "unnamed" text
// "<Type>)0x<hex>", which is never a proper name.
#pragma once

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "kelpenums.h"

namespace vorn {

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { vornEnumDeclaration(static_cast<E*>(nullptr)); };

namespace detail {

inline constexpr int kEnumNameCandidates = 129;
inline constexpr std::size_t kEnumTextCapacity = 40;

template <NamedEnum E>
struct EnumNameTable
{
  using Text = std::array<char, kEnumTextCapacity>;

  static constexpr std::array<Text, kEnumNameCandidates> build()
  {
    constexpr auto decl = vornEnumDeclaration(static_cast<E*>(nullptr));
    std::array<Text, kEnumNameCandidates> texts{};
    for (int v = 0; v < kEnumNameCandidates; ++v) {
      Text& t = texts[v];
      std::size_t n = 0;
      bool declared = false;
      for (const EnumEntry& e : decl.entries) {
        if (e.value == v) {
          for (char ch : e.name)
            t[n++] = ch;
          declared = true;
          break;
        }
      }
      if (!declared) {
        for (char ch : decl.typeName)
          t[n++] = ch;
        for (char ch : std::string_view(")0x"))
          t[n++] = ch;
        char hex[8];
        int k = 0;
        int x = v;
        do {
          hex[k++] = "0123456789abcdef"[x % 16];
          x /= 16;
        } while (x != 0);
        while (k > 0)
          t[n++] = hex[--k];
      }
      t[n] = '\0';
    }
    return texts;
  }

  static constexpr std::array<Text, kEnumNameCandidates> texts = build();
  static constexpr std::string_view typeName = vornEnumDeclaration(static_cast<E*>(nullptr)).typeName;

  static_assert(typeName.size() + 3 + 2 < kEnumTextCapacity);
};

constexpr bool isProperEnumName(std::string_view t)
{
  return !t.empty() && (t.size() < 2 || t.find("0x") == std::string_view::npos);
}

[[noreturn]] void throwInvalidEnumValue(long long value, std::string_view typeName);
[[noreturn]] void throwInvalidEnumString(std::string_view text);

}  // namespace detail

// The table text of a value: its enumerator's name, the unnamed text, or empty outside 0..128.
template <NamedEnum E>
constexpr std::string_view enumName(E value) noexcept
{
  auto u = static_cast<long long>(static_cast<std::underlying_type_t<E>>(value));
  if (u < 0 || u >= detail::kEnumNameCandidates)
    return {};
  return std::string_view(detail::EnumNameTable<E>::texts[static_cast<std::size_t>(u)].data());
}

template <NamedEnum E>
constexpr std::string_view enumTypeName() noexcept
{
  return detail::EnumNameTable<E>::typeName;
}

// The enumerator's name; a value without one logs and throws "invalid enum value {} of type {}".
template <NamedEnum E>
std::string_view enumToString(E value)
{
  std::string_view t = enumName(value);
  if (!detail::isProperEnumName(t))
    detail::throwInvalidEnumValue(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)),
                                  enumTypeName<E>());
  return t;
}

// The value whose name equals text exactly; otherwise throws "invalid enum string: {}".
template <NamedEnum E>
E enumFromString(std::string_view text)
{
  for (int v = 0; v < detail::kEnumNameCandidates; ++v) {
    std::string_view t(detail::EnumNameTable<E>::texts[v].data());
    if (detail::isProperEnumName(t) && t == text)
      return static_cast<E>(v);
  }
  detail::throwInvalidEnumString(text);
}

}  // namespace vorn

template <>
struct fmt::formatter<vorn::Compression> : fmt::formatter<std::string_view>
{
  template <class FormatContext>
  auto format(vorn::Compression c, FormatContext& ctx) const
  {
    return fmt::formatter<std::string_view>::format(vorn::enumToString(c), ctx);
  }
};
