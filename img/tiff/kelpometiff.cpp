/*
 * Reads and writes TIFF files whose image description carries OME-XML. On opening, the XML fills
 * m_omeInfo with the extents, voxel type and channels, and m_ifdPlanes with the plane each
 * directory holds; buildInfos then checks the former against the real directories and copies it
 * into the image info, and ifdCoordinate answers from the latter. After a read, planes that no
 * directory holds are reported. Both writers put the XML on the first page and must write the
 * pages in the dimension order it names, because the reader derives each plane from that order.
 */
#include "img/tiff/kelpometiff.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelpmetatag.h"
#include "img/core/zcancellation.h"
#include "img/io/kelpprovider.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zsaturate.h"
#include "img/tiff/ztiff.h"
#include "img/tiff/ztiffwriter.h"

namespace vorn {

namespace {

constexpr std::int32_t kImageDescriptionTag = 270;

// Sets `target` from the attribute when present; a value that does not convert fails with
// "Can not parse ome {what}".
void readCount(const QXmlStreamAttributes& attributes, const char* attribute, std::uint64_t& target,
               std::string_view what)
{
  const QString key = QString::fromLatin1(attribute);
  if (!attributes.hasAttribute(key))
    return;
  bool ok = false;
  const qulonglong v = attributes.value(key).toULongLong(&ok, 10);
  if (!ok)
    throw ZException(fmt::format("Can not parse ome {}", what));
  target = v;
}

// Sets `target` from the attribute when present and tells whether it did; a value that does not
// convert fails with "Can not parse ome {attribute}", a non-finite one keeps the default with a
// warning.
bool readReal(const QXmlStreamAttributes& attributes, const char* attribute, double& target)
{
  const QString key = QString::fromLatin1(attribute);
  if (!attributes.hasAttribute(key))
    return false;
  bool ok = false;
  const double v = attributes.value(key).toDouble(&ok);
  if (!ok)
    throw ZException(fmt::format("Can not parse ome {}", attribute));
  if (!std::isfinite(v)) {
    LOG(WARNING) << fmt::format("ome {} {} is not a finite number; the default is kept", attribute, v);
    return false;
  }
  target = v;
  return true;
}

// name() is the local name without a namespace prefix, so a prefixed element such as OME:Image
// matches as well.
bool isElement(const QXmlStreamReader& xml, const char* name)
{
  return xml.name() == QLatin1String(name);
}

QString omePixelType(const KelpInfo& info)
{
  // Two signed bytes give "int16", four unsigned ones "uint32". Floats are handled first because
  // they may take 8 bytes, which is refused for integers.
  const std::uint64_t bits = info.bytesPerVoxel * 8;
  if (info.voxelFormat == VoxelFormat::Float) {
    if (info.bytesPerVoxel == 4)
      return QStringLiteral("float");
    if (info.bytesPerVoxel == 8)
      return QStringLiteral("double");
    throw ZException(fmt::format("{} bytes float pixel?", info.bytesPerVoxel));
  }
  // The OME pixel types stop at 32-bit integers: a file claiming int64 would be unreadable.
  if (info.bytesPerVoxel > 4)
    throw ZException(fmt::format("OME Tiff can not store {}-bit integer voxels", bits));
  const char* sign = info.voxelFormat == VoxelFormat::Signed ? "int" : "uint";
  return QString::fromLatin1(sign) + QString::number(bits);
}

QString physicalSize(double um)
{
  // %g keeps six significant digits, so 0.12345678 is stored as 0.123457 and a size read back may
  // differ slightly from the one written.
  return QString::asprintf("%g", um);
}

}  // namespace

KelpOmeTiff::KelpOmeTiff()
{
  reset();
}

void KelpOmeTiff::reset()
{
  KelpTiff::reset();
  // readChannel appends names and colours and the plane map gains entries block by block, so
  // anything left from an earlier file would mix with the next one.
  m_omeInfo = KelpInfo();
  m_ifdPlanes.clear();
  m_otherFiles.clear();
}

void KelpOmeTiff::openTiff(const QString& file, ZTiff& tiff)
{
  // The base class must open the file first, as the description is examined right after. A
  // description without the three elements is refused without a warning, since an ordinary TIFF is
  // no cause for one.
  KelpTiff::openTiff(file, tiff);
  const std::string_view d = m_imageDescription;
  if (d.find("<OME") == std::string_view::npos || d.find("<Image") == std::string_view::npos ||
      d.find("<Pixels") == std::string_view::npos)
    throw ZException("Not OME Tiff file");
  try {
    readOmeXml(tiff);
  } catch (const ZCancellationException&) {
    // Cancelling says nothing about the document, so it passes on without the warning below.
    throw;
  } catch (const ZException& e) {
    // The next reader of the file's formats takes it as a plain TIFF of its pages: say why.
    LOG(WARNING) << fmt::format("the OME-XML of {} is refused ({}); other readers may read the file as a plain TIFF "
                                "without it",
                                file.toStdString(), e.what());
    throw;
  }
}

void KelpOmeTiff::readOmeXml(const ZTiff& tiff)
{
  // fromRawData doesn't copy: m_imageDescription must stay unchanged while the reader is in use.
  const QByteArray bytes =
    QByteArray::fromRawData(m_imageDescription.data(), static_cast<qsizetype>(m_imageDescription.size()));
  QXmlStreamReader xml(bytes);
  while (!xml.atEnd() && !xml.hasError()) {
    xml.readNext();
    if (xml.isStartElement() && isElement(xml, "OME")) {
      // Parsing stops after the OME element, so text behind it is not examined.
      readOme(xml, tiff);
      break;
    }
  }
  // The nested loops end on malformed XML just as they do at the end of an element, without
  // throwing. This test turns such a silent stop into a failure.
  if (xml.hasError())
    throw ZException(fmt::format("error parsing ome xml: {}", xml.errorString()));
}

void KelpOmeTiff::readOme(QXmlStreamReader& xml, const ZTiff& tiff)
{
  VORN_CHECK(xml.isStartElement() && xml.name() == QString("OME"));
  // readNextStartElement returns false at the end of the current element, so each child must be
  // consumed completely, by skipCurrentElement or by the method that reads it. Otherwise the loop
  // would take the child's end for its own.
  while (xml.readNextStartElement()) {
    if (!isElement(xml, "Image")) {
      xml.skipCurrentElement();
      continue;
    }
    while (xml.readNextStartElement()) {
      if (isElement(xml, "Pixels"))
        readPixels(xml, tiff);
      else
        xml.skipCurrentElement();
    }
  }
}

// The attributes come before the children because readTiffData places planes with the dimension
// order and extents set here. The loop over the children also leaves the reader at the end of
// Pixels, as readOme needs.
void KelpOmeTiff::readPixels(QXmlStreamReader& xml, const ZTiff& tiff)
{
  const QXmlStreamAttributes a = xml.attributes();
  // The leading XY is dropped, as a directory holds a whole XY plane, and L is appended: "XYZCT"
  // becomes "ZCTL". Without the attribute the order already set stays in force.
  if (a.hasAttribute(QStringLiteral("DimensionOrder")))
    setDimensionOrder(a.value(QStringLiteral("DimensionOrder")).mid(2).toString() + QStringLiteral("L"));
  KelpInfo& info = m_omeInfo;
  info.voxelSizeUnit = VoxelSizeUnit::um;
  readReal(a, "PhysicalSizeX", info.voxelSizeX);
  readReal(a, "PhysicalSizeY", info.voxelSizeY);
  readReal(a, "PhysicalSizeZ", info.voxelSizeZ);
  // An extent the document leaves out counts as 1, while an explicit 0 is refused below.
  info.width = info.height = info.depth = info.numChannels = info.numTimes = 1;
  readCount(a, "SizeX", info.width, "SizeX");
  readCount(a, "SizeY", info.height, "SizeY");
  readCount(a, "SizeZ", info.depth, "SizeZ");
  readCount(a, "SizeC", info.numChannels, "SizeC");
  readCount(a, "SizeT", info.numTimes, "SizeT");
  if (info.width == 0 || info.height == 0 || info.depth == 0 || info.numChannels == 0 || info.numTimes == 0)
    throw ZException(fmt::format("ome Pixels has an empty extent: SizeX {}, SizeY {}, SizeZ {}, SizeC {}, SizeT {}",
                                 info.width, info.height, info.depth, info.numChannels, info.numTimes));
  // Every plane lives in a directory of this file: bound the extents before they size anything.
  const std::uint64_t planes = saturatingMultiply(saturatingMultiply(info.depth, info.numChannels), info.numTimes);
  if (planes > tiff.ifds().size())
    throw ZException(fmt::format("ome xml claims {} planes (SizeZ {} x SizeC {} x SizeT {}), but the file has only "
                                 "{} directories",
                                 planes, info.depth, info.numChannels, info.numTimes, tiff.ifds().size()));
  // Times start at 0 and add up: an increment of 0.5 with SizeT 3 gives 0, 0.5 and 1. The resize
  // relies on SizeT having been bounded above.
  if (double increment = 0.0; readReal(a, "TimeIncrement", increment)) {
    info.timeStamps.resize(info.numTimes);
    for (std::size_t t = 0; t < info.timeStamps.size(); ++t)
      info.timeStamps[t] = t == 0 ? 0.0 : info.timeStamps[t - 1] + increment;
  }
  info.voxelFormat = VoxelFormat::Unsigned;
  QString type = a.value(QStringLiteral("Type")).toString();
  // PixelType is consulted when Type is absent or empty.
  if (type.isEmpty())
    type = a.value(QStringLiteral("PixelType")).toString();
  if (type.isEmpty())
    throw ZException("Can not find ome PixelType or Type attribute");
  struct TypeEntry
  {
    const char* name;
    std::uint64_t bytes;
    VoxelFormat format;
  };
  // Names are compared without regard to case. A type that omePixelType can write has to be listed
  // here too, or files written by this class could not be read back.
  static constexpr TypeEntry kTypes[] = {
    {"int8", 1, VoxelFormat::Signed},    {"int16", 2, VoxelFormat::Signed},    {"int32", 4, VoxelFormat::Signed},
    {"uint8", 1, VoxelFormat::Unsigned}, {"uint16", 2, VoxelFormat::Unsigned}, {"uint32", 4, VoxelFormat::Unsigned},
    {"float", 4, VoxelFormat::Float},    {"double", 8, VoxelFormat::Float},
  };
  bool known = false;
  for (const TypeEntry& entry : kTypes)
    if (type.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
      info.bytesPerVoxel = entry.bytes;
      info.voxelFormat = entry.format;
      known = true;
    }
  if (!known)
    throw ZException(fmt::format("Not supported ome type: {}", type));

  bool hasTiffData = false;
  while (xml.readNextStartElement()) {
    if (isElement(xml, "TiffData")) {
      // Set even if the block turns out to describe another file or to lie outside the image: once
      // the document places planes itself, the default mapping must not add to them.
      hasTiffData = true;
      readTiffData(xml, tiff);
    } else if (isElement(xml, "Channel")) {
      readChannel(xml);
    } else {
      xml.skipCurrentElement();
    }
  }
  // Without any TiffData the directories hold the planes in dimension order from the first one.
  if (!hasTiffData)
    for (std::uint64_t h = 0; h < tiff.ifds().size(); ++h) {
      std::int64_t z = 0, c = 0, t = 0, scene = 0;
      // The first directory without a plane ends the mapping. Those after it stay out of
      // m_ifdPlanes, so ifdCoordinate returns false for them.
      if (!ifdPlaneCoordinate(h, z, c, t, scene, 0, m_dimensionOrder, m_omeInfo, 1, 0, 0, 0))
        break;
      m_ifdPlanes[h] = {z, c, t};
    }
}

// Maps a run of directories to consecutive planes from a starting plane. Blocks add to one shared
// map, and if two name the same directory the later one wins.
void KelpOmeTiff::readTiffData(QXmlStreamReader& xml, const ZTiff& tiff)
{
  const QXmlStreamAttributes a = xml.attributes();
  const std::uint64_t directories = tiff.ifds().size();
  std::uint64_t first = 0;
  readCount(a, "IFD", first, "TiffData IFD");
  // With an IFD but no PlaneCount the block covers that directory alone; with neither it covers
  // the whole file, which is the form omeXml writes.
  std::uint64_t count = a.hasAttribute(QStringLiteral("IFD")) ? 1 : directories;
  readCount(a, "PlaneCount", count, "TiffData PlaneCount");
  // The order is z, c, t, as in extents below and in the entries of m_ifdPlanes, so FirstT goes to
  // index 2 and FirstC to index 1.
  std::uint64_t starts[3] = {0, 0, 0};
  readCount(a, "FirstZ", starts[0], "TiffData FirstZ");
  readCount(a, "FirstT", starts[2], "TiffData FirstT");
  readCount(a, "FirstC", starts[1], "TiffData FirstC");

  // A block whose UUID names another file of a multi-file set describes that file's directories.
  bool otherFile = false;
  const QString ownName = QFileInfo(tiff.fileName()).fileName();
  // The children are read to the end before any return, so that readPixels continues behind this
  // block. A UUID without a FileName is taken to mean this file.
  while (xml.readNextStartElement()) {
    if (isElement(xml, "UUID")) {
      const QXmlStreamAttributes u = xml.attributes();
      if (u.hasAttribute(QStringLiteral("FileName")) && u.value(QStringLiteral("FileName")) != ownName) {
        otherFile = true;
        m_otherFiles.insert(u.value(QStringLiteral("FileName")).toString());
      }
    }
    xml.skipCurrentElement();
  }
  // A block for another file leaves before the range checks, as its numbers refer to that file's
  // directories. After an XML error the callers' loops end too, and readOmeXml throws.
  if (xml.hasError() || otherFile)
    return;

  // Comparing count with the remainder avoids first + count, which could overflow. With 10
  // directories, IFD 4 and PlaneCount 7 fail because only 6 remain.
  if (first > directories || count > directories - first)
    throw ZException(fmt::format("ome TiffData claims {} planes from directory {}, but the file has only {} "
                                 "directories",
                                 count, first, directories));
  const std::uint64_t extents[3] = {m_omeInfo.depth, m_omeInfo.numChannels, m_omeInfo.numTimes};
  // A block starting outside the image is skipped with a warning rather than failing the file.
  // Past this test the starts are below the extents, which readPixels bounded by the number of
  // directories, so the casts to int64 below keep their values.
  for (int k = 0; k < 3; ++k)
    if (starts[k] >= extents[k]) {
      LOG(WARNING) << fmt::format("ome TiffData (IFD {}, FirstZ {}, FirstC {}, FirstT {}) lies outside the image of "
                                  "SizeZ {}, SizeC {}, SizeT {} in {}; skipped",
                                  first, starts[0], starts[1], starts[2], extents[0], extents[1], extents[2],
                                  tiff.fileName());
      return;
    }
  std::uint64_t outside = 0;
  // first is passed along with h so that the planes are counted from the start of the block, not
  // of the file.
  for (std::uint64_t h = first; h < first + count; ++h) {
    std::int64_t z = 0, c = 0, t = 0, scene = 0;
    if (ifdPlaneCoordinate(h, z, c, t, scene, first, m_dimensionOrder, m_omeInfo, 1,
                           static_cast<std::int64_t>(starts[0]), static_cast<std::int64_t>(starts[1]),
                           static_cast<std::int64_t>(starts[2])))
      m_ifdPlanes[h] = {z, c, t};
    else
      ++outside;
  }
  if (outside > 0)
    LOG(WARNING) << fmt::format("ome TiffData (IFD {}, PlaneCount {}, FirstZ {}, FirstC {}, FirstT {}) runs past the "
                                "image in {}: {} of its planes skipped",
                                first, count, starts[0], starts[1], starts[2], tiff.fileName(), outside);
}

void KelpOmeTiff::readChannel(QXmlStreamReader& xml)
{
  const QXmlStreamAttributes a = xml.attributes();
  if (a.hasAttribute(QStringLiteral("Name")))
    m_omeInfo.channelNames.push_back(a.value(QStringLiteral("Name")).toString().toStdString());
  if (a.hasAttribute(QStringLiteral("Color"))) {
    bool ok = false;
    const int v = a.value(QStringLiteral("Color")).toInt(&ok, 10);
    if (!ok)
      throw ZException("Can not parse ome channel Color");
    // Going through uint32 makes the shifts well defined for negative values. Red is in bits 16 to
    // 23, green in 8 to 15 and blue in 0 to 7, as omeXml packs them: 65280 gives (0, 255, 0).
    // Alpha is set to 255 whatever the upper byte holds.
    const auto u = static_cast<std::uint32_t>(v);
    m_omeInfo.channelColors.push_back(col4{static_cast<std::uint8_t>((u >> 16) & 0xFF),
                                           static_cast<std::uint8_t>((u >> 8) & 0xFF),
                                           static_cast<std::uint8_t>(u & 0xFF), 255});
  }
  xml.skipCurrentElement();
}

// Needs m_omeInfo as openTiff fills it. The directories decide the plane size and voxel type, and
// the document must agree with them; depth, channels and times come from the document, since the
// pages alone don't tell them apart.
void KelpOmeTiff::buildInfos(ZTiff& tiff)
{
  KelpTiff::buildInfos(tiff);
  KelpInfo& info = m_infos.front();
  const KelpInfo& ome = m_omeInfo;
  // The pages must have one channel each, because the mapping gives every channel of a plane its
  // own directory.
  if (ome.width != info.width || ome.height != info.height || info.numChannels != 1 ||
      ome.bytesPerVoxel != info.bytesPerVoxel || ome.voxelFormat != info.voxelFormat)
    throw ZException(
      fmt::format("ome meta info <{}> doesn't match image data <{}>", toJsonString(ome), toJsonString(info)));
  info.numChannels = ome.numChannels;
  info.depth = ome.depth;
  info.numTimes = ome.numTimes;
  info.voxelSizeUnit = ome.voxelSizeUnit;
  info.voxelSizeX = ome.voxelSizeX;
  info.voxelSizeY = ome.voxelSizeY;
  info.voxelSizeZ = ome.voxelSizeZ;
  info.channelColors = ome.channelColors;
  info.channelNames = ome.channelNames;
  info.timeStamps = ome.timeStamps;
  // Runs last, when the counts, names and colours taken from the document are all in place.
  info.updateDefaults();
}

void KelpOmeTiff::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  KelpTiff::read(file, img, region, scene);
  if (m_infos.empty())
    return;
  // Planes no directory of this file holds are left 0: say which, and where they may be.
  const KelpInfo& info = m_infos.front();
  std::set<std::array<std::int64_t, 3>> mapped;
  // Collected as a set of planes, since the map is keyed by directory and the loops below ask by
  // plane.
  for (const auto& [ifd, plane] : m_ifdPlanes)
    mapped.insert(plane);
  // A negative end means up to the full extent of that axis.
  const std::int64_t z1 = region.end.z < 0 ? std::int64_t(info.depth) : region.end.z;
  const std::int64_t c1 = region.end.c < 0 ? std::int64_t(info.numChannels) : region.end.c;
  const std::int64_t t1 = region.end.t < 0 ? std::int64_t(info.numTimes) : region.end.t;
  std::uint64_t missing = 0;
  std::string listed;
  for (std::int64_t t = region.start.t; t < t1; ++t)
    for (std::int64_t c = region.start.c; c < c1; ++c)
      for (std::int64_t z = region.start.z; z < z1; ++z)
        if (!mapped.count({z, c, t}) && ++missing <= 8)
          listed += fmt::format("{}(z {}, c {}, t {})", missing > 1 ? ", " : "", z, c, t);
  if (missing == 0)
    return;
  std::string others;
  for (const QString& name : m_otherFiles)
    others += fmt::format("{}{}", others.empty() ? "" : ", ", name);
  LOG(WARNING) << fmt::format("{} planes of {} are in no directory of the file and read as 0: {}{}{}", missing, file,
                              listed, missing > 8 ? ", ..." : "",
                              others.empty() ? std::string()
                                             : fmt::format(" (the document places planes in {})", others));
}

// Returns false, with the outputs untouched, for a directory that the document gives no plane in
// this file. The scene is 0 for every mapped directory.
bool KelpOmeTiff::ifdCoordinate(std::uint64_t index, std::int64_t& z, std::int64_t& c, std::int64_t& t,
                                std::int64_t& scene) const
{
  const auto it = m_ifdPlanes.find(index);
  if (it == m_ifdPlanes.end())
    return false;
  z = it->second[0];
  c = it->second[1];
  t = it->second[2];
  scene = 0;
  return true;
}

// Builds the document for a file whose pages follow dimensionOrder, the plane axis named first
// after XY varying fastest.
QString KelpOmeTiff::omeXml(const KelpInfo& info, const QString& dimensionOrder)
{
  // Done first, so a voxel type that OME lacks throws before any XML is built.
  const QString type = omePixelType(info);
  const QString ome = QStringLiteral("http://www.openmicroscopy.org/Schemas/OME/2013-06");
  QString out;
  QXmlStreamWriter w(&out);
  w.setAutoFormatting(false);
  w.writeStartDocument();
  w.writeStartElement(QStringLiteral("OME"));
  w.writeAttribute(QStringLiteral("xmlns:xsd"), QStringLiteral("http://www.w3.org/2001/XMLSchema"));
  w.writeAttribute(QStringLiteral("xmlns:xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
  w.writeAttribute(QStringLiteral("xmlns"), ome);
  w.writeAttribute(QStringLiteral("xmlns:ROI"), QStringLiteral("http://www.openmicroscopy.org/Schemas/ROI/2013-06"));
  w.writeAttribute(QStringLiteral("xmlns:OME"), ome);
  w.writeAttribute(QStringLiteral("xmlns:BIN"),
                   QStringLiteral("http://www.openmicroscopy.org/Schemas/BinaryFile/2013-06"));
  w.writeAttribute(QStringLiteral("xsi:schemaLocation"),
                   ome + QStringLiteral(" http://www.openmicroscopy.org/Schemas/OME/2013-06/ome.xsd"));
  w.writeStartElement(QStringLiteral("Image"));
  w.writeAttribute(QStringLiteral("ID"), QStringLiteral("Image:0"));
  w.writeAttribute(QStringLiteral("Name"), QString());
  w.writeEmptyElement(QStringLiteral("Description"));
  w.writeStartElement(QStringLiteral("Pixels"));
  w.writeAttribute(QStringLiteral("ID"), QStringLiteral("Pixels:0"));
  w.writeAttribute(QStringLiteral("DimensionOrder"), dimensionOrder);
  w.writeAttribute(QStringLiteral("Type"), type);
  w.writeAttribute(QStringLiteral("SizeX"), QString::number(info.width));
  w.writeAttribute(QStringLiteral("SizeY"), QString::number(info.height));
  w.writeAttribute(QStringLiteral("SizeZ"), QString::number(info.depth));
  w.writeAttribute(QStringLiteral("SizeC"), QString::number(info.numChannels));
  w.writeAttribute(QStringLiteral("SizeT"), QString::number(info.numTimes));
  // Without a unit the sizes are left out, and a reader keeps its default voxel sizes instead of
  // taking numbers of unknown scale as micrometres.
  if (info.voxelSizeUnit != VoxelSizeUnit::none) {
    w.writeAttribute(QStringLiteral("PhysicalSizeX"), physicalSize(info.voxelSizeXInUm()));
    w.writeAttribute(QStringLiteral("PhysicalSizeY"), physicalSize(info.voxelSizeYInUm()));
    w.writeAttribute(QStringLiteral("PhysicalSizeZ"), physicalSize(info.voxelSizeZInUm()));
  }
  // Each channel gets an element with both attributes, with an empty name or white where info has
  // none. The reader appends what it finds, so this keeps names and colours at their channel's
  // index.
  for (std::uint64_t i = 0; i < info.numChannels; ++i) {
    w.writeStartElement(QStringLiteral("Channel"));
    w.writeAttribute(QStringLiteral("ID"), QStringLiteral("Channel:0:%1").arg(i));
    const std::string name = i < info.channelNames.size() ? info.channelNames[i] : std::string();
    w.writeAttribute(QStringLiteral("Name"), QString::fromStdString(name));
    const col4 color = i < info.channelColors.size() ? info.channelColors[i] : col4{255, 255, 255, 255};
    // Packs the colour as readChannel unpacks it and drops alpha: (255, 128, 0) gives 16711680 +
    // 32768 = 16744448.
    w.writeAttribute(QStringLiteral("Color"),
                     QString::number(static_cast<std::uint32_t>(color.r) * 65536u + color.g * 256u + color.b));
    w.writeEndElement();
  }
  // Without attributes this covers all directories from the first one, in dimension order. An
  // empty element closes itself, so the three end calls below close Pixels, Image and OME.
  w.writeEmptyElement(QStringLiteral("TiffData"));
  w.writeEndElement();
  w.writeEndElement();
  w.writeEndElement();
  w.writeEndDocument();
  return out;
}

void KelpOmeTiff::addOmeDescription(const KelpInfo& info, const QString& dimensionOrder, KelpMetaTag& tag)
{
  tag = KelpMetaTag("ImageDescription", omeXml(info, dimensionOrder), kImageDescriptionTag);
}

void KelpOmeTiff::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  const KelpInfo& info = img.info();
  // The check and the XML both come before the writer opens the file, so an image that either of
  // them refuses fails before that.
  checkWrite(file, info, params);
  std::vector<KelpMetaTag> tags(1);
  // XYZCT matches the loops below, where z runs fastest: with 3 planes and 2 channels, page 3 is z
  // 0 of channel 1. Changing the loop order means changing this string.
  addOmeDescription(info, QStringLiteral("XYZCT"), tags.front());
  ZTiffWriter writer;
  writer.open(file, info, params);
  const std::vector<KelpMetaTag> none;
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    for (std::uint64_t c = 0; c < info.numChannels; ++c)
      for (std::uint64_t z = 0; z < info.depth; ++z) {
        const bool firstPage = t == 0 && c == 0 && z == 0;
        writer.writePage(img, static_cast<std::int64_t>(z), static_cast<std::int64_t>(t), static_cast<std::int64_t>(c),
                         false, firstPage ? tags : none);
      }
  writer.close();
}

// Asks the provider for one slice at a time, so the whole image need not be in memory.
void KelpOmeTiff::write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params)
{
  const KelpInfo info = provider.imgInfo();
  checkWrite(file, info, params);
  std::vector<KelpMetaTag> tags(1);
  // A slice brings all channels of one z, so channels run fastest here and each slice is requested
  // once. With 2 channels, page 3 is channel 1 of z 1. The XYZCT order of the other overload would
  // need every slice again for each channel.
  addOmeDescription(info, QStringLiteral("XYCZT"), tags.front());
  ZTiffWriter writer;
  writer.open(file, info, params);
  const std::vector<KelpMetaTag> none;
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    for (std::uint64_t z = 0; z < info.depth; ++z) {
      // Checked before each slice is requested, so a cancelled run ends by exception without
      // asking for another one.
      throwIfCancelled();
      const Kelp slice = provider.slice(z, t);
      // The slice is checked against the announced info before its pages are written, as the XML
      // and the writer were set up from that info.
      checkProviderSlice(slice, info, z, t);
      for (std::uint64_t c = 0; c < info.numChannels; ++c) {
        const bool firstPage = t == 0 && z == 0 && c == 0;
        // The slice holds a single z and time, hence the indices 0 and 0 whatever z and t are.
        writer.writePage(slice, 0, 0, static_cast<std::int64_t>(c), false, firstPage ? tags : none);
      }
    }
  writer.close();
}

}  // namespace vorn
