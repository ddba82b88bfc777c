#include "img/containers/zjpegxr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <QFile>
#include <QString>
#include <fmt/format.h>

#include "img/containers/zjxrguard_p.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/core/zparallel.h"
#include "img/io/kelprawio.h"

// Last: jxrlib's headers define macros such as Test, Report, min and max.
#include <JXRGlue.h>
#undef min
#undef max

namespace vorn {

namespace {

using u64 = std::uint64_t;

// ---------------------------------------------------------------------------------------------
// Errors

struct JxrErrorText
{
  long code;
  const char* text;
  bool appendErrno;
};

constexpr JxrErrorText kJxrErrors[] = {
  {WMP_errFail, "JXR Fail", true},
  {WMP_errNotYetImplemented, "Not yet implemented", false},
  {WMP_errAbstractMethod, "Abstract method", false},
  {WMP_errOutOfMemory, "Out of memory", false},
  {WMP_errFileIO, "File I/O error", true},
  {WMP_errBufferOverflow, "Buffer overflow", false},
  {WMP_errInvalidParameter, "Invalid parameter", false},
  {WMP_errInvalidArgument, "Invalid argument", false},
  {WMP_errUnsupportedFormat, "Unsupported format", false},
  {WMP_errIncorrectCodecVersion, "Incorrect codec version", false},
  {WMP_errIndexNotFound, "Index not found", false},
  {WMP_errOutOfSequence, "Out of sequence", false},
  {WMP_errNotInitialized, "Not Initialized", false},
  {WMP_errMustBeMultipleOf16LinesUntilLastCall, "Must be multiple of 16 lines until last call", false},
  {WMP_errPlanarAlphaBandedEncRequiresTempFile, "Planar alpha banded encoder requires temp files", true},
  {WMP_errAlphaModeCannotBeTranscoded, "Alpha mode cannot be transcoded", false},
  {WMP_errIncorrectCodecSubVersion, "Incorrect codec subversion", false},
};

[[noreturn]] void throwDamaged(const char* fault)
{
  throw ZException(fmt::format("damaged JPEG XR stream: {}", fault));
}

// ---------------------------------------------------------------------------------------------
// The bytes of a stream: a caller's block or a file.

class JxrSource
{
public:
  JxrSource(const char* data, std::size_t size)
    : m_data(reinterpret_cast<const std::uint8_t*>(data))
    , m_size(size)
  {
  }
  // Opens the file for reading; "File I/O error" with the system's text when it cannot.
  explicit JxrSource(const QString& file)
  {
    const QByteArray name = QFile::encodeName(file);
    errno = 0;
    m_file = std::fopen(name.constData(), "rb");
    if (!m_file)
      throwJxrError(WMP_errFileIO);
    if (fseeko(m_file, 0, SEEK_END) != 0 || (m_size = static_cast<u64>(ftello(m_file))) == u64(-1)) {
      std::fclose(m_file);
      m_file = nullptr;
      throwJxrError(WMP_errFileIO);
    }
  }
  ~JxrSource()
  {
    if (m_file)
      std::fclose(m_file);
  }
  JxrSource(const JxrSource&) = delete;
  JxrSource& operator=(const JxrSource&) = delete;

  u64 size() const noexcept { return m_size; }

  // Copies the bytes [pos, pos + n) that lie inside the source and zeros for the rest; false when the
  // file cannot be read.
  bool read(u64 pos, void* dst, std::size_t n) noexcept
  {
    auto* out = static_cast<std::uint8_t*>(dst);
    const std::size_t have = pos >= m_size ? 0 : static_cast<std::size_t>(std::min<u64>(n, m_size - pos));
    if (have > 0) {
      if (m_data) {
        std::memcpy(out, m_data + pos, have);
      } else {
        // jxrlib reads mostly in sequence: seek only when it jumps, keeping the stdio buffer.
        if (pos != m_filePos && fseeko(m_file, static_cast<off_t>(pos), SEEK_SET) != 0)
          return false;
        m_filePos = pos + have;
        if (std::fread(out, 1, have, m_file) != have) {
          m_filePos = u64(-1);
          return false;
        }
      }
    }
    std::memset(out + have, 0, n - have);
    return true;
  }

  // The n bytes at pos, all inside the source, else false.
  bool readExact(u64 pos, void* dst, std::size_t n) noexcept
  {
    return pos <= m_size && n <= m_size - pos && read(pos, dst, n);
  }

private:
  const std::uint8_t* m_data = nullptr;
  std::FILE* m_file = nullptr;
  u64 m_size = 0;
  u64 m_filePos = u64(-1);  // where the file's own position is, -1 when not known
};

// ---------------------------------------------------------------------------------------------
// The container. jxrlib's own parser asserts on several values a damaged file can hold (and the
// Debian build keeps its assertions), so the container is read here, bounds-checked, and jxrlib is
// given a rebuilt one that holds only what decoding needs: the pixel format and the image and
// alpha planes. The rebuilt header and directory are placed in front of the original bytes, whose
// offsets move by the header's size.

constexpr std::uint16_t kTagPixelFormat = 0xBC01;
constexpr std::uint16_t kTagImageOffset = 0xBCC0;
constexpr std::uint16_t kTagImageByteCount = 0xBCC1;
constexpr std::uint16_t kTagAlphaOffset = 0xBCC2;
constexpr std::uint16_t kTagAlphaByteCount = 0xBCC3;
constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

struct Container
{
  std::uint8_t version = 0;
  std::uint8_t pixelFormat[16] = {};
  u64 imageOffset = 0;
  u64 imageBytes = 0;
  bool hasAlpha = false;
  u64 alphaOffset = 0;
  u64 alphaBytes = 0;
};

std::uint16_t le16(const std::uint8_t* p)
{
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p)
{
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void putLe16(std::uint8_t* p, std::uint16_t v)
{
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void putLe32(std::uint8_t* p, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Container readContainer(JxrSource& source)
{
  std::uint8_t header[8];
  if (!source.readExact(0, header, sizeof header) || header[0] != 'I' || header[1] != 'I' || header[2] != 0xBC)
    throwJxrError(WMP_errUnsupportedFormat);  // not a JPEG XR container
  Container c;
  c.version = header[3];
  const u64 ifd = le32(header + 4);
  std::uint8_t countBytes[2];
  if (!source.readExact(ifd, countBytes, 2))
    throwDamaged("image directory outside the stream");
  const std::uint16_t count = le16(countBytes);
  std::vector<std::uint8_t> entries(std::size_t(count) * 12);
  if (count == 0 || !source.readExact(ifd + 2, entries.data(), entries.size()))
    throwDamaged("image directory outside the stream");

  bool havePixelFormat = false, haveImageOffset = false, haveImageBytes = false, haveAlphaBytes = false;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* e = entries.data() + std::size_t(i) * 12;
    const std::uint16_t tag = le16(e);
    const std::uint16_t type = le16(e + 2);
    const std::uint32_t n = le32(e + 4);
    auto scalar = [&](u64& value, bool& seen) {
      if (seen)
        return;
      if (n != 1 || (type != kTypeShort && type != kTypeLong))
        throwDamaged("bad plane offset or size entry");
      value = type == kTypeShort ? le16(e + 8) : le32(e + 8);
      seen = true;
    };
    switch (tag) {
      case kTagPixelFormat:
        if (havePixelFormat)
          break;
        if (type != kTypeByte || n != 16 || !source.readExact(le32(e + 8), c.pixelFormat, 16))
          throwDamaged("bad pixel format entry");
        havePixelFormat = true;
        break;
      case kTagImageOffset:
        scalar(c.imageOffset, haveImageOffset);
        break;
      case kTagImageByteCount:
        scalar(c.imageBytes, haveImageBytes);
        break;
      case kTagAlphaOffset:
        scalar(c.alphaOffset, c.hasAlpha);
        break;
      case kTagAlphaByteCount:
        scalar(c.alphaBytes, haveAlphaBytes);
        break;
      default:
        break;
    }
  }
  if (!havePixelFormat)
    throwDamaged("no pixel format");
  if (!haveImageOffset || !haveImageBytes || c.imageBytes == 0)
    throwDamaged("no image plane");
  const u64 size = source.size();
  if (c.imageOffset > size || c.imageBytes > size - c.imageOffset)
    throwDamaged("image plane cut short");
  if (c.hasAlpha) {
    // jxrlib writes the alpha plane's end offset where its byte count belongs; either reading must
    // end inside the stream.
    const bool asCount = c.alphaOffset < size && c.alphaBytes <= size - c.alphaOffset;
    const bool asEnd = c.alphaBytes > c.alphaOffset && c.alphaBytes <= size;
    if (!haveAlphaBytes || !(asCount || asEnd))
      throwDamaged("alpha plane cut short");
  }
  return c;
}

// The header, directory and pixel format jxrlib reads in front of the original bytes.
constexpr std::size_t kPrefixCapacity = 8 + 2 + 5 * 12 + 4 + 16;

struct Prefix
{
  std::uint8_t bytes[kPrefixCapacity] = {};
  std::size_t size = 0;
};

Prefix rebuildContainer(const Container& c, u64 sourceSize)
{
  Prefix p;
  const std::uint16_t count = c.hasAlpha ? 5 : 3;
  const std::size_t guidAt = 8 + 2 + std::size_t(count) * 12 + 4;
  p.size = guidAt + 16;
  // Offsets stay 32-bit in the rebuilt directory.
  if (sourceSize + p.size > std::numeric_limits<std::uint32_t>::max())
    throwDamaged("stream larger than its container can address");
  std::uint8_t* b = p.bytes;
  b[0] = 'I';
  b[1] = 'I';
  b[2] = 0xBC;
  b[3] = c.version;
  putLe32(b + 4, 8);
  putLe16(b + 8, count);
  std::uint8_t* e = b + 10;
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t n, u64 value) {
    putLe16(e, tag);
    putLe16(e + 2, type);
    putLe32(e + 4, n);
    putLe32(e + 8, static_cast<std::uint32_t>(value));
    e += 12;
  };
  const u64 shift = p.size;
  entry(kTagPixelFormat, kTypeByte, 16, guidAt);
  entry(kTagImageOffset, kTypeLong, 1, c.imageOffset + shift);
  entry(kTagImageByteCount, kTypeLong, 1, c.imageBytes);
  if (c.hasAlpha) {
    entry(kTagAlphaOffset, kTypeLong, 1, c.alphaOffset + shift);
    // Where the byte count holds the end offset, the end moves with the data.
    const bool asEnd = !(c.alphaOffset < sourceSize && c.alphaBytes <= sourceSize - c.alphaOffset);
    entry(kTagAlphaByteCount, kTypeLong, 1, asEnd ? c.alphaBytes + shift : c.alphaBytes);
  }
  putLe32(e, 0);  // no next directory
  std::memcpy(b + guidAt, c.pixelFormat, 16);
  return p;
}

// Fills a stream record with the functions of S, an object that holds the record as its first
// member, tracks `pos` and outlives jxrlib's use of it: jxrlib's Close only lets go of the stream.
template <class S>
void bindStream(WMPStream& ws)
{
  ws.fMem = FALSE;
  ws.Close = [](WMPStream** s) -> ERR {
    *s = nullptr;
    return WMP_errSuccess;
  };
  ws.EOS = &S::eos;
  ws.Read = &S::read;
  ws.Write = &S::write;
  ws.SetPos = &S::setPos;
  ws.GetPos = [](WMPStream* s, size_t* offset) -> ERR {
    *offset = static_cast<size_t>(S::self(s)->pos);
    return WMP_errSuccess;
  };
}

// A jxrlib read stream over the rebuilt container followed by the source. Reads beyond the end give
// zeros (jxrlib's bit reader reads ahead of the data it needs), so a decode never sees stale memory.
struct SourceStream
{
  WMPStream ws{};  // first: jxrlib knows the stream only by this member's address
  JxrSource* source = nullptr;
  Prefix prefix;
  u64 pos = 0;

  u64 total() const { return prefix.size + source->size(); }

  static SourceStream* self(WMPStream* s) { return reinterpret_cast<SourceStream*>(s); }

  static ERR read(WMPStream* s, void* pv, size_t cb)
  {
    SourceStream* me = self(s);
    auto* out = static_cast<std::uint8_t*>(pv);
    std::size_t done = 0;
    if (me->pos < me->prefix.size) {
      done = static_cast<std::size_t>(std::min<u64>(cb, me->prefix.size - me->pos));
      std::memcpy(out, me->prefix.bytes + me->pos, done);
    }
    if (done < cb && !me->source->read(me->pos + done - me->prefix.size, out + done, cb - done))
      return WMP_errFileIO;
    me->pos += cb;
    return WMP_errSuccess;
  }
  static ERR write(WMPStream*, const void*, size_t) { return WMP_errFileIO; }
  static ERR setPos(WMPStream* s, size_t offset)
  {
    SourceStream* me = self(s);
    if (offset > me->total())
      return WMP_errBufferOverflow;
    me->pos = offset;
    return WMP_errSuccess;
  }
  static Bool eos(WMPStream* s) { return self(s)->pos >= self(s)->total(); }

  SourceStream(JxrSource& src, const Prefix& p)
    : source(&src)
    , prefix(p)
  {
    bindStream<SourceStream>(ws);
  }
};

// ---------------------------------------------------------------------------------------------
// Decoding

struct DecoderRelease
{
  void operator()(PKImageDecode* d) const noexcept { d->Release(&d); }
};
using DecoderPtr = std::unique_ptr<PKImageDecode, DecoderRelease>;

struct StreamInfo
{
  KelpInfo info;
  bool premultiplied = false;
  bool bgr = false;
  bool hasAlpha = false;
};

// The stream info of a jxrlib pixel format for an image of width x height; checks in the order
// colour format, bit depth, unit.
KelpInfo jxrPixelFormatInfo(u64 width, u64 height, const PKPixelInfo& format)
{
  if (format.cfColorFormat != Y_ONLY && format.cfColorFormat != NCOMPONENT && format.cfColorFormat != CF_RGB &&
      format.cfColorFormat != CF_RGBE)
    throw ZException("Not supported color type");
  u64 bytesPerVoxel = 0;
  switch (format.bdBitDepth) {
    case BD_8:
      bytesPerVoxel = 1;
      break;
    case BD_16:
      bytesPerVoxel = 2;
      break;
    case BD_32:
    case BD_32F:
      bytesPerVoxel = 4;
      break;
    default:
      throw ZException("Not supported bit format");
  }
  const u64 n = format.cChannel;
  u64 channels = 0;
  if (format.cbitUnit == n * bytesPerVoxel * 8)
    channels = n;
  else if (format.cbitUnit == (n + 1) * bytesPerVoxel * 8)
    channels = n + 1;
  else
    throw ZException("Not supported bit unit");
  KelpInfo info;
  info.width = width;
  info.height = height;
  info.depth = 1;
  info.numTimes = 1;
  info.numChannels = channels;
  info.bytesPerVoxel = bytesPerVoxel;
  info.voxelFormat = format.bdBitDepth == BD_32F ? VoxelFormat::Float : VoxelFormat::Unsigned;
  info.lastChannelIsAlphaChannel = (format.grBit & PK_pixfmtHasAlpha) != 0;
  info.updateDefaults();
  return info;
}

// The codestream's own header must describe the pixels the container's pixel format promises:
// jxrlib takes the output colour format and bit depth from the codestream but the bits per pixel
// from the container, and writes as many samples per pixel as the codestream holds.
void checkCodestreamFormat(const PKImageDecode& d, const PKPixelInfo& format)
{
  bool fits = d.WMP.wmiI.cfColorFormat == format.cfColorFormat && d.WMP.wmiI.bdBitDepth == format.bdBitDepth;
  const COLORFORMAT coded = d.WMP.wmiSCP.cfColorFormat;
  const std::size_t channels = d.WMP.wmiSCP.cChannel;
  if (format.cfColorFormat == Y_ONLY)
    fits = fits && coded == Y_ONLY && channels == 1;
  else if (format.cfColorFormat == NCOMPONENT)
    fits = fits && coded == NCOMPONENT && channels + ((format.grBit & PK_pixfmtHasAlpha) ? 1 : 0) == format.cChannel;
  else
    fits = fits && ((coded == Y_ONLY && channels == 1) ||
                    ((coded == YUV_420 || coded == YUV_422 || coded == YUV_444) && channels == 3));
  if (!fits)
    throwDamaged("codestream does not match its pixel format");
}

// The width and height a codestream's image header declares: the signature "WMPHOTO" and a zero,
// four bytes of flags and formats (SHORT_HEADER_FLAG in the third), then width - 1 and height - 1 as
// 16- or 32-bit big-endian values. False when the header is not there.
bool codestreamSize(JxrSource& source, u64 offset, u64& width, u64& height)
{
  std::uint8_t h[8 + 4 + 8];
  if (!source.readExact(offset, h, 12) || std::memcmp(h, "WMPHOTO", 8) != 0)
    return false;
  const bool shortHeader = (h[10] & 0x80) != 0;
  const std::size_t n = shortHeader ? 2 : 4;
  if (!source.readExact(offset + 12, h + 12, 2 * n))
    return false;
  auto be = [&](const std::uint8_t* p) {
    u64 v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v = (v << 8) | p[i];
    return v;
  };
  width = be(h + 12) + 1;
  height = be(h + 12 + n) + 1;
  return true;
}

// The image header and the first image plane header of the codestream of a plane at `offset`
// (of `bytes` bytes), read here before jxrlib's parser, which asserts on (or writes past its tables
// for) values a damaged stream can hold: the tile grid (at most 4096 tiles a side, each at least a
// macroblock, inside the image), the overlap mode, the output colour format and bit depth, the
// coded colour format, the sub-bands and the component count (at most 16). Returns whether the
// codestream says an alpha plane follows its image plane.
bool checkCodestreamHeader(JxrSource& source, u64 offset, u64 bytes)
{
  constexpr std::size_t kMostHeaderBytes = 8 + 4 + 8 + 3 + 2 * 4096 * 2 + 3 + 8;
  std::vector<std::uint8_t> h(static_cast<std::size_t>(std::min<u64>(bytes, kMostHeaderBytes)));
  if (h.size() < 16 || !source.readExact(offset, h.data(), h.size()) || std::memcmp(h.data(), "WMPHOTO", 8) != 0)
    throwDamaged("no codestream header");
  u64 bit = 8 * 8;
  const auto take = [&](unsigned n) {
    if (bit + n > 8 * h.size())
      throwDamaged("codestream header cut short");
    u64 v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit)
      v = (v << 1) | ((h[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1u);
    return v;
  };
  take(4 + 1 + 3);  // version, hard tiling, sub-version
  const bool tiling = take(1) != 0;
  take(1 + 3 + 1);  // frequency mode, spatial transform, index table
  const u64 overlap = take(2);
  const bool shortHeader = take(1) != 0;
  take(1);  // long word
  const bool windowing = take(1) != 0;
  take(1 + 1 + 1 + 1);  // trim flexbits, reserved, red-blue, premultiplied
  const bool alphaPlane = take(1) != 0;
  const u64 outputFormat = take(4);
  const u64 outputDepth = take(4);
  const unsigned sizeBits = shortHeader ? 16 : 32;
  const u64 width = take(sizeBits) + 1;
  const u64 height = take(sizeBits) + 1;
  if (overlap >= OL_MAX)
    throwDamaged("overlap mode out of range");
  if (outputFormat >= CFT_MAX || outputFormat == 5)
    throwDamaged("output colour format out of range");
  if (outputDepth >= BDB_MAX && outputDepth != BD_1alt)
    throwDamaged("output bit depth out of range");
  if (tiling) {
    const u64 columns = (width + 15) / 16, rows = (height + 15) / 16;
    const u64 vertical = take(12), horizontal = take(12);  // tiles minus one
    if (vertical >= columns || horizontal >= rows)
      throwDamaged("more tiles than macroblocks");
    for (const auto& [count, extent] : {std::pair{vertical, columns}, std::pair{horizontal, rows}}) {
      u64 position = 0;
      for (u64 i = 0; i < count; ++i) {
        const u64 size = take(shortHeader ? 8 : 16);
        position += size;
        if (size == 0 || position >= extent)
          throwDamaged("tile outside the image");
      }
    }
  }
  if (windowing)
    take(4 * 6);
  // The image plane header follows on the next byte.
  bit = (bit + 7) / 8 * 8;
  const u64 codedFormat = take(3);
  take(1);  // no scaled arithmetic
  const u64 bands = take(4);
  if (codedFormat == 5 || codedFormat == 7)
    throwDamaged("coded colour format out of range");
  if (bands >= SB_MAX)
    throwDamaged("sub-bands out of range");
  if (codedFormat == NCOMPONENT) {
    const u64 components = take(4) + 1;
    if (components == 16 && take(12) != 0)
      throwDamaged("more than 16 components");
  }
  return alphaPlane;
}

// The least a JPEG XR codestream spends on a macroblock is about one bit (a constant plane, DC band
// only); a stream 8 times smaller than that for the size it declares is refused before any voxel
// buffer is allocated.
constexpr u64 kMaxMacroblocksPerByte = 64;

void checkPlausibleSize(u64 width, u64 height, u64 imageBytes)
{
  const u64 macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
  if (imageBytes < std::numeric_limits<u64>::max() / kMaxMacroblocksPerByte &&
      macroblocks > imageBytes * kMaxMacroblocksPerByte)
    throw ZException(
      fmt::format("JPEG XR stream of {} bytes is too small for an image of {} x {}", imageBytes, width, height));
}

// A decoder over a source: the rebuilt container, its stream and jxrlib's decoder.
class OpenDecoder
{
public:
  explicit OpenDecoder(JxrSource& source)
    : m_container(readContainer(source))
    , m_stream(source, rebuildContainer(m_container, source.size()))
  {
    // An alpha plane inside the image's codestream needs a pixel format with alpha and no alpha
    // plane of the container's (jxrlib's decoder set-up fails half-way, leaking, otherwise); the
    // container's alpha plane holds none of its own.
    const bool interleavedAlpha = checkCodestreamHeader(source, m_container.imageOffset, m_container.imageBytes);
    if (m_container.hasAlpha &&
        checkCodestreamHeader(source, m_container.alphaOffset, source.size() - m_container.alphaOffset))
      throwDamaged("alpha plane with an alpha plane of its own");
    if (interleavedAlpha) {
      PKPixelInfo declared{};
      declared.pGUIDPixFmt = reinterpret_cast<const PKPixelFormatGUID*>(m_container.pixelFormat);
      throwJxrError(PixelFormatLookup(&declared, LOOKUP_FORWARD));
      if (!(declared.grBit & PK_pixfmtHasAlpha) || m_container.hasAlpha)
        throwDamaged("codestream alpha plane that its pixel format does not hold");
    }
    PKImageDecode* raw = nullptr;
    throwJxrError(PKCodecFactory_CreateCodec(&IID_PKImageWmpDecode, reinterpret_cast<void**>(&raw)));
    m_decoder.reset(raw);
    throwJxrError(m_decoder->Initialize(m_decoder.get(), &m_stream.ws));

    PKPixelInfo format{};
    format.pGUIDPixFmt = &m_decoder->guidPixFormat;
    throwJxrError(PixelFormatLookup(&format, LOOKUP_FORWARD));
    m_info.info = jxrPixelFormatInfo(m_decoder->uWidth, m_decoder->uHeight, format);
    m_info.premultiplied = (format.grBit & PK_pixfmtPreMul) != 0;
    m_info.bgr = (format.grBit & PK_pixfmtBGR) != 0;
    m_info.hasAlpha = (format.grBit & PK_pixfmtHasAlpha) != 0;
    if (m_info.info.width == 0 || m_info.info.height == 0)
      throwDamaged("empty image");
    checkCodestreamFormat(*m_decoder, format);
    // jxrlib decodes a planar alpha channel with the image's geometry whatever its own header says.
    u64 alphaWidth = 0, alphaHeight = 0;
    if (m_container.hasAlpha && (!codestreamSize(source, m_container.alphaOffset, alphaWidth, alphaHeight) ||
                                 alphaWidth != m_info.info.width || alphaHeight != m_info.info.height))
      throwDamaged("alpha plane does not match the image");
    checkPlausibleSize(m_info.info.width, m_info.info.height, m_container.imageBytes);
  }

  const StreamInfo& info() const noexcept { return m_info; }

  OpenDecoder(const OpenDecoder&) = delete;
  OpenDecoder& operator=(const OpenDecoder&) = delete;
  ~OpenDecoder() { endPlaneDecoders(); }

  // Sets the window [left, left + width) x [top, top + height) that copyRows decodes from its top
  // row down.
  void setWindow(u64 left, u64 top, u64 width, u64 height)
  {
    constexpr u64 kMaxI32 = static_cast<u64>(std::numeric_limits<std::int32_t>::max());
    if (width > kMaxI32 || height > kMaxI32)
      throw ZException(fmt::format("JPEG XR window of {} x {} is too large to decode", width, height));
    PKImageDecode* d = m_decoder.get();
    d->WMP.wmiI.cROILeftX = static_cast<size_t>(left);
    d->WMP.wmiI.cROITopY = static_cast<size_t>(top);
    d->WMP.wmiI.cROIWidth = static_cast<size_t>(width);
    d->WMP.wmiI.cROIHeight = static_cast<size_t>(height);
    d->WMP.wmiSCP.uAlphaMode = m_info.hasAlpha ? 2 : 0;
    m_windowWidth = width;
    m_windowHeight = height;
    m_nextRow = 0;
  }

  // Decodes the next `rows` rows of the window, every channel, pixel-interleaved into dst with rows
  // `stride` bytes apart. jxrlib keeps its plane decoders between calls and decodes macroblock rows
  // as they are asked for.
  void copyRows(u64 rows, std::uint8_t* dst, u64 stride)
  {
    if (stride > std::numeric_limits<std::uint32_t>::max())
      throw ZException(fmt::format("JPEG XR rows of {} bytes are too long to decode", stride));
    PKImageDecode* d = m_decoder.get();
    const PKRect rect{0, static_cast<I32>(m_nextRow), static_cast<I32>(m_windowWidth), static_cast<I32>(rows)};
    const bool last = m_nextRow + rows == m_windowHeight;
    const std::size_t imageRow = d->WMP.DecoderCurrMBRow;
    const std::size_t alphaRow = d->WMP.DecoderCurrAlphaMBRow;
    detail::JxrCorruptionScope corruption;
    const ERR err = d->Copy(d, &rect, dst, static_cast<U32>(stride));
    // jxrlib ends each plane's decoder once the plane's last row is out (it then moves that plane's
    // row counter); a decoder left running by a failure or an abandoned window is ended here.
    m_imageLive = d->WMP.ctxSC && !(last && d->WMP.DecoderCurrMBRow != imageRow);
    m_alphaLive = d->WMP.ctxSC_Alpha && !(last && d->WMP.DecoderCurrAlphaMBRow != alphaRow);
    if (Failed(err)) {
      endPlaneDecoders();
      throwJxrError(err);
    }
    if (corruption.seen())
      throwDamaged("corrupt coded data");
    m_nextRow += rows;
  }

private:
  void endPlaneDecoders() noexcept
  {
    PKImageDecode* d = m_decoder.get();
    if (!d)
      return;
    if (m_imageLive)
      ImageStrDecTerm(d->WMP.ctxSC);
    if (m_alphaLive)
      ImageStrDecTerm(d->WMP.ctxSC_Alpha);
    m_imageLive = m_alphaLive = false;
  }

private:
  Container m_container;
  SourceStream m_stream;  // outlives the decoder, which only borrows it
  DecoderPtr m_decoder;
  StreamInfo m_info;
  u64 m_windowWidth = 0;
  u64 m_windowHeight = 0;
  u64 m_nextRow = 0;
  bool m_imageLive = false;  // a plane decoder jxrlib started and has not ended
  bool m_alphaLive = false;
};

// jxrlib writes whole macroblocks straight into a caller's buffer (its faster path) only when the
// buffer and its row stride are multiples of 128 bytes.
constexpr std::align_val_t kJxrBufferAlignment{128};

struct ScratchRelease
{
  void operator()(std::uint8_t* p) const noexcept { ::operator delete(p, kJxrBufferAlignment); }
};
using Scratch = std::unique_ptr<std::uint8_t, ScratchRelease>;

Scratch allocateScratch(u64 bytes)
{
  try {
    return Scratch(static_cast<std::uint8_t*>(::operator new(std::max<u64>(bytes, 1), kJxrBufferAlignment)));
  } catch (const std::bad_alloc&) {
    throw ZException(fmt::format("Can not allocate {} bytes for JPEG XR coding", bytes));
  }
}

// Rows decoded per call for more than one channel: the interleaved band stays small and in cache
// on its way to the planar channels. jxrlib writes whole macroblock rows of 16 image rows, so bands
// end on macroblock rows of the image (not of the window), and the buffer has one macroblock row
// to spare.
constexpr u64 kBandRows = 64;
constexpr u64 kMacroblockRows = 16;
// Voxels per parallel task of the copy into planar channels.
constexpr u64 kDeinterleaveChunk = u64(1) << 16;

// Decodes the window of every channel into the planar image `out` (of the window's extents).
void decodeWindow(OpenDecoder& decoder, u64 left, u64 top, Kelp& out)
{
  const KelpInfo& info = out.info();
  const u64 bpv = info.bytesPerVoxel;
  const u64 rowBytes = info.width * info.numChannels * bpv;
  decoder.setWindow(left, top, info.width, info.height);
  if (info.numChannels == 1) {
    decoder.copyRows(info.height, out.data(0), rowBytes);
    return;
  }
  const u64 bufferRows = std::min(info.height, kBandRows) + kMacroblockRows;
  auto band = allocateScratch(bufferRows * rowBytes);
  // jxrlib leaves a filler component unwritten (and an alpha channel the stream does not hold).
  std::memset(band.get(), 0, bufferRows * rowBytes);
  const u64 planeBytes = info.width * info.height * bpv;
  u64 y = 0;
  while (y < info.height) {
    const u64 end = std::min(info.height, (top + y + kBandRows) / kMacroblockRows * kMacroblockRows - top);
    const u64 rows = end - y;
    decoder.copyRows(rows, band.get(), rowBytes);
    std::uint8_t* dst = out.data(0) + y * info.width * bpv;
    forEachChunk(rows * info.width, kDeinterleaveChunk, [&](u64 first, u64 last) {
      deinterleavePixels(band.get() + first * info.numChannels * bpv, dst + first * bpv, last - first, info.numChannels,
                         bpv, planeBytes, decoder.info().bgr);
    });
    y = end;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

// Quantiser tables of jxrlib's sample encoder, per quality row: Y, U, V, YHP, UHP, VHP.
using QuantiserRow = std::array<std::uint8_t, 6>;

constexpr QuantiserRow kQuantisers8[12] = {
  {67, 79, 86, 72, 90, 98}, {59, 74, 80, 64, 83, 89}, {53, 68, 75, 57, 76, 83}, {49, 64, 71, 53, 70, 77},
  {45, 60, 67, 48, 67, 74}, {40, 56, 62, 42, 59, 66}, {33, 49, 55, 35, 51, 58}, {27, 44, 49, 28, 45, 50},
  {20, 36, 42, 20, 38, 44}, {13, 27, 34, 13, 28, 34}, {7, 17, 21, 8, 17, 21},   {2, 5, 6, 2, 5, 6},
};

constexpr QuantiserRow kQuantisers16[11] = {
  {197, 203, 210, 202, 207, 213},
  {174, 188, 193, 180, 189, 196},
  {152, 167, 173, 156, 169, 174},
  {135, 152, 157, 137, 153, 158},
  {119, 137, 141, 119, 138, 142},
  {102, 120, 125, 100, 120, 124},
  {82, 98, 104, 79, 98, 103},
  {60, 76, 81, 58, 76, 81},
  {39, 52, 58, 36, 52, 58},
  {16, 27, 33, 14, 27, 33},
  {5, 8, 9, 4, 7, 8},
};

constexpr QuantiserRow kQuantisers420[11] = {
  {66, 65, 70, 72, 72, 77}, {59, 58, 63, 64, 63, 68}, {52, 51, 57, 56, 56, 61}, {48, 48, 54, 51, 50, 55},
  {43, 44, 48, 46, 46, 49}, {37, 37, 42, 38, 38, 43}, {26, 28, 31, 27, 28, 31}, {16, 17, 22, 16, 17, 21},
  {10, 11, 13, 10, 10, 13}, {5, 5, 6, 5, 5, 6},       {2, 2, 3, 2, 2, 2},
};

COLORFORMAT jxrColorFormat(JpegXRColorFormat f)
{
  switch (f) {
    case JpegXRColorFormat::YUV420:
      return YUV_420;
    case JpegXRColorFormat::YUV444:
      return YUV_444;
    case JpegXRColorFormat::YOnly:
      break;
  }
  return Y_ONLY;
}

const GUID& encoderPixelFormat(const KelpInfo& info)
{
  const bool wide = info.bytesPerVoxel == 2;
  switch (info.numChannels) {
    case 3:
      return wide ? GUID_PKPixelFormat48bppRGB : GUID_PKPixelFormat24bppRGB;
    case 4:
      return wide ? GUID_PKPixelFormat64bppRGBA : GUID_PKPixelFormat32bppRGBA;
    case 1:
      return wide ? GUID_PKPixelFormat16bppGray : GUID_PKPixelFormat8bppGray;
    default:
      return GUID_PKPixelFormat8bppGray;
  }
}

struct EncoderRelease
{
  void operator()(PKImageEncode* e) const noexcept { e->Release(&e); }
};
struct FactoryRelease
{
  void operator()(PKCodecFactory* f) const noexcept { f->Release(&f); }
};

// A jxrlib write stream over a caller's block or a file that keeps the first failed write: jxrlib's
// encoder does not look at what its stream's writes return, so a full buffer or disk would give a
// cut stream reported as written.
struct SinkStream
{
  WMPStream ws{};  // first: jxrlib knows the stream only by this member's address
  std::uint8_t* memory = nullptr;
  u64 capacity = 0;
  std::FILE* file = nullptr;
  u64 filePos = 0;  // where the file's own position is
  u64 pos = 0;
  u64 end = 0;
  ERR failure = WMP_errSuccess;
  int failureErrno = 0;

  static SinkStream* self(WMPStream* s) { return reinterpret_cast<SinkStream*>(s); }

  ERR fail(ERR code)
  {
    if (failure == WMP_errSuccess) {
      failure = code;
      failureErrno = errno;
    }
    return code;
  }
  bool seekFile()
  {
    if (filePos != pos && fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0)
      return false;
    filePos = pos;
    return true;
  }

  static ERR write(WMPStream* s, const void* pv, size_t cb)
  {
    SinkStream* me = self(s);
    if (me->memory) {
      if (me->pos > me->capacity || cb > me->capacity - me->pos)
        return me->fail(WMP_errBufferOverflow);
      std::memcpy(me->memory + me->pos, pv, cb);
    } else {
      errno = 0;
      if (!me->seekFile() || std::fwrite(pv, 1, cb, me->file) != cb)
        return me->fail(WMP_errFileIO);
      me->filePos += cb;
    }
    me->pos += cb;
    me->end = std::max(me->end, me->pos);
    return WMP_errSuccess;
  }
  static ERR read(WMPStream* s, void* pv, size_t cb)
  {
    SinkStream* me = self(s);
    if (me->pos > me->end || cb > me->end - me->pos)
      return me->fail(WMP_errBufferOverflow);
    if (me->memory) {
      std::memcpy(pv, me->memory + me->pos, cb);
    } else {
      return me->fail(WMP_errFileIO);  // the file is open for writing only
    }
    me->pos += cb;
    return WMP_errSuccess;
  }
  static ERR setPos(WMPStream* s, size_t offset)
  {
    SinkStream* me = self(s);
    if (me->memory && offset > me->capacity)
      return me->fail(WMP_errBufferOverflow);
    me->pos = offset;
    return WMP_errSuccess;
  }
  static Bool eos(WMPStream* s) { return self(s)->pos >= self(s)->end; }

  SinkStream() { bindStream<SinkStream>(ws); }

  void throwOnFailure() const
  {
    if (failure == WMP_errSuccess)
      return;
    errno = failureErrno;
    throwJxrError(failure);
  }
};

// Encodes img (checked) into the sink; returns where the stream's data end.
u64 encodeInto(SinkStream& sink, const Kelp& img, const KelpWriteParameters& params)
{
  const KelpInfo& info = img.info();
  const JpegXRQuantisers q = jpegXRQuantisers(info, params.jpegXRQuality);
  // A single channel has no alpha to code, whatever its flag says.
  const bool alpha = info.lastChannelIsAlphaChannel && info.numChannels > 1;

  CWMIStrCodecParam scp;
  std::memset(&scp, 0, sizeof scp);
  scp.bVerbose = FALSE;
  scp.cfColorFormat = jxrColorFormat(q.colorFormat);
  scp.bdBitDepth = BD_LONG;
  scp.bfBitstreamFormat = FREQUENCY;
  scp.bProgressiveMode = TRUE;
  scp.olOverlap = OL_ONE;
  scp.cNumOfSliceMinus1H = 0;
  scp.cNumOfSliceMinus1V = 0;
  scp.sbSubband = SB_ALL;
  scp.uAlphaMode = alpha ? 2 : 0;
  scp.uiDefaultQPIndex = 1;
  scp.uiDefaultQPIndexAlpha = 1;

  PKCodecFactory* rawFactory = nullptr;
  throwJxrError(PKCreateCodecFactory(&rawFactory, WMP_SDK_VERSION));
  std::unique_ptr<PKCodecFactory, FactoryRelease> factory(rawFactory);
  PKImageEncode* rawEncoder = nullptr;
  throwJxrError(factory->CreateCodec(&IID_PKImageWmpEncode, reinterpret_cast<void**>(&rawEncoder)));
  std::unique_ptr<PKImageEncode, EncoderRelease> encoder(rawEncoder);
  throwJxrError(encoder->Initialize(encoder.get(), &sink.ws, &scp, sizeof scp));

  CWMIStrCodecParam& set = encoder->WMP.wmiSCP;
  set.uiDefaultQPIndex = q.indices[0];
  set.uiDefaultQPIndexU = q.indices[1];
  set.uiDefaultQPIndexV = q.indices[2];
  set.uiDefaultQPIndexYHP = q.indices[3];
  set.uiDefaultQPIndexUHP = q.indices[4];
  set.uiDefaultQPIndexVHP = q.indices[5];
  if (alpha)
    encoder->WMP.wmiSCP_Alpha.uiDefaultQPIndex = 1;

  throwJxrError(encoder->SetPixelFormat(encoder.get(), encoderPixelFormat(info)));
  throwJxrError(encoder->SetSize(encoder.get(), static_cast<I32>(info.width), static_cast<I32>(info.height)));
  const u64 rowBytes = info.width * info.numChannels * info.bytesPerVoxel;
  if (info.numChannels == 1) {
    // jxrlib reads the pixels without changing them.
    throwJxrError(encoder->WritePixels(encoder.get(), static_cast<U32>(info.height),
                                       const_cast<std::uint8_t*>(img.data(0)), static_cast<U32>(rowBytes)));
  } else {
    auto scratch = allocateScratch(img.bytesPerTimePoint());
    Kelp interleaved;
    interleaved.wrapData(scratch.get(), info);
    interleaveChannels(img, interleaved);
    throwJxrError(
      encoder->WritePixels(encoder.get(), static_cast<U32>(info.height), scratch.get(), static_cast<U32>(rowBytes)));
  }
  sink.throwOnFailure();
  const auto& w = encoder->WMP;
  return w.nOffAlpha > 0 ? static_cast<u64>(w.nOffAlpha) + static_cast<u64>(w.nCbAlpha)
                         : static_cast<u64>(w.nOffImage) + static_cast<u64>(w.nCbImage);
}

// The extents jxrlib's encoder takes (32-bit sizes and strides).
void checkEncodable(const KelpInfo& info)
{
  const u64 rowBytes = info.width * info.numChannels * info.bytesPerVoxel;
  if (info.width == 0 || info.height == 0)
    throw ZException("Can not write empty image.");
  if (info.width > static_cast<u64>(std::numeric_limits<std::int32_t>::max()) ||
      info.height > static_cast<u64>(std::numeric_limits<std::int32_t>::max()) ||
      rowBytes > std::numeric_limits<std::uint32_t>::max())
    throw ZException(fmt::format("image of {} x {} is too large for JPEG XR", info.width, info.height));
}

thread_local unsigned t_jxrCorruption = 0;

}  // namespace

namespace detail {

void noteJxrCorruption() noexcept
{
  ++t_jxrCorruption;
}

JxrCorruptionScope::JxrCorruptionScope() noexcept
  : m_before(t_jxrCorruption)
{
}

bool JxrCorruptionScope::seen() const noexcept
{
  return t_jxrCorruption != m_before;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

void throwJxrError(long code)
{
  if (code == WMP_errSuccess)
    return;
  for (const JxrErrorText& e : kJxrErrors) {
    if (e.code == code)
      throw ZException(std::string(e.text), e.appendErrno);
  }
  throw ZException(std::string("Unknown JXR error"), true);
}

void readJpegXRInfo(const char* data, std::size_t size, KelpInfo& info)
{
  JxrSource source(data, size);
  OpenDecoder decoder(source);
  info = decoder.info().info;
}

void decodeJpegXR(const char* data, std::size_t size, char* dst, std::size_t dstCapacity)
{
  JxrSource source(data, size);
  OpenDecoder decoder(source);
  const KelpInfo& info = decoder.info().info;
  if (dstCapacity < info.timeByteNumber())
    throw ZException("buffer space is not enough");
  Kelp out;
  out.wrapData(dst, info);
  decodeWindow(decoder, 0, 0, out);
  if (decoder.info().premultiplied && info.lastChannelIsAlphaChannel)
    out.unpremultiplyAlpha();
}

void checkJpegXRWrite(const KelpInfo& info, const KelpWriteParameters& params)
{
  if (params.compression != Compression::AUTO)
    throw ZException(fmt::format("compression {} is not supported", params.compression));
  if (info.numTimes != 1 || info.depth != 1)
    throw ZException(fmt::format("only 2d image is supported: {}", info));
  const bool channelsFit = info.numChannels == 1 || (info.numChannels == 3 && !info.lastChannelIsAlphaChannel) ||
                           (info.numChannels == 4 && info.lastChannelIsAlphaChannel);
  if (!channelsFit || info.voxelFormat != VoxelFormat::Unsigned || (info.bytesPerVoxel != 1 && info.bytesPerVoxel != 2))
    throw ZException(fmt::format("image type currently not supported: {}", info));
  if (!(params.jpegXRQuality >= 0.01 && params.jpegXRQuality <= 1.0))
    throw ZException(fmt::format("invalid jpeg xr quality: {}", params.jpegXRQuality));
}

JpegXRQuantisers jpegXRQuantisers(const KelpInfo& info, double quality)
{
  JpegXRQuantisers result;
  const bool oneByte = info.bytesPerVoxel == 1;
  const float q = static_cast<float>(quality);
  if (info.numChannels == 1)
    result.colorFormat = JpegXRColorFormat::YOnly;
  else if (q >= 0.5f || !oneByte)
    result.colorFormat = JpegXRColorFormat::YUV444;
  else
    result.colorFormat = JpegXRColorFormat::YUV420;

  if (!(q < 1.0f)) {
    result.indices = {1, 0, 0, 0, 0, 0};
    return result;
  }
  const bool subsampled = result.colorFormat == JpegXRColorFormat::YUV420;
  const QuantiserRow* table = subsampled ? kQuantisers420 : oneByte ? kQuantisers8 : kQuantisers16;
  const int rows = subsampled || !oneByte ? 11 : 12;
  float qq = q;
  if (q > 0.8f && oneByte && !subsampled)
    qq = 0.8f + (q - 0.8f) * 1.5f;
  const float x = 10.0f * qq;
  int i = static_cast<int>(x);
  float f = x - static_cast<float>(i);
  // Float rounding can land a quality just below 1 on the last row; blend fully into it instead.
  if (i > rows - 2) {
    i = rows - 2;
    f = 1.0f;
  }
  i = std::max(i, 0);
  f = std::clamp(f, 0.0f, 1.0f);
  for (std::size_t k = 0; k < 6; ++k) {
    const float v = static_cast<float>(table[i][k]) * (1.0f - f) + 0.5f + static_cast<float>(table[i + 1][k]) * f;
    result.indices[k] = static_cast<std::uint8_t>(v);
  }
  return result;
}

std::size_t encodeJpegXR(const Kelp& img, const KelpWriteParameters& params, char* dst, std::size_t dstCapacity)
{
  const KelpInfo& info = img.info();
  checkJpegXRWrite(info, params);
  checkEncodable(info);
  if (dstCapacity < info.numVoxels() * info.bytesPerVoxel)
    throw ZException("target buffer space is not enough");
  SinkStream sink;
  sink.memory = reinterpret_cast<std::uint8_t*>(dst);
  sink.capacity = dstCapacity;
  return static_cast<std::size_t>(encodeInto(sink, img, params));
}

KelpInfo readJpegXRFileInfo(const QString& file)
{
  if (!hasJpegXRExtension(file))
    throwJxrError(WMP_errUnsupportedFormat);
  JxrSource source(file);
  OpenDecoder decoder(source);
  return decoder.info().info;
}

Kelp decodeJpegXRFile(const QString& file, const KelpRegion& region)
{
  if (!hasJpegXRExtension(file))
    throwJxrError(WMP_errUnsupportedFormat);
  JxrSource source(file);
  OpenDecoder decoder(source);
  const StreamInfo& stream = decoder.info();
  const KelpInfo& info = stream.info;
  checkRegionInside(region, info);
  KelpRegion window = region;
  window.start.c = 0;
  window.end.c = -1;
  window.resolveEnd(info);
  Kelp out(window.regionInfo(info));
  decodeWindow(decoder, static_cast<u64>(window.start.x), static_cast<u64>(window.start.y), out);
  if (stream.premultiplied && info.lastChannelIsAlphaChannel && static_cast<u64>(region.start.c) < info.numChannels - 1)
    out.unpremultiplyAlpha();
  return out;
}

void encodeJpegXRFile(const Kelp& img, const KelpWriteParameters& params, const QString& file)
{
  checkJpegXRWrite(img.info(), params);
  checkEncodable(img.info());
  const QByteArray name = QFile::encodeName(file);
  SinkStream sink;
  errno = 0;
  sink.file = std::fopen(name.constData(), "wb");
  if (!sink.file)
    throwJxrError(WMP_errFileIO);
  try {
    encodeInto(sink, img, params);
  } catch (...) {
    std::fclose(sink.file);
    throw;
  }
  errno = 0;
  if (std::fclose(sink.file) != 0)
    throwJxrError(WMP_errFileIO);
}

bool hasJpegXRExtension(const QString& file) noexcept
{
  for (const char* extension : {".jxr", ".wdp", ".hdp"}) {
    if (file.endsWith(QLatin1String(extension), Qt::CaseInsensitive))
      return true;
  }
  return false;
}

}  // namespace vorn
