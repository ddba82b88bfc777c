#include "img/formats/kelpmetaimage.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <fmt/format.h>
#include <glog/logging.h>
#include <metaImage.h>
#include <metaUtils.h>
#include <zlib.h>

#include "img/core/kelp.h"
#include "img/core/voxeltype.h"
#include "img/core/zexception.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zformat.h"
#include "img/core/zfileutils.h"
#include "img/core/zlog.h"
#include "img/formats/kelpformatlimits_p.h"
#include "img/io/kelprawio.h"
#include "img/io/kelpsubblocklist.h"

namespace vorn {

namespace {

using u64 = std::uint64_t;

// zlib's deflate never shrinks data by more than this factor, so compressed data smaller than the
// voxels over it cannot hold them.
constexpr u64 kMaxDeflateRatio = 1032;
constexpr std::size_t kInflateChunk = std::size_t{1} << 20;

// The info of infoFromMetaImageHeader before the per-channel and per-time-point defaults.
KelpInfo infoWithoutDefaults(const MetaImage& header);

// The header fields MetaIO keeps to itself.
class MetaHeader : public MetaImage
{
public:
  using MetaImage::MetaImage;
  std::streamoff compressedDataSize() const { return m_CompressedDataSize; }
};

struct MetFree
{
  void operator()(unsigned char* p) const noexcept { delete[] p; }
};

// Writes all of `bytes` to `path` and fails unless the stream stayed good through its close and the
// file then holds exactly those bytes: a full disk is an error, never a short file.
void writeWholeFile(const QString& path, const void* bytes, u64 size)
{
  std::ofstream out;
  openFileForWriting(out, path, std::ios::binary | std::ios::trunc);
  for (u64 done = 0; done < size && out;) {
    const u64 piece = std::min<u64>(size - done, kReadPieceSize);
    out.write(static_cast<const char*>(bytes) + done, static_cast<std::streamsize>(piece));
    done += piece;
  }
  out.close();
  if (!out)
    throw ZException(fmt::format("Can not write metaimage file {}", path), true);
  if (const qint64 written = QFileInfo(path).size(); written < 0 || u64(written) != size)
    throw ZException(fmt::format("Can not write metaimage file {}: {} of {} bytes written", path, written, size));
}

struct ElementTypeEntry
{
  MET_ValueEnumType scalar;
  MET_ValueEnumType array;
  VoxelFormat format;
  u64 bytes;
};

// Both directions of the element types; MET_LONG is 4 bytes in MetaIO, as MET_INT.
constexpr ElementTypeEntry kElementTypes[] = {
  {MET_UCHAR, MET_UCHAR_ARRAY, VoxelFormat::Unsigned, 1},
  {MET_USHORT, MET_USHORT_ARRAY, VoxelFormat::Unsigned, 2},
  {MET_UINT, MET_UINT_ARRAY, VoxelFormat::Unsigned, 4},
  {MET_ULONG, MET_ULONG_ARRAY, VoxelFormat::Unsigned, 4},
  {MET_ULONG_LONG, MET_ULONG_LONG_ARRAY, VoxelFormat::Unsigned, 8},
  {MET_CHAR, MET_CHAR_ARRAY, VoxelFormat::Signed, 1},
  {MET_SHORT, MET_SHORT_ARRAY, VoxelFormat::Signed, 2},
  {MET_INT, MET_INT_ARRAY, VoxelFormat::Signed, 4},
  {MET_LONG, MET_LONG_ARRAY, VoxelFormat::Signed, 4},
  {MET_LONG_LONG, MET_LONG_LONG_ARRAY, VoxelFormat::Signed, 8},
  {MET_FLOAT, MET_FLOAT_ARRAY, VoxelFormat::Float, 4},
  {MET_DOUBLE, MET_DOUBLE_ARRAY, VoxelFormat::Float, 8},
};

// The writer's name of a voxel type (the first entry of the type wins: MET_UINT over MET_ULONG).
MET_ValueEnumType elementTypeOf(const KelpInfo& info)
{
  for (const ElementTypeEntry& e : kElementTypes) {
    if (e.format == info.voxelFormat && e.bytes == info.bytesPerVoxel)
      return info.numChannels > 1 ? e.array : e.scalar;
  }
  detail::throwUnsupportedVoxelType(info.voxelFormat, info.bytesPerVoxel);
}

// Where the voxels of a file lie and how they are stored, checked against the data file.
struct Layout
{
  KelpInfo info;
  QString dataFile;
  u64 offset = 0;
  u64 storedBytes = 0;  // bytes of the (compressed) data
  u64 voxelBytes = 0;   // bytes of all voxels, channels interleaved
  bool compressed = false;
  bool bigEndian = false;
  ZFileDependencies dataFiles;  // the data file, when it is not the header's own
};

u64 fileSizeOf(const QString& path)
{
  std::ifstream in = openFileForReading(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  return size < 0 ? 0 : static_cast<u64>(size);
}

// MetaIO parses headers without bounds: it loops forever on a negative NDims and sizes buffers
// from DimSize and ElementNumberOfChannels. The header text is checked first, and the header may
// take at most this many bytes.
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxFieldNameBytes = 254;

std::string_view trimmed(std::string_view s)
{
  const std::size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string_view> tokens(std::string_view s)
{
  std::vector<std::string_view> result;
  std::size_t pos = 0;
  while ((pos = s.find_first_not_of(" \t\r", pos)) != std::string_view::npos) {
    const std::size_t end = std::min(s.find_first_of(" \t\r", pos), s.size());
    result.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return result;
}

// What checkHeaderText finds at the line of ElementDataFile, which ends every header.
struct HeaderEnd
{
  u64 dataStart = 0;     // where data after the header begin
  std::string dataFile;  // the field's value
};

// Checks the header fields that MetaIO sizes things by and returns where the header ends.
HeaderEnd checkHeaderText(const QString& file, const char* failMessage)
{
  std::ifstream in = openFileForReading(file, std::ios::binary);
  std::string text;
  auto fail = [&](std::string_view key, std::string_view value) {
    throw ZException(fmt::format("{}: invalid {} '{}' in {}", failMessage, key, value, file.toStdString()));
  };
  auto integer = [&](std::string_view key, std::string_view token, std::int64_t low, std::int64_t high) {
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || ptr != token.data() + token.size() || v < low || v > high)
      fail(key, token);
    return v;
  };
  std::int64_t nDims = -1;
  // Read in small pieces: the voxels of an ".mha" file follow the header.
  constexpr std::size_t kPiece = 4096;
  std::size_t pos = 0;
  for (;;) {
    std::size_t newline = text.find('\n', pos);
    while (newline == std::string::npos && in && text.size() < kMaxHeaderBytes) {
      const std::size_t had = text.size();
      text.resize(had + kPiece);
      in.read(text.data() + had, static_cast<std::streamsize>(kPiece));
      text.resize(had + static_cast<std::size_t>(in.gcount()));
      newline = text.find('\n', pos);
    }
    if (newline == std::string::npos)
      break;
    const std::string_view line(text.data() + pos, newline - pos);
    pos = newline + 1;
    // MetaIO compares field names as C strings: "NDims" followed by a NUL byte and more is NDims to
    // it, a field this check would not see.
    if (line.find('\0') != std::string_view::npos)
      throw ZException(fmt::format("{}: a header line holding a NUL byte in {}", failMessage, file.toStdString()));
    // MetaIO takes a field name up to '=', ':' or the end of the line and copies a name it does not
    // know into a buffer of 255 bytes.
    if (trimmed(line.substr(0, line.find_first_of("=:\r"))).size() > kMaxFieldNameBytes)
      throw ZException(fmt::format("{}: a field name longer than {} bytes in {}", failMessage, kMaxFieldNameBytes,
                                   file.toStdString()));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      // MetaIO reads a field name on past the end of a line without '=' or ':', so the fields after
      // such a line (the data file's among them) are not the ones this check would see.
      if (!trimmed(line).empty() && line.find(':') == std::string_view::npos)
        throw ZException(fmt::format("{}: a header line without a value in {}", failMessage, file.toStdString()));
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    const std::vector<std::string_view> values = tokens(value);
    if (key == "ElementDataFile")
      return HeaderEnd{pos, std::string(value)};
    if (key == "NDims") {
      nDims = integer(key, values.empty() ? value : values[0], INT_MIN, INT_MAX);
      if (nDims < 1 || nDims > 3)
        throw ZException(fmt::format("NDims not supported: {}", nDims));
    } else if (key == "DimSize") {
      if (nDims < 0 || values.size() < static_cast<std::size_t>(nDims))
        fail(key, value);
      for (std::int64_t i = 0; i < nDims; ++i)
        integer(key, values[static_cast<std::size_t>(i)], 0, INT_MAX);
    } else if (key == "ElementNumberOfChannels") {
      integer(key, values.empty() ? value : values[0], 0, INT_MAX);
    } else if (key == "HeaderSize") {
      integer(key, values.empty() ? value : values[0], -1, INT_MAX);
    } else if (key == "CompressedDataSize") {
      integer(key, values.empty() ? value : values[0], 0, std::numeric_limits<std::int64_t>::max());
    }
  }
  throw ZException(failMessage, true);
}

bool isLocal(std::string_view name)
{
  return name.size() == 5 &&
         QString::fromUtf8(name.data(), 5).compare(QStringLiteral("LOCAL"), Qt::CaseInsensitive) == 0;
}

// A list ("LIST") or a pattern of numbered files ("name%03d.raw first last step").
bool isFileList(std::string_view name)
{
  return name.substr(0, 4) == "LIST" || name.find('%') != std::string_view::npos;
}

// The header's info (without the per-channel defaults) and where its voxels lie, every size
// checked against the data file.
Layout locateData(const QString& file, const char* failMessage)
{
  const u64 textEnd = checkHeaderText(file, failMessage).dataStart;
  MetaHeader header;
  bool ok = false;
  try {
    ok = header.Read(QFile::encodeName(file).constData(), false);
  } catch (const std::exception& e) {
    // MetaIO throws, for instance, for a negative DimSize.
    throw ZException(fmt::format("{}: {}", failMessage, e.what()));
  }
  if (!ok)
    throw ZException(failMessage, true);

  Layout layout;
  layout.info = infoWithoutDefaults(header);
  const KelpInfo& info = layout.info;
  // Zero voxels fit any file: refused before the per-channel defaults are made.
  if (info.width == 0 || info.height == 0 || info.depth == 0 || info.numChannels == 0)
    throw ZException(fmt::format("Empty Image: MetaImage file {} declares an image of {} x {} x {} voxels of {} "
                                 "channels, and no extent may be 0",
                                 file, info.width, info.height, info.depth, info.numChannels));
  layout.compressed = header.CompressedData();
  layout.bigEndian = header.BinaryDataByteOrderMSB();
  if (!checkedTimeBytes(info, layout.voxelBytes))
    throw ZException(fmt::format("MetaImage file {} declares more voxels than a file can hold: {}", file, info));

  const std::string dataName = header.ElementDataFileName();
  if (isFileList(dataName))
    throw ZException(fmt::format("MetaImage data in a list of files is not supported: {}", dataName));
  const bool local = isLocal(dataName);
  if (local) {
    layout.dataFile = file;
  } else {
    const QString name = QFile::decodeName(dataName.c_str());
    // A relative name is beside the header the links to it lead to, where the writer puts it, or
    // (files of earlier writers) beside the link.
    layout.dataFile = name;
    if (!QDir::isAbsolutePath(name)) {
      layout.dataFile = QFileInfo(replacementTarget(file)).dir().filePath(name);
      if (!QFileInfo::exists(layout.dataFile))
        layout.dataFile = QFileInfo(file).dir().filePath(name);
    }
  }
  if (!local)
    layout.dataFiles.add(layout.dataFile);
  const u64 size = fileSizeOf(layout.dataFile);

  // MetaIO skips HeaderSize bytes from the start of the data file, or takes the data from its end
  // for -1.
  const int headerSize = header.HeaderSize();
  const std::streamoff compressedSize = header.compressedDataSize();
  if (headerSize > 0) {
    layout.offset = static_cast<u64>(headerSize);
  } else if (headerSize == -1) {
    const u64 tail = layout.compressed && compressedSize > 0 ? static_cast<u64>(compressedSize) : layout.voxelBytes;
    layout.offset = size >= tail ? size - tail : size;
  } else if (local) {
    layout.offset = textEnd;
  }
  const u64 available = size > layout.offset ? size - layout.offset : 0;

  if (!layout.compressed) {
    layout.storedBytes = layout.voxelBytes;
    if (available < layout.voxelBytes)
      throw ZException(fmt::format("MetaImage data file {} holds {} bytes from offset {}, its header {} declares {} "
                                   "bytes of voxels",
                                   layout.dataFile, available, layout.offset, file, layout.voxelBytes));
    return layout;
  }
  layout.storedBytes = compressedSize > 0 ? static_cast<u64>(compressedSize) : available;
  if (layout.storedBytes > available)
    throw ZException(fmt::format("MetaImage data file {} holds {} bytes from offset {}, its header {} declares {} "
                                 "bytes of compressed data",
                                 layout.dataFile, available, layout.offset, file, layout.storedBytes));
  if (layout.voxelBytes / kMaxDeflateRatio > layout.storedBytes)
    throw ZException(fmt::format("MetaImage file {}: {} bytes of compressed data can not hold the {} bytes of voxels "
                                 "that its header declares",
                                 file, layout.storedBytes, layout.voxelBytes));
  return layout;
}

// The layout of the header `file`, kept in the file structure cache while the header and its data
// file are unchanged.
std::shared_ptr<const Layout> readLayout(const QString& file, const char* failMessage)
{
  return cachedFileStructure<Layout>(
    file, "metaimage",
    [&] {
      auto layout = std::make_shared<Layout>(locateData(file, failMessage));
      detail::checkChannelCount(file.toStdString(), layout->info.numChannels);
      layout->info.updateDefaults();
      return std::shared_ptr<const Layout>(std::move(layout));
    },
    [](const Layout& l) { return sizeof(Layout) + 2 * static_cast<u64>(l.dataFile.size()) + l.dataFiles.bytes(); },
    [](const Layout& l) { return l.dataFiles.unchanged(); });
}

// The box of a region in the file: x, y, z ranges, every channel.
struct Box
{
  u64 x0, x1, y0, y1, z0, z1;
};

// The box as runs of consecutive bytes of the interleaved voxel stream; they follow each other in
// the stream and fill the box's buffer in order.
struct Runs
{
  u64 count = 0;
  u64 length = 0;
  u64 pixelBytes = 0;
  Box box{};
  u64 width = 0;
  u64 height = 0;
  bool wholeRows = false;
  bool wholePlanes = false;

  Runs(const KelpInfo& info, const Box& b)
    : pixelBytes(info.numChannels * info.bytesPerVoxel)
    , box(b)
    , width(info.width)
    , height(info.height)
  {
    wholeRows = box.x0 == 0 && box.x1 == width;
    wholePlanes = wholeRows && box.y0 == 0 && box.y1 == height;
    const u64 rows = box.y1 - box.y0;
    const u64 planes = box.z1 - box.z0;
    length = (box.x1 - box.x0) * pixelBytes * (wholeRows ? rows : 1) * (wholePlanes ? planes : 1);
    count = wholePlanes ? 1 : wholeRows ? planes : planes * rows;
  }

  u64 start(u64 k) const
  {
    if (wholePlanes)
      return box.z0 * height * width * pixelBytes;
    const u64 rows = box.y1 - box.y0;
    const u64 z = box.z0 + (wholeRows ? k : k / rows);
    const u64 y = box.y0 + (wholeRows ? 0 : k % rows);
    return ((z * height + y) * width + box.x0) * pixelBytes;
  }
};

// Inflates the compressed data once, copying the box's runs into dst as they pass; stops after the
// last run. A stream that is damaged or ends before the box is complete fails.
void inflateBox(const Layout& layout, const Runs& runs, std::uint8_t* dst)
{
  std::ifstream in = openFileForReading(layout.dataFile, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(layout.offset));
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK)  // zlib or gzip framing
    throw ZException("Can not read metaImage: zlib initialisation failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, &inflateEnd);
  auto input = std::make_unique_for_overwrite<std::uint8_t[]>(kInflateChunk);
  auto output = std::make_unique_for_overwrite<std::uint8_t[]>(kInflateChunk);

  u64 remainingIn = layout.storedBytes;
  u64 produced = 0;  // stream position of output[0]
  u64 run = 0;
  u64 runDone = 0;  // bytes of the current run already copied
  const u64 end = runs.count == 0 ? 0 : runs.start(runs.count - 1) + runs.length;
  int status = Z_OK;
  while (produced < end) {
    if (zs.avail_in == 0 && remainingIn > 0) {
      const u64 n = std::min<u64>(remainingIn, kInflateChunk);
      readExactly(in, input.get(), n);
      remainingIn -= n;
      zs.next_in = input.get();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = output.get();
    zs.avail_out = static_cast<uInt>(kInflateChunk);
    status = inflate(&zs, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      throw ZException(fmt::format("Can not read metaImage: damaged compressed data in {} ({})", layout.dataFile,
                                   zs.msg ? zs.msg : "zlib error"));
    const u64 got = kInflateChunk - zs.avail_out;
    const u64 chunkEnd = produced + got;
    // Runs follow each other in the stream, so the next byte wanted is never before `produced`.
    while (run < runs.count) {
      const u64 runStart = runs.start(run);
      const u64 from = runStart + runDone;
      if (from >= chunkEnd)
        break;
      const u64 to = std::min(runStart + runs.length, chunkEnd);
      std::memcpy(dst + run * runs.length + runDone, output.get() + (from - produced), to - from);
      runDone = to - runStart;
      if (runDone < runs.length)
        break;
      ++run;
      runDone = 0;
    }
    produced = chunkEnd;
    if (produced >= end)
      break;
    if (status == Z_STREAM_END || (got == 0 && zs.avail_in == 0 && remainingIn == 0))
      throw ZException(fmt::format("Can not read metaImage: the compressed data of {} ends after {} of {} bytes",
                                   layout.dataFile, produced, layout.voxelBytes));
  }
}

// The region of compressed data: the box of every channel inflated into a pixel-interleaved block,
// then the channels made planar and cut to the region's.
Kelp readCompressed(const Layout& layout, const KelpRegion& region)
{
  const KelpInfo& info = layout.info;
  KelpRegion resolved = region;
  resolved.resolveEnd(info);
  const Box box{static_cast<u64>(resolved.start.x), static_cast<u64>(resolved.end.x),
                static_cast<u64>(resolved.start.y), static_cast<u64>(resolved.end.y),
                static_cast<u64>(resolved.start.z), static_cast<u64>(resolved.end.z)};
  KelpInfo boxInfo = info;
  boxInfo.width = box.x1 - box.x0;
  boxInfo.height = box.y1 - box.y0;
  boxInfo.depth = box.z1 - box.z0;
  Kelp result = Kelp::forOverwrite(boxInfo);
  inflateBox(layout, Runs(info, box), result.data(0));
  if (info.numChannels > 1) {
    Kelp planar = Kelp::forOverwrite(boxInfo);
    deinterleaveChannels(result, planar, false);
    result = std::move(planar);
  }
  if (resolved.end.c - resolved.start.c != static_cast<std::int64_t>(info.numChannels)) {
    KelpRegion channels;
    channels.start.c = resolved.start.c;
    channels.end.c = resolved.end.c;
    result = result.crop(channels);
  }
  result.info() = region.regionInfo(info);
  return result;
}

constexpr int kFreshNameAttempts = 100;

// The pair an ".mhd" write replaces.
struct PreviousPair
{
  bool exists = false;  // the header is there and names its data file
  QString dataFile;     // the name it gives
  QString removable;    // the data file to remove once the new header is in place, or empty
};

// The old header at `header` and its data file. Only a data file this writer could have named for
// that header ("x.raw", "x.zraw", "x.<six characters>.raw" or ".zraw" beside "x.mhd") that is a
// regular file in the header's folder is ever removed: a name from the file never leads elsewhere.
PreviousPair previousPair(const QString& header)
{
  PreviousPair previous;
  const QFileInfo info(header);
  if (!info.isFile())
    return previous;
  std::string named;
  try {
    named = checkHeaderText(header, "Can not read metaImage").dataFile;
  } catch (const ZException&) {
    return previous;  // not a header: replaced as a first save replaces
  }
  if (named.empty() || isLocal(named) || isFileList(named))
    return previous;
  previous.exists = true;
  previous.dataFile = QFile::decodeName(named.c_str());
  const QRegularExpression ours(
    QStringLiteral("^%1(\\.[a-z0-9]{6})?\\.z?raw$").arg(QRegularExpression::escape(info.completeBaseName())));
  if (!ours.match(previous.dataFile).hasMatch())
    return previous;
  const QString path = info.dir().filePath(previous.dataFile);
  struct stat st;
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode))
    previous.removable = path;
  return previous;
}

}  // namespace

KelpInfo infoFromMetaImageHeader(const MetaImage& header)
{
  KelpInfo info = infoWithoutDefaults(header);
  info.updateDefaults();
  return info;
}

namespace {

KelpInfo infoWithoutDefaults(const MetaImage& header)
{
  const int nDims = header.NDims();
  if (nDims < 1 || nDims > 3)
    throw ZException(fmt::format("NDims not supported: {}", nDims));
  const MET_ValueEnumType type = header.ElementType();
  const ElementTypeEntry* entry = nullptr;
  for (const ElementTypeEntry& e : kElementTypes) {
    if (e.scalar == type || e.array == type)
      entry = &e;
  }
  if (!entry)
    throw ZException("Not supported ElementType");
  u64 sizes[3] = {1, 1, 1};
  for (int i = 0; i < nDims; ++i) {
    if (header.DimSize(i) < 0)
      throw ZException(fmt::format("Invalid DimSize {} of dimension {}", header.DimSize(i), i));
    sizes[i] = static_cast<u64>(header.DimSize(i));
  }
  if (header.ElementNumberOfChannels() < 0)
    throw ZException(fmt::format("Invalid ElementNumberOfChannels {}", header.ElementNumberOfChannels()));
  KelpInfo info;
  info.width = sizes[0];
  info.height = sizes[1];
  info.depth = sizes[2];
  info.numChannels = static_cast<u64>(header.ElementNumberOfChannels());
  info.numTimes = 1;
  info.voxelFormat = entry->format;
  info.bytesPerVoxel = entry->bytes;
  switch (header.DistanceUnits()) {
    case MET_DISTANCE_UNITS_MM:
      info.voxelSizeUnit = VoxelSizeUnit::mm;
      break;
    case MET_DISTANCE_UNITS_CM:
      info.voxelSizeUnit = VoxelSizeUnit::cm;
      break;
    default:
      info.voxelSizeUnit = VoxelSizeUnit::um;
      break;
  }
  double* spacing[3] = {&info.voxelSizeX, &info.voxelSizeY, &info.voxelSizeZ};
  for (int i = 0; i < nDims; ++i)
    *spacing[i] = header.ElementSpacing(i);
  return info;
}

}  // namespace

void KelpMetaImage::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  const std::shared_ptr<const Layout> layout = readLayout(file, "Can not read file");
  infos.assign(1, layout->info);
  VLOG(1) << "MetaImage info: " << layout->info;
  addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpMetaImage::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  checkScene(scene);
  const std::shared_ptr<const Layout> kept = readLayout(file, "Can not read metaImage");
  const Layout& layout = *kept;
  const KelpInfo& info = layout.info;
  if (info.isEmpty())
    throw ZException("Empty Image");
  checkRegionInside(region, info);
  // Raw voxels are read by region straight from the data file at the offset the header gives
  // (only the bytes the region covers); compressed ones are inflated up to the region's end.
  Kelp result = layout.compressed
                  ? readCompressed(layout, region)
                  : readRawBuffer(layout.dataFile, info, QStringLiteral("CXYZT"), layout.offset, region, 0);
  if (layout.bigEndian)
    result.swapBytes();
  img.swap(result);
}

void KelpMetaImage::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene,
                         std::size_t xRatio, std::size_t yRatio, std::size_t zRatio)
{
  if (readLayout(file, "Can not read metaImage")->compressed)
    KelpFormat::read(file, img, region, scene, xRatio, yRatio, zRatio);
  else
    readByBands(file, img, region, scene, xRatio, yRatio, zRatio);
}

void KelpMetaImage::checkWrite(const QString& file, const KelpInfo& info, const KelpWriteParameters& params)
{
  KelpFormat::checkWrite(file, info, params);
  if (params.compression != Compression::AUTO && params.compression != Compression::NONE &&
      params.compression != Compression::DEFLATE)
    throw ZException(fmt::format("compression {} is not supported", params.compression));
  if (info.numTimes != 1)
    throw ZException("time sequence image is not supported");
  if (!isSupportedVoxelType(info.voxelFormat, info.bytesPerVoxel))
    detail::throwUnsupportedVoxelType(info.voxelFormat, info.bytesPerVoxel);
  constexpr u64 kMaxSize = INT_MAX;
  if (info.width > kMaxSize || info.height > kMaxSize || info.depth > kMaxSize || info.numChannels > kMaxSize)
    throw ZException(fmt::format("image {} x {} x {} x {} does not fit the 32-bit sizes of a MetaImage header",
                                 info.width, info.height, info.depth, info.numChannels));
}

void KelpMetaImage::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  const KelpInfo& info = img.info();
  checkWrite(file, info, params);
  Kelp interleaved;
  const std::uint8_t* data = img.data(0);
  if (info.numChannels > 1) {
    interleaved = Kelp(info);
    interleaveChannels(img, interleaved);
    data = interleaved.data(0);
  }
  const int dims[3] = {static_cast<int>(info.width), static_cast<int>(info.height), static_cast<int>(info.depth)};
  const bool hasUnit = info.voxelSizeUnit != VoxelSizeUnit::none;
  const double spacing[3] = {hasUnit ? info.voxelSizeXInUm() : info.voxelSizeX,
                             hasUnit ? info.voxelSizeYInUm() : info.voxelSizeY,
                             hasUnit ? info.voxelSizeZInUm() : info.voxelSizeZ};
  const bool compressed = params.compression != Compression::NONE;
  // The data pointer is only read: MetaIO's constructor takes it non-const.
  MetaHeader writer(info.depth == 1 ? 2 : 3, dims, spacing, elementTypeOf(info), static_cast<int>(info.numChannels),
                    const_cast<std::uint8_t*>(data));
  if (hasUnit)
    writer.DistanceUnits(MET_DISTANCE_UNITS_UM);
  writer.CompressedData(compressed);
  // A temporary name the target is written under must not reach MetaIO, which derives the data
  // file's name (and for ".mha" even the header's) from the name it writes: an ".mha" file with its
  // data goes through a stream of ours, an ".mhd" header names the data file beside its target.
  const QFileInfo target(tempFileTarget(file));
  if (target.suffix().compare(QStringLiteral("mha"), Qt::CaseInsensitive) == 0) {
    std::ofstream out;
    openFileForWriting(out, file, std::ios::binary | std::ios::trunc);
    writer.ElementDataFileName("LOCAL");
    // MetaIO reports a failed data write on the console and returns normally: the stream and the
    // file's size tell.
    bool ok = writer.WriteStream(&out, true, nullptr);
    const std::streamoff end = out.tellp();
    out.close();
    ok = ok && static_cast<bool>(out) && end >= 0 && QFileInfo(file).size() == end;
    if (!ok)
      throw ZException("Can not write metaimage", true);
    return;
  }
  // An ".mhd" pair is written beside the real header (a link to the header keeps pointing at it),
  // the header last. A first save names its data after the header ("x.raw"), both files written
  // under temporary names and renamed data first. A rewrite of a pair never replaces the data file
  // the old header names: its data take a name no file has ("x.raw" again when the old header names
  // another file, else "x.<six characters>.raw"), then the header replaces the old one, and only
  // then is the old data file removed. A kill leaves the old pair or the new one, at worst beside a
  // data file no header names.
  const QString header = replacementTarget(file);
  const QFileInfo headerInfo(header);
  const QString plainName =
    headerInfo.completeBaseName() + (compressed ? QStringLiteral(".zraw") : QStringLiteral(".raw"));
  const QString plainPath = headerInfo.dir().filePath(plainName);
  if (QFileInfo(plainPath).absoluteFilePath() == headerInfo.absoluteFilePath())
    throw ZException(fmt::format("Can not write metaimage {}: its data file would have the header's name", file));
  const PreviousPair previous = previousPair(header);
  const u64 rawBytes = info.timeByteNumber();
  const QString dataTemp = createTempFile(previous.exists ? header : plainPath);
  QString headerTemp, newData;
  try {
    std::streamoff compressedSize = 0;
    if (compressed) {
      const std::unique_ptr<unsigned char[], MetFree> packed(MET_PerformCompression(
        data, static_cast<std::streamoff>(rawBytes), &compressedSize, writer.CompressionLevel()));
      if (!packed || compressedSize <= 0)
        throw ZException("Can not write metaimage: compression failed");
      writeWholeFile(dataTemp, packed.get(), u64(compressedSize));
    } else {
      writeWholeFile(dataTemp, data, rawBytes);
    }
    QString dataName = plainName;
    if (previous.exists) {
      QString path = previous.dataFile == plainName ? uniqueSiblingName(plainPath) : plainPath;
      for (int attempt = 0; !commitTempFileIfAbsent(dataTemp, path); ++attempt) {
        if (attempt == kFreshNameAttempts)
          throw ZException(fmt::format("Can not write metaimage {}: no free name for its data file", file));
        path = uniqueSiblingName(plainPath);
      }
      newData = path;
      dataName = QFileInfo(path).fileName();
    }
    headerTemp = createTempFile(header);
    writer.ElementDataFileName(QFile::encodeName(dataName).constData());
    // MetaIO compresses the elements for every compressed header it writes, and leaks them when
    // it writes no elements: the header is written as uncompressed, then given the two lines
    // MetaIO writes in that place for the data file's compressed bytes.
    writer.CompressedData(false);
    std::ofstream out;
    openFileForWriting(out, headerTemp, std::ios::binary | std::ios::trunc);
    const bool ok = writer.WriteStream(&out, false, nullptr);
    out.close();
    if (!ok || !out)
      throw ZException(fmt::format("Can not write metaimage file {}", headerTemp), true);
    if (compressed) {
      QFile written(headerTemp);
      if (!written.open(QIODevice::ReadOnly))
        throw ZException(fmt::format("Can not write metaimage file {}", headerTemp), true);
      std::string text = written.readAll().toStdString();
      written.close();
      constexpr std::string_view kUncompressed = "CompressedData = False\n";
      const std::size_t at = text.find(kUncompressed);
      if (at == std::string::npos)
        throw ZException(fmt::format("Can not write metaimage file {}: no CompressedData field", headerTemp));
      text.replace(at, kUncompressed.size(),
                   fmt::format("CompressedData = True\nCompressedDataSize = {}\n", compressedSize));
      writeWholeFile(headerTemp, text.data(), text.size());
    }
    if (!previous.exists)
      commitTempFile(dataTemp, plainPath);
    commitTempFile(headerTemp, header);
  } catch (...) {
    QFile::remove(dataTemp);
    if (!headerTemp.isEmpty())
      QFile::remove(headerTemp);
    // Data under a fresh name belong to no header until the new header is in place.
    if (!newData.isEmpty())
      QFile::remove(newData);
    throw;
  }
  if (!previous.removable.isEmpty() && QFileInfo(previous.removable).fileName() != QFileInfo(newData).fileName() &&
      !QFile::remove(previous.removable))
    LOG(WARNING) << "Can not remove the old MetaImage data file " << previous.removable.toStdString();
}

}  // namespace vorn
