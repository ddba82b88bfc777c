/*
 * Reads LSM images as TIFF files whose first directory carries a binary record describing the
 * acquisition. Opening a file finds that record, copies its wanted fields into a struct, then
 * follows the offsets in it to blocks elsewhere in the file: channel colours and names, time
 * stamps, data types and positions. The result is a draft image info and a claimed scene count,
 * held in members. Building the infos then checks that draft against what the TIFF directories
 * hold and splits the directories into scenes. The open must therefore come before the build, and
 * a reset before both, since the members carry over from one file to the next.
 */
#include "img/tiff/kelpzeisslsm.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include <QFileInfo>
#include <QString>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelpmetatag.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/tiff/ztiff.h"

namespace vorn {

namespace {

// Presence of this tag in the first directory is what makes a TIFF an LSM file here; its data is
// the record itself.
constexpr std::uint32_t kLsmInfoTag = 34412;

// One entry of the record's layout. The entries are packed without padding, so an entry's offset
// is the sum of the widths before it.
struct Field
{
  const char* name;
  std::uint32_t width;
  // Must point to at least width bytes, because that many are copied into it.
  void* target;  // null: skipped
};

// Little-endian values of a block buffer; the caller has bounded `at` by the buffer.
template <class T>
T valueAt(const std::vector<std::uint8_t>& buffer, std::uint64_t at)
{
  T v;
  std::memcpy(&v, buffer.data() + at, sizeof v);
  return v;
}

// Takes the next bytes of the stream as they are, without swapping, and leaves the stream just
// after them, so successive calls walk through a block's header.
template <class T>
T readValue(std::istream& in)
{
  T v;
  readExactly(in, &v, sizeof v);
  return v;
}

[[noreturn]] void failLsm(const std::string& message)
{
  throw ZException(message);
}

}  // namespace

// Walks the layout table with a running offset and copies out the fields that have a target. Order
// and widths in the table are the format: a wrong width shifts every later field. For example,
// s32DimensionX lies at 8, after two 4-byte fields, and u16ScanType at 88.
void readCZLsmInfo(CZLsmInfo& info, const std::uint8_t* data, std::uint64_t bytes)
{
  const Field fields[] = {
    {"u32MagicNumber", 4, nullptr},
    {"s32StructureSize", 4, nullptr},
    {"s32DimensionX", 4, &info.s32DimensionX},
    {"s32DimensionY", 4, &info.s32DimensionY},
    {"s32DimensionZ", 4, &info.s32DimensionZ},
    {"s32DimensionChannels", 4, &info.s32DimensionChannels},
    {"s32DimensionTime", 4, &info.s32DimensionTime},
    {"s32DataType", 4, &info.s32DataType},
    {"s32ThumbnailX", 4, nullptr},
    {"s32ThumbnailY", 4, nullptr},
    {"f64VoxelSizeX", 8, &info.f64VoxelSizeX},
    {"f64VoxelSizeY", 8, &info.f64VoxelSizeY},
    {"f64VoxelSizeZ", 8, &info.f64VoxelSizeZ},
    {"f64OriginX", 8, nullptr},
    {"f64OriginY", 8, nullptr},
    {"f64OriginZ", 8, nullptr},
    {"u16ScanType", 2, &info.u16ScanType},
    {"u16SpectralScan", 2, nullptr},
    {"u32DataType", 4, nullptr},
    {"u32OffsetVectorOverlay", 4, nullptr},
    {"u32OffsetInputLut", 4, nullptr},
    {"u32OffsetOutputLut", 4, nullptr},
    {"u32OffsetChannelColors", 4, &info.u32OffsetChannelColors},
    {"f64TimeInterval", 8, nullptr},
    {"u32OffsetChannelDataTypes", 4, &info.u32OffsetChannelDataTypes},
    {"u32OffsetScanInformation", 4, nullptr},
    {"u32OffsetKsData", 4, nullptr},
    {"u32OffsetTimeStamps", 4, &info.u32OffsetTimeStamps},
    {"u32OffsetEventList", 4, nullptr},
    {"u32OffsetRoi", 4, nullptr},
    {"u32OffsetBleachRoi", 4, nullptr},
    {"u32OffsetNextRecording", 4, nullptr},
    {"f64DisplayAspectX", 8, nullptr},
    {"f64DisplayAspectY", 8, nullptr},
    {"f64DisplayAspectZ", 8, nullptr},
    {"f64DisplayAspectTime", 8, nullptr},
    {"u32OffsetMeanOfRoisOverlay", 4, nullptr},
    {"u32OffsetTopoIsolineOverlay", 4, nullptr},
    {"u32OffsetTopoProfileOverlay", 4, nullptr},
    {"u32OffsetLinescanOverlay", 4, nullptr},
    {"u32ToolbarFlags", 4, nullptr},
    {"u32OffsetChannelWavelength", 4, nullptr},
    {"u32OffsetChannelFactors", 4, nullptr},
    {"f64ObjectiveSphereCorrection", 8, nullptr},
    {"u32OffsetUnmixParameters", 4, nullptr},
    {"u32OffsetAcquisitionParameters", 4, nullptr},
    {"u32OffsetCharacteristics", 4, nullptr},
    {"u32OffsetPalette", 4, nullptr},
    {"f64TimeDifferenceX", 8, nullptr},
    {"f64TimeDifferenceY", 8, nullptr},
    {"f64TimeDifferenceZ", 8, nullptr},
    {"u32InternalUse1", 4, nullptr},
    {"s32DimensionP", 4, &info.s32DimensionP},
    {"s32DimensionM", 4, &info.s32DimensionM},
    {"s32DimensionsReserved", 64, nullptr},
    {"u32OffsetTilePositions", 4, &info.u32OffsetTilePositions},
    {"u32Reserved", 36, nullptr},
    {"u32OffsetPositions", 4, &info.u32OffsetPositions},
    {"u32Reserved2", 84, nullptr},
  };
  std::uint64_t cursor = 0;
  for (const Field& f : fields) {
    // A short record is accepted: a field that does not fit keeps its earlier value. The offset
    // only grows, so after the first field that does not fit, none of the later ones is filled
    // either. With 100 bytes the last field read is u32OffsetVectorOverlay, at 96 to 99.
    if (cursor + f.width <= bytes) {
      if (f.target)
        std::memcpy(f.target, data + cursor, f.width);
    } else {
      LOG(WARNING) << fmt::format("{}.{} not filled", "CZ_LsmInfo", f.name);
    }
    cursor += f.width;
  }
}

KelpZeissLsm::KelpZeissLsm()
{
  // Virtual calls made while the base is being constructed cannot reach this class's override, so
  // the reset is called here.
  reset();
}

// Clears the state of the previous file. This matters most for the channel colours and names,
// which are appended while reading and would otherwise pile up from file to file.
void KelpZeissLsm::reset()
{
  KelpTiff::reset();
  m_numScenes = 0;
  m_lsmInfo = KelpInfo();
  m_channelDataTypes.clear();
  m_positions.clear();
  m_tilePositions.clear();
  m_czLsmInfo = CZLsmInfo();
}

void KelpZeissLsm::openTiff(const QString& file, ZTiff& tiff)
{
  tiff.m_useColormap = false;
  KelpTiff::openTiff(file, tiff);
  // Checked before readLsmInfo, which uses the tag without testing it for null.
  if (!tiff.ifds().front().findTag(kLsmInfoTag))
    failLsm("Not lsm file");
  readLsmInfo(file, tiff);
}

// Fills the draft info, the scene count and the position lists from the record. Expects the tag to
// be present in the first directory. A failure part way throws and leaves the members partly
// filled until the next reset.
void KelpZeissLsm::readLsmInfo(const QString& file, const ZTiff& tiff)
{
  const KelpMetaTag* tag = tiff.ifds().front().findTag(kLsmInfoTag);
  readCZLsmInfo(m_czLsmInfo, tag->dataArray(), tag->m_data.size());
  const CZLsmInfo& r = m_czLsmInfo;
  const std::uint16_t scan = r.u16ScanType;
  // For these scan types time varies fastest. With 2 slices and 3 time points, directories 0 to 2
  // are then the times of slice 0, while under ZTL directories 0 and 1 are the slices of time 0. C
  // is left out because one directory holds every channel.
  setDimensionOrder(scan == 3 || scan == 5 || scan == 7 || scan == 9 ? QStringLiteral("TZL") : QStringLiteral("ZTL"));

  // Every count of the record and its blocks is bounded by the file before it sizes anything.
  const std::uint64_t fileSize = static_cast<std::uint64_t>(std::max<qint64>(QFileInfo(file).size(), 0));
  // Whether count items of size bytes fit in the file from offset on. Dividing the remaining bytes
  // avoids a product that could overflow, and testing the offset first keeps the subtraction from
  // wrapping. In a file of 1000 bytes, 100 items of 8 fit at offset 200, but 101 do not.
  const auto fits = [&](std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
    return offset <= fileSize && (size == 0 || count <= (fileSize - offset) / size);
  };
  const auto nonNegative = [](std::int32_t v, const char* what) {
    if (v < 0)
      failLsm(fmt::format("lsm {} is negative: {}", what, v));
    return static_cast<std::uint64_t>(v);
  };
  const std::uint64_t channels = nonNegative(r.s32DimensionChannels, "channel count");

  std::ifstream in = openFileForReading(file, std::ios::in | std::ios::binary);
  if (r.u32OffsetChannelColors != 0) {
    const std::uint64_t offset = r.u32OffsetChannelColors;
    in.seekg(static_cast<std::streamoff>(offset));
    std::uint8_t head[40];
    readExactly(in, head, sizeof head);
    std::int32_t fieldsOfHead[5];
    // The five values are the block's size, the number of colours, the number of names, and where
    // the colours and the names start, both counted from the start of the block.
    std::memcpy(fieldsOfHead, head, sizeof fieldsOfHead);
    const std::uint64_t blockSize = nonNegative(fieldsOfHead[0], "channel block size");
    if (!fits(offset, blockSize, 1))
      failLsm(fmt::format("lsm channel block of {} bytes at {} runs past the end of the file ({} bytes)", blockSize,
                          offset, fileSize));
    std::vector<std::uint8_t> block(blockSize);
    // Goes back to the start so that the buffer includes the head and the stored offsets index it
    // directly.
    in.seekg(static_cast<std::streamoff>(offset));
    readExactly(in, block.data(), block.size());
    const std::uint64_t numColors = nonNegative(fieldsOfHead[1], "colour count");
    const std::uint64_t numNames = nonNegative(fieldsOfHead[2], "name count");
    const std::uint64_t colorsAt = nonNegative(fieldsOfHead[3], "colour offset");
    std::uint64_t nameAt = nonNegative(fieldsOfHead[4], "name offset");
    // Tested once for the whole table, so the loop needs no check. A block of 100 bytes with
    // colours at 40 has room for 15.
    if (colorsAt > blockSize || numColors > (blockSize - colorsAt) / 4)
      failLsm("lsm channel colours lie outside their block");
    for (std::uint64_t i = 0; i < numColors; ++i) {
      const std::uint8_t* p = block.data() + colorsAt + i * 4;
      m_lsmInfo.channelColors.push_back(col4{p[0], p[1], p[2], p[3]});
    }
    // Each name is 4 skipped bytes followed by text ending in a zero byte. The count needs no
    // bound of its own: every name uses at least 5 bytes, so an excessive count runs into the end
    // of the block and fails.
    for (std::uint64_t i = 0; i < numNames; ++i) {
      if (nameAt > blockSize || blockSize - nameAt < 4)
        failLsm("lsm channel names lie outside their block");
      nameAt += 4;
      const auto* begin = block.data() + nameAt;
      const auto* zero = static_cast<const std::uint8_t*>(std::memchr(begin, 0, blockSize - nameAt));
      if (!zero)
        failLsm("lsm channel names lie outside their block");
      // The names are stored in Latin-1; the info holds UTF-8 (as every writer of it expects).
      m_lsmInfo.channelNames.push_back(
        QString::fromLatin1(reinterpret_cast<const char*>(begin), static_cast<qsizetype>(zero - begin)).toStdString());
      // Steps past the zero byte to the next entry. An entry at 60 holding "Ch1" has its text at
      // 64 and its zero at 67, so the next one starts at 68.
      nameAt += static_cast<std::uint64_t>(zero - begin) + 1;
    }
  }
  if (r.u32OffsetTimeStamps != 0) {
    in.seekg(static_cast<std::streamoff>(r.u32OffsetTimeStamps));
    // The first value is read only to move on to the count that follows it. The stamps begin 8
    // bytes into the block.
    readValue<std::int32_t>(in);
    const std::uint64_t n = nonNegative(readValue<std::int32_t>(in), "time stamp count");
    if (!fits(r.u32OffsetTimeStamps + 8ull, n, 8))
      failLsm(fmt::format("lsm claims {} time stamps, more than the file holds", n));
    m_lsmInfo.timeStamps.resize(n);
    readExactly(in, m_lsmInfo.timeStamps.data(), n * 8);
  }
  if (r.u32OffsetChannelDataTypes != 0) {
    if (!fits(r.u32OffsetChannelDataTypes, channels, 4))
      failLsm(fmt::format("lsm claims {} channel data types, more than the file holds", channels));
    in.seekg(static_cast<std::streamoff>(r.u32OffsetChannelDataTypes));
    m_channelDataTypes.resize(channels);
    readExactly(in, m_channelDataTypes.data(), channels * 4);
  }
  // Reads a count followed by that many triples of doubles, 24 bytes each, straight into the
  // arrays. An offset of zero means the list is absent and leaves it empty.
  const auto readPositions = [&](std::uint32_t offset, std::vector<std::array<double, 3>>& out) {
    if (offset == 0)
      return;
    in.seekg(static_cast<std::streamoff>(offset));
    const std::uint64_t n = nonNegative(readValue<std::int32_t>(in), "position count");
    if (!fits(offset + 4ull, n, 24))
      failLsm(fmt::format("lsm claims {} positions, more than the file holds", n));
    out.resize(n);
    readExactly(in, out.data(), n * 24);
  };
  readPositions(r.u32OffsetPositions, m_positions);
  readPositions(r.u32OffsetTilePositions, m_tilePositions);

  m_lsmInfo.width = nonNegative(r.s32DimensionX, "width");
  m_lsmInfo.height = nonNegative(r.s32DimensionY, "height");
  m_lsmInfo.depth = nonNegative(r.s32DimensionZ, "depth");
  m_lsmInfo.numChannels = channels;
  // Widened before multiplying, as the product of two 32-bit counts may need up to 62 bits. Zero
  // is allowed and means that the file claims no scene count.
  m_lsmInfo.numTimes = nonNegative(r.s32DimensionTime, "time count");
  // P x M in 64 bits; buildInfos bounds it by the directories.
  const std::int64_t scenes = static_cast<std::int64_t>(r.s32DimensionP) * r.s32DimensionM;
  if (scenes < 0)
    failLsm(fmt::format("lsm claims a negative number of scenes ({} x {})", r.s32DimensionP, r.s32DimensionM));
  m_numScenes = static_cast<std::uint64_t>(scenes);
  m_lsmInfo.voxelSizeUnit = VoxelSizeUnit::um;
  // The record's sizes are in metres: 1e-7 becomes 0.1 um.
  m_lsmInfo.voxelSizeX = r.f64VoxelSizeX * 1000000;
  m_lsmInfo.voxelSizeY = r.f64VoxelSizeY * 1000000;
  m_lsmInfo.voxelSizeZ = r.f64VoxelSizeZ * 1000000;

  // Sets the voxel layout for a type code and returns false for an unknown one. Types 2 and 3 both
  // take 2 bytes and differ only in the 12 valid bits; a validBitCount of 0 makes no claim about
  // the bits.
  const auto setType = [&](std::int32_t type) {
    switch (type) {
      case 1:
        m_lsmInfo.bytesPerVoxel = 1, m_lsmInfo.voxelFormat = VoxelFormat::Unsigned, m_lsmInfo.validBitCount = 0;
        return true;
      case 2:
        m_lsmInfo.bytesPerVoxel = 2, m_lsmInfo.voxelFormat = VoxelFormat::Unsigned, m_lsmInfo.validBitCount = 12;
        return true;
      case 3:
        m_lsmInfo.bytesPerVoxel = 2, m_lsmInfo.voxelFormat = VoxelFormat::Unsigned, m_lsmInfo.validBitCount = 0;
        return true;
      case 5:
        m_lsmInfo.bytesPerVoxel = 4, m_lsmInfo.voxelFormat = VoxelFormat::Float, m_lsmInfo.validBitCount = 0;
        return true;
      default:
        return false;
    }
  };
  // Type 0 defers to the list of types per channel. They must all agree, since one info describes
  // every channel with a single voxel format.
  if (r.s32DataType == 0) {
    if (m_channelDataTypes.size() < channels || channels == 0)
      failLsm("lsm channel data type is not complete");
    for (std::uint64_t i = 0; i < channels; ++i)
      if (m_channelDataTypes[i] != m_channelDataTypes[0])
        failLsm("lsm different channel data type is not supported");
    if (!setType(m_channelDataTypes[0]))
      failLsm(fmt::format("lsm data type {} is not recognized", m_channelDataTypes[0]));
  } else if (r.s32DataType == 3 || !setType(r.s32DataType)) {
    // Type 3 is accepted from the channel list only; as the record's own type it is refused.
    failLsm("lsm data type is not recognized");
  }
}

// Turns the base class's view of the file, one stack with a slice per directory, into scenes with
// the record's depth and time count. Needs the draft that openTiff left behind.
void KelpZeissLsm::buildInfos(ZTiff& tiff)
{
  KelpTiff::buildInfos(tiff);
  KelpInfo info = m_infos.front();
  const KelpInfo& lsm = m_lsmInfo;
  const std::uint64_t directories = info.depth;
  // 128 bits also hold the later product with the scene count, which can exceed 64 bits.
  const unsigned __int128 planes = static_cast<unsigned __int128>(lsm.depth) * lsm.numTimes;
  // The order of the tests matters: planes above zero prevents a division by zero, and planes
  // within the directory count makes the narrowing cast lossless. Directories that are a whole
  // multiple of the planes pass even if the claimed scene count differs.
  const bool countOk = planes > 0 && planes <= directories &&
                       (planes * m_numScenes == directories || directories % static_cast<std::uint64_t>(planes) == 0);
  if (lsm.width != info.width || lsm.height != info.height || lsm.numChannels != info.numChannels || !countOk ||
      lsm.bytesPerVoxel != info.bytesPerVoxel || lsm.voxelFormat != info.voxelFormat)
    failLsm(fmt::format("lsm meta info <{}> doesn't match image data <{}>", toJsonString(lsm), toJsonString(info)));
  const std::uint64_t p = static_cast<std::uint64_t>(planes);
  // The scenes of the record must be in the directories; none claimed: as many as they hold.
  if (m_numScenes > directories / p)
    failLsm(fmt::format("lsm claims {} scenes of {} planes, but the file has only {} image directories", m_numScenes, p,
                        directories));
  // For example, 30 directories with 5 slices and 2 time points give 30 / 10 = 3 scenes. A claim
  // of 2 is kept as it is, and a claim of 4 has already failed above.
  if (m_numScenes == 0)
    m_numScenes = directories / p;
  if (m_numScenes == 0)
    failLsm("invalid number of scenes in lsm file");
  info.depth = lsm.depth;
  info.numTimes = lsm.numTimes;
  info.voxelSizeUnit = lsm.voxelSizeUnit;
  info.voxelSizeX = lsm.voxelSizeX;
  info.voxelSizeY = lsm.voxelSizeY;
  info.voxelSizeZ = lsm.voxelSizeZ;
  info.channelColors = lsm.channelColors;
  info.channelNames = lsm.channelNames;
  info.timeStamps = lsm.timeStamps;
  // The record knows the detector's bits (12 of a 16-bit page); page layouts are compared without
  // them, so the pages still decode.
  if (lsm.validBitCount != 0)
    info.validBitCount = lsm.validBitCount;
  info.updateDefaults();
  // Every scene gets the same info, and the length of the list is the number of scenes.
  m_infos.assign(m_numScenes, info);
}

}  // namespace vorn
