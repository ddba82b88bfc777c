// The description of a five-dimensional image: extents, voxel type, voxel size and the
// per-channel and per-time-point metadata.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "img/core/kelpenums.h"
#include "img/core/zformat.h"

class QString;

namespace vorn {

// Axis order of the voxel buffers, slowest first; x varies fastest.
inline constexpr std::string_view kVoxelAxisOrder = "CZYX";

// An RGBA colour; converts to JSON as a four-element array through the tuple protocol.
struct col4
{
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  friend bool operator==(const col4&, const col4&) = default;

  template <std::size_t I>
  std::uint8_t& get() noexcept
  {
    return I == 0 ? r : I == 1 ? g : I == 2 ? b : a;
  }
  template <std::size_t I>
  const std::uint8_t& get() const noexcept
  {
    return I == 0 ? r : I == 1 ? g : I == 2 ? b : a;
  }
};

template <std::size_t I>
std::uint8_t& get(col4& c) noexcept
{
  return c.get<I>();
}
template <std::size_t I>
const std::uint8_t& get(const col4& c) noexcept
{
  return c.get<I>();
}

// Metres per unit; an unknown unit throws "Invalid VoxelSizeUnit {}".
double voxelSizeUnitToMeters(VoxelSizeUnit unit);

struct KelpInfo
{
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t depth = 0;
  std::uint64_t numChannels = 0;
  std::uint64_t numTimes = 0;
  std::uint64_t bytesPerVoxel = 1;
  VoxelFormat voxelFormat = VoxelFormat::Unsigned;
  std::uint64_t validBitCount = 0;  // significant bits of an integer voxel; 0 means all
  VoxelSizeUnit voxelSizeUnit = VoxelSizeUnit::none;
  double voxelSizeX = 1.0;
  double voxelSizeY = 1.0;
  double voxelSizeZ = 1.0;
  std::vector<double> timeStamps;
  std::vector<std::string> channelNames;
  std::vector<col4> channelColors;
  std::vector<double> position;
  bool lastChannelIsAlphaChannel = false;

  KelpInfo() = default;
  // The seven fields, the other defaults, then updateDefaults().
  KelpInfo(std::uint64_t width, std::uint64_t height, std::uint64_t depth, std::uint64_t numChannels,
           std::uint64_t numTimes, std::uint64_t bytesPerVoxel, VoxelFormat voxelFormat);

  friend bool operator==(const KelpInfo&, const KelpInfo&) = default;

  void reset();
  void swap(KelpInfo& other) noexcept;

  // True when any of the five extents is 0.
  bool isEmpty() const;
  // The five extents are equal; voxel type, sizes and vectors are not compared.
  bool isSameSize(const KelpInfo& other) const;

  // Extent along a dimension; an invalid dimension throws "invalid dimension {}".
  std::uint64_t size(Dimension dim) const;
  // Sets an extent; C and T then call updateDefaults().
  void setSize(Dimension dim, std::uint64_t count);

  std::uint64_t numVoxels() const { return width * height * depth * numChannels * numTimes; }
  // Voxels and bytes of one time point (one voxel buffer).
  std::uint64_t timeVoxelNumber() const { return width * height * depth * numChannels; }
  std::uint64_t timeByteNumber() const { return timeVoxelNumber() * bytesPerVoxel; }

  // "uint8", "int16", "float32", ...
  std::string dataTypeStdString() const;
  QString dataTypeString() const;
  // Inverse of dataTypeString; throws "invalid data type string {}".
  void setDataTypeString(const QString& s);

  std::int64_t maxVoxelValue() const;
  template <class T>
  T minVoxelValue() const;
  bool isInt32() const { return voxelFormat == VoxelFormat::Signed && bytesPerVoxel == 4; }

  // Voxel sizes in micrometres; unit none throws "no resolution info".
  double voxelSizeXInUm() const;
  double voxelSizeYInUm() const;
  double voxelSizeZInUm() const;

  // Makes colours, names and time stamps match numChannels and numTimes. Counts whose names,
  // colours and stamps together exceed the memory limit throw "Can not allocate memory for the
  // names and colours of {} channels and the stamps of {} time points" before anything is filled.
  void updateDefaults();
  // Makes the colours match numChannels (with the same memory check).
  void defaultChannelColors();
};

// Bytes of one time point of info (bytesPerVoxel x width x height x depth x numChannels); false when
// the product does not fit in 64 bits, as for a corrupt header.
bool checkedTimeBytes(const KelpInfo& info, std::uint64_t& bytes);
// Voxels of every time point of info (width x height x depth x numChannels x numTimes); false when
// the product does not fit in 64 bits.
bool checkedVoxelCount(const KelpInfo& info, std::uint64_t& voxels);

extern template std::int64_t KelpInfo::minVoxelValue<std::int64_t>() const;
extern template float KelpInfo::minVoxelValue<float>() const;
extern template double KelpInfo::minVoxelValue<double>() const;

// JSON (Boost.JSON customisation points, found by argument-dependent lookup). A colour is written
// through its tuple protocol; its reader requires exactly four elements, each exactly 0..255.
col4 tag_invoke(const boost::json::value_to_tag<col4>&, const boost::json::value& jv);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const KelpInfo& info);
KelpInfo tag_invoke(const boost::json::value_to_tag<KelpInfo>&, const boost::json::value& jv);

// Compact JSON text of an info, as messages and representations show it.
std::string toJsonString(const KelpInfo& info);
std::ostream& operator<<(std::ostream& os, const KelpInfo& info);

}  // namespace vorn

template <>
struct std::tuple_size<vorn::col4> : std::integral_constant<std::size_t, 4>
{
};
template <std::size_t I>
struct std::tuple_element<I, vorn::col4>
{
  using type = std::uint8_t;
};

template <>
struct fmt::formatter<vorn::KelpInfo> : vorn::JsonTextFormatter<vorn::KelpInfo>
{
};
