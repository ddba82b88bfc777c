// Writes TIFF and BigTIFF files through libtiff, one page (directory) per call, with optional
// reduced-resolution pages of a plane linked as its SubIFDs.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <QString>

#include "img/core/kelp.h"
#include "img/core/kelpenums.h"
#include "img/core/kelpmetatag.h"
#include "img/core/kelpwriteparameters.h"

typedef struct tiff TIFF;

namespace vorn {

namespace detail {
struct TiffHandlerState;
}

// libtiff's code of a compression. AUTO and JPEGXR have none: "invalid Compression for Tiff: {}".
std::uint16_t tiffCompression(Compression compression);
// NONE always; any other when this libtiff build has a configured codec for its code.
bool isTiffCompressionAvailable(Compression compression);
// The first available of LZW, ADOBE_DEFLATE and PACKBITS; NONE when none is.
Compression defaultTiffCompression();
// The compression a writer opened with `requested` stores: AUTO and the codecs this libtiff lacks
// become defaultTiffCompression().
Compression effectiveTiffCompression(Compression requested);

// Throws unless the slice (z, t) a provider delivered has the layout of the single plane its info
// announces (width, height, channels, voxel type; depth and time points 1), so the written pages
// read back as that info: "slice (z {}, t {}) of the provider ({}) does not match its info ({})".
void checkProviderSlice(const Kelp& slice, const KelpInfo& info, std::uint64_t z, std::uint64_t t);

class ZTiffWriter
{
public:
  // Files whose voxels take more bytes than this are written as BigTIFF.
  static constexpr std::uint64_t kBigTiffThreshold = 0xE1000000;
  // True when the voxels of `info` (all five extents) exceed kBigTiffThreshold bytes.
  static bool needsBigTiff(const KelpInfo& info);

  ZTiffWriter();
  ~ZTiffWriter();
  ZTiffWriter(const ZTiffWriter&) = delete;
  ZTiffWriter& operator=(const ZTiffWriter&) = delete;

  // Opens `file` for writing (BigTIFF when bigTiff). AUTO, and codecs this libtiff lacks (with a
  // warning), become defaultTiffCompression(). extraSamples 0, 1 or 2 is written as ExtraSamples
  // on every main page; other values write none. Throws "Can't open {} for writing".
  void open(const QString& file, Compression compression, std::int32_t extraSamples, bool bigTiff);
  // Opens `file` for the image of `info` as the TIFF writers store it: params' compression, alpha
  // (ExtraSamples 2) when the last channel is one, BigTIFF when needsBigTiff(info).
  void open(const QString& file, const KelpInfo& info, const KelpWriteParameters& params);

  // Appends one page: plane z at time t of every channel (c < 0) or of channel c alone. A single
  // plane of 3 or 4 channels is written interleaved (contiguous), other multi-channel pages as
  // separate planes. Each plane is one strip; integer planes of 2 or 4 bytes get the horizontal
  // predictor and Float planes the floating-point one where the codec has predictors. LZW strips
  // are encoded row by row, stored a MiB at a time: the bytes of one encode of the strip, beside
  // the page no more than a row and that MiB. Text tags
  // (ASCII) among `tags` are set on the page. With writeMetaImages, img's meta images under the
  // key (t, -1, z) follow as reduced-resolution pages linked as SubIFDs. libtiff errors throw
  // "libtiff: " and libtiff's text.
  // With `prepared` (from preparePages for this page), the page's strips are stored as prepared.
  // Each few MiB of finished pages start on their way to the disk, so that the sync of the finished
  // file waits for little more than its last pages.
  void writePage(const Kelp& img, std::int64_t z, std::int64_t t, std::int64_t c, bool writeMetaImages,
                 const std::vector<KelpMetaTag>& tags,
                 const std::vector<std::vector<std::uint8_t>>* prepared = nullptr);

  // True when pages of images of `info` (all channels, c < 0) can be compressed ahead of
  // writePage, on other threads: LZW pages and deflate pages of integer voxels, of separate planes.
  // LZW strips are encoded by libtiff's own codec, each in a TIFF of its own in memory: the bytes
  // writePage would store. Deflate strips decode as what libtiff's deflate codec would store: one
  // zlib stream, at m_zlibLevel, of the plane after the horizontal predictor (2- and 4-byte
  // voxels), in the file's native byte order. A plane above about 1 MiB is compressed in pieces of
  // whole rows, each primed with the input before it and ended by a sync flush, so its bytes differ
  // from those of one deflate call.
  bool preparesPages(const KelpInfo& info) const;
  // The strips of the pages (z, t) of img, compressed in parallel over their strips (LZW) or the
  // pieces of all their planes (deflate); one list of strips per page.
  std::vector<std::vector<std::vector<std::uint8_t>>> preparePages(
    const Kelp& img, const std::vector<std::pair<std::int64_t, std::int64_t>>& pages) const;

  // Closes the file, writing what libtiff still holds; throws a libtiff error of that step.
  void close();

  Compression m_compression = Compression::NONE;
  std::int32_t m_extraSamples = 0;
  // The deflate level of deflate pages, 0 (stored) to 9 (smallest); zlib's default 6 otherwise.
  std::int32_t m_zlibLevel = 6;

private:
  void check();
  // Starts the writeback of what the pages added to the file since the last call, once that is
  // several MiB.
  void startWriteback();
  void setZipQuality(std::uint16_t code);
  void writeStrip(std::uint32_t strip, const std::uint8_t* data, std::uint64_t bytes);
  void writeStripByRows(std::uint32_t strip, const std::uint8_t* data, std::uint64_t bytes);
  void writeRawStrip(std::uint32_t strip, const std::vector<std::uint8_t>& data);

  void (*m_closeProc)(TIFF*);
  TIFF* m_tif = nullptr;
  std::unique_ptr<detail::TiffHandlerState> m_state;
  QString m_fileName;
  std::uint64_t m_writebackFrom = 0;
};

}  // namespace vorn
