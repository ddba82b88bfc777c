// The structure of Zeiss CZI files: the segments (file header, metadata XML, sub-block directory,
// sub-blocks, attachments), the tile record of each directory entry, the metadata of the XML, the
// scenes the tiles form with their infos, the decoding of one sub-block and the read of a region
// of a scene at a pyramid level. The format class (kelpzeissczi.h) adds the decoders of JPEG and of
// the FreeImage formats and the sub-block handles.
//
// Every count, size and offset read from a file is checked against the bytes the file holds (and
// against overflow) before anything is read or allocated for it; a file that breaks a rule throws
// vorn::ZException, one that ends early names itself and the byte where it ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zstructutils.h"
#include "img/core/zvoxelcoordinate.h"

class QString;

namespace vorn {

// ---- Bytes of a file ----

// Random access to the bytes of a CZI file (or of one held in memory). read is const and may run on
// several threads at once.
class CziSource
{
public:
  CziSource(std::string name, std::uint64_t size);
  virtual ~CziSource();
  CziSource(const CziSource&) = delete;
  CziSource& operator=(const CziSource&) = delete;

  // The file name as messages show it.
  const std::string& name() const noexcept { return m_name; }
  std::uint64_t size() const noexcept { return m_size; }
  // Reads the n bytes at offset. Throws "Invalid CZI file {}: {} bytes at byte {} run past its end
  // ({} bytes)" unless they lie in the file, and a ZException naming the file for a short read.
  void read(std::uint64_t offset, void* destination, std::size_t n) const;
  // Throws the past-the-end failure of read for the n bytes at offset.
  [[noreturn]] void failPastEnd(std::uint64_t offset, std::uint64_t n) const;

protected:
  // The n bytes at offset, which lie in the file.
  virtual void readAt(std::uint64_t offset, void* destination, std::size_t n) const = 0;

private:
  std::string m_name;
  std::uint64_t m_size;
};

// A file opened for reading (a regular file only), closed with this object.
class CziFileSource final : public CziSource
{
public:
  // Throws "Could not open file {} for reading" (and "{} is not a regular file").
  explicit CziFileSource(const QString& file);
  ~CziFileSource() override;
  // The identity of the open file (zfilestructurecache.h), which the structure cache keys by.
  std::optional<ZFileIdentity> identity() const;

protected:
  void readAt(std::uint64_t offset, void* destination, std::size_t n) const override;

private:
  CziFileSource(const QString& file, std::pair<int, std::uint64_t> opened);
  int m_fd;
};

// Bytes in memory, which must outlive this object.
class CziMemorySource final : public CziSource
{
public:
  explicit CziMemorySource(std::span<const std::uint8_t> bytes, std::string name = "<memory>");

protected:
  void readAt(std::uint64_t offset, void* destination, std::size_t n) const override;

private:
  std::span<const std::uint8_t> m_bytes;
};

// A read position in a source with a read-ahead window, so that walking small structures costs one
// read call per window.
class CziCursor
{
public:
  CziCursor(const CziSource& source, std::uint64_t position, std::size_t readAhead = 4096);

  const CziSource& source() const noexcept { return m_source; }
  std::uint64_t position() const noexcept { return m_position; }
  // Bounds what may be read to the bytes before `end` (a segment's end); the file's size bounds
  // it without.
  void setEnd(std::uint64_t end) noexcept { m_end = end; }
  std::uint64_t end() const noexcept { return m_end; }
  // Bytes from the position to the end of the file, or to the end set (0 past it).
  std::uint64_t remaining() const noexcept;
  void seek(std::uint64_t position) noexcept { m_position = position; }
  // The next n bytes, valid until the next call; throws unless they lie in the file.
  std::span<const std::uint8_t> take(std::size_t n);
  // The next n bytes as a field reader.
  ZStructReader fields(std::size_t n) { return ZStructReader(take(n)); }
  // Moves forward by n bytes, which must lie in the file.
  void skip(std::uint64_t n);
  // A size or count read from the file at byte `at`, checked: not negative ("Invalid CZI file {}:
  // {} {} at byte {} is negative") and `value` x `unitBytes` bytes at most the bytes left ("Invalid
  // CZI file {}: {} {} at byte {} runs past the end of the file ({} bytes)", or "... past the end
  // of its segment at byte {}" when an end is set before the file's).
  std::uint64_t checkedSize(std::int64_t value, std::uint64_t unitBytes, const char* what, std::uint64_t at) const;

private:
  // Throws the failure of reading n bytes at the position past what remains.
  [[noreturn]] void failPastEnd(std::uint64_t n) const;

  const CziSource& m_source;
  std::uint64_t m_position;
  std::uint64_t m_end = std::numeric_limits<std::uint64_t>::max();
  std::size_t m_readAhead;
  std::vector<std::uint8_t> m_window;
  std::uint64_t m_windowStart = 0;
};

// ---- Segments ----

inline constexpr std::size_t kCziSegmentHeaderBytes = 32;
// Bytes of a file before the first segment can be rendered: the header segment with its 512 bytes.
inline constexpr std::uint64_t kCziMinimumFileBytes = 544;

struct CziSegmentHeader
{
  std::array<char, 16> id{};
  std::int64_t allocatedSize = 0;
  std::int64_t usedSize = 0;
};

// The identifier equals `expected` as a NUL-terminated text over at most its first 15 bytes (so
// the byte after a shorter text must be NUL, and a 15-character text ignores the 16th byte).
bool cziIdentifierIs(const std::array<char, 16>& id, std::string_view expected);

CziSegmentHeader readCziSegmentHeader(CziCursor& in);

struct CziFileHeader
{
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::array<std::uint8_t, 16> primaryFileGuid{};
  std::array<std::uint8_t, 16> fileGuid{};
  std::int32_t filePart = 0;
  std::int64_t directoryPosition = 0;
  std::int64_t metadataPosition = 0;
  std::int32_t updatePending = 0;
  std::int64_t attachmentDirectoryPosition = 0;
};

// The 80 bytes of a "ZISRAWFILE" segment's data.
CziFileHeader readCziFileHeader(CziCursor& in);

struct CziDimensionEntry
{
  std::array<char, 4> dimension{};
  std::int32_t start = 0;
  std::int32_t size = 0;
  float startCoordinate = 0;
  std::int32_t storedSize = 0;
};

struct CziDirectoryEntry
{
  std::array<char, 2> schemaType{};
  std::int32_t pixelType = 0;
  std::int64_t filePosition = 0;
  std::int32_t filePart = 0;
  std::int32_t compression = 0;
  std::uint8_t pyramidType = 0;
  std::int32_t dimensionCount = 0;
  std::vector<CziDimensionEntry> dimensions;
};

// The 32 fixed bytes of a directory entry (no dimension entries).
CziDirectoryEntry readCziEntryFixed(CziCursor& in);
// The entry's dimensionCount dimension entries (a negative count or one past the file's end fails).
void readCziDimensions(CziCursor& in, CziDirectoryEntry& entry);

// Text of a fixed-width character field: up to its first NUL, at most the field's width.
std::string cziFieldText(std::span<const char> field);

// The fields before the entries of a "ZISRAWDIRECTORY" segment's data (128 bytes); `at` is where
// they start, the byte the entry count's check names.
struct CziDirectoryHeader
{
  std::uint64_t at = 0;
  std::int32_t entryCount = 0;
};
CziDirectoryHeader readCziDirectoryHeader(CziCursor& in);

// The fields before the XML of a "ZISRAWMETADATA" segment's data (256 bytes).
struct CziMetadataHeader
{
  std::uint64_t at = 0;
  std::int32_t xmlSize = 0;
  std::int32_t attachmentSize = 0;
};
CziMetadataHeader readCziMetadataHeader(CziCursor& in);

// The fields of a "ZISRAWSUBBLOCK" segment's data up to the sub-block's dimension entries: the
// three sizes (16 bytes) and the fixed part of its own directory entry (32 bytes).
struct CziSubBlockHeader
{
  std::uint64_t at = 0;
  std::int32_t metadataSize = 0;
  std::int32_t attachmentSize = 0;
  std::int64_t dataSize = 0;
  CziDirectoryEntry entry;
};
CziSubBlockHeader readCziSubBlockHeader(CziCursor& in);
// Bytes from the end of a sub-block's fixed fields to its metadata: the dimension entries, padded
// to a header of at least 256 bytes.
std::uint64_t cziSubBlockDimensionBytes(const CziDirectoryEntry& entry);

// ---- Tile records ----

// Start of a dimension a directory entry does not name.
inline constexpr std::int32_t kCziUnnamed = std::numeric_limits<std::int32_t>::max();

// One directory entry as a tile of a scene.
struct CziTile
{
  std::int64_t ratio = 1;       // 1 full resolution, 2 or more a pyramid level
  ZVoxelCoordinate start;       // full-resolution coordinates; kCziUnnamed where not named
  ZVoxelCoordinate size;        // full-resolution extent; 1 where not named
  ZVoxelCoordinate storedSize;  // extent as stored; 1 where not named
  std::int32_t pixelType = 0;
  std::int64_t filePosition = 0;
  std::int32_t compression = 0;
  std::int32_t view = kCziUnnamed;
  std::int32_t phase = kCziUnnamed;
  std::int32_t illumination = kCziUnnamed;
  std::int32_t scene = kCziUnnamed;
  std::int32_t rotation = kCziUnnamed;
  std::int32_t channel = kCziUnnamed;
  std::string dimensionOrder;  // five of "XYZCT", the fastest-varying first
};

// What the tile records of a directory say about the file as a whole.
struct CziDirectoryFacts
{
  std::map<std::int32_t, std::int32_t> channelPixelTypes;  // by channel index
  bool has3dTiles = false;                                 // a tile stores more than one z plane or time point
};

// The tile record of an entry, or false when the entry is dropped (a dimension of size 0, a
// full-resolution entry whose X or Y is stored at another size, a pyramid entry whose X or Y ratio
// comes to 1). Throws "level does not match", "inconsistent czi channel pixel type" and "multiple
// {rotations, scenes, illuminations, phases, views} in one tile".
bool cziTileFromEntry(const CziDirectoryEntry& entry, CziTile& tile, CziDirectoryFacts& facts);

// ---- Tile index ----

// Where the tiles of one scene lie, by level, so that a read of a region visits the tiles whose
// boxes meet it instead of the scene's whole list. The tiles of each level fall into the cells of
// a grid over x and y (cells about as large as the level's median tile, and no more than about
// four cells a tile); a tile covering more than 16 cells stays in a short list every query visits.
// Answers are positions in the scene's tile list, so they come in list order: the order in which
// tiles are pasted, later ones over earlier ones.
class CziTileIndex
{
public:
  CziTileIndex() = default;
  // Indexes a scene's tile list (CziParse::sceneTiles).
  explicit CziTileIndex(const std::vector<CziTile>& tiles);

  // The length of the list indexed.
  std::size_t size() const noexcept { return m_size; }
  // The levels of the tiles, ascending, each once.
  std::vector<std::int64_t> levels() const;
  // The largest level not above xRatio nor yRatio, as cziLevel of the list indexed.
  std::int64_t level(std::uint64_t xRatio, std::uint64_t yRatio) const;
  // The tiles of `tiles` (the list indexed) at `level`, in list order.
  std::vector<const CziTile*> tilesAt(const std::vector<CziTile>& tiles, std::int64_t level) const;
  // The tiles at `level` whose boxes meet `box` (full-resolution, ends exclusive) on every axis, in
  // list order: the tiles a scan of the list would keep.
  std::vector<const CziTile*> meeting(const std::vector<CziTile>& tiles, std::int64_t level,
                                      const KelpRegion& box) const;
  // Bytes the index holds.
  std::uint64_t bytes() const noexcept;

private:
  struct Level
  {
    std::int64_t ratio = 1;
    std::vector<std::uint32_t> tiles;  // positions in the list, ascending
    std::int64_t x0 = 0;               // the grid's origin and cell size
    std::int64_t y0 = 0;
    std::int64_t cellWidth = 1;
    std::int64_t cellHeight = 1;
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::vector<std::size_t> cellStarts;   // columns x rows + 1 offsets into cellTiles, row by row
    std::vector<std::uint32_t> cellTiles;  // per cell the positions of the tiles meeting it, ascending
    std::vector<std::uint32_t> wide;       // tiles every query visits, ascending
  };
  const Level* find(std::int64_t level) const noexcept;

  std::vector<Level> m_levels;  // ascending ratio
  std::size_t m_size = 0;
};

// ---- Metadata, scenes and infos ----

// The parse of one file: what the metadata says and the scenes of the directory.
struct CziParse
{
  std::string metadataXml;
  bool hasVoxelSize = false;
  double voxelSizeX = -1.0;  // metres while parsing the XML, micrometres afterwards
  double voxelSizeY = -1.0;
  double voxelSizeZ = -1.0;
  bool hasChannelInfo = false;
  std::vector<col4> channelColors;
  std::vector<std::string> channelNames;
  std::vector<std::int32_t> channelPixelTypes;
  std::vector<std::int64_t> channelBitCounts;
  bool hasScenePositions = false;
  std::vector<double> sceneCenterX;
  std::vector<double> sceneCenterY;
  std::vector<col4> displayChannelColors;
  std::vector<std::string> displayChannelNames;
  bool separateChannels = false;  // every channel is a scene of its own
  bool has3dTiles = false;
  // Per scene, its tiles with starts relative to the scene, ordered by (ratio, x, y, z, t, c of
  // start), each key once (the first in directory order).
  std::vector<std::vector<CziTile>> sceneTiles;
  // Per scene, the index of its tile list.
  std::vector<CziTileIndex> sceneIndexes;
  std::vector<KelpInfo> infos;

  // Empties the texts and lists, clears the flags, distances -1 (keeps capacities).
  void reset();
};

// The colour of a metadata colour text ("#AARRGGBB", "#RRGGBB", with or without "#"); false (with a
// warning for six characters that are not hexadecimal) when it is none.
bool parseCziColor(std::string_view text, col4& color);

// Reads the metadata XML into the parse (channels, scenes, distances, display settings) and
// post-processes what it found. Throws the metadata messages ("error parsing czi metadata xml: {}",
// "Can not parse czi channel pixel type", ...).
void parseCziMetadata(std::string_view xml, CziParse& parse);

// The whole parse of a file: header checks, metadata, directory, scenes, infos. Resets `parse`
// first. Throws the structure and metadata messages; a scene without full-resolution tiles throws
// a message naming the file and the scene.
void parseCzi(const CziSource& source, CziParse& parse);

// The voxel type of a pixel type and the channels one stored sub-block yields. Throws "complex
// gray64 image not supported", "complex bgr192 image not supported" and "Wrong Pixel Type".
struct CziPixelType
{
  VoxelFormat format = VoxelFormat::Unsigned;
  std::uint64_t bytesPerVoxel = 1;
  std::uint64_t channels = 1;  // 3 or 4 for the colour types
  bool alpha = false;
};
CziPixelType cziPixelType(std::int32_t pixelType);
bool isCziColorPixelType(std::int32_t pixelType) noexcept;

// One run of a scene's tile list: tiles [first, last) at one position and level, all channels the
// file holds there; `filling` when it holds fewer tiles than the scene has channels.
struct CziRun
{
  std::size_t first = 0;
  std::size_t last = 0;
  bool filling = false;
};
// The runs of a scene's ordered tiles. Throws "invalid tiles: too many channels".
std::vector<CziRun> cziRuns(const std::vector<CziTile>& tiles, std::uint64_t numChannels);

// ---- Sub-blocks ----

// Where a sub-block's pixel data lies and how it is coded (from the sub-block's own entry).
struct CziSubBlockData
{
  std::uint64_t dataOffset = 0;
  std::int64_t dataSize = 0;
  std::int32_t pixelType = 0;
  std::int32_t compression = 0;
};
// Throws "can not locate czi tile" unless a "ZISRAWSUBBLOCK" segment stands at the tile's position.
CziSubBlockData locateCziSubBlock(const CziSource& source, const CziTile& tile);

// Decoders of the codecs this unit does not link: JPEG streams, and the encoded images FreeImage
// reads (the fallback of unknown compressions). A missing decoder fails the tile.
struct CziCodecs
{
  // The info of a JPEG stream as decoded (orientation applied), from its header alone.
  std::function<KelpInfo(std::span<const std::uint8_t>)> jpegInfo;
  // The decoded stream.
  std::function<Kelp(std::span<const std::uint8_t>)> jpeg;
  // The info of an encoded image, from its header alone.
  std::function<KelpInfo(std::span<const std::uint8_t>)> imageInfo;
  // Decodes the image into `img`, allocated with the info of imageInfo.
  std::function<void(std::span<const std::uint8_t>, Kelp& img)> imageDecode;
};

// Decodes one sub-block: raw voxels (stored blue first for colour types, delivered red first),
// LZW through the TIFF layer, JPEG XR, JPEG, and any other compression as raw voxels when the data
// has their size, else through FreeImage. A stream whose image has more pixels than the tile record
// is refused before anything is allocated for it. DataSize 0 gives an empty image.
Kelp readCziTile(const CziSource& source, const CziTile& tile, const CziCodecs& codecs);
// The info of what readCziTile gives, without decoding (JPEG and JPEG XR streams: from their headers).
KelpInfo readCziTileInfo(const CziSource& source, const CziTile& tile, const CziCodecs& codecs);

// ---- Reading ----

// The largest level of the tiles not above xRatio nor yRatio (the smallest when all are above).
std::int64_t cziLevel(const std::vector<CziTile>& tiles, std::uint64_t xRatio, std::uint64_t yRatio);

// Region `region` of scene `scene` at the ratios: the tiles of the level cziLevel chooses pasted in
// the scene's tile order (decoded in parallel, but for a few raw tiles, which are read one after
// the other; the tiles meeting the region are found through the scene's index, built for the call
// when the parse holds none for the scene), the file's segment rendering attached as the
// "metadata" tag, then zoomed for what the level leaves of the ratios (the zoomed image carries no
// tag). Throws "invalid scene", "Invalid image region. Image info:
// '{}', region: '{}'" and the decoders' failures. `segmentText`, when given, delivers the segment
// rendering (dumpSegments of the source) from where it is kept, so that it is neither rendered nor
// copied again on every read (the tag shares it).
Kelp readCziImage(const CziSource& source, const CziParse& parse, const KelpRegion& region, std::size_t scene,
                  std::uint64_t xRatio, std::uint64_t yRatio, std::uint64_t zRatio, const CziCodecs& codecs,
                  const std::function<std::shared_ptr<const std::string>()>& segmentText = {});

}  // namespace vorn
