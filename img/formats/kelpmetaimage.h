// MetaImage files: a text header of key = value lines with the voxels after it (".mha") or in a data
// file that the header names (".mhd"), up to three dimensions with pixel-interleaved channels,
// raw or zlib-compressed. MetaIO parses and writes the headers.
#pragma once

#include <cstddef>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/io/kelpformat.h"

class MetaImage;

namespace vorn {

// The info that a header read by MetaIO describes: NDims 1 to 3 ("NDims not supported: {}"), the
// element type ("Not supported ElementType" for strings, matrices and other non-voxel types), the
// element channels, spacing and distance unit (mm and cm as such, um and unknown as um).
KelpInfo infoFromMetaImageHeader(const MetaImage& header);

// Stateless; each call makes its own MetaIO objects. Voxels are returned in machine byte order
// whatever the header's BinaryDataByteOrderMSB says.
class KelpMetaImage : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return true; }
  QString name() const override { return QStringLiteral("MetaImage"); }
  QString description() const override { return QStringLiteral("Kitware MetaImage"); }
  QStringList extensions() const override { return {QStringLiteral("mhd"), QStringLiteral("mha")}; }
  FileFormat fileFormat() const override { return FileFormat::MetaImage; }

  // One info from the header alone and, when asked for, one sub-block per plane. Throws "Can not
  // read file" for a header MetaIO cannot parse, the messages of infoFromMetaImageHeader, and a
  // message naming the file when the declared voxels overflow or cannot be in the data file (raw
  // data shorter than the voxels, compressed data more than 1032 times smaller). Data spread over a
  // list or pattern of files is refused, and so is an extent of 0 ("Empty Image: ..."), before the
  // per-channel defaults are made.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  void readMetaTags(const QString&, KelpMetaTags&, std::size_t) override {}
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}
  using KelpFormat::read;
  // Scene 0 only ("invalid scene"). Raw data is read by region from the data file, only the bytes
  // the region covers. Compressed data is inflated in one pass up to the region's end, keeping the
  // box of every channel (the file interleaves them), then the region's channels; a stream that
  // ends early or is damaged fails instead of leaving voxels unread. Throws "Can not read
  // metaImage", "Empty Image" for a size of 0, the region message and those of readInfos.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // By bands of rows (readByBands) for raw data, as a band of rows reads only those rows; compressed
  // data would be inflated again for each band, so it is read whole.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
            std::size_t yRatio, std::size_t zRatio) override;

  // In order: the file name (base check), compression AUTO, NONE or DEFLATE ("compression {} is not
  // supported"), one time point ("time sequence image is not supported"), a valid voxel type, and
  // extents that fit MetaIO's 32-bit sizes.
  void checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params) override;
  using KelpFormat::write;
  // NDims 2 for depth 1, else 3; spacing in micrometres with DistanceUnits "um" when the image has
  // a unit, else as it is with the unit unknown; compressed unless the compression is NONE. An
  // ".mha" file is written whole to `file` (the caller's temporary file). Any other header gets its
  // data beside it (beside the file a link to it leads to), named after it with ".raw" (".zraw"
  // when compressed); both are written under temporary names and renamed data first, header last.
  // A stream that fails or a file shorter than its data (a full disk) throws "Can not write
  // metaimage" and leaves the files before the write as they were.
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;
};

}  // namespace vorn
