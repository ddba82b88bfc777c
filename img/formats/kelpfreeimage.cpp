#include "img/formats/kelpfreeimage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include <FreeImagePlus.h>
#include <QFile>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zfileutils.h"
#include "img/core/zparallel.h"
#include "img/formats/zfreeimageheader.h"
#include "img/io/kelpsubblocklist.h"

namespace vorn {

namespace {

using u64 = std::uint64_t;

struct BitmapDeleter
{
  void operator()(FIBITMAP* bitmap) const noexcept { FreeImage_Unload(bitmap); }
};
using BitmapPtr = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// The bitmap whose pixels are copied: the decoded one, or a conversion of it that this owns.
struct Converted
{
  FIBITMAP* bitmap = nullptr;
  BitmapPtr owned;
};

// Brings a standard bitmap into the layout of its info: grey to 8 bits black-is-zero, palette,
// CMYK and 16-bit pixels to 24-bit blue-green-red. Other image types are already in it (their
// colour types describe samples that a grey conversion would cut to 8 bits).
Converted convertColours(FIBITMAP* bitmap, bool withErrno)
{
  Converted result{bitmap, nullptr};
  if (FreeImage_GetImageType(bitmap) != FIT_BITMAP)
    return result;
  const unsigned bitsPerPixel = FreeImage_GetBPP(bitmap);
  FIBITMAP* (*convert)(FIBITMAP*) = nullptr;
  const char* failure = nullptr;
  switch (FreeImage_GetColorType(bitmap)) {
    case FIC_MINISWHITE:
      convert = &FreeImage_ConvertToGreyscale;
      failure = "convert MINISWHITE image to Grayscale error";
      break;
    case FIC_MINISBLACK:
      if (bitsPerPixel == 8)
        return result;  // an 8-bit linear grey palette: the indices are the grey values
      convert = &FreeImage_ConvertToGreyscale;
      failure = "convert MINISBLACK image to Grayscale error";
      break;
    case FIC_PALETTE:
      convert = &FreeImage_ConvertTo24Bits;
      failure = "convert PALETTE image to 24bit error";
      break;
    case FIC_CMYK:
      VLOG(1) << "cmyk";
      convert = &FreeImage_ConvertTo24Bits;
      failure = "convert CMYK to 24bit error";
      break;
    default:
      // 16-bit pixels (5-5-5 or 5-6-5) are reported as three 8-bit channels.
      if (bitsPerPixel != 16)
        return result;
      convert = &FreeImage_ConvertTo24Bits;
      failure = "convert 16-bit image to 24bit error";
      break;
  }
  result.owned.reset(convert(bitmap));
  if (!result.owned)
    throw ZException(failure, withErrno);
  result.bitmap = result.owned.get();
  return result;
}

template <std::size_t B>
void scatterRow(const std::uint8_t* src, u64 width, u64 channels, std::uint8_t* const* planes)
{
  const u64 pixelBytes = channels * B;
  for (u64 c = 0; c < channels; ++c) {
    std::uint8_t* dst = planes[c];
    const std::uint8_t* s = src + c * B;
    for (u64 x = 0; x < width; ++x)
      std::memcpy(dst + x * B, s + x * pixelBytes, B);
  }
}

// How a decoded bitmap is to be copied.
struct Decoded
{
  bool standardBitmap = false;  // blue-green-red(-alpha) pixels
  bool topDown = false;         // scan line 0 is the top row
};

// FreeImage keeps scan line 0 as the bottom row, except that its PFM decoder stores the file's
// rows (which run bottom-up) from the top.
Decoded decodedAs(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format)
{
  return {FreeImage_GetImageType(bitmap) == FIT_BITMAP, format == FIF_PFM};
}

// Copies the pixels of `bitmap` into the planar layout of `info` at dst: rows top-down, channels
// de-interleaved in the same pass, with the first and third channel exchanged for standard bitmaps.
// The bitmap must match the info.
void copyPixels(FIBITMAP* bitmap, const KelpInfo& info, Decoded decoded, std::uint8_t* dst, const QString& source)
{
  const u64 width = info.width;
  const u64 height = info.height;
  const u64 channels = info.numChannels;
  const u64 bpv = info.bytesPerVoxel;
  const u64 rowBytes = width * channels * bpv;
  if (FreeImage_GetWidth(bitmap) != width || FreeImage_GetHeight(bitmap) != height ||
      FreeImage_GetBPP(bitmap) != channels * bpv * 8 || FreeImage_GetLine(bitmap) < rowBytes ||
      !FreeImage_HasPixels(bitmap))
    throw ZException(fmt::format("FreeImage decoded {} as {} x {} pixels of {} bits, which is not the image <{}> of "
                                 "its header",
                                 source, FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap),
                                 FreeImage_GetBPP(bitmap), info));
  const u64 planeBytes = width * height * bpv;
  const bool swap = decoded.standardBitmap && channels >= 3;
  const u64 rowsPerChunk = std::max<u64>(1, kFlatChunkBytes / std::max<u64>(rowBytes, 1));
  forEachChunk(height, rowsPerChunk, [&](u64 first, u64 last) {
    for (u64 i = first; i < last; ++i) {
      const std::uint8_t* src = FreeImage_GetScanLine(bitmap, static_cast<int>(decoded.topDown ? i : height - 1 - i));
      std::uint8_t* row = dst + i * width * bpv;
      if (channels == 1) {
        std::memcpy(row, src, rowBytes);
        continue;
      }
      std::uint8_t* planes[4];
      for (u64 c = 0; c < channels; ++c) {
        const u64 plane = swap && c == 0 ? 2 : swap && c == 2 ? 0 : c;
        planes[c] = row + plane * planeBytes;
      }
      switch (bpv) {
        case 1:
          scatterRow<1>(src, width, channels, planes);
          break;
        case 2:
          scatterRow<2>(src, width, channels, planes);
          break;
        case 4:
          scatterRow<4>(src, width, channels, planes);
          break;
        default:
          scatterRow<8>(src, width, channels, planes);
          break;
      }
    }
  });
}

// Converts and copies one decoded bitmap into the planar block at dst of `info`, after checking
// that the decoded bitmap is the one the info describes.
// 8-bit palette indices looked up straight into the red, green and blue planes (no 24-bit copy).
bool copyPaletteIndices(FIBITMAP* bitmap, const KelpInfo& info, Decoded decoded, std::uint8_t* dst)
{
  const RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  if (FreeImage_GetImageType(bitmap) != FIT_BITMAP || FreeImage_GetBPP(bitmap) != 8 ||
      FreeImage_GetColorType(bitmap) != FIC_PALETTE || !palette || info.numChannels != 3 ||
      FreeImage_GetWidth(bitmap) != info.width || FreeImage_GetHeight(bitmap) != info.height ||
      !FreeImage_HasPixels(bitmap))
    return false;
  // An 8-bit bitmap always holds 256 palette entries; unused ones are black.
  std::uint8_t lut[3][256] = {};
  const unsigned used = std::min(256u, FreeImage_GetColorsUsed(bitmap));
  for (unsigned i = 0; i < used; ++i) {
    lut[0][i] = palette[i].rgbRed;
    lut[1][i] = palette[i].rgbGreen;
    lut[2][i] = palette[i].rgbBlue;
  }
  const u64 width = info.width;
  const u64 height = info.height;
  const u64 planeBytes = width * height;
  const u64 rowsPerChunk = std::max<u64>(1, kFlatChunkBytes / std::max<u64>(width * 3, 1));
  forEachChunk(height, rowsPerChunk, [&](u64 first, u64 last) {
    for (u64 i = first; i < last; ++i) {
      const std::uint8_t* src = FreeImage_GetScanLine(bitmap, static_cast<int>(decoded.topDown ? i : height - 1 - i));
      for (u64 c = 0; c < 3; ++c) {
        std::uint8_t* row = dst + c * planeBytes + i * width;
        for (u64 x = 0; x < width; ++x)
          row[x] = lut[c][src[x]];
      }
    }
  });
  return true;
}

void copyBitmap(FIBITMAP* bitmap, const KelpInfo& info, Decoded decoded, std::uint8_t* dst, bool withErrno,
                const QString& source)
{
  if (copyPaletteIndices(bitmap, info, decoded, dst))
    return;
  const Converted converted = convertColours(bitmap, withErrno);
  copyPixels(converted.bitmap, info, decoded, dst, source);
}

bool sameLayout(const KelpInfo& a, const KelpInfo& b)
{
  return a.width == b.width && a.height == b.height && a.numChannels == b.numChannels &&
         a.bytesPerVoxel == b.bytesPerVoxel && a.voxelFormat == b.voxelFormat;
}

void checkDecoded(FIBITMAP* bitmap, const KelpInfo& info, const QString& file)
{
  const KelpInfo decoded = freeImageInfo(bitmap);
  if (!sameLayout(decoded, info))
    throw ZException(fmt::format("FreeImage decoded {} as <{}>, its header promised <{}>", file, decoded, info));
}

// Unlocks a page of a multi-page bitmap unchanged.
struct PageLock
{
  FIMULTIBITMAP* pages;
  FIBITMAP* page;
  ~PageLock()
  {
    if (page)
      FreeImage_UnlockPage(pages, page, FALSE);
  }
};

// The messages FreeImage reports on this thread while a decode is watched: its decoders report
// corrupt data this way and go on, so any message fails the read.
thread_local std::string* t_watchedMessages = nullptr;

void onFreeImageMessage(FREE_IMAGE_FORMAT format, const char* message)
{
  freeImageMessage(static_cast<int>(format), message);
  if (t_watchedMessages && t_watchedMessages->empty())
    *t_watchedMessages = message ? message : "";
}

// Watches FreeImage's messages for the life of the object; `check` throws the first one.
class MessageWatch
{
public:
  MessageWatch()
    : m_previous(t_watchedMessages)
  {
    t_watchedMessages = &m_first;
  }
  ~MessageWatch() { t_watchedMessages = m_previous; }
  MessageWatch(const MessageWatch&) = delete;
  MessageWatch& operator=(const MessageWatch&) = delete;
  void check(const QString& source) const
  {
    if (!m_first.empty())
      throw ZException(fmt::format("Can not load {}: FreeImage reports '{}'", source, m_first));
  }

private:
  std::string m_first;
  std::string* m_previous;
};

// A file's bytes read with pread, for the header checks.
class FileBytes final : public FreeImageBytes
{
public:
  explicit FileBytes(const QString& file)
  {
    checkRegularFile(file);
    errno = 0;
    m_fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
      throw ZException(fmt::format("Could not open file {}", file), true);
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    m_size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  ~FileBytes() override { ::close(m_fd); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  std::uint64_t size() const override { return m_size; }
  bool read(std::uint64_t offset, void* dst, std::size_t n) const override
  {
    return preadFully(m_fd, dst, n, offset).bytes == n;
  }

private:
  int m_fd = -1;
  std::uint64_t m_size = 0;
};

// A read position over FreeImageBytes, for FreeImage's IO callbacks.
struct BytesHandle
{
  const FreeImageBytes* bytes;
  std::uint64_t pos = 0;
};

unsigned DLL_CALLCONV memoryRead(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
  auto* h = static_cast<BytesHandle*>(handle);
  if (size == 0)
    return 0;
  const std::uint64_t left = h->bytes->size() - std::min(h->pos, h->bytes->size());
  const std::uint64_t items = std::min<std::uint64_t>(count, left / size);
  if (items > 0 && !h->bytes->read(h->pos, buffer, static_cast<std::size_t>(items * size)))
    return 0;
  h->pos += items * size;
  return static_cast<unsigned>(items);
}

int DLL_CALLCONV memorySeek(fi_handle handle, long offset, int origin)
{
  auto* h = static_cast<BytesHandle*>(handle);
  const std::int64_t base = origin == SEEK_SET   ? 0
                            : origin == SEEK_CUR ? static_cast<std::int64_t>(h->pos)
                                                 : static_cast<std::int64_t>(h->bytes->size());
  const std::int64_t to = base + offset;
  if (to < 0)
    return -1;
  h->pos = static_cast<std::uint64_t>(to);
  return 0;
}

long DLL_CALLCONV memoryTell(fi_handle handle)
{
  return static_cast<long>(static_cast<BytesHandle*>(handle)->pos);
}

// Formats decoded without a header check: KOALA images are always 320 x 200. Others without a
// check here whose decoders cannot report their size without decoding (IFF, MNG, G3, PICT) are
// refused.
bool decodedWithoutCheck(FREE_IMAGE_FORMAT format)
{
  return format == FIF_KOALA;
}

// The bounded check of `bytes` before FreeImage decodes them as `format`: the format's own header
// check, else the size FreeImage reads without pixels bounded by the generic expansion.
FreeImageHeader checkBeforeDecoding(FREE_IMAGE_FORMAT format, const FreeImageBytes& bytes, const QString& source)
{
  const std::string name = source.toStdString();
  if (format == FIF_JXR)
    throw ZException(fmt::format("Can not load {}: JPEG XR streams are read by the JPEG XR codec only", name));
  FreeImageHeader header = checkFreeImageHeader(static_cast<int>(format), bytes, name);
  if (header.known || decodedWithoutCheck(format))
    return header;
  if (!FreeImage_FIFSupportsNoPixels(format))
    throw ZException(
      fmt::format("Can not load {}: FreeImage's {} decoder cannot be checked against the file before it decodes", name,
                  FreeImage_GetFormatFromFIF(format)));
  BytesHandle handle{&bytes};
  FreeImageIO io{&memoryRead, nullptr, &memorySeek, &memoryTell};
  MessageWatch watch;
  BitmapPtr bitmap(FreeImage_LoadFromHandle(format, &io, &handle, FIF_LOAD_NOPIXELS));
  watch.check(source);
  if (!bitmap)
    throw ZException(fmt::format("Can not load header of {}", name));
  checkFreeImageBitmapBound(FreeImage_GetWidth(bitmap.get()), FreeImage_GetHeight(bitmap.get()),
                            FreeImage_GetBPP(bitmap.get()), bytes.size(), kFreeImageGenericExpansion, name);
  return header;
}

// A 32-bit bitmap whose fourth byte is padding as 24 bits; others unchanged.
void dropPaddingByte(fipImage& image, const FreeImageHeader& header)
{
  if (!header.bmpAlphaIsPadding || FreeImage_GetBPP(image) != 32 || !image.isValid())
    return;
  if (!image.convertTo24Bits())
    throw ZException("convert 32-bit bitmap to 24bit error");
}

QByteArray pathOf(const QString& file)
{
  return QFile::encodeName(file);
}

// The file's format by its content, else by its name.
FREE_IMAGE_FORMAT identify(const QByteArray& path)
{
  const FREE_IMAGE_FORMAT format = fipImage::identifyFIF(path.constData());
  if (format == FIF_UNKNOWN)
    throw ZException("Can not identify image format", true);
  return format;
}

// A file read through FreeImage's IO callbacks, noting whether a decoder asked for bytes past its
// end.
struct TrackedFile
{
  CFilePtr file;
  bool shortRead = false;
};

unsigned DLL_CALLCONV trackedRead(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
  auto* tracked = static_cast<TrackedFile*>(handle);
  const std::size_t n = std::fread(buffer, size, count, tracked->file.get());
  if (n < count)
    tracked->shortRead = true;
  return static_cast<unsigned>(n);
}

unsigned DLL_CALLCONV noWrite(void*, unsigned, unsigned, fi_handle)
{
  return 0;
}

int DLL_CALLCONV trackedSeek(fi_handle handle, long offset, int origin)
{
  return std::fseek(static_cast<TrackedFile*>(handle)->file.get(), offset, origin);
}

long DLL_CALLCONV trackedTell(fi_handle handle)
{
  return std::ftell(static_cast<TrackedFile*>(handle)->file.get());
}

// Decoders of these formats read exactly what their headers describe, so a read past the end means
// a truncated file (which they would otherwise decode with made-up pixels). Others (JPEG, PCX) read
// ahead in blocks and meet the end of valid files too.
bool readsExactly(FREE_IMAGE_FORMAT format)
{
  switch (format) {
    case FIF_BMP:
    case FIF_TARGA:
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
    case FIF_PFM:
    case FIF_HDR:
      return true;
    default:
      return false;
  }
}

// The whole file decoded as `format`; "Can not load" when FreeImage fails or the file ends before
// the pixels it describes.
// An RLE TGA's packets were walked to its last pixel before (FreeImage's RLE decoder reads ahead
// past them), so only other formats' short reads mean a cut file.
void loadWhole(const QString& file, FREE_IMAGE_FORMAT format, const FreeImageHeader& header, fipImage& image)
{
  TrackedFile tracked{openCFile(file, QStringLiteral("rb"))};
  FreeImageIO io{&trackedRead, &noWrite, &trackedSeek, &trackedTell};
  MessageWatch watch;
  image = FreeImage_LoadFromHandle(format, &io, &tracked, 0);
  watch.check(file);
  if (!image.isValid())
    throw ZException("Can not load", true);
  if (tracked.shortRead && readsExactly(format) && !header.tgaRle)
    throw ZException(fmt::format("Can not load: {} ends inside its pixels", file));
  dropPaddingByte(image, header);
}

}  // namespace

KelpInfo freeImageInfo(FIBITMAP* bitmap)
{
  KelpInfo info;
  info.width = FreeImage_GetWidth(bitmap);
  info.height = FreeImage_GetHeight(bitmap);
  info.depth = 1;
  info.numTimes = 1;
  info.numChannels = 1;
  auto set = [&](VoxelFormat format, u64 bytes, u64 channels, bool alpha) {
    info.voxelFormat = format;
    info.bytesPerVoxel = bytes;
    info.numChannels = channels;
    info.lastChannelIsAlphaChannel = alpha;
  };
  switch (FreeImage_GetImageType(bitmap)) {
    case FIT_BITMAP: {
      const unsigned bitsPerPixel = FreeImage_GetBPP(bitmap);
      const FREE_IMAGE_COLOR_TYPE colorType = FreeImage_GetColorType(bitmap);
      switch (bitsPerPixel) {
        case 1:
        case 4:
        case 8:
          set(VoxelFormat::Unsigned, 1, colorType == FIC_PALETTE ? 3 : 1, false);
          break;
        case 16:
        case 24:
          set(VoxelFormat::Unsigned, 1, 3, false);
          break;
        case 32:
          if (colorType == FIC_CMYK)
            set(VoxelFormat::Unsigned, 1, 3, false);
          else
            set(VoxelFormat::Unsigned, 1, 4, true);
          break;
        default:
          throw ZException(fmt::format("Not supported bitsPerPixel {}", bitsPerPixel));
      }
      break;
    }
    case FIT_UINT16:
      set(VoxelFormat::Unsigned, 2, 1, false);
      break;
    case FIT_INT16:
      set(VoxelFormat::Signed, 2, 1, false);
      break;
    case FIT_UINT32:
      set(VoxelFormat::Unsigned, 4, 1, false);
      break;
    case FIT_INT32:
      set(VoxelFormat::Signed, 4, 1, false);
      break;
    case FIT_FLOAT:
      set(VoxelFormat::Float, 4, 1, false);
      break;
    case FIT_DOUBLE:
      set(VoxelFormat::Float, 8, 1, false);
      break;
    case FIT_COMPLEX:
      throw ZException("Complex format image is not supported.");
    case FIT_RGB16:
      set(VoxelFormat::Unsigned, 2, 3, false);
      break;
    case FIT_RGBA16:
      set(VoxelFormat::Unsigned, 2, 4, true);
      break;
    case FIT_RGBF:
      set(VoxelFormat::Float, 4, 3, false);
      break;
    case FIT_RGBAF:
      set(VoxelFormat::Float, 4, 4, true);
      break;
    default:
      throw ZException("Not supported format");
  }
  info.updateDefaults();
  return info;
}

namespace {

// The format of an encoded image in memory and the header check of its bytes.
FREE_IMAGE_FORMAT checkedMemoryFormat(const void* data, std::uint32_t size, FreeImageHeader& header)
{
  installFreeImageMessageHandler();
  fipMemoryIO memory(static_cast<BYTE*>(const_cast<void*>(data)), size);  // read only
  const FREE_IMAGE_FORMAT format = memory.getFileType();
  if (format == FIF_UNKNOWN)
    throw ZException("Can not load from memory");
  const FreeImageMemoryBytes bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
  header = checkBeforeDecoding(format, bytes, QStringLiteral("an image in memory"));
  return format;
}

KelpInfo withoutPaddingChannel(KelpInfo info, const FreeImageHeader& header)
{
  if (header.bmpAlphaIsPadding && info.numChannels == 4 && info.bytesPerVoxel == 1) {
    info.numChannels = 3;
    info.lastChannelIsAlphaChannel = false;
    info.updateDefaults();
  }
  return info;
}

}  // namespace

KelpInfo freeImageInfo(const void* data, std::uint32_t size)
{
  FreeImageHeader header;
  checkedMemoryFormat(data, size, header);
  fipMemoryIO memory(static_cast<BYTE*>(const_cast<void*>(data)), size);  // read only
  fipImage image;
  MessageWatch watch;
  if (!image.loadFromMemory(memory, FIF_LOAD_NOPIXELS))
    throw ZException("Can not load from memory");
  watch.check(QStringLiteral("an image in memory"));
  return withoutPaddingChannel(freeImageInfo(image), header);
}

void freeImageDecode(const void* data, std::uint32_t size, void* destination, std::uint64_t capacity)
{
  FreeImageHeader header;
  const FREE_IMAGE_FORMAT format = checkedMemoryFormat(data, size, header);
  fipMemoryIO memory(static_cast<BYTE*>(const_cast<void*>(data)), size);  // read only
  fipImage image;
  MessageWatch watch;
  if (!image.loadFromMemory(format, memory, 0))
    throw ZException("Can not load from memory");
  watch.check(QStringLiteral("an image in memory"));
  dropPaddingByte(image, header);
  const KelpInfo info = freeImageInfo(image);
  std::uint64_t bytes = 0;
  if (!checkedTimeBytes(info, bytes) || capacity < bytes)
    throw ZException("buffer space is not enough");
  copyBitmap(image, info, decodedAs(image, format), static_cast<std::uint8_t*>(destination), false,
             QStringLiteral("an image in memory"));
}

void freeImageMessage(int format, const char* message)
{
  if (format == FIF_UNKNOWN) {
    LOG(WARNING) << "FreeImage: " << message;
    return;
  }
  const char* name = FreeImage_GetFormatFromFIF(static_cast<FREE_IMAGE_FORMAT>(format));
  LOG(WARNING) << fmt::format("FreeImage {} Format: {}", name ? name : "unknown", message);
}

void installFreeImageMessageHandler()
{
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_SetOutputMessage(&onFreeImageMessage);
    // JPEG XR is read by this library's own codec, which checks a stream before jxrlib sees it;
    // FreeImage's glue would take streams that codec refuses.
    FreeImage_SetPluginEnabled(FIF_JXR, FALSE);
  });
}

QStringList KelpFreeImage::extensions() const
{
  static const QStringList list = {
    "bmp", "cut", "dds", "exr", "g3",   "gif", "hdr",   "ico", "iff",  "lbm", "j2k",  "j2c", "jng", "jp2",
    "jif", "jpe", "jxr", "wdp", "hdp",  "koa", "mng",   "pbm", "pcd",  "pcx", "pfm",  "pgm", "pct", "pict",
    "pic", "ppm", "psd", "ras", "sgi",  "tga", "targa", "wap", "wbmp", "wbm", "webp", "xbm", "xpm", "3fr",
    "arw", "bay", "bmq", "cap", "cine", "cr2", "crw",   "cs1", "dc2",  "dcr", "dng",  "drf", "dsc", "erf",
    "fff", "ia",  "iiq", "k25", "kc2",  "kdc", "mdc",   "mef", "mos",  "mrw", "nef",  "nrw", "orf", "pef",
    "ptx", "pxn", "qtk", "raf", "raw",  "rdc", "rw2",   "rwz", "sr2",  "srf", "sti",  "x3f",
  };
  return list;
}

void KelpFreeImage::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  installFreeImageMessageHandler();
  const QByteArray path = pathOf(file);
  const FREE_IMAGE_FORMAT format = identify(path);
  const FreeImageHeader checked = checkBeforeDecoding(format, FileBytes(file), file);
  MessageWatch watch;
  KelpInfo info;
  bool haveInfo = false;
  if (format == FIF_GIF) {
    fipMultiPage pages(TRUE);
    if (pages.open(path.constData(), FALSE, TRUE, FIF_LOAD_NOPIXELS | GIF_PLAYBACK) && pages.getPageCount() > 1) {
      const int count = pages.getPageCount();
      PageLock lock{pages, pages.lockPage(0)};
      if (lock.page) {
        info = freeImageInfo(lock.page);
        info.numTimes = static_cast<u64>(count);
        haveInfo = true;
      }
    }
  }
  if (!haveInfo) {
    fipImage header;
    if (!header.load(format, path.constData(), FIF_LOAD_NOPIXELS))
      throw ZException("Can not load header", true);
    info = freeImageInfo(header);
  }
  watch.check(file);
  info = withoutPaddingChannel(info, checked);
  info.updateDefaults();
  infos.push_back(info);
  addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpFreeImage::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  // The infos of readInfos, but each bitmap decoded once: the header of a file that is decoded
  // anyway is the decoded bitmap's.
  installFreeImageMessageHandler();
  const QByteArray path = pathOf(file);
  const FREE_IMAGE_FORMAT format = identify(path);
  checkScene(scene);
  const FreeImageHeader header = checkBeforeDecoding(format, FileBytes(file), file);
  auto checkRegion = [&](const KelpInfo& info) { checkRegionInside(region, info); };
  KelpInfo info;
  Kelp whole;
  fipMultiPage pages(TRUE);
  MessageWatch watch;
  if (format == FIF_GIF && pages.open(path.constData(), FALSE, TRUE, GIF_PLAYBACK) && pages.getPageCount() > 1) {
    const int count = pages.getPageCount();
    Decoded decoded;
    KelpInfo frame;
    for (int t = 0; t < count; ++t) {
      PageLock lock{pages, pages.lockPage(t)};
      if (!lock.page)
        throw ZException(fmt::format("Can not read frame {} of {}", t, file));
      if (t == 0) {
        frame = freeImageInfo(lock.page);
        info = frame;
        info.numTimes = static_cast<u64>(count);
        info.updateDefaults();
        checkRegion(info);
        decoded = decodedAs(lock.page, FIF_GIF);
        whole = Kelp::forOverwrite(info);
      } else {
        checkDecoded(lock.page, frame, file);
      }
      watch.check(file);
      copyBitmap(lock.page, frame, decoded, whole.data(static_cast<u64>(t)), true, file);
    }
  } else {
    watch.check(file);
    fipImage image;
    loadWhole(file, format, header, image);
    // A header this reader checked promised the size; a decoder that read another is not trusted.
    if (header.known && format != FIF_GIF &&
        (FreeImage_GetWidth(image) != header.width || FreeImage_GetHeight(image) != header.height))
      throw ZException(fmt::format("Can not load {}: FreeImage decoded {} x {} pixels, its header declares {} x {}",
                                   file, FreeImage_GetWidth(image), FreeImage_GetHeight(image), header.width,
                                   header.height));
    info = freeImageInfo(image);
    checkRegion(info);
    // Allocated once the file decoded: FreeImage's bitmap was bounded by the file before.
    whole = Kelp::forOverwrite(info);
    copyBitmap(image, info, decodedAs(image, format), whole.data(0), true, file);
  }
  KelpRegion resolved = region;
  resolved.resolveEnd(info);
  const bool allTimes = resolved.start.t == 0 && resolved.end.t == static_cast<std::int64_t>(info.numTimes);
  if (region.coversWholeImage(info) && allTimes)
    img.swap(whole);
  else {
    Kelp part = whole.crop(region);
    img.swap(part);
  }
}

}  // namespace vorn
