#include "img/formats/zorientation.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <glog/logging.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <jpeglib.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/tiff/ztiff.h"

namespace vorn {

namespace {

constexpr std::uint64_t kTransposeBlock = 64;
constexpr std::uint64_t kTile = 16;  // the vector kernels' square of bytes
constexpr unsigned kExifMarker = JPEG_APP0 + 1;
constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

// Byte (r, c) of the 16 x 16 tile at src (rows srcStride bytes apart) to (c, r) at dst.
void transposeTile(const std::uint8_t* src, std::uint64_t srcStride, std::uint8_t* dst, std::uint64_t dstStride)
{
#if defined(__SSE2__)
  // Four rounds of interleaving row i with row i + 8 transpose a square of 16 bytes.
  __m128i a[kTile], b[kTile];
#pragma GCC unroll 16
  for (std::uint64_t i = 0; i < kTile; ++i)
    a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * srcStride));
#pragma GCC unroll 4
  for (int round = 0; round < 4; ++round) {
#pragma GCC unroll 8
    for (std::uint64_t i = 0; i < kTile / 2; ++i) {
      b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + kTile / 2]);
      b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + kTile / 2]);
    }
#pragma GCC unroll 16
    for (std::uint64_t i = 0; i < kTile; ++i)
      a[i] = b[i];
  }
#pragma GCC unroll 16
  for (std::uint64_t i = 0; i < kTile; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dstStride), a[i]);
#else
  for (std::uint64_t r = 0; r < kTile; ++r)
    for (std::uint64_t c = 0; c < kTile; ++c)
      dst[c * dstStride + r] = src[r * srcStride + c];
#endif
}

// Byte (r, c) of a rows x columns area at `src` to (c, r) of a columns x rows area at `dst`, for
// the rows [r0, r1) and columns [c0, c1): whole 16 x 16 tiles by the kernel, the edges one by one.
void transposeBlock(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t columns, std::uint64_t rows,
                    std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1)
{
  std::uint64_t rTiles = r0 + (r1 - r0) / kTile * kTile;
  std::uint64_t cTiles = c0 + (c1 - c0) / kTile * kTile;
  for (std::uint64_t r = r0; r < rTiles; r += kTile)
    for (std::uint64_t c = c0; c < cTiles; c += kTile)
      transposeTile(src + r * columns + c, columns, dst + c * rows + r, rows);
  for (std::uint64_t r = r0; r < r1; ++r) {
    const std::uint8_t* s = src + r * columns;
    for (std::uint64_t c = r < rTiles ? cTiles : c0; c < c1; ++c)
      dst[c * rows + r] = s[c];
  }
}

void transposeSquare(std::uint8_t* buffer, std::uint64_t n)
{
  // Tiles above the diagonal exchange with their mirror tiles through two scratch tiles; tiles on
  // the diagonal turn in place; the edge rows and columns go byte by byte. Each pair of bytes is
  // exchanged exactly once.
  const std::uint64_t tiled = n / kTile * kTile;
  std::uint8_t upper[kTile * kTile], lower[kTile * kTile];
  for (std::uint64_t r = 0; r < tiled; r += kTile) {
    for (std::uint64_t c = r; c < tiled; c += kTile) {
      std::uint8_t* a = buffer + r * n + c;
      std::uint8_t* b = buffer + c * n + r;
      transposeTile(a, n, upper, kTile);
      transposeTile(b, n, lower, kTile);
      for (std::uint64_t i = 0; i < kTile; ++i) {
        std::memcpy(b + i * n, upper + i * kTile, kTile);
        if (c != r)
          std::memcpy(a + i * n, lower + i * kTile, kTile);
      }
    }
  }
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = std::max(tiled, r + 1); c < n; ++c)
      std::swap(buffer[r * n + c], buffer[c * n + r]);
}

#if defined(__SSE2__)
// The 16 bytes of v in reverse order.
__m128i reversed(__m128i v)
{
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
#endif

void reverseBytes(std::uint8_t* buffer, std::uint64_t bytes)
{
  std::uint8_t* lo = buffer;
  std::uint8_t* hi = buffer + bytes;
#if defined(__SSE2__)
  // Sixteen bytes from each end change places, reversed, while two whole vectors remain.
  while (hi - lo >= static_cast<std::ptrdiff_t>(2 * kTile)) {
    hi -= kTile;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), reversed(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), reversed(a));
    lo += kTile;
  }
#endif
  std::reverse(lo, hi);
}

// dst[i] = src[bytes - 1 - i]; the two areas do not overlap.
void reverseCopy(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t bytes)
{
  std::uint64_t i = 0;
#if defined(__SSE2__)
  for (; i + kTile <= bytes; i += kTile) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + bytes - i - kTile));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), reversed(v));
  }
#endif
  for (; i < bytes; ++i)
    dst[i] = src[bytes - 1 - i];
}

// Byte (r, c) of `rows` rows of `columns` bytes at src to (c, r) at dst, another area of that size,
// in blocks of 64 x 64 bytes: reads and writes both stay within a few kilobytes at a time.
void transposeInto(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t columns, std::uint64_t rows)
{
  for (std::uint64_t rb = 0; rb < rows; rb += kTransposeBlock)
    for (std::uint64_t cb = 0; cb < columns; cb += kTransposeBlock)
      transposeBlock(src, dst, columns, rows, rb, std::min(rb + kTransposeBlock, rows), cb,
                     std::min(cb + kTransposeBlock, columns));
}

// Turns planes into their visual orientation; non-square planes that need a transpose share one
// scratch area, into which they are transposed and from which the second step copies them back.
class PlaneOrienter
{
public:
  PlaneOrienter(std::uint64_t width, std::uint64_t height, std::uint16_t orientation)
    : m_width(width)
    , m_height(height)
    , m_orientation(orientation)
  {
  }

  // One plane of width x height bytes (the stored extents).
  void orient(std::uint8_t* plane)
  {
    const std::uint64_t bytes = m_width * m_height;
    switch (m_orientation) {
      case 2:
        flipRows(plane, m_width, m_height, 0);
        return;
      case 3:
        reverseBytes(plane, bytes);
        return;
      case 4:
        flipRows(plane, m_width, m_height, 1);
        return;
      case 5:
      case 6:
      case 7:
      case 8:
        break;
      default:
        return;
    }
    if (m_width == m_height) {
      transposeBytes(plane, m_width, m_height);
      switch (m_orientation) {
        case 6:
          flipRows(plane, m_height, m_width, 0);
          break;
        case 7:
          reverseBytes(plane, bytes);
          break;
        case 8:
          flipRows(plane, m_height, m_width, 1);
          break;
        default:
          break;
      }
      return;
    }
    if (!m_scratch)
      m_scratch = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);  // every byte is written
    const std::uint8_t* t = m_scratch.get();
    transposeInto(plane, m_scratch.get(), m_width, m_height);
    // The transposed plane has m_width rows of m_height bytes.
    const std::uint64_t rowLength = m_height;
    switch (m_orientation) {
      case 5:
        std::memcpy(plane, t, bytes);
        break;
      case 6:
        for (std::uint64_t r = 0; r < m_width; ++r)
          reverseCopy(t + r * rowLength, plane + r * rowLength, rowLength);
        break;
      case 7:
        reverseCopy(t, plane, bytes);
        break;
      default:
        for (std::uint64_t r = 0; r < m_width; ++r)
          std::memcpy(plane + r * rowLength, t + (m_width - 1 - r) * rowLength, rowLength);
        break;
    }
  }

private:
  std::uint64_t m_width;
  std::uint64_t m_height;
  std::uint16_t m_orientation;
  std::unique_ptr<std::uint8_t[]> m_scratch;
};

// The stored range [first, end) of an axis of `extent` that a visual range maps to, mirrored or not.
std::pair<std::int64_t, std::int64_t> storedRange(std::int64_t first, std::int64_t end, std::uint64_t extent,
                                                  bool mirrored)
{
  if (!mirrored)
    return {first, end};
  const auto n = static_cast<std::int64_t>(extent);
  return {n - end, n - first};
}

}  // namespace

void flipRows(std::uint8_t* buffer, std::uint64_t rowLength, std::uint64_t rowCount, int mode)
{
  if (mode == 1) {
    if (rowCount < 2)
      return;
    const auto row = std::make_unique_for_overwrite<std::uint8_t[]>(rowLength);
    for (std::uint64_t i = 0; i < rowCount - 1 - i; ++i) {
      std::uint8_t* a = buffer + i * rowLength;
      std::uint8_t* b = buffer + (rowCount - 1 - i) * rowLength;
      std::memcpy(row.get(), a, rowLength);
      std::memcpy(a, b, rowLength);
      std::memcpy(b, row.get(), rowLength);
    }
  } else if (mode == 0) {
    if (rowLength < 2)
      return;
    for (std::uint64_t i = 0; i < rowCount; ++i)
      reverseBytes(buffer + i * rowLength, rowLength);
  }
}

void transposeBytes(std::uint8_t* buffer, std::uint64_t columns, std::uint64_t rows)
{
  const std::uint64_t bytes = columns * rows;
  if (bytes == 0)
    return;
  if (columns == rows) {
    transposeSquare(buffer, columns);
    return;
  }
  // Every byte of the temporary area is written below, so it needs no clearing.
  const auto area = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  transposeInto(buffer, area.get(), columns, rows);
  std::memcpy(buffer, area.get(), bytes);
}

bool orientationSwapsAxes(std::uint16_t orientation)
{
  return orientation >= 5 && orientation <= 8;
}

void orientPlanes(Kelp& img, std::uint16_t orientation)
{
  if (orientation < 2 || orientation > 8 || img.isEmpty())
    return;
  KelpInfo& info = img.info();
  VORN_CHECK(info.bytesPerVoxel == 1, "planes are oriented byte by byte");
  const std::uint64_t width = info.width;
  const std::uint64_t height = info.height;
  if (orientationSwapsAxes(orientation))
    std::swap(info.width, info.height);
  const std::uint64_t planeBytes = width * height;
  const std::uint64_t planes = info.depth * info.numChannels;
  PlaneOrienter orienter(width, height, orientation);
  for (std::uint64_t t = 0; t < img.numBuffers(); ++t)
    for (std::uint64_t p = 0; p < planes; ++p)
      orienter.orient(img.data(t) + p * planeBytes);
}

KelpRegion storedRegion(const KelpRegion& visual, std::uint64_t storedWidth, std::uint64_t storedHeight,
                        std::uint16_t orientation)
{
  const bool swaps = orientationSwapsAxes(orientation);
  KelpInfo visualExtent;
  visualExtent.width = swaps ? storedHeight : storedWidth;
  visualExtent.height = swaps ? storedWidth : storedHeight;
  KelpRegion resolved = visual;
  resolved.end.x = resolved.end.x < 0 ? static_cast<std::int64_t>(visualExtent.width) : resolved.end.x;
  resolved.end.y = resolved.end.y < 0 ? static_cast<std::int64_t>(visualExtent.height) : resolved.end.y;

  // Which stored axis each visual axis runs along, and whether it runs backwards (see orientPlane).
  bool mirrorX = false;  // stored x against the visual axis it comes from
  bool mirrorY = false;
  switch (orientation) {
    case 2:
      mirrorX = true;
      break;
    case 3:
      mirrorX = mirrorY = true;
      break;
    case 4:
      mirrorY = true;
      break;
    case 6:
      mirrorY = true;
      break;
    case 7:
      mirrorX = mirrorY = true;
      break;
    case 8:
      mirrorX = true;
      break;
    default:
      break;
  }
  const auto [x0, x1] =
    swaps ? std::pair{resolved.start.y, resolved.end.y} : std::pair{resolved.start.x, resolved.end.x};
  const auto [y0, y1] =
    swaps ? std::pair{resolved.start.x, resolved.end.x} : std::pair{resolved.start.y, resolved.end.y};
  KelpRegion stored = resolved;
  std::tie(stored.start.x, stored.end.x) = storedRange(x0, x1, storedWidth, mirrorX);
  std::tie(stored.start.y, stored.end.y) = storedRange(y0, y1, storedHeight, mirrorY);
  return stored;
}

std::span<const std::uint8_t> jpegExifBlock(const jpeg_decompress_struct* cinfo)
{
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker != kExifMarker || m->data_length <= sizeof kExifHeader ||
        std::memcmp(m->data, kExifHeader, sizeof kExifHeader) != 0)
      continue;
    return {m->data + sizeof kExifHeader, m->data_length - sizeof kExifHeader};
  }
  return {};
}

void parseExifBlock(std::span<const std::uint8_t> block, ZTiff& tiff)
{
  std::istringstream stream(std::string(reinterpret_cast<const char*>(block.data()), block.size()));
  tiff.open(stream, true);
}

std::uint16_t readJpegExifOrientation(jpeg_decompress_struct* cinfo)
{
  const std::span<const std::uint8_t> block = jpegExifBlock(cinfo);
  if (block.empty())
    return 1;
  try {
    ZTiff tiff;
    parseExifBlock(block, tiff);
    return tiff.ifds().empty() ? 1 : tiff.ifds().front().orientation();
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    LOG(WARNING) << "failed to read Orientation from Exif: " << e.what();
    return 1;
  }
}

}  // namespace vorn
