// PNG files as images: 8- and 16-bit unsigned planes of one to four channels (palettes expanded,
// transparency as an alpha channel, low-bit grey as raw values) with the pixel size and the time
// and text chunks, read through libpng; and the same images written with one description text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/kelp.h"
#include "img/io/kelpformat.h"

struct png_struct_def;
struct png_info_def;
struct png_unknown_chunk_t;

namespace vorn {

// libpng's error callback: throws ZException "Libpng error: {}" with libpng's message (system error
// text appended). It never returns; the libpng structure may then only be destroyed.
[[noreturn]] void pngError(png_struct_def* png, const char* message);
// libpng's warning callback: logs "Libpng warning: " and the message. The metadata passes drop
// "Too many IDATs found", which they cause themselves by stepping over the image data.
void pngWarning(png_struct_def* png, const char* message);
// The user chunk callback: in the metadata passes 1 (handled, discarded) for IDAT and iDOT, 0 for
// every other chunk; after the image data of a full read 1 for ancillary, 0 for critical chunks.
// A pHYs after the image data (which libpng's own handler refuses as out of place) comes here too:
// its pixels per metre are kept for the reader, and it counts as handled.
int pngChunkFilter(png_struct_def* png, png_unknown_chunk_t* chunk);
// The info of a read header: extents, channels (tRNS adds an alpha channel to grey, RGB and
// palette images), bytes per voxel, validBitCount (the bit depth of grey images without tRNS) and
// the pixel size of the header's pHYs chunk. Throws for headers outside the table of the format.
void pngImageInfo(png_struct_def* png, png_info_def* info, KelpInfo& out);
// Appends to `tags` the "Time" tags of the tIME chunks before and after the image data, then the
// text chunks before and after it (tEXt, zTXt and iTXt, each with its own text length).
void pngMetaTags(png_struct_def* png, png_info_def* info, png_info_def* endInfo, KelpMetaTags& tags);
// Copies `region` (of the full image `fullInfo`) out of decoded rows of pixel-interleaved samples,
// 16-bit samples in PNG's big-endian order, into the planar `target`, allocated with the region's
// info; 16-bit samples are stored in the machine's order.
void copyPngRegion(const std::uint8_t* buffer, const KelpInfo& fullInfo, const KelpRegion& region, Kelp& target);

// "Png" files ("png"): one scene of one 2-D plane.
class KelpPng : public KelpFormat
{
public:
  bool canRead() const override { return true; }
  bool canWrite() const override { return true; }
  QString name() const override { return QStringLiteral("Png"); }
  QString description() const override { return QStringLiteral("Png"); }
  QStringList extensions() const override { return {QStringLiteral("png")}; }
  FileFormat fileFormat() const override { return FileFormat::Png; }

  // One info from a walk over the chunks that never inflates the image data; the pixel size of a
  // pHYs chunk after the image data counts when none comes before it.
  void readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists) override;
  // The tags of pngMetaTags, from the same walk; scene 0 only.
  void readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene) override;
  void readMetaImages(const QString&, KelpMetaImages&, const KelpRegion&, std::size_t) override {}
  using KelpFormat::read;
  // The region with its pixel size and tags; scene 0 only. A header that implies more image data
  // than deflate can pack into the file (1032 bytes per byte) is refused before any allocation.
  void read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene) override;
  // In order: the file name, compression AUTO or DEFLATE, one plane, and 1 channel, 2 or 4 with
  // alpha, or 3 without, of 8- or 16-bit unsigned voxels.
  void checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params) override;
  using KelpFormat::write;
  // Grey, grey with alpha, RGB or RGB with alpha of bit depth 8 or 16, not interlaced, at
  // zlibCompressionLevel, with one text chunk "Description" = "Created by kelp".
  void write(const QString& file, const Kelp& img, const KelpWriteParameters& params) override;
};

}  // namespace vorn
