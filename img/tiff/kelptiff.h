// TIFF and BigTIFF files as images: plain multi-page files (a z stack of their leading pages) and
// ImageJ hyperstacks, read whole or by region with their metadata tags and reduced-resolution
// images, and written page by page. OME-TIFF and LSM derive from it and replace how a file is
// opened, how its scenes are built and how a directory maps to a plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/io/kelpformat.h"

namespace vorn {

class ZTiff;

// The plane of image directory `index` under `dimensionOrder` (letters Z, C, T, L, the first
// varying fastest; other letters are skipped), counted from `firstIndex`, with the extents of
// `info` and `numScenes`, the starts added with carry. False when the index lies before
// firstIndex or beyond the planes, or a start pushes it past the last one. Without C in the order
// c is -1: the directory holds every channel.
bool ifdPlaneCoordinate(std::uint64_t index, std::int64_t& z, std::int64_t& c, std::int64_t& t, std::int64_t& scene,
                        std::uint64_t firstIndex, const QString& dimensionOrder, const KelpInfo& info,
                        std::uint64_t numScenes, std::int64_t startZ, std::int64_t startC, std::int64_t startT);

// Copies the region's x-y window of a decoded plane into output plane zOut of time point tOut.
// c -1: the plane holds every channel and the region's channels go to output channels from 0;
// c >= 0: the plane is that single channel, copied only when c lies in the region's channels.
void copyPlaneToRegion(const Kelp& plane, const KelpRegion& region, Kelp& output, std::int64_t zOut, std::int64_t c,
                       std::int64_t tOut);

class KelpTiff : public KelpFormat
{
public:
  KelpTiff();
  ~KelpTiff() override;

  bool canRead() const override { return true; }
  bool canWrite() const override { return true; }
  QString name() const override { return QStringLiteral("Tiff"); }
  QString description() const override { return QStringLiteral("Tiff"); }
  QStringList extensions() const override { return {QStringLiteral("tif"), QStringLiteral("tiff")}; }
  FileFormat fileFormat() const override { return FileFormat::Tiff; }

  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString& file, KelpMetaImages& images, const KelpRegion& region,
                      std::size_t scene) override;
  using KelpFormat::read;
  // A region of a scene; img is replaced only when the whole read succeeded.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // By bands of rows (readByBands) unless a band would decode far more than its rows: a page
  // decoded whole, or stored in strips or rows of tiles larger than a band.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
            std::size_t yRatio, std::size_t zRatio) override;

  using KelpFormat::write;
  // One page per plane in the order z, then t, every channel on each page.
  void write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params) override;
  // A provider that is also a slice provider of the same image is written plane by plane (the
  // slice provider's write) where that stores the bytes of the whole image's write: not for
  // deflate, whose whole-image pages are compressed ahead in pieces, nor for 3 or 4 channels with
  // several planes or time points, whose planes alone would be colour pages. Any other provider,
  // and OME-TIFF, is written from its whole image.
  void write(const QString& file, KelpBlockProvider& provider, const KelpWriteParameters& params) override;
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;

  // 3 letters with Z, T and L, or 4 with Z, C, T and L; "Wrong dimension order: {}" otherwise.
  void setDimensionOrder(const QString& order);

  // Parse state of the last file opened.
  const std::vector<KelpInfo>& infos() const noexcept { return m_infos; }
  const QString& dimensionOrder() const noexcept { return m_dimensionOrder; }
  bool isImageJ() const noexcept { return m_isImageJ; }
  bool isImageJRawStack() const noexcept { return m_isImageJRawStack; }

protected:
  // Opens the file and keeps the first directory's description; "No Image in Tiff" without one.
  virtual void openTiff(const QString& file, ZTiff& tiff);
  virtual void reset();
  // The scene infos, the dimension order and the ImageJ flags of the open file.
  virtual void buildInfos(ZTiff& tiff);
  // The plane of image directory `index` (directories that are neither reduced-resolution images
  // nor transparency masks, counted in file order); false beyond the planes of the file.
  virtual bool ifdCoordinate(std::uint64_t index, std::int64_t& z, std::int64_t& c, std::int64_t& t,
                             std::int64_t& scene) const;

  void collectMetaTags(KelpMetaTags& tags, std::size_t scene, ZTiff& tiff);
  void collectMetaImages(KelpMetaImages& images, const KelpRegion& region, std::size_t scene, ZTiff& tiff);

  std::vector<KelpInfo> m_infos;
  QString m_dimensionOrder;
  std::uint64_t m_firstIfdIndex = 0;
  std::string m_imageDescription;
  bool m_isImageJ = false;
  bool m_isImageJRawStack = false;

private:
  // reset, open and build on `tiff`, then the scene check.
  void openAndBuild(const QString& file, ZTiff& tiff, std::size_t scene);
  void parseImageJ(const ZTiff& tiff, std::uint64_t consistentPages);
  // Where the voxels of an ImageJ raw stack begin; "Wrong ImageJ Tiff file" for any layout other
  // than one uncompressed strip of whole samples.
  std::uint64_t rawStackOffset(const ZTiff& tiff) const;
  // The voxel order of the raw stack's block, from the dimension order and the first directory's
  // samples and planar configuration.
  QString rawStackVoxelOrder(const ZTiff& tiff) const;
  void readRawStack(const QString& file, ZTiff& tiff, Kelp& img, const KelpRegion& region);
  void checkRegion(const KelpRegion& region, std::size_t scene) const;
};

}  // namespace vorn
