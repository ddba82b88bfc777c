#include "img/formats/kelpjpeg.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <jpeglib.h>
#include <jerror.h>
#include <turbojpeg.h>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zinterleave.h"
#include "img/core/zlog.h"
#include "img/formats/zorientation.h"
#include "img/io/kelprawio.h"
#include "img/io/kelpsubblocklist.h"
#include "img/tiff/ztiff.h"

namespace vorn {

namespace {

constexpr unsigned kMarkerLengthLimit = 0xFFFF;
constexpr std::uint32_t kTagJpegInterchangeFormat = 513;
// Colour spaces decoded to RGB: YCbCr, CMYK, YCCK and the extended RGBX, BGRX, XBGR and XRGB
// layouts, as bits of libjpeg's colour-space numbers.
constexpr unsigned kRgbOutputSpaces = (1u << JCS_YCbCr) | (1u << JCS_CMYK) | (1u << JCS_YCCK) | (1u << JCS_EXT_RGBX) |
                                      (1u << JCS_EXT_BGRX) | (1u << JCS_EXT_XBGR) | (1u << JCS_EXT_XRGB);
static_assert(kRgbOutputSpaces == 0xEB8);

// libjpeg's standard error manager and what the message hook below remembers.
struct ErrorManager
{
  jpeg_error_mgr pub;  // first member: libjpeg sees only this
  void (*defaultEmit)(j_common_ptr, int) = nullptr;
  bool inputEnded = false;
};

// When the entropy decoder needs more data than a segment of the scan holds ("premature end of
// data segment"), libjpeg fills the rest of the image with grey and reports success; that becomes
// an error. libjpeg's file and memory sources warn "Premature end of JPEG file" when the data runs
// out and then feed an end marker: harmless when only the end marker was missing, and the reason
// given when the scan then falls short.
void emitMessage(j_common_ptr cinfo, int level)
{
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level == -1) {
    if (err->pub.msg_code == JWRN_JPEG_EOF) {
      err->inputEnded = true;
    } else if (err->pub.msg_code == JWRN_HIT_MARKER) {
      if (err->inputEnded)
        err->pub.msg_code = JWRN_JPEG_EOF;
      (*err->pub.error_exit)(cinfo);
    }
  }
  err->defaultEmit(cinfo, level);
}

// A data source over an open file or a block of memory that records when the data ran out. When
// it does, libjpeg's own sources warn "Premature end of JPEG file" and feed an end marker, and the
// arithmetic decoder then makes up the rest of the scan from zeros without a word; so data that
// runs out while an iMCU row other than the scan's last is still to be decoded fails at once,
// before the decoder makes up rows (or a header declaring a huge image costs a long decode of
// nothing). Data that lacks only its end marker, or ends between scans, still reads as libjpeg
// reads it.
struct DataSource
{
  jpeg_source_mgr pub{};      // first member: libjpeg sees only this
  std::FILE* file = nullptr;  // null for a block of memory, handed over whole at the start
  std::vector<JOCTET> buffer;
  bool started = false;  // some data was delivered
  bool ended = false;

  static constexpr std::size_t kBufferBytes = 64 * 1024;
  static constexpr JOCTET kEndMarker[2] = {0xFF, JPEG_EOI};

  static void init(j_decompress_ptr) {}
  static void term(j_decompress_ptr) {}

  static boolean fill(j_decompress_ptr cinfo)
  {
    auto* self = reinterpret_cast<DataSource*>(cinfo->src);
    if (self->file) {
      const std::size_t n = std::fread(self->buffer.data(), 1, self->buffer.size(), self->file);
      if (n > 0) {
        self->started = true;
        self->pub.next_input_byte = self->buffer.data();
        self->pub.bytes_in_buffer = n;
        return TRUE;
      }
    }
    if (!self->started)
      ERREXIT(cinfo, JERR_INPUT_EMPTY);
    if (!self->ended && cinfo->total_iMCU_rows > 0 && cinfo->input_iMCU_row + 1 < cinfo->total_iMCU_rows) {
      cinfo->err->msg_code = JWRN_JPEG_EOF;
      (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    self->ended = true;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    self->pub.next_input_byte = kEndMarker;
    self->pub.bytes_in_buffer = sizeof kEndMarker;
    return TRUE;
  }

  static void skip(j_decompress_ptr cinfo, long count)
  {
    jpeg_source_mgr* src = cinfo->src;
    if (count <= 0)
      return;
    auto n = static_cast<std::size_t>(count);
    while (n > src->bytes_in_buffer) {
      n -= src->bytes_in_buffer;
      (*src->fill_input_buffer)(cinfo);  // never suspends
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
  }

  // The bytes not yet consumed by the decoder: what the file holds past its read position (or the
  // block of memory past what was delivered) and what waits in the buffer.
  std::uint64_t remaining() const
  {
    std::uint64_t left = pub.bytes_in_buffer;
    struct stat st;
    if (file && !ended && ::fstat(::fileno(file), &st) == 0) {
      const off_t at = std::ftell(file);
      if (at >= 0 && st.st_size > at)
        left += static_cast<std::uint64_t>(st.st_size - at);
    }
    return left;
  }

  DataSource(std::FILE* f, const std::uint8_t* data, std::size_t size)
    : file(f)
  {
    pub.init_source = &init;
    pub.fill_input_buffer = &fill;
    pub.skip_input_data = &skip;
    pub.resync_to_restart = &jpeg_resync_to_restart;
    pub.term_source = &term;
    if (file) {
      buffer.resize(kBufferBytes);
    } else {
      pub.next_input_byte = data;
      pub.bytes_in_buffer = size;
      started = size > 0;
    }
  }
};

// What a stream must hold per block of 8 x 8 samples of one component. Huffman coding codes every
// block in at least one bit (its DC difference, in sequential and progressive scans alike).
// Arithmetic coding codes a run of equal blocks in next to nothing, and its decoder makes up zeros
// once its data end, so it gets a looser bound of our own: at least one bit per this many blocks
// (64 KiB of samples per byte). Constant arithmetic-coded images of more than about a megapixel per
// byte of data are refused by it with the crafted ones.
constexpr std::uint64_t kArithmeticBlocksPerBit = 128;

// Refuses a header whose blocks the entropy-coded data after it cannot hold, before any output or
// coefficient buffer is sized from it (a progressive or multi-scan stream keeps the coefficients of
// every block).
void checkDataHoldsBlocks(jpeg_decompress_struct* cinfo)
{
  unsigned __int128 blocks = 0;
  for (int i = 0; i < cinfo->num_components; ++i)
    blocks +=
      static_cast<unsigned __int128>(cinfo->comp_info[i].width_in_blocks) * cinfo->comp_info[i].height_in_blocks;
  const std::uint64_t bytes = reinterpret_cast<const DataSource*>(cinfo->src)->remaining();
  const std::uint64_t perBit = cinfo->arith_code ? kArithmeticBlocksPerBit : 1;
  if (blocks > static_cast<unsigned __int128>(bytes) * 8 * perBit)
    throw ZException(fmt::format(
      "Libjpeg-turbo error: the {} bytes after the header cannot hold the {} x {} "
      "image of {} components ({} blocks of 8 x 8 samples, {})",
      bytes, cinfo->image_width, cinfo->image_height, cinfo->num_components, static_cast<std::uint64_t>(blocks),
      cinfo->arith_code ? fmt::format("one bit per {} blocks or more in arithmetic coding", perBit)
                        : std::string("one bit per block or more in Huffman coding")));
}

// The decoded image as libjpeg reports it (after jpeg_calc_output_dimensions or the start).
KelpInfo outputInfo(const jpeg_decompress_struct* cinfo)
{
  return KelpInfo(cinfo->output_width, cinfo->output_height, 1, static_cast<std::uint64_t>(cinfo->output_components), 1,
                  1, VoxelFormat::Unsigned);
}

void checkRegion(const KelpInfo& info, const KelpRegion& region)
{
  checkRegionInside(region, info);
}

// An open JPEG file with its decoder and its Exif block (empty without one).
struct JpegFile
{
  CFilePtr file;
  JpegDecoder decoder;
  std::span<const std::uint8_t> exif;

  explicit JpegFile(const QString& path)
    : file(openCFile(path, QStringLiteral("rb")))
    , decoder(file.get())
    , exif(jpegExifBlock(decoder.get()))
  {
  }
};

struct TjDestroyer
{
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
struct TjFreer
{
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};

// TurboJPEG takes int extents; larger ones are passed as a value beyond JPEG's limit of 65500, so
// the encoder refuses them with its own message.
int jpegExtent(std::uint64_t extent)
{
  return static_cast<int>(std::min<std::uint64_t>(extent, JPEG_MAX_DIMENSION + 1));
}

}  // namespace

void jpegErrorExit(jpeg_common_struct* cinfo)
{
  char message[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, message);
  throw ZException(fmt::format("Libjpeg-turbo error: {}", message), true);
}

struct JpegDecoder::State
{
  ErrorManager err;
  jpeg_decompress_struct cinfo{};
  std::unique_ptr<DataSource> source;

  State()
  {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = &jpegErrorExit;
    err.defaultEmit = err.pub.emit_message;
    err.pub.emit_message = &emitMessage;
    cinfo.err = &err.pub;
  }
  // Safe in every state: libjpeg destroys only what it created (nothing before the creation).
  ~State() { jpeg_destroy_decompress(&cinfo); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

JpegDecoder::JpegDecoder(std::FILE* file)
  : m_state(std::make_unique<State>())
{
  jpeg_create_decompress(&m_state->cinfo);
  m_state->source = std::make_unique<DataSource>(file, nullptr, 0);
  m_state->cinfo.src = &m_state->source->pub;
  readHeader();
}

JpegDecoder::JpegDecoder(const std::uint8_t* data, std::size_t size)
  : m_state(std::make_unique<State>())
{
  jpeg_create_decompress(&m_state->cinfo);
  m_state->source = std::make_unique<DataSource>(nullptr, data, size);
  m_state->cinfo.src = &m_state->source->pub;
  readHeader();
}

JpegDecoder::~JpegDecoder() = default;

jpeg_decompress_struct* JpegDecoder::get() noexcept
{
  return &m_state->cinfo;
}

void JpegDecoder::readHeader()
{
  // The system error text of a failure is then that of this stream's own reads.
  errno = 0;
  jpeg_decompress_struct* cinfo = &m_state->cinfo;
  jpeg_save_markers(cinfo, JPEG_APP0 + 1, kMarkerLengthLimit);
  jpeg_read_header(cinfo, TRUE);
  checkDataHoldsBlocks(cinfo);
  if ((kRgbOutputSpaces >> cinfo->jpeg_color_space) & 1u)
    cinfo->out_color_space = JCS_RGB;
  cinfo->quantize_colors = FALSE;
}

void readJpegPixels(jpeg_decompress_struct* cinfo, Kelp& out, const KelpRegion& region, std::uint16_t orientation)
{
  errno = 0;
  jpeg_start_decompress(cinfo);
  const KelpInfo full = outputInfo(cinfo);
  checkRegion(full, region);
  KelpRegion box = region;
  box.resolveEnd(full);
  // Every voxel is written below before the image is used; a truncated stream fails at the first
  // row it cannot deliver, so a header that declares a huge image touches no more memory than the
  // rows the stream really holds.
  Kelp target = Kelp::forOverwrite(box.regionInfo(full));

  const std::uint64_t channels = full.numChannels;
  const auto x0 = static_cast<std::uint64_t>(box.start.x);
  const auto y0 = static_cast<std::uint64_t>(box.start.y);
  const auto y1 = static_cast<std::uint64_t>(box.end.y);
  const auto c0 = static_cast<std::uint64_t>(box.start.c);
  const std::uint64_t width = target.info().width;
  const std::uint64_t count = target.info().numChannels;
  const std::uint64_t planeBytes = width * target.info().height;
  const auto groupRows = static_cast<JDIMENSION>(cinfo->rec_outbuf_height);
  JSAMPARRAY rows = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                static_cast<JDIMENSION>(full.width * channels), groupRows);
  std::vector<std::uint8_t*> planes(count);
  std::uint8_t* block = target.data(0);
  while (cinfo->output_scanline < cinfo->output_height) {
    const std::uint64_t first = cinfo->output_scanline;
    const JDIMENSION got = jpeg_read_scanlines(cinfo, rows, groupRows);
    if (got == 0)
      throw ZException("Libjpeg-turbo error: the decoder delivered no rows");
    for (JDIMENSION k = 0; k < got; ++k) {
      const std::uint64_t y = first + k;
      if (y < y0 || y >= y1)
        continue;
      for (std::uint64_t c = 0; c < count; ++c)
        planes[c] = block + c * planeBytes + (y - y0) * width;
      deinterleaveBytes(rows[k] + x0 * channels, channels, c0, count, planes.data(), width);
    }
  }
  jpeg_finish_decompress(cinfo);
  orientPlanes(target, orientation);
  out.swap(target);
}

void KelpJpeg::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  {
    JpegFile jpeg(file);
    const std::uint16_t orientation = readJpegExifOrientation(jpeg.decoder.get());
    jpeg_calc_output_dimensions(jpeg.decoder.get());
    KelpInfo info = outputInfo(jpeg.decoder.get());
    if (orientationSwapsAxes(orientation))
      std::swap(info.width, info.height);
    infos.resize(1);
    infos[0] = std::move(info);
  }
  addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpJpeg::readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene)
{
  checkScene(scene);
  const JpegFile jpeg(file);
  if (jpeg.exif.empty())
    return;
  try {
    ZTiff tiff;
    parseExifBlock(jpeg.exif, tiff);
    if (tiff.ifds().empty())
      return;
    for (KelpMetaTag& tag : tiff.ifds().front().metaTags())
      tags.add(std::move(tag));
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    LOG(WARNING) << "failed to read metadata from jpeg: " << e.what();
  }
}

void KelpJpeg::readMetaImages(const QString& file, KelpMetaImages& images, const KelpRegion& region, std::size_t scene)
{
  checkScene(scene);
  JpegFile jpeg(file);
  const std::span<const std::uint8_t> block = jpeg.exif;
  if (block.empty())
    return;
  KelpRegion whole = region;
  whole.start.x = whole.start.y = whole.start.c = 0;
  whole.end.x = whole.end.y = whole.end.c = -1;
  try {
    ZTiff tiff;
    parseExifBlock(block, tiff);
    // The main image's orientation, as readJpegExifOrientation finds it in the same block.
    const std::uint16_t orientation = tiff.ifds().empty() ? 1 : tiff.ifds().front().orientation();
    for (std::size_t i = 1; i < tiff.ifds().size(); ++i) {
      const std::optional<std::uint64_t> at = tiff.ifds()[i].integerValue(kTagJpegInterchangeFormat);
      if (!at)
        continue;
      const auto offset = static_cast<std::uint32_t>(*at);
      if (offset >= block.size())
        throw ZException(fmt::format("thumbnail offset {} lies at or past the end of the Exif block of {} bytes",
                                     offset, block.size()));
      const std::vector<std::uint8_t> bytes(block.begin() + offset, block.end());
      JpegDecoder thumbnail(bytes.data(), bytes.size());
      Kelp img;
      readJpegPixels(thumbnail.get(), img, whole, orientation);
      images[KelpPlaneKey{0, -1, 0}].push_back(std::move(img));
    }
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    LOG(WARNING) << "failed to read thumbnail from jpeg: " << e.what();
  }
}

void KelpJpeg::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  checkScene(scene);
  {
    JpegFile jpeg(file);
    jpeg_decompress_struct* cinfo = jpeg.decoder.get();
    const std::uint16_t orientation = readJpegExifOrientation(cinfo);
    jpeg_calc_output_dimensions(cinfo);
    // The region is given in the displayed orientation, as readInfos reports the image.
    KelpInfo shown = outputInfo(cinfo);
    if (orientationSwapsAxes(orientation))
      std::swap(shown.width, shown.height);
    checkRegion(shown, region);
    readJpegPixels(cinfo, img, storedRegion(region, cinfo->output_width, cinfo->output_height, orientation),
                   orientation);
  }
  readMetaImages(file, img.metaImages(), region, 0);
  readMetaTags(file, img.metaTags(), 0);
}

void KelpJpeg::checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  KelpFormat::checkWrite(file, info, params);
  if (params.compression != Compression::AUTO)
    throw ZException(fmt::format("compression {} is not supported", params.compression));
  if (info.depth != 1 || info.numTimes != 1)
    throw ZException(fmt::format("only 2d image is supported: {}", info));
  const bool channelsFit = info.numChannels == 1 || (info.numChannels == 3 && !info.lastChannelIsAlphaChannel) ||
                           (info.numChannels == 4 && info.lastChannelIsAlphaChannel);
  if (!channelsFit || info.voxelFormat != VoxelFormat::Unsigned || info.bytesPerVoxel != 1)
    throw ZException(fmt::format("image can not be represented as jpeg: {}", info));
  const std::int32_t subsampling = params.jpegChrominanceSubsampling;
  if (subsampling != 444 && subsampling != 422 && subsampling != 420)
    throw ZException(fmt::format("unsupported chrominance subsampling: {}", subsampling));
  if (static_cast<std::uint32_t>(params.jpegQuality) - 1 >= 100)
    throw ZException(fmt::format("invalid jpeg quality: {}", params.jpegQuality));
}

void KelpJpeg::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  checkWrite(file, img.info(), params);
  const KelpInfo& info = img.info();
  int flags = 0;
  if (params.jpegAccurateDCT)
    flags |= TJFLAG_ACCURATEDCT;
  if (params.jpegProgressive)
    flags |= TJFLAG_PROGRESSIVE;
  int pixelFormat = TJPF_GRAY;
  int subsampling = TJSAMP_GRAY;
  if (info.numChannels > 1) {
    pixelFormat = TJPF_RGB;
    if (info.numChannels == 4) {
      LOG(WARNING) << "Alpha Channel will be ignored when encoding as jpeg";
      pixelFormat = TJPF_RGBA;
    }
    subsampling = params.jpegChrominanceSubsampling == 422   ? TJSAMP_422
                  : params.jpegChrominanceSubsampling == 420 ? TJSAMP_420
                                                             : TJSAMP_444;
  }

  const std::unique_ptr<void, TjDestroyer> compressor(tjInitCompress());
  if (!compressor)
    throw ZException(fmt::format("libjpeg-turbo: initializing compressor: {}", tjGetErrorStr2(nullptr)), true);
  Kelp interleaved;
  const std::uint8_t* pixels = interleavedPixels(img, interleaved);
  // A buffer of the encoder's worst-case size, of which only the encoded bytes are ever touched: left
  // to grow on its own, the encoder would copy its output at each doubling.
  const int width = jpegExtent(info.width), height = jpegExtent(info.height);
  const unsigned long bound = tjBufSize(width, height, subsampling);
  const bool fits = bound != static_cast<unsigned long>(-1) && bound <= static_cast<unsigned long>(INT_MAX);
  unsigned char* encoded = fits ? tjAlloc(static_cast<int>(bound)) : nullptr;
  unsigned long encodedSize = encoded ? bound : 0;
  const int status = tjCompress2(compressor.get(), pixels, width, 0, height, pixelFormat, &encoded, &encodedSize,
                                 subsampling, params.jpegQuality, flags);
  const std::unique_ptr<unsigned char, TjFreer> encodedOwner(encoded);
  if (status < 0)
    throw ZException(fmt::format("libjpeg-turbo: compressing image: {}", tjGetErrorStr2(compressor.get())), true);

  const CFilePtr out = openCFile(file, QStringLiteral("wb"));
  if (std::fwrite(encoded, 1, encodedSize, out.get()) != encodedSize || std::fflush(out.get()) != 0)
    throw ZException("error writing output jpeg file", true);
}

}  // namespace vorn
