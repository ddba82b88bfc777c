/*
 * Renders the segments of a CZI file as indented text. The source overload of dumpSegments checks
 * the size and starts Renderer::walk, which reads a segment header, narrows the shared cursor m_in
 * to that segment and hands over to the method for its identifier. Those methods read on from the
 * cursor and append lines to m_out behind m_indent, so they depend on walk having set the
 * position, the end and the indent first. An attachment that holds a CZI file calls walk again on
 * its own data. Errors are thrown, and no partial text comes back.
 */
#include "img/containers/zczitext.h"

#include <cerrno>
#include <iterator>
#include <string_view>
#include <vector>

#include <QFileInfo>
#include <QString>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>

#include "img/containers/zczi.h"
#include "img/core/zexception.h"

namespace vorn {
namespace {

// The view borrows the bytes and carries their length, so zero bytes inside do not cut it short.
// Use it before the storage behind the span goes; the callers here format it within the same
// statement.
std::string_view asText(std::span<const std::uint8_t> bytes)
{
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Needs at least 16 bytes, as the indexes are not checked here. The bytes are printed in stored
// order with no swapping in the first three groups: a field that begins 01 02 03 04 gives
// "01020304-".
std::string guidText(std::span<const std::uint8_t> g)
{
  return fmt::format(
    "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g[0], g[1],
    g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// An unknown value ends the whole rendering, unlike the other name functions here, which return
// nullptr so that the caller prints the number.
const char* pixelTypeName(std::int32_t pixelType)
{
  switch (pixelType) {
    case 0:
      return "Gray8";
    case 1:
      return "Gray16";
    case 2:
      return "Gray32Float";
    case 3:
      return "Bgr24";
    case 4:
      return "Bgr48";
    case 8:
      return "Bgr96Float";
    case 9:
      return "Bgra32";
    case 10:
      return "Gray64ComplexFloat";
    case 11:
      return "Bgr192ComplexFloat";
    case 12:
      return "Gray32 (32 Bit integer)";
    case 13:
      return "Gray64 (Double precision floating point)";
    default:
      throw ZException("Unknown Pixel Type");
  }
}

// nullptr stands for a value without a name, 3 for example; entry() then prints "Unknown (3)".
const char* compressionName(std::int32_t compression)
{
  switch (compression) {
    case 0:
      return "Uncompressed";
    case 1:
      return "JpgFile";
    case 2:
      return "LZW";
    case 4:
      return "JpegXrFile";
    default:
      return nullptr;
  }
}

const char* pyramidTypeName(std::uint8_t pyramidType)
{
  switch (pyramidType) {
    case 0:
      return "None";
    case 1:
      return "SingleSubblock";
    case 2:
      return "Multisubblock";
    default:
      return nullptr;
  }
}

const char* eventTypeName(std::int32_t type)
{
  switch (type) {
    case 0:
      return "Experimental annotation";
    case 1:
      return "The time interval has changed";
    case 2:
      return "Start of a bleach operation";
    case 3:
      return "End of a bleach operation";
    case 4:
      return "A trigger signal was detected on the user port of the electronic module.";
    default:
      return nullptr;
  }
}

class Renderer
{
public:
  explicit Renderer(const CziSource& source)
    : m_source(source)
    , m_in(source, 0)
  {
    // The text opens with an empty line, ahead of the first segment.
    m_out.push_back('\n');
  }

  // The segments from `start` on, for as long as the distance from start stays below length - 1;
  // at least one. Every segment lies before `limit` (the file's size, or the end of the attachment
  // segment that holds the file walked) and is read only within itself, so the segments of one
  // walk never overlap, a nested walk stays inside its attachment, and the rendering reads each
  // byte of the file at most once per level of nesting.
  void walk(std::uint64_t start, std::uint64_t length, int depth, std::uint64_t limit)
  {
    // The enclosing walk sets the indent once, before its loop. Without this copy, the segments
    // after an attachment that holds a file would keep the deeper indent.
    const std::string outerIndent = m_indent;
    m_indent.assign(static_cast<std::size_t>(4 * depth), ' ');
    std::uint64_t offset = start;
    // The condition adds 1 on the left instead of subtracting it from length, which would wrap for
    // a length of 0. With a length of 1000, a segment that would start 998 bytes in is still read,
    // while one at 999 is not.
    do {
      // The end still stands at the close of the previous segment, so it is widened before the
      // next header is read.
      m_in.setEnd(limit);
      m_in.seek(offset);
      const CziSegmentHeader header = readCziSegmentHeader(m_in);
      if (header.allocatedSize < 0)
        throw ZException(fmt::format("Invalid CZI file {}: the segment at byte {} has the allocated size {}",
                                     m_source.name(), offset, header.allocatedSize));
      // The sign was checked above because a negative size would turn into a huge unsigned one in
      // this cast.
      const std::uint64_t end = offset + kCziSegmentHeaderBytes + static_cast<std::uint64_t>(header.allocatedSize);
      if (end > limit) {
        // The limit tells which container was overrun. A nested walk whose attachment ends exactly
        // at the end of the file gets the first message too.
        if (limit == m_source.size())
          throw ZException(fmt::format("Invalid CZI file {}: the segment at byte {} of {} bytes runs past the end of "
                                       "the file ({} bytes)",
                                       m_source.name(), offset, header.allocatedSize, m_source.size()));
        throw ZException(fmt::format("Invalid CZI file {}: the segment at byte {} of {} bytes runs past the end of "
                                     "the attachment segment that holds it at byte {}",
                                     m_source.name(), offset, header.allocatedSize, limit));
      }
      // From here the segment's method can read up to its own end, and the checks of sizes and
      // counts measure against that end.
      m_in.setEnd(end);
      segment(header, depth);
      // The next offset comes from the header, not from the cursor, so a method may leave bytes
      // unread, such as the pixels of a sub-block or the body of a deleted segment.
      offset = end;
    } while (offset - start + 1 < length);
    // For a nested walk the limit is the end of the attachment segment, so the caller gets back
    // the end it had before.
    m_in.setEnd(limit);
    m_indent = outerIndent;
  }

  std::string text() const { return fmt::to_string(m_out); }

private:
  // The first {} of each format takes m_indent and the rest take args, so callers pass one
  // argument fewer than there are placeholders. The format_string parameter has this checked at
  // compile time with the indent's type included.
  template <class... T>
  void put(fmt::format_string<const std::string&, T...> format, T&&... args)
  {
    fmt::vformat_to(std::back_inserter(m_out), fmt::string_view(format), fmt::make_format_args(m_indent, args...));
  }
  void blank() { m_out.push_back('\n'); }

  void segment(const CziSegmentHeader& header, int depth)
  {
    const auto& id = header.id;
    if (cziIdentifierIs(id, "ZISRAWFILE"))
      fileHeader();
    else if (cziIdentifierIs(id, "ZISRAWDIRECTORY"))
      directory();
    else if (cziIdentifierIs(id, "ZISRAWSUBBLOCK"))
      subBlock();
    else if (cziIdentifierIs(id, "ZISRAWMETADATA"))
      metadata();
    else if (cziIdentifierIs(id, "ZISRAWATTACH"))
      attachment(depth);
    else if (cziIdentifierIs(id, "ZISRAWATTDIR"))
      attachmentDirectory();
    else if (cziIdentifierIs(id, "DELETED"))
      put("{}Deleted Segment\n\n");
    else
      throw ZException("Invalid Segment ID");
  }

  void fileHeader()
  {
    const CziFileHeader h = readCziFileHeader(m_in);
    put("{}FileHeaderSegment\n");
    put("{}Major: {}\n", h.major);
    put("{}Minor: {}\n", h.minor);
    put("{}PrimaryFileGuid: {}\n", guidText(h.primaryFileGuid));
    put("{}FileGuid: {}\n", guidText(h.fileGuid));
    put("{}FilePart: {}\n", h.filePart);
    put("{}DirectoryPosition: {}\n", h.directoryPosition);
    put("{}MetadataPosition: {}\n", h.metadataPosition);
    // The comparison makes fmt print true or false rather than the stored number.
    put("{}UpdatePending: {}\n", h.updatePending != 0);
    put("{}AttachmentDirectoryPosition: {}\n", h.attachmentDirectoryPosition);
    blank();
  }

  // The lines of an entry whose fixed part was read, and of its dimension entries (read here).
  void entry(CziDirectoryEntry e)
  {
    put("{}SchemaType: {}{}\n", e.schemaType[0], e.schemaType[1]);
    // Only a "DV" entry has its fields printed, so an unknown pixel type under another schema does
    // not throw here.
    if (e.schemaType[0] == 'D' && e.schemaType[1] == 'V') {
      put("{}PixelType: {}\n", pixelTypeName(e.pixelType));
      put("{}FilePosition: {}\n", e.filePosition);
      put("{}FilePart: {}\n", e.filePart);
      if (const char* name = compressionName(e.compression))
        put("{}Compression: {}\n", name);
      else
        put("{}Compression: Unknown ({})\n", e.compression);
      if (const char* name = pyramidTypeName(e.pyramidType))
        put("{}PyramidType: {}\n", name);
      else
        put("{}PyramidType: Unknown ({})\n", e.pyramidType);
      put("{}DimensionCount: {}\n", e.dimensionCount);
    } else {
      put("{}Not Supported Directory Entry Schema Type\n");
    }
    // Runs for either schema, because what follows is read from where this leaves the cursor: the
    // next directory entry, or the rest of a sub-block. It fills e, which is why entry() takes its
    // argument by value.
    readCziDimensions(m_in, e);
    for (const CziDimensionEntry& d : e.dimensions)
      put("{}Dimension: {}; Start: {}; Size: {}; StartCoordinate: {}; StoredSize: {}\n", cziFieldText(d.dimension),
          d.start, d.size, d.startCoordinate, d.storedSize);
  }

  void directory()
  {
    const CziDirectoryHeader h = readCziDirectoryHeader(m_in);
    put("{}SubBlockDirectorySegment\n");
    put("{}EntryCount: {}\n", h.entryCount);
    // The count is held against the segment at 32 bytes an entry, the least one can take, before
    // the loop starts. A negative count skips both the check and the loop, leaving just its line.
    if (h.entryCount > 0)
      m_in.checkedSize(h.entryCount, 32, "EntryCount", h.at);
    for (std::int32_t i = 0; i < h.entryCount; ++i) {
      put("{}Entry {}:\n", i);
      entry(readCziEntryFixed(m_in));
    }
    blank();
  }

  void subBlock()
  {
    const CziSubBlockHeader h = readCziSubBlockHeader(m_in);
    put("{}SubBlockSegment\n");
    put("{}MetadataSize: {}\n", h.metadataSize);
    put("{}AttachmentSize: {}\n", h.attachmentSize);
    put("{}DataSize: {}\n", h.dataSize);
    entry(h.entry);
    // The dimension entries were read; the padding after them is skipped.
    m_in.skip(cziSubBlockDimensionBytes(h.entry) - 20 * static_cast<std::uint64_t>(h.entry.dimensionCount));
    // Metadata comes right after the padded dimensions. The pixel data and the attachment behind
    // it are not read; walk steps over them.
    const std::uint64_t n = m_in.checkedSize(h.metadataSize, 1, "MetadataSize", h.at);
    put("{}Metadata: {}\n", asText(m_in.take(static_cast<std::size_t>(n))));
    blank();
  }

  void metadata()
  {
    const CziMetadataHeader h = readCziMetadataHeader(m_in);
    put("{}MetadataSegment\n");
    put("{}XmlSize: {}\n", h.xmlSize);
    put("{}AttachmentSize: {}\n", h.attachmentSize);
    // The size is checked against the end of the segment before the bytes are taken. The
    // attachment is reported by size alone.
    const std::uint64_t n = m_in.checkedSize(h.xmlSize, 1, "XmlSize", h.at);
    put("{}XML: {}\n", asText(m_in.take(static_cast<std::size_t>(n))));
    blank();
  }

  // The lines of an attachment entry; returns its name.
  std::string attachmentEntry()
  {
    // The fixed layout adds up to the 128 bytes taken: 2 schema, 10 skipped, 8 position, 4 part,
    // 16 GUID, 8 type and 80 name. Taking them at once leaves the cursor at the next entry
    // whatever the schema is.
    ZStructReader r = m_in.fields(128);
    const auto schema = r.bytes(2);
    const char s0 = static_cast<char>(schema[0]);
    const char s1 = static_cast<char>(schema[1]);
    put("{}SchemaType: {}{}\n", s0, s1);
    r.skip(10);
    const std::int64_t filePosition = r.read<std::int64_t>();
    const std::int32_t filePart = r.read<std::int32_t>();
    const std::string guid = guidText(r.bytes(16));
    const auto type = r.bytes(8);
    const auto nameField = r.bytes(80);
    const std::string name =
      cziFieldText(std::span<const char>(reinterpret_cast<const char*>(nameField.data()), nameField.size()));
    if (s0 == 'A' && s1 == '1') {
      put("{}FilePosition: {}\n", filePosition);
      put("{}FilePart: {}\n", filePart);
      put("{}ContentGuid: {}\n", guid);
      put("{}ContentFileType: {}\n",
          cziFieldText(std::span<const char>(reinterpret_cast<const char*>(type.data()), type.size())));
      put("{}Name: {}\n", name);
    } else {
      put("{}Not Supported Attachment Entry Schema Type\n");
    }
    // The name is returned for an unsupported schema as well, so attachment() still picks the
    // content by it.
    return name;
  }

  // Reads the size and count of a list attachment and the count's doubles (when above 0).
  std::vector<double> doubles(const char* countLabel, const char* valuesLabel)
  {
    // Noted before the eight bytes are read, so that an error about the count refers to the start
    // of the list.
    const std::uint64_t at = m_in.position();
    ZStructReader r = m_in.fields(8);
    const std::int32_t size = r.read<std::int32_t>();
    const std::int32_t count = r.read<std::int32_t>();
    put("{}Size: {}\n", size);
    put("{}{}: {}\n", countLabel, count);
    std::vector<double> values;
    // With a count of 3, the 24 bytes after the two integers are read. Zero or a negative count
    // prints no line of values.
    if (count > 0) {
      // The check comes before the reserve, so a damaged count cannot ask for more memory than the
      // segment has bytes.
      const std::uint64_t n = m_in.checkedSize(count, 8, countLabel, at);
      ZStructReader v = m_in.fields(static_cast<std::size_t>(n) * 8);
      values.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i)
        values.push_back(v.read<double>());
      put("{}{}: {}\n", valuesLabel, fmt::join(values, " "));
    }
    return values;
  }

  // An event is 20 fixed bytes (4 size, 8 time, 4 type, 4 description size) followed by its
  // description. The next event is found from the description size; the event's own size is
  // printed but does not move the cursor.
  void events()
  {
    const std::uint64_t at = m_in.position();
    ZStructReader r = m_in.fields(8);
    const std::int32_t size = r.read<std::int32_t>();
    const std::int32_t count = r.read<std::int32_t>();
    put("{}Size: {}\n", size);
    put("{}NumberEvents: {}\n", count);
    if (count > 0)
      m_in.checkedSize(count, 20, "NumberEvents", at);  // each event holds at least 20 bytes
    for (std::int32_t i = 0; i < count; ++i) {
      const std::uint64_t eventAt = m_in.position();
      ZStructReader e = m_in.fields(20);
      const std::int32_t eventSize = e.read<std::int32_t>();
      const double time = e.read<double>();
      const std::int32_t type = e.read<std::int32_t>();
      const std::int32_t descriptionSize = e.read<std::int32_t>();
      // The fixed part has been consumed by now, so the description is checked against what
      // remains of the segment.
      const std::uint64_t n = m_in.checkedSize(descriptionSize, 1, "DescriptionSize", eventAt);
      put("{}Size: {}\n", eventSize);
      put("{}Time (s): {}\n", time);
      if (const char* name = eventTypeName(type))
        put("{}EventType: {}\n", name);
      else
        put("{}EventType: Unknown Type ({})\n", type);
      put("{}DescriptionSize: {}\n", descriptionSize);
      put("{}Description: {}\n", asText(m_in.take(static_cast<std::size_t>(n))));
    }
  }

  void attachment(int depth)
  {
    const std::uint64_t at = m_in.position();
    ZStructReader r = m_in.fields(16);
    const std::int32_t dataSize = r.read<std::int32_t>();
    put("{}AttachmentSegment\n");
    put("{}DataSize: {}\n", dataSize);
    const std::string name = attachmentEntry();
    // 16 bytes of head, 128 of entry and these 112 put the data 256 bytes after the start of the
    // segment's content.
    m_in.skip(112);
    const std::uint64_t dataStart = m_in.position();
    // The name alone selects how the data is read. Any other name gives the entry lines without
    // content, and walk passes over the data.
    if (name == "Experiment" || name == "HardwareSetting" || name == "MVM") {
      const std::uint64_t n = m_in.checkedSize(dataSize, 1, "DataSize", at);
      put("{}Data: {}\n", asText(m_in.take(static_cast<std::size_t>(n))));
    } else if (name == "TimeStamps") {
      doubles("NumberTimeStamps", "TimeStamps (s)");
    } else if (name == "EventList") {
      events();
    } else if (name == "FocusPositions") {
      doubles("NumberPositions", "Positions (um)");
    } else if (name == "Label" || name == "Prescan" || name == "SlidePreview") {
      const std::uint64_t n = m_in.checkedSize(dataSize, 1, "DataSize", at);
      // The outer file has depth 0. With a maximum of 8, an attachment found at depth 7 is still
      // opened and one found at depth 8 is not.
      if (depth + 1 > kMaxCziNestedFiles)
        LOG(WARNING) << "czi file " << m_source.name() << ": the file of the attachment at byte " << at
                     << " lies deeper than " << kMaxCziNestedFiles << " files and is not rendered";
      else
        walk(dataStart, n, depth + 1, m_in.end());
    }
    blank();
  }

  void attachmentDirectory()
  {
    const std::uint64_t at = m_in.position();
    // The count is the first integer of a 256-byte head; taking the whole head puts the cursor on
    // the first entry.
    const std::int32_t count = m_in.fields(256).read<std::int32_t>();
    put("{}AttachmentDirectorySegment\n");
    put("{}EntryCount: {}\n", count);
    if (count > 0)
      m_in.checkedSize(count, 128, "EntryCount", at);
    for (std::int32_t i = 0; i < count; ++i) {
      put("{}Entry {}:\n", i);
      attachmentEntry();
    }
    blank();
  }

  // Held by reference, so the source must outlive the renderer.
  const CziSource& m_source;
  // One cursor serves all levels of nesting, which is why walk sets its end anew around each
  // segment.
  CziCursor m_in;
  fmt::memory_buffer m_out;
  std::string m_indent;
};

}  // namespace

std::string dumpSegments(const QString& file)
{
  errno = 0;  // the system error a failure names is that of this call's own steps
  const QFileInfo info(file);
  if (!info.exists() || !info.isFile())
    throw ZException("File does not exist");
  // The source lives until the return, by which time the text is a string of its own.
  const CziFileSource source(file);
  return dumpSegments(source);
}

std::string dumpSegments(const CziSource& source)
{
  // Checked before anything is read. The flag asks for the system error text, which is why the
  // overload for a file name clears errno first.
  if (source.size() < kCziMinimumFileBytes)
    throw ZException("Invalid CZI file", true);
  Renderer renderer(source);
  // The whole file is both the length to walk and the limit that no segment may pass.
  renderer.walk(0, source.size(), 0, source.size());
  return renderer.text();
}

}  // namespace vorn
