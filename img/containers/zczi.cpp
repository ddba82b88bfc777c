#include "img/containers/zczi.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>
#include <fmt/format.h>
#include <glog/logging.h>
#include <oneapi/tbb/parallel_pipeline.h>

#include "img/containers/zczitext.h"
#include "img/containers/zjpegxr.h"
#include "img/core/kelpmetatag.h"
#include "img/core/kelpzeropages.h"
#include "img/core/zalignedbuffer.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zsysteminfo.h"
#include "img/io/kelprawio.h"
#include "img/tiff/ztiff.h"
#include "img/tiff/ztiffwriter.h"

namespace vorn {

// ---- Sources ----

CziSource::CziSource(std::string name, std::uint64_t size)
  : m_name(std::move(name))
  , m_size(size)
{
}

CziSource::~CziSource() = default;

void CziSource::failPastEnd(std::uint64_t offset, std::uint64_t n) const
{
  throw ZException(
    fmt::format("Invalid CZI file {}: {} bytes at byte {} run past its end ({} bytes)", m_name, n, offset, m_size));
}

void CziSource::read(std::uint64_t offset, void* destination, std::size_t n) const
{
  if (offset > m_size || n > m_size - offset)
    failPastEnd(offset, n);
  if (n > 0)
    readAt(offset, destination, n);
}

namespace {

// A read-only descriptor of a regular file and the file's size.
std::pair<int, std::uint64_t> openReadOnly(const QString& file)
{
  checkRegularFile(file);
  errno = 0;
  const QByteArray path = QFile::encodeName(file);
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw ZException(fmt::format("Could not open file {} for reading", file), true);
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ZException(fmt::format("{} is not a regular file", file), true);
  }
  return {fd, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

CziFileSource::CziFileSource(const QString& file)
  : CziFileSource(file, openReadOnly(file))
{
}

CziFileSource::CziFileSource(const QString& file, std::pair<int, std::uint64_t> opened)
  : CziSource(file.toStdString(), opened.second)
  , m_fd(opened.first)
{
}

CziFileSource::~CziFileSource()
{
  ::close(m_fd);
}

std::optional<ZFileIdentity> CziFileSource::identity() const
{
  return fileIdentity(m_fd);
}

void CziFileSource::readAt(std::uint64_t offset, void* destination, std::size_t n) const
{
  const ZPreadResult read = preadFully(m_fd, destination, n, offset);
  if (read.bytes < n)
    throw ZException(
      fmt::format("Invalid CZI file {}: expect {} bytes at byte {}, only read {} bytes", name(), n, offset, read.bytes),
      true);
}

CziMemorySource::CziMemorySource(std::span<const std::uint8_t> bytes, std::string name)
  : CziSource(std::move(name), bytes.size())
  , m_bytes(bytes)
{
}

void CziMemorySource::readAt(std::uint64_t offset, void* destination, std::size_t n) const
{
  std::copy_n(m_bytes.data() + offset, n, static_cast<std::uint8_t*>(destination));
}

CziCursor::CziCursor(const CziSource& source, std::uint64_t position, std::size_t readAhead)
  : m_source(source)
  , m_position(position)
  , m_readAhead(readAhead)
{
}

std::uint64_t CziCursor::remaining() const noexcept
{
  const std::uint64_t end = std::min(m_end, m_source.size());
  return m_position >= end ? 0 : end - m_position;
}

void CziCursor::failPastEnd(std::uint64_t n) const
{
  if (m_end >= m_source.size())
    m_source.failPastEnd(m_position, n);
  throw ZException(fmt::format("Invalid CZI file {}: {} bytes at byte {} run past the end of their segment at byte {}",
                               m_source.name(), n, m_position, m_end));
}

std::span<const std::uint8_t> CziCursor::take(std::size_t n)
{
  if (n > remaining())
    failPastEnd(n);
  if (m_position < m_windowStart || m_position - m_windowStart + n > m_window.size()) {
    // The window reads ahead to the file's end, past a segment's end: the next segment's bytes
    // are usually read next.
    const std::uint64_t inFile = m_source.size() - m_position;
    const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(n, m_readAhead), inFile);
    m_window.resize(static_cast<std::size_t>(want));
    m_source.read(m_position, m_window.data(), m_window.size());
    m_windowStart = m_position;
  }
  const std::span<const std::uint8_t> bytes(m_window.data() + (m_position - m_windowStart), n);
  m_position += n;
  return bytes;
}

void CziCursor::skip(std::uint64_t n)
{
  if (n > remaining())
    failPastEnd(n);
  m_position += n;
}

std::uint64_t CziCursor::checkedSize(std::int64_t value, std::uint64_t unitBytes, const char* what,
                                     std::uint64_t at) const
{
  if (value < 0)
    throw ZException(
      fmt::format("Invalid CZI file {}: {} {} at byte {} is negative", m_source.name(), what, value, at));
  if (static_cast<unsigned __int128>(value) * unitBytes > remaining()) {
    if (m_end < m_source.size())
      throw ZException(fmt::format("Invalid CZI file {}: {} {} at byte {} runs past the end of its segment at byte {}",
                                   m_source.name(), what, value, at, m_end));
    throw ZException(fmt::format("Invalid CZI file {}: {} {} at byte {} runs past the end of the file ({} bytes)",
                                 m_source.name(), what, value, at, m_source.size()));
  }
  return static_cast<std::uint64_t>(value);
}

// ---- Segments ----

bool cziIdentifierIs(const std::array<char, 16>& id, std::string_view expected)
{
  for (std::size_t i = 0; i < 15; ++i) {
    const char c = i < expected.size() ? expected[i] : '\0';
    if (id[i] != c)
      return false;
    if (c == '\0')
      return true;
  }
  return true;
}

CziSegmentHeader readCziSegmentHeader(CziCursor& in)
{
  ZStructReader r = in.fields(kCziSegmentHeaderBytes);
  CziSegmentHeader h;
  const auto id = r.bytes(16);
  std::copy(id.begin(), id.end(), reinterpret_cast<std::uint8_t*>(h.id.data()));
  h.allocatedSize = r.read<std::int64_t>();
  h.usedSize = r.read<std::int64_t>();
  return h;
}

CziFileHeader readCziFileHeader(CziCursor& in)
{
  ZStructReader r = in.fields(80);
  CziFileHeader h;
  h.major = r.read<std::int32_t>();
  h.minor = r.read<std::int32_t>();
  r.skip(8);
  const auto primary = r.bytes(16);
  std::copy(primary.begin(), primary.end(), h.primaryFileGuid.begin());
  const auto guid = r.bytes(16);
  std::copy(guid.begin(), guid.end(), h.fileGuid.begin());
  h.filePart = r.read<std::int32_t>();
  h.directoryPosition = r.read<std::int64_t>();
  h.metadataPosition = r.read<std::int64_t>();
  h.updatePending = r.read<std::int32_t>();
  h.attachmentDirectoryPosition = r.read<std::int64_t>();
  return h;
}

CziDirectoryEntry readCziEntryFixed(CziCursor& in)
{
  ZStructReader r = in.fields(32);
  CziDirectoryEntry e;
  const auto schema = r.bytes(2);
  e.schemaType = {static_cast<char>(schema[0]), static_cast<char>(schema[1])};
  e.pixelType = r.read<std::int32_t>();
  e.filePosition = r.read<std::int64_t>();
  e.filePart = r.read<std::int32_t>();
  e.compression = r.read<std::int32_t>();
  e.pyramidType = r.read<std::uint8_t>();
  r.skip(5);
  e.dimensionCount = r.read<std::int32_t>();
  return e;
}

void readCziDimensions(CziCursor& in, CziDirectoryEntry& entry)
{
  const std::uint64_t count = in.checkedSize(entry.dimensionCount, 20, "DimensionCount", in.position());
  ZStructReader r = in.fields(static_cast<std::size_t>(count) * 20);
  entry.dimensions.resize(static_cast<std::size_t>(count));
  for (CziDimensionEntry& d : entry.dimensions) {
    const auto name = r.bytes(4);
    std::copy(name.begin(), name.end(), reinterpret_cast<std::uint8_t*>(d.dimension.data()));
    d.start = r.read<std::int32_t>();
    d.size = r.read<std::int32_t>();
    d.startCoordinate = r.read<float>();
    d.storedSize = r.read<std::int32_t>();
  }
}

std::string cziFieldText(std::span<const char> field)
{
  const auto end = std::find(field.begin(), field.end(), '\0');
  return std::string(field.begin(), end);
}

CziDirectoryHeader readCziDirectoryHeader(CziCursor& in)
{
  CziDirectoryHeader h;
  h.at = in.position();
  h.entryCount = in.fields(128).read<std::int32_t>();
  return h;
}

CziMetadataHeader readCziMetadataHeader(CziCursor& in)
{
  CziMetadataHeader h;
  h.at = in.position();
  ZStructReader r = in.fields(256);
  h.xmlSize = r.read<std::int32_t>();
  h.attachmentSize = r.read<std::int32_t>();
  return h;
}

CziSubBlockHeader readCziSubBlockHeader(CziCursor& in)
{
  CziSubBlockHeader h;
  h.at = in.position();
  ZStructReader r = in.fields(16);
  h.metadataSize = r.read<std::int32_t>();
  h.attachmentSize = r.read<std::int32_t>();
  h.dataSize = r.read<std::int64_t>();
  h.entry = readCziEntryFixed(in);
  return h;
}

std::uint64_t cziSubBlockDimensionBytes(const CziDirectoryEntry& entry)
{
  return static_cast<std::uint64_t>(std::max<std::int64_t>(208, 20 * std::int64_t{entry.dimensionCount}));
}

// ---- Tile records ----

namespace {

// The name of a dimension entry: blanks around it dropped, NUL characters removed.
std::string dimensionName(const std::array<char, 4>& field)
{
  std::string_view s(field.data(), field.size());
  const auto blank = [](char c) { return c != '\0' && std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  std::string name;
  for (const char c : s)
    if (c != '\0')
      name += c;
  return name;
}

void completeDimensionOrder(std::string& order)
{
  for (const char c : {'T', 'C', 'Z'})
    if (order.find(c) == std::string::npos)
      order += c;
  if (order.find('Y') == std::string::npos)
    order.insert(!order.empty() && order.front() == 'X' ? 1 : 0, 1, 'Y');
  if (order.find('X') == std::string::npos)
    order.insert(0, 1, 'X');
}

}  // namespace

bool cziTileFromEntry(const CziDirectoryEntry& entry, CziTile& tile, CziDirectoryFacts& facts)
{
  tile = CziTile{};
  const bool pyramid = entry.pyramidType != 0;
  tile.ratio = pyramid ? 0 : 1;
  tile.start = {kCziUnnamed, kCziUnnamed, kCziUnnamed, kCziUnnamed, kCziUnnamed};
  tile.size = {1, 1, 1, 1, 1};
  tile.storedSize = {1, 1, 1, 1, 1};
  tile.pixelType = entry.pixelType;
  tile.filePosition = entry.filePosition;
  tile.compression = entry.compression;

  for (const CziDimensionEntry& d : entry.dimensions) {
    const std::string name = dimensionName(d.dimension);
    if (d.size <= 0 || d.storedSize <= 0)
      return false;
    const auto set = [&](std::int64_t ZVoxelCoordinate::*axis, char letter) {
      tile.start.*axis = d.start;
      tile.size.*axis = d.size;
      tile.storedSize.*axis = d.storedSize;
      tile.dimensionOrder += letter;
    };
    if (name == "X" || name == "Y") {
      if (pyramid) {
        // Size / StoredSize to the nearest integer, halves away from zero (both positive).
        const std::int64_t r = (2 * std::int64_t{d.size} + d.storedSize) / (2 * std::int64_t{d.storedSize});
        if (r < 2)
          return false;
        if (tile.ratio > 1 && tile.ratio != r)
          throw ZException("level does not match");
        tile.ratio = r;
      } else if (d.size != d.storedSize) {
        return false;
      }
      set(name == "X" ? &ZVoxelCoordinate::x : &ZVoxelCoordinate::y, name[0]);
    } else if (name == "C") {
      set(&ZVoxelCoordinate::c, 'C');
      tile.channel = d.start;
      const auto [it, inserted] = facts.channelPixelTypes.emplace(d.start, entry.pixelType);
      if (!inserted && it->second != entry.pixelType)
        throw ZException("inconsistent czi channel pixel type");
    } else if (name == "Z") {
      set(&ZVoxelCoordinate::z, 'Z');
    } else if (name == "T") {
      set(&ZVoxelCoordinate::t, 'T');
    } else {
      static constexpr std::tuple<const char*, std::int32_t CziTile::*, const char*> kSingle[] = {
        {"R", &CziTile::rotation, "multiple rotations in one tile"},
        {"S", &CziTile::scene, "multiple scenes in one tile"},
        {"I", &CziTile::illumination, "multiple illuminations in one tile"},
        {"H", &CziTile::phase, "multiple phases in one tile"},
        {"V", &CziTile::view, "multiple views in one tile"},
      };
      for (const auto& [letter, field, message] : kSingle) {
        if (name == letter) {
          if (d.size != 1)
            throw ZException(message);
          tile.*field = d.start;
        }
      }
    }
  }
  if (tile.storedSize.z != 1 || tile.storedSize.t != 1)
    facts.has3dTiles = true;
  completeDimensionOrder(tile.dimensionOrder);
  return true;
}

// ---- Tile index ----

namespace {

bool boxesMeet(const CziTile& tile, const KelpRegion& region)
{
  // Field by field rather than through the coordinate's out-of-line operator[]: every read tests
  // every tile it visits.
  const auto meet = [](std::int64_t start, std::int64_t size, std::int64_t lo, std::int64_t hi) {
    return start < hi && start + size > lo;
  };
  const ZVoxelCoordinate &s = tile.start, &n = tile.size, &lo = region.start, &hi = region.end;
  return meet(s.x, n.x, lo.x, hi.x) && meet(s.y, n.y, lo.y, hi.y) && meet(s.z, n.z, lo.z, hi.z) &&
         meet(s.c, n.c, lo.c, hi.c) && meet(s.t, n.t, lo.t, hi.t);
}

// The largest of the ascending levels not above xRatio nor yRatio, else the smallest (1 for none).
std::int64_t chooseLevel(const std::vector<std::int64_t>& levels, std::uint64_t xRatio, std::uint64_t yRatio)
{
  std::int64_t level = levels.empty() ? 1 : levels.front();
  for (const std::int64_t l : levels) {
    if (static_cast<std::uint64_t>(l) > xRatio || static_cast<std::uint64_t>(l) > yRatio)
      break;
    level = l;
  }
  return level;
}

// Tiles covering more cells than this are visited by every query instead.
constexpr std::int64_t kMaxCellsPerTile = 16;

std::int64_t ceilDiv(std::int64_t a, std::int64_t b)
{
  return a / b + (a % b != 0 ? 1 : 0);
}

// The cells [first, last] of a grid of `cells` cells of `size` from `origin` that the interval
// [lo, hi) can meet; an empty interval (lo == hi) meets what holds lo inside.
std::pair<std::int64_t, std::int64_t> cellRange(std::int64_t lo, std::int64_t hi, std::int64_t origin,
                                                std::int64_t size, std::int64_t cells)
{
  const auto cell = [&](std::int64_t v) {
    const std::int64_t d = v - origin;
    const std::int64_t c = d >= 0 ? d / size : -1;
    return std::clamp<std::int64_t>(c, 0, cells - 1);
  };
  return {cell(lo), cell(std::max(hi - 1, lo))};
}

}  // namespace

CziTileIndex::CziTileIndex(const std::vector<CziTile>& tiles)
  : m_size(tiles.size())
{
  VORN_CHECK(tiles.size() <= std::numeric_limits<std::uint32_t>::max());
  std::map<std::int64_t, std::vector<std::uint32_t>> byLevel;
  for (std::size_t i = 0; i < tiles.size(); ++i)
    byLevel[tiles[i].ratio].push_back(static_cast<std::uint32_t>(i));
  for (auto& [ratio, positions] : byLevel) {
    Level& l = m_levels.emplace_back();
    l.ratio = ratio;
    l.tiles = std::move(positions);
    const auto gridded = [](const CziTile& t) { return t.size.x >= 1 && t.size.y >= 1; };
    std::vector<std::int64_t> widths, heights;
    std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
    std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
    for (const std::uint32_t p : l.tiles) {
      const CziTile& t = tiles[p];
      if (!gridded(t))
        continue;
      x0 = std::min(x0, t.start.x);
      y0 = std::min(y0, t.start.y);
      x1 = std::max(x1, t.start.x + t.size.x);
      y1 = std::max(y1, t.start.y + t.size.y);
      widths.push_back(t.size.x);
      heights.push_back(t.size.y);
    }
    if (!widths.empty()) {
      const auto median = [](std::vector<std::int64_t>& v) {
        const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        std::nth_element(v.begin(), mid, v.end());
        return *mid;
      };
      l.x0 = x0;
      l.y0 = y0;
      l.cellWidth = median(widths);
      l.cellHeight = median(heights);
      // At most about four cells per tile: a few tiles strewn over a wide scene get large cells.
      const unsigned __int128 most = 4 * static_cast<unsigned __int128>(widths.size()) + 16;
      for (;;) {
        l.columns = ceilDiv(x1 - x0, l.cellWidth);
        l.rows = ceilDiv(y1 - y0, l.cellHeight);
        if (static_cast<unsigned __int128>(l.columns) * static_cast<unsigned __int128>(l.rows) <= most)
          break;
        if (l.columns > 1)
          l.cellWidth *= 2;
        if (l.rows > 1)
          l.cellHeight *= 2;
      }
    }
    // visit(cell) for each cell a tile covers; false (nothing visited) for a tile that goes to the
    // wide list instead.
    const auto forEachCell = [&](const CziTile& t, auto&& visit) {
      if (!gridded(t))
        return false;
      const auto [c0, c1] = cellRange(t.start.x, t.start.x + t.size.x, l.x0, l.cellWidth, l.columns);
      const auto [r0, r1] = cellRange(t.start.y, t.start.y + t.size.y, l.y0, l.cellHeight, l.rows);
      if ((c1 - c0 + 1) * (r1 - r0 + 1) > kMaxCellsPerTile)
        return false;
      for (std::int64_t r = r0; r <= r1; ++r)
        for (std::int64_t c = c0; c <= c1; ++c)
          visit(static_cast<std::size_t>(r * l.columns + c));
      return true;
    };
    // The cells' lists counted first, then filled in list order.
    l.cellStarts.assign(static_cast<std::size_t>(l.columns * l.rows) + 1, 0);
    for (const std::uint32_t p : l.tiles)
      forEachCell(tiles[p], [&](std::size_t cell) { ++l.cellStarts[cell + 1]; });
    std::partial_sum(l.cellStarts.begin(), l.cellStarts.end(), l.cellStarts.begin());
    l.cellTiles.resize(l.cellStarts.back());
    std::vector<std::size_t> next(l.cellStarts.begin(), l.cellStarts.end() - 1);
    for (const std::uint32_t p : l.tiles)
      if (!forEachCell(tiles[p], [&](std::size_t cell) { l.cellTiles[next[cell]++] = p; }))
        l.wide.push_back(p);
  }
}

std::vector<std::int64_t> CziTileIndex::levels() const
{
  std::vector<std::int64_t> out;
  out.reserve(m_levels.size());
  for (const Level& l : m_levels)
    out.push_back(l.ratio);
  return out;
}

std::int64_t CziTileIndex::level(std::uint64_t xRatio, std::uint64_t yRatio) const
{
  // As cziLevel, which checks every tile: the smallest level stands for them all.
  VORN_CHECK(m_levels.empty() || m_levels.front().ratio >= 1, "a tile of level 0 (a pyramid entry without x or y)");
  return chooseLevel(levels(), xRatio, yRatio);
}

const CziTileIndex::Level* CziTileIndex::find(std::int64_t level) const noexcept
{
  const auto it = std::lower_bound(m_levels.begin(), m_levels.end(), level,
                                   [](const Level& l, std::int64_t ratio) { return l.ratio < ratio; });
  return it != m_levels.end() && it->ratio == level ? &*it : nullptr;
}

std::vector<const CziTile*> CziTileIndex::tilesAt(const std::vector<CziTile>& tiles, std::int64_t level) const
{
  VORN_CHECK(tiles.size() == m_size, "the tile list indexed");
  std::vector<const CziTile*> out;
  if (const Level* l = find(level)) {
    out.reserve(l->tiles.size());
    for (const std::uint32_t p : l->tiles)
      out.push_back(&tiles[p]);
  }
  return out;
}

std::vector<const CziTile*> CziTileIndex::meeting(const std::vector<CziTile>& tiles, std::int64_t level,
                                                  const KelpRegion& box) const
{
  VORN_CHECK(tiles.size() == m_size, "the tile list indexed");
  std::vector<const CziTile*> out;
  const Level* l = find(level);
  if (!l)
    return out;
  std::vector<std::uint32_t> candidates(l->wide);
  if (l->columns > 0) {
    const auto [c0, c1] = cellRange(box.start.x, box.end.x, l->x0, l->cellWidth, l->columns);
    const auto [r0, r1] = cellRange(box.start.y, box.end.y, l->y0, l->cellHeight, l->rows);
    for (std::int64_t r = r0; r <= r1; ++r) {
      const auto row = static_cast<std::size_t>(r * l->columns);
      const std::size_t first = l->cellStarts[row + static_cast<std::size_t>(c0)];
      const std::size_t last = l->cellStarts[row + static_cast<std::size_t>(c1) + 1];
      candidates.insert(candidates.end(), l->cellTiles.begin() + static_cast<std::ptrdiff_t>(first),
                        l->cellTiles.begin() + static_cast<std::ptrdiff_t>(last));
    }
  }
  // A tile in several of the cells comes once; list order is the order of positions.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const std::uint32_t p : candidates)
    if (boxesMeet(tiles[p], box))
      out.push_back(&tiles[p]);
  return out;
}

std::uint64_t CziTileIndex::bytes() const noexcept
{
  std::uint64_t total = sizeof(CziTileIndex);
  for (const Level& l : m_levels)
    total += sizeof(Level) + sizeof(std::size_t) * l.cellStarts.capacity() +
             sizeof(std::uint32_t) * (l.tiles.capacity() + l.cellTiles.capacity() + l.wide.capacity());
  return total;
}

// ---- Metadata ----

void CziParse::reset()
{
  metadataXml.clear();
  hasVoxelSize = false;
  voxelSizeX = voxelSizeY = voxelSizeZ = -1.0;
  hasChannelInfo = false;
  channelColors.clear();
  channelNames.clear();
  channelPixelTypes.clear();
  channelBitCounts.clear();
  hasScenePositions = false;
  sceneCenterX.clear();
  sceneCenterY.clear();
  displayChannelColors.clear();
  displayChannelNames.clear();
  separateChannels = false;
  has3dTiles = false;
  sceneTiles.clear();
  sceneIndexes.clear();
  infos.clear();
}

bool parseCziColor(std::string_view text, col4& color)
{
  if (!text.empty() && text.front() == '#')
    text.remove_prefix(1);
  if (text.size() == 8)
    text.remove_prefix(2);
  if (text.size() != 6)
    return false;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::uint8_t rgb[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex(text[2 * i]);
    const int lo = hex(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      LOG(WARNING) << "can not parse czi channel color " << text;
      return false;
    }
    rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  color = col4{rgb[0], rgb[1], rgb[2], 255};
  return true;
}

namespace {

bool isNamed(const QXmlStreamReader& xml, const char* name)
{
  return xml.name() == QLatin1String(name);
}

// Runs f for every child element of the current element; f consumes the element it is given
// (reads it to its end), anything else is skipped whole.
template <class F>
void forEachChild(QXmlStreamReader& xml, F&& f)
{
  while (xml.readNextStartElement())
    f();
}

// Descends through the named chain of child elements below the current one, then calls f on each
// child named `leaf` of the last; every other element on the way is skipped.
template <class F>
void walkPath(QXmlStreamReader& xml, std::span<const char* const> path, const char* leaf, F&& f)
{
  if (path.empty()) {
    forEachChild(xml, [&] {
      if (isNamed(xml, leaf))
        f();
      else
        xml.skipCurrentElement();
    });
    return;
  }
  const char* next = path.front();
  const std::span<const char* const> rest = path.subspan(1);
  forEachChild(xml, [&] {
    if (isNamed(xml, next))
      walkPath(xml, rest, leaf, f);
    else
      xml.skipCurrentElement();
  });
}

QString elementText(QXmlStreamReader& xml)
{
  return xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
}

std::string attributeText(const QXmlStreamReader& xml, const char* name)
{
  return xml.attributes().value(QLatin1String(name)).toString().toStdString();
}

std::int32_t pixelTypeOfName(const QString& text)
{
  if (text.isEmpty())
    throw ZException("Can not parse czi channel pixel type");
  static constexpr std::pair<const char*, std::int32_t> kNames[] = {
    {"Gray8", 0},
    {"Gray16", 1},
    {"Gray32Float", 2},
    {"Bgr24", 3},
    {"Bgr48", 4},
    {"Bgr96Float", 8},
    {"Bgra32", 9},
    {"Gray64ComplexFloat", 10},
    {"Bgr192ComplexFloat", 11},
    {"Gray32", 12},
    {"Gray64", 13},
  };
  for (const auto& [name, value] : kNames)
    if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
      return value;
  throw ZException(fmt::format("Not supported czi pixel type: {}", text));
}

void readImageChannel(QXmlStreamReader& xml, CziParse& p)
{
  p.channelNames.push_back(attributeText(xml, "Name"));
  std::optional<col4> color;
  std::optional<std::int32_t> pixelType;
  std::optional<std::int64_t> bitCount;
  forEachChild(xml, [&] {
    if (isNamed(xml, "Color")) {
      col4 c;
      const QByteArray text = elementText(xml).toUtf8();
      if (parseCziColor(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), c))
        color = c;
    } else if (isNamed(xml, "PixelType")) {
      pixelType = pixelTypeOfName(elementText(xml));
    } else if (isNamed(xml, "ComponentBitCount")) {
      bool ok = false;
      const qlonglong bits = elementText(xml).toLongLong(&ok);
      if (!ok)
        throw ZException("Can not parse czi bit count");
      bitCount = bits;
    } else {
      xml.skipCurrentElement();
    }
  });
  if (color)
    p.channelColors.push_back(*color);
  if (pixelType)
    p.channelPixelTypes.push_back(*pixelType);
  if (bitCount)
    p.channelBitCounts.push_back(*bitCount);
}

void readScene(QXmlStreamReader& xml, CziParse& p)
{
  while (xml.readNextStartElement()) {
    if (!isNamed(xml, "CenterPosition")) {
      xml.skipCurrentElement();
      continue;
    }
    const QStringList parts = elementText(xml).split(QLatin1Char(','));
    bool okX = false;
    bool okY = false;
    const double x = parts.size() == 2 ? parts[0].trimmed().toDouble(&okX) : 0.0;
    const double y = parts.size() == 2 ? parts[1].trimmed().toDouble(&okY) : 0.0;
    if (!okX || !okY) {
      // The rest of this scene is not read, and nothing in it is taken for a scene.
      xml.skipCurrentElement();
      return;
    }
    p.sceneCenterX.push_back(x);
    p.sceneCenterY.push_back(y);
  }
}

void readDistance(QXmlStreamReader& xml, CziParse& p)
{
  if (!xml.attributes().hasAttribute(QLatin1String("Id")))
    throw ZException("missing items id attribute");
  const QString id = xml.attributes().value(QLatin1String("Id")).toString();
  double* target = id == QLatin1String("X")   ? &p.voxelSizeX
                   : id == QLatin1String("Y") ? &p.voxelSizeY
                   : id == QLatin1String("Z") ? &p.voxelSizeZ
                                              : nullptr;
  if (!target) {
    xml.skipCurrentElement();
    return;
  }
  forEachChild(xml, [&] {
    if (!isNamed(xml, "Value")) {
      xml.skipCurrentElement();
      return;
    }
    bool ok = false;
    const double v = elementText(xml).toDouble(&ok);
    if (!ok)
      throw ZException(fmt::format("Can not parse Distance {}", id));
    *target = v;
  });
}

void readDisplayChannel(QXmlStreamReader& xml, CziParse& p)
{
  p.displayChannelNames.push_back(attributeText(xml, "Name"));
  std::optional<col4> color;
  forEachChild(xml, [&] {
    if (!isNamed(xml, "Color")) {
      xml.skipCurrentElement();
      return;
    }
    col4 c;
    const QByteArray text = elementText(xml).toUtf8();
    if (parseCziColor(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), c))
      color = c;
  });
  if (color)
    p.displayChannelColors.push_back(*color);
}

constexpr const char* kImagePath[] = {"Image"};
constexpr const char* kScenesPath[] = {"Scenes"};
constexpr const char* kItemsPath[] = {"Items"};
constexpr const char* kChannelsPath[] = {"Channels"};

void walkMetadata(QXmlStreamReader& xml, CziParse& p)
{
  VORN_CHECK(xml.isStartElement() && xml.name() == QString("Metadata"));
  forEachChild(xml, [&] {
    if (isNamed(xml, "Information")) {
      walkPath(xml, kImagePath, "Dimensions", [&] {
        forEachChild(xml, [&] {
          if (isNamed(xml, "Channels"))
            walkPath(xml, {}, "Channel", [&] { readImageChannel(xml, p); });
          else if (isNamed(xml, "S"))
            walkPath(xml, kScenesPath, "Scene", [&] { readScene(xml, p); });
          else
            xml.skipCurrentElement();
        });
      });
    } else if (isNamed(xml, "Scaling")) {
      walkPath(xml, kItemsPath, "Distance", [&] { readDistance(xml, p); });
    } else if (isNamed(xml, "DisplaySetting")) {
      walkPath(xml, kChannelsPath, "Channel", [&] { readDisplayChannel(xml, p); });
    } else {
      xml.skipCurrentElement();
    }
  });
}

template <class V>
void dropIfShorter(std::vector<V>& list, std::size_t count)
{
  if (!list.empty() && list.size() < count)
    list.clear();
}

void postProcessMetadata(CziParse& p)
{
  if (p.voxelSizeX > 0 && p.voxelSizeY > 0) {
    p.hasVoxelSize = true;
    p.voxelSizeX *= 1e6;
    p.voxelSizeY *= 1e6;
    p.voxelSizeZ = p.voxelSizeZ <= 0 ? 1.0 : p.voxelSizeZ * 1e6;
  }
  const std::size_t channels = p.channelNames.size();
  dropIfShorter(p.channelColors, channels);
  dropIfShorter(p.channelPixelTypes, channels);
  dropIfShorter(p.channelBitCounts, channels);
  dropIfShorter(p.displayChannelColors, p.displayChannelNames.size());
  if (p.displayChannelNames.size() == channels) {
    for (std::size_t i = 0; i < channels; ++i)
      if (p.channelNames[i].empty())
        p.channelNames[i] = p.displayChannelNames[i];
    if (p.channelColors.empty() && !p.displayChannelColors.empty())
      p.channelColors = p.displayChannelColors;
  }
  const auto& types = p.channelPixelTypes;
  if (types.size() >= 2) {
    if (std::any_of(types.begin(), types.end(), [&](std::int32_t t) { return t != types.front(); }) ||
        isCziColorPixelType(types.front()))
      p.separateChannels = true;
  }
  p.hasChannelInfo = !p.channelNames.empty();
  p.hasScenePositions = !p.sceneCenterX.empty() && p.sceneCenterX.size() == p.sceneCenterY.size();
}

}  // namespace

void parseCziMetadata(std::string_view xmlText, CziParse& p)
{
  QXmlStreamReader xml(QByteArray::fromRawData(xmlText.data(), static_cast<qsizetype>(xmlText.size())));
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && isNamed(xml, "Metadata")) {
      walkMetadata(xml, p);
      break;
    }
  }
  if (xml.hasError())
    throw ZException(fmt::format("error parsing czi metadata xml: {}", xml.errorString()));
  postProcessMetadata(p);
}

// ---- Pixel types, scenes, infos ----

bool isCziColorPixelType(std::int32_t pixelType) noexcept
{
  return pixelType == 3 || pixelType == 4 || pixelType == 8 || pixelType == 9;
}

CziPixelType cziPixelType(std::int32_t pixelType)
{
  switch (pixelType) {
    case 0:
      return {VoxelFormat::Unsigned, 1, 1, false};
    case 1:
      return {VoxelFormat::Unsigned, 2, 1, false};
    case 2:
      return {VoxelFormat::Float, 4, 1, false};
    case 3:
      return {VoxelFormat::Unsigned, 1, 3, false};
    case 4:
      return {VoxelFormat::Unsigned, 2, 3, false};
    case 8:
      return {VoxelFormat::Float, 4, 3, false};
    case 9:
      return {VoxelFormat::Unsigned, 1, 4, true};
    case 10:
      throw ZException("complex gray64 image not supported");
    case 11:
      throw ZException("complex bgr192 image not supported");
    case 12:
      return {VoxelFormat::Unsigned, 4, 1, false};
    case 13:
      return {VoxelFormat::Float, 8, 1, false};
    default:
      throw ZException("Wrong Pixel Type");
  }
}

namespace {

// A segment header with identifier `id` at `position`; false when none stands there (a position
// outside the file counts as none).
bool segmentAt(CziCursor& in, std::int64_t position, std::string_view id)
{
  const std::uint64_t size = in.source().size();
  if (position < 0 || static_cast<std::uint64_t>(position) > size ||
      size - static_cast<std::uint64_t>(position) < kCziSegmentHeaderBytes)
    return false;
  in.seek(static_cast<std::uint64_t>(position));
  return cziIdentifierIs(readCziSegmentHeader(in).id, id);
}

using SceneKey = std::array<std::int32_t, 6>;

// The names (or colours) of the metadata that an info of numChannels channels takes: all when the
// counts agree, the one at chIdx for a one-channel scene of separated channels, else none.
template <class V>
std::vector<V> perChannel(const std::vector<V>& list, std::uint64_t numChannels, bool separated, std::int64_t chIdx)
{
  if (numChannels == list.size())
    return list;
  if (numChannels == 1 && numChannels < list.size()) {
    VORN_CHECK(separated, "m_shouldSeparateChannelsToDifferentScenes");
    VORN_CHECK(chIdx >= 0);
    if (static_cast<std::uint64_t>(chIdx) >= list.size())
      throw ZException("channel number does not match metadata");
    return {list[static_cast<std::size_t>(chIdx)]};
  }
  return {};
}

auto tileOrderKey(const CziTile& t)
{
  return std::make_tuple(t.ratio, t.start.x, t.start.y, t.start.z, t.start.t, t.start.c);
}

void buildScenes(const CziSource& source, std::vector<CziTile>& tiles, CziParse& p)
{
  std::map<SceneKey, std::vector<CziTile>> scenes;
  for (CziTile& tile : tiles) {
    if (p.separateChannels) {
      VORN_CHECK(tile.size.c == 1);
      tile.start.c = 0;
    }
    const SceneKey key{tile.view,  tile.phase,    tile.illumination,
                       tile.scene, tile.rotation, p.separateChannels ? tile.channel : 0};
    scenes[key].push_back(std::move(tile));
  }
  std::int32_t channelBase = 0;
  const bool channelIndexed = p.separateChannels && p.hasChannelInfo;
  if (channelIndexed && !scenes.empty()) {
    channelBase = scenes.begin()->first[5];
    for (const auto& [key, list] : scenes)
      channelBase = std::min(channelBase, key[5]);
  }

  const std::int64_t unnamed = kCziUnnamed;
  for (auto& [key, list] : scenes) {
    const std::size_t index = p.infos.size();
    ZVoxelCoordinate lo{unnamed, unnamed, unnamed, unnamed, unnamed};
    ZVoxelCoordinate hi{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::min()};
    bool fullResolution = false;
    for (const CziTile& t : list) {
      if (t.ratio != 1)
        continue;
      fullResolution = true;
      for (int d = 0; d < 5; ++d) {
        const auto dim = static_cast<Dimension>(d);
        lo[dim] = std::min(lo[dim], t.start[dim]);
        hi[dim] = std::max(hi[dim], t.start[dim] + t.size[dim]);
      }
    }
    if (!fullResolution)
      throw ZException(
        fmt::format("czi file {}: scene {} holds no full-resolution tiles, only pyramid levels", source.name(), index));
    KelpInfo info;
    for (int d = 0; d < 5; ++d) {
      const auto dim = static_cast<Dimension>(d);
      if (lo[dim] == unnamed) {
        lo[dim] = 0;
        hi[dim] = 1;
      }
    }
    info.width = static_cast<std::uint64_t>(hi.x - lo.x);
    info.height = static_cast<std::uint64_t>(hi.y - lo.y);
    info.depth = static_cast<std::uint64_t>(hi.z - lo.z);
    info.numChannels = static_cast<std::uint64_t>(hi.c - lo.c);
    info.numTimes = static_cast<std::uint64_t>(hi.t - lo.t);
    // Every plane of a scene is held by a directory entry or lies in a stored tile, so a file
    // cannot describe more planes than it has bytes; a damaged extent would otherwise make the
    // infos (names, colours, stamps) and the plane sub-blocks allocate without bound.
    const unsigned __int128 planes = static_cast<unsigned __int128>(info.depth) * info.numChannels * info.numTimes;
    if (planes > source.size())
      throw ZException(fmt::format("Invalid CZI file {}: scene {} spans {} x {} x {} planes (z, c, t), more than "
                                   "its {} bytes can hold",
                                   source.name(), index, info.depth, info.numChannels, info.numTimes, source.size()));
    if (p.hasVoxelSize) {
      info.voxelSizeX = p.voxelSizeX;
      info.voxelSizeY = p.voxelSizeY;
      info.voxelSizeZ = p.voxelSizeZ;
      info.voxelSizeUnit = VoxelSizeUnit::um;
    }
    const std::int32_t pixelType = list.front().pixelType;
    const CziPixelType type = cziPixelType(pixelType);
    info.voxelFormat = type.format;
    info.bytesPerVoxel = type.bytesPerVoxel;
    if (type.channels > 1) {
      VORN_CHECK(info.numChannels == 1);
      info.numChannels = type.channels;
      info.lastChannelIsAlphaChannel = type.alpha;
    }
    const std::int64_t chIdx = channelIndexed ? std::int64_t{key[5]} - channelBase : -1;
    if (p.hasChannelInfo) {
      info.channelNames = perChannel(p.channelNames, info.numChannels, p.separateChannels, chIdx);
      info.channelColors = perChannel(p.channelColors, info.numChannels, p.separateChannels, chIdx);
      if (info.voxelFormat == VoxelFormat::Unsigned && info.bytesPerVoxel == 2) {
        const auto& bits = p.channelBitCounts;
        if (bits.size() == 1 || (!bits.empty() && bits.size() == info.numChannels)) {
          info.validBitCount =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, *std::max_element(bits.begin(), bits.end())));
        } else {
          const std::vector<std::int64_t> one = perChannel(bits, info.numChannels, p.separateChannels, chIdx);
          if (!one.empty())
            info.validBitCount = static_cast<std::uint64_t>(std::max<std::int64_t>(0, one.front()));
        }
      }
    }
    info.updateDefaults();
    p.infos.push_back(std::move(info));

    for (CziTile& t : list) {
      for (int d = 0; d < 5; ++d) {
        const auto dim = static_cast<Dimension>(d);
        if (t.start[dim] == unnamed) {
          t.start[dim] = 0;
          t.size[dim] = 1;
        }
        t.start[dim] -= lo[dim];
      }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const CziTile& a, const CziTile& b) { return tileOrderKey(a) < tileOrderKey(b); });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const CziTile& a, const CziTile& b) { return tileOrderKey(a) == tileOrderKey(b); }),
               list.end());
    p.sceneTiles.push_back(std::move(list));
  }
  if (p.hasScenePositions && p.sceneCenterX.size() == p.infos.size()) {
    for (std::size_t i = 0; i < p.infos.size(); ++i)
      p.infos[i].position = {p.sceneCenterX[i], p.sceneCenterY[i]};
  }
}

}  // namespace

void parseCzi(const CziSource& source, CziParse& p)
{
  p.reset();
  CziCursor in(source, 0);
  if (!cziIdentifierIs(readCziSegmentHeader(in).id, "ZISRAWFILE"))
    throw ZException("incorrect czi file header");
  const CziFileHeader header = readCziFileHeader(in);
  if (header.updatePending != 0)
    throw ZException("can not read czi file with pending update");

  if (segmentAt(in, header.metadataPosition, "ZISRAWMETADATA")) {
    const CziMetadataHeader metadata = readCziMetadataHeader(in);
    const std::uint64_t n = in.checkedSize(metadata.xmlSize, 1, "XmlSize", metadata.at);
    const std::span<const std::uint8_t> xml = in.take(static_cast<std::size_t>(n));
    p.metadataXml.assign(reinterpret_cast<const char*>(xml.data()), xml.size());
    VLOG(1) << p.metadataXml;
    parseCziMetadata(p.metadataXml, p);
  } else {
    LOG(WARNING) << "no metadata in czi file";
  }

  CziCursor dir(source, 0, std::size_t{1} << 20);
  if (!segmentAt(dir, header.directoryPosition, "ZISRAWDIRECTORY"))
    throw ZException("empty czi file");
  const CziDirectoryHeader directory = readCziDirectoryHeader(dir);
  if (directory.entryCount <= 0)
    throw ZException("no data block in czi");
  const std::uint64_t count = dir.checkedSize(directory.entryCount, 32, "EntryCount", directory.at);
  CziDirectoryFacts facts;
  std::vector<CziTile> tiles;
  tiles.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    CziDirectoryEntry entry = readCziEntryFixed(dir);
    readCziDimensions(dir, entry);
    CziTile tile;
    if (cziTileFromEntry(entry, tile, facts))
      tiles.push_back(std::move(tile));
  }
  p.has3dTiles = facts.has3dTiles;
  const auto& types = facts.channelPixelTypes;
  if (!p.separateChannels && types.size() >= 2) {
    const std::int32_t first = types.begin()->second;
    if (std::any_of(types.begin(), types.end(), [&](const auto& kv) { return kv.second != first; }) ||
        isCziColorPixelType(first))
      p.separateChannels = true;
  }
  buildScenes(source, tiles, p);
  p.sceneIndexes.reserve(p.sceneTiles.size());
  for (const std::vector<CziTile>& list : p.sceneTiles)
    p.sceneIndexes.emplace_back(list);
}

std::vector<CziRun> cziRuns(const std::vector<CziTile>& tiles, std::uint64_t numChannels)
{
  std::vector<CziRun> runs;
  const auto samePlace = [](const CziTile& a, const CziTile& b) {
    return a.ratio == b.ratio && a.start.x == b.start.x && a.start.y == b.start.y && a.start.z == b.start.z &&
           a.start.t == b.start.t;
  };
  for (std::size_t first = 0; first < tiles.size();) {
    std::size_t last = first + 1;
    while (last < tiles.size() && samePlace(tiles[first], tiles[last]))
      ++last;
    const std::uint64_t n = last - first;
    if (n > numChannels)
      throw ZException("invalid tiles: too many channels");
    runs.push_back({first, last, n < numChannels});
    first = last;
  }
  return runs;
}

// ---- Sub-blocks ----

CziSubBlockData locateCziSubBlock(const CziSource& source, const CziTile& tile)
{
  CziCursor in(source, 0, 512);
  if (!segmentAt(in, tile.filePosition, "ZISRAWSUBBLOCK"))
    throw ZException("can not locate czi tile");
  // The attachment follows the data and is not read.
  const CziSubBlockHeader header = readCziSubBlockHeader(in);
  CziSubBlockData data;
  data.dataSize = header.dataSize;
  data.pixelType = header.entry.pixelType;
  data.compression = header.entry.compression;
  const std::uint64_t metadata = in.checkedSize(header.metadataSize, 1, "MetadataSize", header.at);
  in.skip(cziSubBlockDimensionBytes(header.entry));
  in.skip(metadata);
  data.dataOffset = in.position();
  return data;
}

namespace {

// What the bytes of a tile hold when they are voxels.
struct TileLayout
{
  KelpInfo info;
  std::string order;  // the storage order, "C" first for interleaved colour samples
  bool color = false;
};

std::uint64_t saturatingProduct(std::initializer_list<std::uint64_t> factors)
{
  std::uint64_t p = 1;
  for (const std::uint64_t f : factors)
    if (__builtin_mul_overflow(p, f, &p))
      return std::numeric_limits<std::uint64_t>::max();
  return p;
}

TileLayout storedLayout(const CziTile& tile, std::int32_t pixelType)
{
  const CziPixelType type = cziPixelType(pixelType);
  TileLayout layout;
  KelpInfo& info = layout.info;
  info.width = static_cast<std::uint64_t>(tile.storedSize.x);
  info.height = static_cast<std::uint64_t>(tile.storedSize.y);
  info.depth = static_cast<std::uint64_t>(tile.storedSize.z);
  info.numChannels = static_cast<std::uint64_t>(tile.storedSize.c);
  info.numTimes = static_cast<std::uint64_t>(tile.storedSize.t);
  info.voxelFormat = type.format;
  info.bytesPerVoxel = type.bytesPerVoxel;
  layout.order = tile.dimensionOrder;
  if (type.channels > 1) {
    VORN_CHECK(info.numChannels == 1);
    std::erase(layout.order, 'C');
    layout.order.insert(layout.order.begin(), 'C');
    info.numChannels = type.channels;
    info.lastChannelIsAlphaChannel = type.alpha;
    layout.color = true;
  }
  info.updateDefaults();
  return layout;
}

std::uint64_t rawBytes(const KelpInfo& info)
{
  return saturatingProduct({info.width, info.height, info.depth, info.numChannels, info.numTimes, info.bytesPerVoxel});
}

std::uint64_t extentOfLetter(const KelpInfo& info, char letter)
{
  switch (letter) {
    case 'X':
      return info.width;
    case 'Y':
      return info.height;
    case 'Z':
      return info.depth;
    case 'C':
      return info.numChannels;
    default:
      return info.numTimes;
  }
}

// The voxels of `bytes` (the tile's raw layout) as an image. When the stored order already is the
// image layout, the image borrows `owner`'s memory instead of copying it.
Kelp rawTile(const std::shared_ptr<std::uint8_t>& owner, const std::uint8_t* bytes, const TileLayout& layout,
             const CziSource& source, const CziTile& tile)
{
  std::string sorted = layout.order;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != "CTXYZ")
    throw ZException(fmt::format("Invalid CZI file {}: tile at byte {} has the dimension order {}", source.name(),
                                 tile.filePosition, layout.order));
  const KelpInfo& info = layout.info;
  std::string significant;
  for (const char c : layout.order)
    if (extentOfLetter(info, c) > 1)
      significant += c;
  std::string planar;
  for (const char c : std::string_view("XYZCT"))
    if (extentOfLetter(info, c) > 1)
      planar += c;
  if (!layout.color && significant == planar) {
    std::vector<Kelp::Block> blocks;
    const std::uint64_t timeBytes = info.timeByteNumber();
    for (std::uint64_t t = 0; t < info.numTimes; ++t)
      blocks.emplace_back(owner, const_cast<std::uint8_t*>(bytes) + t * timeBytes);
    Kelp img;
    img.wrapBlocks(std::move(blocks), info);
    return img;
  }
  Kelp img = Kelp::forOverwrite(info);
  readWithDimensionOrder(bytes, QString::fromLatin1(layout.order.data(), static_cast<qsizetype>(layout.order.size())),
                         img, layout.color);
  return img;
}

// A stream that decodes to more pixels than the tile record stores is refused.
void checkStreamPixels(const KelpInfo& stream, const CziTile& tile, const char* codec, const CziSource& source)
{
  const std::uint64_t pixels = saturatingProduct({stream.width, stream.height, stream.depth, stream.numTimes});
  const std::uint64_t stored =
    saturatingProduct({static_cast<std::uint64_t>(tile.storedSize.x), static_cast<std::uint64_t>(tile.storedSize.y),
                       static_cast<std::uint64_t>(tile.storedSize.z), static_cast<std::uint64_t>(tile.storedSize.t)});
  if (pixels > stored)
    throw ZException(fmt::format("Invalid CZI file {}: the {} stream of the tile at byte {} holds {} x {} pixels, "
                                 "more than the {} x {} of its tile record",
                                 source.name(), codec, tile.filePosition, stream.width, stream.height,
                                 tile.storedSize.x, tile.storedSize.y));
}

void checkDecodedAsPromised(const Kelp& img, const KelpInfo& promised, const char* codec)
{
  const KelpInfo& got = img.info();
  if (!got.isSameSize(promised) || got.bytesPerVoxel != promised.bytesPerVoxel ||
      got.voxelFormat != promised.voxelFormat)
    throw ZException(
      fmt::format("the {} decoder delivered <{}> where the stream's header promised <{}>", codec, got, promised));
}

// Room in front of an LZW sub-block's data for the TIFF header that makes it a one-strip file.
constexpr std::size_t kLzwHeaderBytes = 192;

// The bytes of a located sub-block: DataSize bytes at `lead` (0 or kLzwHeaderBytes) of a 64-byte
// aligned buffer of DataSize + kLzwHeaderBytes bytes whose other bytes are zero.
struct TileBytes
{
  std::shared_ptr<std::uint8_t> buffer;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

TileBytes readTileBytes(const CziSource& source, const CziSubBlockData& d, std::size_t lead)
{
  const auto n = static_cast<std::uint64_t>(d.dataSize);
  if (d.dataOffset > source.size() || n > source.size() - d.dataOffset)
    source.failPastEnd(d.dataOffset, n);
  TileBytes bytes;
  bytes.size = static_cast<std::size_t>(n);
  bytes.buffer = std::shared_ptr<std::uint8_t>(
    static_cast<std::uint8_t*>(alignedAllocate(bytes.size + kLzwHeaderBytes)), AlignedDeleter());
  bytes.data = bytes.buffer.get() + lead;
  std::fill_n(bytes.buffer.get(), lead, std::uint8_t{0});
  std::fill_n(bytes.data + bytes.size, kLzwHeaderBytes - lead, std::uint8_t{0});
  source.read(d.dataOffset, bytes.data, bytes.size);
  return bytes;
}

void writeTiffEntry(ZStructWriter& w, std::uint16_t tag, std::uint16_t type, std::uint64_t value)
{
  w.write(tag).write(type).write(std::uint64_t{1});
  switch (type) {
    case 3:
      w.write(static_cast<std::uint16_t>(value)).zeros(6);
      break;
    case 4:
      w.write(static_cast<std::uint32_t>(value)).zeros(4);
      break;
    default:
      w.write(value);
      break;
  }
}

Kelp decodeLzw(const TileBytes& bytes, const TileLayout& layout, const CziSource& source, const CziTile& tile)
{
  const KelpInfo& info = layout.info;
  const std::uint64_t rows = saturatingProduct({info.height, info.depth, info.numChannels, info.numTimes});
  if (rows > std::numeric_limits<std::uint32_t>::max() || info.width > std::numeric_limits<std::uint32_t>::max())
    throw ZException(fmt::format("Invalid CZI file {}: the LZW tile at byte {} is too large for one TIFF strip",
                                 source.name(), tile.filePosition));
  ZStructWriter w(bytes.buffer.get(), kLzwHeaderBytes);
  w.writeBytes("II").write(std::uint16_t{43}).write(std::uint16_t{8}).write(std::uint16_t{0});
  w.write(std::uint64_t{16}).write(std::uint64_t{8});
  writeTiffEntry(w, 256, 4, info.width);
  writeTiffEntry(w, 257, 4, rows);
  writeTiffEntry(w, 258, 3, 8 * info.bytesPerVoxel);
  writeTiffEntry(w, 277, 3, 1);
  writeTiffEntry(w, 259, 3, tiffCompression(Compression::LZW));
  writeTiffEntry(w, 262, 3, 1);
  writeTiffEntry(w, 273, 16, kLzwHeaderBytes);
  writeTiffEntry(w, 279, 16, bytes.size);
  w.write(std::uint64_t{0});

  namespace io = boost::iostreams;
  io::stream<io::array_source> stream(reinterpret_cast<const char*>(bytes.buffer.get()), kLzwHeaderBytes + bytes.size);
  ZTiff tiff;
  tiff.open(stream, false);
  if (tiff.ifds().size() != 1)
    throw ZException(
      fmt::format("Invalid CZI file {}: the LZW tile at byte {} does not decode", source.name(), tile.filePosition));
  KelpInfo planeInfo;
  tiff.ifdInfo(tiff.ifds()[0], planeInfo);
  Kelp plane = Kelp::forOverwrite(planeInfo);
  tiff.readIfdImage(0, plane);
  if (planeInfo.timeByteNumber() != rawBytes(info))
    throw ZException(fmt::format("Invalid CZI file {}: the LZW tile at byte {} does not decode to its stored size",
                                 source.name(), tile.filePosition));
  return rawTile(plane.sharedData(0), plane.data(0), layout, source, tile);
}

Kelp decodeJpegXRTile(const TileBytes& bytes, const CziSource& source, const CziTile& tile)
{
  KelpInfo info;
  readJpegXRInfo(reinterpret_cast<const char*>(bytes.data), bytes.size, info);
  checkStreamPixels(info, tile, "JPEG XR", source);
  Kelp img = Kelp::forOverwrite(info);
  decodeJpegXR(reinterpret_cast<const char*>(bytes.data), bytes.size, reinterpret_cast<char*>(img.data(0)),
               img.info().timeByteNumber());
  return img;
}

Kelp decodeJpegTile(const TileBytes& bytes, const CziCodecs& codecs, const CziSource& source, const CziTile& tile)
{
  if (!codecs.jpeg || !codecs.jpegInfo)
    throw ZException("no JPEG decoder for czi tiles");
  const std::span<const std::uint8_t> stream(bytes.data, bytes.size);
  const KelpInfo info = codecs.jpegInfo(stream);
  checkStreamPixels(info, tile, "JPEG", source);
  Kelp img = codecs.jpeg(stream);
  checkDecodedAsPromised(img, info, "JPEG");
  return img;
}

Kelp decodeOtherTile(const TileBytes& bytes, const CziSubBlockData& d, const CziCodecs& codecs, const CziSource& source,
                     const CziTile& tile)
{
  const TileLayout layout = storedLayout(tile, d.pixelType);
  if (rawBytes(layout.info) == bytes.size)
    return rawTile(bytes.buffer, bytes.data, layout, source, tile);
  try {
    if (!codecs.imageInfo || !codecs.imageDecode)
      throw ZException("no FreeImage decoder for czi tiles");
    if (bytes.size > std::numeric_limits<std::uint32_t>::max())
      throw ZException("Can not load from memory");
    const std::span<const std::uint8_t> stream(bytes.data, bytes.size);
    const KelpInfo info = codecs.imageInfo(stream);
    checkStreamPixels(info, tile, "encoded", source);
    Kelp img = Kelp::forOverwrite(info);
    codecs.imageDecode(stream, img);
    return img;
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    throw ZException(fmt::format("not supported compression type {}: {}", d.compression, e.what()));
  }
}

}  // namespace

Kelp readCziTile(const CziSource& source, const CziTile& tile, const CziCodecs& codecs)
{
  const CziSubBlockData d = locateCziSubBlock(source, tile);
  if (d.dataSize <= 0)
    return Kelp();
  const bool lzw = d.compression == 2;
  const TileBytes bytes = readTileBytes(source, d, lzw ? kLzwHeaderBytes : 0);
  switch (d.compression) {
    case 0: {
      const TileLayout layout = storedLayout(tile, d.pixelType);
      if (rawBytes(layout.info) != bytes.size)
        throw ZException("stored size and tile info don't match");
      return rawTile(bytes.buffer, bytes.data, layout, source, tile);
    }
    case 1:
      return decodeJpegTile(bytes, codecs, source, tile);
    case 2:
      return decodeLzw(bytes, storedLayout(tile, d.pixelType), source, tile);
    case 4:
      return decodeJpegXRTile(bytes, source, tile);
    default:
      return decodeOtherTile(bytes, d, codecs, source, tile);
  }
}

KelpInfo readCziTileInfo(const CziSource& source, const CziTile& tile, const CziCodecs& codecs)
{
  const CziSubBlockData d = locateCziSubBlock(source, tile);
  if (d.dataSize <= 0)
    return KelpInfo();
  if (d.compression == 1 || d.compression == 4) {
    const TileBytes bytes = readTileBytes(source, d, 0);
    KelpInfo info;
    if (d.compression == 4) {
      readJpegXRInfo(reinterpret_cast<const char*>(bytes.data), bytes.size, info);
    } else {
      if (!codecs.jpegInfo)
        throw ZException("no JPEG decoder for czi tiles");
      info = codecs.jpegInfo({bytes.data, bytes.size});
    }
    return info;
  }
  return storedLayout(tile, d.pixelType).info;
}

// ---- Reading ----

std::int64_t cziLevel(const std::vector<CziTile>& tiles, std::uint64_t xRatio, std::uint64_t yRatio)
{
  std::vector<std::int64_t> levels;
  for (const CziTile& tile : tiles) {
    VORN_CHECK(tile.ratio >= 1);
    levels.push_back(tile.ratio);
  }
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return chooseLevel(levels, xRatio, yRatio);
}

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t m)
{
  const std::int64_t q = a / m;
  return (a % m != 0 && (a < 0) != (m < 0)) ? q - 1 : q;
}

// Bytes kept in flight by the decoding pipeline: it holds at most this many bytes of decoded tiles
// (and at least one tile) before they are pasted.
constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{256} << 20;
constexpr std::size_t kMaxTilesInFlight = 32;
// Tiles the directory lists as raw, of at most this many bytes in all (counted as the budget counts
// them, four channels a voxel), are read one after the other: decoding them is a copy, which costs
// less than handing them to the pipeline's tasks (windows of 512 x 512 to 2048 x 2048 8-bit voxels
// from 62 x 62 tiles took half the time or less so).
constexpr std::uint64_t kSerialRawBytes = std::uint64_t{16} << 20;

// Decodes the tiles (in parallel, but for a few raw ones) and pastes them into `result` one after the
// other in list order at offsetOf(tile), then calls after(tile, decoded). The paste order, and so
// the result, is that of a serial loop; a failing tile fails the call when its turn to be pasted
// comes.
template <class Offset, class After>
void pasteTiles(const CziSource& source, const std::vector<const CziTile*>& tiles, Kelp& result,
                const CziCodecs& codecs, Offset&& offsetOf, After&& after)
{
  if (tiles.empty())
    return;
  std::uint64_t largest = 1;
  std::uint64_t total = 0;
  bool raw = true;
  const std::uint64_t voxelBytes = result.info().bytesPerVoxel * 4;  // colour tiles decode to 4 channels at most
  for (const CziTile* t : tiles) {
    const std::uint64_t bytes =
      saturatingProduct({static_cast<std::uint64_t>(t->storedSize.x), static_cast<std::uint64_t>(t->storedSize.y),
                         static_cast<std::uint64_t>(t->storedSize.z), static_cast<std::uint64_t>(t->storedSize.c),
                         static_cast<std::uint64_t>(t->storedSize.t), voxelBytes});
    largest = std::max(largest, bytes);
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + bytes;
    raw = raw && t->compression == 0;
  }
  if (tiles.size() == 1 || (raw && total <= kSerialRawBytes)) {
    for (const CziTile* t : tiles) {
      const Kelp img = readCziTile(source, *t, codecs);
      result.paste(img, offsetOf(*t));
      after(*t, img);
    }
    return;
  }
  const std::size_t tokens =
    static_cast<std::size_t>(std::clamp<std::uint64_t>(kDecodeBudgetBytes / largest, 1, kMaxTilesInFlight));

  struct Decoded
  {
    std::size_t index = 0;
    Kelp img;
    std::exception_ptr error;
  };
  // Nothing throws inside the pipeline: a cancelled pipeline drops the tiles waiting for the serial
  // stage without destroying them. The first failure stops the input and is rethrown after it.
  std::exception_ptr firstError;
  std::atomic<bool> failed{false};
  std::size_t next = 0;
  const auto nextTile = [&](tbb::flow_control& control) -> std::size_t {
    if (next == tiles.size() || failed.load(std::memory_order_acquire)) {
      control.stop();
      return 0;
    }
    return next++;
  };
  const auto decode = [&](std::size_t i) {
    Decoded d;
    d.index = i;
    if (failed.load(std::memory_order_acquire))
      return d;
    try {
      d.img = readCziTile(source, *tiles[i], codecs);
    } catch (...) {
      d.error = std::current_exception();
    }
    return d;
  };
  const auto place = [&](Decoded d) {
    if (firstError)
      return;
    try {
      if (d.error)
        std::rethrow_exception(d.error);
      const CziTile& tile = *tiles[d.index];
      result.paste(d.img, offsetOf(tile));
      after(tile, d.img);
    } catch (...) {
      firstError = std::current_exception();
      failed.store(true, std::memory_order_release);
    }
  };
  tbb::parallel_pipeline(tokens, tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order, nextTile) &
                                   tbb::make_filter<std::size_t, Decoded>(tbb::filter_mode::parallel, decode) &
                                   tbb::make_filter<Decoded, void>(tbb::filter_mode::serial_in_order, place));
  if (firstError)
    std::rethrow_exception(firstError);
}

KelpInfo levelInfo(KelpInfo info, std::int64_t level)
{
  if (level > 1) {
    const auto m = static_cast<std::uint64_t>(level);
    info.width = (info.width + m - 1) / m;
    info.height = (info.height + m - 1) / m;
    info.voxelSizeX *= static_cast<double>(level);
    info.voxelSizeY *= static_cast<double>(level);
  }
  return info;
}

// The region (not the whole scene) at level 1 from the tiles that span it in x and y exactly (of
// `meeting`, the level-1 tiles that meet the region, in list order), when they cover every plane,
// channel and time point of it. False (result untouched or partly pasted) otherwise; `pasted` tells
// whether any tile was pasted.
bool readWholeTiles(const CziSource& source, const std::vector<const CziTile*>& meeting, const KelpRegion& box,
                    Kelp& result, const CziCodecs& codecs, bool& pasted)
{
  std::vector<const CziTile*> spanning;
  for (const CziTile* t : meeting) {
    if (t->start.x == box.start.x && t->start.x + t->size.x == box.end.x && t->start.y == box.start.y &&
        t->start.y + t->size.y == box.end.y)
      spanning.push_back(t);
  }
  const KelpInfo& info = result.info();
  // One flag per (z, c, t) of the region: set once a pasted tile covers that plane whole.
  std::vector<std::uint8_t> covered(static_cast<std::size_t>(info.depth * info.numChannels * info.numTimes), 0);
  pasted = false;
  const auto offsetOf = [&](const CziTile& t) {
    return ZVoxelCoordinate{t.start.x - box.start.x, t.start.y - box.start.y, t.start.z - box.start.z,
                            t.start.c - box.start.c, t.start.t - box.start.t};
  };
  pasteTiles(source, spanning, result, codecs, offsetOf, [&](const CziTile& t, const Kelp& img) {
    const KelpInfo& in = img.info();
    if (img.isEmpty())
      return;
    pasted = true;
    if (in.width < info.width || in.height < info.height)
      return;
    const ZVoxelCoordinate at = offsetOf(t);
    const auto range = [](std::int64_t offset, std::uint64_t extent, std::uint64_t limit) {
      const std::int64_t lo = std::max<std::int64_t>(offset, 0);
      const std::int64_t hi =
        std::min<std::int64_t>(offset + static_cast<std::int64_t>(extent), static_cast<std::int64_t>(limit));
      return std::pair<std::int64_t, std::int64_t>(lo, std::max(lo, hi));
    };
    const auto [z0, z1] = range(at.z, in.depth, info.depth);
    const auto [c0, c1] = range(at.c, in.numChannels, info.numChannels);
    const auto [t0, t1] = range(at.t, in.numTimes, info.numTimes);
    for (std::int64_t tt = t0; tt < t1; ++tt)
      for (std::int64_t c = c0; c < c1; ++c)
        for (std::int64_t z = z0; z < z1; ++z)
          covered[static_cast<std::size_t>(
            (tt * static_cast<std::int64_t>(info.numChannels) + c) * static_cast<std::int64_t>(info.depth) + z)] = 1;
  });
  return std::all_of(covered.begin(), covered.end(), [](std::uint8_t f) { return f != 0; });
}

}  // namespace

Kelp readCziImage(const CziSource& source, const CziParse& parse, const KelpRegion& region, std::size_t scene,
                  std::uint64_t xRatio, std::uint64_t yRatio, std::uint64_t zRatio, const CziCodecs& codecs,
                  const std::function<std::shared_ptr<const std::string>()>& segmentText)
{
  checkScene(scene, parse.infos.size());
  const KelpInfo& info = parse.infos[scene];
  checkRegionInside(region, info);
  KelpRegion box = region;
  box.resolveEnd(info);
  const std::vector<CziTile>& tiles = parse.sceneTiles[scene];
  std::optional<CziTileIndex> built;
  const CziTileIndex& index = scene < parse.sceneIndexes.size() && parse.sceneIndexes[scene].size() == tiles.size()
                                ? parse.sceneIndexes[scene]
                                : built.emplace(tiles);
  const std::int64_t m = index.level(xRatio, yRatio);
  VORN_CHECK(xRatio >= 1 && yRatio >= 1 && zRatio >= 1);
  const auto none = [](const CziTile&, const Kelp&) {};

  const ZVoxelCoordinate zero{0, 0, 0, 0, 0};
  const bool whole =
    box.start == zero && box.end.x == static_cast<std::int64_t>(info.width) &&
    box.end.y == static_cast<std::int64_t>(info.height) && box.end.z == static_cast<std::int64_t>(info.depth) &&
    box.end.c == static_cast<std::int64_t>(info.numChannels) && box.end.t == static_cast<std::int64_t>(info.numTimes);
  Kelp result;
  if (whole) {
    result = zeroPageImage(levelInfo(info, m));
    pasteTiles(
      source, index.tilesAt(tiles, m), result, codecs,
      [&](const CziTile& t) {
        return ZVoxelCoordinate{floorDiv(t.start.x, m), floorDiv(t.start.y, m), t.start.z, t.start.c, t.start.t};
      },
      none);
  } else {
    const KelpInfo target = levelInfo(box.regionInfo(info), m);
    result = zeroPageImage(target);
    // The tiles of the level that meet the region, in list order.
    const std::vector<const CziTile*> meeting = index.meeting(tiles, m, box);
    bool complete = false;
    bool pasted = false;
    if (m == 1)
      complete = readWholeTiles(source, meeting, box, result, codecs, pasted);
    if (!complete) {
      VLOG(1) << "not internal tiles";
      if (pasted) {
        LOG(WARNING) << "mixedTile?";
        result = zeroPageImage(target);
      }
      pasteTiles(
        source, meeting, result, codecs,
        [&](const CziTile& t) {
          return ZVoxelCoordinate{floorDiv(t.start.x - box.start.x, m), floorDiv(t.start.y - box.start.y, m),
                                  t.start.z - box.start.z, t.start.c - box.start.c, t.start.t - box.start.t};
        },
        none);
    }
  }

  if (segmentText)
    result.metaTags()[kWholeImageKey].push_back(KelpMetaTag("metadata", segmentText()));
  else
    result.metaTags()[kWholeImageKey].push_back(KelpMetaTag("metadata", dumpSegments(source)));

  const double sx = static_cast<double>(m) / static_cast<double>(xRatio);
  const double sy = static_cast<double>(m) / static_cast<double>(yRatio);
  const double sz = 1.0 / static_cast<double>(zRatio);
  if (sx != 1.0 || sy != 1.0 || sz != 1.0)
    return std::as_const(result).zoom(sx, sy, sz, Interpolant::Cubic, true, false);
  return result;
}

}  // namespace vorn
