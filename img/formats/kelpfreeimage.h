// The raster formats that FreeImage decodes (bitmaps, high-dynamic-range and camera raw files,
// animated GIFs whose frames become time points), read only; and FreeImage decoding of encoded
// images held in memory, for readers of containers that store such images as tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/io/kelpformat.h"

struct FIBITMAP;

namespace vorn {

// The info of a FreeImage bitmap (also one loaded without pixels): width and height, depth 1, one
// time point, and by image type: standard bitmaps as Unsigned 1-byte voxels with 1 channel (grey,
// 1, 4 or 8 bits), 3 (palette, 16 and 24 bits, CMYK) or 4 with alpha (32 bits); 16- and 32-bit
// integers, floats and doubles as one channel of their type; RGB(A) of 16-bit samples and of
// floats as 3 (4 with alpha) channels. Throws "Complex format image is not supported.", "Not
// supported bitsPerPixel {}" and "Not supported format".
KelpInfo freeImageInfo(FIBITMAP* bitmap);

// The info of the encoded image of `size` bytes at `data`, from its header alone where FreeImage's
// decoder of that format can do so. Throws "Can not load from memory" and freeImageInfo's messages.
KelpInfo freeImageInfo(const void* data, std::uint32_t size);

// Decodes the encoded image of `size` bytes at `data` (the format identified from the data) into
// `destination` in the image layout of its freeImageInfo: one plane per channel (red, green, blue,
// alpha), rows top-down, samples of bytesPerVoxel bytes. Palette and CMYK images come out as RGB,
// grey ones as 8-bit black-is-zero. Throws "Can not load from memory", "buffer space is not enough"
// when `capacity` is below width x height x channels x bytesPerVoxel, and the conversion messages.
void freeImageDecode(const void* data, std::uint32_t size, void* destination, std::uint64_t capacity);

// FreeImage's output-message callback: logs "FreeImage: {}" for messages without a format (-1),
// else "FreeImage {} Format: {}" with the format's name, as warnings.
void freeImageMessage(int format, const char* message);

// Makes freeImageMessage FreeImage's output-message callback (a process-wide setting); the first
// call does it, later ones nothing. Called by every registry when it is built.
void installFreeImageMessageHandler();

// Stateless, read only: writes are refused by the base checkWrite, and the base image write does
// nothing.
class KelpFreeImage : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return false; }
  QString name() const override { return QStringLiteral("Image"); }
  QString description() const override { return QStringLiteral("Image"); }
  QStringList extensions() const override;
  FileFormat fileFormat() const override { return FileFormat::FreeImage; }

  // One info from the file's header (an animated GIF: one time point per frame) and, when asked
  // for, one sub-block per plane. Throws "Can not identify image format", "Can not load header" and
  // freeImageInfo's messages.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  void readMetaTags(const QString&, KelpMetaTags&, std::size_t) override {}
  void readMetaImages(const QString&, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t) override {}
  using KelpFormat::read;
  // Decodes the whole file (every frame of an animated GIF) and keeps the region. Throws "invalid
  // scene" for scenes other than 0, the region message, "Can not load", "Can not open gif", the
  // conversion messages, and a message naming the file when the decoded bitmap differs from what
  // its header promised.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
};

}  // namespace vorn
