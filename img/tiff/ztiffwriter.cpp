/*
 * Stores image planes as TIFF pages through libtiff, each plane or interleaved colour image as one
 * strip as high as the page. ZTiffWriter is opened with a compression, then writePage is called
 * per page and close ends the file; writePage sets the tags, stores the strips, writes the
 * directory and adds the plane's meta images as sub-directories. preparePages can compress many
 * pages in parallel beforehand, and writePage then stores those strips as they are, so both must
 * agree on compression, predictor and strip layout. Messages from libtiff collect in m_state, and
 * check turns them into exceptions.
 */
#include "img/tiff/ztiffwriter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <glog/logging.h>
#include <tiffio.h>
#include <zlib.h>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zparallel.h"
#include "img/core/zlog.h"
#include "img/tiff/ztiff.h"

namespace vorn {

namespace {

struct CompressionCode
{
  Compression compression;
  std::uint16_t code;
};

// AUTO has no row here, so tiffCompression throws for it; effectiveTiffCompression has to replace
// it with a real codec first.
constexpr std::array<CompressionCode, 13> kCompressionCodes{{
  {Compression::NONE, COMPRESSION_NONE},
  {Compression::LZW, COMPRESSION_LZW},
  {Compression::JPEG, COMPRESSION_JPEG},
  {Compression::T85, COMPRESSION_T85},
  {Compression::T43, COMPRESSION_T43},
  {Compression::PACKBITS, COMPRESSION_PACKBITS},
  {Compression::DEFLATE, COMPRESSION_DEFLATE},
  {Compression::ADOBE_DEFLATE, COMPRESSION_ADOBE_DEFLATE},
  {Compression::DCS, COMPRESSION_DCS},
  {Compression::JP2000, COMPRESSION_JP2000},
  {Compression::LZMA, COMPRESSION_LZMA},
  {Compression::ZSTD, COMPRESSION_ZSTD},
  {Compression::WEBP, COMPRESSION_WEBP},
}};

// Codecs that register the Predictor tag; others refuse it.
bool hasPredictor(std::uint16_t code)
{
  return code == COMPRESSION_LZW || code == COMPRESSION_DEFLATE || code == COMPRESSION_ADOBE_DEFLATE ||
         code == COMPRESSION_LZMA || code == COMPRESSION_ZSTD;
}

// The horizontal predictor of one row: every value minus the one before it, modulo 2^bits.
template <class U>
void differenceRow(const std::uint8_t* row, std::uint64_t width, std::uint8_t* out)
{
  // Starting from 0 stores the first value of a row unchanged, which lets a reader restore each
  // row by itself. The 16-bit values 5, 3, 10 become 5, 65534, 7.
  U previous = 0;
  for (std::uint64_t x = 0; x < width; ++x) {
    // Copied bytewise because the row pointer need not be aligned for U.
    U v;
    std::memcpy(&v, row + x * sizeof(U), sizeof(U));
    // A 16-bit subtraction is done in int, so the cast back to U is what wraps a negative
    // difference.
    const U d = static_cast<U>(v - previous);
    std::memcpy(out + x * sizeof(U), &d, sizeof(U));
    previous = v;
  }
}

// The horizontal predictor (2- or 4-byte voxels) of rows [first, last) of a plane into `out`.
void predictRows(const std::uint8_t* plane, std::uint64_t width, std::uint64_t bytesPerVoxel, std::uint64_t first,
                 std::uint64_t last, std::uint8_t* out)
{
  const std::uint64_t rowBytes = width * bytesPerVoxel;
  // y counts from the top of the plane, while out starts at the first requested row; the output
  // buffer needs room for last - first rows.
  for (std::uint64_t y = first; y < last; ++y, out += rowBytes) {
    // Every size but 2 takes the 4-byte branch, so callers must ask for the predictor with 2- or
    // 4-byte voxels and no others.
    if (bytesPerVoxel == 2)
      differenceRow<std::uint16_t>(plane + y * rowBytes, width, out);
    else
      differenceRow<std::uint32_t>(plane + y * rowBytes, width, out);
  }
}

// The deflate window: the input a piece's matches may reach back into.
constexpr std::uint64_t kDeflateWindow = 32768;

// One piece of a plane's zlib stream: raw deflate blocks of rows [first, last) (through the
// horizontal predictor when `predictor`), primed with the window of input before them, ended by a
// sync flush (byte-aligned) or, for the last piece, by the final block. adler is the Adler-32 of
// the piece's input.
struct DeflatePiece
{
  // Blocks without zlib header or trailer; joinDeflatePieces adds those once per plane.
  std::vector<std::uint8_t> bytes;
  uLong adler = 0;
  // adler32_combine needs this length to append the piece's checksum to that of the pieces before
  // it.
  std::uint64_t inputBytes = 0;
};

// The earlier rows are taken from the plane and not from the previous piece's result, so pieces
// can be compressed in any order and on different threads. Rows are fed to deflate one at a time,
// which keeps the predictor's working copy at one row. Both rowBytes and the row range must be
// nonzero.
DeflatePiece deflatePiece(const std::uint8_t* plane, std::uint64_t width, std::uint64_t bytesPerVoxel, bool predictor,
                          int level, std::uint64_t first, std::uint64_t last, bool final)
{
  const std::uint64_t rowBytes = width * bytesPerVoxel;
  // zlib counts input in uInt and a whole row goes in with one assignment of avail_in.
  VORN_CHECK(rowBytes <= std::numeric_limits<uInt>::max(), "a row too long for one deflate call");
  z_stream zs{};
  // Negative window bits select raw deflate with a 32 KB window. A header in each piece would make
  // the joined stream unreadable.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ZException("zlib can not start a deflate stream");
  // The window before the piece: the plane's own bytes, or the predictor of its last rows (one row
  // at most beside the window).
  std::vector<std::uint8_t> row;
  if (first > 0) {
    const std::uint64_t n = std::min(first * rowBytes, kDeflateWindow);
    const std::uint8_t* end = plane + first * rowBytes;
    if (predictor) {
      // Rounded up to whole rows because the predictor starts afresh at each row. With rows of
      // 1000 bytes and first = 50, n is 32768 and rows is 33; the 33000 predicted bytes are then
      // cut to their last 32768 by end - n. Since n is at most first * rowBytes, rows cannot
      // exceed first.
      const std::uint64_t rows = (n + rowBytes - 1) / rowBytes;
      row.resize(rows * rowBytes);
      predictRows(plane, width, bytesPerVoxel, first - rows, first, row.data());
      end = row.data() + row.size();
    }
    // The dictionary must hold what a decoder has produced just before this piece, which is
    // predicted bytes when the predictor is on. Plain bytes would make the matches point at
    // different data. It has to be set before the first deflate call.
    deflateSetDictionary(&zs, end - n, static_cast<uInt>(n));
  }
  // zlib has copied the dictionary by now, so the buffer is reused for one predicted row. Without
  // the predictor it stays empty and src points straight into the plane.
  row.resize(predictor ? rowBytes : 0);
  DeflatePiece piece;
  piece.adler = adler32(0, Z_NULL, 0);
  piece.inputBytes = (last - first) * rowBytes;
  std::vector<std::uint8_t>& out = piece.bytes;
  // Room for the piece whatever its data (the bound, and the few bytes of the sync flush), so the
  // buffer grows only past a bound of a gigabyte.
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<std::uint64_t>(piece.inputBytes, 1u << 30))) + 64);
  std::uint64_t used = 0;
  int status = Z_OK;
  for (std::uint64_t y = first; y < last; ++y) {
    const std::uint8_t* src = plane + y * rowBytes;
    if (predictor) {
      predictRows(plane, width, bytesPerVoxel, y, y + 1, row.data());
      src = row.data();
    }
    // The checksum covers the bytes handed to deflate, after the predictor, because a zlib reader
    // verifies it before undoing the predictor.
    piece.adler = adler32(piece.adler, src, static_cast<uInt>(rowBytes));
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = static_cast<uInt>(rowBytes);
    // Just the last row of the piece flushes, as a flush at every row would cost compression. A
    // sync flush ends on a byte boundary without marking the stream as finished, so the next piece
    // can follow directly; Z_FINISH marks the last block of the plane.
    const int flush = y + 1 < last ? Z_NO_FLUSH : final ? Z_FINISH : Z_SYNC_FLUSH;
    // A full output buffer can mean that deflate still holds data, so the loop goes on even when
    // the input is used up. If nothing was left after all, that extra call gives Z_BUF_ERROR,
    // which is not a failure here.
    do {
      // A flush marker needs a few free bytes, or it could be repeated by the next call. The
      // buffer starts with at least 64 bytes, so doubling it always frees enough.
      if (out.size() - used < 64)
        out.resize(out.size() * 2);
      // avail_out is a uInt, so a larger remainder is offered in portions.
      const std::uint64_t room = std::min<std::uint64_t>(out.size() - used, std::numeric_limits<uInt>::max());
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(room);
      status = deflate(&zs, flush);
      used += room - zs.avail_out;
    } while (status == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw ZException("zlib failed to compress a strip");
    }
  }
  deflateEnd(&zs);
  // Without the end marker the plane's stream would be incomplete, even though each deflate call
  // passed the test above.
  if (final && status != Z_STREAM_END)
    throw ZException("zlib failed to finish a strip");
  out.resize(used);
  return piece;
}

// Rows of a piece of a plane's zlib stream: about kFlatChunkBytes of input, whole rows.
std::uint64_t deflatePieceRows(std::uint64_t rowBytes)
{
  return rowsPerChunk(rowBytes);
}

// The zlib stream of a plane from its pieces, in order: the header deflateInit writes at `level`,
// the pieces' blocks and the Adler-32 of the whole input. A plane of one piece is exactly the
// stream of one deflate call; more pieces decode to the same bytes.
std::vector<std::uint8_t> joinDeflatePieces(std::vector<DeflatePiece>& pieces, int level)
{
  // These are the two level bits of the zlib header. They merely describe the compression effort
  // and do not affect decoding.
  const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (levelFlags << 6);
  // The two header bytes, read as one big-endian number, must be a multiple of 31. At level 6 the
  // header is 0x7880, or 30848, with remainder 3; adding 28 gives 0x789C. The low five bits were
  // zero, so adding at most 31 leaves the level bits alone.
  header += 31 - header % 31;
  // Two header bytes and four checksum bytes surround the blocks.
  std::uint64_t bytes = 6;
  for (const DeflatePiece& p : pieces)
    bytes += p.bytes.size();
  std::vector<std::uint8_t> out;
  out.reserve(bytes);
  out.push_back(static_cast<std::uint8_t>(header >> 8));
  out.push_back(static_cast<std::uint8_t>(header & 0xFF));
  uLong adler = adler32(0, Z_NULL, 0);
  for (DeflatePiece& p : pieces) {
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    // Derives the checksum of the joined input from the two parts without reading the data again.
    // The order matters, so pieces must be visited from top to bottom.
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.inputBytes));
    // Frees each piece once it is copied, so that the memory of pieces and stream does not add up
    // in full. The pieces are empty afterwards and can not be joined a second time.
    std::vector<std::uint8_t>().swap(p.bytes);
  }
  // The zlib trailer stores the checksum with its highest byte first.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>((adler >> shift) & 0xFF));
  return out;
}

// A TIFF written into memory, for libtiff's own codecs to encode single strips.
struct MemoryTiff
{
  std::vector<std::uint8_t> bytes;
  // May lie past the end after a seek; a read there gives nothing and a write fills the gap with
  // zeros.
  std::uint64_t position = 0;
};

tsize_t memoryRead(thandle_t handle, tdata_t data, tsize_t size)
{
  auto* m = static_cast<MemoryTiff*>(handle);
  // Clamps the request to what is left: with 100 bytes stored and position 90, a request for 20
  // gives 10. The inner minimum keeps the unsigned subtraction from wrapping when the position is
  // past the end.
  const std::uint64_t n = std::min<std::uint64_t>(
    static_cast<std::uint64_t>(size), m->bytes.size() - std::min<std::uint64_t>(m->position, m->bytes.size()));
  std::memcpy(data, m->bytes.data() + m->position, n);
  m->position += n;
  return static_cast<tsize_t>(n);
}

tsize_t memoryWrite(thandle_t handle, tdata_t data, tsize_t size)
{
  auto* m = static_cast<MemoryTiff*>(handle);
  const auto n = static_cast<std::uint64_t>(size);
  // Grows the file only when the write passes its end, so libtiff can go back and overwrite
  // earlier bytes without losing what follows.
  if (m->position + n > m->bytes.size())
    m->bytes.resize(m->position + n);
  std::memcpy(m->bytes.data() + m->position, data, n);
  m->position += n;
  return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence)
{
  auto* m = static_cast<MemoryTiff*>(handle);
  const std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : m->bytes.size();
  m->position = base + offset;
  return m->position;
}

int memoryClose(thandle_t)
{
  // The bytes belong to the MemoryTiff of codecStrip, so there is nothing to release.
  return 0;
}

toff_t memorySize(thandle_t handle)
{
  return static_cast<MemoryTiff*>(handle)->bytes.size();
}

int memoryMap(thandle_t, tdata_t*, toff_t*)
{
  // Zero refuses the mapping and leaves libtiff with the read and seek functions. A mapped pointer
  // would dangle as soon as a write made the vector move.
  return 0;
}

void memoryUnmap(thandle_t, tdata_t, toff_t) {}

// The bytes libtiff's codec `code` stores for one strip: a plane of width x height voxels of
// `info`'s type, one sample, with the predictor writePage sets for it. The codec keeps no state
// from strip to strip, so these are the bytes of the file's strip.
std::vector<std::uint8_t> codecStrip(const std::uint8_t* plane, const KelpInfo& info, std::uint16_t code)
{
  // The TIFF handle keeps pointers to memory and state, so both must outlive it.
  MemoryTiff memory;
  detail::TiffHandlerState state;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options)
    throw ZException("Can not allocate libtiff open options");
  // Handlers set per handle give each strip its own error state, which matters because
  // preparePages calls this function from parallel tasks.
  TIFFOpenOptionsSetErrorHandlerExtR(options, &detail::tiffErrorHandler, &state);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &detail::tiffWarningHandler, &state);
  TIFF* tif = TIFFClientOpenExt("<memory>", "w", static_cast<thandle_t>(&memory), &memoryRead, &memoryWrite,
                                &memorySeek, &memoryClose, &memorySize, &memoryMap, &memoryUnmap, options);
  TIFFOpenOptionsFree(options);
  if (!tif) {
    // A message collected from libtiff takes precedence; the general exception covers a failure
    // that left none.
    state.throwIfFailed();
    throw ZException("Can not open a TIFF in memory");
  }
  const auto h = static_cast<std::uint32_t>(info.height);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(info.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * info.bytesPerVoxel));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // Must come before the predictor, a tag that libtiff knows only once the codec is chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, code);
  // This choice has to stay equal to the one in writePage. The file's directory declares the
  // predictor set there, and a strip encoded with another one would decode to wrong values.
  if (hasPredictor(code)) {
    if (info.voxelFormat == VoxelFormat::Float)
      TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    else if (info.bytesPerVoxel == 2 || info.bytesPerVoxel == 4)
      TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(info.voxelFormat));
  const std::uint64_t bytes = info.width * info.height * info.bytesPerVoxel;
  // libtiff's encoders take a non-const buffer but leave the caller's data alone.
  const tmsize_t written =
    TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint8_t*>(plane), static_cast<tmsize_t>(bytes));
  // libtiff chooses where the strip goes, so its place is read back from the handle. The arrays
  // belong to libtiff, and the bytes must be copied out before TIFFCleanup.
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  const bool known = written >= 0 && TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                     TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) == 1 && offsets && counts &&
                     offsets[0] + counts[0] <= memory.bytes.size();
  std::vector<std::uint8_t> strip;
  if (known)
    strip.assign(memory.bytes.begin() + static_cast<std::ptrdiff_t>(offsets[0]),
                 memory.bytes.begin() + static_cast<std::ptrdiff_t>(offsets[0] + counts[0]));
  // Frees the handle without writing a directory.
  TIFFCleanup(tif);
  // Thrown after the cleanup so that a failed encode does not leak the handle.
  state.throwIfFailed();
  if (!known)
    throw ZException("libtiff: a strip encoded in memory has no place");
  return strip;
}

}  // namespace

std::uint16_t tiffCompression(Compression compression)
{
  for (const CompressionCode& row : kCompressionCodes)
    if (row.compression == compression)
      return row.code;
  throw ZException(fmt::format("invalid Compression for Tiff: {}", enumToString(compression)));
}

bool isTiffCompressionAvailable(Compression compression)
{
  if (compression == Compression::NONE)
    return true;
  // A compression without a row in the table throws here and does not give false.
  return TIFFIsCODECConfigured(tiffCompression(compression)) != 0;
}

Compression defaultTiffCompression()
{
  // Listed by preference; the first codec built into libtiff is taken, and NONE remains if there
  // is none.
  for (Compression c : {Compression::LZW, Compression::ADOBE_DEFLATE, Compression::PACKBITS})
    if (isTiffCompressionAvailable(c))
      return c;
  return Compression::NONE;
}

Compression effectiveTiffCompression(Compression requested)
{
  // AUTO is tested first because isTiffCompressionAvailable would throw for it.
  return requested == Compression::AUTO || !isTiffCompressionAvailable(requested) ? defaultTiffCompression()
                                                                                  : requested;
}

// A slice must be a single plane of a single time whose width, height, channels and voxel type
// equal those of the whole image; z and t serve the message alone.
void checkProviderSlice(const Kelp& slice, const KelpInfo& info, std::uint64_t z, std::uint64_t t)
{
  const KelpInfo& si = slice.info();
  if (si.width != info.width || si.height != info.height || si.numChannels != info.numChannels ||
      si.bytesPerVoxel != info.bytesPerVoxel || si.voxelFormat != info.voxelFormat || si.depth != 1 || si.numTimes != 1)
    throw ZException(fmt::format("slice (z {}, t {}) of the provider ({}) does not match its info ({})", z, t,
                                 toJsonString(si), toJsonString(info)));
}

// Counts uncompressed voxel bytes, so a file that compresses well may be BigTIFF although its
// final size would not need it.
bool ZTiffWriter::needsBigTiff(const KelpInfo& info)
{
  // Unsigned 64-bit products; an image that large wraps only far beyond any real file.
  return info.width * info.height * info.depth * info.numChannels * info.numTimes * info.bytesPerVoxel >
         kBigTiffThreshold;
}

ZTiffWriter::ZTiffWriter()
  : m_closeProc(&TIFFClose)
  , m_state(std::make_unique<detail::TiffHandlerState>())
{
}

ZTiffWriter::~ZTiffWriter()
{
  // A destructor should not throw, so errors of this last write go unreported. Callers who need to
  // know about them call close first.
  if (m_tif)
    m_closeProc(m_tif);
}

void ZTiffWriter::startWriteback()
{
  // Bytes are counted from the file's size, so libtiff's own file position is left alone.
  constexpr std::uint64_t kWritebackBytes = std::uint64_t(8) << 20;
  // Pipes and other targets that are not regular files have no useful size, so they are skipped
  // without an error.
  const int fd = TIFFFileno(m_tif);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  // The qualifier is needed because the member function of the same name hides the free one.
  vorn::startWriteback(fd, static_cast<std::uint64_t>(st.st_size), m_writebackFrom, kWritebackBytes);
}

void ZTiffWriter::check()
{
  m_state->throwIfFailed(true);
}

void ZTiffWriter::close()
{
  if (!m_tif)
    return;
  // Cleared so that a value found afterwards does not stem from an earlier, unrelated call.
  errno = 0;
  // m_tif is null before the handle is closed, so if check throws, the destructor does not close
  // it again. A second call to close does nothing.
  m_closeProc(std::exchange(m_tif, nullptr));
  check();
}

void ZTiffWriter::open(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  // 2 is TIFF's code for unassociated alpha; -1 lies outside the range writePage accepts, so no
  // ExtraSamples tag is written.
  open(file, params.compression, info.lastChannelIsAlphaChannel ? 2 : -1, needsBigTiff(info));
  // Must follow the inner open, which resets the level to 6.
  m_zlibLevel = zlibLevel(params);
}

void ZTiffWriter::open(const QString& file, Compression compression, std::int32_t extraSamples, bool bigTiff)
{
  // Opening again ends the previous file first, without reporting its errors. The state is then
  // cleared in place, not replaced, and only after the old handle can no longer write to it.
  if (m_tif)
    m_closeProc(std::exchange(m_tif, nullptr));
  *m_state = detail::TiffHandlerState{};
  if (compression != Compression::AUTO && !isTiffCompressionAvailable(compression))
    LOG(WARNING) << fmt::format("Compression {} is not supported or not applicable, switching to default compression.",
                                enumToString(compression));
  m_compression = effectiveTiffCompression(compression);
  m_zlibLevel = 6;
  m_extraSamples = extraSamples;
  m_fileName = file;
  m_writebackFrom = 0;
  // The mode w8 makes libtiff write BigTIFF with 64-bit offsets, while w gives the classic format.
  m_tif = detail::openTiffFile(file, bigTiff ? "w8" : "w", m_state.get());
  if (!m_tif) {
    *m_state = detail::TiffHandlerState{};
    throw ZException(fmt::format("Can't open {} for writing", file.toStdString()), true);
  }
  check();
}

void ZTiffWriter::setZipQuality(std::uint16_t code)
{
  // A pseudo-tag of the codec, only known once the compression is set.
  if (code == COMPRESSION_DEFLATE || code == COMPRESSION_ADOBE_DEFLATE)
    TIFFSetField(m_tif, TIFFTAG_ZIPQUALITY, static_cast<int>(m_zlibLevel));
}

// The bytes go to the file without encoding, so they must already match the compression and
// predictor tags of the current page.
void ZTiffWriter::writeRawStrip(std::uint32_t strip, const std::vector<std::uint8_t>& data)
{
  errno = 0;
  const tmsize_t n =
    TIFFWriteRawStrip(m_tif, strip, const_cast<std::uint8_t*>(data.data()), static_cast<tmsize_t>(data.size()));
  check();
  if (n < 0)
    throw ZException(fmt::format("Can not write strip {} of {}", strip, m_fileName.toStdString()));
}

bool ZTiffWriter::preparesPages(const KelpInfo& info) const
{
  const std::uint16_t code = tiffCompression(m_compression);
  // writePage interleaves the channels of such an image into one strip, so strips prepared per
  // channel would not fit it.
  const bool colourPlane = info.numTimes == 1 && info.depth == 1 && (info.numChannels == 3 || info.numChannels == 4);
  // Float data is left out for deflate because predictRows handles integer differences, not the
  // floating-point predictor. LZW may be float, since codecStrip lets libtiff apply the predictor.
  const bool deflate =
    (code == COMPRESSION_DEFLATE || code == COMPRESSION_ADOBE_DEFLATE) && info.voxelFormat != VoxelFormat::Float;
  return m_tif && (deflate || code == COMPRESSION_LZW) && !colourPlane && info.bytesPerVoxel <= 8 && info.width > 0 &&
         info.height > 0;
}

// The result is indexed by the position in pages, then by channel; one inner entry is what
// writePage takes as prepared. The open file is not written to, so pages can be stored later in
// the order the caller needs.
std::vector<std::vector<std::vector<std::uint8_t>>> ZTiffWriter::preparePages(
  const Kelp& img, const std::vector<std::pair<std::int64_t, std::int64_t>>& pages) const
{
  const KelpInfo& info = img.info();
  VORN_CHECK(preparesPages(info), fmt::format("pages of img <{}> are not compressed ahead", info));
  const std::uint64_t planeBytes = info.width * info.height * info.bytesPerVoxel;
  const std::uint64_t channelBytes = info.depth * planeBytes;
  // deflatePiece gets this flag and must match the horizontal predictor tag in writePage. Float
  // images do not reach the deflate path.
  const bool predictor = info.bytesPerVoxel == 2 || info.bytesPerVoxel == 4;
  for (const auto& [z, t] : pages)
    VORN_CHECK(z >= 0 && static_cast<std::uint64_t>(z) < info.depth && t >= 0 &&
                 static_cast<std::uint64_t>(t) < info.numTimes,
               fmt::format("page z {}, t {} of img <{}>", z, t, info));
  const std::uint64_t strips = pages.size() * info.numChannels;
  // Strips are numbered page by page: with 2 channels, strip 5 is channel 1 of pages[2]. In memory
  // a time point holds its channels one after another, each with all its z planes.
  const auto planeOf = [&](std::uint64_t strip) {
    const auto [z, t] = pages[strip / info.numChannels];
    const std::uint64_t c = strip % info.numChannels;
    return img.data(static_cast<std::uint64_t>(t)) + c * channelBytes + static_cast<std::uint64_t>(z) * planeBytes;
  };
  // All slots exist before the parallel loops start, so each task assigns its own elements and no
  // lock is needed.
  std::vector<std::vector<std::vector<std::uint8_t>>> out(pages.size(),
                                                          std::vector<std::vector<std::uint8_t>>(info.numChannels));
  const std::uint16_t code = tiffCompression(m_compression);
  if (code == COMPRESSION_LZW) {
    // libtiff's own codec, one strip per task.
    forEachRowRange(strips, strips > 1, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t k = first; k < last; ++k)
        out[k / info.numChannels][k % info.numChannels] = codecStrip(planeOf(k), info, code);
    });
    return out;
  }
  // Every strip (a plane) is cut into pieces of whole rows, compressed in parallel over all pieces
  // of all pages; the pieces depend on the plane's size only, so the stored bytes do too.
  const std::uint64_t pieceRows = deflatePieceRows(info.width * info.bytesPerVoxel);
  // Rounded up, so the last piece may be shorter: 1000 rows in pieces of 300 give 4 pieces, the
  // last with 100 rows.
  const std::uint64_t piecesPerStrip = (info.height + pieceRows - 1) / pieceRows;
  std::vector<std::vector<DeflatePiece>> pieces(strips, std::vector<DeflatePiece>(piecesPerStrip));
  // One flat index over the pieces of all strips spreads the work evenly even when there is a
  // single large plane. With 4 pieces per strip, k = 9 is piece 1 of strip 2.
  forEachRowRange(strips * piecesPerStrip, strips * piecesPerStrip > 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t k = first; k < last; ++k) {
      const std::uint64_t strip = k / piecesPerStrip;
      const std::uint64_t piece = k % piecesPerStrip;
      const std::uint64_t row = piece * pieceRows;
      pieces[strip][piece] =
        deflatePiece(planeOf(strip), info.width, info.bytesPerVoxel, predictor, m_zlibLevel, row,
                     std::min<std::uint64_t>(info.height, row + pieceRows), piece + 1 == piecesPerStrip);
    }
  });
  // A second pass, because joining needs every piece of a strip to be finished.
  forEachRowRange(strips, strips > 1, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t k = first; k < last; ++k)
      out[k / info.numChannels][k % info.numChannels] = joinDeflatePieces(pieces[k], m_zlibLevel);
  });
  return out;
}

void ZTiffWriter::writeStrip(std::uint32_t strip, const std::uint8_t* data, std::uint64_t bytes)
{
  errno = 0;
  if (tiffCompression(m_compression) == COMPRESSION_LZW) {
    writeStripByRows(strip, data, bytes);
    return;
  }
  // libtiff's encoders take a non-const buffer but leave the caller's data alone.
  const tmsize_t n = TIFFWriteEncodedStrip(m_tif, strip, const_cast<std::uint8_t*>(data), static_cast<tmsize_t>(bytes));
  // check comes first so that libtiff's own message is thrown when there is one; the exception
  // below covers a failure without a message.
  check();
  if (n < 0)
    throw ZException(fmt::format("Can not write strip {} of {}", strip, m_fileName.toStdString()));
}

void ZTiffWriter::writeStripByRows(std::uint32_t strip, const std::uint8_t* data, std::uint64_t bytes)
{
  // A strip's encode copies the whole strip for the predictor and keeps the encoded strip until it
  // ends; row by row the predictor works on a copy of one row, and the encoded bytes go to the file
  // whenever the buffer set up here fills. The strip's first row starts its encoder, the flush
  // after its last row ends it, so the stored bytes are those of the strip's encode. A page's
  // first strip comes before any other, with nothing of the page encoded yet.
  constexpr tmsize_t kRawBytes = tmsize_t(1) << 20;
  std::uint32_t height = 0;
  // The strip spans the whole page, so its row size follows from dividing by the page height, and
  // a remainder would mean that data and tags disagree.
  VORN_CHECK(TIFFGetField(m_tif, TIFFTAG_IMAGELENGTH, &height) == 1 && height > 0 && bytes % height == 0,
             fmt::format("strip {} of {} bytes", strip, bytes));
  if (strip == 0 && TIFFWriteBufferSetup(m_tif, nullptr, kRawBytes) != 1) {
    check();
    throw ZException(fmt::format("Can not write strip {} of {}", strip, m_fileName.toStdString()));
  }
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(m_tif, TIFFTAG_PLANARCONFIG, &planar);
  // With separate planes and one strip per channel, the strip number is also the sample number
  // that TIFFWriteScanline expects. A contiguous page has strip 0 alone.
  const auto sample = static_cast<std::uint16_t>(planar == PLANARCONFIG_SEPARATE ? strip : 0);
  const std::uint64_t rowBytes = bytes / height;
  std::vector<std::uint8_t> row(rowBytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The predictor may change the row in place, so the encoder gets a copy and the caller's image
    // stays intact.
    std::memcpy(row.data(), data + y * rowBytes, rowBytes);
    if (TIFFWriteScanline(m_tif, row.data(), y, sample) != 1) {
      check();
      throw ZException(fmt::format("Can not write strip {} of {}", strip, m_fileName.toStdString()));
    }
  }
  const int flushed = TIFFFlushData(m_tif);
  check();
  if (flushed != 1)
    throw ZException(fmt::format("Can not write strip {} of {}", strip, m_fileName.toStdString()));
}

// A negative c writes all channels into one page, otherwise the page holds just channel c. When
// meta images are written, their directories follow the page at once, so one call can add several
// directories.
void ZTiffWriter::writePage(const Kelp& img, std::int64_t z, std::int64_t t, std::int64_t c, bool writeMetaImages,
                            const std::vector<KelpMetaTag>& tags,
                            const std::vector<std::vector<std::uint8_t>>* prepared)
{
  VORN_CHECK(m_tif);
  const KelpInfo& info = img.info();
  VORN_CHECK(z >= 0 && static_cast<std::uint64_t>(z) < info.depth && t >= 0 &&
               static_cast<std::uint64_t>(t) < info.numTimes &&
               (c < 0 || static_cast<std::uint64_t>(c) < info.numChannels),
             fmt::format("page z {}, t {}, c {} of img <{}>", z, t, c, info));
  // TIFF stores width and height in 32 bits and the sample count in 16; larger values would be cut
  // off by the casts below.
  VORN_CHECK(info.width <= std::numeric_limits<std::uint32_t>::max() &&
               info.height <= std::numeric_limits<std::uint32_t>::max() && info.numChannels <= 65535 &&
               info.bytesPerVoxel <= 8,
             fmt::format("img <{}> does not fit a tiff page", info));
  const std::uint16_t code = tiffCompression(m_compression);

  for (const KelpMetaTag& tag : tags) {
    if (tag.m_tag < 1 || tag.m_tag > 65534)
      continue;
    const TIFFField* field = TIFFFindField(m_tif, static_cast<ttag_t>(tag.m_tag), TIFF_ANY);
    // libtiff's setter reads values by the field's own type, which a text pointer matches only
    // for ASCII fields; anything else would be read as the wrong type.
    if (tag.m_dataType != TIFF_ASCII || !field || TIFFFieldDataType(field) != TIFF_ASCII) {
      LOG(WARNING) << "Tag " << tag.m_tag << " (" << tag.m_name << ") is not a text tag libtiff knows; not written";
      continue;
    }
    // The stored text may lack a terminating zero, so the length stops at the first zero or at the
    // end of the data, and c_str supplies the terminator libtiff needs.
    const std::string text(reinterpret_cast<const char*>(tag.dataArray()),
                           strnlen(reinterpret_cast<const char*>(tag.dataArray()), tag.m_data.size()));
    TIFFSetField(m_tif, static_cast<ttag_t>(tag.m_tag), text.c_str());
    check();
  }

  const bool colourPlane =
    z == 0 && t == 0 && info.numTimes == 1 && info.depth == 1 && (info.numChannels == 3 || info.numChannels == 4);
  // With c < 0, a single plane of 3 or 4 channels becomes one interleaved strip, while 2 channels,
  // or 3 channels in a stack, get one strip per channel.
  const bool separate = c < 0 && info.numChannels != 1 && !colourPlane;
  const std::uint16_t samples = c < 0 ? static_cast<std::uint16_t>(info.numChannels) : 1;
  const std::uint16_t photometric = c < 0 && info.numChannels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  const auto w = static_cast<std::uint32_t>(info.width);
  const auto h = static_cast<std::uint32_t>(info.height);
  const auto bits = static_cast<std::uint16_t>(8 * info.bytesPerVoxel);

  TIFFSetField(m_tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(m_tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(m_tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(m_tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(m_tif, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(m_tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(m_tif, TIFFTAG_COMPRESSION, code);
  setZipQuality(code);
  check();
  if (code != COMPRESSION_NONE && hasPredictor(code)) {
    if (info.voxelFormat == VoxelFormat::Float)
      TIFFSetField(m_tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    else if (info.bytesPerVoxel == 2 || info.bytesPerVoxel == 4)
      TIFFSetField(m_tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (m_extraSamples >= 0 && m_extraSamples <= 2) {
    const auto extra = static_cast<std::uint16_t>(m_extraSamples);
    TIFFSetField(m_tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(m_tif, TIFFTAG_ROWSPERSTRIP, h);
  TIFFSetField(m_tif, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(info.voxelFormat));
  check();

  const KelpMetaImages::List& metaImages =
    writeMetaImages ? img.metaImages().find(KelpPlaneKey{t, -1, z}) : KelpMetaImages::List{};
  std::vector<std::uint64_t> subIfdOffsets(metaImages.size(), 0);
  if (!metaImages.empty()) {
    // Reserves one sub-directory offset per meta image. libtiff takes the next that many
    // directories as children of this page and fills in their offsets, so the loop at the end must
    // write exactly this number, or a following page would become a child.
    TIFFSetField(m_tif, TIFFTAG_SUBIFD, static_cast<std::uint16_t>(metaImages.size()), subIfdOffsets.data());
    check();
  }

  const std::uint64_t planeBytes = info.width * info.height * info.bytesPerVoxel;
  const std::uint64_t planeOffset = static_cast<std::uint64_t>(z) * planeBytes;
  const std::uint8_t* timePoint = img.data(static_cast<std::uint64_t>(t));
  const std::uint64_t channelBytes = info.depth * planeBytes;
  if (c >= 0) {
    // For planes of 200 bytes and depth 5, channel 1 at z = 3 starts at 1 * 1000 + 3 * 200 = 1600.
    // Prepared strips are not used for a single channel.
    writeStrip(0, timePoint + static_cast<std::uint64_t>(c) * channelBytes + planeOffset, planeBytes);
  } else if (!separate && info.numChannels > 1) {
    std::vector<std::uint8_t> interleaved(planeBytes * info.numChannels);
    // Starts at timePoint without planeOffset, which is right because this branch is reached for z
    // = 0 alone.
    detail::interleaveSamples(timePoint, interleaved.data(), info.width * info.height, info.numChannels,
                              info.bytesPerVoxel);
    writeStrip(0, interleaved.data(), interleaved.size());
  } else if (prepared) {
    // This compares the number of strips, not their content; the caller must pass the entry made
    // for this same z and t with the same compression.
    VORN_CHECK(c < 0 && !colourPlane && prepared->size() == info.numChannels, "prepared strips of another page");
    for (std::uint64_t i = 0; i < info.numChannels; ++i)
      writeRawStrip(static_cast<std::uint32_t>(i), (*prepared)[i]);
  } else {
    for (std::uint64_t i = 0; i < info.numChannels; ++i)
      writeStrip(static_cast<std::uint32_t>(i), timePoint + i * channelBytes + planeOffset, planeBytes);
  }
  errno = 0;
  // Ends the page and resets the handle's tags to their defaults, so each directory has to set all
  // its tags again.
  TIFFWriteDirectory(m_tif);
  check();
  startWriteback();

  for (const Kelp& meta : metaImages) {
    const KelpInfo& mi = meta.info();
    VORN_CHECK(!meta.isEmpty() && mi.width <= std::numeric_limits<std::uint32_t>::max() &&
                 mi.height <= std::numeric_limits<std::uint32_t>::max() && mi.numChannels <= 65535 &&
                 mi.bytesPerVoxel <= 8,
               fmt::format("meta image <{}> does not fit a tiff page", mi));
    // Marks the directory as a reduced version of another image. No predictor is set for meta
    // images, so their voxels are stored undifferenced.
    TIFFSetField(m_tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(m_tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(mi.width));
    TIFFSetField(m_tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(mi.height));
    TIFFSetField(m_tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * mi.bytesPerVoxel));
    TIFFSetField(m_tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(mi.numChannels));
    TIFFSetField(m_tif, TIFFTAG_COMPRESSION, code);
    setZipQuality(code);
    TIFFSetField(m_tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(m_tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(m_tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(mi.height));
    TIFFSetField(m_tif, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(mi.voxelFormat));
    check();
    const std::uint64_t bytes = mi.width * mi.height * mi.bytesPerVoxel;
    // Channels lie mi.depth planes apart, and the first plane of each at time 0 is written as its
    // strip.
    const std::uint64_t metaChannelBytes = mi.depth * bytes;
    for (std::uint64_t i = 0; i < mi.numChannels; ++i)
      writeStrip(static_cast<std::uint32_t>(i), meta.data(0) + i * metaChannelBytes, bytes);
    errno = 0;
    TIFFWriteDirectory(m_tif);
    check();
  }
}

}  // namespace vorn
