#include "img/formats/kelppng.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <png.h>

#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zinterleave.h"
#include "img/core/zlog.h"
#include "img/io/kelprawio.h"
#include "img/io/kelpsubblocklist.h"

namespace vorn {

namespace {

// Deflate packs at most 1032 bytes into one (258-byte matches at 2 bits each), so no file holds
// more image data than this many times its size.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

// What the callbacks of one libpng structure know about the operation (its error and user chunk
// pointer), and the pixel density of a pHYs chunk after the image data, which libpng's own
// handler refuses as out of place there, so pngChunkFilter reads it.
struct PngContext
{
  bool metadataPass = false;
  png_uint_32 lateDensityX = 0;  // pixels per metre, 0 when not given
  png_uint_32 lateDensityY = 0;
};

// The pixel size of a pHYs chunk that gives pixels per metre for both axes (both not 0).
void takePixelSize(png_uint_32 x, png_uint_32 y, KelpInfo& out)
{
  if (x == 0 || y == 0)
    return;
  out.voxelSizeUnit = VoxelSizeUnit::m;
  out.voxelSizeX = 1.0 / x;
  out.voxelSizeY = 1.0 / y;
}

std::uint64_t fileSize(std::FILE* file)
{
  struct stat st
  {};
  if (fstat(fileno(file), &st) != 0 || st.st_size < 0)
    return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Walks the chunk headers of a PNG file: a chunk whose length reaches past the end of the file is
// refused before libpng, which would allocate what a text or unknown chunk's length says (and only
// warn when the bytes are then missing). Files that are not PNG, whose last chunk header is cut or
// whose image data is cut, are left to libpng's own messages. The file is left at its start.
void checkChunkLengths(std::FILE* file, std::uint64_t size)
{
  constexpr std::uint64_t kSignatureBytes = 8, kHeaderBytes = 8, kCrcBytes = 4;
  std::uint8_t header[kHeaderBytes];
  if (std::fread(header, 1, kSignatureBytes, file) == kSignatureBytes && png_sig_cmp(header, 0, kSignatureBytes) == 0) {
    for (std::uint64_t at = kSignatureBytes; at + kHeaderBytes <= size;) {
      if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
          std::fread(header, 1, kHeaderBytes, file) != kHeaderBytes)
        break;
      const std::uint64_t length = png_get_uint_32(header);
      const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
      const bool pastTheEnd = length > PNG_UINT_31_MAX || length + kHeaderBytes + kCrcBytes > size - at;
      if (pastTheEnd && type == "IDAT")
        break;  // libpng streams the image data and reports its own read error where it is cut
      if (pastTheEnd)
        throw ZException(fmt::format("png chunk '{}' at offset {} declares {} bytes of data, past the end of the file "
                                     "of {} bytes",
                                     type, at, length, size));
      if (type == "IEND")
        break;
      at += length + kHeaderBytes + kCrcBytes;
    }
  }
  std::rewind(file);
}

// An open file with a libpng read structure and the info records of the chunks before (info) and
// after (end) the image data; every exit path destroys them and closes the file.
class PngReader
{
public:
  PngReader(const QString& path, bool metadataPass)
    : m_file(openCFile(path, QStringLiteral("rb")))
  {
    // Before libpng's structures exist: a refusal here leaves only the file to close.
    m_size = fileSize(m_file.get());
    checkChunkLengths(m_file.get(), m_size);
    m_context.metadataPass = metadataPass;
    m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_context, &pngError, &pngWarning);
    if (m_png)
      m_info = png_create_info_struct(m_png);
    if (m_info)
      m_end = png_create_info_struct(m_png);
    if (!m_end) {
      png_destroy_read_struct(&m_png, &m_info, nullptr);
      throw ZException("Libpng read error", true);
    }
    png_init_io(m_png, m_file.get());
    errno = 0;  // the system error text of a failure is then that of this file's own reads
    // Chunks libpng keeps whole (texts, inflated ones included, and the image data stepped over as
    // unknown chunks in the metadata passes) may be as large as the file, and at least as large as
    // libpng's default cap, in every pass alike: a compressed text one pass keeps, the others keep.
    png_set_chunk_malloc_max(m_png, std::max<std::uint64_t>(m_size, PNG_USER_CHUNK_MALLOC_MAX));
    if (metadataPass) {
      png_set_read_user_chunk_fn(m_png, &m_context, &pngChunkFilter);
      png_set_keep_unknown_chunks(m_png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
      static const png_byte idat[] = "IDAT";
      png_set_keep_unknown_chunks(m_png, PNG_HANDLE_CHUNK_NEVER, idat, 1);
    }
  }
  ~PngReader() { png_destroy_read_struct(&m_png, &m_info, &m_end); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  png_structp png() const noexcept { return m_png; }
  png_infop info() const noexcept { return m_info; }
  png_infop end() const noexcept { return m_end; }
  std::uint64_t size() const noexcept { return m_size; }

  // The metadata passes: every chunk, the image data stepped over.
  void walkChunks()
  {
    png_read_info(m_png, m_info);
    readEnd();
  }

  // The chunks after the image data into the end info; a pHYs among them into the context.
  void readEnd()
  {
    if (!m_context.metadataPass)
      png_set_read_user_chunk_fn(m_png, &m_context, &pngChunkFilter);
    static const png_byte phys[] = "pHYs";
    png_set_keep_unknown_chunks(m_png, PNG_HANDLE_CHUNK_NEVER, phys, 1);
    png_read_end(m_png, m_end);
  }

  // The pixel size of a pHYs after the image data, when the info has none yet.
  void takeLatePixelSize(KelpInfo& info) const
  {
    if (info.voxelSizeUnit == VoxelSizeUnit::none)
      takePixelSize(m_context.lateDensityX, m_context.lateDensityY, info);
  }

private:
  CFilePtr m_file;
  PngContext m_context;
  png_structp m_png = nullptr;
  png_infop m_info = nullptr;
  png_infop m_end = nullptr;
  std::uint64_t m_size = 0;
};

std::uint64_t samplesOfColorType(int colorType)
{
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;  // grey, palette
  }
}

// Refuses a header whose image data, inflated, could not come from a file of this size: the
// allocation it would ask for is never made.
void checkImpliedData(png_structp png, png_infop info, std::uint64_t size)
{
  const std::uint64_t width = png_get_image_width(png, info);
  const std::uint64_t height = png_get_image_height(png, info);
  const std::uint64_t bits = samplesOfColorType(png_get_color_type(png, info)) * png_get_bit_depth(png, info);
  auto rowBytes = [&](std::uint64_t columns) { return (columns * bits + 7) / 8 + 1; };  // with the filter byte
  std::uint64_t implied = 0;
  if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
    implied = height * rowBytes(width);
  } else {
    for (int pass = 0; pass < 7; ++pass) {
      const std::uint64_t columns = PNG_PASS_COLS(width, pass);
      const std::uint64_t rows = PNG_PASS_ROWS(height, pass);
      if (columns != 0 && rows != 0)
        implied += rows * rowBytes(columns);
    }
  }
  if (implied > kDeflateMaxRatio * size)
    throw ZException(fmt::format("png header declares {} x {} pixels, {} bytes of image data, more than a file of {} "
                                 "bytes can hold",
                                 width, height, implied, size));
}

// Channels [first, first + count) of n pixels of 16-bit big-endian samples into planes, in the
// machine's byte order.
void deinterleaveBigEndian16(const std::uint8_t* src, std::uint64_t channels, std::uint64_t first, std::uint64_t count,
                             std::uint8_t* const* planes, std::uint64_t n)
{
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint8_t* s = src + 2 * (first + k);
    auto* d = reinterpret_cast<std::uint16_t*>(planes[k]);
    for (std::uint64_t i = 0; i < n; ++i)
      d[i] = static_cast<std::uint16_t>((s[2 * i * channels] << 8) | s[2 * i * channels + 1]);
  }
}

void deinterleaveSamples(const std::uint8_t* src, std::uint64_t bytesPerVoxel, std::uint64_t channels,
                         std::uint64_t first, std::uint64_t count, std::uint8_t* const* planes, std::uint64_t n)
{
  if (bytesPerVoxel == 2)
    deinterleaveBigEndian16(src, channels, first, count, planes, n);
  else
    deinterleaveBytes(src, channels, first, count, planes, n);
}

// Copies decoded rows of pixel-interleaved samples (16-bit ones big-endian) into the planar target
// of a region: whole planes as one run per channel, or row by row.
class PngRegionCopy
{
public:
  PngRegionCopy(const KelpInfo& fullInfo, const KelpRegion& region, Kelp& target)
    : m_full(fullInfo)
    , m_box(region)
    , m_target(target)
    , m_planes(target.info().numChannels)
  {
    m_box.resolveEnd(fullInfo);
    m_planeBytes = target.info().width * target.info().height * fullInfo.bytesPerVoxel;
  }

  bool coversWholePlanes() const
  {
    return m_target.info().width == m_full.width && m_target.info().height == m_full.height;
  }
  std::uint64_t firstRow() const { return static_cast<std::uint64_t>(m_box.start.y); }
  std::uint64_t endRow() const { return static_cast<std::uint64_t>(m_box.end.y); }

  void wholePlanes(const std::uint8_t* buffer) const
  {
    for (std::uint64_t c = 0; c < m_planes.size(); ++c)
      m_planes[c] = m_target.data(0) + c * m_planeBytes;
    deinterleaveSamples(buffer, m_full.bytesPerVoxel, m_full.numChannels, first(), m_planes.size(), m_planes.data(),
                        m_full.width * m_full.height);
  }

  // Full-image row y (of the region's rows) into the target.
  void row(const std::uint8_t* pixels, std::uint64_t y) const
  {
    const std::uint64_t bpv = m_full.bytesPerVoxel;
    const std::uint64_t width = m_target.info().width;
    for (std::uint64_t c = 0; c < m_planes.size(); ++c)
      m_planes[c] = m_target.data(0) + c * m_planeBytes + (y - firstRow()) * width * bpv;
    deinterleaveSamples(pixels + static_cast<std::uint64_t>(m_box.start.x) * m_full.numChannels * bpv, bpv,
                        m_full.numChannels, first(), m_planes.size(), m_planes.data(), width);
  }

private:
  std::uint64_t first() const { return static_cast<std::uint64_t>(m_box.start.c); }

  const KelpInfo& m_full;
  KelpRegion m_box;
  Kelp& m_target;
  std::uint64_t m_planeBytes = 0;
  mutable std::vector<std::uint8_t*> m_planes;
};

struct PngWriteGuard
{
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteGuard() { png_destroy_write_struct(&png, &info); }
};

}  // namespace

void pngError(png_struct_def* png, const char* message)
{
  throw ZException(fmt::format("Libpng error: {}", message), true);
}

void pngWarning(png_struct_def* png, const char* message)
{
  const auto* context = static_cast<const PngContext*>(png_get_error_ptr(png));
  // libpng reports it as a chunk error of the IDAT it is at ("IDAT: .Too many IDATs found").
  if (context && context->metadataPass && std::string_view(message).ends_with("Too many IDATs found"))
    return;
  LOG(WARNING) << "Libpng warning: " << message;
}

int pngChunkFilter(png_struct_def* png, png_unknown_chunk_t* chunk)
{
  auto* context = static_cast<PngContext*>(png_get_user_chunk_ptr(png));
  const std::string_view name(reinterpret_cast<const char*>(chunk->name), 4);
  if (name == "pHYs") {
    // Pixels per unit in x and y (4 bytes each, big-endian), then the unit (1: metre).
    const std::uint8_t* d = chunk->data;
    if (chunk->size == 9 && d[8] == PNG_RESOLUTION_METER) {
      context->lateDensityX = png_get_uint_32(d);
      context->lateDensityY = png_get_uint_32(d + 4);
    }
    return 1;
  }
  if (context->metadataPass)
    return name == "IDAT" || name == "iDOT" ? 1 : 0;
  // After the image data of a full read, unknown ancillary chunks are discarded as libpng does
  // without a callback; unknown critical ones still fail.
  return (chunk->name[0] & 0x20) != 0 ? 1 : 0;
}

void pngImageInfo(png_struct_def* png, png_info_def* info, KelpInfo& out)
{
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
  out.width = width;
  out.height = height;
  out.depth = 1;
  if (bitDepth != 1 && bitDepth != 2 && bitDepth != 4 && bitDepth != 8 && bitDepth != 16)
    throw ZException(fmt::format("invalid bit depth {}", bitDepth), true);
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      out.numChannels = 1;
      break;
    case PNG_COLOR_TYPE_RGB:
      if (bitDepth < 8)
        throw ZException("invalid bit depth for rgb png");
      out.numChannels = 3;
      break;
    case PNG_COLOR_TYPE_PALETTE:
      if (bitDepth > 8)
        throw ZException("invalid bit depth for palette png");
      out.numChannels = 3;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      if (bitDepth < 8)
        throw ZException("invalid bit depth for gray alpha png");
      out.numChannels = 2;
      out.lastChannelIsAlphaChannel = true;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (bitDepth < 8)
        throw ZException("invalid bit depth for rgba png");
      out.numChannels = 4;
      out.lastChannelIsAlphaChannel = true;
      break;
    default:
      throw ZException("not supported png colortype");
  }
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (transparency && colorType != PNG_COLOR_TYPE_GRAY_ALPHA && colorType != PNG_COLOR_TYPE_RGB_ALPHA) {
    ++out.numChannels;
    out.lastChannelIsAlphaChannel = true;
  } else if (!transparency && colorType == PNG_COLOR_TYPE_GRAY) {
    out.validBitCount = static_cast<std::uint64_t>(bitDepth);
  }
  out.numTimes = 1;
  out.voxelFormat = VoxelFormat::Unsigned;
  out.bytesPerVoxel = std::max(bitDepth / 8, 1);
  out.updateDefaults();
  takePixelSize(png_get_x_pixels_per_meter(png, info), png_get_y_pixels_per_meter(png, info), out);
}

void pngMetaTags(png_struct_def* png, png_info_def* info, png_info_def* endInfo, KelpMetaTags& tags)
{
  for (png_infop record : {info, endInfo}) {
    png_timep time = nullptr;
    if (png_get_tIME(png, record, &time) && time)
      tags.add(KelpMetaTag("Time", fmt::format("{}-{}-{}T{}:{}:{}", time->year, time->month, time->day, time->hour,
                                               time->minute, time->second)));
  }
  for (png_infop record : {info, endInfo}) {
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, record, &texts, &count);
    for (int i = 0; i < count; ++i) {
      const png_text& t = texts[i];
      // An international text chunk reports its length in its own field.
      const std::size_t length = t.compression >= PNG_ITXT_COMPRESSION_NONE ? t.itxt_length : t.text_length;
      tags.add(KelpMetaTag(t.key ? t.key : "", std::string_view(t.text ? t.text : "", t.text ? length : 0)));
    }
  }
}

void copyPngRegion(const std::uint8_t* buffer, const KelpInfo& fullInfo, const KelpRegion& region, Kelp& target)
{
  const PngRegionCopy copy(fullInfo, region, target);
  if (copy.coversWholePlanes()) {
    copy.wholePlanes(buffer);
    return;
  }
  const std::uint64_t rowBytes = fullInfo.width * fullInfo.numChannels * fullInfo.bytesPerVoxel;
  for (std::uint64_t y = copy.firstRow(); y < copy.endRow(); ++y)
    copy.row(buffer + y * rowBytes, y);
}

void KelpPng::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  {
    PngReader reader(file, true);
    reader.walkChunks();
    KelpInfo info;
    pngImageInfo(reader.png(), reader.info(), info);
    reader.takeLatePixelSize(info);
    infos.resize(1);
    infos[0] = std::move(info);
  }
  addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpPng::readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene)
{
  checkScene(scene);
  PngReader reader(file, true);
  reader.walkChunks();
  pngMetaTags(reader.png(), reader.info(), reader.end(), tags);
}

void KelpPng::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  checkScene(scene);
  PngReader reader(file, false);
  png_structp png = reader.png();
  png_infop info = reader.info();
  png_read_info(png, info);
  KelpInfo full;
  pngImageInfo(png, info, full);
  checkRegionInside(region, full);
  checkImpliedData(png, info, reader.size());

  const int colorType = png_get_color_type(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) && colorType != PNG_COLOR_TYPE_GRAY_ALPHA &&
      colorType != PNG_COLOR_TYPE_RGB_ALPHA)
    png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
    png_set_packing(png);  // one raw sample per byte; a tRNS expansion above widens instead
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (interlaced)
    png_set_interlace_handling(png);
  KelpRegion box = region;
  box.resolveEnd(full);
  // A whole one-channel image is decoded straight into the result, 16-bit samples swapped by libpng.
  const bool direct = full.numChannels == 1 && box.coversWholeImage(full);
  if (direct && full.bytesPerVoxel == 2)
    png_set_swap(png);
  png_read_update_info(png, info);

  const std::uint64_t rowBytes = png_get_rowbytes(png, info);
  const std::uint64_t imageBytes = full.timeByteNumber();
  if (imageBytes != full.height * rowBytes)
    throw ZException("fatal png read error", true);
  Kelp target = Kelp::forOverwrite(box.regionInfo(full));
  if (direct || interlaced) {
    // Adam7 passes fill every row several times: the whole image is decoded first.
    std::unique_ptr<std::uint8_t, AlignedDeleter> decoded;
    std::uint8_t* pixels = target.data(0);
    if (!direct) {
      decoded.reset(static_cast<std::uint8_t*>(alignedAllocate(imageBytes)));
      pixels = decoded.get();
    }
    std::vector<png_bytep> rows(full.height);
    for (std::uint64_t y = 0; y < full.height; ++y)
      rows[y] = pixels + y * rowBytes;
    png_read_image(png, rows.data());
    if (!direct)
      copyPngRegion(pixels, full, box, target);
  } else {
    // Row by row through one row buffer, the region's rows scattered into the planes as they come.
    const PngRegionCopy copy(full, box, target);
    const auto row = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes);
    for (std::uint64_t y = 0; y < full.height; ++y) {
      png_read_row(png, row.get(), nullptr);
      if (y >= copy.firstRow() && y < copy.endRow())
        copy.row(row.get(), y);
    }
  }
  reader.readEnd();
  pngMetaTags(png, info, reader.end(), target.metaTags());
  reader.takeLatePixelSize(target.info());
  img.swap(target);
}

void KelpPng::checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  KelpFormat::checkWrite(file, info, params);
  if (params.compression != Compression::AUTO && params.compression != Compression::DEFLATE)
    throw ZException(fmt::format("compression {} is not supported", params.compression));
  if (info.depth != 1 || info.numTimes != 1)
    throw ZException(fmt::format("only 2d image is supported: {}", info));
  const bool alpha = info.lastChannelIsAlphaChannel;
  const bool channelsFit = info.numChannels == 1 || (info.numChannels == 2 && alpha) ||
                           (info.numChannels == 3 && !alpha) || (info.numChannels == 4 && alpha);
  if (!channelsFit || info.voxelFormat != VoxelFormat::Unsigned || (info.bytesPerVoxel != 1 && info.bytesPerVoxel != 2))
    throw ZException(fmt::format("image can not be represented as png: {}", info));
}

void KelpPng::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  checkWrite(file, img.info(), params);
  const KelpInfo& info = img.info();
  const CFilePtr out = openCFile(file, QStringLiteral("wb"));
  PngContext context;
  PngWriteGuard guard;
  guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, &pngError, &pngWarning);
  if (guard.png)
    guard.info = png_create_info_struct(guard.png);
  if (!guard.info)
    throw ZException("can not create Libpng write struct", true);
  png_structp png = guard.png;
  png_init_io(png, out.get());
  png_set_compression_level(png, zlibLevel(params));

  int colorType = PNG_COLOR_TYPE_GRAY;
  switch (info.numChannels) {
    case 1:
      break;
    case 2:
      VORN_CHECK(img.info().lastChannelIsAlphaChannel);
      colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 3:
      colorType = PNG_COLOR_TYPE_RGB;
      break;
    default:
      VORN_CHECK(img.info().lastChannelIsAlphaChannel && img.info().numChannels == 4);
      colorType = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
  }
  // libpng refuses extents beyond its limits with its own message; larger ones must not wrap.
  constexpr std::uint64_t kLargest = 0x7fffffff;
  png_set_IHDR(png, guard.info, static_cast<png_uint_32>(std::min(info.width, kLargest)),
               static_cast<png_uint_32>(std::min(info.height, kLargest)), static_cast<int>(8 * info.bytesPerVoxel),
               colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  static char key[] = "Description";
  static char text[] = "Created by kelp";
  png_text description{};
  description.compression = PNG_TEXT_COMPRESSION_NONE;
  description.key = key;
  description.text = text;
  png_set_text(png, guard.info, &description, 1);
  png_write_info(png, guard.info);
  if (info.bytesPerVoxel == 2)
    png_set_swap(png);  // PNG stores 16-bit samples big-endian

  Kelp interleaved;
  const std::uint8_t* pixels = interleavedPixels(img, interleaved);
  const std::uint64_t rowBytes = info.width * info.numChannels * info.bytesPerVoxel;
  for (std::uint64_t y = 0; y < info.height; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels + y * rowBytes));
  png_write_end(png, guard.info);
  if (std::fflush(out.get()) != 0)
    throw ZException("Libpng error: Write Error", true);
}

}  // namespace vorn
