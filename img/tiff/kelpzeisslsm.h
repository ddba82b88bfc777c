// Zeiss LSM files: TIFF files whose first directory carries the CZ_LsmInfo record (tag 34412) with
// the extents, voxel type, voxel sizes, plane order and the offsets of channel, time and position
// blocks. Each full-resolution directory is one plane with every channel as a sample. Read only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "img/tiff/kelptiff.h"

namespace vorn {

// The fields of CZ_LsmInfo this library uses; the rest of the 464 bytes are skipped.
struct CZLsmInfo
{
  std::int32_t s32DimensionX = 0;
  std::int32_t s32DimensionY = 0;
  std::int32_t s32DimensionZ = 0;
  std::int32_t s32DimensionChannels = 0;
  std::int32_t s32DimensionTime = 0;
  std::int32_t s32DataType = 0;
  double f64VoxelSizeX = 0;
  double f64VoxelSizeY = 0;
  double f64VoxelSizeZ = 0;
  std::uint16_t u16ScanType = 0;
  std::uint32_t u32OffsetChannelColors = 0;
  std::uint32_t u32OffsetChannelDataTypes = 0;
  std::uint32_t u32OffsetTimeStamps = 0;
  std::int32_t s32DimensionP = 0;
  std::int32_t s32DimensionM = 0;
  std::uint32_t u32OffsetTilePositions = 0;
  std::uint32_t u32OffsetPositions = 0;
};

// Reads the little-endian packed record field by field; a field beyond `bytes` keeps its value
// and logs "CZ_LsmInfo.{field} not filled".
void readCZLsmInfo(CZLsmInfo& info, const std::uint8_t* data, std::uint64_t bytes);

class KelpZeissLsm : public KelpTiff
{
public:
  KelpZeissLsm();

  bool canWrite() const override { return false; }
  QString name() const override { return QStringLiteral("Lsm"); }
  QString description() const override { return QStringLiteral("Carl Zeiss Lsm"); }
  QStringList extensions() const override { return {QStringLiteral("lsm")}; }
  FileFormat fileFormat() const override { return FileFormat::ZeissLsm; }

protected:
  void openTiff(const QString& file, ZTiff& tiff) override;
  void reset() override;
  void buildInfos(ZTiff& tiff) override;

private:
  void readLsmInfo(const QString& file, const ZTiff& tiff);

  CZLsmInfo m_czLsmInfo;
  std::vector<std::int32_t> m_channelDataTypes;
  std::vector<std::array<double, 3>> m_positions;
  std::vector<std::array<double, 3>> m_tilePositions;
  KelpInfo m_lsmInfo;
  std::uint64_t m_numScenes = 0;
};

}  // namespace vorn
