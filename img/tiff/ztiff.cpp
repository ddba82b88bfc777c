/*
 * Parses the directories of TIFF, BigTIFF and MDI data with its own bounds-checked reader and
 * decodes the pixels of a chosen directory, through libtiff or, for plain uncompressed strips, by
 * reading the file directly. Opening a file takes the directory structure from a cache or parses
 * it, then opens a libtiff handle. A caller turns a directory into image extents, allocates the
 * plane and passes it back to be filled. libtiff's current directory is state of the handle, so a
 * directory is selected before it is decoded. libtiff's errors arrive in callbacks that store them
 * in a state object, which is checked after the calls and turned into exceptions. The decoder
 * compares the caller's plane with the layout of the directory before it writes anything.
 */
#include "img/tiff/ztiff.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <unordered_set>

#include <unistd.h>

#include <QFile>
#include <fmt/format.h>
#include <glog/logging.h>
#include <tiffio.h>

#include "img/core/kelpswapbytes.h"
#include "img/core/zexception.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zfileutils.h"
#include "img/core/zinterleave.h"

namespace vorn {

namespace {

struct TagName
{
  std::uint32_t tag;
  const char* name;
};

// The rows are not in ascending order of tag (346 follows 50834, for instance), so the lookup has
// to scan them; a binary search would need them sorted first.
constexpr TagName kTagNames[] = {
  {254, "SubfileType"},
  {255, "OldSubfileType"},
  {256, "ImageWidth"},
  {257, "ImageLength"},
  {258, "BitsPerSample"},
  {259, "Compression"},
  {262, "PhotometricInterpretation"},
  {263, "Threshholding"},
  {264, "CellWidth"},
  {265, "CellLength"},
  {266, "FillOrder"},
  {269, "DocumentName"},
  {270, "ImageDescription"},
  {271, "Make"},
  {272, "Model"},
  {273, "StripOffsets"},
  {274, "Orientation"},
  {277, "SamplesPerPixel"},
  {278, "RowsPerStrip"},
  {279, "StripByteCounts"},
  {280, "MinSampleValue"},
  {281, "MaxSampleValue"},
  {282, "XResolution"},
  {283, "YResolution"},
  {284, "PlanarConfiguration"},
  {285, "PageName"},
  {286, "XPosition"},
  {287, "YPosition"},
  {288, "FreeOffsets"},
  {289, "FreeByteCounts"},
  {290, "GrayResponseUnit"},
  {291, "GrayResponseCurve"},
  {296, "ResolutionUnit"},
  {297, "PageNumber"},
  {300, "ColorResponseUnit"},
  {301, "TransferFunction"},
  {305, "Software"},
  {306, "DateTime"},
  {315, "Artist"},
  {316, "HostComputer"},
  {318, "WhitePoint"},
  {319, "PrimaryChromaticities"},
  {320, "ColorMap"},
  {321, "HalftoneHints"},
  {322, "TileWidth"},
  {323, "TileLength"},
  {324, "TileOffsets"},
  {325, "TileByteCounts"},
  {330, "SubIFD"},
  {332, "InkSet"},
  {333, "InkNames"},
  {334, "NumberOfInks"},
  {336, "DotRange"},
  {337, "TargetPrinter"},
  {338, "ExtraSamples"},
  {339, "SampleFormat"},
  {340, "SMinSampleValue"},
  {341, "SMaxSampleValue"},
  {343, "ClipPath"},
  {344, "XClipPathUnits"},
  {345, "YClipPathUnits"},
  {529, "YCbCrCoefficients"},
  {530, "YCbCrSubsampling"},
  {531, "YCbCrPositioning"},
  {532, "ReferenceBlackWhite"},
  {700, "XMLPacket"},
  {32995, "Matteing"},
  {32996, "DataType"},
  {32997, "ImageDepth"},
  {32998, "TileDepth"},
  {33300, "ImageFullWidth"},
  {33301, "ImageFullLength"},
  {33302, "TextureFormat"},
  {33303, "TextureWrapModes"},
  {33304, "FieldOfViewCotangent"},
  {33305, "MatrixWorldToScreen"},
  {33306, "MatrixWorldToCamera"},
  {33432, "Copyright"},
  {33723, "RichTIFFIPTC"},
  {34377, "Photoshop"},
  {34665, "ExifIFD"},
  {34675, "ICC Profile"},
  {34853, "GPSIFDOffset"},
  {34908, "FaxRecvParams"},
  {34909, "FaxSubAddress"},
  {34910, "FaxRecvTime"},
  {34911, "FaxDcs"},
  {37439, "StoNits"},
  {40965, "InteroperabilityIFDOffset"},
  {50706, "DNGVersion"},
  {50707, "DNGBackwardVersion"},
  {50708, "UniqueCameraModel"},
  {50709, "LocalizedCameraModel"},
  {50710, "CFAPlaneColor"},
  {50711, "CFALayout"},
  {50712, "LinearizationTable"},
  {50713, "BlackLevelRepeatDim"},
  {50714, "BlackLevel"},
  {50715, "BlackLevelDeltaH"},
  {50716, "BlackLevelDeltaV"},
  {50717, "WhiteLevel"},
  {50718, "DefaultScale"},
  {50780, "BestQualityScale"},
  {50719, "DefaultCropOrigin"},
  {50720, "DefaultCropSize"},
  {50721, "ColorMatrix1"},
  {50722, "ColorMatrix2"},
  {50723, "CameraCalibration1"},
  {50724, "CameraCalibration2"},
  {50725, "ReductionMatrix1"},
  {50726, "ReductionMatrix2"},
  {50727, "AnalogBalance"},
  {50728, "AsShotNeutral"},
  {50729, "AsShotWhiteXY"},
  {50730, "BaselineExposure"},
  {50731, "BaselineNoise"},
  {50732, "BaselineSharpness"},
  {50733, "BayerGreenSplit"},
  {50734, "LinearResponseLimit"},
  {50735, "CameraSerialNumber"},
  {50736, "LensInfo"},
  {50737, "ChromaBlurRadius"},
  {50738, "AntiAliasStrength"},
  {50739, "ShadowScale"},
  {50740, "DNGPrivateData"},
  {50741, "MakerNoteSafety"},
  {50778, "CalibrationIlluminant1"},
  {50779, "CalibrationIlluminant2"},
  {50781, "RawDataUniqueID"},
  {50827, "OriginalRawFileName"},
  {50828, "OriginalRawFileData"},
  {50829, "ActiveArea"},
  {50830, "MaskedAreas"},
  {50831, "AsShotICCProfile"},
  {50832, "AsShotPreProfileMatrix"},
  {50833, "CurrentICCProfile"},
  {50834, "CurrentPreProfileMatrix"},
  {346, "Indexed"},
  {400, "GlobalParametersIFD"},
  {401, "ProfileType"},
  {402, "FaxProfile"},
  {403, "CodingMethods"},
  {404, "VersionYear"},
  {405, "ModeNumber"},
  {433, "Decode"},
  {434, "ImageBaseColor"},
  {435, "T82Options"},
  {559, "StripRowCounts"},
  {34732, "ImageLayer"},
  {34412, "CarlZeissLSMInfo"},
  {33550, "GeoPixelScale"},
  {33920, "Intergraph TransformationMatrix"},
  {34264, "GeoTransformationMatrix"},
  {33922, "GeoTiePoints"},
  {34735, "GeoKeyDirectory"},
  {34736, "GeoDoubleParams"},
  {34737, "GeoASCIIParams"},
  {317, "Predictor"},
  {513, "JpegInterchangeFormat"},
  {514, "JpegInterchangeFormatLength"},
  {519, "JpegQTables"},
  {520, "JpegDcTables"},
  {521, "JpegAcTables"},
  {512, "JpegProc"},
  {515, "JpegRestartInterval"},
  {33434, "ExposureTime"},
  {33437, "FNumber"},
  {34850, "ExposureProgram"},
  {34852, "SpectralSensitivity"},
  {34855, "ISOSpeedRatings"},
  {34856, "OptoelectricConversionFactor"},
  {36864, "ExifVersion"},
  {36867, "DateTimeOriginal"},
  {36868, "DateTimeDigitized"},
  {37121, "ComponentsConfiguration"},
  {37122, "CompressedBitsPerPixel"},
  {37377, "ShutterSpeedValue"},
  {37378, "ApertureValue"},
  {37379, "BrightnessValue"},
  {37380, "ExposureBiasValue"},
  {37381, "MaxApertureValue"},
  {37382, "SubjectDistance"},
  {37383, "MeteringMode"},
  {37384, "LightSource"},
  {37385, "Flash"},
  {37386, "FocalLength"},
  {37396, "SubjectArea"},
  {37500, "MakerNote"},
  {37510, "UserComment"},
  {37520, "SubSecTime"},
  {37521, "SubSecTimeOriginal"},
  {37522, "SubSecTimeDigitized"},
  {40960, "FlashpixVersion"},
  {40961, "ColorSpace"},
  {40962, "PixelXDimension"},
  {40963, "PixelYDimension"},
  {40964, "RelatedSoundFile"},
  {41483, "FlashEnergy"},
  {41484, "SpatialFrequencyResponse"},
  {41486, "FocalPlaneXResolution"},
  {41487, "FocalPlaneYResolution"},
  {41488, "FocalPlaneResolutionUnit"},
  {41492, "SubjectLocation"},
  {41493, "ExposureIndex"},
  {41495, "SensingMethod"},
  {41728, "FileSource"},
  {41729, "SceneType"},
  {41730, "CFAPattern"},
  {41985, "CustomRendered"},
  {41986, "ExposureMode"},
  {41987, "WhiteBalance"},
  {41988, "DigitalZoomRatio"},
  {41989, "FocalLengthIn35mmFilm"},
  {41990, "SceneCaptureType"},
  {41991, "GainControl"},
  {41992, "Contrast"},
  {41993, "Saturation"},
  {41994, "Sharpness"},
  {41995, "DeviceSettingDescription"},
  {41996, "SubjectDistanceRange"},
  {42016, "ImageUniqueID"},
  {1, "GPSLatitudeRef"},
  {2, "GPSLatitude"},
  {3, "GPSLongitudeRef"},
  {4, "GPSLongitude"},
};
// Breaks the build when a row is dropped or added by accident; adding a tag means raising this
// number too.
static_assert(std::size(kTagNames) == 225);

constexpr std::uint32_t kTagImageWidth = 256;
// The values of this tag and the three below are offsets of child directories, which readChildren
// follows.
constexpr std::uint32_t kTagSubIfd = 330;
constexpr std::uint32_t kTagExifIfd = 34665;
constexpr std::uint32_t kTagGpsIfd = 34853;
constexpr std::uint32_t kTagInteropIfd = 40965;

// Child directories deeper than this are refused: real files nest two or three levels.
constexpr int kMaxChildDepth = 8;
// Tiles may be larger than the image they tile, but not without bound.
constexpr std::uint64_t kMinTileBufferCap = std::uint64_t{64} << 20;

// Declared noreturn so that callers need no return value or else branch after it. Called inside
// withFileName, the text gets the file name added on its way out.
[[noreturn]] void fail(const std::string& text)
{
  throw ZException(text);
}

// Codes 1 to 13 are the classic types and 16 to 18 the 8-byte ones of BigTIFF; 14 and 15 lie in
// the gap between them. readEntry divides by the size of the type, so an unknown type has to be
// refused before that.
bool isValidFieldType(std::uint16_t type)
{
  return (type >= 1 && type <= 13) || (type >= 16 && type <= 18);
}

// Brings the count values of a field of the given type into this machine's byte order. Rationals
// are pairs of 4-byte integers; 1-byte and ASCII fields have no byte order.
void swapFieldValues(std::uint8_t* data, std::uint64_t count, std::uint16_t type)
{
  switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
      detail::swapBytesInPlace(data, count, 2);
      break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
      detail::swapBytesInPlace(data, count, 4);
      break;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
      // Two rationals are swapped as four 4-byte units. Swapping two 8-byte units instead would
      // also exchange numerator and denominator.
      detail::swapBytesInPlace(data, count * 2, 4);
      break;
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
      detail::swapBytesInPlace(data, count, 8);
      break;
    default:
      break;
  }
}

// Walks directories of one file: every offset it visits goes into one set, so a chain or a child
// pointing back anywhere already read ends the walk, and the bytes it reads are limited by a
// budget tied to the file size, so overlapping directories cannot make it quadratic.
class StructureReader
{
public:
  // All offsets are relative to `base`, the stream position where the TIFF data begins, and `size`
  // counts from there. The budget is four times the size plus 1 MiB, so a 1 MiB file may have 5
  // MiB of directory data read; for sizes where the product could overflow it is the size itself.
  StructureReader(std::istream& in, std::uint64_t base, std::uint64_t size, bool bigTiff, bool swap)
    : m_in(in)
    , m_base(base)
    , m_size(size)
    , m_bigTiff(bigTiff)
    , m_swap(swap)
    , m_budget(size > (std::numeric_limits<std::uint64_t>::max() >> 3) ? size : 4 * size + (std::uint64_t{1} << 20))
  {
  }

  // Reads the directory at `offset` into `ifd`, with its children, and returns the offset of the
  // next one in the chain, or 0 at the end. It works in a loop with the caller: readStructure
  // feeds each returned offset back in. An offset of 0 leaves `ifd` untouched.
  std::uint64_t readIfd(std::uint64_t offset, ZTiffIfd& ifd, int depth)
  {
    if (offset == 0)
      return 0;
    // The offset is recorded before anything is read from it, so a child that points back at its
    // own parent is caught while the parent is still being processed.
    if (!m_visited.insert(offset).second)
      throw ZException("Cycle detected in chaining of TIFF directories");
    // Classic TIFF has a 2-byte count, 12-byte entries and a 4-byte next offset; BigTIFF widens
    // them to 8, 20 and 8 bytes.
    const std::uint64_t countBytes = m_bigTiff ? 8 : 2;
    const std::uint64_t entryBytes = m_bigTiff ? 20 : 12;
    const std::uint64_t offsetBytes = m_bigTiff ? 8 : 4;
    // The second test subtracts instead of adding, so an offset near the top of the 64-bit range
    // cannot wrap around and pass.
    if (offset > m_size || countBytes > m_size - offset)
      throw ZException(fmt::format("Directory offset {} lies outside the file of {} bytes", offset, m_size));
    seek(offset);
    const std::uint64_t count = readUnsigned(countBytes);
    // A BigTIFF count has 8 bytes; this holds it to the largest number a classic 2-byte count can
    // express.
    if (m_bigTiff && count > 65535)
      throw ZException("Sanity check on directory count failed");
    // A directory cut off by the end of the file keeps its whole entries: with a count of 10 and
    // 100 bytes left, 100 / 12 gives 8 entries. The chain then ends here, because the next offset
    // would lie behind the missing entries.
    const std::uint64_t available = (m_size - offset - countBytes) / entryBytes;
    const std::uint64_t whole = std::min(count, available);
    charge(whole * entryBytes);
    // The entry table and the next offset are read in full before an entry is decoded, because
    // readEntry and readChildren move the stream to other places.
    std::vector<std::uint8_t> entries(whole * entryBytes);
    if (!entries.empty())
      readExactly(m_in, entries.data(), entries.size());
    std::uint64_t next = 0;
    if (whole < count) {
      LOG(WARNING) << "Could only read " << whole << " of " << count << " entries in directory at offset " << offset;
    } else if (m_size - offset - countBytes - whole * entryBytes >= offsetBytes) {
      next = readUnsigned(offsetBytes);
    }
    m_in.clear();

    ifd.offset = offset;
    ifd.nextOffset = next;
    ifd.tags.reserve(whole);
    for (std::uint64_t i = 0; i < whole; ++i)
      ifd.tags.push_back(readEntry(entries.data() + i * entryBytes, offset));
    // Children come last: they are found through the values of the tags just stored, and reading
    // them recurses into this method.
    readChildren(ifd, depth);
    return next;
  }

private:
  // Decodes one entry into a tag whose values are in this machine's byte order. Small values sit
  // in the entry itself; larger ones are fetched from the offset stored in their place.
  KelpMetaTag readEntry(const std::uint8_t* entry, std::uint64_t ifdOffset)
  {
    const auto tag = static_cast<std::uint16_t>(decode(entry, 2));
    const auto type = static_cast<std::uint16_t>(decode(entry + 2, 2));
    if (!isValidFieldType(type))
      throw ZException(fmt::format("Wrong tiff tag dataType: {}", type));
    const std::uint64_t count = m_bigTiff ? decode(entry + 4, 8) : decode(entry + 4, 4);
    const std::uint8_t* field = entry + (m_bigTiff ? 12 : 8);
    const std::uint64_t fieldBytes = m_bigTiff ? 8 : 4;
    const std::uint64_t typeSize = KelpMetaTag::dataTypeSize(type);
    // Besides refusing impossible counts, this keeps the product below from overflowing: 2^61
    // values of 8 bytes would multiply to 2^64 and wrap to 0, which would pass for an empty entry.
    if (count > m_size / typeSize)
      throw ZException(fmt::format("Tag {} in the directory at offset {} has {} values of {} bytes, more than the "
                                   "file of {} bytes holds",
                                   tag, ifdOffset, count, typeSize, m_size));
    const std::uint64_t bytes = count * typeSize;
    KelpMetaTag meta(tiffTagName(tag), tag, type, count);
    if (bytes == 0) {
      // An entry without values stays in the list; the accessors treat it as absent.
    } else if (bytes <= fieldBytes) {
      std::memcpy(meta.dataArray(), field, bytes);
    } else {
      // Here the field is an offset, so it is decoded as a number in the file's byte order and not
      // copied.
      const std::uint64_t at = decode(field, fieldBytes);
      if (at > m_size || bytes > m_size - at)
        throw ZException(fmt::format("The {} bytes of tag {} in the directory at offset {} at offset {} lie outside "
                                     "the file of {} bytes",
                                     bytes, tag, ifdOffset, at, m_size));
      charge(bytes);
      seek(at);
      readExactly(m_in, meta.dataArray(), bytes);
    }
    // One swap serves both ways of storage, since the bytes were copied unchanged in either case.
    // The offset itself was already handled by decode.
    if (m_swap)
      swapFieldValues(meta.dataArray(), count, type);
    return meta;
  }

  // Follows the child directory tags of `ifd` and fills its four lists. The children's own
  // children are read by the same pair of methods, one level deeper each time.
  void readChildren(ZTiffIfd& ifd, int depth)
  {
    for (std::size_t i = 0; i < ifd.tags.size(); ++i) {
      const std::uint32_t tag = static_cast<std::uint32_t>(ifd.tags[i].m_tag);
      std::vector<ZTiffIfd>* list = tag == kTagSubIfd       ? &ifd.subIfds
                                    : tag == kTagExifIfd    ? &ifd.exifIfds
                                    : tag == kTagGpsIfd     ? &ifd.gpsIfds
                                    : tag == kTagInteropIfd ? &ifd.interopIfds
                                                            : nullptr;
      // The first entry that yields a child fills the list, and a repeated tag is then ignored. An
      // entry whose offsets are all 0 leaves the list empty, so a later entry of the same tag
      // still counts.
      if (!list || !list->empty())
        continue;
      // SubIFD may name several directories and every value is followed; for the other three tags
      // the first value is enough.
      const std::uint64_t n = tag == kTagSubIfd ? ifd.tags[i].m_count : std::min<std::uint64_t>(ifd.tags[i].m_count, 1);
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t offset = integerAt(ifd.tags[i], k).value_or(0);
        if (offset == 0)
          continue;
        // Chain directories have depth 0, so children are accepted at depths 1 to 8. The limit
        // bounds the recursion, which the visited set alone would not do for a long line of
        // distinct offsets.
        if (depth + 1 > kMaxChildDepth)
          throw ZException(fmt::format("TIFF child directories nest deeper than {} levels", kMaxChildDepth));
        ZTiffIfd child;
        // The returned next offset is dropped: a chain that starts at a child is not followed,
        // though the offset stays readable in child.nextOffset.
        readIfd(offset, child, depth + 1);
        list->push_back(std::move(child));
      }
    }
  }

public:
  // Reads one value of an integer field, widened to 64 bits; signed values are sign-extended, so
  // an SSHORT of -1 becomes 2^64 - 1. Text, rational and floating-point fields and fields without
  // values give nullopt. The bytes must already be in machine order, as readEntry leaves them.
  static std::optional<std::uint64_t> integerAt(const KelpMetaTag& t, std::uint64_t index)
  {
    if (t.m_count == 0)
      return std::nullopt;
    // An index past the end gets the first value, so a single BitsPerSample entry answers for all
    // samples. Callers that need to know whether value i exists have to compare with m_count
    // themselves.
    if (index >= t.m_count)
      index = 0;
    const std::uint8_t* p = t.dataArray();
    // The argument carries just the type to load. memcpy is used because the bytes need not be
    // aligned for that type.
    auto load = [&](auto v) {
      std::memcpy(&v, p + index * sizeof v, sizeof v);
      return static_cast<std::uint64_t>(v);
    };
    switch (t.m_dataType) {
      case TIFF_BYTE:
      case TIFF_UNDEFINED:
        return load(std::uint8_t{});
      case TIFF_SBYTE:
        return load(std::int8_t{});
      case TIFF_SHORT:
        return load(std::uint16_t{});
      case TIFF_SSHORT:
        return load(std::int16_t{});
      case TIFF_LONG:
      case TIFF_IFD:
        return load(std::uint32_t{});
      case TIFF_SLONG:
        return load(std::int32_t{});
      case TIFF_LONG8:
      case TIFF_IFD8:
        return load(std::uint64_t{});
      case TIFF_SLONG8:
        return load(std::int64_t{});
      default:
        return std::nullopt;
    }
  }

private:
  // Builds a number from the file's bytes, most significant first, whatever order the file has.
  // The bytes 2A 00 of a little-endian file are taken as 00 and then 2A, giving 42.
  std::uint64_t decode(const std::uint8_t* p, std::uint64_t width) const
  {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < width; ++i) {
      // m_swap says that the file differs from the machine, so the file is little-endian when
      // exactly one of "swap" and "machine is little-endian" holds.
      const bool fileLittle = m_swap != (std::endian::native == std::endian::little);
      const std::uint64_t byte = p[fileLittle ? width - 1 - i : i];
      v = (v << 8) | byte;
    }
    return v;
  }

  std::uint64_t readUnsigned(std::uint64_t width)
  {
    std::uint8_t b[8];
    readExactly(m_in, b, width);
    return decode(b, width);
  }

  void seek(std::uint64_t offset)
  {
    // The state is cleared first because an earlier read may have hit the end of the file, and a
    // stream in a failed state refuses to seek.
    m_in.clear();
    m_in.seekg(static_cast<std::streamoff>(m_base + offset));
    if (!m_in)
      throw ZException(fmt::format("Can not seek to offset {}", offset), true);
  }

  // Accounts for bytes before they are read or allocated. Entry tables and values stored outside
  // them both count, so many tags that share one large block still use up the budget.
  void charge(std::uint64_t bytes)
  {
    if (bytes > m_budget)
      throw ZException(fmt::format("TIFF directories hold more data than a file of {} bytes can", m_size));
    m_budget -= bytes;
  }

  std::istream& m_in;
  std::uint64_t m_base;
  std::uint64_t m_size;
  bool m_bigTiff;
  bool m_swap;
  // Shared by all directories this reader visits, children included, and not refilled between
  // them.
  std::uint64_t m_budget;
  std::unordered_set<std::uint64_t> m_visited;
};

// Accepts 1, 2 and 4 bits, which are unpacked to a byte each, and whole bytes up to 64 bits.
// Packed depths such as 12 are refused here, before an extent or buffer is computed from them.
void checkBitsPerSample(std::uint64_t bits)
{
  const bool supported = bits == 1 || bits == 2 || bits == 4 || (bits >= 8 && bits <= 64 && bits % 8 == 0);
  if (!supported)
    throw ZException(fmt::format("{} bits per sample tiff is not supported.", bits));
}

// Code 4, undefined data, is handled as unsigned integers.
VoxelFormat voxelFormatOfSampleFormat(std::uint64_t code)
{
  switch (code) {
    case 1:
    case 4:
      return VoxelFormat::Unsigned;
    case 2:
      return VoxelFormat::Signed;
    case 3:
      return VoxelFormat::Float;
    case 5:
    case 6:
      throw ZException("complex TIFFTAG_SAMPLEFORMAT is not supported");
    default:
      throw ZException(fmt::format("illegal TIFFTAG_SAMPLEFORMAT {}", code));
  }
}

// What a directory decodes to; the reader's info and the decoder's guard both come from here.
struct PlaneLayout
{
  std::uint64_t width = 0;  // as displayed
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::uint64_t bytesPerVoxel = 0;
  VoxelFormat format = VoxelFormat::Unsigned;
};

// `width` and `height` are the stored extents. With `rgba` the samples come out of libtiff's RGBA
// conversion, so the directory's sample count, bits and format do not matter and are not checked.
PlaneLayout planeLayout(std::uint64_t width, std::uint64_t height, std::uint16_t orientation, bool rgba,
                        std::uint64_t samples, std::uint64_t bits, VoxelFormat format)
{
  PlaneLayout layout;
  // Orientations 5 to 8 swap rows and columns: a stored plane of 640 x 480 with orientation 6 is
  // shown as 480 x 640.
  layout.width = orientation > 4 ? height : width;
  layout.height = orientation > 4 ? width : height;
  if (rgba) {
    layout.channels = 4;
    layout.bytesPerVoxel = 1;
    return layout;
  }
  checkBitsPerSample(bits);
  layout.channels = samples;
  // Depths below a byte round up to one byte per voxel, which is what unpackBits produces: 1 bit
  // gives (1 + 7) / 8 = 1, 16 bits give 2.
  layout.bytesPerVoxel = (bits + 7) / 8;
  layout.format = format;
  return layout;
}

// The largest number of bytes a codec can decode from one stored byte of a piece (strip or tile)
// of `pieceBytes` decoded bytes and rows of `rowBytes`, so that a plane a directory's stored bytes
// cannot hold is refused before anything is allocated for it; 0 for codecs libtiff cannot decode
// (it refuses them itself). Uncompressed data must hold the plane exactly. The others are the
// formats' own limits: PackBits 2 bytes for a run of 128; deflate 1032 (258-byte matches at 2
// bits each; PixarLog inflates 16-bit codes into samples of up to 4 bytes); LZW one 12-bit code
// for at most 4096 bytes; baseline JPEG 2 bits for an 8 x 8 block of each component; zstd a
// 4-byte run block for each 128 KiB block; LZMA's range coder adapts to long matches at well under
// 1/8000 (xz packs 64 MiB of zeros into 9.9 KB, 6781:1), taken twice; the bilevel fax codes one
// bit for a row that repeats the one above; NeXT one byte for a row of one value; ThunderScan a
// byte for a run of 63 4-bit pixels; SGI LogLuv 2 bytes for a run of 128 bytes of one of four
// byte planes of 12-byte float pixels. WebP, LERC and JBIG code a piece of one value in a few
// bytes whatever its size: each piece needs at least its stream's smallest size (a 12-byte RIFF
// header, an 8-byte chunk header and 5 bytes of lossless header; LERC's 16-byte blob header; the
// 20-byte JBIG header).
std::uint64_t largestExpansion(std::uint64_t compression, std::uint64_t pieceBytes, std::uint64_t rowBytes)
{
  // Turns a smallest stream size into a ratio: a WebP tile of 1,000,000 decoded bytes may come
  // from as little as 25, so the factor is 40,000. It is at least 1, because 0 means a codec that
  // cannot be decoded.
  auto perPiece = [&](std::uint64_t smallestStream) { return std::max<std::uint64_t>(pieceBytes / smallestStream, 1); };
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    case COMPRESSION_PIXARLOG:
      return 2 * 1032;
    case COMPRESSION_LZW:
      return 4096;
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
      return 4096;
    case COMPRESSION_ZSTD:
      return 32768;
    case COMPRESSION_LZMA:
      return 16384;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      // One bit may stand for a whole row, so one byte may hold 8 rows: at 1728 bilevel pixels a
      // row has 216 bytes and the factor is 1728.
      return 8 * std::max<std::uint64_t>(rowBytes, 1);
    case COMPRESSION_NEXT:
      return std::max<std::uint64_t>(rowBytes, 1);
    case COMPRESSION_THUNDERSCAN:
      return 32;
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24:
      return 4 * 64 * 3;
    case COMPRESSION_WEBP:
      return perPiece(25);
    case COMPRESSION_LERC:
      return perPiece(16);
    case COMPRESSION_JBIG:
      return perPiece(20);
    default:
      return 0;
  }
}

// Turns samples stored voxel by voxel into one plane per channel: two voxels R1 G1 B1 R2 G2 B2
// become R1 R2 G1 G2 B1 B2. The buffers must not overlap.
template <class E>
void deinterleaveAs(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t voxels, std::uint64_t channels)
{
  const E* s = reinterpret_cast<const E*>(src);
  for (std::uint64_t c = 0; c < channels; ++c) {
    E* d = reinterpret_cast<E*>(dst) + c * voxels;
    for (std::uint64_t i = 0; i < voxels; ++i)
      d[i] = s[i * channels + c];
  }
}

// The inverse of deinterleaveAs, with the same requirement that source and target are separate.
template <class E>
void interleaveAs(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t voxels, std::uint64_t channels)
{
  E* d = reinterpret_cast<E*>(dst);
  for (std::uint64_t c = 0; c < channels; ++c) {
    const E* s = reinterpret_cast<const E*>(src) + c * voxels;
    for (std::uint64_t i = 0; i < voxels; ++i)
      d[i * channels + c] = s[i];
  }
}

// Calls f with an unsigned integer type of `bytes` bytes (1, 2, 4 or 8), the unit voxels are
// moved in whatever their type.
template <class F>
void withElementOfSize(std::uint64_t bytes, F&& f)
{
  switch (bytes) {
    case 1:
      f(std::uint8_t{});
      break;
    case 2:
      f(std::uint16_t{});
      break;
    case 4:
      f(std::uint32_t{});
      break;
    case 8:
      f(std::uint64_t{});
      break;
    default:
      throw ZException(fmt::format("Voxels of {} bytes can not be moved", bytes));
  }
}

// Source position in the stored plane (w x h) of display position (x, y) for each orientation.
template <class E>
void reorientPlane(E* plane, const E* stored, std::uint64_t w, std::uint64_t h, std::uint16_t orientation)
{
  // `plane` is filled in display order. Source and target have the same number of voxels but, for
  // orientations above 4, different row lengths, so `stored` has to be a separate copy.
  const std::uint64_t outW = orientation > 4 ? h : w;
  const std::uint64_t outH = orientation > 4 ? w : h;
  for (std::uint64_t y = 0; y < outH; ++y) {
    E* row = plane + y * outW;
    for (std::uint64_t x = 0; x < outW; ++x) {
      std::uint64_t sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          // Example for w = 3, h = 2: display position (0, 0) comes from stored column 0 of the
          // last row, and (1, 0) from column 0 of row 0. The stored rows thus become columns from
          // right to left.
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
        default:
          break;
      }
      row[x] = stored[sy * w + sx];
    }
  }
}

// Replaces v by the type's maximum minus v, so that white-is-zero data reads as black-is-zero. `n`
// counts bytes, `sampleBytes` is used for the check alone, and widths such as 3 bytes throw.
void invertBytes(std::uint8_t* p, std::uint64_t n, std::uint64_t sampleBytes)
{
  if (sampleBytes != 1 && sampleBytes != 2 && sampleBytes != 4 && sampleBytes != 8)
    throw ZException(fmt::format("do not support invert {} bytes integer", sampleBytes));
  // The complement of every byte is the complement of every unsigned sample, whatever its width.
  for (std::uint64_t i = 0; i < n; ++i)
    p[i] = static_cast<std::uint8_t>(~p[i]);
}

// Unpacks `rows` rows of `values` samples of 1, 2 or 4 bits, each row starting on a byte, into
// one byte per sample, most significant bits first.
void unpackBits(const std::uint8_t* src, std::uint64_t rowBytes, std::uint8_t* dst, std::uint64_t rows,
                std::uint64_t values, unsigned bits, bool invert)
{
  const unsigned mask = (1u << bits) - 1;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = src + r * rowBytes;
    std::uint8_t* out = dst + r * values;
    // The widths 1, 2 and 4 divide 8, so a sample does not cross a byte boundary. With 2 bits, the
    // byte 10110100 yields the shifts 6, 4, 2, 0 and the values 2, 3, 1, 0; inverted, 3 - v gives
    // 1, 0, 2, 3.
    for (std::uint64_t k = 0; k < values; ++k) {
      const std::uint64_t bit = k * bits;
      const unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
      out[k] = static_cast<std::uint8_t>(invert ? mask - v : v);
    }
  }
}

// The strips of a page of `height` rows, RowsPerStrip `rowsPerStrip`, and `samples` samples that lie
// in planes of their own when `separate`.
StripLayout stripLayout(std::uint64_t height, std::uint64_t rowsPerStrip, bool separate, std::uint64_t samples)
{
  StripLayout layout;
  layout.height = height;
  // An absent RowsPerStrip arrives as 0, and the usual "all in one strip" value is far above the
  // height; both become a single strip of all rows.
  layout.rowsPerStrip = rowsPerStrip == 0 || rowsPerStrip > height ? height : rowsPerStrip;
  // Rounds up so that a short last strip counts: 100 rows in strips of 30 give (100 + 29) / 30 = 4
  // strips. The test for height 0 avoids a division by zero, as rowsPerStrip is then 0 as well.
  layout.stripsPerPlane = height == 0 ? 0 : (height + layout.rowsPerStrip - 1) / layout.rowsPerStrip;
  layout.planes = separate ? samples : 1;
  return layout;
}

// Stream access for libtiff's client interface; nothing here may throw into libtiff.
tmsize_t streamRead(thandle_t handle, void* buffer, tmsize_t size);
// The stream is opened for reading, so a write reports an error.
tmsize_t streamWrite(thandle_t, void*, tmsize_t)
{
  return -1;
}
toff_t streamSeek(thandle_t handle, toff_t offset, int whence);
// The stream belongs to the caller of open and stays open when libtiff closes its handle.
int streamClose(thandle_t)
{
  return 0;
}
toff_t streamSize(thandle_t handle);
// Returning 0 tells libtiff that the data cannot be mapped, so it goes through streamRead and
// streamSeek.
int streamMap(thandle_t, void**, toff_t*)
{
  return 0;
}
void streamUnmap(thandle_t, void*, toff_t) {}

}  // namespace

// Returns a pointer to a literal, valid for the whole run, and a fixed text for tags that are not
// in the table.
const char* tiffTagName(std::uint32_t tag)
{
  for (const TagName& row : kTagNames)
    if (row.tag == tag)
      return row.name;
  return "Unknown tag";
}

// ---- Directory accessors ----

const KelpMetaTag* ZTiffIfd::findTag(std::uint32_t tag) const
{
  for (const KelpMetaTag& t : tags)
    if (static_cast<std::uint32_t>(t.m_tag) == tag && t.m_count > 0)
      return &t;
  return nullptr;
}

// Gives nullopt both for an absent tag and for one whose type is not an integer, so callers can
// put the default of the TIFF standard in value_or for either case.
std::optional<std::uint64_t> ZTiffIfd::integerValue(std::uint32_t tag, std::uint64_t index) const
{
  const KelpMetaTag* t = findTag(tag);
  return t ? StructureReader::integerAt(*t, index) : std::nullopt;
}

namespace {
// BigTIFF can store an extent in 8 bytes, while libtiff works with 32-bit extents; larger values
// are refused instead of being cut.
std::uint32_t requiredExtent(const ZTiffIfd& ifd, std::uint32_t tag, const char* message)
{
  const auto v = ifd.integerValue(tag);
  if (!v)
    throw ZException(message);
  if (*v > std::numeric_limits<std::uint32_t>::max())
    throw ZException(fmt::format("Tag {} value {} is out of range", tag, *v));
  return static_cast<std::uint32_t>(*v);
}
}  // namespace

std::uint32_t ZTiffIfd::imageWidth() const
{
  return requiredExtent(*this, TIFFTAG_IMAGEWIDTH, "TIFFTAG_IMAGEWIDTH is required field of tiff.");
}

std::uint32_t ZTiffIfd::imageLength() const
{
  return requiredExtent(*this, TIFFTAG_IMAGELENGTH, "TIFFTAG_IMAGELENGTH is required field of tiff.");
}

std::uint16_t ZTiffIfd::bitsPerSample(std::uint64_t index) const
{
  // Without the tag the default is 1 bit, a bilevel image. An index beyond the stored values gives
  // the bits of the first sample.
  return static_cast<std::uint16_t>(integerValue(TIFFTAG_BITSPERSAMPLE, index).value_or(1));
}

std::uint16_t ZTiffIfd::photometric() const
{
  const auto v = integerValue(TIFFTAG_PHOTOMETRIC);
  if (!v)
    throw ZException("TIFFTAG_PHOTOMETRIC is required field of tiff.");
  return static_cast<std::uint16_t>(*v);
}

// Returns the text without its closing zero byte; one such byte is removed, and zero bytes further
// inside are kept. A missing tag gives an empty string.
std::string ZTiffIfd::imageDescription() const
{
  const KelpMetaTag* t = findTag(TIFFTAG_IMAGEDESCRIPTION);
  if (!t)
    return {};
  std::string text(reinterpret_cast<const char*>(t->dataArray()), t->m_data.size());
  if (!text.empty() && text.back() == '\0')
    text.pop_back();
  return text;
}

std::uint16_t effectiveOrientation(std::uint64_t stored)
{
  // Values outside 1 to 8 count as 1, stored as displayed, so a bad tag does not make the image
  // unreadable.
  return stored >= 1 && stored <= 8 ? static_cast<std::uint16_t>(stored) : 1;
}

std::uint16_t ZTiffIfd::orientation() const
{
  return effectiveOrientation(integerValue(TIFFTAG_ORIENTATION).value_or(1));
}

// The bits really used by a sample, taken from MaxSampleValue: 4095 in a 16-bit sample gives
// bit_width 12. A missing or zero maximum gives the full width, and a maximum too large for the
// sample is limited to it.
std::uint16_t ZTiffIfd::significantBits(std::uint64_t index) const
{
  const std::uint16_t bits = bitsPerSample(index);
  const std::uint64_t max = integerValue(TIFFTAG_MAXSAMPLEVALUE, index).value_or(0);
  if (max == 0)
    return bits;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(std::bit_width(max), bits));
}

bool ZTiffIfd::isTiled() const
{
  return findTag(TIFFTAG_TILEWIDTH) != nullptr;
}

// Describes the strips from the parsed tags, without libtiff. currentStripLayout does the same
// from libtiff's current directory.
StripLayout ZTiffIfd::stripLayout() const
{
  const std::uint64_t samples = integerValue(TIFFTAG_SAMPLESPERPIXEL).value_or(1);
  // With one sample both planar settings mean the same storage, so the tag matters from two
  // samples on.
  const bool separate =
    samples > 1 && integerValue(TIFFTAG_PLANARCONFIG).value_or(PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
  return vorn::stripLayout(imageLength(), integerValue(TIFFTAG_ROWSPERSTRIP).value_or(0), separate, samples);
}

// Must pass before strip numbers from this layout are used: beyond the end of its list,
// integerValue would answer with the offset of strip 0.
void StripLayout::requireStrips(std::uint64_t available, std::uint64_t directory) const
{
  if (available < strips())
    fail(fmt::format("The directory at offset {} has {} strips, {} are needed", directory, available, strips()));
}

// Returns -1 without the tag, else the code of the single extra sample: 0 unspecified, 1
// associated alpha, 2 unassociated alpha. Several extra samples throw.
std::int32_t ZTiffIfd::extraSamples() const
{
  const KelpMetaTag* t = findTag(TIFFTAG_EXTRASAMPLES);
  if (!t)
    return -1;
  if (t->m_count >= 2)
    throw ZException("Tiff with multiple TIFFTAG_EXTRASAMPLES is not supported.");
  return static_cast<std::int32_t>(StructureReader::integerAt(*t, 0).value_or(0));
}

VoxelFormat ZTiffIfd::sampleFormat(std::uint64_t index) const
{
  return voxelFormatOfSampleFormat(integerValue(TIFFTAG_SAMPLEFORMAT, index).value_or(1));
}

std::uint32_t ZTiffIfd::subfileType() const
{
  return static_cast<std::uint32_t>(integerValue(TIFFTAG_SUBFILETYPE).value_or(0));
}

std::vector<KelpMetaTag> ZTiffIfd::metaTags() const
{
  // The descriptive tags worth showing to a user, such as description, camera, software and date;
  // layout tags are left out because they describe the storage and not the picture.
  static constexpr std::uint32_t kKept[] = {270, 271, 272, 274, 305, 306, 315, 33432};
  std::vector<KelpMetaTag> result;
  for (const KelpMetaTag& t : tags)
    if (std::find(std::begin(kKept), std::end(kKept), static_cast<std::uint32_t>(t.m_tag)) != std::end(kKept))
      result.push_back(t);
  // Exif and GPS tags are appended whole, from the first directory of each list.
  for (const std::vector<ZTiffIfd>* children : {&exifIfds, &gpsIfds})
    if (!children->empty())
      result.insert(result.end(), children->front().tags.begin(), children->front().tags.end());
  return result;
}

// ---- libtiff handles and their handlers ----

namespace detail {

// Turns an error stored by the handler into an exception and leaves the state ready for the next
// call. The handler cannot throw itself, because the exception would have to pass through
// libtiff's C code.
void TiffHandlerState::throwIfFailed(bool withSystemError)
{
  if (!failed)
    return;
  // The flag, the saved errno and the message are cleared before the throw; left set, they would
  // make the next successful call look failed.
  failed = false;
  errno = withSystemError ? std::exchange(systemError, 0) : 0;
  throw ZException(std::exchange(message, {}), withSystemError);
}

// Called by libtiff at the moment of an error. Returning 1 marks it as handled and keeps libtiff
// from also calling its global handler; without a state, 0 lets that handler run.
int tiffErrorHandler(TIFF*, void* userData, const char*, const char* format, va_list args)
{
  auto* state = static_cast<TiffHandlerState*>(userData);
  if (!state)
    return 0;
  // Saved first, since the formatting calls below may change errno.
  const int systemError = errno;
  char buffer[512];
  const int prefix = std::snprintf(buffer, sizeof buffer, "libtiff: ");
  std::vsnprintf(buffer + prefix, sizeof buffer - static_cast<std::size_t>(prefix), format, args);
  // With colour maps switched off, faults in them do not concern the caller and are swallowed. The
  // test is on the message text, as libtiff passes no error code.
  if (state->ignoreColormap && std::strstr(buffer, "Colormap"))
    return 1;
  // The first error of a call is kept; later ones are often just its consequences.
  if (!state->failed) {
    state->systemError = systemError;
    try {
      state->message = buffer;
      state->failed = true;
    } catch (...) {
      state->failed = true;  // out of memory: the message stays empty but the failure is kept
    }
  }
  return 1;
}

int tiffWarningHandler(TIFF*, void*, const char*, const char*, va_list)
{
  return 1;  // libtiff warnings are dropped
}

// The handlers are installed through the open options, so that errors during the opening itself
// already reach `state`. The state must outlive the returned handle. A null result is left to the
// caller to check.
TIFF* openTiffFile(const QString& file, const char* mode, TiffHandlerState* state)
{
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options)
    throw ZException("Can not allocate libtiff open options");
  TIFFOpenOptionsSetErrorHandlerExtR(options, &tiffErrorHandler, state);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &tiffWarningHandler, state);
  TIFF* tif = TIFFOpenExt(QFile::encodeName(file).constData(), mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

// The buffers hold voxels * channels elements each, must not overlap, and have to be aligned for
// the element size. Sizes other than 1, 2, 4 and 8 bytes throw.
void deinterleaveSamples(const std::uint8_t* interleaved, std::uint8_t* planes, std::uint64_t voxels,
                         std::uint64_t channels, std::uint64_t bytesPerVoxel)
{
  withElementOfSize(bytesPerVoxel, [&](auto e) { deinterleaveAs<decltype(e)>(interleaved, planes, voxels, channels); });
}

void interleaveSamples(const std::uint8_t* planes, std::uint8_t* interleaved, std::uint64_t voxels,
                       std::uint64_t channels, std::uint64_t bytesPerVoxel)
{
  withElementOfSize(bytesPerVoxel, [&](auto e) { interleaveAs<decltype(e)>(planes, interleaved, voxels, channels); });
}

}  // namespace detail

// What the stream callbacks need to know. libtiff holds a plain pointer to this object, so it has
// to live until the handle is closed; the stream is not owned.
struct ZTiff::StreamClient
{
  std::istream* in = nullptr;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};

namespace {

tmsize_t streamRead(thandle_t handle, void* buffer, tmsize_t size)
{
  auto* client = static_cast<ZTiff::StreamClient*>(static_cast<void*>(handle));
  try {
    client->in->read(static_cast<char*>(buffer), size);
    const std::streamsize n = client->in->gcount();
    // Reading at the end sets the failure flags; cleared, they do not spoil the next call. libtiff
    // learns of the short read from the returned count.
    client->in->clear();
    return static_cast<tmsize_t>(n);
  } catch (...) {
    return -1;
  }
}

// Positions seen by libtiff start at 0 where the TIFF data begins, so the base is taken off a
// position that comes from the stream and added to one that goes to it.
toff_t streamSeek(thandle_t handle, toff_t offset, int whence)
{
  auto* client = static_cast<ZTiff::StreamClient*>(static_cast<void*>(handle));
  try {
    std::uint64_t target = offset;
    if (whence == SEEK_CUR) {
      const std::streamoff now = client->in->tellg();
      if (now < 0)
        return static_cast<toff_t>(-1);
      // A negative distance arrives as a huge unsigned number, and the modular addition still
      // gives the right position: 100 plus (2^64 - 10) is 90.
      target = static_cast<std::uint64_t>(now) - client->base + offset;
    } else if (whence == SEEK_END) {
      target = client->size + offset;
    }
    // Checks that base + target fits the signed stream offset before the two are added.
    if (target > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()) - client->base)
      return static_cast<toff_t>(-1);
    client->in->clear();
    client->in->seekg(static_cast<std::streamoff>(client->base + target));
    if (!*client->in) {
      client->in->clear();
      return static_cast<toff_t>(-1);
    }
    return target;
  } catch (...) {
    return static_cast<toff_t>(-1);
  }
}

toff_t streamSize(thandle_t handle)
{
  return static_cast<ZTiff::StreamClient*>(static_cast<void*>(handle))->size;
}

}  // namespace

// ---- ZTiff ----

namespace {

// One shared empty structure stands for "nothing open", so m_structure can be read without a null
// test.
const std::shared_ptr<const ZTiff::Structure>& emptyStructure()
{
  static const std::shared_ptr<const ZTiff::Structure> empty = std::make_shared<const ZTiff::Structure>();
  return empty;
}

// Estimates the memory of a directory and, by recursion, of its children; Structure::bytes adds
// these up, and open gives the sum to the file structure cache.
std::uint64_t ifdBytes(const ZTiffIfd& ifd)
{
  std::uint64_t bytes = sizeof(ZTiffIfd);
  for (const KelpMetaTag& tag : ifd.tags)
    bytes += sizeof(KelpMetaTag) + tag.m_name.capacity() + tag.m_data.size();
  for (const auto* list : {&ifd.subIfds, &ifd.exifIfds, &ifd.gpsIfds, &ifd.interopIfds})
    for (const ZTiffIfd& child : *list)
      bytes += ifdBytes(child);
  return bytes;
}

}  // namespace

std::uint64_t ZTiff::Structure::bytes() const
{
  std::uint64_t total = sizeof(Structure);
  for (const ZTiffIfd& ifd : ifds)
    total += ifdBytes(ifd);
  return total;
}

ZTiff::ZTiff()
  : m_closeProc(&TIFFClose)
  , m_state(std::make_unique<detail::TiffHandlerState>())
  , m_structure(emptyStructure())
{
}

// The body runs before the members are destroyed, so the error state and the stream client that
// libtiff may still call into are alive while the handle closes.
ZTiff::~ZTiff()
{
  if (m_tif)
    m_closeProc(m_tif);
}

// The handle is closed before its stream client is released, because libtiff holds a pointer to
// the client. The remembered directory goes too: an offset of the old file would make selectOffset
// skip the selection in the next one.
void ZTiff::close()
{
  if (m_tif)
    m_closeProc(m_tif);
  m_tif = nullptr;
  m_client.reset();
  m_selectedOffset.reset();
  m_structure = emptyStructure();
  m_fileBytes = 0;
  *m_state = detail::TiffHandlerState{};
}

// Runs `f` and adds the file name to the message of an exception that leaves it, so the checks
// inside need not know the name. It passes on what `f` returns.
template <class F>
auto ZTiff::withFileName(F&& f) const
{
  return rethrowWrapped(
    f, [&](const char* message) { return fmt::format("{} in '{}'", message, m_fileName.toStdString()); });
}

void ZTiff::checkLibtiff()
{
  m_state->throwIfFailed();
}

// Parses the header at the current position and walks the chain, then publishes a new structure.
// With keepEveryDirectory false, chain directories without an ImageWidth are dropped. The stream
// is left wherever the last read ended, so a caller that needs the start has to remember it.
void ZTiff::readStructure(std::istream& in, bool keepEveryDirectory)
{
  const std::streamoff base = in.tellg();
  if (base < 0)
    fail("Read tiff tags failed");
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.clear();
  in.seekg(base);
  if (end < base)
    fail("Read tiff tags failed");
  const auto size = static_cast<std::uint64_t>(end - base);
  m_fileBytes = size;

  std::uint8_t head[4];
  readExactly(in, head, 4);
  // The first two bytes name the byte order: II and the EP of MDI files mean little-endian, MM
  // means big-endian. II and MM read the same in either order, so the order need not be known yet.
  const unsigned magic = head[0] | (unsigned{head[1]} << 8);
  if (magic == 0x4949 || magic == 0x5045)
    m_littleEndian = true;
  else if (magic == 0x4D4D)
    m_littleEndian = false;
  else
    fail(fmt::format("Not a TIFF or MDI file, bad magic number {:#x}", magic));
  // Needed for the header, because a StructureReader can be made only once byte order, size and
  // TIFF variant are known.
  auto number = [&](const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
      v = (v << 8) | p[m_littleEndian ? width - 1 - i : i];
    return v;
  };
  const std::uint64_t version = number(head + 2, 2);
  std::uint64_t first = 0;
  bool bigTiff = false;
  // Version 42 is classic TIFF with a 4-byte first offset, 43 is BigTIFF with an 8-byte one.
  if (version == 42) {
    std::uint8_t b[4];
    readExactly(in, b, 4);
    first = number(b, 4);
  } else if (version == 43) {
    std::uint8_t b[12];
    readExactly(in, b, 12);  // offset size and a reserved field, ignored, then the first offset
    first = number(b + 4, 8);
    bigTiff = true;
  } else {
    fail(fmt::format("Not a TIFF file, bad version number {}", version));
  }

  const bool swap = m_littleEndian != (std::endian::native == std::endian::little);
  StructureReader reader(in, static_cast<std::uint64_t>(base), size, bigTiff, swap);
  std::vector<ZTiffIfd> chain;
  // The offset is replaced before the directory is kept or dropped, so a dropped directory does
  // not end the walk. A chain that loops makes readIfd throw.
  for (std::uint64_t offset = first; offset != 0;) {
    ZTiffIfd ifd;
    offset = reader.readIfd(offset, ifd, 0);
    if (keepEveryDirectory || ifd.findTag(kTagImageWidth))
      chain.push_back(std::move(ifd));
  }
  // The structure is completed while it is still modifiable and then stored as a shared pointer to
  // const, since the cache may hand the same object to several readers.
  auto structure = std::make_shared<Structure>();
  structure->ifds = std::move(chain);
  structure->fileBytes = m_fileBytes;
  structure->littleEndian = m_littleEndian;
  structure->keepsColormap = keepsColormap(structure->ifds);
  m_structure = std::move(structure);
}

// Tells whether the colour maps should be applied at all. A map with equal red, green and blue in
// every entry is a grey ramp and adds nothing; one entry with a difference, in any directory of
// the chain, is enough to keep them.
bool ZTiff::keepsColormap(const std::vector<ZTiffIfd>& ifds)
{
  bool realMap = false;
  for (const ZTiffIfd& ifd : ifds) {
    const KelpMetaTag* map = ifd.findTag(TIFFTAG_COLORMAP);
    if (!map || map->m_count % 3 != 0)
      continue;
    // A map stores all reds, then all greens, then all blues. With 768 values n is 256, and entry
    // 5 has its parts at 5, 261 and 517.
    const std::uint64_t n = map->m_count / 3;
    for (std::uint64_t i = 0; i < n && !realMap; ++i) {
      const auto r = StructureReader::integerAt(*map, i), g = StructureReader::integerAt(*map, n + i),
                 b = StructureReader::integerAt(*map, 2 * n + i);
      realMap = r != g || g != b;
    }
    if (realMap)
      break;
  }
  const std::string description = ifds.empty() ? std::string() : ifds.front().imageDescription();
  // A first description that starts with "ImageJ=" and names "images=" switches the map off, and
  // the samples are then read as stored.
  const bool imageJ =
    description.size() > 6 && description.starts_with("ImageJ=") && description.find("images=") != std::string::npos;
  return realMap && !imageJ;
}

// Opens libtiff on m_fileName. When a colour map is at fault, the handle is opened a second time
// with maps switched off, so the image is still readable as plain samples.
void ZTiff::openHandle()
{
  *m_state = detail::TiffHandlerState{};
  m_state->ignoreColormap = !m_useColormap;
  m_tif = detail::openTiffFile(m_fileName, "r", m_state.get());
  if (m_state->failed && m_useColormap && m_state->message.find("Colormap") != std::string::npos) {
    // libtiff may have returned a handle in spite of the error; it is closed before the second
    // attempt replaces it.
    if (m_tif)
      m_closeProc(m_tif);
    m_tif = nullptr;
    LOG(WARNING) << "Disable colormap because of error " << m_state->message;
    m_useColormap = false;
    *m_state = detail::TiffHandlerState{};
    m_state->ignoreColormap = true;
    m_tif = detail::openTiffFile(m_fileName, "r", m_state.get());
  }
  checkOpened();
}

// `succeeded` is libtiff's own verdict on the opening or selection. An error beside a success is
// logged and cleared; an error with a failure throws.
void ZTiff::checkDirectoryRead(bool succeeded)
{
  if (!m_state->failed)
    return;
  // libtiff reads on past faults of single tags (a bad Orientation value, say) and reports them
  // as errors; the directories parsed here decide the layout, so such faults are only logged.
  // Colour-map faults in colour-map mode and failed reads stay errors.
  const bool colormap = m_useColormap && m_state->message.find("Colormap") != std::string::npos;
  if (succeeded && !colormap) {
    LOG(WARNING) << m_state->message << " in '" << m_fileName.toStdString() << "'";
    *m_state = detail::TiffHandlerState{};
    m_state->ignoreColormap = !m_useColormap;
    return;
  }
  checkLibtiff();
}

void ZTiff::checkOpened()
{
  // A throw must not leave a half-opened handle behind: m_tif is closed and set to null before the
  // exception goes on.
  try {
    checkDirectoryRead(m_tif != nullptr);
  } catch (const ZException&) {
    if (m_tif)
      m_closeProc(std::exchange(m_tif, nullptr));
    throw;
  }
  if (!m_tif)
    fail("Libtiff can not open Tiff file");
}

// Order matters: the structure comes first, because it decides about colour maps, and openHandle
// hands that decision to the error handler.
void ZTiff::open(const QString& file)
{
  close();
  m_fileName = file;
  withFileName([&] {
    // The directories of an unchanged file come from the cache; only the libtiff handle is new.
    m_structure = cachedFileStructure<Structure>(
      file, "tiff",
      [&] {
        std::ifstream in = openFileForReading(file, std::ios::binary);
        readStructure(in, false);
        return m_structure;
      },
      [](const Structure& s) { return s.bytes(); });
    // Copied from the structure because readStructure, which also sets these members, does not run
    // when the cache already has the file.
    m_fileBytes = m_structure->fileBytes;
    m_littleEndian = m_structure->littleEndian;
    m_useColormap = m_useColormap && m_structure->keepsColormap;
    openHandle();
  });
}

// Opens a second libtiff handle on the same file without parsing it again. The new object keeps an
// empty structure, so callers pass it directories taken from the other one and read them by
// offset, not by index.
void ZTiff::openSibling(const ZTiff& other)
{
  VORN_CHECK(other.openedOnFile(), "a sibling handle needs a handle opened on a file");
  close();
  m_fileName = other.m_fileName;
  m_fileBytes = other.m_fileBytes;
  m_littleEndian = other.m_littleEndian;
  m_useColormap = other.m_useColormap;
  withFileName([&] { openHandle(); });
}

// Reads from a stream, beginning at its current position. With tagsOnly every chain directory is
// kept and no libtiff handle is opened, so the tags can be looked at but not decoded. Otherwise
// the stream must outlive this object's use of it.
void ZTiff::open(std::istream& stream, bool tagsOnly)
{
  close();
  m_fileName = QStringLiteral("<stream>");
  withFileName([&] {
    // Taken before readStructure moves the stream; it becomes the zero point of libtiff's
    // positions.
    const std::streamoff base = stream.tellg();
    readStructure(stream, tagsOnly);
    if (tagsOnly)
      return;
    if (!stream)
      fail("Read tiff tags failed");
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(base);
    m_client = std::make_unique<StreamClient>();
    m_client->in = &stream;
    m_client->base = static_cast<std::uint64_t>(base);
    m_client->size = static_cast<std::uint64_t>(end - base);

    *m_state = detail::TiffHandlerState{};
    m_state->ignoreColormap = !m_useColormap;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
      fail("Can not allocate libtiff open options");
    TIFFOpenOptionsSetErrorHandlerExtR(options, &detail::tiffErrorHandler, m_state.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, &detail::tiffWarningHandler, m_state.get());
    // The "m" in the mode turns memory mapping off, in line with streamMap. Errors of the opening
    // reach m_state through the options.
    m_tif = TIFFClientOpenExt("<stream>", "rm", static_cast<thandle_t>(static_cast<void*>(m_client.get())), &streamRead,
                              &streamWrite, &streamSeek, &streamClose, &streamSize, &streamMap, &streamUnmap, options);
    TIFFOpenOptionsFree(options);
    checkOpened();
  });
}

// Fills `info` with the plane that decoding this directory produces. A caller allocates from it,
// and the decoder later insists on the same values, so a change of the rules here has to match
// currentDecoding.
void ZTiff::ifdInfo(const ZTiffIfd& ifd, KelpInfo& info) const
{
  withFileName([&] {
    const std::uint16_t orientation = ifd.orientation();
    const std::uint64_t photometric = ifd.photometric();
    // Photometric codes above 2 (RGB), such as 3 for a palette, go through libtiff's RGBA
    // conversion when colour maps are in use. Otherwise the samples are delivered as stored.
    const bool rgba = photometric > 2 && m_useColormap;
    const std::uint64_t samples = ifd.integerValue(TIFFTAG_SAMPLESPERPIXEL).value_or(1);
    const std::uint16_t bits = ifd.bitsPerSample(0);
    std::uint64_t validBits = 8;
    VoxelFormat format = VoxelFormat::Unsigned;
    if (!rgba) {
      // The planes of one image share a voxel type, so mixed depths are refused. A difference in
      // the significant bits alone is harmless and falls back to the full depth.
      for (std::uint64_t i = 1; i < samples; ++i)
        if (ifd.bitsPerSample(i) != bits)
          fail("Different bits per sample is not supported.");
      const std::uint16_t significant = ifd.significantBits(0);
      bool differs = false;
      for (std::uint64_t i = 1; i < samples; ++i)
        if (ifd.significantBits(i) != significant) {
          LOG(WARNING) << "Different bits per sample from MaxSampleValue is not supported.";
          differs = true;
        }
      validBits = differs ? bits : significant;
      format = ifd.sampleFormat(0);
      for (std::uint64_t i = 1; i < samples; ++i)
        if (ifd.sampleFormat(i) != format)
          fail("Different sample format is not supported.");
    }
    const std::uint64_t compression = ifd.integerValue(TIFFTAG_COMPRESSION).value_or(COMPRESSION_NONE);
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
      fail("JPEG compressed YCbCr tiff is not supported");
    const PlaneLayout layout =
      planeLayout(ifd.imageWidth(), ifd.imageLength(), orientation, rgba, samples, bits, format);
    // Runs before `info` is filled, so that a small file declaring a huge plane is refused before
    // a caller allocates memory for it.
    checkStoredBytes(ifd, samples, bits, compression);
    info.width = layout.width;
    info.height = layout.height;
    info.numChannels = layout.channels;
    info.bytesPerVoxel = layout.bytesPerVoxel;
    info.voxelFormat = layout.format;
    info.validBitCount = validBits;
    // The RGBA conversion delivers alpha as its fourth channel. For stored samples, an
    // ExtraSamples tag of whatever code marks the last channel as alpha.
    info.lastChannelIsAlphaChannel = rgba || ifd.extraSamples() != -1;
    info.depth = 1;
    info.numTimes = 1;
    info.updateDefaults();
  });
}

// Compares the bytes the strips or tiles really occupy, times the best ratio of the codec, with
// the size of the plane. For 1000 x 1000 voxels of 16 bits, 2,000,000 bytes are needed
// uncompressed; with deflate 1938 stored bytes may be enough (1938 * 1032 = 2,000,016), while 1937
// are refused.
void ZTiff::checkStoredBytes(const ZTiffIfd& ifd, std::uint64_t samples, std::uint64_t bits,
                             std::uint64_t compression) const
{
  if (m_fileBytes == 0)
    return;  // structure read from a stream of unknown size
  const std::uint64_t width = ifd.imageWidth();
  const std::uint64_t height = ifd.imageLength();
  const bool separate =
    samples > 1 && ifd.integerValue(TIFFTAG_PLANARCONFIG).value_or(PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
  std::uint64_t pieces = 0;
  std::uint64_t pieceWidth = width, pieceRows = height;  // one piece's extent
  std::uint32_t countTag = TIFFTAG_STRIPBYTECOUNTS, offsetTag = TIFFTAG_STRIPOFFSETS;
  if (ifd.isTiled()) {
    pieceWidth = ifd.integerValue(TIFFTAG_TILEWIDTH).value_or(0);
    pieceRows = ifd.integerValue(TIFFTAG_TILELENGTH).value_or(0);
    if (pieceWidth == 0 || pieceRows == 0)
      return;  // the decoder refuses such tiles
    // Counts tiles with both divisions rounded up: 1000 x 600 in tiles of 256 x 256 gives 4 * 3 =
    // 12, and three separate samples make it 36.
    pieces = ((width + pieceWidth - 1) / pieceWidth) * ((height + pieceRows - 1) / pieceRows);
    countTag = TIFFTAG_TILEBYTECOUNTS;
    offsetTag = TIFFTAG_TILEOFFSETS;
    if (separate)
      pieces *= samples;
  } else {
    const StripLayout strips = ifd.stripLayout();
    pieceRows = strips.rowsPerStrip;
    pieces = strips.strips();
  }
  const KelpMetaTag* counts = ifd.findTag(countTag);
  const KelpMetaTag* offsets = ifd.findTag(offsetTag);
  if (!offsets)
    return;  // libtiff refuses a directory without them
  // The bytes the pieces really have: each count cut at the end of the file. Without counts
  // (libtiff then estimates them), all bytes from the first piece to the end of the file.
  unsigned __int128 stored = 0;
  const std::uint64_t n = std::min(pieces, std::uint64_t(offsets->m_count));
  std::uint64_t first = m_fileBytes;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t offset = ifd.integerValue(offsetTag, i).value_or(m_fileBytes);
    first = std::min(first, offset);
    // integerValue answers an index beyond the list with the first count, so a short list is
    // tested for here and its missing pieces count as 0 bytes.
    const std::uint64_t count = counts && i < counts->m_count ? ifd.integerValue(countTag, i).value_or(0) : 0;
    if (counts && offset < m_fileBytes)
      stored += std::min(count, m_fileBytes - offset);
  }
  if (!counts)
    stored = m_fileBytes - first;
  // A lower bound for depths below a byte, since the padding of each row is not counted: 3 rows of
  // 10 bits give 30 / 8 = 3 bytes, though 6 are stored.
  const unsigned __int128 planeBytes = static_cast<unsigned __int128>(width) * height * samples * bits / 8;
  const std::uint64_t pieceSamples = separate ? 1 : samples;
  const unsigned __int128 rowBytes = (static_cast<unsigned __int128>(pieceWidth) * pieceSamples * bits + 7) / 8;
  const unsigned __int128 pieceBytes = rowBytes * pieceRows;
  // The limit leaves room for the factor of 8 that largestExpansion puts on the row size.
  constexpr unsigned __int128 kLargest = std::numeric_limits<std::uint64_t>::max() >> 8;
  const std::uint64_t expansion =
    largestExpansion(compression, static_cast<std::uint64_t>(std::min(pieceBytes, kLargest)),
                     static_cast<std::uint64_t>(std::min(rowBytes, kLargest)));
  // A codec libtiff cannot decode: libtiff refuses its data when it is read, after the caller has
  // allocated the plane the infos declare, so that plane must not exceed what the file stores.
  if (expansion == 0 && stored < planeBytes)
    fail(fmt::format("The directory at offset {} stores {} bytes of image data in compression {}, which libtiff "
                     "cannot decode, for a plane of {} x {} with {} samples of {} bits",
                     ifd.offset, static_cast<std::uint64_t>(stored), compression, width, height, samples, bits));
  if (expansion != 0 && stored * expansion < planeBytes)
    fail(fmt::format("The directory at offset {} stores {} bytes of image data, too few for a plane of {} x {} with "
                     "{} samples of {} bits (compression {})",
                     ifd.offset, static_cast<std::uint64_t>(stored), width, height, samples, bits, compression));
}

// Makes the directory at `offset` libtiff's current one; `failure` is the message for a refusal
// that libtiff did not explain itself.
void ZTiff::selectOffset(std::uint64_t offset, const std::string& failure)
{
  VORN_CHECK(m_tif, "no libtiff handle is open");
  // The directory selected last stays selected: reading it again (its strip or tile tables with it)
  // would cost every part of a window decoded on this handle.
  if (m_selectedOffset == offset)
    return;
  // Forgotten until the new selection has succeeded. After a failure the handle may be on neither
  // directory, and the next call then selects again.
  m_selectedOffset.reset();
  const int ok = TIFFSetSubDirectory(m_tif, offset);
  checkDirectoryRead(ok != 0);
  if (!ok)
    fail(failure);
  m_selectedOffset = offset;
}

// Indexes the directories kept at opening, so dropped chain entries do not count.
void ZTiff::readIfdImage(std::size_t index, Kelp& img)
{
  if (index >= ifds().size())
    withFileName([&] { fail(fmt::format("Can not read ifd of index {}", index)); });
  readIfdImageAtOffset(ifds()[index], img);
}

// The image must already have the shape ifdInfo gives for this directory. Children and directories
// of a sibling work as well, since the offset is all that libtiff needs.
void ZTiff::readIfdImageAtOffset(const ZTiffIfd& ifd, Kelp& img)
{
  withFileName([&] {
    const std::int32_t extra = ifd.extraSamples();
    selectOffset(ifd.offset, fmt::format("Can not read ifd at offset {}", ifd.offset));
    // Only associated alpha is premultiplied: an unspecified extra sample (0) is data of its own,
    // as in the many-channel files of microscopes, and dividing by it would corrupt the colours.
    decode(img, extra == 1);
  });
}

// The window is passed to the decoder through m_window and cleared on both ways out; left behind,
// it would make the next full read skip strips or tiles. The image still has the size of the whole
// plane.
void ZTiff::readIfdWindowAtOffset(const ZTiffIfd& ifd, Kelp& img, const Window& window)
{
  m_window = window;
  try {
    readIfdImageAtOffset(ifd, img);
  } catch (...) {
    m_window.reset();
    throw;
  }
  m_window.reset();
}

// True when the half-open rectangle has no voxel in common with the window; without a window it is
// false. Rectangles that merely touch are outside: a strip of rows 0 to 100 is skipped for a
// window that begins at row 100.
bool ZTiff::outsideWindow(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) const
{
  return m_window && (x1 <= m_window->x0 || x0 >= m_window->x1 || y1 <= m_window->y0 || y0 >= m_window->y1);
}

// Bit 0 of the subfile type marks a reduced-resolution image, and other directories give an empty
// result. A thumbnail is optional, so a failure to read one is logged and does not fail the whole
// file.
Kelp ZTiff::readMetaImage(const ZTiffIfd& ifd)
{
  if ((ifd.subfileType() & 1) == 0)
    return {};
  try {
    KelpInfo info;
    ifdInfo(ifd, info);
    Kelp img(info);
    readIfdImageAtOffset(ifd, img);
    return img;
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    LOG(WARNING) << "read thumbnail from tif ifd failed: " << e.what();
    return {};
  }
}

// Decodes the directory the handle is on at present, without selecting one; right after opening a
// file that is the first.
void ZTiff::readImage(Kelp& img, bool unpremultiply)
{
  withFileName([&] { decode(img, unpremultiply); });
}

// The tags of libtiff's current directory that steer the decoding, gathered once by
// currentDecoding for both the whole-plane and the window path.
struct ZTiff::Decoding
{
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 1, orientation = 1;
  bool rgba = false;
  bool invert = false;
  bool separate = false;  // one sample per strip or tile
  PlaneLayout layout;
};

namespace {

// Refuses a plane that is not the one the directory at `offset` decodes to (`layout`), before a
// byte of it is written.
void checkDecodedPlane(const KelpInfo& info, std::uint64_t buffers, const PlaneLayout& layout, bool emptyDirectory,
                       std::uint64_t offset, std::uint64_t bits, std::uint64_t sampleFormat)
{
  if (emptyDirectory || info.width != layout.width || info.height != layout.height ||
      info.numChannels != layout.channels || info.bytesPerVoxel != layout.bytesPerVoxel ||
      info.voxelFormat != layout.format || info.depth != 1 || info.numTimes != 1 || buffers < 1)
    fail(fmt::format("The plane <{}> does not match the directory at offset {}: {} x {}, {} samples of {} bits, "
                     "sample format {}",
                     info, offset, layout.width, layout.height, layout.channels, bits, sampleFormat));
}

}  // namespace

// Reads the tags from libtiff and not from a parsed directory, because readImage has none. Every
// check happens here, before the target is written to, and the extents stay 0 when their tags are
// missing, which checkDecodedPlane refuses.
ZTiff::Decoding ZTiff::currentDecoding(const KelpInfo& info, std::uint64_t buffers)
{
  VORN_CHECK(m_tif, "no libtiff handle is open");
  TIFF* tif = m_tif;
  Decoding d;
  std::uint16_t sampleFormat = 1, planar = 1, photometric = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &d.orientation);
  const bool hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  checkLibtiff();
  if (!hasPhotometric)
    fail("photometric is required field");
  if (sampleFormat == 5 || sampleFormat == 6)
    fail("tiff with complex sample is not supported");
  if (sampleFormat < 1 || sampleFormat > 6)
    fail(fmt::format("invalid sample format {}", sampleFormat));
  d.orientation = effectiveOrientation(d.orientation);
  d.rgba = photometric > 2 && m_useColormap;
  // Inverting means taking the complement of each byte, which is right for unsigned samples but
  // would not mirror signed or floating-point ones.
  if (photometric == PHOTOMETRIC_MINISWHITE && (sampleFormat == 2 || sampleFormat == 3))
    fail("Don't support PHOTOMETRIC_MINISWHITE for signed or double image.");
  d.invert = photometric == PHOTOMETRIC_MINISWHITE;
  // A single sample needs no de-interleaving, so it takes the path of separate planes whatever the
  // planar tag says.
  d.separate = planar == PLANARCONFIG_SEPARATE || d.samples == 1;

  d.layout =
    planeLayout(d.width, d.height, d.orientation, d.rgba, d.samples, d.bits, voxelFormatOfSampleFormat(sampleFormat));
  checkDecodedPlane(info, buffers, d.layout, d.width == 0 || d.height == 0 || d.samples == 0, TIFFCurrentDirOffset(tif),
                    d.bits, sampleFormat);
  // readStrip and readTile take the depth from this member, so this method has to run before
  // either of them.
  m_bitsPerSample = d.bits;
  return d;
}

// Fills the first buffer of `img`, one plane per channel. Samples are brought to stored order
// first; alpha division and reorientation follow on the finished planes.
void ZTiff::decode(Kelp& img, bool unpremultiply)
{
  const Decoding d = currentDecoding(img.info(), img.numBuffers());
  TIFF* tif = m_tif;
  const std::uint32_t width = d.width, height = d.height;
  const std::uint16_t samples = d.samples, orientation = d.orientation;
  const bool rgba = d.rgba, invert = d.invert;
  const PlaneLayout& layout = d.layout;
  const std::uint64_t voxels = std::uint64_t{width} * height;
  std::uint8_t* out = img.data(0);
  if (orientation != 1 || rgba)
    m_window.reset();  // stored and displayed positions differ: the whole plane

  if (rgba) {
    std::vector<std::uint32_t> raster(voxels);
    // Asking for the orientation the directory itself has makes libtiff leave the rows and columns
    // as stored; the common step at the end then turns the plane for both paths.
    const int ok = TIFFReadRGBAImageOriented(tif, width, height, raster.data(), orientation, 0);
    checkLibtiff();
    if (!ok)
      fail("Read tiff as rgba failed");
    // The raster packs red in the lowest byte. In little-endian memory the bytes therefore lie as
    // R, G, B, A and can be split directly; other machines take them out by shifting.
    if constexpr (std::endian::native == std::endian::little) {
      detail::deinterleaveSamples(reinterpret_cast<const std::uint8_t*>(raster.data()), out, voxels, 4, 1);
    } else {
      for (std::uint64_t i = 0; i < voxels; ++i)
        for (unsigned c = 0; c < 4; ++c)
          out[c * voxels + i] = static_cast<std::uint8_t>(raster[i] >> (8 * c));
    }
  } else {
    const bool separate = d.separate;
    if (TIFFIsTiled(tif))
      decodeTiles(out, width, height, samples, separate, layout.bytesPerVoxel, invert);
    else
      decodeStrips(out, width, height, samples, separate, layout.bytesPerVoxel, invert);
  }

  // Works voxel by voxel, so it does not matter that the planes are still in stored order here.
  if (unpremultiply)
    img.unpremultiplyAlpha();
  // One channel at a time is copied out and written back turned, so a single extra plane of memory
  // is enough for any number of channels. No step is needed for orientation 1.
  if (orientation != 1) {
    withElementOfSize(layout.bytesPerVoxel, [&](auto e) {
      using E = decltype(e);
      std::vector<E> stored(voxels);
      for (std::uint64_t c = 0; c < layout.channels; ++c) {
        E* plane = reinterpret_cast<E*>(out) + c * voxels;
        std::copy(plane, plane + voxels, stored.begin());
        reorientPlane(plane, stored.data(), width, height, orientation);
      }
    });
  }
}

namespace {

// Copies the part [x0, x1) x [y0, y1) (plane positions) of a decoded strip or tile whose first
// voxel lies at column px and row py into the window's target: `n` interleaved samples per voxel
// in the piece, going to the target's samples first .. first + n - 1.
void copyPieceToWindow(const std::uint8_t* piece, std::uint64_t pieceRowBytes, std::uint64_t px, std::uint64_t py,
                       std::uint64_t n, std::uint64_t first, std::uint64_t bytesPerVoxel, const ZTiff::Window& window,
                       const ZTiff::WindowTarget& target, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1,
                       std::uint64_t y1)
{
  // The caller clips the rectangle to both the piece and the window, so none of the subtractions
  // below can go negative.
  const std::uint64_t columns = x1 - x0;
  for (std::uint64_t y = y0; y < y1; ++y) {
    const std::uint8_t* src = piece + (y - py) * pieceRowBytes + (x0 - px) * n * bytesPerVoxel;
    // Target rows are counted from the window's corner and not from the plane's, and the row
    // stride may be larger than a row.
    const std::uint64_t at = (y - window.y0) * target.rowStride + (x0 - window.x0) * bytesPerVoxel;
    if (n == 1) {
      std::memcpy(target.channels[first] + at, src, columns * bytesPerVoxel);
      continue;
    }
    if (bytesPerVoxel == 1) {
      std::uint8_t* planes[64];
      // The pointer table is fixed at 64 entries; pieces with more samples per voxel fall through
      // to the general loop.
      if (n <= 64) {
        for (std::uint64_t s = 0; s < n; ++s)
          planes[s] = target.channels[first + s] + at;
        deinterleaveBytes(src, n, 0, n, planes, columns);
        continue;
      }
    }
    withElementOfSize(bytesPerVoxel, [&](auto e) {
      using E = decltype(e);
      for (std::uint64_t s = 0; s < n; ++s) {
        std::uint8_t* dst = target.channels[first + s] + at;
        for (std::uint64_t x = 0; x < columns; ++x) {
          // The value goes through a local variable with memcpy because neither pointer is known
          // to be aligned for E.
          E v;
          std::memcpy(&v, src + (x * n + s) * sizeof(E), sizeof(E));
          std::memcpy(dst + x * sizeof(E), &v, sizeof(E));
        }
      }
    });
  }
}

}  // namespace

// True when stored and displayed positions agree and no RGBA conversion is involved, so a part of
// the plane can be found from its strips or tiles alone. decodeWindowAtOffset relies on this.
bool ZTiff::decodesByWindow(const ZTiffIfd& ifd) const
{
  return ifd.orientation() == 1 && !(ifd.photometric() > 2 && m_useColormap);
}

// Tells whether the file's bytes are the samples, up to byte order and inversion, so that libtiff
// can be left out. A false result means that the libtiff path is taken, and that path also words
// the errors for unsupported formats.
bool ZTiff::readsRawStrips(const ZTiffIfd& ifd) const
{
  if (!openedOnFile() || ifd.isTiled() || !decodesByWindow(ifd) || ifd.photometric() == PHOTOMETRIC_YCBCR ||
      ifd.integerValue(TIFFTAG_COMPRESSION).value_or(COMPRESSION_NONE) != COMPRESSION_NONE ||
      ifd.integerValue(TIFFTAG_FILLORDER).value_or(FILLORDER_MSB2LSB) != FILLORDER_MSB2LSB ||
      !ifd.findTag(TIFFTAG_STRIPOFFSETS) || !ifd.findTag(TIFFTAG_STRIPBYTECOUNTS))
    return false;
  const std::uint64_t planar = ifd.integerValue(TIFFTAG_PLANARCONFIG).value_or(PLANARCONFIG_CONTIG);
  const std::uint64_t samples = ifd.integerValue(TIFFTAG_SAMPLESPERPIXEL).value_or(1);
  const std::uint16_t bits = ifd.bitsPerSample(0);
  const std::uint64_t format = ifd.integerValue(TIFFTAG_SAMPLEFORMAT).value_or(SAMPLEFORMAT_UINT);
  // 24-bit samples and depths below a byte are left to libtiff. So is white-is-zero with signed or
  // floating-point samples, which currentDecoding refuses with a message of its own.
  if ((planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) || samples == 0 ||
      (bits != 8 && bits != 16 && bits != 32 && bits != 64) || format < SAMPLEFORMAT_UINT ||
      format > SAMPLEFORMAT_VOID ||
      (ifd.photometric() == PHOTOMETRIC_MINISWHITE && (format == SAMPLEFORMAT_INT || format == SAMPLEFORMAT_IEEEFP)))
    return false;
  for (std::uint64_t i = 1; i < samples; ++i)
    if (ifd.bitsPerSample(i) != bits || ifd.integerValue(TIFFTAG_SAMPLEFORMAT, i).value_or(SAMPLEFORMAT_UINT) != format)
      return false;
  return true;
}

namespace {

// Reads exactly `bytes` bytes at `offset` of the open file, or throws.
void readFileAt(int fd, std::uint8_t* to, std::uint64_t bytes, std::uint64_t offset)
{
  // The message names the part left unread.
  if (const ZPreadResult read = preadFully(fd, to, bytes, offset); read.bytes < bytes)
    fail(fmt::format("Can not read {} bytes at offset {}", bytes - read.bytes, offset + read.bytes));
}

// The strip layout of libtiff's current directory, whose strip list must hold all its strips.
StripLayout currentStripLayout(TIFF* tif, std::uint64_t height, bool separate, std::uint64_t samples)
{
  // libtiff supplies its default for a missing tag, a very large number, which stripLayout reduces
  // to the height.
  std::uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  const StripLayout strips = stripLayout(height, rowsPerStrip, separate, samples);
  strips.requireStrips(TIFFNumberOfStrips(tif), TIFFCurrentDirOffset(tif));
  return strips;
}

// Rows of at most this many bytes are read from the file at a time when they go through a buffer.
constexpr std::uint64_t kRawReadBytes = std::uint64_t{4} << 20;
// About the bytes the page cache copies in the time of one read call: a window that skips more of
// each row is read row by row.
constexpr std::uint64_t kRawRowSkipBytes = 4096;

}  // namespace

// `scratch` lets a caller reuse one buffer over many windows; without it a local one is used and
// freed at the end.
void ZTiff::readRawStripWindow(const ZTiffIfd& ifd, const KelpInfo& plane, const Window& window,
                               const WindowTarget& target, std::vector<std::uint8_t>* scratch) const
{
  std::vector<std::uint8_t> own;
  withFileName([&] { readRawStrips(ifd, plane, window, target, scratch ? *scratch : own); });
}

// Reads the strips under the window at explicit file offsets and changes no member, so neither
// libtiff's current directory nor its position is touched; the handle lends just its file
// descriptor. The steps are: check layout and strips, read, then fix byte order and inversion in
// the target.
void ZTiff::readRawStrips(const ZTiffIfd& ifd, const KelpInfo& plane, const Window& window, const WindowTarget& target,
                          std::vector<std::uint8_t>& buffer) const
{
  VORN_CHECK(readsRawStrips(ifd), "the directory's strips are read straight from the file");
  const std::uint64_t width = ifd.imageWidth(), height = ifd.imageLength();
  const std::uint64_t samples = ifd.integerValue(TIFFTAG_SAMPLESPERPIXEL).value_or(1);
  const std::uint16_t bits = ifd.bitsPerSample(0);
  const std::uint64_t sampleFormat = ifd.integerValue(TIFFTAG_SAMPLEFORMAT).value_or(SAMPLEFORMAT_UINT);
  const PlaneLayout layout =
    planeLayout(width, height, 1, false, samples, bits, voxelFormatOfSampleFormat(sampleFormat));
  // The same test the libtiff path makes, so both paths refuse the same mismatched planes.
  checkDecodedPlane(plane, 1, layout, width == 0 || height == 0, ifd.offset, bits, sampleFormat);
  VORN_CHECK(window.x0 < window.x1 && window.y0 < window.y1 && window.x1 <= width && window.y1 <= height,
             "the window lies inside the plane");
  VORN_CHECK(target.channels.size() == samples, "one target per sample");
  const bool separate =
    samples == 1 || ifd.integerValue(TIFFTAG_PLANARCONFIG).value_or(PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
  const std::uint64_t bytesPerSample = bits / 8;
  const std::uint64_t n = separate ? 1 : samples;  // samples per voxel in a strip
  const std::uint64_t rowBytes = width * n * bytesPerSample;
  const StripLayout strips = ifd.stripLayout();
  const std::uint64_t rowsPerStrip = strips.rowsPerStrip, planes = strips.planes;
  // The shorter of the two lists counts, because a strip needs both its offset and its byte count.
  strips.requireStrips(
    std::min<std::uint64_t>(ifd.findTag(TIFFTAG_STRIPOFFSETS)->m_count, ifd.findTag(TIFFTAG_STRIPBYTECOUNTS)->m_count),
    ifd.offset);
  // Every strip under the window is checked before anything is allocated or read: its byte count
  // holds all its rows and those rows lie in the file.
  const auto [firstStrip, endStrip] = strips.stripsOfRows(window.y0, window.y1);
  std::vector<std::uint64_t> offsets;
  offsets.reserve(planes * (endStrip - firstStrip));
  for (std::uint64_t c = 0; c < planes; ++c)
    for (std::uint64_t k = firstStrip; k < endStrip; ++k) {
      // Strips of separate samples follow one another sample by sample: with 4 strips per plane,
      // strip 1 of sample 2 has number 9.
      const std::uint64_t strip = c * strips.stripsPerPlane + k;
      const std::uint64_t rows = strips.rowsOfStrip(k);
      const std::optional<std::uint64_t> offset = ifd.integerValue(TIFFTAG_STRIPOFFSETS, strip);
      const std::optional<std::uint64_t> count = ifd.integerValue(TIFFTAG_STRIPBYTECOUNTS, strip);
      if (!offset || !count)
        fail(fmt::format("The directory at offset {} has no integer offset and byte count of strip {}", ifd.offset,
                         strip));
      // Computed in 128 bits, as the product of rows and row bytes from the tags could exceed 64.
      const unsigned __int128 bytes = static_cast<unsigned __int128>(rows) * rowBytes;
      if (*count < bytes)
        fail(fmt::format("Strip {} of the directory at offset {} stores {} bytes, too few for its {} rows of {} bytes",
                         strip, ifd.offset, *count, rows, rowBytes));
      if (*offset > m_fileBytes || bytes > m_fileBytes - *offset)
        fail(fmt::format("Strip {} of the directory at offset {} ({} bytes at offset {}) ends beyond the end of the "
                         "file ({} bytes)",
                         strip, ifd.offset, static_cast<std::uint64_t>(bytes), *offset, m_fileBytes));
      offsets.push_back(*offset);
    }

  // Taken from the handle opened on the file, which stays the owner of the descriptor.
  const int fd = TIFFFileno(m_tif);
  const std::uint64_t columns = window.x1 - window.x0;
  // Whole rows of one sample are the target's rows as stored.
  const bool direct = n == 1 && columns == width && target.rowStride == rowBytes;
  // Where the window skips much of each row, a read per row (its window bytes only) costs less
  // than reading the skipped bytes.
  const std::uint64_t windowRowBytes = columns * n * bytesPerSample;
  // With 10,000 columns of one 16-bit sample a row has 20,000 bytes. A window of 1,000 columns
  // needs 2,000 of them and skips 18,000, so each row is read separately; at 9,000 columns just
  // 2,000 are skipped and whole rows are read.
  const bool byRow = !direct && rowBytes - windowRowBytes >= kRawRowSkipBytes;
  const std::uint64_t readRowBytes = byRow ? windowRowBytes : rowBytes;  // of a row in the buffer
  // Rows per buffer load: 4 MiB / 20,000 bytes gives 209. At least one row is read even when it is
  // larger than 4 MiB, and not more than the window has.
  const std::uint64_t pieceRows =
    std::min(std::max<std::uint64_t>(kRawReadBytes / readRowBytes, 1), window.y1 - window.y0);
  // The two ways that read straight into the target need no buffer. A buffer that is large enough
  // is left alone, so a reused one stops growing after the first windows.
  if (!direct && !(byRow && n == 1) && buffer.size() < pieceRows * readRowBytes)
    buffer.resize(pieceRows * readRowBytes);
  for (std::uint64_t c = 0; c < planes; ++c)
    for (std::uint64_t k = firstStrip; k < endStrip; ++k) {
      const std::uint64_t py = k * rowsPerStrip;
      // The rows this strip shares with the window. With 30 rows per strip and window rows 50 to
      // 80, strip 1 gives 50 to 60 and strip 2 gives 60 to 80.
      const std::uint64_t y0 = std::max(py, window.y0), y1 = std::min(py + rowsPerStrip, window.y1);
      // `offsets` holds the strips under the window and no others, so the index starts at
      // firstStrip. The second term skips the strip's rows above the window.
      const std::uint64_t at = offsets[c * (endStrip - firstStrip) + (k - firstStrip)] + (y0 - py) * rowBytes;
      if (direct) {
        readFileAt(fd, target.channels[c] + (y0 - window.y0) * rowBytes, (y1 - y0) * rowBytes, at);
        continue;
      }
      // One sample per voxel needs no separating, so each row's part goes directly to its place in
      // the target.
      if (byRow && n == 1) {
        for (std::uint64_t y = y0; y < y1; ++y)
          readFileAt(fd, target.channels[c] + (y - window.y0) * target.rowStride, windowRowBytes,
                     at + (y - y0) * rowBytes + window.x0 * bytesPerSample);
        continue;
      }
      for (std::uint64_t y = y0; y < y1; y += pieceRows) {
        const std::uint64_t yEnd = std::min(y1, y + pieceRows);
        if (byRow) {
          for (std::uint64_t r = y; r < yEnd; ++r)
            readFileAt(fd, buffer.data() + (r - y) * windowRowBytes, windowRowBytes,
                       at + (r - y0) * rowBytes + window.x0 * n * bytesPerSample);
        } else {
          readFileAt(fd, buffer.data(), (yEnd - y) * rowBytes, at + (y - y0) * rowBytes);
        }
        // Tells the copy what the buffer begins with: plane row y, and column window.x0 after
        // reads by row or column 0 after reads of whole rows.
        copyPieceToWindow(buffer.data(), readRowBytes, byRow ? window.x0 : 0, y, n, c, bytesPerSample, window, target,
                          window.x0, y, window.x1, yEnd);
      }
    }
  // The samples as libtiff gives them: in the machine's byte order, min-is-white inverted.
  const bool swap = bytesPerSample > 1 && m_littleEndian != (std::endian::native == std::endian::little);
  const bool invert = ifd.photometric() == PHOTOMETRIC_MINISWHITE;
  // Done on the target when all strips are in, so it covers all the ways of reading above. Just
  // the window's columns are touched, not the rest of the stride. Complementing bytes gives the
  // same result before or after a swap.
  if (swap || invert)
    for (std::uint64_t s = 0; s < samples; ++s)
      for (std::uint64_t y = 0; y < window.y1 - window.y0; ++y) {
        std::uint8_t* row = target.channels[s] + y * target.rowStride;
        if (swap)
          detail::swapBytesInPlace(row, columns, bytesPerSample);
        if (invert)
          invertBytes(row, columns * bytesPerSample, bytesPerSample);
      }
}

// Entry point for windows: the raw path when the directory allows it, else libtiff. In contrast to
// readIfdWindowAtOffset, the target holds the window alone and not the whole plane. The caller
// asks decodesByWindow first, as other directories fail the check below.
void ZTiff::decodeWindowAtOffset(const ZTiffIfd& ifd, const KelpInfo& plane, const Window& window,
                                 const WindowTarget& target)
{
  if (readsRawStrips(ifd)) {
    readRawStripWindow(ifd, plane, window, target);
    return;
  }
  withFileName([&] {
    selectOffset(ifd.offset, fmt::format("Can not read ifd at offset {}", ifd.offset));
    const Decoding d = currentDecoding(plane, 1);
    VORN_CHECK(d.orientation == 1 && !d.rgba, "a directory decoded by window is stored as displayed");
    VORN_CHECK(window.x0 < window.x1 && window.y0 < window.y1 && window.x1 <= d.width && window.y1 <= d.height,
               "the window lies inside the plane");
    VORN_CHECK(target.channels.size() == d.samples, "one target per sample");
    if (TIFFIsTiled(m_tif))
      decodeTileWindow(d, window, target);
    else
      decodeStripWindow(d, window, target);
  });
}

// A missing tag leaves its 0 in place and is refused together with a stored 0, since both extents
// are divisors in the callers.
std::pair<std::uint32_t, std::uint32_t> ZTiff::tileSize()
{
  std::uint32_t tileWidth = 0, tileLength = 0;
  TIFFGetField(m_tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(m_tif, TIFFTAG_TILELENGTH, &tileLength);
  checkLibtiff();
  if (tileWidth == 0 || tileLength == 0)
    fail(fmt::format("The directory at offset {} has tiles of {} x {}", TIFFCurrentDirOffset(m_tif), tileWidth,
                     tileLength));
  return {tileWidth, tileLength};
}

// Decodes each tile that meets the window into one reused buffer and copies the common part out.
void ZTiff::decodeTileWindow(const Decoding& d, const Window& window, const WindowTarget& target)
{
  const std::pair<std::uint32_t, std::uint32_t> tile = tileSize();
  const std::uint32_t tileWidth = tile.first, tileLength = tile.second;
  const std::uint64_t bpv = d.layout.bytesPerVoxel;
  const std::uint64_t across = (std::uint64_t{d.width} + tileWidth - 1) / tileWidth;
  const std::uint64_t down = (std::uint64_t{d.height} + tileLength - 1) / tileLength;
  const std::uint64_t perPlane = across * down;
  const std::uint64_t needed = d.separate ? perPlane * d.samples : perPlane;
  // libtiff's tile count comes from the tags it has read; it is compared with the number the
  // extents require before tile numbers are computed.
  const std::uint64_t available = TIFFNumberOfTiles(m_tif);
  if (available < needed)
    fail(fmt::format("The directory at offset {} has {} tiles, {} are needed", TIFFCurrentDirOffset(m_tif), available,
                     needed));
  const std::uint64_t planeBytes = std::uint64_t{d.width} * d.height * bpv;
  const std::uint32_t tileSamples = d.separate ? 1 : d.samples;
  const std::uint64_t tileRowBytes = std::uint64_t{tileWidth} * tileSamples * bpv;
  const std::uint64_t tileBytes = tileRowBytes * tileLength;
  // An image of 100 x 100 bytes in one 256 x 256 tile needs 65,536 bytes, more than the image but
  // far below the 64 MiB floor, and passes. Beyond both limits the tile is refused before its
  // buffer is allocated.
  if (tileBytes > std::max(planeBytes * d.samples, kMinTileBufferCap))
    fail(
      fmt::format("Tiles of {} x {} are too large for the image of {} x {}", tileWidth, tileLength, d.width, d.height));
  std::vector<std::uint8_t> buffer(tileBytes);
  for (std::uint32_t c = 0; c < (d.separate ? d.samples : 1u); ++c) {
    // Starts at the tile that contains the window's first row. For rows 300 to 700 and tiles of
    // 256, ty runs over 1 and 2; tile row 3 would begin at 768.
    for (std::uint64_t ty = window.y0 / tileLength; ty * tileLength < window.y1; ++ty) {
      for (std::uint64_t tx = window.x0 / tileWidth; tx * tileWidth < window.x1; ++tx) {
        // Tiles are numbered row by row, plane after plane. With 4 across and 3 down, tile (3, 2)
        // of the second separate sample has the number 12 + 8 + 3 = 23.
        const std::uint64_t index = c * perPlane + ty * across + tx;
        const std::uint64_t n = readTile(static_cast<std::uint32_t>(index), buffer.data(), tileBytes, tileWidth,
                                         tileLength, tileSamples, d.invert);
        if (n != tileBytes)
          fail(fmt::format("read({}):expected({})", n, tileBytes));
        const std::uint64_t px = tx * tileWidth, py = ty * tileLength;
        // Clipping to the window also removes the padding of tiles at the right and lower edge,
        // because the window lies inside the plane.
        copyPieceToWindow(buffer.data(), tileRowBytes, px, py, tileSamples, c, bpv, window, target,
                          std::max(px, window.x0), std::max(py, window.y0), std::min(px + tileWidth, window.x1),
                          std::min(py + tileLength, window.y1));
      }
    }
  }
}

// Like the tile version, with strips as wide as the plane, so that the piece begins at column 0
// and just its rows need clipping.
void ZTiff::decodeStripWindow(const Decoding& d, const Window& window, const WindowTarget& target)
{
  const StripLayout strips = currentStripLayout(m_tif, d.height, d.separate, d.samples);
  const std::uint64_t bpv = d.layout.bytesPerVoxel;
  const std::uint32_t n = d.separate ? 1 : d.samples;
  const std::uint64_t rowBytes = std::uint64_t{d.width} * n * bpv;
  // Sized for a full strip and used for the shorter last one too.
  std::vector<std::uint8_t> buffer(rowBytes * strips.rowsPerStrip);
  const auto [firstStrip, endStrip] = strips.stripsOfRows(window.y0, window.y1);
  for (std::uint64_t c = 0; c < strips.planes; ++c) {
    for (std::uint64_t k = firstStrip; k < endStrip; ++k) {
      const std::uint64_t py = k * strips.rowsPerStrip;
      const auto rows = static_cast<std::uint32_t>(strips.rowsOfStrip(k));
      const std::uint64_t expected = rows * rowBytes;
      const std::uint64_t produced = readStrip(static_cast<std::uint32_t>(c * strips.stripsPerPlane + k), buffer.data(),
                                               expected, d.width, rows, n, d.invert);
      if (produced != expected)
        fail(fmt::format("read({}):expected({})", produced, expected));
      copyPieceToWindow(buffer.data(), rowBytes, 0, py, n, c, bpv, window, target, window.x0, std::max(py, window.y0),
                        window.x1, std::min(py + rows, window.y1));
    }
  }
}

// Fills whole planes from strips, skipping those outside m_window when one is set.
void ZTiff::decodeStrips(std::uint8_t* out, std::uint32_t width, std::uint32_t height, std::uint32_t samples,
                         bool separate, std::uint64_t bytesPerVoxel, bool invert)
{
  const StripLayout strips = currentStripLayout(m_tif, height, separate, samples);
  const std::uint64_t planeBytes = std::uint64_t{width} * height * bytesPerVoxel;

  // Reads the strips of one plane one after another into `dest`. A strip that yields too little
  // shifts the ones behind it, but the total then differs from `bytes` and the read fails.
  auto readPlane = [&](std::uint8_t* dest, std::uint64_t bytes, std::uint64_t firstStrip, std::uint32_t n) {
    std::uint64_t produced = 0;
    for (std::uint64_t k = 0; k < strips.stripsPerPlane; ++k) {
      const auto rows = static_cast<std::uint32_t>(strips.rowsOfStrip(k));
      const std::uint64_t py = k * strips.rowsPerStrip;
      if (outsideWindow(0, py, width, py + rows)) {
        // A skipped strip is counted as if it had been read, which keeps the position of the next
        // strip and the final total right.
        produced += std::uint64_t{rows} * width * n * bytesPerVoxel;  // the rows stay as they were
        continue;
      }
      produced += readStrip(static_cast<std::uint32_t>(firstStrip + k), dest + produced, bytes - produced, width, rows,
                            n, invert);
    }
    if (produced != bytes)
      fail(fmt::format("read({}):expected({})", produced, bytes));
  };
  if (separate) {
    for (std::uint32_t c = 0; c < samples; ++c)
      readPlane(out + c * planeBytes, planeBytes, c * strips.stripsPerPlane, 1);
  } else {
    // Samples stored together need a second buffer of the full size before they can be split. It
    // starts as zeros, so rows skipped because of a window reach `out` as zeros.
    std::vector<std::uint8_t> interleaved(planeBytes * samples);
    readPlane(interleaved.data(), interleaved.size(), 0, samples);
    detail::deinterleaveSamples(interleaved.data(), out, std::uint64_t{width} * height, samples, bytesPerVoxel);
  }
}

// Fills whole planes from tiles, decoding each into one buffer and copying the part inside the
// image; tiles outside m_window leave `out` as it was.
void ZTiff::decodeTiles(std::uint8_t* out, std::uint32_t width, std::uint32_t height, std::uint32_t samples,
                        bool separate, std::uint64_t bytesPerVoxel, bool invert)
{
  const std::pair<std::uint32_t, std::uint32_t> tile = tileSize();
  const std::uint32_t tileWidth = tile.first, tileLength = tile.second;
  const std::uint64_t across = (std::uint64_t{width} + tileWidth - 1) / tileWidth;
  const std::uint64_t down = (std::uint64_t{height} + tileLength - 1) / tileLength;
  const std::uint64_t perPlane = across * down;
  const std::uint64_t needed = separate ? perPlane * samples : perPlane;
  const std::uint64_t available = TIFFNumberOfTiles(m_tif);
  if (available < needed)
    fail(fmt::format("The directory at offset {} has {} tiles, {} are needed", TIFFCurrentDirOffset(m_tif), available,
                     needed));
  const std::uint64_t planeVoxels = std::uint64_t{width} * height;
  const std::uint64_t planeBytes = planeVoxels * bytesPerVoxel;
  const std::uint32_t tileSamples = separate ? 1 : samples;
  const std::uint64_t tileBytes = std::uint64_t{tileWidth} * tileLength * tileSamples * bytesPerVoxel;
  if (tileBytes > std::max(planeBytes * samples, kMinTileBufferCap))
    fail(fmt::format("Tiles of {} x {} are too large for the image of {} x {}", tileWidth, tileLength, width, height));
  std::vector<std::uint8_t> buffer(tileBytes);

  auto readOne = [&](std::uint64_t index) {
    const std::uint64_t n =
      readTile(static_cast<std::uint32_t>(index), buffer.data(), tileBytes, tileWidth, tileLength, tileSamples, invert);
    if (n != tileBytes)
      fail(fmt::format("read({}):expected({})", n, tileBytes));
  };
  for (std::uint32_t c = 0; c < (separate ? samples : 1u); ++c) {
    for (std::uint64_t k = 0; k < perPlane; ++k) {
      // Tile k lies in column k % across and row k / across: with 4 tiles across, tile 6 is at
      // column 2 of row 1, so for 256 x 256 tiles it starts at (512, 256).
      const std::uint64_t x0 = (k % across) * tileWidth;
      const std::uint64_t y0 = (k / across) * tileLength;
      // Edge tiles are stored at full size with padding beyond the image, which this limit cuts
      // off.
      const std::uint64_t xEnd = std::min<std::uint64_t>(width, x0 + tileWidth);
      const std::uint64_t yEnd = std::min<std::uint64_t>(height, y0 + tileLength);
      if (outsideWindow(x0, y0, xEnd, yEnd))
        continue;
      readOne(c * perPlane + k);
      for (std::uint64_t y = y0; y < yEnd; ++y) {
        // Rows in the buffer have the full tile width even where fewer columns are copied.
        const std::uint8_t* row = buffer.data() + (y - y0) * tileWidth * tileSamples * bytesPerVoxel;
        if (separate) {
          std::memcpy(out + c * planeBytes + (y * width + x0) * bytesPerVoxel, row, (xEnd - x0) * bytesPerVoxel);
        } else {
          for (std::uint64_t x = x0; x < xEnd; ++x)
            for (std::uint32_t s = 0; s < samples; ++s)
              std::memcpy(out + s * planeBytes + (y * width + x) * bytesPerVoxel,
                          row + ((x - x0) * samples + s) * bytesPerVoxel, bytesPerVoxel);
        }
      }
    }
  }
}

// Decodes one strip into `dest` and returns the bytes written there, which is one byte per sample
// for depths below 8 bits. Callers compare the result with what they expect; a negative result
// from libtiff throws here.
std::uint64_t ZTiff::readStrip(std::uint32_t strip, std::uint8_t* dest, std::uint64_t capacity, std::uint32_t width,
                               std::uint32_t rows, std::uint32_t samples, bool invert)
{
  const unsigned bits = m_bitsPerSample;
  const std::uint64_t values = std::uint64_t{rows} * width * samples;
  if (bits % 8 == 0) {
    // Limits libtiff to the room left in the target, whatever the strip claims to hold.
    const std::uint64_t bytes = std::min(values * (bits / 8), capacity);
    const tmsize_t n = TIFFReadEncodedStrip(m_tif, strip, dest, static_cast<tmsize_t>(bytes));
    checkLibtiff();
    if (n < 0)
      fail(fmt::format("Can not decode strip {}", strip));
    if (invert)
      invertBytes(dest, static_cast<std::uint64_t>(n), bits / 8);
    return static_cast<std::uint64_t>(n);
  }
  if (bits != 1 && bits != 2 && bits != 4)
    fail("should not happen");
  // Packed rows begin on a byte boundary: 10 samples of 1 bit take (10 + 7) / 8 = 2 bytes. They
  // are decoded into a separate buffer, because unpacking makes them larger.
  const std::uint64_t rowBytes = (std::uint64_t{width} * samples * bits + 7) / 8;
  std::vector<std::uint8_t> scratch(rowBytes * rows);
  const tmsize_t n = TIFFReadEncodedStrip(m_tif, strip, scratch.data(), static_cast<tmsize_t>(scratch.size()));
  checkLibtiff();
  // A short packed strip is refused at once; going on would unpack bytes that were not decoded.
  if (n < 0 || static_cast<std::uint64_t>(n) < scratch.size())
    fail(fmt::format("Not enought strip data, nRows:{}, nChannel:{}, bitsPerSample:{}, strip data:{}", rows, samples,
                     bits, n));
  // Checked before unpacking, which writes one byte for every value.
  if (values > capacity)
    fail(fmt::format("read({}):expected({})", values, capacity));
  unpackBits(scratch.data(), rowBytes, dest, rows, std::uint64_t{width} * samples, bits, invert);
  return values;
}

// The counterpart of readStrip for tiles. `capacity` is the size of a full tile, padding included,
// and the result counts the padding as well.
std::uint64_t ZTiff::readTile(std::uint32_t tile, std::uint8_t* dest, std::uint64_t capacity, std::uint32_t tileWidth,
                              std::uint32_t tileLength, std::uint32_t samples, bool invert)
{
  const unsigned bits = m_bitsPerSample;
  if (bits % 8 == 0) {
    const tmsize_t n = TIFFReadEncodedTile(m_tif, tile, dest, static_cast<tmsize_t>(capacity));
    checkLibtiff();
    if (n < 0)
      fail(fmt::format("Can not decode tile {}", tile));
    if (invert)
      invertBytes(dest, static_cast<std::uint64_t>(n), bits / 8);
    return static_cast<std::uint64_t>(n);
  }
  if (bits != 1 && bits != 2 && bits != 4)
    fail("should not happen");
  const std::uint64_t values = std::uint64_t{tileWidth} * samples;
  // Tile rows are padded to whole bytes like strip rows, with the tile's width in place of the
  // image's.
  const std::uint64_t rowBytes = (values * bits + 7) / 8;
  std::vector<std::uint8_t> scratch(rowBytes * tileLength);
  const tmsize_t n = TIFFReadEncodedTile(m_tif, tile, scratch.data(), static_cast<tmsize_t>(scratch.size()));
  checkLibtiff();
  if (n < 0 || static_cast<std::uint64_t>(n) < scratch.size())
    fail(fmt::format("Not enought strip data, nRows:{}, nChannel:{}, bitsPerSample:{}, strip data:{}", tileLength,
                     samples, bits, n));
  if (values * tileLength > capacity)
    fail(fmt::format("read({}):expected({})", values * tileLength, capacity));
  unpackBits(scratch.data(), rowBytes, dest, tileLength, values, bits, invert);
  return values * tileLength;
}

}  // namespace vorn
