// Leica microscope files (LIF, LOF, XLEF and XLLF), read only: one scene per image element and per
// index of its extra dimensions, voxels from the container's memory blocks or from the files a
// collection names. The XML description is attached to every read image as the "metadata" tag.
#pragma once

#include <QString>
#include <QStringList>

#include "img/io/kelpformat.h"

namespace vorn {

class KelpLeica : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return false; }
  QString name() const override { return QStringLiteral("Leica Image"); }
  QString description() const override { return QStringLiteral("Leica Image"); }
  QStringList extensions() const override
  {
    return {QStringLiteral("lif"), QStringLiteral("lof"), QStringLiteral("xlef"), QStringLiteral("xllf")};
  }
  FileFormat fileFormat() const override { return FileFormat::Leica; }

  // One info per scene, from the XML (references followed, no block file opened); one plane
  // sub-block per (t, z) when lists are asked for.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // The file's XML as the "metadata" tag, whatever the scene.
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}
  using KelpFormat::read;
  // A region of a scene: straight from a memory block (of the file, or of the one LOF a scene
  // names), else through the files the scene names (one image, or one per time point or z-plane).
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // By bands of rows (readByBands) for scenes in memory blocks, as a band of rows reads only those
  // rows; scenes kept in other files are read whole and zoomed.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
            std::size_t yRatio, std::size_t zRatio) override;
};

}  // namespace vorn
