/*
 * Compares the sizes an image file declares with what its bytes can hold, without decoding pixels,
 * and throws a ZException naming the file when they cannot agree. checkFreeImageHeader picks one
 * checker by format. A checker reads fixed offsets from a copied head, walks the file with a
 * Cursor, or does both, then either compares sizes itself or hands them to
 * checkFreeImageBitmapBound with the largest growth its coding allows. What it learns comes back
 * in a FreeImageHeader. The checkers keep no state between calls and share nothing but the byte
 * source they are given.
 */
#include "img/formats/zfreeimageheader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <FreeImage.h>
#include <fmt/format.h>

#include "img/core/zexception.h"

namespace vorn {

namespace {

using u64 = std::uint64_t;

// Largest decoded bytes per byte of the file: PackBits (PSD) 128 bytes from 2, PCX runs of 63 from
// 2, BMP RLE runs of 255 pixels from 2 bytes, Radiance runs of 127 samples from 2 bytes (12 decoded
// bytes per 4 samples), TGA RLE packets of 128 pixels from 1 + one pixel, GIF codes of 12 bits
// standing for up to 4096 pixels.
constexpr u64 kPsdExpansion = 64;
// The factors are rounded up, so that the bound errs towards accepting: 63 bytes from 2 is 31.5,
// taken as 32.
constexpr u64 kPcxExpansion = 32;
// 255 pixels from 2 bytes is 127.5 bytes at 8 bits per pixel, which 256 covers with room to spare.
constexpr u64 kBmpRleExpansion = 256;
// 12 decoded bytes per 4 samples is 3 per sample, so a run gives 127 * 3 / 2 = 190.5 decoded bytes
// per file byte, below 256.
constexpr u64 kHdrExpansion = 256;
// Counted in pixels rather than bytes; checkGif compares it with the pixels of all frames
// together.
constexpr u64 kGifPixelsPerByte = 4096;

// Ends the check by throwing; being noreturn, it lets a checker go on to use a value after the
// test without another branch, and lets checkJp2 end in it without a return.
[[noreturn]] void fail(const std::string& file, std::string_view what)
{
  throw ZException(fmt::format("Can not load {}: {}", file, what));
}

std::uint16_t le16(const std::uint8_t* p)
{
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened to 32 bits before its shift: as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit. Bytes 01 02 00 00 give 0x0201 = 513.
std::uint32_t le32(const std::uint8_t* p)
{
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t be16(const std::uint8_t* p)
{
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// Widened before the shift for the same reason as le32. Bytes 00 00 02 01 give 513.
std::uint32_t be32(const std::uint8_t* p)
{
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Sequential reads through a buffer of the source; past the end every read fails.
class Cursor
{
public:
  // Keeps a reference to the source, which must outlive the cursor. An offset past the end is
  // accepted here, and the first byte() or non-empty skip() then fails.
  Cursor(const FreeImageBytes& bytes, u64 offset)
    : m_bytes(bytes)
    , m_pos(offset)
  {
  }
  u64 position() const { return m_pos; }
  // Moves forward without reading. A skip may land exactly on the end but not beyond it, and a
  // refused skip leaves the position where it was, so size() - position() cannot wrap for a cursor
  // that started inside the file.
  bool skip(u64 n)
  {
    // Written as a subtraction because m_pos + n could wrap for a length taken from the file, such
    // as the 64-bit section length in checkPsd. Testing n against the size first keeps size() - n
    // from going below zero.
    if (n > m_bytes.size() || m_pos > m_bytes.size() - n)
      return false;
    m_pos += n;
    return true;
  }
  bool byte(std::uint8_t& out)
  {
    // Refills when the position lies outside the buffered window, which happens at the first read,
    // after the last buffered byte, and after a skip beyond the window. A short skip stays within
    // the buffer and costs no read.
    if (m_pos >= m_bufferStart + m_bufferSize || m_pos < m_bufferStart) {
      if (m_pos >= m_bytes.size())
        return false;
      m_bufferStart = m_pos;
      // Near the end the window shrinks to what is left: at 5000 of 5100 bytes it holds 100, not
      // 4096.
      m_bufferSize = static_cast<std::size_t>(std::min<u64>(m_buffer.size(), m_bytes.size() - m_pos));
      if (!m_bytes.read(m_pos, m_buffer.data(), m_bufferSize))
        return false;
    }
    out = m_buffer[static_cast<std::size_t>(m_pos - m_bufferStart)];
    ++m_pos;
    return true;
  }

private:
  const FreeImageBytes& m_bytes;
  u64 m_pos;
  // One block of the source, valid for positions from m_bufferStart up to but not including
  // m_bufferStart + m_bufferSize. The size of 0 at the start forces the first refill.
  std::array<std::uint8_t, 4096> m_buffer{};
  u64 m_bufferStart = 0;
  std::size_t m_bufferSize = 0;
};

// Copies up to n leading bytes. A shorter file gives a shorter vector and a failed read an empty
// one, so a caller's single test of size() covers both; that test has to come before any indexing.
std::vector<std::uint8_t> head(const FreeImageBytes& bytes, std::size_t n)
{
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<u64>(n, bytes.size())));
  if (!out.empty() && !bytes.read(0, out.data(), out.size()))
    out.clear();
  return out;
}

// Bytes of one bitmap row, rounded up to whole 32-bit words. 10 pixels of 24 bits are 240 bits:
// (240 + 31) / 32 = 8 words, or 32 bytes.
u64 rowBytes(u64 width, u64 bitsPerPixel)
{
  return (width * bitsPerPixel + 31) / 32 * 4;
}

// Handles the 12-byte header with its 16-bit sizes and the longer ones with 32-bit sizes. Fields
// are read only as far as the declared header length reaches; later ones keep the value 0, which
// stands for no compression and no stated palette size.
FreeImageHeader checkBmp(const FreeImageBytes& bytes, const std::string& file)
{
  // Room for the 14-byte file header, an info header of 124 bytes and 16 more for four colour
  // masks. Smaller files give less, so the mask reads further down test h.size() again.
  const std::vector<std::uint8_t> h = head(bytes, 14 + 124 + 16);
  if (h.size() < 14 + 12)
    fail(file, "the bitmap's header is cut short");
  const std::uint32_t infoSize = le32(&h[14]);
  FreeImageHeader out{true};
  std::int64_t width = 0, height = 0;
  unsigned bits = 0;
  std::uint32_t compression = 0, colours = 0;
  if (infoSize == 12) {
    width = le16(&h[18]);
    // Goes through a signed type because a negative height is meaningful: it marks rows stored
    // from the top down.
    height = static_cast<std::int16_t>(le16(&h[20]));
    bits = le16(&h[24]);
  } else {
    // Of a long header, the first 40 bytes must be present, which covers the fields read below;
    // the last of them, the palette size, ends at offset 50 = 14 + 36.
    if (infoSize < 16 || infoSize > 1024 || h.size() < 14 + std::min<std::uint32_t>(infoSize, 40))
      fail(file, fmt::format("the bitmap's info header of {} bytes is not one this reader knows", infoSize));
    width = static_cast<std::int32_t>(le32(&h[18]));
    height = static_cast<std::int32_t>(le32(&h[22]));
    bits = le16(&h[28]);
    if (infoSize >= 20)
      compression = le32(&h[30]);
    if (infoSize >= 36)
      colours = le32(&h[46]);
  }
  // A height of INT32_MIN is refused because its positive counterpart does not fit 32 signed bits.
  // Zero and negative widths are refused too, while other negative heights pass.
  if (width <= 0 || height == 0 || height == INT32_MIN)
    fail(file, fmt::format("the bitmap declares {} x {} pixels", width, height));
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    fail(file, fmt::format("the bitmap declares {} bits per pixel", bits));
  // A palette size of 0 passes, as does a full one: 4 bits allow up to 16 colours. Above 8 bits
  // the count is not compared, since pixels there are not indices.
  if (bits <= 8 && colours > (1u << bits))
    fail(file, fmt::format("the bitmap's palette of {} colours is larger than {} bits can index", colours, bits));
  out.width = static_cast<u64>(width);
  out.height = static_cast<u64>(height < 0 ? -height : height);
  // Compressions 1 and 2 are the run-length codings. 0, 3 and 6 store pixels as they are, so the
  // file must hold them one for one; 4, 5 and values above 6 get the generic factor.
  const bool rle = compression == 1 || compression == 2;
  const u64 expansion = rle                                                        ? kBmpRleExpansion
                        : compression <= 6 && compression != 4 && compression != 5 ? 1
                                                                                   : kFreeImageGenericExpansion;
  checkFreeImageBitmapBound(out.width, out.height, bits, bytes.size(), expansion, file);
  // With a 40-byte header the masks follow at offset 54: red at 54, green at 58, blue at 62 and
  // alpha at 66 = 14 + 52. The longer headers hold the alpha mask at that same offset, and a mask
  // of 0 marks the fourth byte as padding.
  if (bits == 32 && (compression == 0 || compression == 3 || compression == 6)) {
    // The alpha mask: in the header from version 3 (56 bytes on), else after it for
    // ALPHABITFIELDS; BITFIELDS with a 40-byte header mask red, green and blue only. A plain
    // 40-byte header has no mask: its fourth byte stays alpha, as writers of such files intend.
    if (infoSize >= 56 && h.size() >= 14 + 56)
      out.bmpAlphaIsPadding = le32(&h[14 + 52]) == 0;
    else if (infoSize == 40 && compression == 6 && h.size() >= 14 + 56)
      out.bmpAlphaIsPadding = le32(&h[14 + 52]) == 0;
    else if (infoSize == 40 && compression == 3)
      out.bmpAlphaIsPadding = true;
  }
  return out;
}

// The logical screen and every image descriptor of a GIF, walked to its trailer (or its end).
FreeImageHeader checkGif(const FreeImageBytes& bytes, const std::string& file)
{
  // The 6-byte signature and version, then the 7-byte screen descriptor; the walk starts at offset
  // 13, right behind them.
  const std::vector<std::uint8_t> h = head(bytes, 13);
  if (h.size() < 13)
    fail(file, "the GIF's header is cut short");
  FreeImageHeader out{true};
  out.width = le16(&h[6]);
  out.height = le16(&h[8]);
  out.frames = 0;
  if (out.width == 0 || out.height == 0)
    fail(file, fmt::format("the GIF's logical screen is {} x {} pixels", out.width, out.height));
  Cursor c(bytes, 13);
  // The top bit says that a colour table follows, the low three bits give its size: 2^(n+1)
  // entries of 3 bytes. For n = 7 that is 3 << 8 = 768 bytes.
  if ((h[10] & 0x80) && !c.skip(3u << ((h[10] & 7) + 1)))
    fail(file, "the GIF ends inside its colour table");
  // Passes over data blocks, each led by a length byte, up to the one of length 0. Running out of
  // file while reading a length counts as success, and the tag loop then stops on its own next
  // read; a block whose data is cut short gives false.
  const auto skipSubBlocks = [&c] {
    for (std::uint8_t n; c.byte(n) && n != 0;)
      if (!c.skip(n))
        return false;
    return true;
  };
  // A file that ends early leaves the loop with the frames found so far, not with an error; only a
  // count of zero fails afterwards.
  for (std::uint8_t tag; c.byte(tag) && tag != 0x3B;) {
    if (tag == 0x21) {
      // The label is read just to step over it: whatever kind of extension it is, the payload has
      // the same sub-block form.
      std::uint8_t label;
      if (!c.byte(label) || !skipSubBlocks())
        break;
    } else if (tag == 0x2C) {
      // Left, top, width and height as 16-bit values, then a flag byte laid out like the one of
      // the screen descriptor as far as the colour table is concerned.
      std::uint8_t d[9];
      bool ok = true;
      for (std::uint8_t& b : d)
        ok = ok && c.byte(b);
      if (!ok)
        break;
      const u64 left = le16(d), top = le16(d + 2), w = le16(d + 4), hh = le16(d + 6);
      // The sums are taken in 64 bits, so a frame at 65535 with a width of 65535 cannot wrap back
      // into the screen. Touching the edge is allowed: left 10 and width 90 fit a screen 100 wide.
      if (w == 0 || hh == 0 || left + w > out.width || top + hh > out.height)
        fail(file, fmt::format("frame {} of the GIF ({} x {} at {}, {}) is not inside its {} x {} screen", out.frames,
                               w, hh, left, top, out.width, out.height));
      // Counted before its colour table and pixel data are walked, so a last frame that is cut
      // short still adds to the total checked below. This is also why the message further down
      // uses frames - 1 for its index.
      ++out.frames;
      if ((d[8] & 0x80) && !c.skip(3u << ((d[8] & 7) + 1)))
        break;
      std::uint8_t codeSize;
      if (!c.byte(codeSize))
        break;
      // LZW codes start one bit wider than this size and may not exceed 12 bits, which makes 11
      // the largest usable value.
      if (codeSize > 11)
        fail(file, fmt::format("frame {} of the GIF declares an LZW code size of {}", out.frames - 1, codeSize));
      if (!skipSubBlocks())
        break;
    } else {
      break;  // not a block: the decoders stop here too
    }
  }
  if (out.frames == 0)
    fail(file, "the GIF holds no image");
  // Each frame is charged with the whole screen, whatever its own size. 10 frames of 1000 x 1000
  // are 10,000,000 pixels, which need at least 2442 bytes at 4096 pixels per byte.
  const unsigned __int128 pixels = static_cast<unsigned __int128>(out.frames) * out.width * out.height;
  if (pixels > static_cast<unsigned __int128>(bytes.size()) * kGifPixelsPerByte)
    fail(file, fmt::format("{} frames of {} x {} pixels cannot be coded in {} bytes", out.frames, out.width, out.height,
                           bytes.size()));
  return out;
}

// Uncompressed types need one comparison, while for the run-length types (9 and up) the packets
// are walked to the last pixel, reading the count bytes and skipping the pixel values.
FreeImageHeader checkTga(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 18);
  if (h.size() < 18)
    fail(file, "the TGA's header is cut short");
  FreeImageHeader out{true};
  const unsigned idLength = h[0], mapType = h[1], type = h[2];
  const u64 mapLength = le16(&h[5]), mapFirst = le16(&h[3]), mapBits = h[7];
  out.width = le16(&h[12]);
  out.height = le16(&h[14]);
  const unsigned bits = h[16];
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11)
    fail(file, fmt::format("TGA image type {} is not read", type));
  if (out.width == 0 || out.height == 0)
    fail(file, fmt::format("the TGA declares {} x {} pixels", out.width, out.height));
  if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32)
    fail(file, fmt::format("the TGA declares {} bits per pixel", bits));
  // Pixel data starts after the 18-byte header, the ID text and the colour map, in that order;
  // start grows as each is accounted for.
  u64 start = 18 + idLength;
  if (mapType > 1)
    fail(file, fmt::format("the TGA's colour map type {} is not read", mapType));
  const bool mapped = type == 1 || type == 9;
  if (mapped && (mapType != 1 || bits != 8))
    fail(file, "the colour-mapped TGA has no 8-bit indices into a colour map");
  if (mapType == 1) {
    if (mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32)
      fail(file, fmt::format("the TGA's colour map entries have {} bits", mapBits));
    // Indices of 8 bits reach 0 to 255, so the map's first index plus its length may be 256 at
    // most: 16 entries from 240 fit, from 241 they do not.
    if (mapped && mapFirst + mapLength > 256)
      fail(file, fmt::format("the TGA's colour map of {} entries from {} is larger than 8-bit indices reach", mapLength,
                             mapFirst));
    // Entries take whole bytes: 15 bits round up to 2 bytes, 24 bits give 3.
    start += mapLength * ((mapBits + 7) / 8);
  }
  const u64 pixelBytes = (bits + 7) / 8;
  // Has to come before the subtractions of start below, which would wrap in unsigned arithmetic if
  // the map reached past the end.
  if (start > bytes.size())
    fail(file, "the TGA ends inside its ID or colour map");
  const u64 pixels = out.width * out.height;
  if (type < 9) {
    if (pixels * pixelBytes > bytes.size() - start)
      fail(file, "the TGA ends inside its pixels");
    return out;
  }
  // Packets of up to 128 pixels: a run (one pixel value) or a raw packet (its values), each after
  // one count byte. Every pixel must be covered, and no packet may run past the last one.
  if (pixels > (bytes.size() - start) * 128)
    fail(file, "the TGA ends inside its pixels");
  Cursor c(bytes, start);
  for (u64 done = 0; done < pixels;) {
    std::uint8_t packet;
    if (!c.byte(packet))
      fail(file, fmt::format("the TGA ends inside its pixels ({} of {} decoded)", done, pixels));
    // The low seven bits hold the count less one, the top bit tells the kind. 0x83 is a run of 4
    // pixels followed by one pixel value, 0x03 is a raw packet followed by 4 values.
    const u64 count = (packet & 0x7Fu) + 1;
    if (count > pixels - done)
      fail(file, "an RLE packet of the TGA runs past its last pixel");
    if (!c.skip(packet & 0x80 ? pixelBytes : count * pixelBytes))
      fail(file, fmt::format("the TGA ends inside its pixels ({} of {} decoded)", done, pixels));
    done += count;
  }
  // Reached only once the packets have covered the pixels exactly; the uncompressed types return
  // earlier without setting it.
  out.tgaRle = true;
  return out;
}

// Whitespace-separated header fields of the netpbm family, '#' comments skipped. A comment ends at
// a line feed only, as FreeImage reads it: a carriage return inside it would let a field we did not
// see decide FreeImage's size.
struct NetpbmFields
{
  Cursor cursor;
  // Reads one decimal number into value and fails on anything else, on more than 11 digits, or
  // above limit. The character that ends the number is consumed with it, so after the last header
  // field the cursor stands on the first byte of data.
  bool next(u64& value, u64 limit)
  {
    std::uint8_t ch = 0;
    for (;;) {
      if (!cursor.byte(ch))
        return false;
      if (ch == '#') {
        while (cursor.byte(ch) && ch != '\n') {
        }
        continue;
      }
      if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f')
        break;
    }
    if (ch < '0' || ch > '9')
      return false;
    value = 0;
    for (int digits = 0; ch >= '0' && ch <= '9'; ++digits) {
      // Bounds the value before it is compared with limit: 11 digits stay far below what 64 bits
      // hold, so the multiplication cannot wrap.
      if (digits > 10)
        return false;
      value = value * 10 + (ch - '0');
      // A number that ends with the file is still a number; the missing data behind it is left to
      // the caller's size test.
      if (!cursor.byte(ch))
        break;
    }
    return value <= limit;
  }
};

// Kinds 1 to 3 are text and 4 to 6 binary, each in the order bitmap, grey, colour. Bitmaps have no
// maximum field, so theirs stays at 1.
FreeImageHeader checkNetpbm(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 2);
  if (h.size() < 2 || h[0] != 'P' || h[1] < '1' || h[1] > '6')
    fail(file, "the file has no netpbm magic number");
  const int kind = h[1] - '0';
  NetpbmFields fields{Cursor(bytes, 2)};
  FreeImageHeader out{true};
  u64 maxValue = 1;
  constexpr u64 kMaxSide = 0x7FFFFFFF;
  if (!fields.next(out.width, kMaxSide) || !fields.next(out.height, kMaxSide) ||
      (kind != 1 && kind != 4 && !fields.next(maxValue, 65535)))
    fail(file, "the netpbm header is damaged");
  if (out.width == 0 || out.height == 0 || maxValue == 0)
    fail(file, fmt::format("the netpbm header declares {} x {} pixels of maximum {}", out.width, out.height, maxValue));
  const u64 samplesPerPixel = kind == 3 || kind == 6 ? 3 : 1;
  const u64 sampleBytes = maxValue > 255 ? 2 : 1;
  // Bytes left behind the header. This relies on the fields having been read in file order by the
  // condition above, which stops at the first that fails.
  const u64 data = bytes.size() - std::min(bytes.size(), fields.cursor.position());
  const unsigned __int128 pixels = static_cast<unsigned __int128>(out.width) * out.height;
  // In 128 bits, because two sides near 2^31 with 3 samples of 2 bytes come to about 6 * 2^62,
  // more than 64 bits hold.
  unsigned __int128 needed = 0;
  if (kind == 4)
    needed = static_cast<unsigned __int128>((out.width + 7) / 8) * out.height;
  else if (kind >= 5)
    needed = pixels * samplesPerPixel * sampleBytes;
  else  // ASCII: a digit per sample, and for grey and colour samples a separator too
    needed = pixels * samplesPerPixel * (kind == 1 ? 1 : 2) - (kind == 1 ? 0 : 1);
  if (needed > data)
    fail(file,
         fmt::format("the netpbm file of {} bytes cannot hold {} x {} pixels", bytes.size(), out.width, out.height));
  return out;
}

// Reads only the two sizes; samples are 4 bytes wide, three per pixel for 'F' and one for 'f'. A
// 100 x 100 colour file therefore needs at least 120,000 bytes.
FreeImageHeader checkPfm(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 2);
  if (h.size() < 2 || h[0] != 'P' || (h[1] != 'F' && h[1] != 'f'))
    fail(file, "the file has no PFM magic number");
  NetpbmFields fields{Cursor(bytes, 2)};
  FreeImageHeader out{true};
  if (!fields.next(out.width, 0x7FFFFFFF) || !fields.next(out.height, 0x7FFFFFFF) || out.width == 0 || out.height == 0)
    fail(file, "the PFM header is damaged");
  const u64 channels = h[1] == 'F' ? 3 : 1;
  if (static_cast<unsigned __int128>(out.width) * out.height * channels * 4 > bytes.size())
    fail(file, fmt::format("the PFM file of {} bytes cannot hold {} x {} pixels", bytes.size(), out.width, out.height));
  return out;
}

// Radiance: "#?" signature, header lines to an empty one, then "-Y <height> +X <width>", the one
// orientation FreeImage reads.
FreeImageHeader checkHdr(const FreeImageBytes& bytes, const std::string& file)
{
  Cursor c(bytes, 0);
  std::string line;
  // Gives the next line without its line feed. It fails when the file ends before a line feed or a
  // line exceeds 4096 bytes, which bounds memory use on data that is not text. A carriage return
  // stays in the line, so a line holding just that is not the empty one ending the header.
  const auto readLine = [&] {
    line.clear();
    for (std::uint8_t ch; c.byte(ch);) {
      if (ch == '\n')
        return true;
      if (line.size() >= 4096)
        return false;
      line.push_back(static_cast<char>(ch));
    }
    return false;
  };
  if (!readLine() || line.rfind("#?", 0) != 0)
    fail(file, "the Radiance header has no signature");
  for (int lines = 0;; ++lines) {
    if (lines > 4096 || !readLine())
      fail(file, "the Radiance header does not end");
    if (line.empty())
      break;
  }
  if (!readLine())
    fail(file, "the Radiance file has no resolution line");
  FreeImageHeader out{true};
  // Accepts a positive number of at most 9 digits, which keeps it below 10^9 and so within 32
  // bits. A sign or any other character fails it.
  const auto number = [](std::string_view text, u64& value) {
    value = 0;
    if (text.empty() || text.size() > 9)
      return false;
    for (char ch : text) {
      if (ch < '0' || ch > '9')
        return false;
      value = value * 10 + static_cast<u64>(ch - '0');
    }
    return value > 0;
  };
  // The pieces are views into line, so line must stay unchanged until they have been read. Runs of
  // spaces between the words produce no empty pieces.
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t j = std::min(line.find(' ', i), line.size());
    if (j > i)
      parts.emplace_back(line.data() + i, j - i);
    i = j + 1;
  }
  if (parts.size() != 4 || parts[0] != "-Y" || parts[2] != "+X" || !number(parts[1], out.height) ||
      !number(parts[3], out.width))
    fail(file, fmt::format("the Radiance resolution line '{}' is not '-Y <height> +X <width>'", line.substr(0, 64)));
  // 96 bits per pixel are the three 32-bit floats of the decoded image, not the 4 bytes per pixel
  // of the file.
  checkFreeImageBitmapBound(out.width, out.height, 96, bytes.size(), kHdrExpansion, file);
  return out;
}

// Bounds the size from the header first and then, for PackBits, follows each row's runs. Height
// comes before width in this header, and its values are big-endian.
FreeImageHeader checkPsd(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 26);
  if (h.size() < 26 || std::memcmp(h.data(), "8BPS", 4) != 0)
    fail(file, "the PSD header is cut short");
  const unsigned version = be16(&h[4]), channels = be16(&h[12]), depth = be16(&h[22]);
  FreeImageHeader out{true};
  out.height = be32(&h[14]);
  out.width = be32(&h[18]);
  if ((version != 1 && version != 2) || channels == 0 || channels > 56 || out.width == 0 || out.height == 0 ||
      (depth != 1 && depth != 8 && depth != 16 && depth != 32))
    fail(file, fmt::format("the PSD header declares version {}, {} channels of {} bits, {} x {} pixels", version,
                           channels, depth, out.width, out.height));
  // Past the colour-mode data, the image resources and the layer and mask information: the
  // compression of the merged image (0 raw).
  Cursor c(bytes, 26);
  u64 compression = 1;
  bool found = true;
  for (int section = 0; section < 3 && found; ++section) {
    // The section lengths are 4 bytes, except that version 2 widens the third, for layers and
    // masks, to 8.
    const unsigned width = section == 2 && version == 2 ? 8 : 4;
    u64 length = 0;
    for (unsigned i = 0; i < width && found; ++i) {
      std::uint8_t b;
      found = c.byte(b);
      length = length << 8 | b;
    }
    // The length comes straight from the file and may be anything up to 64 bits; skip refuses what
    // reaches past the end.
    found = found && c.skip(length);
  }
  std::uint8_t b0, b1;
  if (!found || !c.byte(b0) || !c.byte(b1))
    fail(file, "the PSD ends before its image data");
  // Two big-endian bytes, directly followed by the row byte counts when the value is 1.
  compression = static_cast<u64>(b0) << 8 | b1;
  checkFreeImageBitmapBound(out.width, out.height, u64{channels} * depth, bytes.size(),
                            compression == 0 ? 1 : kPsdExpansion, file);
  if (compression == 1) {
    // PackBits rows, each of its own byte count: every row must decode to exactly its bytes
    // (FreeImage's decoder trusts the runs and writes where they point).
    const u64 rows = u64{channels} * out.height;
    const unsigned countBytes = version == 2 ? 4 : 2;
    const u64 rowBytes = (out.width * depth + 7) / 8;
    // Also guards the allocation below: with at least 2 bytes of file per row, the vector cannot
    // grow out of proportion to the file.
    if (rows * countBytes > bytes.size() - c.position())
      fail(file, "the PSD ends inside its row byte counts");
    std::vector<u64> counts(static_cast<std::size_t>(rows));
    for (u64& n : counts)
      for (unsigned i = 0; i < countBytes; ++i) {
        std::uint8_t b = 0;
        // The result needs no test, since the comparison above has shown that all counts lie
        // inside the file.
        c.byte(b);
        n = n << 8 | b;
      }
    // Two tallies run side by side: left is what remains of the row's coded bytes, decoded what
    // they have produced. Both must come out exactly, left at 0 and decoded at the row's size.
    for (u64 row = 0; row < rows; ++row) {
      u64 decoded = 0, left = counts[static_cast<std::size_t>(row)];
      while (left > 0) {
        std::uint8_t header;
        if (!c.byte(header))
          fail(file, "the PSD ends inside its pixels");
        --left;
        // run is the number of bytes produced, literal the number read. Header 2 copies 3 bytes;
        // header 254 repeats one byte 257 - 254 = 3 times; header 128 leaves both at 0 and costs
        // just itself.
        u64 run = 0, literal = 0;
        if (header < 128)
          run = literal = u64{header} + 1;
        else if (header > 128)
          run = 257 - u64{header}, literal = 1;
        if (literal > left || !c.skip(literal))
          fail(file, fmt::format("row {} of the PSD runs past its byte count", row));
        left -= literal;
        decoded += run;
        // Tested after each run, so an overlong row stops at the first run that passes its end.
        if (decoded > rowBytes)
          fail(file, fmt::format("row {} of the PSD decodes to more than its {} bytes", row, rowBytes));
      }
      if (decoded != rowBytes)
        fail(file, fmt::format("row {} of the PSD decodes to {} of its {} bytes", row, decoded, rowBytes));
    }
  }
  return out;
}

// Two sizes are bounded: the scan lines as coded, padding included, and the bitmap made from them.
FreeImageHeader checkPcx(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 128);
  if (h.size() < 128)
    fail(file, "the PCX header is cut short");
  const unsigned bits = h[3], planes = h[65];
  const u64 xMin = le16(&h[4]), yMin = le16(&h[6]), xMax = le16(&h[8]), yMax = le16(&h[10]);
  const u64 lineBytes = le16(&h[66]);
  if (xMax < xMin || yMax < yMin || planes == 0 || planes > 4 || (bits != 1 && bits != 2 && bits != 4 && bits != 8))
    fail(file, fmt::format("the PCX header declares the window {},{} to {},{} of {} planes of {} bits", xMin, yMin,
                           xMax, yMax, planes, bits));
  FreeImageHeader out{true};
  // The window's corners are inclusive: 0 to 639 is 640 pixels.
  out.width = xMax - xMin + 1;
  out.height = yMax - yMin + 1;
  // The line length counts the bytes of one plane, hence the comparison with the bits of a single
  // plane. 640 pixels of 1 bit need 80 bytes.
  if (lineBytes * 8 < out.width * bits)
    fail(file,
         fmt::format("the PCX lines of {} bytes are shorter than {} pixels of {} bits", lineBytes, out.width, bits));
  const u64 expansion = h[2] == 1 ? kPcxExpansion : 1;
  // Passing lineBytes * 8 as a width and planes as bits makes the bound count lineBytes * planes
  // per row, which is what the decoder has to unpack.
  checkFreeImageBitmapBound(lineBytes * 8, out.height, u64{planes}, bytes.size(), expansion, file);
  // At least 8 bits per pixel are assumed for the decoded bitmap, so 1 plane of 1 bit is charged
  // as 8.
  checkFreeImageBitmapBound(out.width, out.height, std::max(u64{bits} * planes, u64{8}), bytes.size(), expansion, file);
  return out;
}

// JPEG 2000 codestream: the image size and components of its SIZ marker segment.
FreeImageHeader checkJ2kAt(const FreeImageBytes& bytes, u64 offset, const std::string& file)
{
  // Two markers (4 bytes), segment length (2), capabilities (2), eight 32-bit sizes (32),
  // component count (2) and the first component's description (3): 45 bytes, read at once or not
  // at all.
  std::uint8_t h[4 + 2 + 2 + 32 + 2 + 3];
  if (!bytes.read(offset, h, sizeof h) || be16(h) != 0xFF4F || be16(h + 2) != 0xFF51)
    fail(file, "the JPEG 2000 codestream has no SIZ marker");
  // The grid's far corner and the image's origin; the image is the span between them, so the
  // origin has to be the smaller on both axes or the subtraction below would wrap.
  const u64 xEnd = be32(h + 8), yEnd = be32(h + 12), xOrigin = be32(h + 16), yOrigin = be32(h + 20);
  const unsigned components = be16(h + 40);
  if (xEnd <= xOrigin || yEnd <= yOrigin || components == 0 || components > 4)
    fail(file, fmt::format("the JPEG 2000 image declares {} - {} x {} - {} pixels of {} components", xEnd, xOrigin,
                           yEnd, yOrigin, components));
  // The low seven bits hold the depth less one; the top bit marks signed samples and is masked
  // off. A byte of 7 means 8 bits, one of 11 means 12, and the latter is charged as 16 below. Just
  // the first component's depth is read.
  const unsigned precision = (h[42] & 0x7F) + 1u;
  FreeImageHeader out{true};
  out.width = xEnd - xOrigin;
  out.height = yEnd - yOrigin;
  checkFreeImageBitmapBound(out.width, out.height, u64{components} * (precision > 8 ? 16 : 8), bytes.size(),
                            kFreeImageGenericExpansion, file);
  return out;
}

// JP2: the boxes at the top level up to the contiguous codestream box, whose SIZ marker counts.
FreeImageHeader checkJp2(const FreeImageBytes& bytes, const std::string& file)
{
  u64 at = 0;
  for (int boxes = 0; boxes < 4096 && at + 8 <= bytes.size(); ++boxes) {
    std::uint8_t b[16];
    if (!bytes.read(at, b, 8))
      break;
    // A length counts the box from its own first byte, header included. The value 1 means that the
    // real length follows in 64 bits, making the header 16 bytes; 0 means that the box runs to the
    // end of the file.
    u64 length = be32(b), header = 8;
    if (length == 1) {
      if (!bytes.read(at + 8, b + 8, 8))
        break;
      length = u64{be32(b + 8)} << 32 | be32(b + 12);
      header = 16;
    } else if (length == 0) {
      length = bytes.size() - at;
    }
    // The codestream starts right behind the box header. The box's length is not tested first,
    // because checkJ2kAt fails by itself when its bytes are not there.
    if (std::memcmp(b + 4, "jp2c", 4) == 0)
      return checkJ2kAt(bytes, at + header, file);
    // A length below the header's would leave the walk in place or step into the same box again;
    // one beyond the rest of the file would take it past the end. Both end the search.
    if (length < header || length > bytes.size() - at)
      break;
    at += length;
  }
  fail(file, "the JP2 file has no codestream box");
}

FreeImageHeader checkSgi(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 12);
  if (h.size() < 12 || be16(&h[0]) != 474)
    fail(file, "the SGI header is cut short");
  const unsigned storage = h[2], bpc = h[3];
  FreeImageHeader out{true};
  out.width = be16(&h[6]);
  out.height = be16(&h[8]);
  // A count of 0 is taken as one channel, so the products below do not vanish.
  const u64 channels = std::max<u64>(1, be16(&h[10]));
  if (out.width == 0 || out.height == 0 || (bpc != 1 && bpc != 2) || channels > 4 || storage > 1)
    fail(file, fmt::format("the SGI header declares {} x {} pixels of {} channels of {} bytes", out.width, out.height,
                           channels, bpc));
  // RLE rows start and length tables of 4 bytes each, then runs of 127 from 2 bytes.
  if (storage == 1 && out.height * channels * 8 > bytes.size())
    fail(file, "the SGI file ends inside its row tables");
  // Runs give 127 from 2 bytes, 63.5 rounded up to 64; without them the file must hold the samples
  // one for one.
  checkFreeImageBitmapBound(out.width, out.height, channels * bpc * 8, bytes.size(), storage == 1 ? 64 : 1, file);
  return out;
}

FreeImageHeader checkDds(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 20);
  if (h.size() < 20 || std::memcmp(h.data(), "DDS ", 4) != 0)
    fail(file, "the DDS header is cut short");
  FreeImageHeader out{true};
  // Height comes before width in this header.
  out.height = le32(&h[12]);
  out.width = le32(&h[16]);
  if (out.width == 0 || out.height == 0)
    fail(file, fmt::format("the DDS header declares {} x {} pixels", out.width, out.height));
  // Block compression keeps 4 bits a pixel at the least; FreeImage decodes to 32.
  checkFreeImageBitmapBound(out.width, out.height, 32, bytes.size(), 8, file);
  return out;
}

FreeImageHeader checkWbmp(const FreeImageBytes& bytes, const std::string& file)
{
  Cursor c(bytes, 0);
  // Reads an integer of 7 bits per byte, the highest first, where a set top bit means that another
  // byte follows. 0x81 0x00 is 1 * 128 + 0 = 128. A fifth byte that still asks for more fails.
  const auto number = [&](u64& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
      std::uint8_t b;
      if (!c.byte(b))
        return false;
      value = value << 7 | (b & 0x7Fu);
      if (!(b & 0x80))
        return true;
    }
    return false;
  };
  u64 type = 0;
  std::uint8_t fixed = 0;
  FreeImageHeader out{true};
  // Type 0 has no extension headers (the fixed header's top bit).
  if (!number(type) || !c.byte(fixed) || (fixed & 0x80) || !number(out.width) || !number(out.height) || type != 0 ||
      out.width == 0 || out.height == 0)
    fail(file, "the WBMP header is damaged");
  if ((out.width + 7) / 8 * out.height > bytes.size() - c.position())
    fail(file,
         fmt::format("the WBMP file of {} bytes cannot hold {} x {} pixels", bytes.size(), out.width, out.height));
  return out;
}

// Whether FreeImage takes the line as the declaration of the bits: "static short NAME", "static char
// NAME" or "static unsigned char NAME", white space before and between the words optional (sscanf).
bool xbmDeclaration(std::string_view line)
{
  std::size_t i = 0;
  const auto spaces = [&] {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
      ++i;
  };
  // Steps over white space and then over w if it comes next. No separator is required afterwards,
  // so "staticshort x" is accepted like "static short x".
  const auto word = [&](std::string_view w) {
    spaces();
    if (line.substr(i, w.size()) != w)
      return false;
    i += w.size();
    return true;
  };
  if (!word("static") || !(word("short") || word("char") || (word("unsigned") && word("char"))))
    return false;
  spaces();
  // Something must follow the type, as a name is expected; the name itself is not examined.
  return i < line.size();
}

// XBM: C text whose "_width" and "_height" defines give the size, then at least "0x00," (5
// characters) for every 8 pixels.
FreeImageHeader checkXbm(const FreeImageBytes& bytes, const std::string& file)
{
  const std::vector<std::uint8_t> h = head(bytes, 1024);
  const std::string_view text(reinterpret_cast<const char*>(h.data()), h.size());
  FreeImageHeader out{true};
  // Finds the suffix in the leading 1024 bytes and reads the number behind it. No number, or the
  // value 0, gives false; a second occurrence within those bytes throws at once.
  const auto define = [&](std::string_view suffix, u64& value) {
    const std::size_t at = text.find(suffix);
    if (at == std::string_view::npos)
      return false;
    // FreeImage takes the last of several defines, which the values below may not cover.
    if (text.find(suffix, at + suffix.size()) != std::string_view::npos)
      fail(file, fmt::format("the XBM file declares its {} twice", suffix.substr(1)));
    std::size_t i = at + suffix.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '	'))
      ++i;
    value = 0;
    int digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 10; ++i, ++digits)
      value = value * 10 + static_cast<u64>(text[i] - '0');
    return digits > 0 && value > 0;
  };
  if (!define("_width", out.width) || !define("_height", out.height))
    fail(file, "the XBM file declares no width and height");
  // Each row starts on a new byte: 10 x 3 pixels need 2 * 3 = 6 values.
  const u64 needed = (out.width + 7) / 8 * out.height;
  if (needed * 5 > bytes.size())
    fail(file, fmt::format("the XBM file of {} bytes cannot hold {} x {} pixels", bytes.size(), out.width, out.height));
  // Text only (FreeImage's line reader loops for ever on other bytes), then the values: hexadecimal
  // bytes separated by commas and white space, from the brace on, as many as the size needs.
  Cursor all(bytes, 0);
  // Walks the whole file with a cursor of its own, leaving the one below to start again from the
  // beginning.
  for (std::uint8_t b; all.byte(b);)
    if ((b < 0x20 || b > 0x7E) && (b < 0x09 || b > 0x0D))
      fail(file, fmt::format("the XBM file holds the byte {:#04x} at {}, which is no text", b, all.position() - 1));
  // FreeImage reads lines up to the first that declares the bits and reads the values from the next
  // line on, skipping the rest of the declaration's line: the brace must end that line.
  Cursor c(bytes, 0);
  std::uint8_t ch = 0;
  std::string line;
  bool more = true;
  do {
    // One line at a time is kept, without its line feed. After the loop, line holds the
    // declaration and the cursor stands at the start of the line after it.
    line.clear();
    while ((more = c.byte(ch)) && ch != '\n')
      line.push_back(static_cast<char>(ch));
  } while (more && !xbmDeclaration(line));
  // The loop also stops at the end of the file, with a last line that may be anything, so the
  // declaration is tested once more here.
  const std::size_t brace = line.find('{');
  if (!xbmDeclaration(line) || brace == std::string::npos)
    fail(file, "the XBM file has no values");
  if (line.find_first_not_of(" \t\r\v\f", brace + 1) != std::string::npos)
    fail(file, "the XBM file has values on the line of its declaration, which FreeImage skips");
  u64 values = 0;
  bool ended = false;
  while (!ended && c.byte(ch)) {
    // Separators are skipped in any number and order, so empty places between commas do not count
    // as values.
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == ',')
      continue;
    if (ch == '}') {
      ended = true;
      break;
    }
    std::uint8_t x = 0, digit = 0;
    if (ch != '0' || !c.byte(x) || (x != 'x' && x != 'X'))
      fail(file, fmt::format("the XBM values are damaged after {} of them", values));
    int digits = 0;
    // When this stops, digit holds the character that ended the value, already consumed. If the
    // file ended instead, it still holds the last hexadecimal digit, which the tests below refuse
    // as a separator.
    while (c.byte(digit) && std::isxdigit(digit))
      ++digits;
    if (digits < 1 || digits > 4)
      fail(file, fmt::format("the XBM values are damaged after {} of them", values));
    ++values;
    // The closing brace may follow the last value directly, as in "0x1f}"; having been consumed,
    // it must end the loop here.
    if (digit == '}')
      ended = true;
    else if (digit != ',' && digit != ' ' && digit != '\t' && digit != '\n' && digit != '\r')
      fail(file, fmt::format("the XBM values are damaged after {} of them", values));
  }
  // Both are required: the closing brace and enough values. More values than the size needs are
  // accepted.
  if (!ended || values < needed)
    fail(file, fmt::format("the XBM file holds {} of the {} values of {} x {} pixels", values, needed, out.width,
                           out.height));
  return out;
}

}  // namespace

// Copies n bytes from offset, or copies nothing and returns false when they are not all there. The
// offset is tested first so that the subtraction cannot wrap, and offset + n is not formed because
// it could.
bool FreeImageMemoryBytes::read(std::uint64_t offset, void* dst, std::size_t n) const
{
  if (offset > m_data.size() || n > m_data.size() - offset)
    return false;
  std::memcpy(dst, m_data.data() + offset, n);
  return true;
}

// Throws unless a bitmap of this size, with rows padded to 4 bytes, can come from fileSize bytes
// that each yield at most expansion bytes. 1000 x 1000 pixels of 24 bits are 3,000,000 bytes: a
// factor of 1 demands a file at least that long, a factor of 64 one of 46,875.
void checkFreeImageBitmapBound(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel,
                               std::uint64_t fileSize, std::uint64_t expansion, const std::string& file)
{
  // The product is formed in 128 bits, so huge declared sides give a huge number rather than a
  // small wrapped one that would pass.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(rowBytes(width, bitsPerPixel)) * height;
  if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || bytes > static_cast<unsigned __int128>(fileSize) * expansion)
    throw ZException(fmt::format("Can not load {}: a bitmap of {} x {} pixels of {} bits cannot be coded in {} bytes",
                                 file, width, height, bitsPerPixel, fileSize));
}

// format is a FREE_IMAGE_FORMAT passed as an int. The text and raw netpbm formats share one
// checker, which tells them apart by the file's own magic number and not by this argument.
FreeImageHeader checkFreeImageHeader(int format, const FreeImageBytes& bytes, const std::string& file)
{
  switch (static_cast<FREE_IMAGE_FORMAT>(format)) {
    case FIF_BMP:
      return checkBmp(bytes, file);
    case FIF_GIF:
      return checkGif(bytes, file);
    case FIF_TARGA:
      return checkTga(bytes, file);
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      return checkNetpbm(bytes, file);
    case FIF_PFM:
      return checkPfm(bytes, file);
    case FIF_HDR:
      return checkHdr(bytes, file);
    case FIF_PSD:
      return checkPsd(bytes, file);
    case FIF_PCX:
      return checkPcx(bytes, file);
    case FIF_J2K:
      return checkJ2kAt(bytes, 0, file);
    case FIF_JP2:
      return checkJp2(bytes, file);
    case FIF_SGI:
      return checkSgi(bytes, file);
    case FIF_DDS:
      return checkDds(bytes, file);
    case FIF_WBMP:
      return checkWbmp(bytes, file);
    case FIF_XBM:
      return checkXbm(bytes, file);
    default:
      // Formats without a case are not examined, and the result is a default FreeImageHeader; the
      // checkers instead set its first member to true.
      return FreeImageHeader{};
  }
}

}  // namespace vorn
