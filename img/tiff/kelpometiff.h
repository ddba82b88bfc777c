// OME-TIFF files: TIFF files whose first directory describes the image in an OME-XML document
// (extents, voxel type, physical sizes, channels and which directory holds which plane). Read
// through the TIFF machinery, written one channel plane per page.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>

#include <QString>
#include <QStringList>

#include "img/tiff/kelptiff.h"

class QXmlStreamReader;

namespace vorn {

class KelpMetaTag;

class KelpOmeTiff : public KelpTiff
{
public:
  KelpOmeTiff();

  QString name() const override { return QStringLiteral("OME Tiff"); }
  QString description() const override { return QStringLiteral("OME Tiff"); }
  QStringList extensions() const override { return {QStringLiteral("ome.tif"), QStringLiteral("ome.tiff")}; }
  FileFormat fileFormat() const override { return FileFormat::OmeTiff; }

  // Planes that no directory of the file holds read as 0, with one warning naming them.
  using KelpFormat::read;
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;

  using KelpTiff::write;
  // Pages in the order t, z, c (DimensionOrder XYCZT), one slice held at a time.
  void write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params) override;
  // Pages in the order t, c, z (DimensionOrder XYZCT).
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;

  // The written document for `info`; 8-byte integer images are refused, since OME has no such type.
  static QString omeXml(const KelpInfo& info, const QString& dimensionOrder);

protected:
  void openTiff(const QString& file, ZTiff& tiff) override;
  // Also brings the dimension order back to its default, so no file inherits another's.
  void reset() override;
  void buildInfos(ZTiff& tiff) override;
  bool ifdCoordinate(std::uint64_t index, std::int64_t& z, std::int64_t& c, std::int64_t& t,
                     std::int64_t& scene) const override;

private:
  void readOmeXml(const ZTiff& tiff);
  void readOme(QXmlStreamReader& xml, const ZTiff& tiff);
  void readPixels(QXmlStreamReader& xml, const ZTiff& tiff);
  void readTiffData(QXmlStreamReader& xml, const ZTiff& tiff);
  void readChannel(QXmlStreamReader& xml);
  static void addOmeDescription(const KelpInfo& info, const QString& dimensionOrder, KelpMetaTag& tag);

  KelpInfo m_omeInfo;
  std::map<std::uint64_t, std::array<std::int64_t, 3>> m_ifdPlanes;
  std::set<QString> m_otherFiles;  // files of a multi-file set that hold planes of this image
};

}  // namespace vorn
