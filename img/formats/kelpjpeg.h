// JPEG files as images: baseline and progressive 8-bit grey or colour files read through libjpeg's
// decompressor with their Exif orientation, Exif tags and Exif thumbnails, and written through
// TurboJPEG. The decoder set-up and the pixel reader also serve JPEG-compressed tiles in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/io/kelpformat.h"

struct jpeg_common_struct;
struct jpeg_decompress_struct;

namespace vorn {

// The error exit of every libjpeg decompressor of the library: throws ZException "Libjpeg-turbo
// error: {}" with libjpeg's formatted message (system error text appended). It never returns; the
// decompressor may then only be destroyed.
[[noreturn]] void jpegErrorExit(jpeg_common_struct* cinfo);

// A libjpeg decompressor set up as every JPEG reader of the library needs it: the standard error
// manager with jpegErrorExit, APP1 markers of up to 65535 bytes saved, the header read (an image
// required), RGB output for YCbCr, CMYK, YCCK and the extended RGB layouts (the latter two then
// fail with "Unsupported color conversion request" when decoding starts), no colour quantisation.
// Warnings keep libjpeg's handling, except one: a scan whose data falls short fails instead of
// leaving the rest of the image grey, with "Premature end of JPEG file" when the stream ended
// there, else "Corrupt JPEG data: premature end of data segment". The data source records when the
// data runs out: before the last row of blocks of a scan, that fails at once with "Premature end
// of JPEG file" (the arithmetic decoder would fill the rest with zeros silently). Data that lacks
// only its end marker still decodes. Destroyed with this object, also when it was left by an error.
class JpegDecoder
{
public:
  // Reads an open file from its current position; the file must outlive this object.
  explicit JpegDecoder(std::FILE* file);
  // Reads `size` bytes at `data`, which must outlive this object.
  JpegDecoder(const std::uint8_t* data, std::size_t size);
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  jpeg_decompress_struct* get() noexcept;

private:
  struct State;
  // The steps after the data source: markers kept, header read, output colour space chosen.
  void readHeader();

  std::unique_ptr<State> m_state;
};

// Decodes the whole stream of a decompressor set up as JpegDecoder does (header read, not yet
// started) and stores `region`, given in the stored coordinates (before orientation), turned to
// `orientation` (orientPlanes; 1 leaves it as decoded), in `out`, replacing its whole content. A
// region that is invalid or not inside the decoded image throws "Invalid image region. Image info:
// '{}', region: '{}'"; decoder errors throw through jpegErrorExit. `out` is untouched on failure.
void readJpegPixels(jpeg_decompress_struct* cinfo, Kelp& out, const KelpRegion& region, std::uint16_t orientation);

// "Jpeg" files ("jpg", "jpeg"): one scene of one 2-D plane of 1 (grey) or 3 (RGB) 8-bit channels,
// in the visual orientation of the file's Exif block; regions are given in that orientation.
class KelpJpeg : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return true; }
  QString name() const override { return QStringLiteral("Jpeg"); }
  QString description() const override { return QStringLiteral("Jpeg"); }
  QStringList extensions() const override { return {QStringLiteral("jpg"), QStringLiteral("jpeg")}; }
  FileFormat fileFormat() const override { return FileFormat::Jpeg; }

  // One info (width and height as displayed), and the plane sub-blocks when asked for.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // The tags of the first directory of the Exif block (Exif and GPS entries included) under the
  // whole-image key. A damaged block logs "failed to read metadata from jpeg: " and adds nothing.
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  // The thumbnails of the Exif block's later directories (tag 513) under the key (0, -1, 0),
  // oriented as the main image; the first failure logs "failed to read thumbnail from jpeg: " and
  // ends the search.
  void readMetaImages(const QString& file, KelpMetaImages& images, const KelpRegion& region,
                      std::size_t scene) override;
  using KelpFormat::read;
  // The region (in the displayed orientation) with the thumbnails and tags; scene 0 only.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // In order: the file name, compression AUTO, one plane, 1 channel, 3 without or 4 with alpha of
  // 8-bit unsigned voxels, subsampling 444, 422 or 420, quality 1 to 100.
  void checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params) override;
  using KelpFormat::write;
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;
};

}  // namespace vorn
