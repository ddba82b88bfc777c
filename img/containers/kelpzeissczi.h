// Zeiss CZI files, read only: one scene per combination of view, phase, illumination, scene index
// and rotation (and channel, when the channels differ in pixel type or are colour), read by region
// at the best stored pyramid level and zoomed for the rest of the ratios. Each read image carries
// the text rendering of the file's segments as the "metadata" tag. The sub-block lists hand out one
// handle per stored tile position and level.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/containers/zczi.h"
#include "img/core/kelpsubblock.h"
#include "img/io/kelpformat.h"

namespace vorn {

class KelpZeissCZI : public KelpFormat
{
public:
  using Tile = CziTile;

  bool canRead() const override { return true; }
  bool canWrite() const override { return false; }
  QString name() const override { return QStringLiteral("CZI"); }
  QString description() const override { return QStringLiteral("Carl Zeiss CZI"); }
  QStringList extensions() const override { return {QStringLiteral("czi")}; }
  FileFormat fileFormat() const override { return FileFormat::ZeissCZI; }

  // One info per scene; with lists, one KelpCZISubBlock per run of tiles at one position and level
  // (files holding tiles of several planes: one plane sub-block per (t, z)). A scene whose runs
  // miss channels is logged as "scene {} has missing tiles".
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // The rendering of the file's segments as the "metadata" tag of the whole image, whatever the scene.
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}
  using KelpFormat::read;
  // The region of a scene at the largest stored level not above xRatio and yRatio, zoomed for the
  // rest (readCziImage).
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
            std::size_t yRatio, std::size_t zRatio) override;

  // One sub-block decoded with the library's decoders (readCziTile).
  static Kelp readTile(const CziSource& source, const Tile& tile);
  // Its info without decoding (readCziTileInfo).
  static KelpInfo readTileInfo(const CziSource& source, const Tile& tile);
  // The decoders of JPEG and FreeImage streams the tiles use.
  static const CziCodecs& codecs();

  // The parse of the file open as `source` and the rendering of its segments, from the file
  // structure cache while the file is unchanged.
  static std::shared_ptr<const CziParse> parse(const CziFileSource& source);
  static std::shared_ptr<const std::string> segmentText(const CziFileSource& source);

private:
  // The parse of the last file read.
  std::shared_ptr<const CziParse> m_parse;
};

// The tiles of one position and level of a scene (one per channel the file holds there). A plain
// sub-block holds every channel of the scene and reads them concatenated along C; a filling one
// reads into an image of all the scene's channels, those without a tile left at 0.
class KelpCZISubBlock : public KelpSubBlock
{
public:
  KelpCZISubBlock(QString file, std::vector<KelpZeissCZI::Tile> tiles, bool fillMissingChannels,
                  std::int64_t numChannels, std::int64_t bytesPerVoxel, VoxelFormat voxelFormat);

  // Failures are "read {} error: {}" with the file name; no tiles: "empty czi sub block".
  std::shared_ptr<Kelp> read() const override;
  KelpInfo readInfo() const override;

  QString m_file;
  std::vector<KelpZeissCZI::Tile> m_tiles;
  bool m_fillMissingChannels = false;
  ZVoxelCoordinate m_minStart;  // filling sub-blocks; c is 0
  std::int64_t m_numChannels = 0;
  std::int64_t m_bytesPerVoxel = 0;
  VoxelFormat m_voxelFormat = VoxelFormat::Unsigned;
  double m_scale = 1.0;  // 1 / ratio
  std::int64_t m_levelWidth = 0;
  std::int64_t m_levelHeight = 0;
};

}  // namespace vorn
