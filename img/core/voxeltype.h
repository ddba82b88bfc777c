// The ten voxel types, their traits, and the one typed dispatcher every voxel-type generic
// operation goes through. VORN_FOR_EACH_VOXEL_TYPE is the only place the ten types are listed.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "img/core/kelpenums.h"

// X(valueType, VoxelFormat enumerator, bytes per voxel), in the conventional table order.
#define VORN_FOR_EACH_VOXEL_TYPE(X)                                                                                    \
  X(std::uint8_t, Unsigned, 1)                                                                                         \
  X(std::uint16_t, Unsigned, 2)                                                                                        \
  X(std::uint32_t, Unsigned, 4)                                                                                        \
  X(std::uint64_t, Unsigned, 8)                                                                                        \
  X(float, Float, 4)                                                                                                   \
  X(double, Float, 8)                                                                                                  \
  X(std::int8_t, Signed, 1)                                                                                            \
  X(std::int16_t, Signed, 2)                                                                                           \
  X(std::int32_t, Signed, 4)                                                                                           \
  X(std::int64_t, Signed, 8)

namespace vorn {

template <class T>
struct VoxelTraits;

#define VORN_VOXEL_TRAITS_(T, Format, Bytes)                                                                           \
  template <>                                                                                                          \
  struct VoxelTraits<T>                                                                                                \
  {                                                                                                                    \
    static constexpr VoxelFormat format = VoxelFormat::Format;                                                         \
    static constexpr std::uint64_t bytes = Bytes;                                                                      \
    static_assert(sizeof(T) == Bytes);                                                                                 \
  };
VORN_FOR_EACH_VOXEL_TYPE(VORN_VOXEL_TRAITS_)
#undef VORN_VOXEL_TRAITS_

template <class T>
concept VoxelValue = requires
{
  VoxelTraits<T>::format;
};

template <VoxelValue T>
inline constexpr bool isFloatVoxel = std::is_floating_point_v<T>;
template <VoxelValue T>
inline constexpr bool isSignedIntVoxel = std::is_integral_v<T>&& std::is_signed_v<T>;
template <VoxelValue T>
inline constexpr bool isUnsignedIntVoxel = std::is_integral_v<T>&& std::is_unsigned_v<T>;

namespace detail {

// The leading word of a voxel type's name: "uint" for any format but Signed and Float.
constexpr std::string_view voxelFormatWord(VoxelFormat format)
{
  return format == VoxelFormat::Float ? "float" : format == VoxelFormat::Signed ? "int" : "uint";
}

// The name of the voxel type (Format, Bytes) of VORN_FOR_EACH_VOXEL_TYPE: its format's word and
// its width in bits.
template <VoxelFormat Format, std::uint64_t Bytes>
struct VoxelTypeNameText
{
  static constexpr std::string_view word = voxelFormatWord(Format);
  static constexpr std::uint64_t bits = Bytes * 8;
  static_assert(bits < 100);
  static constexpr std::array<char, word.size() + (bits >= 10 ? 2 : 1)> text = [] {
    std::array<char, word.size() + (bits >= 10 ? 2 : 1)> t{};
    std::size_t i = 0;
    for (char ch : word)
      t[i++] = ch;
    if (bits >= 10)
      t[i++] = static_cast<char>('0' + bits / 10);
    t[i] = static_cast<char>('0' + bits % 10);
    return t;
  }();
};

}  // namespace detail

// Short type name as used in messages and data type strings ("uint8", "float32", ...).
template <VoxelValue T>
constexpr std::string_view voxelTypeName()
{
  using Name = detail::VoxelTypeNameText<VoxelTraits<T>::format, VoxelTraits<T>::bytes>;
  return {Name::text.data(), Name::text.size()};
}

// Tag passed to dispatched callbacks: `using T = typename decltype(tag)::type;`.
template <class T>
using VoxelTag = std::type_identity<T>;

namespace detail {
// "Unsupported image type {} with {} bytes per voxel"; a format without a name raises the
// enumeration-name error instead.
[[noreturn]] void throwUnsupportedVoxelType(VoxelFormat format, std::uint64_t bytesPerVoxel);
}  // namespace detail

// True for the ten valid (format, bytes) pairs.
constexpr bool isSupportedVoxelType(VoxelFormat format, std::uint64_t bytesPerVoxel)
{
#define VORN_VOXEL_SUPPORTED_(T, Format, Bytes)                                                                        \
  if (format == VoxelFormat::Format && bytesPerVoxel == Bytes)                                                         \
    return true;
  VORN_FOR_EACH_VOXEL_TYPE(VORN_VOXEL_SUPPORTED_)
#undef VORN_VOXEL_SUPPORTED_
  return false;
}

// Throws ZException "Unsupported image type {} with {} bytes per voxel" unless (format,
// bytesPerVoxel) is one of the ten voxel types: the check of code that rejects a type before its
// typed work starts.
inline void checkVoxelType(VoxelFormat format, std::uint64_t bytesPerVoxel)
{
  if (!isSupportedVoxelType(format, bytesPerVoxel))
    detail::throwUnsupportedVoxelType(format, bytesPerVoxel);
}

// Calls f(VoxelTag<T>{}) for the value type T of (format, bytesPerVoxel); any other pair throws
// ZException "Unsupported image type {} with {} bytes per voxel".
template <class F>
decltype(auto) dispatchVoxel(VoxelFormat format, std::uint64_t bytesPerVoxel, F&& f)
{
#define VORN_VOXEL_DISPATCH_(T, Format, Bytes)                                                                         \
  if (format == VoxelFormat::Format && bytesPerVoxel == Bytes)                                                         \
    return std::forward<F>(f)(VoxelTag<T>{});
  VORN_FOR_EACH_VOXEL_TYPE(VORN_VOXEL_DISPATCH_)
#undef VORN_VOXEL_DISPATCH_
  detail::throwUnsupportedVoxelType(format, bytesPerVoxel);
}

// Anything with voxelFormat and bytesPerVoxel members (KelpInfo).
template <class Info>
concept HasVoxelType = requires(const Info& i)
{
  i.voxelFormat;
  i.bytesPerVoxel;
};

template <HasVoxelType Info, class F>
decltype(auto) dispatchVoxel(const Info& info, F&& f)
{
  return dispatchVoxel(info.voxelFormat, info.bytesPerVoxel, std::forward<F>(f));
}

template <HasVoxelType Info>
void checkVoxelType(const Info& info)
{
  checkVoxelType(info.voxelFormat, info.bytesPerVoxel);
}

// Calls f(VoxelTag<A>{}, VoxelTag<B>{}) for the value types of both operands.
template <HasVoxelType InfoA, HasVoxelType InfoB, class F>
decltype(auto) dispatchVoxelPair(const InfoA& a, const InfoB& b, F&& f)
{
  return dispatchVoxel(a, [&](auto ta) -> decltype(auto) {
    return dispatchVoxel(b, [&](auto tb) -> decltype(auto) { return f(ta, tb); });
  });
}

}  // namespace vorn
