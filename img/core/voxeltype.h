// The ten voxel types, their traits, and the one typed dispatcher every voxel-type generic
// operation goes through. VORN_FOR_EACH_VOXEL_TYPE is the only place the ten types are listed.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "img/core/kelpenums.h"

// X(valueType, VoxelFormat enumerator, bytes per voxel), in the conventional table order.
#define VORN_FOR_EACH_VOXEL_TYPE(X) \
  X(std::uint8_t, Unsigned, 1)      \
  X(std::uint16_t, Unsigned, 2)     \
  X(std::uint32_t, Unsigned, 4)     \
  X(std::uint64_t, Unsigned, 8)     \
  X(float, Float, 4)                \
  X(double, Float, 8)               \
  X(std::int8_t, Signed, 1)         \
  X(std::int16_t, Signed, 2)        \
  X(std::int32_t, Signed, 4)        \
  X(std::int64_t, Signed, 8)

namespace vorn {

template <class T>
struct VoxelTraits;

#define VORN_VOXEL_TRAITS_(T, Format, Bytes)                                   \
  template <>                                                                  \
  struct VoxelTraits<T>                                                        \
  {                                                                            \
    static constexpr VoxelFormat format = VoxelFormat::Format;                 \
    static constexpr std::uint64_t bytes = Bytes;                              \
    static_assert(sizeof(T) == Bytes);                                         \
  };
VORN_FOR_EACH_VOXEL_TYPE(VORN_VOXEL_TRAITS_)
#undef VORN_VOXEL_TRAITS_

template <class T>
concept VoxelValue = requires { VoxelTraits<T>::format; };

template <VoxelValue T>
inline constexpr bool isFloatVoxel = std::is_floating_point_v<T>;
template <VoxelValue T>
inline constexpr bool isSignedIntVoxel = std::is_integral_v<T> && std::is_signed_v<T>;
template <VoxelValue T>
inline constexpr bool isUnsignedIntVoxel = std::is_integral_v<T> && std::is_unsigned_v<T>;

// Short type name as used in messages and data type strings ("uint8", "float32", ...).
template <VoxelValue T>
constexpr std::string_view voxelTypeName()
{
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else return "int64";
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
#define VORN_VOXEL_SUPPORTED_(T, Format, Bytes) \
  if (format == VoxelFormat::Format && bytesPerVoxel == Bytes) return true;
  VORN_FOR_EACH_VOXEL_TYPE(VORN_VOXEL_SUPPORTED_)
#undef VORN_VOXEL_SUPPORTED_
  return false;
}

// Calls f(VoxelTag<T>{}) for the value type T of (format, bytesPerVoxel); any other pair throws
// ZException "Unsupported image type {} with {} bytes per voxel".
template <class F>
decltype(auto) dispatchVoxel(VoxelFormat format, std::uint64_t bytesPerVoxel, F&& f)
{
#define VORN_VOXEL_DISPATCH_(T, Format, Bytes)                \
  if (format == VoxelFormat::Format && bytesPerVoxel == Bytes) \
    return std::forward<F>(f)(VoxelTag<T>{});
  VORN_FOR_EACH_VOXEL_TYPE(VORN_VOXEL_DISPATCH_)
#undef VORN_VOXEL_DISPATCH_
  detail::throwUnsupportedVoxelType(format, bytesPerVoxel);
}

// Anything with voxelFormat and bytesPerVoxel members (KelpInfo).
template <class Info>
concept HasVoxelType = requires(const Info& i) {
  i.voxelFormat;
  i.bytesPerVoxel;
};

template <HasVoxelType Info, class F>
decltype(auto) dispatchVoxel(const Info& info, F&& f)
{
  return dispatchVoxel(info.voxelFormat, info.bytesPerVoxel, std::forward<F>(f));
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
