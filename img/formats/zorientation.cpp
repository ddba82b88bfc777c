#include "img/formats/zorientation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <glog/logging.h>
#include <jpeglib.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/tiff/ztiff.h"

namespace vorn {

namespace {

constexpr std::uint64_t kTransposeBlock = 32;
constexpr unsigned kExifMarker = JPEG_APP0 + 1;
constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

// Byte (r, c) of a rows x columns area at `src` to (c, r) of a columns x rows area at `dst`, for
// the rows [r0, r1) and columns [c0, c1).
void transposeBlock(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t columns, std::uint64_t rows,
                    std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1)
{
  for (std::uint64_t r = r0; r < r1; ++r) {
    const std::uint8_t* s = src + r * columns;
    for (std::uint64_t c = c0; c < c1; ++c)
      dst[c * rows + r] = s[c];
  }
}

void transposeSquare(std::uint8_t* buffer, std::uint64_t n)
{
  // Blocks above the diagonal exchange with their mirror blocks; the order of the exchanges does
  // not matter, as each pair of bytes is exchanged exactly once.
  for (std::uint64_t rb = 0; rb < n; rb += kTransposeBlock) {
    const std::uint64_t re = std::min(rb + kTransposeBlock, n);
    for (std::uint64_t cb = rb; cb < n; cb += kTransposeBlock) {
      const std::uint64_t ce = std::min(cb + kTransposeBlock, n);
      for (std::uint64_t r = rb; r < re; ++r)
        for (std::uint64_t c = std::max(cb, r + 1); c < ce; ++c)
          std::swap(buffer[r * n + c], buffer[c * n + r]);
    }
  }
}

void reverseBytes(std::uint8_t* buffer, std::uint64_t bytes)
{
  std::reverse(buffer, buffer + bytes);
}

// One plane of width x height bytes (stored extents) into the visual orientation.
void orientPlane(std::uint8_t* plane, std::uint64_t width, std::uint64_t height, std::uint16_t orientation)
{
  const std::uint64_t bytes = width * height;
  switch (orientation) {
    case 2: flipRows(plane, width, height, 0); break;
    case 3: reverseBytes(plane, bytes); break;
    case 4: flipRows(plane, width, height, 1); break;
    case 5: transposeBytes(plane, width, height); break;
    case 6:
      transposeBytes(plane, width, height);
      flipRows(plane, height, width, 0);
      break;
    case 7:
      transposeBytes(plane, width, height);
      reverseBytes(plane, bytes);
      break;
    case 8:
      transposeBytes(plane, width, height);
      flipRows(plane, height, width, 1);
      break;
    default: break;
  }
}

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
  for (std::uint64_t rb = 0; rb < rows; rb += kTransposeBlock)
    for (std::uint64_t cb = 0; cb < columns; cb += kTransposeBlock)
      transposeBlock(buffer, area.get(), columns, rows, rb, std::min(rb + kTransposeBlock, rows), cb,
                     std::min(cb + kTransposeBlock, columns));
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
  for (std::uint64_t t = 0; t < img.numBuffers(); ++t)
    for (std::uint64_t p = 0; p < planes; ++p)
      orientPlane(img.data(t) + p * planeBytes, width, height, orientation);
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
    case 2: mirrorX = true; break;
    case 3: mirrorX = mirrorY = true; break;
    case 4: mirrorY = true; break;
    case 6: mirrorY = true; break;
    case 7: mirrorX = mirrorY = true; break;
    case 8: mirrorX = true; break;
    default: break;
  }
  const auto [x0, x1] = swaps ? std::pair{resolved.start.y, resolved.end.y} : std::pair{resolved.start.x, resolved.end.x};
  const auto [y0, y1] = swaps ? std::pair{resolved.start.x, resolved.end.x} : std::pair{resolved.start.y, resolved.end.y};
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
