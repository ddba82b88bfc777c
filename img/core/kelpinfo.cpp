/*
 * Describes an image's extents, voxel type, physical voxel size and per-channel and per-time
 * metadata, and converts that description to and from JSON. The counts drive the metadata: the
 * constructor and setSize for channels or times end in updateDefaults, which refuses excessive
 * counts and then refills the lists whose length no longer matches. Code that assigns the count
 * fields directly has to call updateDefaults itself to bring the lists in line. The value limits,
 * unit conversions and overflow-checked products are computed from the fields on each call and
 * cache nothing.
 */
#include "img/core/kelpinfo.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <ostream>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <QString>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "img/core/zlog.h"
#include "img/core/zrandom.h"
#include "img/core/zsysteminfo.h"

namespace vorn {

namespace {

// Stops at the first overflow and returns false, even if a later factor is zero. The product then
// holds a wrapped value, so callers may use it only after a true result.
bool checkedProduct(std::uint64_t first, std::initializer_list<std::uint64_t> factors, std::uint64_t& product)
{
  product = first;
  for (std::uint64_t n : factors)
    if (__builtin_mul_overflow(product, n, &product))
      return false;
  return true;
}

}  // namespace

// Bytes of a single time point: numTimes is left out on purpose of the product, unlike in
// checkedVoxelCount.
bool checkedTimeBytes(const KelpInfo& info, std::uint64_t& bytes)
{
  return checkedProduct(info.bytesPerVoxel, {info.width, info.height, info.depth, info.numChannels}, bytes);
}

// Starting from 1 rather than bytesPerVoxel gives voxels, not bytes, over all time points.
bool checkedVoxelCount(const KelpInfo& info, std::uint64_t& voxels)
{
  return checkedProduct(1, {info.width, info.height, info.depth, info.numChannels, info.numTimes}, voxels);
}

double voxelSizeUnitToMeters(VoxelSizeUnit unit)
{
  // Indexed by the enumerator's number, so the order must follow VORN_VOXEL_SIZE_UNIT_LIST: um is
  // 4 and finds 1e-6. The entry for none is 1.0, the same as for m.
  static const std::array<double, 9> metres = {1.0, 0.0254, 0.01, 0.001, 1e-6, 1e-9, 1.0, 100.0, 1000.0};
  const auto index = static_cast<std::int32_t>(unit);
  // An enum with a fixed underlying type can hold any 32-bit number through a cast, so the index
  // is checked at both ends before use.
  if (index < 0 || index >= static_cast<std::int32_t>(metres.size()))
    throw ZException(fmt::format("Invalid VoxelSizeUnit {}", index));
  return metres[static_cast<std::size_t>(index)];
}

namespace {

void fillDefaultChannelColors(KelpInfo& info)
{
  auto& channelColors = info.channelColors;
  const std::uint64_t numChannels = info.numChannels;
  const bool lastChannelIsAlphaChannel = info.lastChannelIsAlphaChannel;
  // A list of the right length is kept untouched, which preserves colours set by a caller. On a
  // mismatch every entry is replaced, not only the added ones.
  if (channelColors.size() != numChannels) {
    channelColors.resize(numChannels);
    static constexpr std::array<col4, 6> fixed = {{{255, 0, 0, 255},
                                                   {0, 255, 0, 255},
                                                   {0, 0, 255, 255},
                                                   {255, 255, 0, 255},
                                                   {255, 0, 255, 255},
                                                   {0, 255, 255, 255}}};
    for (std::size_t i = 0; i < channelColors.size(); ++i) {
      if (i < fixed.size()) {
        channelColors[i] = fixed[i];
      } else {
        // Three draws, blue first, each the top 8 bits of the 64-bit draw.
        auto& engine = threadRandomEngine();
        // Each colour beyond the sixth advances the thread's random engine by three draws. The
        // separate statements below fix their order, which keeps the colours reproducible for a
        // given engine state.
        const auto draw = [&] { return static_cast<std::uint8_t>(engine() >> 56); };
        col4 c;
        c.b = draw();
        c.g = draw();
        c.r = draw();
        c.a = 255;
        channelColors[i] = c;
      }
    }
    // A single channel, or one channel plus alpha, is shown white instead of red.
    if (numChannels == 1 || (numChannels == 2 && lastChannelIsAlphaChannel))
      channelColors[0] = col4{255, 255, 255, 255};
    // Runs after the white rule, so a lone channel flagged as alpha ends up black. The count test
    // guards back() against an empty list.
    if (lastChannelIsAlphaChannel && numChannels > 0)
      channelColors.back() = col4{0, 0, 0, 255};
  }
}

// The metadata counts are refused before anything is filled when names, colours and stamps
// together would exceed the memory limit: the system would grant the memory lazily and kill the
// process on first touch instead of failing here.
void checkMetadataMemory(std::uint64_t numChannels, std::uint64_t numTimes)
{
  // Counts the string objects only; names added by updateDefaults are empty and need no characters
  // of their own.
  constexpr std::uint64_t perChannel = sizeof(std::string) + sizeof(col4);
  std::uint64_t channelBytes = 0, timeBytes = 0, total = 0;
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  // Evaluated left to right, so total is compared only once all three operations succeeded. A
  // limit of 0 means no limit, but overflowing counts are still refused.
  if (__builtin_mul_overflow(numChannels, perChannel, &channelBytes) ||
      __builtin_mul_overflow(numTimes, sizeof(double), &timeBytes) ||
      __builtin_add_overflow(channelBytes, timeBytes, &total) || (limit != 0 && total > limit))
    throw ZException(fmt::format("Can not allocate memory for the names and colours of {} channels and the "
                                 "stamps of {} time points",
                                 numChannels, numTimes));
}

}  // namespace

KelpInfo::KelpInfo(std::uint64_t width_, std::uint64_t height_, std::uint64_t depth_, std::uint64_t numChannels_,
                   std::uint64_t numTimes_, std::uint64_t bytesPerVoxel_, VoxelFormat voxelFormat_)
  : width(width_)
  , height(height_)
  , depth(depth_)
  , numChannels(numChannels_)
  , numTimes(numTimes_)
  , bytesPerVoxel(bytesPerVoxel_)
  , voxelFormat(voxelFormat_)
{
  // Reads the counts set by the initialisers above, and can throw ZException out of the
  // constructor when they are too large.
  updateDefaults();
}

void KelpInfo::reset()
{
  *this = KelpInfo();
}

void KelpInfo::swap(KelpInfo& other) noexcept
{
  // Swaps the struct as a whole, so a newly added field is included without a change here.
  std::swap(*this, other);
}

bool KelpInfo::isEmpty() const
{
  return width == 0 || height == 0 || depth == 0 || numChannels == 0 || numTimes == 0;
}

// Compares extents only. Voxel type and metadata may differ, which lets convertVoxels match a
// source with a destination of another type.
bool KelpInfo::isSameSize(const KelpInfo& other) const
{
  return width == other.width && height == other.height && depth == other.depth && numChannels == other.numChannels &&
         numTimes == other.numTimes;
}

std::uint64_t KelpInfo::size(Dimension dim) const
{
  switch (dim) {
    case Dimension::X:
      return width;
    case Dimension::Y:
      return height;
    case Dimension::Z:
      return depth;
    case Dimension::C:
      return numChannels;
    case Dimension::T:
      return numTimes;
  }
  // Reached only by a number that is not an enumerator. With no default label in the switch,
  // compilers can warn when a new dimension is left out.
  throw ZException(fmt::format("invalid dimension {}", static_cast<std::int32_t>(dim)));
}

// X, Y and Z have no metadata and are simply stored. Changing C or T also resizes the matching
// lists through updateDefaults.
void KelpInfo::setSize(Dimension dim, std::uint64_t count)
{
  switch (dim) {
    case Dimension::X:
      width = count;
      return;
    case Dimension::Y:
      height = count;
      return;
    case Dimension::Z:
      depth = count;
      return;
    // The memory check comes first, so a refused count leaves the info as it was.
    case Dimension::C:
      checkMetadataMemory(count, numTimes);
      numChannels = count;
      updateDefaults();
      return;
    case Dimension::T:
      checkMetadataMemory(numChannels, count);
      numTimes = count;
      updateDefaults();
      return;
  }
  throw ZException(fmt::format("invalid dimension {}", static_cast<std::int32_t>(dim)));
}

std::string KelpInfo::dataTypeStdString() const
{
  // The number is the storage width in bits, so 2 bytes end in 16 even when validBitCount is 12.
  return fmt::format("{}{}", detail::voxelFormatWord(voxelFormat), bytesPerVoxel * 8);
}

QString KelpInfo::dataTypeString() const
{
  return QString::fromStdString(dataTypeStdString());
}

// Looks only at the start and the end of the string: "uint16" gives Unsigned and 2 bytes. The fail
// lambda always throws, so no branch continues after it.
void KelpInfo::setDataTypeString(const QString& s)
{
  const auto fail = [&] { throw ZException(fmt::format("invalid data type string {}", s.toStdString())); };
  if (s.startsWith(QLatin1String("uint")))
    voxelFormat = VoxelFormat::Unsigned;
  else if (s.startsWith(QLatin1String("int")))
    voxelFormat = VoxelFormat::Signed;
  else if (s.startsWith(QLatin1String("float")))
    voxelFormat = VoxelFormat::Float;
  else
    fail();
  // Checked in this order, so "...16" is not taken for "...6".
  if (s.endsWith(QLatin1String("8")))
    bytesPerVoxel = 1;
  else if (s.endsWith(QLatin1String("16")))
    bytesPerVoxel = 2;
  else if (s.endsWith(QLatin1String("32")))
    bytesPerVoxel = 4;
  else if (s.endsWith(QLatin1String("64")))
    bytesPerVoxel = 8;
  else
    fail();
  // The old count belonged to the previous type; 0 makes maxVoxelValue use the full width again.
  validBitCount = 0;
}

// Largest value the voxel type can hold, or 1 for floats, whose nominal range is 0 to 1. The valid
// bit count matters only for 1- and 2-byte unsigned voxels, and an unsupported voxel size gives 0.
std::int64_t KelpInfo::maxVoxelValue() const
{
  if (voxelFormat == VoxelFormat::Float)
    return 1;
  if (voxelFormat == VoxelFormat::Signed) {
    switch (bytesPerVoxel) {
      case 1:
        return 127;
      case 2:
        return 32767;
      case 4:
        return 2147483647;
      case 8:
        return 9223372036854775807;
      default:
        return 0;
    }
  }
  // A count of 0, or one that does not fit the voxel, means every bit is valid.
  const auto validBits = [&](std::int64_t all) {
    // With 2 bytes and 12 valid bits, 12 < 16 gives (1 << 12) - 1 = 4095; with 16 valid bits the
    // test fails and 65535 is returned. Only the 1- and 2-byte cases call this, so the shift stays
    // below 16.
    return validBitCount != 0 && validBitCount < 8 * bytesPerVoxel ? (std::int64_t(1) << validBitCount) - 1 : all;
  };
  switch (bytesPerVoxel) {
    case 1:
      return validBits(255);
    case 2:
      return validBits(65535);
    case 4:
      return 4294967295;
    // All 64 bits set, read as a signed value.
    case 8:
      // Convert the result to std::uint64_t before comparing it; as a signed number it lies below
      // the minimum of 0.
      return -1;
    default:
      return 0;
  }
}

template <class T>
T KelpInfo::minVoxelValue() const
{
  // Unsigned and Float both start at 0, which pairs with the maximum of 1 for floats.
  if (voxelFormat != VoxelFormat::Signed)
    return T(0);
  switch (bytesPerVoxel) {
    case 1:
      return T(-128);
    case 2:
      return T(-32768);
    case 4:
      return T(-2147483648LL);
    case 8:
      // Taken from numeric_limits because the literal 9223372036854775808 does not fit a signed
      // 64-bit integer, even with a minus sign in front.
      return T(std::numeric_limits<std::int64_t>::min());
    default:
      return T(0);
  }
}

// The template body is visible only here, so another result type needs its own line or it will not
// link. voxelValueRange uses the std::int64_t one.
template std::int64_t KelpInfo::minVoxelValue<std::int64_t>() const;
template float KelpInfo::minVoxelValue<float>() const;
template double KelpInfo::minVoxelValue<double>() const;

namespace {

double sizeInUm(double size, VoxelSizeUnit unit)
{
  // Without this test the size would pass as metres, because voxelSizeUnitToMeters maps none to
  // 1.0.
  if (unit == VoxelSizeUnit::none)
    throw ZException("no resolution info");
  // Returned unchanged, which spares the value the rounding of a multiplication and a division.
  if (unit == VoxelSizeUnit::um)
    return size;
  // Goes through metres: 500 nm is 500 x 1e-9 / 1e-6 = 0.5 um, up to rounding.
  return size * voxelSizeUnitToMeters(unit) / voxelSizeUnitToMeters(VoxelSizeUnit::um);
}

}  // namespace

double KelpInfo::voxelSizeXInUm() const
{
  return sizeInUm(voxelSizeX, voxelSizeUnit);
}
double KelpInfo::voxelSizeYInUm() const
{
  return sizeInUm(voxelSizeY, voxelSizeUnit);
}
double KelpInfo::voxelSizeZInUm() const
{
  return sizeInUm(voxelSizeZ, voxelSizeUnit);
}

void KelpInfo::defaultChannelColors()
{
  // Passes 0 time points because the stamps are not touched here. Colours that already match the
  // channel count stay as they are.
  checkMetadataMemory(numChannels, 0);
  fillDefaultChannelColors(*this);
}

// The memory check must stay ahead of the first resize. Each list is judged by its own length, so
// calling this again without changing a count alters nothing.
void KelpInfo::updateDefaults()
{
  checkMetadataMemory(numChannels, numTimes);
  fillDefaultChannelColors(*this);
  // Unlike the colours, existing names survive: growing from 2 to 3 channels keeps both and adds
  // an empty one, and shrinking drops names from the end.
  if (channelNames.size() != numChannels)
    channelNames.resize(numChannels);
  // Stamps restart from the index on any change of length: 0, 0.5, 1 extended to four time points
  // becomes 0, 1, 2, 3.
  if (timeStamps.size() != numTimes) {
    timeStamps.resize(numTimes);
    for (std::size_t i = 0; i < timeStamps.size(); ++i)
      timeStamps[i] = static_cast<double>(i);
  }
}

// Boost.JSON finds this overload by argument-dependent lookup when value_to<col4> is called, as
// the KelpInfo reader does for each channel colour.
col4 tag_invoke(const boost::json::value_to_tag<col4>&, const boost::json::value& jv)
{
  const auto& arr = jsonArray(jv, 4);
  return {jsonExact<std::uint8_t>(arr[0]), jsonExact<std::uint8_t>(arr[1]), jsonExact<std::uint8_t>(arr[2]),
          jsonExact<std::uint8_t>(arr[3])};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const KelpInfo& info)
{
  namespace json = boost::json;
  // Built apart and moved in at the end, so a failing enumeration name leaves no half-built object.
  json::object obj(jv.storage());
  // One slot for each of the 17 keys below, so the object does not regrow. The reader requires the
  // same keys, so a key added or renamed here must change there too.
  obj.reserve(17);
  obj.emplace("width", info.width);
  obj.emplace("height", info.height);
  obj.emplace("depth", info.depth);
  obj.emplace("numChannels", info.numChannels);
  obj.emplace("numTimes", info.numTimes);
  obj.emplace("bytesPerVoxel", info.bytesPerVoxel);
  // Enumerations are written by name and read back with enumFromString, so renaming an enumerator
  // changes the JSON format.
  obj.emplace("voxelFormat", enumToString(info.voxelFormat));
  obj.emplace("validBitCount", info.validBitCount);
  obj.emplace("voxelSizeUnit", enumToString(info.voxelSizeUnit));
  obj.emplace("voxelSizeX", info.voxelSizeX);
  obj.emplace("voxelSizeY", info.voxelSizeY);
  obj.emplace("voxelSizeZ", info.voxelSizeZ);
  // The nested values use the object's own storage; Boost.JSON would have to copy them on
  // insertion if the storages differed.
  obj.emplace("timeStamps", json::value_from(info.timeStamps, obj.storage()));
  obj.emplace("channelNames", json::value_from(info.channelNames, obj.storage()));
  obj.emplace("channelColors", json::value_from(info.channelColors, obj.storage()));
  obj.emplace("position", json::value_from(info.position, obj.storage()));
  obj.emplace("lastChannelIsAlphaChannel", info.lastChannelIsAlphaChannel);
  // The object was created on jv's storage, so this is a true move and not a deep copy.
  jv = std::move(obj);
}

KelpInfo tag_invoke(const boost::json::value_to_tag<KelpInfo>&, const boost::json::value& jv)
{
  // Every key is required; consistency between keys is left to the users of the info.
  const auto& obj = jsonObject(jv);
  KelpInfo info;
  info.width = jsonExact<std::uint64_t>(jsonAt(obj, "width"));
  info.height = jsonExact<std::uint64_t>(jsonAt(obj, "height"));
  info.depth = jsonExact<std::uint64_t>(jsonAt(obj, "depth"));
  info.numChannels = jsonExact<std::uint64_t>(jsonAt(obj, "numChannels"));
  info.numTimes = jsonExact<std::uint64_t>(jsonAt(obj, "numTimes"));
  info.bytesPerVoxel = jsonExact<std::uint64_t>(jsonAt(obj, "bytesPerVoxel"));
  info.voxelFormat = enumFromString<VoxelFormat>(jsonString(jsonAt(obj, "voxelFormat")));
  info.validBitCount = jsonExact<std::uint64_t>(jsonAt(obj, "validBitCount"));
  info.voxelSizeUnit = enumFromString<VoxelSizeUnit>(jsonString(jsonAt(obj, "voxelSizeUnit")));
  info.voxelSizeX = jsonDouble(jsonAt(obj, "voxelSizeX"));
  info.voxelSizeY = jsonDouble(jsonAt(obj, "voxelSizeY"));
  info.voxelSizeZ = jsonDouble(jsonAt(obj, "voxelSizeZ"));
  // The lists are taken as they stand in the JSON. updateDefaults is not called, so their lengths
  // can differ from numChannels and numTimes.
  info.timeStamps = jsonDoubles(jsonAt(obj, "timeStamps"));
  for (const auto& name : jsonArray(jsonAt(obj, "channelNames")))
    info.channelNames.emplace_back(jsonString(name));
  for (const auto& colour : jsonArray(jsonAt(obj, "channelColors")))
    info.channelColors.push_back(boost::json::value_to<col4>(colour));
  info.position = jsonDoubles(jsonAt(obj, "position"));
  info.lastChannelIsAlphaChannel = jsonBool(jsonAt(obj, "lastChannelIsAlphaChannel"));
  return info;
}

std::string toJsonString(const KelpInfo& info)
{
  return jsonCompactString(boost::json::value_from(info));
}

std::ostream& operator<<(std::ostream& os, const KelpInfo& info)
{
  return os << toJsonString(info);
}

}  // namespace vorn
