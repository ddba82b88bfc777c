#include "img/formats/zniftiheader.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <QFile>
#include <QFileInfo>
#include <zlib.h>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/formats/zinflatecount.h"

namespace vorn {

namespace {

using u64 = std::uint64_t;

[[noreturn]] void fail(const std::string& file, std::string_view what)
{
  throw ZException(fmt::format("NIfTI file {}: {}", file, what));
}

// Fields of the header in the file's byte order.
struct Fields
{
  std::span<const std::uint8_t> bytes;
  bool swapped;
  std::uint32_t u32(std::size_t at) const
  {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return swapped ? __builtin_bswap32(v) : v;
  }
  std::int16_t i16(std::size_t at) const
  {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return static_cast<std::int16_t>(swapped ? __builtin_bswap16(v) : v);
  }
  float f32(std::size_t at) const
  {
    const std::uint32_t bits = u32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
};

// Bytes per voxel of the datatypes read, 0 for others (binary, float128, complex256, unknown).
u64 datatypeBytes(int datatype)
{
  switch (datatype) {
    case 2:  // uint8
    case 256:
      return 1;  // int8
    case 4:      // int16
    case 512:
      return 2;  // uint16
    case 8:      // int32
    case 16:     // float32
    case 768:    // uint32
    case 2304:
      return 4;  // RGBA32
    case 128:
      return 3;  // RGB24
    case 32:     // complex64
    case 64:     // float64
    case 1024:   // int64
    case 1280:
      return 8;  // uint64
    case 1792:
      return 16;  // complex128
    default:
      return 0;
  }
}

bool multiComponent(int datatype)
{
  return datatype == 32 || datatype == 1792 || datatype == 128 || datatype == 2304;
}

QString lowerName(const QString& file)
{
  return QFileInfo(file).fileName().toLower();
}

bool endsWith(const QString& lower, const char* suffix)
{
  return lower.endsWith(QLatin1String(suffix));
}

// The first of the names, made from `file` with its suffix `from` replaced by each of `to`, that is
// a file; else the first.
QString sibling(const QString& file, int fromLength, std::initializer_list<const char*> to)
{
  const QString base = file.left(file.size() - fromLength);
  QString first;
  for (const char* suffix : to) {
    for (const QString& candidate : {base + QLatin1String(suffix), base + QString::fromLatin1(suffix).toUpper()}) {
      if (first.isEmpty())
        first = candidate;
      if (QFileInfo(candidate).exists())
        return candidate;
    }
  }
  return first;
}

bool isGzipName(const QString& file)
{
  return file.endsWith(QLatin1String(".gz"), Qt::CaseInsensitive);
}

// The header's first bytes (through zlib for .gz names, as ITK's reader reads them).
std::vector<std::uint8_t> readHeaderBytes(const QString& file)
{
  std::vector<std::uint8_t> bytes(kNiftiHeaderBytes);
  if (isGzipName(file)) {
    checkRegularFile(file);
    gzFile gz = gzopen(QFile::encodeName(file).constData(), "rb");
    if (!gz)
      throw ZException(fmt::format("Could not open file {}", file), true);
    const int n = gzread(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(gz);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  } else {
    const CFilePtr in = openCFile(file, QStringLiteral("rb"));
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in.get()));
  }
  return bytes;
}

}  // namespace

NiftiHeader parseNiftiHeader(std::span<const std::uint8_t> bytes, const std::string& file)
{
  if (bytes.size() < kNiftiHeaderBytes)
    fail(file, fmt::format("the header is cut short at {} bytes", bytes.size()));
  NiftiHeader h;
  Fields f{bytes, false};
  if (f.u32(0) != kNiftiHeaderBytes) {
    f.swapped = true;
    if (f.u32(0) != kNiftiHeaderBytes)
      fail(file,
           fmt::format("the header size is {}, not 348 (NIfTI-2 files are not read)", Fields{bytes, false}.u32(0)));
  }
  h.swapped = f.swapped;
  const std::uint8_t* magic = bytes.data() + 344;
  if (std::memcmp(magic, "n+1\0", 4) == 0)
    h.singleFile = true;
  else if (std::memcmp(magic, "ni1\0", 4) != 0)
    h.analyze = true;
  h.dimensions = f.i16(40);
  if (h.dimensions < 1 || h.dimensions > 7)
    fail(file, fmt::format("dim[0] is {}, not 1 to 7", h.dimensions));
  unsigned __int128 voxels = 1;
  for (int i = 1; i <= 7; ++i) {
    const std::int16_t d = i <= h.dimensions ? f.i16(40 + 2 * i) : 1;
    if (d < 0)
      fail(file, fmt::format("dim[{}] is {}", i, d));
    h.dim[static_cast<std::size_t>(i - 1)] = static_cast<u64>(d);
    voxels *= static_cast<u64>(d);
  }
  h.datatype = f.i16(70);
  h.bytesPerVoxel = datatypeBytes(h.datatype);
  if (h.bytesPerVoxel == 0)
    fail(file, fmt::format("the datatype {} is not read", h.datatype));
  if (voxels * h.bytesPerVoxel > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
    fail(file, "the dimensions declare more bytes than a file can hold");
  h.dataBytes = static_cast<u64>(voxels * h.bytesPerVoxel);
  const float offset = f.f32(108);
  if (!std::isfinite(offset) || offset < 0 || offset > static_cast<float>(std::numeric_limits<std::int32_t>::max()))
    fail(file, fmt::format("vox_offset {} is not a file offset", offset));
  h.voxOffset = static_cast<u64>(offset);
  if (!h.analyze) {
    h.sclSlope = f.f32(112);
    h.sclInter = f.f32(116);
  }
  if (h.singleFile && h.voxOffset < kNiftiHeaderBytes)
    fail(file, fmt::format("vox_offset {} lies inside the header", offset));
  for (int i = 0; i <= h.dimensions; ++i)
    if (!std::isfinite(f.f32(76 + 4 * static_cast<std::size_t>(i))))
      fail(file, fmt::format("pixdim[{}] is not finite", i));
  if (!h.analyze) {
    if (f.i16(252) > 0)
      for (std::size_t at = 256; at < 280; at += 4)
        if (!std::isfinite(f.f32(at)))
          fail(file, "the qform is not finite");
    if (f.i16(254) > 0)
      for (std::size_t at = 280; at < 328; at += 4)
        if (!std::isfinite(f.f32(at)))
          fail(file, "the sform is not finite");
  }
  if (multiComponent(h.datatype)) {
    const int intent = h.analyze ? 0 : f.i16(68);
    if (intent == 1007 || (h.dimensions >= 5 && h.dim[4] > 1))
      fail(file, fmt::format("a vector of datatype {} (several components each) is not read", h.datatype));
    const float slope = f.f32(112), intercept = f.f32(116);
    if (!h.analyze && (h.datatype == 128 || h.datatype == 2304) &&
        ((slope != 0 && slope != 1) || (slope != 0 && intercept != 0) || std::isnan(slope)))
      fail(file, fmt::format("colour voxels scaled by {} and {} are not read", slope, intercept));
  }
  return h;
}

bool isNiftiName(const QString& file)
{
  const QString lower = lowerName(file);
  for (const char* suffix : {".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz"})
    if (endsWith(lower, suffix))
      return true;
  return false;
}

NiftiFile checkNiftiFile(const QString& file)
{
  const QString lower = lowerName(file);
  QString headerFile = file, dataFile = file;
  if (endsWith(lower, ".hdr"))
    dataFile = sibling(file, 4, {".img", ".img.gz"});
  else if (endsWith(lower, ".hdr.gz"))
    dataFile = sibling(file, 7, {".img.gz", ".img"});
  else if (endsWith(lower, ".img"))
    headerFile = sibling(file, 4, {".hdr", ".hdr.gz"});
  else if (endsWith(lower, ".img.gz"))
    headerFile = sibling(file, 7, {".hdr.gz", ".hdr"});
  checkRegularFile(headerFile);
  const std::string name = headerFile.toStdString();
  const NiftiHeader h = parseNiftiHeader(readHeaderBytes(headerFile), name);
  if (h.singleFile)
    dataFile = headerFile;
  else if (dataFile == headerFile)
    fail(name, "the header names its data as a separate file, but the file is no header and image pair");
  checkRegularFile(dataFile);
  if (!QFileInfo(dataFile).isFile())
    fail(name, fmt::format("the data file {} is missing", dataFile));
  const u64 needed = h.voxOffset + h.dataBytes;
  const u64 held = isGzipName(dataFile) ? countInflatedBytes(dataFile, 0, needed)
                                        : static_cast<u64>(std::max<qint64>(0, QFileInfo(dataFile).size()));
  if (held < needed)
    fail(name, fmt::format("{} holds {} bytes, less than the {} of its data from offset {}", dataFile.toStdString(),
                           held, h.dataBytes, h.voxOffset));
  return NiftiFile{h, headerFile, dataFile};
}

}  // namespace vorn
