// The library's own TIFF and BigTIFF directory reader and the decoding of one directory into an
// image plane, over a libtiff handle on the same file or stream.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpmetatag.h"

typedef struct tiff TIFF;

namespace vorn {

// The name of a TIFF tag number, "Unknown tag" for numbers outside the table. The same table
// serves every kind of directory, so tags 1 to 4 carry the GPS names everywhere.
const char* tiffTagName(std::uint32_t tag);

// The orientation that readers apply for a stored Orientation value (tag 274, TIFF or Exif): 1 to
// 8 as stored, anything else 1 (rows and columns as stored), so the size a reader reports and the
// pixels it decodes always agree.
std::uint16_t effectiveOrientation(std::uint64_t stored);

// Where a page's rows lie in its strips. A RowsPerStrip of 0 or past the page's height (libtiff's
// default is 2^32 - 1) puts the whole page in one strip; an empty page has no strips.
struct StripLayout
{
  std::uint64_t height = 0;
  std::uint64_t rowsPerStrip = 0;    // in [1, height]; 0 for an empty page
  std::uint64_t stripsPerPlane = 0;  // of each plane, which holds all samples (contiguous) or one
  std::uint64_t planes = 1;          // the samples of separate planes, else 1

  std::uint64_t strips() const { return stripsPerPlane * planes; }
  // Throws unless a strip list of `available` entries (of the directory at `directory`) holds
  // every strip.
  void requireStrips(std::uint64_t available, std::uint64_t directory) const;
  // The rows of strip k of a plane (the last one may hold fewer).
  std::uint64_t rowsOfStrip(std::uint64_t k) const { return std::min(rowsPerStrip, height - k * rowsPerStrip); }
  // The strips [first, end) of a plane that hold the rows [y0, y1), y1 <= height; none when y0 >= y1.
  std::pair<std::uint64_t, std::uint64_t> stripsOfRows(std::uint64_t y0, std::uint64_t y1) const
  {
    if (y0 >= y1)
      return {0, 0};
    return {y0 / rowsPerStrip, (y1 - 1) / rowsPerStrip + 1};
  }
};

// One image file directory as stored in the file. Entries keep the file order; the accessors
// look at the first entry of a number and treat entries without values as absent.
struct ZTiffIfd
{
  std::vector<KelpMetaTag> tags;
  std::uint64_t offset = 0;
  std::uint64_t nextOffset = 0;
  std::vector<ZTiffIfd> subIfds;      // tag 330, one per value, in value order
  std::vector<ZTiffIfd> exifIfds;     // tag 34665, at most one
  std::vector<ZTiffIfd> gpsIfds;      // tag 34853, at most one
  std::vector<ZTiffIfd> interopIfds;  // tag 40965, at most one

  // The first entry with this number that has values, or null.
  const KelpMetaTag* findTag(std::uint32_t tag) const;
  // Value `index` of the first entry with this number, read by the entry's own integer type and
  // widened; an index past the entry's values reads its first value (one value then stands for
  // every sample). Empty when the entry is absent or not of an integer type.
  std::optional<std::uint64_t> integerValue(std::uint32_t tag, std::uint64_t index = 0) const;

  // Throw "TIFFTAG_IMAGEWIDTH is required field of tiff." / "...IMAGELENGTH..." when absent.
  std::uint32_t imageWidth() const;
  std::uint32_t imageLength() const;
  // 1 when absent.
  std::uint16_t bitsPerSample(std::uint64_t index = 0) const;
  // Throws "TIFFTAG_PHOTOMETRIC is required field of tiff." when absent.
  std::uint16_t photometric() const;
  // The text without its closing zero; empty when absent.
  std::string imageDescription() const;
  // effectiveOrientation of the first value; 1 when absent.
  std::uint16_t orientation() const;
  // The bit width of MaxSampleValue (4095 gives 12, 256 gives 9), at most bitsPerSample; a
  // MaxSampleValue of 0, or none, gives bitsPerSample.
  std::uint16_t significantBits(std::uint64_t index = 0) const;
  bool isTiled() const;
  // The strips of a directory stored in strips, from its ImageLength, RowsPerStrip (0 when absent
  // or not an integer), SamplesPerPixel and PlanarConfiguration: the one rule of every strip reader.
  StripLayout stripLayout() const;
  // -1 when absent; throws "Tiff with multiple TIFFTAG_EXTRASAMPLES is not supported." for 2 or
  // more values.
  std::int32_t extraSamples() const;
  // 1, 2, 3 as they are, 4 (undefined) as Unsigned; throws "complex TIFFTAG_SAMPLEFORMAT is not
  // supported" for 5 and 6 and "illegal TIFFTAG_SAMPLEFORMAT {}" otherwise. Unsigned when absent.
  VoxelFormat sampleFormat(std::uint64_t index = 0) const;
  // NewSubfileType (254), 0 when absent. Bit 0: reduced resolution; bit 2: transparency mask.
  std::uint32_t subfileType() const;

  // Copies of ImageDescription, Make, Model, Orientation, Software, DateTime, Artist and
  // Copyright in directory order, then every entry of the Exif and of the GPS directory.
  std::vector<KelpMetaTag> metaTags() const;
};

namespace detail {

// What a libtiff handle's error handler records; the handle's user data points at it, so each
// handle has its own and concurrent handles never see each other's messages.
struct TiffHandlerState
{
  bool ignoreColormap = false;  // errors whose text contains "Colormap" are dropped
  bool failed = false;
  std::string message;  // the first recorded error, "libtiff: " and libtiff's text (at most 511 bytes)
  int systemError = 0;  // errno when that error was recorded

  // Throws the recorded error as ZException and clears it; does nothing when none is recorded.
  // With `withSystemError`, the system's reason (errno at the error, e.g. a full disk) is appended:
  // writers clear errno before each libtiff call, so it names what failed in that call.
  void throwIfFailed(bool withSystemError = false);
};

// Handlers with libtiff's per-handle signature. They only record and return, so no C++ exception
// ever crosses libtiff's C frames; callers check the state once libtiff has returned.
int tiffErrorHandler(TIFF* tif, void* userData, const char* module, const char* format, va_list args);
int tiffWarningHandler(TIFF* tif, void* userData, const char* module, const char* format, va_list args);

// TIFFOpenExt on the file (mode "r", "w" or "w8"; "r" maps the file, which keeps libtiff checking
// the byte count of each uncompressed strip and tile it decodes) with the two handlers bound to `state`.
TIFF* openTiffFile(const QString& file, const char* mode, TiffHandlerState* state);

// Moves voxels of `bytesPerVoxel` bytes (1, 2, 4 or 8) between `channels` interleaved samples
// per voxel and `channels` planes of `voxels` voxels each.
void deinterleaveSamples(const std::uint8_t* interleaved, std::uint8_t* planes, std::uint64_t voxels,
                         std::uint64_t channels, std::uint64_t bytesPerVoxel);
void interleaveSamples(const std::uint8_t* planes, std::uint8_t* interleaved, std::uint64_t voxels,
                       std::uint64_t channels, std::uint64_t bytesPerVoxel);

}  // namespace detail

// A TIFF or BigTIFF file: its directories, parsed by this class, and a libtiff handle that
// decodes their pixels. Used by one thread at a time; objects on different threads are
// independent (each handle carries its own error state).
class ZTiff
{
public:
  ZTiff();
  ~ZTiff();
  ZTiff(const ZTiff&) = delete;
  ZTiff& operator=(const ZTiff&) = delete;

  // Reads the structure of `file`, makes the colour-map decision and opens the libtiff handle.
  // Every failure is a ZException naming the file.
  void open(const QString& file);
  // Reads the structure from the stream's current position (offsets count from there). Unless
  // tagsOnly, opens the libtiff handle on the stream, which must stay alive while this object
  // uses it. No colour-map decision is made here. With tagsOnly every directory of the main chain
  // is kept, also those without ImageWidth (an Exif block's, say); otherwise only image directories.
  void open(std::istream& stream, bool tagsOnly);
  // Opens another libtiff handle on the file `other` was opened on (open(file)), for use on
  // another thread: the same colour-map decision and byte order, no directories of its own, so it
  // decodes directories of other's list by their offsets (readIfdImageAtOffset).
  void openSibling(const ZTiff& other);
  // True when open(file) succeeded, so that openSibling may follow.
  bool openedOnFile() const noexcept { return m_tif != nullptr && !m_client; }
  // Closes the handle and forgets the directories.
  void close();

  // The info of a directory: width and height as displayed (swapped for orientations 5 to 8),
  // channels, voxel type, validBitCount, alpha flag; depth 1 and numTimes 1. Throws ZException
  // for layouts this reader does not decode ("{} bits per sample tiff is not supported." ...).
  void ifdInfo(const ZTiffIfd& ifd, KelpInfo& info) const;

  // Decodes directory `index` of ifds() into img (allocated with ifdInfo of that directory);
  // the directory is selected by its offset. Throws "Can not read ifd of index {}".
  void readIfdImage(std::size_t index, Kelp& img);
  // Decodes the directory at ifd.offset (main chain or SubIFD) into img. Colours are divided
  // by alpha when ExtraSamples is 1 (associated alpha). Throws "Can not read ifd at offset {}".
  void readIfdImageAtOffset(const ZTiffIfd& ifd, Kelp& img);
  // The columns [x0, x1) and rows [y0, y1) of a plane.
  struct Window
  {
    std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  // As readIfdImageAtOffset, but only the strips or tiles overlapping the window are decoded, for
  // a page stored in orientation 1 and not decoded as RGBA (any other page is decoded whole):
  // img's voxels outside the window are left as they were.
  void readIfdWindowAtOffset(const ZTiffIfd& ifd, Kelp& img, const Window& window);
  // Where the voxels of a window go: sample s of the window's row y and column x at
  // channels[s] + y * rowStride + x * bytesPerVoxel, one pointer per sample of the directory.
  struct WindowTarget
  {
    std::vector<std::uint8_t*> channels;
    std::uint64_t rowStride = 0;
  };
  // True when the directory is decoded by window (decodeWindowAtOffset): stored in orientation 1
  // and not decoded as RGBA.
  bool decodesByWindow(const ZTiffIfd& ifd) const;
  // Decodes the strips or tiles of the directory at ifd.offset that overlap the window, one at a
  // time into a buffer of one strip or tile, and copies their parts inside the window to target;
  // nothing of the size of the plane is allocated. `plane` is the info the directory must decode
  // to (ifdInfo), checked as readIfdImageAtOffset checks its image. Only for decodesByWindow
  // directories; associated alpha is left as stored (the caller divides the window by it).
  // Strips that readsRawStrips takes are not decoded by libtiff: only the window's rows of each
  // strip are read from the file (in pieces of at most a few MiB, straight into the target when
  // the window holds whole rows of one sample; each row's window bytes alone when the window skips
  // much of each row), after the strip's byte count and place in the file are checked against its
  // rows.
  void decodeWindowAtOffset(const ZTiffIfd& ifd, const KelpInfo& plane, const Window& window,
                            const WindowTarget& target);
  // True when decodeWindowAtOffset reads the directory's rows straight from the file: a handle
  // opened on a file, uncompressed strips with both strip tables, 8, 16, 32 or 64 bits for every
  // sample in bit order 1, stored as displayed and not decoded as RGBA, not YCbCr, and no
  // min-is-white inversion of signed or float samples (libtiff's path refuses those).
  bool readsRawStrips(const ZTiffIfd& ifd) const;
  // decodeWindowAtOffset of a readsRawStrips directory. It only reads the file (pread on the
  // handle's descriptor, no libtiff call), so threads may call it on one handle at once while no
  // thread decodes with that handle. Rows that go through a buffer use `scratch` when given (grown
  // as needed and kept, so that a worker's pages share one).
  void readRawStripWindow(const ZTiffIfd& ifd, const KelpInfo& plane, const Window& window, const WindowTarget& target,
                          std::vector<std::uint8_t>* scratch = nullptr) const;
  // A reduced-resolution directory (NewSubfileType bit 0) decoded into a new image; an empty
  // image for any other directory, or with a warning when decoding fails.
  Kelp readMetaImage(const ZTiffIfd& ifd);
  // Decodes libtiff's current directory into img, which must be one plane (depth 1, numTimes 1)
  // of exactly the directory's info; any mismatch is refused before a byte is written.
  void readImage(Kelp& img, bool unpremultiply);

  const std::vector<ZTiffIfd>& ifds() const noexcept { return m_structure->ifds; }
  const QString& fileName() const noexcept { return m_fileName; }
  // Size of the file (or stream part) the structure came from.
  std::uint64_t fileBytes() const noexcept { return m_fileBytes; }

  void (*m_closeProc)(TIFF*);
  // Colour-map mode: strict error handling and the RGBA decoding of palette and other
  // photometric interpretations. Cleared by open(file) unless the file has a real colour map.
  bool m_useColormap = true;
  bool m_littleEndian = true;

  // The stream behind a handle opened on a std::istream (libtiff's client data).
  struct StreamClient;

  // What open parses of a file, shared through the file structure cache (zfilestructurecache.h).
  struct Structure
  {
    std::vector<ZTiffIfd> ifds;  // main chain, only directories holding ImageWidth
    std::uint64_t fileBytes = 0;
    bool littleEndian = true;
    bool keepsColormap = true;  // the colour-map decision of the file's content
    // About the bytes the structure holds.
    std::uint64_t bytes() const;
  };

private:
  void readStructure(std::istream& in, bool keepEveryDirectory);
  // Whether the directories keep colour-map mode: a real colour map outside ImageJ files.
  static bool keepsColormap(const std::vector<ZTiffIfd>& ifds);
  void openHandle();
  void selectOffset(std::uint64_t offset, const std::string& failure);
  // Refuses a directory whose strips or tiles, as far as they lie in the file, cannot hold its
  // plane even at the codec's largest expansion; nothing is then allocated for it.
  void checkStoredBytes(const ZTiffIfd& ifd, std::uint64_t samples, std::uint64_t bits,
                        std::uint64_t compression) const;
  void decode(Kelp& img, bool unpremultiply);
  // The current directory's fields as decode reads them, checked against the plane `expected`.
  struct Decoding;
  Decoding currentDecoding(const KelpInfo& expected, std::uint64_t buffers);
  void decodeTileWindow(const Decoding& d, const Window& window, const WindowTarget& target);
  void decodeStripWindow(const Decoding& d, const Window& window, const WindowTarget& target);
  void readRawStrips(const ZTiffIfd& ifd, const KelpInfo& plane, const Window& window, const WindowTarget& target,
                     std::vector<std::uint8_t>& scratch) const;
  // True when the strip or tile rows [y0, y1) and columns [x0, x1) miss the window of the decoding.
  bool outsideWindow(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) const;
  void decodeStrips(std::uint8_t* out, std::uint32_t width, std::uint32_t height, std::uint32_t samples, bool separate,
                    std::uint64_t bytesPerVoxel, bool invert);
  void decodeTiles(std::uint8_t* out, std::uint32_t width, std::uint32_t height, std::uint32_t samples, bool separate,
                   std::uint64_t bytesPerVoxel, bool invert);
  // Runs f; a ZException from it is thrown again with the file name appended.
  template <class F>
  auto withFileName(F&& f) const;
  // Decode one strip or tile into dest (at most `capacity` bytes), sub-byte samples unpacked to
  // one byte each; the result is the number of bytes produced.
  std::uint64_t readStrip(std::uint32_t strip, std::uint8_t* dest, std::uint64_t capacity, std::uint32_t width,
                          std::uint32_t rows, std::uint32_t samples, bool invert);
  std::uint64_t readTile(std::uint32_t tile, std::uint8_t* dest, std::uint64_t capacity, std::uint32_t tileWidth,
                         std::uint32_t tileLength, std::uint32_t samples, bool invert);
  // Throws the error libtiff reported on this handle, if any.
  void checkLibtiff();
  // The current directory's tile width and length, both at least 1.
  std::pair<std::uint32_t, std::uint32_t> tileSize();
  // After libtiff read a directory: a reported error throws when the read failed or concerns
  // the colour map in colour-map mode; otherwise it is logged.
  void checkDirectoryRead(bool succeeded);
  // checkDirectoryRead after opening; a failure closes the handle.
  void checkOpened();

  TIFF* m_tif = nullptr;
  std::unique_ptr<detail::TiffHandlerState> m_state;
  std::unique_ptr<StreamClient> m_client;
  QString m_fileName;
  std::shared_ptr<const Structure> m_structure;   // never null
  std::uint16_t m_bitsPerSample = 8;              // of the directory being decoded
  std::optional<Window> m_window;                 // of the directory being decoded, when only a window is wanted
  std::optional<std::uint64_t> m_selectedOffset;  // of the directory libtiff has selected
  std::uint64_t m_fileBytes = 0;                  // size of the file (or stream part) the structure came from
};

}  // namespace vorn
