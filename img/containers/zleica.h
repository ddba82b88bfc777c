// The structure of Leica files: LIF and LOF containers (an XML description and memory blocks of
// voxels), XLEF/XLLF collections (XML naming other files), the image records of the XML, their
// scenes (one per index of the dimensions a five-axis image has no room for) and the scenes' infos.
// No voxels are read here (kelpleica.h reads them).
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

#include <QString>
#include <QStringList>

#include "img/core/zfilestructurecache.h"

#include "img/core/kelpinfo.h"

namespace vorn {

// One memory block of a container.
struct LeicaMemoryBlock
{
  std::int64_t size = 0;    // data bytes
  QString name;             // the block's ID (empty in a LOF)
  std::int64_t offset = 0;  // file position of the first data byte
};

struct LeicaContainer
{
  QString xml;
  std::vector<LeicaMemoryBlock> blocks;  // in file order; none for XLEF and XLLF
};

struct LeicaChannel
{
  std::int32_t dataType = 0;
  std::int32_t channelTag = 0;
  std::uint32_t resolution = 0;  // significant bits per voxel
  QString nameOfMeasuredQuantity;
  double min = 0;
  double max = 0;
  QString unit;
  QString lutName;
  bool isLutInverted = false;
  std::uint64_t bytesInc = 0;  // offset of the channel's first voxel
  std::uint32_t bitInc = 0;
};

struct LeicaDimension
{
  std::int32_t dimId = 0;  // 1 X, 2 Y, 3 Z, 4 T, 5 Lambda ... 11 Loop
  std::uint32_t numberOfElements = 0;
  double origin = 0;
  double length = 0;  // from the first to the last element, in unit
  QString unit;
  std::uint64_t bytesInc = 0;  // from one element to the next
  std::uint32_t bitInc = 0;
};

// One image element of the XML, or one scene made from it.
struct LeicaImage
{
  std::vector<LeicaChannel> channels;
  std::vector<LeicaDimension> dimensions;
  std::vector<double> timeStamps;  // seconds after the first stamp
  std::uint64_t memorySize = 0;
  QString memoryBlockId;
  QStringList blockFiles;  // absolute or relative to the holding document's folder, resolved
  std::vector<std::uint64_t> blockSizes;
  std::vector<std::uint64_t> blockOffsets;
  std::uint64_t sceneOffset = 0;  // where a scene's part of the element's memory starts
};

// One axis of a record's memory layout.
struct LeicaAxis
{
  QString name;  // the dimension's name, or "C"
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::uint64_t bytesInc = 0;
};

struct LeicaByteRange
{
  std::int64_t begin = 0;
  std::int64_t end = 0;
  friend bool operator==(const LeicaByteRange&, const LeicaByteRange&) = default;
};

// Bounds of a walk through linked documents: references deeper than this, or more documents than
// this in one walk, fail (real collections nest two or three levels).
inline constexpr int kMaxLeicaReferenceDepth = 16;
inline constexpr int kMaxLeicaDocuments = 4096;
// Elements nested deeper than this fail (the walk recurses).
inline constexpr int kMaxLeicaElementDepth = 64;
// A record whose extra dimensions make more scenes than this fails, before any is made.
inline constexpr std::uint64_t kMaxLeicaScenes = std::uint64_t{1} << 20;

// The container of `file`: the XML text and the memory blocks. XLEF and XLLF files (by extension)
// are the XML text, UTF-8. Every count and size is checked against the bytes the file holds before
// anything is read or allocated for it. The end of a LIF's block list is logged as a warning.
LeicaContainer readLeicaContainer(const QString& file);
// The same from a stream of `bytes` bytes (`xmlText`: the whole stream is the XML, UTF-8).
LeicaContainer readLeicaContainer(std::istream& in, std::uint64_t bytes, bool xmlText);
// Reads the test value and length of the next block header; false (with a warning) when the file
// ends first.
bool tryReadLeicaBlockHeader(std::istream& in, std::int32_t& testValue, std::int32_t& length);

// The "Version" of the "LMSDataContainerHeader" element, 0 when there is none.
std::int32_t readLeicaVersion(const QString& xml);

// Appends the image records of one XML document (children before their parents). Relative paths
// resolve against `baseFolder`, the absolute folder of the file holding the text. `.xlif` and
// `.xlcf` references are followed; a reference to a document already on the current chain is a
// cycle and fails. `documentPath` names the document (empty for a text with no file of its own).
// With `references`, each document followed is added to it before it is read.
void parseLeicaXml(const QString& xml, const QString& baseFolder, std::vector<LeicaImage>& records,
                   const QString& documentPath = {}, ZFileDependencies* references = nullptr);

// The scenes of the records, in record order; a record's scenes in the order of their memory.
std::vector<LeicaImage> splitLeicaScenes(const std::vector<LeicaImage>& records);
// The byte ranges of an element's memory that axes (sorted by bytesInc, begin and end set) cover.
std::vector<LeicaByteRange> leicaByteRanges(const std::vector<LeicaAxis>& axes);
// Appends one info per scene. When `storedBytes` is not 0 (the data bytes of the file's memory
// blocks), a scene whose voxels lie in the file and need more bytes than that is refused before
// its info (with a colour per channel and a stamp per time point) is made.
void leicaInfos(std::vector<KelpInfo>& infos, const std::vector<LeicaImage>& scenes, std::uint64_t storedBytes = 0);

// A path from a "File" attribute: percent-encoding undone, backslashes as slashes, resolved against
// the folder of the holding document.
QString leicaPath(const QString& attribute, const QString& folder);

}  // namespace vorn
