// JPEG XR files as images: one 2-D plane of one, three or four channels, read whole or by region
// through the decoder's region of interest, and written from an image of Unsigned 1- or 2-byte
// voxels. All coding goes through the JPEG XR codec (zjpegxr.h) over file streams.
#pragma once

#include <cstddef>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/io/kelpformat.h"

namespace vorn {

// The format under FileFormat::JpegXR. No state.
class KelpJpegXR : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return true; }
  QString name() const override { return QStringLiteral("Jpeg XR"); }
  QString description() const override { return QStringLiteral("Jpeg XR"); }
  QStringList extensions() const override
  {
    return {QStringLiteral("jxr"), QStringLiteral("wdp"), QStringLiteral("hdp")};
  }
  FileFormat fileFormat() const override { return FileFormat::JpegXR; }

  // One info (depth 1, one time point) and, when asked, one plane sub-block.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // Nothing to add; a scene other than 0 fails with "invalid scene".
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString& file, KelpPlaneMap<Kelp>& images, const KelpRegion& region,
                      std::size_t scene) override;
  using KelpFormat::read;
  // Decodes the region's x-y window with every channel, then keeps the region's channels; img is
  // replaced only when the read succeeded. The file name must end in ".jxr", ".wdp" or ".hdp"
  // (any case), else "Unsupported format", whatever format was asked for.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // The file name test of the base, then the JPEG XR write rules (checkJpegXRWrite).
  void checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params) override;
  using KelpFormat::write;
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;
};

}  // namespace vorn
