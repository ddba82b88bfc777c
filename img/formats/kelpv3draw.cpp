#include "img/formats/kelpv3draw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelp.h"
#include "img/core/zcancellation.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zformat.h"
#include "img/core/zfileutils.h"
#include "img/core/zlog.h"
#include "img/formats/kelpformatlimits_p.h"
#include "img/io/kelprawio.h"
#include "img/io/kelpprovider.h"
#include "img/io/kelpsubblocklist.h"

namespace vorn {

namespace {

using u64 = std::uint64_t;

static_assert(std::endian::native == std::endian::little, "the writer stores the machine's order as 'L'");

// The signature of Vaa3D's own files, which the writer uses so that other tools read ours; the
// reader also accepts the second spelling.
constexpr std::string_view kSignature = "raw_image_stack_by_hpeng";
constexpr std::string_view kAlternateSignature = "raw_image_stack_by_qowla";
static_assert(kSignature.size() == 24 && kAlternateSignature.size() == 24);

constexpr u64 kSignatureBytes = 24;
constexpr u64 kShortHeaderBytes = 35;  // signature, order, bytes per voxel, four 16-bit sizes
constexpr u64 kLongHeaderBytes = 43;   // the same with four 32-bit sizes
constexpr char kLittleEndianMark = 'L';

struct Header
{
  KelpInfo info;
  u64 headerBytes = 0;
  bool bigEndian = false;
};

template <class T>
T fromFile(const unsigned char* p, bool bigEndian)
{
  T v;
  std::memcpy(&v, p, sizeof v);
  if (bigEndian) {
    if constexpr (sizeof(T) == 2)
      v = __builtin_bswap16(v);
    else
      v = __builtin_bswap32(v);
  }
  return v;
}

std::ifstream openChecked(const QString& file)
{
  std::ifstream in = openFileForReading(file, std::ios::binary);
  char signature[kSignatureBytes];
  readExactly(in, signature, sizeof signature);
  const std::string_view s(signature, sizeof signature);
  if (s != kSignature && s != kAlternateSignature)
    throw ZException("File is not Vaa3D raw format.");
  return in;
}

u64 fileSize(std::ifstream& in)
{
  const std::streamoff here = in.tellg();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(here);
  return size < 0 ? 0 : static_cast<u64>(size);
}

// X, Y, Z and C of the header.
using Sizes = std::array<u64, 4>;

// Header and voxels of `sizes` in bytes; false when the product overflows.
bool totalBytes(const Sizes& sizes, u64 bytesPerVoxel, u64 headerBytes, u64& total)
{
  total = bytesPerVoxel;
  for (u64 s : sizes) {
    if (__builtin_mul_overflow(total, s, &total))
      return false;
  }
  return !__builtin_add_overflow(total, headerBytes, &total);
}

// How a header form fits a file of `size` bytes.
enum class Fit
{
  None,
  Inside,
  Exact
};

Fit fitOf(const Sizes& sizes, u64 bytesPerVoxel, u64 headerBytes, u64 size)
{
  u64 total = 0;
  if (!totalBytes(sizes, bytesPerVoxel, headerBytes, total) || total > size)
    return Fit::None;
  return total == size ? Fit::Exact : Fit::Inside;
}

Header parseHeader(const QString& file)
{
  std::ifstream in = openChecked(file);
  unsigned char fields[kLongHeaderBytes - kSignatureBytes];
  readExactly(in, fields, kShortHeaderBytes - kSignatureBytes);
  const char order = static_cast<char>(fields[0]);
  LOG(INFO) << "Vaa3D raw byte order: " << order;
  Header h;
  h.bigEndian = order == 'B' || order == 'b';
  const u64 bytesPerVoxel = fromFile<std::uint16_t>(fields + 1, h.bigEndian);
  const VoxelFormat format = bytesPerVoxel == 4 || bytesPerVoxel == 8 ? VoxelFormat::Float : VoxelFormat::Unsigned;
  if (!isSupportedVoxelType(format, bytesPerVoxel))
    detail::throwUnsupportedVoxelType(format, bytesPerVoxel);

  const u64 size = fileSize(in);
  Sizes shortSizes{};
  bool allNonZero = true;
  for (int i = 0; i < 4; ++i) {
    shortSizes[i] = fromFile<std::uint16_t>(fields + 3 + 2 * i, h.bigEndian);
    allNonZero = allNonZero && shortSizes[i] != 0;
  }
  const Fit shortFit = allNonZero ? fitOf(shortSizes, bytesPerVoxel, kShortHeaderBytes, size) : Fit::None;
  Sizes longSizes{};
  Fit longFit = Fit::None;
  bool longRead = false;
  // The forms are told apart by content only: the short one has four non-zero 16-bit words. The
  // long form of an image at least 65536 wide and high has them too, so when the short form does
  // not fill the file exactly the long form is read as well, and the form that fills the file, or
  // else the only one that fits, wins; the short form where both merely fit.
  if (!allNonZero || (shortFit != Fit::Exact && size >= kLongHeaderBytes)) {
    readExactly(in, fields + kShortHeaderBytes - kSignatureBytes, kLongHeaderBytes - kShortHeaderBytes);
    for (int i = 0; i < 4; ++i)
      longSizes[i] = fromFile<std::uint32_t>(fields + 3 + 4 * i, h.bigEndian);
    longFit = fitOf(longSizes, bytesPerVoxel, kLongHeaderBytes, size);
    // As the alternative to a short form, a long form of zero voxels is no image at all.
    if (allNonZero && std::ranges::find(longSizes, u64{0}) != longSizes.end())
      longFit = Fit::None;
    longRead = true;
  }
  const bool useLong = !allNonZero || (longRead && shortFit != Fit::Exact &&
                                       (longFit == Fit::Exact || (shortFit == Fit::None && longFit != Fit::None)));
  const Sizes& sizes = useLong ? longSizes : shortSizes;
  h.headerBytes = useLong ? kLongHeaderBytes : kShortHeaderBytes;
  if ((useLong ? longFit : shortFit) == Fit::None)
    throw ZException(fmt::format("Vaa3D raw file {} of {} bytes can not hold the {} x {} x {} x {} voxels of {} "
                                 "bytes that its header declares",
                                 file, size, sizes[0], sizes[1], sizes[2], sizes[3], bytesPerVoxel));
  // Zero voxels fit any file: refused before an info (with a description of every channel) is made.
  if (std::ranges::find(sizes, u64{0}) != sizes.end())
    throw ZException(fmt::format("Vaa3D raw file {} declares an image of {} x {} x {} x {} voxels: no extent may be 0",
                                 file, sizes[0], sizes[1], sizes[2], sizes[3]));
  detail::checkChannelCount(file.toStdString(), sizes[3]);
  h.info = KelpInfo(sizes[0], sizes[1], sizes[2], sizes[3], 1, bytesPerVoxel, format);
  return h;
}

// The header of an unchanged file comes from the file structure cache.
Header readHeader(const QString& file)
{
  return *cachedFileStructure<Header>(
    file, "vaa3d", [&] { return std::make_shared<const Header>(parseHeader(file)); },
    [](const Header&) { return sizeof(Header); });
}

// Writes the file in pieces and starts the disk writeback of each piece once it is written
// (startWriteback), so the sync before the file replaces its target waits for little more than
// the last piece.
class Writer
{
public:
  explicit Writer(const QString& file)
    : m_file(openCFile(file, QStringLiteral("wbe")))
  {
  }

  void header(const KelpInfo& info)
  {
    char bytes[kLongHeaderBytes];
    std::memcpy(bytes, kSignature.data(), kSignatureBytes);
    bytes[kSignatureBytes] = kLittleEndianMark;
    const auto bytesPerVoxel = static_cast<std::uint16_t>(info.bytesPerVoxel);
    std::memcpy(bytes + kSignatureBytes + 1, &bytesPerVoxel, 2);
    const u64 sizes[4] = {info.width, info.height, info.depth, info.numChannels};
    for (int i = 0; i < 4; ++i) {
      const auto s = static_cast<std::uint32_t>(sizes[i]);  // checkWrite keeps every size within 32 bits
      std::memcpy(bytes + kSignatureBytes + 3 + 4 * i, &s, 4);
    }
    data(bytes, sizeof bytes);
  }

  void data(const void* p, u64 bytes)
  {
    const char* c = static_cast<const char*>(p);
    while (bytes > 0) {
      throwIfCancelled();
      const u64 n = std::min<u64>(bytes, kWritebackBytes);
      errno = 0;
      if (std::fwrite(c, 1, n, m_file.get()) != n)
        throw ZException("File write failed", true);
      c += n;
      bytes -= n;
      m_written += n;
      startWriteback(false);
    }
  }

  void close()
  {
    startWriteback(true);
    // A failed flush drops stdio's buffered bytes and leaves fclose nothing to report: the error
    // flag is what tells a short file from a whole one.
    errno = 0;
    const bool failed = std::ferror(m_file.get()) != 0;
    if (std::fclose(m_file.release()) != 0 || failed)
      throw ZException("File write failed", true);
  }

private:
  static constexpr u64 kWritebackBytes = u64(4) << 20;

  void startWriteback(bool last)
  {
    const u64 piece = last ? 0 : kWritebackBytes;
    if (m_written - m_writebackFrom < piece)
      return;
    errno = 0;
    if (std::fflush(m_file.get()) != 0)
      throw ZException("File write failed", true);
    vorn::startWriteback(::fileno(m_file.get()), m_written, m_writebackFrom, piece);
  }

  CFilePtr m_file;
  u64 m_written = 0;
  u64 m_writebackFrom = 0;
};

// The file keeps the voxel bytes but not their type: name what they will read back as.
void warnAboutReadBackType(const QString& file, const KelpInfo& info)
{
  const VoxelFormat readBack =
    info.bytesPerVoxel == 4 || info.bytesPerVoxel == 8 ? VoxelFormat::Float : VoxelFormat::Unsigned;
  if (readBack != info.voxelFormat)
    LOG(WARNING) << fmt::format("Vaa3D raw file {} stores {} voxels of {} bytes without their type: they read back "
                                "as {} voxels of {} bytes",
                                file, enumToString(info.voxelFormat), info.bytesPerVoxel, enumToString(readBack),
                                info.bytesPerVoxel);
}

void checkSlice(const Kelp& slice, const KelpInfo& info, u64 z)
{
  const KelpInfo& s = slice.info();
  if (slice.numBuffers() < 1 || s.width != info.width || s.height != info.height || s.depth != 1 ||
      s.numChannels != info.numChannels || s.bytesPerVoxel != info.bytesPerVoxel || s.voxelFormat != info.voxelFormat)
    throw ZException(
      fmt::format("slice {} of the provider has info <{}>, which is no plane of the image <{}>", z, s, info));
}

}  // namespace

void KelpV3DRaw::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  const Header h = readHeader(file);
  infos.assign(1, h.info);
  LOG(INFO) << "Vaa3D raw image info: " << h.info;
  addTileSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpV3DRaw::readMetaTags(const QString& file, KelpMetaTags&, std::size_t scene)
{
  checkScene(scene);
  openChecked(file);
}

void KelpV3DRaw::readMetaImages(const QString& file, KelpPlaneMap<Kelp>&, const KelpRegion&, std::size_t scene)
{
  checkScene(scene);
  openChecked(file);
}

void KelpV3DRaw::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  checkScene(scene);
  const Header h = readHeader(file);
  Kelp result = readRawBuffer(file, h.info, QStringLiteral("XYZCT"), h.headerBytes, region, 0);
  if (h.bigEndian)
    result.swapBytes();
  img.swap(result);
}

void KelpV3DRaw::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                      std::size_t yRatio, std::size_t zRatio)
{
  readByBands(file, img, region, scene, xRatio, yRatio, zRatio);
}

void KelpV3DRaw::checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  KelpFormat::checkWrite(file, info, params);
  if (params.compression != Compression::AUTO && params.compression != Compression::NONE)
    throw ZException(fmt::format("compression {} is not supported", params.compression));
  if (info.numTimes != 1)
    throw ZException("time sequence is not supported");
  if (!isSupportedVoxelType(info.voxelFormat, info.bytesPerVoxel))
    detail::throwUnsupportedVoxelType(info.voxelFormat, info.bytesPerVoxel);
  constexpr u64 kMaxSize = std::numeric_limits<std::uint32_t>::max();
  if (info.width > kMaxSize || info.height > kMaxSize || info.depth > kMaxSize || info.numChannels > kMaxSize)
    throw ZException(fmt::format("image {} x {} x {} x {} does not fit the 32-bit sizes of a Vaa3D raw header",
                                 info.width, info.height, info.depth, info.numChannels));
}

void KelpV3DRaw::write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params)
{
  const KelpInfo info = provider.imgInfo();
  checkWrite(file, info, params);
  warnAboutReadBackType(file, info);
  Writer out(file);
  out.header(info);
  const u64 planeBytes = info.width * info.height * info.bytesPerVoxel;
  if (info.numChannels > 1 && info.depth > 1) {
    for (u64 c = 0; c < info.numChannels; ++c) {
      for (u64 z = 0; z < info.depth; ++z) {
        const Kelp slice = provider.slice(z, 0);
        checkSlice(slice, info, z);
        out.data(slice.data(0) + c * planeBytes, planeBytes);
      }
    }
  } else {
    for (u64 z = 0; z < info.depth; ++z) {
      const Kelp slice = provider.slice(z, 0);
      checkSlice(slice, info, z);
      out.data(slice.data(0), planeBytes * info.numChannels);
    }
  }
  out.close();
}

void KelpV3DRaw::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  const KelpInfo& info = img.info();
  checkWrite(file, info, params);
  warnAboutReadBackType(file, info);
  Writer out(file);
  out.header(info);
  out.data(img.data(0), info.timeByteNumber());
  out.close();
}

}  // namespace vorn
