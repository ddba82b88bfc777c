/*
 * Decodes NIfTI-1, NIfTI-2 and magic-less 348-byte headers and refuses those that declare more
 * voxel data than their data file holds. checkNiftiFile pairs header and data files by name,
 * passes the first header bytes to parseNiftiHeader, then compares offset plus data size with the
 * file's size or, for .gz names, its inflated count. The parser reads both versions and both byte
 * orders through one pair of offset tables. nifti2Info turns a header that has already been parsed
 * into a KelpInfo and accepts less than the parser does. Refusals leave as a ZException naming the
 * file.
 */
#include "img/formats/zniftiheader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>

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
  // A view that owns nothing, and get() does not check its bounds: the caller must have compared
  // the length with the header size first, as parseNiftiHeader does.
  std::span<const std::uint8_t> bytes;
  bool swapped;
  template <class T>
  T get(std::size_t at) const
  {
    static_assert(std::is_trivially_copyable_v<T>);
    // Copied byte by byte because a field's address need not be aligned for T; reversing the copy
    // leaves the caller's bytes untouched.
    std::array<std::uint8_t, sizeof(T)> raw;
    std::memcpy(raw.data(), bytes.data() + at, sizeof(T));
    if (swapped)
      std::reverse(raw.begin(), raw.end());
    T v;
    std::memcpy(&v, raw.data(), sizeof(T));
    return v;
  }
  std::uint32_t u32(std::size_t at) const { return get<std::uint32_t>(at); }
  std::int16_t i16(std::size_t at) const { return get<std::int16_t>(at); }
  float f32(std::size_t at) const { return get<float>(at); }
  // A text field of `size` bytes, up to its first NUL and at most size - 1 bytes, as NIfTI readers
  // keep it.
  std::string text(std::size_t at, std::size_t size) const
  {
    const char* p = reinterpret_cast<const char*>(bytes.data() + at);
    return std::string(p, ::strnlen(p, size - 1));
  }
};

// Where the fields lie in each version of the header, and their widths: NIfTI-1 stores integers of
// 16 bits and floats, NIfTI-2 integers of 32 or 64 bits and doubles.
struct Layout
{
  // Byte offsets from the start of the header, except size, which is the header's own length. The
  // two tables below fill these by position, so a member added or moved here must change in both.
  std::size_t size, magic, dim, intentCode, datatype, bitpix, pixdim, voxOffset, sclSlope, sclInter, qformCode,
    sformCode, quatern, srow, xyztUnits;
  bool wide;
};
constexpr Layout kNifti1{348, 344, 40, 68, 70, 72, 76, 108, 112, 116, 252, 254, 256, 280, 123, false};
constexpr Layout kNifti2{540, 4, 16, 504, 12, 14, 104, 168, 176, 184, 344, 348, 352, 400, 500, true};

// Bytes per voxel of the datatypes read, 0 for others (binary, float128, complex256, unknown).
u64 datatypeBytes(int datatype)
{
  // The result scales the voxel count into bytes, and 0 makes the parser refuse the file. A
  // datatype added here also needs a row in kTypes of nifti2Info, which otherwise still refuses
  // it.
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

// Complex, RGB and RGBA voxels hold several values each, which leaves no room for a further vector
// dimension over them.
bool multiComponent(int datatype)
{
  return datatype == 32 || datatype == 1792 || datatype == 128 || datatype == 2304;
}

// ITK's name of a qform or sform code (codes it does not know are unknown to it).
const char* xformName(std::int64_t code)
{
  static constexpr const char* kNames[] = {"NIFTI_XFORM_UNKNOWN", "NIFTI_XFORM_SCANNER_ANAT",
                                           "NIFTI_XFORM_ALIGNED_ANAT", "NIFTI_XFORM_TALAIRACH", "NIFTI_XFORM_MNI_152"};
  return code >= 0 && code < 5 ? kNames[code] : kNames[0];
}

// The fields of a NIfTI-2 header (Layout kNifti2) as ITK's NIfTI-1 reader puts those of a NIfTI-1
// header into its dictionary: in key order, numbers as an output stream writes them, values that
// are not finite as 0, pixdim[0] as 0 and other spacings of 0 within dim[0] as 1, the quaternion
// as 0 without a qform code, texts up to their first NUL.
std::vector<std::pair<std::string, std::string>> nifti2Fields(const Fields& f, const NiftiHeader& h)
{
  const auto real = [&](std::size_t at) {
    const double v = f.get<double>(at);
    return fmt::format("{:g}", std::isfinite(v) ? v : 0.0);
  };
  const auto i32 = [&](std::size_t at) { return std::to_string(f.get<std::int32_t>(at)); };
  const auto i64 = [&](std::size_t at) { return std::to_string(f.get<std::int64_t>(at)); };
  const auto row = [&](std::size_t at) {
    return fmt::format("{} {} {} {}", real(at), real(at + 8), real(at + 16), real(at + 24));
  };
  // The map supplies the key order. The literal offsets below are those of NIfTI-2, so f must view
  // a full 540-byte header, never a NIfTI-1 one.
  std::map<std::string, std::string> m;
  m["ITK_FileNotes"] = m["descrip"] = f.text(240, 80);
  m["aux_file"] = f.text(320, 24);
  m["bitpix"] = std::to_string(f.i16(14));
  m["cal_max"] = real(192);
  m["cal_min"] = real(200);
  m["datatype"] = std::to_string(h.datatype);
  // Writes all eight entries as stored, including those past dim[0], where h.dim holds 1 instead.
  for (std::size_t i = 0; i < 8; ++i)
    m[fmt::format("dim[{}]", i)] = i64(16 + 8 * i);
  m["dim_info"] = std::to_string(f.bytes[524]);
  m["intent_code"] = std::to_string(h.intentCode);
  m["intent_name"] = f.text(508, 16);
  m["intent_p1"] = real(80);
  m["intent_p2"] = real(88);
  m["intent_p3"] = real(96);
  m["nifti_type"] = h.singleFile ? "4" : "5";
  for (std::size_t i = 0; i < 8; ++i) {
    // With dim[0] = 3, a pixdim[2] of 0 is written as 1 while a pixdim[5] of 0 stays 0. Entries
    // past dim[0] were not checked by the parser, so they can still be infinite or NaN here.
    const double v = i == 0 ? 0.0 : h.pixdim[i] == 0 && i <= static_cast<std::size_t>(h.dimensions) ? 1.0 : h.pixdim[i];
    m[fmt::format("pixdim[{}]", i)] = fmt::format("{:g}", std::isfinite(v) ? v : 0.0);
  }
  const std::int32_t qform = f.get<std::int32_t>(344), sform = f.get<std::int32_t>(348);
  m["qform_code"] = std::to_string(qform);
  m["qform_code_name"] = xformName(qform);
  // Without a qform code the quaternion is not read (0).
  const char* quaternion[] = {"quatern_b", "quatern_c", "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z"};
  // The names follow the order of the six doubles from offset 352: three quaternion parts, then
  // three offsets.
  for (std::size_t i = 0; i < 6; ++i)
    m[quaternion[i]] = qform > 0 ? real(352 + 8 * i) : "0";
  m["scl_slope"] = real(176);
  m["scl_inter"] = real(184);
  m["sform_code"] = std::to_string(sform);
  m["sform_code_name"] = xformName(sform);
  m["slice_code"] = i32(496);
  m["slice_duration"] = real(208);
  m["slice_start"] = i64(224);
  m["slice_end"] = i64(232);
  m["srow_x"] = row(400);
  m["srow_y"] = row(432);
  m["srow_z"] = row(464);
  m["toffset"] = real(216);
  m["vox_offset"] = std::to_string(h.voxOffset);
  m["xyzt_units"] = std::to_string(h.xyztUnits);
  return {m.begin(), m.end()};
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
  // Cuts by length, so the case of the old suffix does not matter. For scan.hdr with .img and
  // .img.gz it tries scan.img, scan.IMG, scan.img.gz and scan.IMG.GZ. When none exists, the first
  // name is returned so that the caller's error can name a definite file.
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

// The header's first bytes, as many as a NIfTI-2 header takes (through zlib for .gz names, as
// ITK's reader reads them).
std::vector<std::uint8_t> readHeaderBytes(const QString& file)
{
  // Sized for the longer header. A shorter file just yields fewer bytes; judging whether they
  // suffice is left to parseNiftiHeader.
  std::vector<std::uint8_t> bytes(kNifti2HeaderBytes);
  if (isGzipName(file)) {
    checkRegularFile(file);
    gzFile gz = gzopen(QFile::encodeName(file).constData(), "rb");
    if (!gz)
      throw ZException(fmt::format("Could not open file {}", file), true);
    const int n = gzread(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(gz);
    // gzread returns -1 on a damaged stream; that becomes an empty header, which the parser
    // refuses as cut short at 0 bytes.
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  } else {
    const CFilePtr in = openCFile(file, QStringLiteral("rb"));
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in.get()));
  }
  return bytes;
}

}  // namespace

// The size field settles byte order and version before anything else is read, and checks that
// combine fields come last. A returned header has 1 to 7 dimensions, a known voxel size and a
// dataBytes below 2^63. An extent of 0 is accepted here and gives dataBytes 0.
NiftiHeader parseNiftiHeader(std::span<const std::uint8_t> bytes, const std::string& file)
{
  if (bytes.size() < kNiftiHeaderBytes)
    fail(file, fmt::format("the header is cut short at {} bytes", bytes.size()));
  Fields f{bytes, false};
  const std::uint32_t size = f.u32(0);
  if (size != kNiftiHeaderBytes && size != kNifti2HeaderBytes) {
    // A header of the other byte order shows 348 (0x0000015C) as 1543569408 (0x5C010000), so the
    // size is tried once more with the bytes reversed.
    f.swapped = true;
    const std::uint32_t swappedSize = f.u32(0);
    if (swappedSize != kNiftiHeaderBytes && swappedSize != kNifti2HeaderBytes)
      fail(file, fmt::format("the header size is {}, not 348 (NIfTI-1) or 540 (NIfTI-2)", size));
  }
  NiftiHeader h;
  h.swapped = f.swapped;
  h.nifti2 = f.u32(0) == kNifti2HeaderBytes;
  const Layout& at = h.nifti2 ? kNifti2 : kNifti1;
  if (bytes.size() < at.size)
    fail(file, fmt::format("the NIfTI-2 header is cut short at {} bytes", bytes.size()));
  // Integers and floats of the version's widths.
  const auto integer = [&](std::size_t offset, bool wide64 = false) -> std::int64_t {
    if (!at.wide)
      return f.i16(offset);
    // wide64 matters for NIfTI-2 alone, where extents take 64 bits but codes 32; NIfTI-1 has 16
    // bits for both.
    return wide64 ? f.get<std::int64_t>(offset) : f.get<std::int32_t>(offset);
  };
  const auto real = [&](std::size_t offset) -> double { return at.wide ? f.get<double>(offset) : f.f32(offset); };
  const std::uint8_t* magic = bytes.data() + at.magic;
  if (h.nifti2) {
    // Comparing four bytes includes the terminating NUL, so a longer text that merely starts with
    // the magic does not match.
    h.singleFile = std::memcmp(magic, "n+2\0", 4) == 0;
    if (!h.singleFile && std::memcmp(magic, "ni2\0", 4) != 0)
      fail(file, "a NIfTI-2 header without the magic n+2 or ni2");
  } else if (std::memcmp(magic, "n+1\0", 4) == 0) {
    h.singleFile = true;
  } else if (std::memcmp(magic, "ni1\0", 4) != 0) {
    // A 348-byte header without either magic is still accepted, but the fields that NIfTI defines
    // for scaling, intent, units and orientation are then not read.
    h.analyze = true;
  }
  const std::int64_t dimensions = integer(at.dim, true);
  // This range also keeps the later indexing by dimension inside h.dim and h.pixdim.
  if (dimensions < 1 || dimensions > 7)
    fail(file, fmt::format("dim[0] is {}, not 1 to 7", dimensions));
  h.dimensions = static_cast<int>(dimensions);
  // Saturates at 2^64: any product past the int64 bound below is refused alike.
  std::uint64_t voxels = 1;
  // h.dim is zero-based, so h.dim[0] holds dim[1]. Extents past dim[0] count as 1 whatever the
  // file stores there.
  for (int i = 1; i <= 7; ++i) {
    const std::int64_t d =
      i <= h.dimensions ? integer(at.dim + (at.wide ? 8 : 2) * static_cast<std::size_t>(i), true) : 1;
    if (d < 0)
      fail(file, fmt::format("dim[{}] is {}", i, d));
    h.dim[static_cast<std::size_t>(i - 1)] = static_cast<u64>(d);
    if (__builtin_mul_overflow(voxels, static_cast<u64>(d), &voxels))
      voxels = std::numeric_limits<u64>::max();
  }
  h.datatype = f.i16(at.datatype);  // 16 bits in both versions
  h.bytesPerVoxel = datatypeBytes(h.datatype);
  if (h.bytesPerVoxel == 0)
    fail(file, fmt::format("the datatype {} is not read", h.datatype));
  // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
  if (voxels > static_cast<u64>(std::numeric_limits<std::int64_t>::max()) / h.bytesPerVoxel)
    fail(file, "the dimensions declare more bytes than a file can hold");
  h.dataBytes = voxels * h.bytesPerVoxel;
  if (h.nifti2) {
    const std::int64_t offset = f.get<std::int64_t>(at.voxOffset);
    if (offset < 0)
      fail(file, fmt::format("vox_offset {} is not a file offset", offset));
    h.voxOffset = static_cast<u64>(offset);
  } else {
    // NIfTI-1 stores the offset as a float. NaN, infinities and large values must go before the
    // cast to an integer, which is undefined for values out of range; a fraction is dropped, so
    // 352.5 becomes 352.
    const float offset = f.f32(at.voxOffset);
    if (!std::isfinite(offset) || offset < 0 || offset > static_cast<float>(std::numeric_limits<std::int32_t>::max()))
      fail(file, fmt::format("vox_offset {} is not a file offset", offset));
    h.voxOffset = static_cast<u64>(offset);
  }
  if (!h.analyze) {
    h.sclSlope = real(at.sclSlope);
    h.sclInter = real(at.sclInter);
    h.intentCode = static_cast<int>(integer(at.intentCode));
    h.xyztUnits = h.nifti2 ? static_cast<int>(f.get<std::int32_t>(at.xyztUnits)) : bytes[at.xyztUnits];
  }
  // In a single file the voxels follow the header, so they cannot start before byte 348 or 540. In
  // a pair, an offset of 0 is normal because the data file has no header.
  if (h.singleFile && h.voxOffset < at.size)
    fail(file, fmt::format("vox_offset {} lies inside the header", h.voxOffset));
  for (std::size_t i = 0; i < h.pixdim.size(); ++i)
    h.pixdim[i] = real(at.pixdim + (at.wide ? 8 : 4) * i);
  // Starts at 0 because pixdim[0] carries the sign factor of the qform; spacings of unused
  // dimensions may hold anything.
  for (int i = 0; i <= h.dimensions; ++i)
    if (!std::isfinite(h.pixdim[static_cast<std::size_t>(i)]))
      fail(file, fmt::format("pixdim[{}] is not finite", i));
  // An orientation is checked just when its code is positive, so leftover values under a code of 0
  // do not refuse a file. The six qform values and the twelve of the three sform rows each lie in
  // one run.
  if (!h.analyze) {
    const std::size_t step = at.wide ? 8 : 4;
    if (integer(at.qformCode) > 0)
      for (std::size_t i = 0; i < 6; ++i)
        if (!std::isfinite(real(at.quatern + step * i)))
          fail(file, "the qform is not finite");
    if (integer(at.sformCode) > 0)
      for (std::size_t i = 0; i < 12; ++i)
        if (!std::isfinite(real(at.srow + step * i)))
          fail(file, "the sform is not finite");
  }
  if (multiComponent(h.datatype)) {
    // h.dim[4] is the fifth dimension, where NIfTI keeps the components of a vector.
    if (h.intentCode == 1007 || (h.dimensions >= 5 && h.dim[4] > 1))
      fail(file, fmt::format("a vector of datatype {} (several components each) is not read", h.datatype));
    const double slope = h.sclSlope, intercept = h.sclInter;
    // A slope of 0 means no scaling in NIfTI, whatever the intercept. Slope and intercept of 0 and
    // 5 or 1 and 0 pass; 1 and 5 or 2 and 0 are refused.
    if (!h.analyze && (h.datatype == 128 || h.datatype == 2304) &&
        ((slope != 0 && slope != 1) || (slope != 0 && intercept != 0) || std::isnan(slope)))
      fail(file, fmt::format("colour voxels scaled by {} and {} are not read", slope, intercept));
  }
  // Comes last because nifti2Fields takes the datatype, intent, spacings, offset and units from h,
  // not from the bytes.
  if (h.nifti2)
    h.fields = nifti2Fields(f, h);
  return h;
}

// Values that are not finite count as 0, so a NaN slope means unscaled, as does a slope of 1 with
// an infinite intercept.
bool NiftiHeader::unscaled() const
{
  const double slope = std::isfinite(sclSlope) ? sclSlope : 0;
  const double intercept = std::isfinite(sclInter) ? sclInter : 0;
  return slope == 0 || (slope == 1 && intercept == 0);
}

// Expects a header from parseNiftiHeader, whose checks on dimension count and finite spacings it
// relies on. Complex, scaled and vector data pass the parser but are refused here.
KelpInfo nifti2Info(const NiftiHeader& h, const std::string& file)
{
  if (h.datatype == 32 || h.datatype == 1792)
    fail(file, fmt::format("complex voxels (datatype {}) are not read", h.datatype));
  if (!h.unscaled())
    fail(file, fmt::format("NIfTI-2 voxels scaled by {} and {} are not read", h.sclSlope, h.sclInter));
  if (h.intentCode == 1007)
    fail(file, "NIfTI-2 vectors (intent 1007) are not read");
  // Trailing extents of 1 beyond z do not count, as ITK's reader counts NIfTI-1 dimensions.
  int n = h.dimensions;
  // Extents 64, 64, 30, 1, 1 shrink from 5 dimensions to 3, while 64, 64, 30, 1, 3 stay at 5 and
  // are refused. Going no lower than 3 keeps a z extent of 1 as a dimension.
  while (n > 3 && h.dim[static_cast<std::size_t>(n - 1)] == 1)
    --n;
  if (n > 4)
    fail(file, fmt::format("NDims not supported: {}", n));
  struct Type
  {
    int datatype;
    VoxelFormat format;
    std::uint64_t bytes, components;
  };
  // The byte counts are per component, unlike those of datatypeBytes: RGB24 is 1 byte times 3
  // components here and 3 bytes there.
  static constexpr Type kTypes[] = {
    {2, VoxelFormat::Unsigned, 1, 1},    {256, VoxelFormat::Signed, 1, 1},   {4, VoxelFormat::Signed, 2, 1},
    {512, VoxelFormat::Unsigned, 2, 1},  {8, VoxelFormat::Signed, 4, 1},     {768, VoxelFormat::Unsigned, 4, 1},
    {16, VoxelFormat::Float, 4, 1},      {64, VoxelFormat::Float, 8, 1},     {1024, VoxelFormat::Signed, 8, 1},
    {1280, VoxelFormat::Unsigned, 8, 1}, {128, VoxelFormat::Unsigned, 1, 3}, {2304, VoxelFormat::Unsigned, 1, 4},
  };
  const Type* type =
    std::find_if(std::begin(kTypes), std::end(kTypes), [&](const Type& t) { return t.datatype == h.datatype; });
  // Each datatype the parser accepts, complex ones aside, has a row, so this is reached when the
  // two lists drift apart or h was not parsed.
  if (type == std::end(kTypes))
    fail(file, fmt::format("the datatype {} is not read", h.datatype));
  // Extents checked before the info sizes its time stamps by them.
  const std::uint64_t width = h.dim[0], height = n > 1 ? h.dim[1] : 1, depth = n > 2 ? h.dim[2] : 1,
                      times = n > 3 ? h.dim[3] : 1;
  if (width == 0 || height == 0 || depth == 0 || times == 0)
    fail(file, "Empty Image");
  KelpInfo info(width, height, depth, type->components, times, type->bytes, type->format);
  // Spacings of 0 are 1; metres and micrometres become millimetres (codes 1 and 3 of xyzt_units).
  const auto spacing = [&](int i) {
    return h.pixdim[static_cast<std::size_t>(i)] == 0 ? 1.0 : h.pixdim[static_cast<std::size_t>(i)];
  };
  // The low three bits hold the space unit; the time unit in the higher bits is not used. An
  // xyzt_units of 10 gives code 2, millimetres, and a scale of 1. With code 3 a spacing of 500
  // becomes 0.5 mm. Other codes are taken as millimetres.
  const int spaceUnits = h.xyztUnits & 0x07;
  const double scale = spaceUnits == 1 ? 1000.0 : spaceUnits == 3 ? 0.001 : 1.0;
  info.voxelSizeUnit = VoxelSizeUnit::mm;
  info.voxelSizeX = spacing(1) * scale;
  if (n > 1)
    info.voxelSizeY = spacing(2) * scale;
  if (n > 2)
    info.voxelSizeZ = spacing(3) * scale;
  info.updateDefaults();
  // Time spacing is applied without a unit conversion, and a spacing of 0 leaves the stamps as
  // they are.
  if (n == 4)
    for (double& stamp : info.timeStamps)
      stamp *= spacing(4);
  return info;
}

// Goes by the name alone. Other formats use .hdr and .img too, so true does not show that the
// content is NIfTI.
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
  // The partner with the same compression is tried first. A .nii or .nii.gz name matches no
  // branch, so both names stay the same.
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
  // The magic outranks the name: a .hdr file marked as a single file holds its own voxels, and the
  // partner found above is dropped.
  if (h.singleFile)
    dataFile = headerFile;
  else if (dataFile == headerFile)
    fail(name, "the header names its data as a separate file, but the file is no header and image pair");
  checkRegularFile(dataFile);
  if (!QFileInfo(dataFile).isFile())
    fail(name, fmt::format("the data file {} is missing", dataFile));
  // Cannot wrap, since the parser keeps both terms below 2^63. For 64 x 64 x 30 voxels of int16 at
  // offset 352 this is 352 + 245760 = 246112.
  const u64 needed = h.voxOffset + h.dataBytes;
  // The offset counts inflated bytes, so a compressed file is counted from its start, and no
  // further than needed.
  const u64 held = isGzipName(dataFile) ? countInflatedBytes(dataFile, 0, needed)
                                        : static_cast<u64>(std::max<qint64>(0, QFileInfo(dataFile).size()));
  // Only a shortage is refused; bytes after the voxels are allowed.
  if (held < needed)
    fail(name, fmt::format("{} holds {} bytes, less than the {} of its data from offset {}", dataFile.toStdString(),
                           held, h.dataBytes, h.voxOffset));
  return NiftiFile{h, headerFile, dataFile};
}

}  // namespace vorn
