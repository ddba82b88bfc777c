// The enumerations of the image model. Each is declared once through VORN_DEFINE_ENUM, which also
// records the enumerator names for the run-time name tables of img/zlog.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn::detail {

struct EnumEntry
{
  long long value;
  std::string_view name;
};

template <class E, std::size_t N>
struct EnumDeclaration
{
  std::string_view typeName;
  std::array<EnumEntry, N> entries;
};

template <class E, std::size_t N>
constexpr EnumDeclaration<E, N> makeEnumDeclaration(std::string_view typeName, const EnumEntry (&entries)[N])
{
  EnumDeclaration<E, N> d{typeName, {}};
  for (std::size_t i = 0; i < N; ++i)
    d.entries[i] = entries[i];
  return d;
}

}  // namespace vorn::detail

#define VORN_ENUM_ENUMERATOR_(name, value) name = value,
#define VORN_ENUM_ENTRY_(name, value) ::vorn::detail::EnumEntry{value, #name},

// Declares `enum class Type : Underlying` from LIST(X), a list of X(name, value), and the
// declaration record found by argument-dependent lookup through vornEnumDeclaration(Type*).
#define VORN_DEFINE_ENUM(Type, Underlying, LIST)                                                                       \
  enum class Type : Underlying                                                                                         \
  {                                                                                                                    \
    LIST(VORN_ENUM_ENUMERATOR_)                                                                                        \
  };                                                                                                                   \
  constexpr auto vornEnumDeclaration(Type*)                                                                            \
  {                                                                                                                    \
    constexpr ::vorn::detail::EnumEntry entries[] = {LIST(VORN_ENUM_ENTRY_)};                                          \
    return ::vorn::detail::makeEnumDeclaration<Type>(#Type, entries);                                                  \
  }

namespace vorn {

#define VORN_VOXEL_FORMAT_LIST(V_) V_(Unsigned, 1) V_(Signed, 2) V_(Float, 3)
// 0 means unset and has no name.
VORN_DEFINE_ENUM(VoxelFormat, std::uint16_t, VORN_VOXEL_FORMAT_LIST)

#define VORN_VOXEL_SIZE_UNIT_LIST(V_)                                                                                  \
  V_(none, 0) V_(inch, 1) V_(cm, 2) V_(mm, 3) V_(um, 4) V_(nm, 5) V_(m, 6) V_(hm, 7) V_(km, 8)
VORN_DEFINE_ENUM(VoxelSizeUnit, std::int32_t, VORN_VOXEL_SIZE_UNIT_LIST)

#define VORN_DIMENSION_LIST(V_) V_(X, 0) V_(Y, 1) V_(Z, 2) V_(C, 3) V_(T, 4)
VORN_DEFINE_ENUM(Dimension, std::int32_t, VORN_DIMENSION_LIST)
// The five dimensions in the axis order x, y, z, c, t.
#define VORN_DIMENSION_ENTRY_(name, value) Dimension::name,
inline constexpr std::array kAllDimensions{VORN_DIMENSION_LIST(VORN_DIMENSION_ENTRY_)};
#undef VORN_DIMENSION_ENTRY_

// clang-format off
#define VORN_FILE_FORMAT_LIST(V_)                                                                 \
  V_(Unknown, 0) V_(HDF5Img, 1) V_(OmeTiff, 2) V_(Tiff, 3) V_(Vaa3DRaw, 4) V_(ZeissLsm, 5) V_(Jpeg, 6)  \
  V_(JpegXR, 7) V_(Png, 8) V_(FreeImage, 9) V_(MetaImage, 10) V_(ZeissCZI, 11) V_(ITKImage, 12)       \
  V_(Leica, 13)
// clang-format on
VORN_DEFINE_ENUM(FileFormat, std::int32_t, VORN_FILE_FORMAT_LIST)

// clang-format off
#define VORN_COMPRESSION_LIST(V_)                                                               \
  V_(AUTO, 0) V_(NONE, 1) V_(LZW, 2) V_(JPEG, 3) V_(T85, 4) V_(T43, 5) V_(PACKBITS, 6) V_(DEFLATE, 7) \
  V_(ADOBE_DEFLATE, 8) V_(DCS, 9) V_(JP2000, 10) V_(LZMA, 11) V_(ZSTD, 12) V_(WEBP, 13) V_(JPEGXR, 14)
// clang-format on
VORN_DEFINE_ENUM(Compression, std::uint16_t, VORN_COMPRESSION_LIST)

#define VORN_IMG_MERGE_MODE_LIST(V_) V_(Max, 0) V_(Min, 1) V_(Mean, 2) V_(Median, 3) V_(First, 4) V_(Interpolation, 5)
VORN_DEFINE_ENUM(ImgMergeMode, std::int32_t, VORN_IMG_MERGE_MODE_LIST)

// Bit flags: a combination of several flags has no name of its own.
#define VORN_POSITION_HINT_LIST(V_)                                                                                    \
  V_(None, 0) V_(Left, 1) V_(Right, 2) V_(Up, 4) V_(Down, 8) V_(Front, 16) V_(Back, 32)
VORN_DEFINE_ENUM(PositionHint, std::int32_t, VORN_POSITION_HINT_LIST)

// Not part of the run-time name tables.
enum class Interpolant : std::int32_t
{
  Nearest = 0,
  Linear = 1,
  Cubic = 2,
  Lanczos2 = 3,
  Lanczos3 = 4
};

// What lies outside an image when it is sampled beyond its edges (see applyBoundaryMode).
enum class BoundaryMode : std::int32_t
{
  Constant = 0,
  Mirror = 1,
  Clamp = 2,
  Wrap = 3
};

}  // namespace vorn
