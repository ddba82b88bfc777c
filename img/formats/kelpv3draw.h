// Vaa3D raw stacks: a short fixed header (signature, byte order, bytes per voxel, four sizes) and the
// uncompressed voxels of one time point in the image's own block order (x fastest, channel slowest),
// read by region and written whole or slice by slice.
#pragma once

#include <cstddef>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/io/kelpformat.h"

namespace vorn {

// Stateless; every operation opens and closes its own stream.
//
// The header holds no signedness: 4- and 8-byte voxels read as Float, 1- and 2-byte ones as
// Unsigned. Other types are still written (with one warning per write naming the type they read
// back as), since their bytes survive unchanged.
class KelpV3DRaw : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return true; }
  QString name() const override { return QStringLiteral("Vaa3d raw"); }
  QString description() const override { return QStringLiteral("Vaa3d raw"); }
  QStringList extensions() const override { return {QStringLiteral("v3draw"), QStringLiteral("raw")}; }
  FileFormat fileFormat() const override { return FileFormat::Vaa3DRaw; }

  // Exactly one info (one time point, voxel sizes 1 with unit none) and, when asked for, one
  // sub-block per 512 x 512 tile of every plane. Throws "Expect {} bytes, only read {} bytes" when
  // the file ends inside the header, "File is not Vaa3D raw format." for another signature,
  // "Unsupported image type {} with {} bytes per voxel" for bytes per voxel other than 1, 2, 4, 8,
  // and a message naming the file when the sizes overflow or the voxels would reach past its end.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // Scene 0 only ("invalid scene"); check the signature and add nothing.
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString& file, KelpPlaneMap<Kelp>& images, const KelpRegion& region,
                      std::size_t scene) override;
  using KelpFormat::read;
  // Reads only the bytes the region covers, in machine byte order; img is replaced on success only.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // By bands of rows (readByBands), as a band of rows reads only those rows.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
            std::size_t yRatio, std::size_t zRatio) override;

  // In order: the file name (base check), compression AUTO or NONE ("compression {} is not
  // supported"), one time point ("time sequence is not supported"), a valid voxel type, and
  // sizes that fit the header's 32-bit fields.
  void checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params) override;
  using KelpFormat::write;
  // Streams the provider's slices: with several channels and planes each slice is asked for once
  // per channel (the file stores channels outermost), and only one slice is held at a time.
  void write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params) override;
  // One write of the whole voxel block of time point 0.
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;
};

}  // namespace vorn
