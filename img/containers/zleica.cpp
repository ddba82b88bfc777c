/*
 * Turns a Leica container into image descriptions in four steps. readLeicaContainer pulls the XML
 * text and the positions of the memory blocks out of the bytes, and parseLeicaXml walks that XML,
 * and the documents it refers to, into one record per usable image. splitLeicaScenes then cuts
 * records with axes beyond X, Y, Z, C and T into scenes, and leicaInfos checks each scene and
 * fills a KelpInfo from it. The steps need this order: leicaInfos throws on the extra dimensions
 * that splitLeicaScenes removes. Pixel data is never read here, only located, and malformed input
 * ends in a ZException.
 */
#include "img/containers/zleica.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <glog/logging.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QXmlStreamReader>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"

namespace vorn {
namespace {

// Expected as the first number of a binary container and again in front of the XML of an LOF file.
constexpr std::int32_t kTestValue = 112;
// Stands before the size and count fields of the container; a different byte there means the
// reader is out of step with the layout, so reading stops.
constexpr std::uint8_t kMarker = 0x2A;

// A failure carrying the system's error text when one is set.
[[noreturn]] void failWithErrno(const char* message)
{
  // The callers that open files or parse the container set errno to 0 beforehand, so that an error
  // left by earlier work is not reported as the cause.
  throw ZException(message, true);
}

// Reads little-endian fields of a container, bounded by the bytes the stream holds.
class FieldReader
{
public:
  // Keeps a reference to the stream, which must outlive the reader. The position lives in the
  // stream alone, so tryReadLeicaBlockHeader can read through a second reader and this one carries
  // on after it.
  FieldReader(std::istream& in, std::uint64_t bytes)
    : m_in(in)
    , m_bytes(bytes)
  {
  }

  // Bounded by the stream, not by m_bytes: a short read fails inside readExactly. Only text and
  // block compare their sizes with the byte count.
  template <class T>
  T number()
  {
    unsigned char b[sizeof(T)];
    readExactly(m_in, b, sizeof(T));
    // Built low byte first in the unsigned type, which gives the same value on any host and keeps
    // shifts out of the sign bit. The bytes 70 00 00 00 (hex) give 112.
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
    return static_cast<T>(v);
  }
  std::uint8_t byte() { return number<std::uint8_t>(); }

  std::uint64_t position()
  {
    // tellg gives -1 on a failed stream; reporting the end instead makes remaining() 0, so any
    // non-empty text or block is then refused.
    const std::streamoff p = m_in.tellg();
    return p < 0 ? m_bytes : static_cast<std::uint64_t>(p);
  }
  // The min keeps the unsigned subtraction from wrapping when the stream stands past the stated
  // byte count.
  std::uint64_t remaining() { return m_bytes - std::min(m_bytes, position()); }

  // A UTF-16LE text of n code units, checked against the bytes left before it is allocated.
  QString text(std::int64_t n)
  {
    // Dividing what is left, not doubling n, avoids overflow. With 10 bytes left at most 5 units
    // pass; a negative n is caught before the cast would make it huge.
    if (n < 0 || static_cast<std::uint64_t>(n) > remaining() / 2)
      throw ZException(fmt::format("leica text of {} characters at byte {} runs past the end of the file ({} bytes)", n,
                                   position(), m_bytes));
    std::vector<char16_t> units(static_cast<std::size_t>(n));
    if (n > 0)
      readExactly(m_in, units.data(), static_cast<std::size_t>(n) * 2);
    for (char16_t& u : units)  // little-endian in the file, whatever the host
      u = static_cast<char16_t>(reinterpret_cast<const unsigned char*>(&u)[0] |
                                (reinterpret_cast<const unsigned char*>(&u)[1] << 8));
    return QString::fromUtf16(units.data(), static_cast<qsizetype>(n));
  }

  // Records a block of `size` bytes at the current position and skips it; it must lie in the file.
  LeicaMemoryBlock block(std::int64_t size, QString name)
  {
    // The offset is taken before the skip, so it is the place of the block's first byte counted
    // from the start of the stream. Since the size is checked first, the skip cannot leave the
    // file.
    LeicaMemoryBlock b;
    b.size = size;
    b.name = std::move(name);
    b.offset = static_cast<std::int64_t>(position());
    if (size < 0 || static_cast<std::uint64_t>(size) > remaining())
      throw ZException(fmt::format("leica memory block of {} bytes at byte {} runs past the end of the file ({} bytes)",
                                   size, b.offset, m_bytes));
    m_in.seekg(size, std::ios::cur);
    return b;
  }

private:
  std::istream& m_in;
  std::uint64_t m_bytes;
};

// Suffixes are plain Latin-1 with their dot, such as ".xlif", and match in any letter case.
bool endsWithIgnoringCase(const QString& s, const char* suffix)
{
  return s.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

// ---- XML attribute parsing ----

template <class T>
T attributeNumber(const QXmlStreamAttributes& a, const char* name, const char* message)
{
  // A missing attribute gives an empty view, which no conversion accepts, so each attribute read
  // through here is mandatory. Callers with an optional one test hasAttribute first.
  const QStringView v = a.value(QLatin1String(name));
  bool ok = false;
  T value{};
  // The branch follows the exact type: a type other than the three integer ones is parsed as a
  // double, so a new integer type needs its own branch.
  if constexpr (std::is_same_v<T, std::int32_t>)
    value = v.toInt(&ok);
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    value = v.toUInt(&ok);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    value = v.toULongLong(&ok);
  else
    value = v.toDouble(&ok);
  if (!ok)
    throw ZException(message);
  return value;
}

QString attributeText(const QXmlStreamAttributes& a, const char* name)
{
  // Unlike a number, a missing text attribute is no error and comes out as an empty string.
  return a.value(QLatin1String(name)).toString();
}

bool isElement(const QXmlStreamReader& xml, const char* name)
{
  return xml.name() == QLatin1String(name);
}

// The state of one walk through a document and the documents it refers to.
struct Walk
{
  // Holds only the path from the outermost document down to the current one. Two sibling
  // references to the same file are therefore both followed, while a reference back to an open
  // document is a cycle.
  QStringList chain;  // canonical paths of the documents being walked, outermost first
  // Counts the references followed over the whole walk and is never lowered, which bounds the
  // total work even where nesting stays shallow.
  int documents = 0;
  // Carries on across references: an element in a referred document counts as nested below the
  // element that refers to it.
  int elementDepth = 0;
  ZFileDependencies* followed = nullptr;  // the documents read, when asked for
};

// Declared ahead because the parsing is mutually recursive: parseDocument, parseHeader,
// parseElement, followReference and back to parseDocument.
void parseDocument(const QString& xml, const QString& baseFolder, std::vector<LeicaImage>& records, Walk& walk);

// Reads attributes only and leaves the reader on the start tag, so parseImage has to skip the
// element afterwards. Channels are kept in document order; channelOrder sorts them later.
void parseChannel(const QXmlStreamAttributes& a, LeicaImage& image)
{
  LeicaChannel c;
  c.dataType = attributeNumber<std::int32_t>(a, "DataType", "Can not parse leica ChannelDescription DataType");
  c.channelTag = attributeNumber<std::int32_t>(a, "ChannelTag", "Can not parse leica ChannelDescription ChannelTag");
  c.resolution = attributeNumber<std::uint32_t>(a, "Resolution", "Can not parse leica ChannelDescription Resolution");
  c.nameOfMeasuredQuantity = attributeText(a, "NameOfMeasuredQuantity");
  c.min = attributeNumber<double>(a, "Min", "Can not parse leica ChannelDescription Min");
  c.max = attributeNumber<double>(a, "Max", "Can not parse leica ChannelDescription Max");
  c.unit = attributeText(a, "Unit");
  c.lutName = attributeText(a, "LUTName");
  c.isLutInverted =
    attributeNumber<std::int32_t>(a, "IsLUTInverted", "Can not parse leica ChannelDescription isLUTInverted") != 0;
  c.bytesInc = attributeNumber<std::uint64_t>(a, "BytesInc", "Can not parse leica ChannelDescription BytesInc");
  c.bitInc = attributeNumber<std::uint32_t>(a, "BitInc", "Can not parse leica ChannelDescription BitInc");
  image.channels.push_back(std::move(c));
}

// Works like parseChannel, and the caller likewise skips the element. The DimID is stored
// unchecked; splitLeicaScenes and leicaInfos reject the values they cannot place.
void parseDimension(const QXmlStreamAttributes& a, LeicaImage& image)
{
  LeicaDimension d;
  d.dimId = attributeNumber<std::int32_t>(a, "DimID", "Can not parse leica DimensionDescription DimID");
  d.numberOfElements =
    attributeNumber<std::uint32_t>(a, "NumberOfElements", "Can not parse leica DimensionDescription NumberOfElements");
  d.origin = attributeNumber<double>(a, "Origin", "Can not parse leica DimensionDescription Origin");
  d.length = attributeNumber<double>(a, "Length", "Can not parse leica DimensionDescription Length");
  d.unit = attributeText(a, "Unit");
  d.bytesInc = attributeNumber<std::uint64_t>(a, "BytesInc", "Can not parse leica DimensionDescription BytesInc");
  d.bitInc = attributeNumber<std::uint32_t>(a, "BitInc", "Can not parse leica DimensionDescription BitInc");
  image.dimensions.push_back(std::move(d));
}

// Accepts two forms: one text of hexadecimal stamps announced by NumberOfTimeStamps, or TimeStamp
// child elements with a high and a low half. Either way the reader ends on the list's end tag, so
// the caller must not skip the element again.
void parseTimeStamps(QXmlStreamReader& xml, LeicaImage& image)
{
  const QXmlStreamAttributes a = xml.attributes();
  std::vector<std::uint64_t> ticks;
  if (a.hasAttribute(QLatin1String("NumberOfTimeStamps"))) {
    // The count is read before readElementText moves the reader on. Repeated spaces are ignored,
    // so only real entries are held against it.
    const std::uint64_t count =
      attributeNumber<std::uint64_t>(a, "NumberOfTimeStamps", "Can not parse leica TimeStampList NumberOfTimeStamps");
    const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (static_cast<std::uint64_t>(parts.size()) != count)
      throw ZException("TimeStampList NumberOfTimeStamps does not match actual number");
    ticks.reserve(parts.size());
    for (const QString& part : parts) {
      bool ok = false;
      // Base 16 without need of a prefix: "1F" is 31. One bad entry fails the whole list.
      const qulonglong v = part.toULongLong(&ok, 16);
      if (!ok)
        throw ZException(fmt::format("Can not parse leica TimeStamp string: {}", part));
      ticks.push_back(v);
    }
  } else {
    while (xml.readNextStartElement()) {
      if (!isElement(xml, "TimeStamp"))
        throw ZException(fmt::format("invalid child of leica TimeStampList: {}", xml.name().toString()));
      const QXmlStreamAttributes s = xml.attributes();
      const std::uint64_t high =
        attributeNumber<std::uint64_t>(s, "HighInteger", "Can not parse leica TimeStamp HighInteger");
      const std::uint64_t low =
        attributeNumber<std::uint64_t>(s, "LowInteger", "Can not parse leica TimeStamp LowInteger");
      // The high half counts units of 2^32: high 1 and low 5 give 4294967301.
      ticks.push_back((high << 32) + low);
      xml.skipCurrentElement();
    }
  }
  // 100-nanosecond ticks, as seconds after the first stamp.
  for (std::size_t i = 0; i < ticks.size(); ++i)
    image.timeStamps.push_back(i == 0 ? 0.0 : static_cast<double>(ticks[i] - ticks[0]) * 1e-7);
}

// Each branch must leave the reader at the end of the child it took, or the next
// readNextStartElement would step into the wrong level. Unknown elements are skipped with all they
// contain. Channels and dimensions are appended, so several Image elements under one Element add
// to the same record.
void parseImage(QXmlStreamReader& xml, LeicaImage& image)
{
  while (xml.readNextStartElement()) {
    if (isElement(xml, "ImageDescription")) {
      while (xml.readNextStartElement()) {
        if (isElement(xml, "Channels") || isElement(xml, "Dimensions")) {
          const bool channels = isElement(xml, "Channels");
          while (xml.readNextStartElement()) {
            // The flag ties each description to its own list: a DimensionDescription inside
            // Channels is passed over, and so is the reverse.
            if (channels && isElement(xml, "ChannelDescription"))
              parseChannel(xml.attributes(), image);
            else if (!channels && isElement(xml, "DimensionDescription"))
              parseDimension(xml.attributes(), image);
            xml.skipCurrentElement();
          }
        } else {
          xml.skipCurrentElement();
        }
      }
    } else if (isElement(xml, "TimeStampList")) {
      parseTimeStamps(xml, image);
    } else {
      xml.skipCurrentElement();
    }
  }
}

// The three block lists grow together, one entry each per Block or Frame, so index i means the
// same block in all of them. splitLeicaScenes depends on that. A Memory element without such
// children leaves them empty, which marks an image whose data lies in the container's own blocks.
void parseMemory(QXmlStreamReader& xml, const QString& baseFolder, LeicaImage& image)
{
  const QXmlStreamAttributes a = xml.attributes();
  image.memorySize = attributeNumber<std::uint64_t>(a, "Size", "Can not parse leica Memory Size");
  image.memoryBlockId = attributeText(a, "MemoryBlockID");
  while (xml.readNextStartElement()) {
    if (isElement(xml, "Block") || isElement(xml, "Frame")) {
      const QXmlStreamAttributes b = xml.attributes();
      image.blockFiles.push_back(leicaPath(attributeText(b, "File"), baseFolder));
      image.blockOffsets.push_back(
        attributeNumber<std::uint64_t>(b, "Offset", "Can not parse leica Memory Block/Frame Offset"));
      image.blockSizes.push_back(
        attributeNumber<std::uint64_t>(b, "Size", "Can not parse leica Memory Block/Frame Size"));
    }
    xml.skipCurrentElement();
  }
}

// An .xlif or .xlcf document named by a "Reference": its records join the list at this point.
void followReference(const QXmlStreamAttributes& a, const QString& baseFolder, std::vector<LeicaImage>& records,
                     Walk& walk)
{
  // A reference without a file, or to another kind of file, is passed over silently. Only a
  // missing or irregular .xlif or .xlcf is an error.
  if (!a.hasAttribute(QLatin1String("File")))
    return;
  const QString path = leicaPath(attributeText(a, "File"), baseFolder);
  if (!endsWithIgnoringCase(path, ".xlif") && !endsWithIgnoringCase(path, ".xlcf"))
    return;
  const QFileInfo info(path);
  if (!info.exists())
    throw ZException(fmt::format("leica reference {} does not exist", path));
  if (!info.isFile())
    throw ZException(fmt::format("leica reference {} is not a regular file", path));
  // Taken after the existence test, since a path that does not exist has an empty canonical form.
  // Comparing canonical paths finds a cycle even when it runs through links or differently written
  // relative paths.
  const QString canonical = info.canonicalFilePath();
  if (walk.chain.contains(canonical))
    throw ZException(fmt::format("leica references form a cycle at {}", path));
  if (walk.chain.size() >= kMaxLeicaReferenceDepth)
    throw ZException(
      fmt::format("leica references nest deeper than {} documents at {}", kMaxLeicaReferenceDepth, path));
  if (++walk.documents > kMaxLeicaDocuments)
    throw ZException(fmt::format("leica collection refers to more than {} documents", kMaxLeicaDocuments));
  // Noted before the file is opened, so a document that then fails to open or parse is among the
  // dependencies too.
  if (walk.followed)
    walk.followed->add(path);
  QFile file(path);
  errno = 0;
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    failWithErrno("can not open file");
  const QString text = QString::fromUtf8(file.readAll());
  file.close();
  // The document is on the chain only while it is being parsed. Its own folder becomes the base,
  // so relative paths inside it resolve against its location and not that of the referring
  // document.
  walk.chain.push_back(canonical);
  parseDocument(text, info.absolutePath(), records, walk);
  walk.chain.pop_back();
}

// Handles one element and, through Children, everything below it. The element's own record is
// added last, so records of nested elements and referred documents come before their parent's.
void parseElement(QXmlStreamReader& xml, const QString& baseFolder, std::vector<LeicaImage>& records, Walk& walk)
{
  if (++walk.elementDepth > kMaxLeicaElementDepth)
    throw ZException(fmt::format("leica Elements nest deeper than {}", kMaxLeicaElementDepth));
  const QXmlStreamAttributes a = xml.attributes();
  // An element counts as shown when an attribute is absent or equals 1. Any other value hides it
  // together with its children and references.
  bool hidden = false;
  if (a.hasAttribute(QLatin1String("Visibility")))
    hidden |= attributeNumber<std::int32_t>(a, "Visibility", "Can not parse leica element Visibility") != 1;
  if (a.hasAttribute(QLatin1String("CopyOption")))
    hidden |= attributeNumber<std::int32_t>(a, "CopyOption", "Can not parse leica element CopyOption") != 1;
  if (hidden) {
    xml.skipCurrentElement();
    // Both ways of returning normally must undo the increment above, or a long run of siblings
    // would be taken for deep nesting.
    --walk.elementDepth;
    return;
  }
  LeicaImage image;
  while (xml.readNextStartElement()) {
    if (isElement(xml, "Data")) {
      while (xml.readNextStartElement()) {
        if (isElement(xml, "Image"))
          parseImage(xml, image);
        else
          xml.skipCurrentElement();
      }
    } else if (isElement(xml, "Memory")) {
      parseMemory(xml, baseFolder, image);
    } else if (isElement(xml, "Children")) {
      while (xml.readNextStartElement()) {
        if (isElement(xml, "Element")) {
          parseElement(xml, baseFolder, records, walk);
        } else {
          // followReference uses a reader of its own for the other document, so this one still
          // stands on the Reference tag and has to be skipped here.
          if (isElement(xml, "Reference"))
            followReference(xml.attributes(), baseFolder, records, walk);
          xml.skipCurrentElement();
        }
      }
    } else {
      xml.skipCurrentElement();
    }
  }
  --walk.elementDepth;
  // Elements that only group others have no channels or dimensions and give no record; their
  // children's records are already in the list.
  if (image.channels.empty() || image.dimensions.empty())
    return;
  // A nonzero bit step would place values off byte boundaries, which offsets counted in bytes
  // cannot express. Only this image is dropped, with a warning, and the walk goes on.
  if (std::any_of(image.channels.begin(), image.channels.end(), [](const LeicaChannel& c) { return c.bitInc != 0; })) {
    LOG(WARNING) << "Leica image with nonzero channel BitInc is not supported";
    return;
  }
  if (std::any_of(image.dimensions.begin(), image.dimensions.end(),
                  [](const LeicaDimension& d) { return d.bitInc != 0; })) {
    LOG(WARNING) << "Leica image with nonzero dimension BitInc is not supported";
    return;
  }
  records.push_back(std::move(image));
}

// Expects the reader on the header's start tag, as parseDocument leaves it, and consumes the whole
// header.
void parseHeader(QXmlStreamReader& xml, const QString& baseFolder, std::vector<LeicaImage>& records, Walk& walk)
{
  VORN_CHECK(xml.isStartElement() && isElement(xml, "LMSDataContainerHeader"));
  while (xml.readNextStartElement()) {
    if (isElement(xml, "Element"))
      parseElement(xml, baseFolder, records, walk);
    else
      xml.skipCurrentElement();
  }
}

void parseDocument(const QString& text, const QString& baseFolder, std::vector<LeicaImage>& records, Walk& walk)
{
  // Parses up to and including the first header; what follows is not read. A well-formed document
  // without a header adds no records and is not an error.
  QXmlStreamReader xml(text);
  while (!xml.atEnd() && !xml.hasError()) {
    xml.readNext();
    if (xml.isStartElement() && isElement(xml, "LMSDataContainerHeader")) {
      parseHeader(xml, baseFolder, records, walk);
      break;
    }
  }
  // The nested loops simply end when the reader fails, because readNextStartElement then returns
  // false. Damaged XML is reported only here, and records gathered before the damage may already
  // be in the list.
  if (xml.hasError())
    throw ZException(fmt::format("error parsing leica metadata xml: {}", xml.errorString()));
}

const char* dimensionName(std::int32_t dimId)
{
  // Indexed by the DimID less one, so 1 is X and 11 is Loop. The names matter beyond display:
  // splitLeicaScenes tells ordinary axes from extra ones by comparing them.
  static constexpr const char* kNames[] = {
    "X", "Y", "Z", "T", "Lambda", "Rotation", "XT Slices", "T Slices", "Lambda Excitation", "StagePos", "Loop"};
  return dimId >= 1 && dimId <= 11 ? kNames[dimId - 1] : "";
}

// Record channels sorted by bytesInc (stable): image channel i is the record's i-th.
std::vector<std::size_t> channelOrder(const LeicaImage& image)
{
  std::vector<std::size_t> order(image.channels.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices and leaves the record untouched: steps of 200, 0 and 100 give the order 1, 2, 0.
  // Stability keeps channels with equal steps in document order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return image.channels[a].bytesInc < image.channels[b].bytesInc;
  });
  return order;
}

VoxelSizeUnit unitOf(const QString& unit)
{
  static const std::pair<const char*, VoxelSizeUnit> kUnits[] = {
    {"inch", VoxelSizeUnit::inch}, {"cm", VoxelSizeUnit::cm}, {"mm", VoxelSizeUnit::mm}, {"um", VoxelSizeUnit::um},
    {"nm", VoxelSizeUnit::nm},     {"m", VoxelSizeUnit::m},   {"hm", VoxelSizeUnit::hm}, {"km", VoxelSizeUnit::km},
  };
  // Whole texts are compared, so "m" cannot match "mm" and the table's order is free. An unknown
  // or empty unit gives none and no error.
  for (const auto& [name, code] : kUnits)
    if (unit.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
      return code;
  return VoxelSizeUnit::none;
}

col4 channelColor(const LeicaChannel& channel, const col4& fallback)
{
  // Tags 1 to 3 fix the colour whatever the LUT name says; tag 0 leaves the choice to the name. An
  // empty name gives the caller's default colour, but a name missing from the table is an error.
  switch (channel.channelTag) {
    case 1:
      return col4{255, 0, 0, 255};
    case 2:
      return col4{0, 255, 0, 255};
    case 3:
      return col4{0, 0, 255, 255};
    case 0:
      break;
    default:
      throw ZException("invalid channel tag");
  }
  if (channel.lutName.isEmpty())
    return fallback;
  static const std::pair<const char*, col4> kLuts[] = {
    {"Gray", {255, 255, 255, 255}}, {"red", {255, 0, 0, 255}},    {"green", {0, 255, 0, 255}},
    {"blue", {0, 0, 255, 255}},     {"cyan", {0, 255, 255, 255}}, {"magenta", {255, 0, 255, 255}},
    {"yellow", {255, 255, 0, 255}},
  };
  for (const auto& [name, colour] : kLuts)
    if (channel.lutName.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
      return colour;
  throw ZException(fmt::format("unhandled LUT name: {}, please send this message to", channel.lutName));
}

// Steps the counters of `axes` (first the slowest) through [begin, end); false once the first
// has reached its end.
bool nextCounter(std::vector<std::int64_t>& counters, const std::vector<std::int64_t>& begins,
                 const std::vector<std::int64_t>& ends)
{
  std::size_t k = counters.size();
  while (k-- > 0) {
    // Works like an odometer: with ends 2 and 3, the counters 0,2 become 1,0. The first counter is
    // never wound back, so after 1,2 it stands at its end and the result is false.
    if (++counters[k] < ends[k] || k == 0)
      return counters[0] < ends[0];
    counters[k] = begins[k];
  }
  return false;
}

}  // namespace

QString leicaPath(const QString& attribute, const QString& folder)
{
  // Decoding comes first, so an encoded backslash is turned into a slash too. In folder /d,
  // "a%20b\c.xlif" becomes "/d/a b/c.xlif"; an absolute path ignores the folder. Whether the file
  // exists is left to the caller.
  QString path = QUrl::fromPercentEncoding(attribute.toUtf8());
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return QDir(folder).filePath(path);
}

// The block loop of readLeicaContainer ends through this function: at the end of the file the read
// comes up short, which is logged and returned as false. testValue may already be overwritten by
// then.
bool tryReadLeicaBlockHeader(std::istream& in, std::int32_t& testValue, std::int32_t& length)
{
  try {
    // No byte count is known here and none is needed, since the two plain numbers are bounded by
    // the stream itself.
    FieldReader r(in, std::numeric_limits<std::uint64_t>::max());
    testValue = r.number<std::int32_t>();
    length = r.number<std::int32_t>();
    return true;
  } catch (const ZException& e) {
    LOG(WARNING) << e.what();
    return false;
  }
}

// Reads only as far as the header's start tag. A missing header or attribute, or XML that breaks
// before the header, gives 0; a Version that is not a number throws.
std::int32_t readLeicaVersion(const QString& text)
{
  QXmlStreamReader xml(text);
  while (!xml.atEnd() && !xml.hasError()) {
    xml.readNext();
    if (xml.isStartElement() && isElement(xml, "LMSDataContainerHeader")) {
      const QXmlStreamAttributes a = xml.attributes();
      if (!a.hasAttribute(QLatin1String("Version")))
        return 0;
      return attributeNumber<std::int32_t>(a, "Version", "Can not parse Leica file version");
    }
  }
  return 0;
}

LeicaContainer readLeicaContainer(std::istream& in, std::uint64_t bytes, bool xmlText)
{
  LeicaContainer container;
  if (xmlText) {
    // The text form has no framing: all the given bytes are taken as UTF-8 XML, and no blocks are
    // recorded.
    std::string data(static_cast<std::size_t>(bytes), '\0');
    if (bytes > 0)
      readExactly(in, data.data(), data.size());
    container.xml = QString::fromUtf8(data.data(), static_cast<qsizetype>(data.size()));
    return container;
  }
  errno = 0;
  FieldReader r(in, bytes);
  const std::int32_t test = r.number<std::int32_t>();
  const std::int32_t length = r.number<std::int32_t>();
  if (test != kTestValue)
    failWithErrno("incorrect leica file header");
  const std::uint8_t marker = r.byte();
  const std::int32_t n = r.number<std::int32_t>();
  // The length covers the marker byte, the 4-byte count and two bytes per character. For the 15
  // characters of "LMS_Object_File" that is 2 x 15 + 5 = 35. Widening to 64 bits keeps a large
  // count from overflowing.
  if (marker != kMarker || std::int64_t{length} != 2 * std::int64_t{n} + 5)
    failWithErrno("incorrect lecia xml or type content");
  QString first = r.text(n);

  // The first text decides the layout: this exact word announces one memory block followed by the
  // XML, and any other text is itself the XML, with the blocks after it.
  if (first == QLatin1String("LMS_Object_File")) {
    if (r.byte() != kMarker)
      failWithErrno("incorrect lecia LOF major version");
    // The version numbers are read only to move past them.
    r.number<std::int32_t>();
    if (r.byte() != kMarker)
      failWithErrno("incorrect lecia LOF minor version");
    r.number<std::int32_t>();
    if (r.byte() != kMarker)
      failWithErrno("incorrect lecia LOF memory size");
    const std::int64_t size = r.number<std::int64_t>();
    // The block must be skipped before the XML can be read, since the XML header starts right
    // behind it.
    container.blocks.push_back(r.block(size, QString()));
    if (r.number<std::int32_t>() != kTestValue)
      failWithErrno("incorrect leica LOF xml header");
    const std::int32_t xmlLength = r.number<std::int32_t>();
    const std::uint8_t xmlMarker = r.byte();
    const std::int32_t k = r.number<std::int32_t>();
    if (xmlMarker != kMarker || std::int64_t{xmlLength} != 2 * std::int64_t{k} + 5)
      failWithErrno("incorrect lecia LOF xml content");
    container.xml = r.text(k);
    return container;
  }

  container.xml = std::move(first);
  // The version sets the width of each block's size field, so the XML has to be searched for it
  // before any block is read. An unsupported version only throws once a block header follows.
  const std::int32_t version = readLeicaVersion(container.xml);
  std::int32_t blockTest = 0, blockLength = 0;
  while (tryReadLeicaBlockHeader(in, blockTest, blockLength)) {
    std::int64_t size = 0;
    std::int32_t m = 0;
    // Version 1 stores the size in 4 bytes, so two markers, size and name count take 1 + 4 + 1 + 4
    // = 10 bytes before the name.
    if (version == 1) {
      const std::uint8_t a = r.byte();
      size = r.number<std::uint32_t>();
      const std::uint8_t b = r.byte();
      m = r.number<std::int32_t>();
      if (a != kMarker || b != kMarker || std::int64_t{blockLength} != 2 * std::int64_t{m} + 10)
        failWithErrno("incorrect lecia LOF xml content");
    } else if (version == 2) {
      // Version 2 widens the size to 8 bytes, which raises the fixed part from 10 to 14.
      const std::uint8_t a = r.byte();
      size = r.number<std::int64_t>();
      const std::uint8_t b = r.byte();
      m = r.number<std::int32_t>();
      if (a != kMarker || b != kMarker || std::int64_t{blockLength} != 2 * std::int64_t{m} + 14)
        failWithErrno("incorrect lecia LOF xml content");
    } else {
      throw ZException(fmt::format("not supported leica lif version: {}", version), true);
    }
    QString id = r.text(m);
    // The name comes first and the data right after it, so the block's offset is right only once
    // the text has been consumed.
    container.blocks.push_back(r.block(size, std::move(id)));
  }
  return container;
}

LeicaContainer readLeicaContainer(const QString& file)
{
  // These two extensions hold plain XML; every other name is read as a binary container.
  const bool xmlText = endsWithIgnoringCase(file, ".xlef") || endsWithIgnoringCase(file, ".xllf");
  checkRegularFile(file);
  if (xmlText) {
    QFile f(file);
    errno = 0;
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
      failWithErrno("can not open file");
    LeicaContainer container;
    container.xml = QString::fromUtf8(f.readAll());
    return container;
  }
  std::ifstream in = openFileForReading(file, std::ios::binary);
  // The length bounds every text and block below. If it cannot be determined it counts as 0, which
  // makes any non-empty text fail.
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0);
  return readLeicaContainer(in, end < 0 ? 0 : static_cast<std::uint64_t>(end), false);
}

void parseLeicaXml(const QString& xml, const QString& baseFolder, std::vector<LeicaImage>& records,
                   const QString& documentPath, ZFileDependencies* references)
{
  Walk walk;
  walk.followed = references;
  // Putting the starting document on the chain lets a reference back to it be seen as a cycle, and
  // it counts towards the nesting limit. The absolute path stands in when the document does not
  // exist, as its canonical path would be empty.
  if (!documentPath.isEmpty()) {
    const QFileInfo info(documentPath);
    walk.chain.push_back(info.exists() ? info.canonicalFilePath() : info.absoluteFilePath());
  }
  parseDocument(xml, baseFolder, records, walk);
}

// Expects the axes sorted by rising bytesInc. Returns half-open ranges relative to the start of
// the image's data; no axes give no ranges.
std::vector<LeicaByteRange> leicaByteRanges(const std::vector<LeicaAxis>& axes)
{
  std::vector<LeicaByteRange> ranges;
  if (axes.empty())
    return ranges;
  std::size_t a = 0;
  // Axes that follow each other without a gap are merged into one run. With X of 512 elements at
  // step 1 and Y at step 512, 512 x 1 equals 512 and they join; were Y's step 1024, the run would
  // stop at X.
  while (a + 1 < axes.size() &&
         static_cast<std::uint64_t>(axes[a].end - axes[a].begin) * axes[a].bytesInc == axes[a + 1].bytesInc)
    ++a;
  const auto inner = [&](std::int64_t sum) {
    return LeicaByteRange{sum + static_cast<std::int64_t>(axes[a].bytesInc) * axes[a].begin,
                          sum + static_cast<std::int64_t>(axes[a].bytesInc) * axes[a].end};
  };
  // Everything merged, so the image is one unbroken range.
  if (a + 1 == axes.size()) {
    ranges.push_back(inner(0));
    return ranges;
  }
  // Outer axes, largest bytesInc first, each with a counter from its begin.
  std::vector<const LeicaAxis*> outer;
  for (std::size_t k = axes.size(); k-- > a + 1;)
    outer.push_back(&axes[k]);
  std::vector<std::int64_t> counters, begins, ends;
  for (const LeicaAxis* axis : outer) {
    counters.push_back(axis->begin);
    begins.push_back(axis->begin);
    ends.push_back(axis->end);
  }
  // Gives one range for each combination of outer positions, each shifted by the sum of position
  // times step. The run of 512 bytes above with 3 outer rows at step 1024 gives the ranges
  // starting at 0, 1024 and 2048.
  while (counters[0] < ends[0]) {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < outer.size(); ++k)
      sum += counters[k] * static_cast<std::int64_t>(outer[k]->bytesInc);
    ranges.push_back(inner(sum));
    if (!nextCounter(counters, begins, ends))
      break;
  }
  return ranges;
}

std::vector<LeicaImage> splitLeicaScenes(const std::vector<LeicaImage>& records)
{
  std::vector<LeicaImage> scenes;
  // Takes its argument by value, so the record keeps its dimensions. Extra dimensions of a single
  // element are removed as well, which leicaInfos would otherwise reject.
  const auto withoutExtraDimensions = [](LeicaImage scene) {
    std::erase_if(scene.dimensions, [](const LeicaDimension& d) { return d.dimId >= 5; });
    return scene;
  };
  for (const LeicaImage& record : records) {
    std::vector<LeicaAxis> axes;
    bool extra = false;
    for (const LeicaDimension& d : record.dimensions) {
      // An axis of one element moves nothing in memory, so it neither counts as an axis nor causes
      // a split.
      if (d.numberOfElements <= 1 || d.dimId == 0)
        continue;
      if (d.dimId < 1 || d.dimId > 11)
        throw ZException("impossible dimension");
      axes.push_back({QString::fromLatin1(dimensionName(d.dimId)), 0, d.numberOfElements, d.bytesInc});
      extra |= d.dimId >= 5;
    }
    if (!extra) {
      scenes.push_back(withoutExtraDimensions(record));
      continue;
    }
    // Channels are no dimension in the record, so their axis is made from the distance between the
    // two with the lowest offsets. leicaInfos later checks that all channels are equally spaced.
    if (record.channels.size() >= 2) {
      const std::vector<std::size_t> order = channelOrder(record);
      axes.push_back({QStringLiteral("C"), 0, static_cast<std::int64_t>(record.channels.size()),
                      record.channels[order[1]].bytesInc - record.channels[order[0]].bytesInc});
    }
    // leicaByteRanges relies on this order, and the extra axes are picked from it below.
    std::stable_sort(axes.begin(), axes.end(),
                     [](const LeicaAxis& a, const LeicaAxis& b) { return a.bytesInc < b.bytesInc; });
    const auto isExtra = [](const LeicaAxis& axis) {
      for (const char* n : {"X", "Y", "Z", "C", "T"})
        if (axis.name == QLatin1String(n))
          return false;
      return true;
    };
    std::vector<std::size_t> extraAxes;  // largest bytesInc first
    for (std::size_t k = axes.size(); k-- > 0;)
      if (isExtra(axes[k]))
        extraAxes.push_back(k);
    std::vector<std::int64_t> counters(extraAxes.size(), 0), begins(extraAxes.size(), 0), ends;
    std::uint64_t count = 1;
    for (std::size_t k : extraAxes) {
      ends.push_back(axes[k].end);
      // Capping after each factor stops the product from growing with the number of axes, while
      // one above the limit is still enough to fail the check. That check comes before any scene
      // is copied.
      count = std::min(count * static_cast<std::uint64_t>(axes[k].end), kMaxLeicaScenes + 1);
    }
    if (scenes.size() + count > kMaxLeicaScenes)
      throw ZException(fmt::format("leica file has more than {} scenes", kMaxLeicaScenes));
    while (counters[0] < ends[0]) {
      // Each pass pins every extra axis to one index and leaves the others whole. A Loop of 3 at
      // step 1000 gives three scenes with offsets 0, 1000 and 2000; a second extra axis of 2 would
      // make it six.
      std::vector<LeicaAxis> part = axes;
      std::uint64_t offset = 0;
      for (std::size_t e = 0; e < extraAxes.size(); ++e) {
        part[extraAxes[e]].begin = counters[e];
        part[extraAxes[e]].end = counters[e] + 1;
        offset += static_cast<std::uint64_t>(counters[e]) * axes[extraAxes[e]].bytesInc;
      }
      LeicaImage scene = record;
      scene.sceneOffset = offset;
      // With several files, the scene keeps only its own. With one or none the list stays as it
      // is, and sceneOffset alone tells the scenes apart.
      if (record.blockFiles.size() > 1) {
        const std::vector<LeicaByteRange> ranges = leicaByteRanges(part);
        scene.blockFiles.clear();
        scene.blockOffsets.clear();
        scene.blockSizes.clear();
        for (qsizetype b = 0; b < record.blockFiles.size(); ++b) {
          const auto begin = static_cast<std::int64_t>(record.blockOffsets[static_cast<std::size_t>(b)]);
          const auto end = begin + static_cast<std::int64_t>(record.blockSizes[static_cast<std::size_t>(b)]);
          // A block belongs to the scene only if it lies entirely inside one of its ranges; one
          // that reaches beyond is left out.
          if (std::any_of(ranges.begin(), ranges.end(),
                          [&](const LeicaByteRange& r) { return r.begin <= begin && end <= r.end; })) {
            scene.blockFiles.push_back(record.blockFiles[b]);
            scene.blockOffsets.push_back(record.blockOffsets[static_cast<std::size_t>(b)]);
            scene.blockSizes.push_back(record.blockSizes[static_cast<std::size_t>(b)]);
          }
        }
      }
      scenes.push_back(withoutExtraDimensions(std::move(scene)));
      if (!nextCounter(counters, begins, ends))
        break;
    }
  }
  return scenes;
}

// Appends one info per scene in the same order. A scene that fails a check throws, with the infos
// before it already appended.
void leicaInfos(std::vector<KelpInfo>& infos, const std::vector<LeicaImage>& scenes, std::uint64_t storedBytes)
{
  for (const LeicaImage& scene : scenes) {
    KelpInfo info;
    // Dimensions a scene lacks keep the value 1, so the sizes multiply correctly.
    info.width = info.height = info.depth = 1;
    info.numChannels = 0;
    info.numTimes = 1;
    info.bytesPerVoxel = 1;
    info.voxelFormat = VoxelFormat::Unsigned;
    info.validBitCount = 0;
    info.voxelSizeUnit = VoxelSizeUnit::none;
    double timeLength = 0;
    std::vector<VoxelSizeUnit> units;
    for (const LeicaDimension& d : scene.dimensions) {
      const std::uint64_t n = d.numberOfElements;
      // One element spans no distance: its voxel size stays 1.0.
      const auto size = [&](double& target) { target = n > 1 ? d.length / static_cast<double>(n - 1) : 1.0; };
      // length runs from the first element to the last, hence the division by n - 1: 5 elements
      // over a length of 8 are 2 apart.
      switch (d.dimId) {
        case 1:
          info.width = n, size(info.voxelSizeX), units.push_back(unitOf(d.unit));
          break;
        case 2:
          info.height = n, size(info.voxelSizeY), units.push_back(unitOf(d.unit));
          break;
        case 3:
          info.depth = n, size(info.voxelSizeZ), units.push_back(unitOf(d.unit));
          break;
        case 4:
          info.numTimes = n;
          timeLength = d.length;
          if (d.unit.compare(QLatin1String("s"), Qt::CaseInsensitive) != 0)
            throw ZException(fmt::format("unhandled time unit {}, please send this message to", d.unit));
          break;
        default:
          throw ZException(fmt::format("impossible dimension {}", d.dimId));
      }
    }
    // There is one unit for all axes, so it is set only when the spatial dimensions agree; um
    // beside mm gives none.
    if (!units.empty() && std::all_of(units.begin(), units.end(), [&](VoxelSizeUnit u) { return u == units[0]; }))
      info.voxelSizeUnit = units[0];
    info.numChannels = scene.channels.size();
    // A KelpInfo has one voxel type for all channels, so channels that differ from the first
    // cannot be described.
    for (const LeicaChannel& c : scene.channels) {
      if (c.dataType != scene.channels[0].dataType)
        throw ZException("inconsistent channel data types");
      if (c.resolution != scene.channels[0].resolution)
        throw ZException("inconsistent channel resolutions");
    }
    if (!scene.channels.empty()) {
      const LeicaChannel& c0 = scene.channels[0];
      if (c0.dataType != 0 && c0.dataType != 1)
        throw ZException("invalid channel data type");
      info.voxelFormat = c0.dataType == 0 ? VoxelFormat::Unsigned : VoxelFormat::Float;
      info.validBitCount = c0.resolution;
      // Rounds up to whole bytes: 8 bits take 1 byte, 12 bits take 2.
      info.bytesPerVoxel = (std::uint64_t{c0.resolution} + 7) / 8;
    }
    const std::vector<std::size_t> order = channelOrder(scene);
    if (order.size() >= 2) {
      // Neighbours in sorted order must all be the same distance apart. Offsets 0, 100, 200 pass
      // and 0, 100, 300 do not; a distance of 0 would lay two channels over each other.
      const std::uint64_t step = scene.channels[order[1]].bytesInc - scene.channels[order[0]].bytesInc;
      if (step == 0)
        throw ZException("invalid channel stride");
      for (std::size_t i = 2; i < order.size(); ++i)
        if (scene.channels[order[i]].bytesInc - scene.channels[order[i - 1]].bytesInc != step)
          throw ZException("inconsistent channel strides not supported");
    }
    // Catches sizes the file cannot hold. A storedBytes of 0 turns the check off, and scenes with
    // block files skip it because their data is listed separately.
    if (storedBytes != 0 && scene.blockFiles.isEmpty()) {
      // Three 32-bit counts alone can exceed 64 bits, and a wrapped product could slip under the
      // limit.
      unsigned __int128 bytes = info.bytesPerVoxel;
      for (const std::uint64_t n : {info.width, info.height, info.depth, info.numChannels, info.numTimes})
        bytes *= n;
      if (bytes > storedBytes)
        throw ZException(fmt::format("leica scene of {} x {} x {} voxels, {} channels and {} time points of {} bytes "
                                     "reaches past its memory block: the file's memory blocks hold {} bytes",
                                     info.width, info.height, info.depth, info.numChannels, info.numTimes,
                                     info.bytesPerVoxel, storedBytes));
    }
    // Comes after the counts are set and before the colours and times, which index the info's
    // lists; the default colour is also the fallback for channelColor.
    info.updateDefaults();
    for (std::size_t i = 0; i < order.size(); ++i)
      info.channelColors[i] = channelColor(scene.channels[order[i]], info.channelColors[i]);
    // Spreads the points evenly over the time dimension's length, so 5 points over 8 seconds fall
    // at 0, 2, 4, 6 and 8. The condition also keeps the divisor above zero.
    if (info.numTimes >= 2)
      for (std::uint64_t i = 0; i < info.numTimes; ++i)
        info.timeStamps[i] = static_cast<double>(i) * timeLength / static_cast<double>(info.numTimes - 1);
    infos.push_back(std::move(info));
  }
}

}  // namespace vorn
