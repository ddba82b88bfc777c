#include "img/tiff/kelptiff.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <QFileInfo>
#include <fmt/format.h>
#include <glog/logging.h>
#include <tbb/enumerable_thread_specific.h>
#include <tiffio.h>

#include "img/io/kelpprovider.h"
#include "img/io/kelprawio.h"
#include "img/io/kelpsubblocklist.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zformat.h"
#include "img/core/zparallel.h"
#include "img/core/zsaturate.h"
#include "img/core/zsysteminfo.h"
#include "img/tiff/ztiff.h"
#include "img/tiff/ztiffwriter.h"

namespace vorn {

namespace {

constexpr std::uint32_t kReducedResolution = 1;
constexpr std::uint32_t kTransparencyMask = 4;

bool isImageIfd(const ZTiffIfd& ifd)
{
  return (ifd.subfileType() & (kReducedResolution | kTransparencyMask)) == 0;
}

// Failures caused by the file's content name the file, as those of the directory reader do.
[[noreturn]] void failInFile(const ZTiff& tiff, const std::string& message)
{
  throw ZException(fmt::format("{} in '{}'", message, tiff.fileName()));
}

// The seven fields that decide whether a directory decodes into the scene's planes.
// Pages of one image share these; the valid-bit count is left out, as it changes no stored byte
// and a format may know it better than the pages (LSM's 12-bit detectors on 16-bit pages).
bool samePlaneLayout(const KelpInfo& a, const KelpInfo& b)
{
  return a.width == b.width && a.height == b.height && a.numChannels == b.numChannels &&
         a.bytesPerVoxel == b.bytesPerVoxel && a.voxelFormat == b.voxelFormat &&
         a.lastChannelIsAlphaChannel == b.lastChannelIsAlphaChannel;
}

// The region's end of a dimension with -1 standing for `extent`.
std::int64_t endOf(std::int64_t end, std::uint64_t extent)
{
  return end < 0 ? static_cast<std::int64_t>(extent) : end;
}

bool inRange(std::int64_t v, std::int64_t start, std::int64_t end, std::uint64_t extent)
{
  return v >= start && v < endOf(end, extent);
}

// Whether the plane (z, c, t, scene) of a directory is wanted by a read of `region` of `scene`.
bool planeInRegion(std::int64_t z, std::int64_t c, std::int64_t t, std::int64_t planeScene, const KelpRegion& region,
                   std::size_t scene, const KelpInfo& info)
{
  return planeScene == static_cast<std::int64_t>(scene) && inRange(z, region.start.z, region.end.z, info.depth) &&
         (c == -1 || inRange(c, region.start.c, region.end.c, info.numChannels)) &&
         inRange(t, region.start.t, region.end.t, info.numTimes);
}

}  // namespace

bool ifdPlaneCoordinate(std::uint64_t index, std::int64_t& z, std::int64_t& c, std::int64_t& t, std::int64_t& scene,
                        std::uint64_t firstIndex, const QString& dimensionOrder, const KelpInfo& info,
                        std::uint64_t numScenes, std::int64_t startZ, std::int64_t startC, std::int64_t startT)
{
  struct Digit
  {
    std::int64_t* out;
    std::uint64_t extent;
    std::int64_t start;
  };
  std::vector<Digit> digits;
  bool hasC = false;
  for (const QChar letter : dimensionOrder) {
    switch (letter.unicode()) {
      case 'Z':
        digits.push_back({&z, info.depth, startZ});
        break;
      case 'C':
        digits.push_back({&c, info.numChannels, startC});
        hasC = true;
        break;
      case 'T':
        digits.push_back({&t, info.numTimes, startT});
        break;
      case 'L':
        digits.push_back({&scene, numScenes, 0});
        break;
      default:
        break;
    }
  }
  if (index < firstIndex)
    return false;
  const std::uint64_t d = index - firstIndex;
  std::uint64_t planes = 1;
  for (const Digit& digit : digits)
    planes = saturatingMultiply(planes, digit.extent);
  if (d >= planes)
    return false;
  // Every extent is positive here, and strides stay below `planes`.
  std::vector<std::int64_t> values(digits.size());
  std::uint64_t stride = 1;
  std::uint64_t carry = 0;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    VORN_CHECK(digits[k].start >= 0, "negative start of a plane coordinate");
    const std::uint64_t extent = digits[k].extent;
    const std::uint64_t digit = (d / stride) % extent;
    stride = saturatingMultiply(stride, extent);
    const std::uint64_t start = static_cast<std::uint64_t>(digits[k].start);
    // digit + carry stays below the extent + 1, so only the start can overflow.
    const std::uint64_t sum = digit + carry;
    if (start > std::numeric_limits<std::uint64_t>::max() - sum)
      return false;
    const std::uint64_t total = sum + start;
    carry = total / extent;
    values[k] = static_cast<std::int64_t>(total % extent);
  }
  if (carry != 0)
    return false;
  for (std::size_t k = 0; k < digits.size(); ++k)
    *digits[k].out = values[k];
  if (!hasC)
    c = -1;
  return true;
}

void copyPlaneToRegion(const Kelp& plane, const KelpRegion& region, Kelp& output, std::int64_t zOut, std::int64_t c,
                       std::int64_t tOut)
{
  const KelpInfo& pi = plane.info();
  const KelpInfo& oi = output.info();
  const std::uint64_t bpv = pi.bytesPerVoxel;
  const std::int64_t x0 = region.start.x;
  const std::int64_t y0 = region.start.y;
  const std::int64_t x1 = endOf(region.end.x, pi.width);
  const std::int64_t y1 = endOf(region.end.y, pi.height);
  VORN_CHECK(x0 >= 0 && y0 >= 0 && x1 >= x0 && y1 >= y0 && static_cast<std::uint64_t>(x1) <= pi.width &&
               static_cast<std::uint64_t>(y1) <= pi.height,
             "the region's window lies outside the plane");
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(x1 - x0) * bpv;
  const std::uint64_t rows = static_cast<std::uint64_t>(y1 - y0);
  VORN_CHECK(oi.width * bpv == rowBytes && oi.height == rows && oi.bytesPerVoxel == bpv,
             "the output does not match the region's window");
  VORN_CHECK(zOut >= 0 && static_cast<std::uint64_t>(zOut) < oi.depth && tOut >= 0 &&
               static_cast<std::uint64_t>(tOut) < oi.numTimes,
             "plane outside the output");
  const bool wholeRows = x0 == 0 && static_cast<std::uint64_t>(x1) == pi.width;

  auto copyChannel = [&](std::uint64_t planeChannel, std::uint64_t outChannel) {
    VORN_CHECK(planeChannel < pi.numChannels && outChannel < oi.numChannels, "channel outside the images");
    const std::uint8_t* src = plane.data(0) +
                              (planeChannel * pi.height + static_cast<std::uint64_t>(y0)) * pi.width * bpv +
                              static_cast<std::uint64_t>(x0) * bpv;
    std::uint8_t* dst = output.data(static_cast<std::uint64_t>(tOut)) +
                        ((outChannel * oi.depth + static_cast<std::uint64_t>(zOut)) * oi.height) * rowBytes;
    if (wholeRows) {
      std::memcpy(dst, src, rows * rowBytes);
      return;
    }
    for (std::uint64_t y = 0; y < rows; ++y)
      std::memcpy(dst + y * rowBytes, src + y * pi.width * bpv, rowBytes);
  };

  const std::int64_t c0 = region.start.c;
  if (c == -1) {
    const std::int64_t c1 = endOf(region.end.c, pi.numChannels);
    for (std::int64_t i = c0; i < c1; ++i)
      copyChannel(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i - c0));
    return;
  }
  if (c < c0 || c >= endOf(region.end.c, oi.numChannels + static_cast<std::uint64_t>(c0)))
    return;
  copyChannel(0, static_cast<std::uint64_t>(c - c0));
}

KelpTiff::KelpTiff()
{
  reset();
}

KelpTiff::~KelpTiff() = default;

void KelpTiff::reset()
{
  m_infos.clear();
  m_dimensionOrder = QStringLiteral("ZTL");
  m_firstIfdIndex = 0;
  m_imageDescription.clear();
  m_isImageJ = false;
  m_isImageJRawStack = false;
}

void KelpTiff::setDimensionOrder(const QString& order)
{
  const bool three = order.size() == 3 && order.contains('Z') && order.contains('T') && order.contains('L');
  const bool four =
    order.size() == 4 && order.contains('Z') && order.contains('C') && order.contains('T') && order.contains('L');
  if (!three && !four)
    throw ZException(fmt::format("Wrong dimension order: {}", order));
  m_dimensionOrder = order;
}

void KelpTiff::openTiff(const QString& file, ZTiff& tiff)
{
  tiff.open(file);
  if (tiff.ifds().empty())
    failInFile(tiff, "No Image in Tiff");
  m_imageDescription = tiff.ifds().front().imageDescription();
}

void KelpTiff::buildInfos(ZTiff& tiff)
{
  m_infos.assign(1, KelpInfo());
  KelpInfo& info = m_infos.front();
  info.depth = 0;
  info.numTimes = 1;
  for (const ZTiffIfd& ifd : tiff.ifds()) {
    if (!isImageIfd(ifd))
      continue;
    KelpInfo pageInfo;
    tiff.ifdInfo(ifd, pageInfo);
    if (info.depth == 0) {
      info.width = pageInfo.width;
      info.height = pageInfo.height;
      info.numChannels = pageInfo.numChannels;
      info.bytesPerVoxel = pageInfo.bytesPerVoxel;
      info.voxelFormat = pageInfo.voxelFormat;
      info.lastChannelIsAlphaChannel = pageInfo.lastChannelIsAlphaChannel;
      info.validBitCount = pageInfo.validBitCount;
    } else if (!samePlaneLayout(info, pageInfo)) {
      LOG(WARNING) << "Different image dimensions or formats is not supported, might be Thumbnail but not marked "
                      "properly";
      break;
    }
    ++info.depth;
  }
  if (info.depth == 0)
    failInFile(tiff, "No Image in Tiff");

  const std::string_view description = m_imageDescription;
  if (description.size() > 6 && description.starts_with("ImageJ=") &&
      description.find("images=") != std::string_view::npos)
    parseImageJ(tiff, info.depth);
  info.updateDefaults();
}

void KelpTiff::parseImageJ(const ZTiff& tiff, std::uint64_t consistentPages)
{
  m_isImageJ = true;
  std::uint64_t images = 0, channels = 1, slices = 1, frames = 1;
  bool hyperstack = false;
  const std::string_view description = m_imageDescription;
  std::size_t pos = 0;
  while (pos <= description.size()) {
    std::size_t next = description.find('\n', pos);
    if (next == std::string_view::npos)
      next = description.size();
    const std::string_view line = description.substr(pos, next - pos);
    pos = next + 1;
    const auto key = [&](std::string_view prefix, std::uint64_t& value) {
      if (line.size() > prefix.size() - 1 && line.starts_with(prefix)) {
        value = parseUnsignedInteger(line.substr(prefix.size()));
        return true;
      }
      return false;
    };
    bool matched = false;
    try {
      matched =
        key("images=", images) || key("slices=", slices) || key("frames=", frames) || key("channels=", channels);
    } catch (const ZException& e) {
      failInFile(tiff, e.what());
    }
    if (matched)
      continue;
    if (line.size() > 14 && line.starts_with("hyperstack=true"))
      hyperstack = true;
  }
  const std::uint64_t product = saturatingMultiply(saturatingMultiply(slices, frames), channels);
  if (images == 0 || images != product)
    failInFile(tiff, fmt::format("Not supported ImageJ tiff: {}", m_imageDescription));

  m_isImageJRawStack = images > 1 && tiff.ifds().size() == 1;
  KelpInfo& info = m_infos.front();
  // Bound the counts by what the file holds before anyone allocates the image they describe.
  if (m_isImageJRawStack) {
    const std::uint64_t offset = rawStackOffset(tiff);
    KelpInfo page = info;
    page.depth = 1;
    std::uint64_t imageBytes = 0;
    if (!checkedTimeBytes(page, imageBytes))
      imageBytes = UINT64_MAX;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(std::max<qint64>(QFileInfo(tiff.fileName()).size(), 0));
    if (offset > fileSize || static_cast<unsigned __int128>(imageBytes) * images > fileSize - offset)
      failInFile(tiff, fmt::format("ImageJ description promises {} images of {} bytes from offset {}, but the file "
                                   "has only {} bytes",
                                   images, static_cast<std::uint64_t>(imageBytes), offset, fileSize));
  } else if (images > consistentPages) {
    failInFile(tiff, fmt::format("ImageJ description promises {} images, but the file has only {} consistent pages",
                                 images, consistentPages));
  }
  info.numChannels = std::max(info.numChannels, channels);
  info.depth = slices;
  info.numTimes = frames;
  m_dimensionOrder = channels < 2 ? QStringLiteral("ZTL")
                     : hyperstack ? QStringLiteral("CZTL")
                                  : QStringLiteral("ZCTL");
  if (m_isImageJRawStack)
    rawStackVoxelOrder(tiff);
}

std::uint64_t KelpTiff::rawStackOffset(const ZTiff& tiff) const
{
  const ZTiffIfd& ifd = tiff.ifds().front();
  const auto wrong = [&] { failInFile(tiff, "Wrong ImageJ Tiff file"); };
  if (!isImageIfd(ifd) || ifd.isTiled())
    wrong();
  const std::uint64_t compression = ifd.integerValue(TIFFTAG_COMPRESSION).value_or(COMPRESSION_NONE);
  if (compression != COMPRESSION_NONE)
    wrong();
  if (ifd.stripLayout().stripsPerPlane > 1)
    wrong();
  // The raw block is read as it is stored: samples of whole bytes, no flipped orientation.
  const std::uint64_t samples = ifd.integerValue(TIFFTAG_SAMPLESPERPIXEL).value_or(1);
  KelpInfo pageInfo;
  tiff.ifdInfo(ifd, pageInfo);
  if (pageInfo.numChannels != samples || ifd.bitsPerSample() != pageInfo.bytesPerVoxel * 8 || ifd.orientation() != 1)
    wrong();
  const auto entry = std::find_if(ifd.tags.begin(), ifd.tags.end(),
                                  [](const KelpMetaTag& tag) { return tag.m_tag == TIFFTAG_STRIPOFFSETS; });
  if (entry == ifd.tags.end())
    return 0;
  const auto offset = entry->m_count == 0 ? std::nullopt : ifd.integerValue(TIFFTAG_STRIPOFFSETS, 0);
  if (!offset)
    failInFile(tiff, "Wrong idx 0 for strip offsets");
  return *offset;
}

QString KelpTiff::rawStackVoxelOrder(const ZTiff& tiff) const
{
  const ZTiffIfd& ifd = tiff.ifds().front();
  const std::uint64_t samples = ifd.integerValue(TIFFTAG_SAMPLESPERPIXEL).value_or(1);
  if (samples > 1) {
    // A page of several samples holds every channel; ImageJ channels of their own cannot add to them.
    if (m_dimensionOrder.contains('C'))
      failInFile(tiff, "Wrong ImageJ Tiff file");
    const bool contiguous = ifd.integerValue(TIFFTAG_PLANARCONFIG).value_or(PLANARCONFIG_CONTIG) == PLANARCONFIG_CONTIG;
    return contiguous ? QStringLiteral("CXYZT") : QStringLiteral("XYCZT");
  }
  QString order = QStringLiteral("XY") + QString(m_dimensionOrder).remove('L');
  return order == QStringLiteral("XYZT") ? QStringLiteral("XYZCT") : order;
}

bool KelpTiff::ifdCoordinate(std::uint64_t index, std::int64_t& z, std::int64_t& c, std::int64_t& t,
                             std::int64_t& scene) const
{
  if (m_infos.empty())
    return false;
  return ifdPlaneCoordinate(index, z, c, t, scene, m_firstIfdIndex, m_dimensionOrder, m_infos.front(), m_infos.size(),
                            0, 0, 0);
}

void KelpTiff::openAndBuild(const QString& file, ZTiff& tiff, std::size_t scene)
{
  reset();
  openTiff(file, tiff);
  buildInfos(tiff);
  checkScene(scene, m_infos.size());
}

void KelpTiff::checkRegion(const KelpRegion& region, std::size_t scene) const
{
  const KelpInfo& info = m_infos[scene];
  checkRegionInside(region, info);
}

void KelpTiff::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  {
    ZTiff tiff;
    reset();
    openTiff(file, tiff);
    buildInfos(tiff);
  }
  if (!m_imageDescription.empty())
    VLOG(1) << m_imageDescription;
  infos = m_infos;
  addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpTiff::readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t scene)
{
  ZTiff tiff;
  openAndBuild(file, tiff, scene);
  collectMetaTags(tags, scene, tiff);
}

void KelpTiff::readMetaImages(const QString& file, KelpMetaImages& images, const KelpRegion& region, std::size_t scene)
{
  ZTiff tiff;
  openAndBuild(file, tiff, scene);
  collectMetaImages(images, region, scene, tiff);
}

void KelpTiff::collectMetaTags(KelpMetaTags& tags, std::size_t scene, ZTiff& tiff)
{
  if (!m_imageDescription.empty())
    tags[kWholeImageKey].push_back(KelpMetaTag("metadata", std::string_view(m_imageDescription)));
  std::uint64_t j = 0;
  for (const ZTiffIfd& ifd : tiff.ifds()) {
    if (!isImageIfd(ifd))
      continue;
    std::int64_t z = 0, c = 0, t = 0, planeScene = 0;
    if (!ifdCoordinate(j++, z, c, t, planeScene))
      continue;  // a directory that holds no plane (OME documents may skip any)
    if (planeScene != static_cast<std::int64_t>(scene))
      continue;
    std::vector<KelpMetaTag> ifdTags = ifd.metaTags();
    if (ifdTags.empty())
      continue;
    auto& list = tags[KelpPlaneKey{t, c, z}];
    list.insert(list.end(), std::make_move_iterator(ifdTags.begin()), std::make_move_iterator(ifdTags.end()));
  }
}

void KelpTiff::collectMetaImages(KelpMetaImages& images, const KelpRegion& region, std::size_t scene, ZTiff& tiff)
{
  checkRegion(region, scene);
  const KelpInfo& info = m_infos[scene];
  std::uint64_t j = 0;
  bool havePlane = false;
  bool wanted = false;
  std::int64_t z = 0, c = 0, t = 0, planeScene = 0;
  const auto add = [&](const ZTiffIfd& reduced) {
    Kelp img = tiff.readMetaImage(reduced);
    if (!img.isEmpty())
      images[KelpPlaneKey{t - region.start.t, -1, z - region.start.z}].push_back(std::move(img));
  };
  for (const ZTiffIfd& ifd : tiff.ifds()) {
    const std::uint32_t type = ifd.subfileType();
    if (type & kReducedResolution) {
      if (havePlane && wanted)
        add(ifd);
      continue;
    }
    if (type & kTransparencyMask)
      continue;
    if (!ifdCoordinate(j++, z, c, t, planeScene)) {
      havePlane = false;
      continue;
    }
    havePlane = true;
    wanted = planeInRegion(z, c, t, planeScene, region, scene, info);
    if (wanted)
      for (const ZTiffIfd& sub : ifd.subIfds)
        add(sub);
  }
}

void KelpTiff::readRawStack(const QString& file, ZTiff& tiff, Kelp& img, const KelpRegion& region)
{
  const std::uint64_t offset = rawStackOffset(tiff);
  const QString order = rawStackVoxelOrder(tiff);
  Kelp result = readRawBuffer(file, m_infos.front(), order, offset, region, 0);
  if (!tiff.m_littleEndian)
    result.swapBytes();
  img.swap(result);
}

void KelpTiff::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  ZTiff tiff;
  openAndBuild(file, tiff, scene);
  if (m_isImageJ && m_isImageJRawStack) {
    readRawStack(file, tiff, img, region);
    return;
  }
  checkRegion(region, scene);
  const KelpInfo& info = m_infos[scene];
  KelpInfo planeInfo = info;
  planeInfo.depth = 1;
  planeInfo.numTimes = 1;
  if (m_dimensionOrder.contains('C'))
    planeInfo.numChannels = 1;
  planeInfo.updateDefaults();
  const KelpInfo outputInfo = region.regionInfo(info);
  const bool wholePlane = region.start.x == 0 && region.start.y == 0 && outputInfo.width == planeInfo.width &&
                          outputInfo.height == planeInfo.height;
  // A count beyond 64 bits is held at the largest one, which no memory limit admits.
  std::uint64_t planeBytes = 0;
  std::uint64_t outputBytes = 0;
  if (!checkedTimeBytes(planeInfo, planeBytes))
    planeBytes = UINT64_MAX;
  if (!checkedTimeBytes(outputInfo, outputBytes) ||
      __builtin_mul_overflow(outputBytes, outputInfo.numTimes, &outputBytes))
    outputBytes = UINT64_MAX;
  // A window of pages decoded by window needs the output and a strip or tile per worker (and a
  // scratch window at most the output's size); a whole plane, or a page decoded whole, needs the
  // output, the decoded plane and its interleaved form together: judge them as one request, as
  // each alone may fit where all of them do not.
  bool planeScratch = wholePlane;
  for (const ZTiffIfd& ifd : tiff.ifds())
    planeScratch = planeScratch || (isImageIfd(ifd) && !tiff.decodesByWindow(ifd));
  const unsigned __int128 working = planeScratch ? 2 * static_cast<unsigned __int128>(planeBytes) : outputBytes;
  const std::uint64_t limit = ZSystemInfo::instance().memoryLimit;
  if (limit != 0 && outputBytes + working > limit)
    failInFile(tiff, fmt::format("Can not allocate memory for reading <{}> of the image <{}>: {} bytes of output and "
                                 "{} bytes per plane exceed the memory limit of {} bytes",
                                 toJsonString(region), toJsonString(info), static_cast<std::uint64_t>(outputBytes),
                                 static_cast<std::uint64_t>(planeBytes), limit));
  Kelp output(outputInfo);

  // The window of the region in every plane.
  const ZTiff::Window window{static_cast<std::uint64_t>(region.start.x), static_cast<std::uint64_t>(region.start.y),
                             static_cast<std::uint64_t>(region.start.x) + outputInfo.width,
                             static_cast<std::uint64_t>(region.start.y) + outputInfo.height};
  // A work item: a page, or a part of its window (whole strips or tiles) when the window of a page
  // decoded by window straight into the output holds many strips or tiles, so that one large
  // page is decoded on all cores.
  struct Page
  {
    const ZTiffIfd* ifd;
    std::uint64_t index;
    std::int64_t z, c, t;
    ZTiff::Window part;
    bool firstPart = true;
  };
  std::vector<Page> pages;
  std::uint64_t j = 0;
  for (const ZTiffIfd& ifd : tiff.ifds()) {
    if (!isImageIfd(ifd))
      continue;
    const std::uint64_t index = j++;
    std::int64_t z = 0, c = 0, t = 0, planeScene = 0;
    if (!ifdCoordinate(index, z, c, t, planeScene))
      continue;
    if (planeInRegion(z, c, t, planeScene, region, scene, info))
      pages.push_back(Page{&ifd, index, z, c, t, window});
  }
  if (tiff.openedOnFile() && !wholePlane) {
    constexpr std::uint64_t kPiecesPerPart = 8;
    std::vector<Page> parts;
    for (const Page& p : pages) {
      const ZTiffIfd& ifd = *p.ifd;
      const bool everySample = p.c != -1 || (region.start.c == 0 && outputInfo.numChannels == planeInfo.numChannels);
      std::uint64_t pieceWidth = planeInfo.width, pieceRows = 0;
      if (ifd.isTiled()) {
        pieceWidth = ifd.integerValue(TIFFTAG_TILEWIDTH).value_or(0);
        pieceRows = ifd.integerValue(TIFFTAG_TILELENGTH).value_or(0);
      } else if (ifd.integerValue(TIFFTAG_COMPRESSION).value_or(COMPRESSION_NONE) != COMPRESSION_NONE) {
        pieceRows = ifd.stripLayout().rowsPerStrip;
      }
      const bool byParts =
        pieceWidth > 0 && pieceRows > 0 && everySample && ifd.extraSamples() != 1 && tiff.decodesByWindow(ifd);
      const std::uint64_t across = byParts ? (window.x1 - 1) / pieceWidth - window.x0 / pieceWidth + 1 : 1;
      const std::uint64_t down = byParts ? (window.y1 - 1) / pieceRows - window.y0 / pieceRows + 1 : 1;
      if (!byParts || across * down <= 2 * kPiecesPerPart) {
        parts.push_back(p);
        continue;
      }
      // Rows of pieces, cut into runs of at most kPiecesPerPart pieces (a strip is one piece).
      const std::uint64_t run = std::min(across, kPiecesPerPart);
      const std::uint64_t rowsPerPart = across >= kPiecesPerPart ? 1 : kPiecesPerPart / across;
      bool first = true;
      for (std::uint64_t py = window.y0 / pieceRows; py * pieceRows < window.y1; py += rowsPerPart)
        for (std::uint64_t px = window.x0 / pieceWidth; px * pieceWidth < window.x1; px += run) {
          Page part = p;
          part.part = ZTiff::Window{std::max(window.x0, px * pieceWidth), std::max(window.y0, py * pieceRows),
                                    std::min(window.x1, (px + run) * pieceWidth),
                                    std::min(window.y1, (py + rowsPerPart) * pieceRows)};
          part.firstPart = first;
          first = false;
          parts.push_back(part);
        }
    }
    pages = std::move(parts);
  }

  // A plane whose window is the whole plane and whose channels lie in the output as the plane
  // holds them is decoded straight into the output; any other one by window.
  const bool allChannels = region.start.c == 0 && outputInfo.numChannels == planeInfo.numChannels;
  const std::uint64_t planeVoxelBytes = planeInfo.width * planeInfo.height * planeInfo.bytesPerVoxel;
  auto directTarget = [&](const Page& p) -> std::uint8_t* {
    if (!wholePlane)
      return nullptr;
    const auto zOut = static_cast<std::uint64_t>(p.z - region.start.z);
    const auto tOut = static_cast<std::uint64_t>(p.t - region.start.t);
    if (planeInfo.numChannels == 1 && p.c >= region.start.c) {
      const auto cOut = static_cast<std::uint64_t>(p.c - region.start.c);
      if (cOut < outputInfo.numChannels)
        return output.data(tOut) + (cOut * outputInfo.depth + zOut) * planeVoxelBytes;
      return nullptr;
    }
    if (p.c == -1 && allChannels && outputInfo.depth == 1)
      return output.data(tOut);
    return nullptr;
  };

  // Pages are decoded in parallel, each worker on a libtiff handle of its own over the same file,
  // opened when its first page needs libtiff: uncompressed strips are read by all workers at once
  // through the descriptor of `tiff`, which no worker decodes with. A failure of a page stops the
  // pages after it; the failure of the first failing page is raised, as a reading in page order
  // would raise it.
  std::vector<std::exception_ptr> failures(pages.size());
  std::atomic<std::uint64_t> firstFailure{pages.size()};
  struct Worker
  {
    ZTiff handle;
    Kelp plane;
    Kelp window;
    std::vector<std::uint8_t> scratch;  // rows of uncompressed strips on their way to a window
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
  };
  tbb::enumerable_thread_specific<std::unique_ptr<Worker>> workers;
  auto decodePage = [&](std::uint64_t k, bool parallelLoop, Worker& worker) {
    const auto handle = [&]() -> ZTiff& {
      if (!parallelLoop)
        return tiff;
      if (!worker.handle.openedOnFile())
        worker.handle.openSibling(tiff);
      return worker.handle;
    };
    Kelp& plane = worker.plane;
    const Page& p = pages[k];
    // A page that does not have the planes' layout must never be decoded into them (the first
    // part of a page checks it; the decoder checks each part against the plane's layout too).
    if (p.firstPart) {
      KelpInfo pageInfo;
      tiff.ifdInfo(*p.ifd, pageInfo);
      if (!samePlaneLayout(pageInfo, planeInfo))
        failInFile(tiff, fmt::format("Image directory {} ({}) does not match the planes of the image ({})", p.index,
                                     toJsonString(pageInfo), toJsonString(planeInfo)));
    }
    // Uncompressed strips are read by window (whole planes too): only the window's rows come
    // from the file, straight into the output where they are its rows.
    const bool raw = tiff.readsRawStrips(*p.ifd);
    const auto decodeWindow = [&](const ZTiff::Window& part, const ZTiff::WindowTarget& target) {
      if (raw)
        tiff.readRawStripWindow(*p.ifd, planeInfo, part, target, &worker.scratch);
      else
        handle().decodeWindowAtOffset(*p.ifd, planeInfo, part, target);
    };
    if (std::uint8_t* target = raw ? nullptr : directTarget(p)) {
      Kelp direct;
      direct.wrapData(target, planeInfo);
      handle().readIfdImageAtOffset(*p.ifd, direct);
      return;
    }
    if (!tiff.decodesByWindow(*p.ifd)) {
      // Stored and displayed positions differ: the whole plane is decoded, then its window copied.
      if (plane.isEmpty())
        plane = Kelp(planeInfo);
      handle().readIfdWindowAtOffset(*p.ifd, plane, window);
      copyPlaneToRegion(plane, region, output, p.z - region.start.z, p.c, p.t - region.start.t);
      return;
    }
    // Only the strips or tiles under the window are decoded, one at a time into a buffer of their
    // size, and their window parts go straight into the output when it holds every sample of the
    // page; otherwise (a part of the samples, associated alpha to divide by) into a scratch window.
    const bool associatedAlpha = p.ifd->extraSamples() == 1;
    const std::int64_t cFirst = p.c == -1 ? region.start.c : p.c;
    const std::int64_t cOut = p.c == -1 ? 0 : p.c - region.start.c;
    if (cOut < 0 || static_cast<std::uint64_t>(cOut) >= outputInfo.numChannels)
      return;  // a channel outside the region
    const std::uint64_t zOut = static_cast<std::uint64_t>(p.z - region.start.z);
    const std::uint64_t tOut = static_cast<std::uint64_t>(p.t - region.start.t);
    const std::uint64_t outRowBytes = outputInfo.width * planeInfo.bytesPerVoxel;
    const bool everySample = p.c != -1 || (cFirst == 0 && outputInfo.numChannels == planeInfo.numChannels);
    if (everySample && !associatedAlpha) {
      // The part's own window, at its place in the output.
      const std::uint64_t at =
        (p.part.y0 - window.y0) * outRowBytes + (p.part.x0 - window.x0) * planeInfo.bytesPerVoxel;
      ZTiff::WindowTarget target;
      target.rowStride = outRowBytes;
      for (std::uint64_t s = 0; s < planeInfo.numChannels; ++s)
        target.channels.push_back(
          output.data(tOut) +
          ((static_cast<std::uint64_t>(cOut) + s) * outputInfo.depth + zOut) * outputInfo.height * outRowBytes + at);
      decodeWindow(p.part, target);
      return;
    }
    KelpInfo windowInfo = planeInfo;
    windowInfo.width = outputInfo.width;
    windowInfo.height = outputInfo.height;
    windowInfo.updateDefaults();
    if (worker.window.isEmpty() || worker.window.info().width != windowInfo.width ||
        worker.window.info().height != windowInfo.height)
      worker.window = Kelp::forOverwrite(windowInfo);
    ZTiff::WindowTarget target;
    target.rowStride = outRowBytes;
    for (std::uint64_t s = 0; s < planeInfo.numChannels; ++s)
      target.channels.push_back(worker.window.data(0) + s * outputInfo.height * outRowBytes);
    decodeWindow(window, target);
    if (associatedAlpha)
      worker.window.unpremultiplyAlpha();
    KelpRegion local = region;
    local.start.x = 0;
    local.start.y = 0;
    local.end.x = static_cast<std::int64_t>(outputInfo.width);
    local.end.y = static_cast<std::int64_t>(outputInfo.height);
    copyPlaneToRegion(worker.window, local, output, p.z - region.start.z, p.c, p.t - region.start.t);
  };
  // Pages that land on the same plane are stored in page order (the last one wins): such a file is
  // read on one thread.
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> planesSeen;
  std::set<std::pair<std::int64_t, std::int64_t>> allChannelPlanes, oneChannelPlanes;
  bool overlapping = false;
  for (const Page& p : pages) {
    if (!p.firstPart)
      continue;  // the parts of one page write apart
    overlapping = overlapping || !planesSeen.emplace(p.z, p.c, p.t).second;
    (p.c == -1 ? allChannelPlanes : oneChannelPlanes).emplace(p.z, p.t);
  }
  // A page of every channel (c == -1) overlaps any page of one channel at the same z and t.
  for (const auto& zt : allChannelPlanes)
    overlapping = overlapping || oneChannelPlanes.count(zt) != 0;
  const bool parallel = pages.size() > 1 && tiff.openedOnFile() && !overlapping;
  forEachRowRange(pages.size(), parallel, [&](std::uint64_t first, std::uint64_t last) {
    std::unique_ptr<Worker>& worker = workers.local();
    for (std::uint64_t k = first; k < last; ++k) {
      if (k > firstFailure.load(std::memory_order_relaxed))
        return;
      try {
        if (!worker)
          worker = std::make_unique<Worker>();
        decodePage(k, parallel, *worker);
      } catch (...) {
        failures[k] = std::current_exception();
        std::uint64_t seen = firstFailure.load(std::memory_order_relaxed);
        while (k < seen && !firstFailure.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  if (firstFailure.load() < pages.size())
    std::rethrow_exception(failures[firstFailure.load()]);
  collectMetaTags(output.metaTags(), scene, tiff);
  collectMetaImages(output.metaImages(), region, scene, tiff);
  img.swap(output);
}

void KelpTiff::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                    std::size_t yRatio, std::size_t zRatio)
{
  // At full resolution both ways below are the plain read: the file is opened once, not first to
  // choose between them.
  if (xRatio == 1 && yRatio == 1 && zRatio == 1) {
    read(file, img, region, scene);
    return;
  }
  bool byBands = true;
  {
    ZTiff tiff;
    reset();
    openTiff(file, tiff);
    for (const ZTiffIfd& ifd : tiff.ifds()) {
      if (!isImageIfd(ifd))
        continue;
      const std::uint64_t samples = ifd.integerValue(TIFFTAG_SAMPLESPERPIXEL).value_or(1);
      const std::uint64_t compression = ifd.integerValue(TIFFTAG_COMPRESSION).value_or(COMPRESSION_NONE);
      std::uint64_t pieceRows = 0;
      if (ifd.isTiled())
        pieceRows = ifd.integerValue(TIFFTAG_TILELENGTH).value_or(0);
      else if (compression != COMPRESSION_NONE || samples > 1)
        pieceRows = ifd.stripLayout().rowsPerStrip;
      const std::uint64_t pieceBytes = saturatingMultiply(saturatingMultiply(pieceRows, ifd.imageWidth()),
                                                          saturatingMultiply(samples, (ifd.bitsPerSample() + 7) / 8));
      // A band decodes whole rows of pieces: no piece row above two bands, so that a band decodes
      // a few times its rows at most.
      byBands = byBands && tiff.decodesByWindow(ifd) && pieceBytes <= 2 * ratioReadBandBytes();
    }
  }
  if (byBands)
    readByBands(file, img, region, scene, xRatio, yRatio, zRatio);
  else
    KelpFormat::read(file, img, region, scene, xRatio, yRatio, zRatio);
}

void KelpTiff::write(const QString& file, const Kelp& img, const KelpWriteParameters& params)
{
  const KelpInfo& info = img.info();
  checkWrite(file, info, params);
  ZTiffWriter writer;
  writer.open(file, info, params);
  std::vector<std::pair<std::int64_t, std::int64_t>> pages;
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    for (std::uint64_t z = 0; z < info.depth; ++z)
      pages.emplace_back(static_cast<std::int64_t>(z), static_cast<std::int64_t>(t));
  if (!writer.preparesPages(info)) {
    for (const auto& [z, t] : pages) {
      throwIfCancelled();
      writer.writePage(img, z, t, -1, true, {});
    }
    writer.close();
    return;
  }
  // Compressed in parallel a batch at a time (a quarter of the voxels, 4 to 128 MiB, one page at
  // least), the next batch while this thread stores the last one, so that at most two batches of
  // compressed pages are held.
  const std::uint64_t pageBytes = info.width * info.height * info.numChannels * info.bytesPerVoxel;
  const std::uint64_t batchBytes =
    std::clamp<std::uint64_t>(pageBytes * pages.size() / 4, std::uint64_t(4) << 20, std::uint64_t(128) << 20);
  const std::uint64_t batch = std::max<std::uint64_t>(1, batchBytes / std::max<std::uint64_t>(pageBytes, 1));
  const auto batchAt = [&](std::uint64_t first) {
    return std::vector<std::pair<std::int64_t, std::int64_t>>(
      pages.begin() + static_cast<std::ptrdiff_t>(first),
      pages.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(pages.size(), first + batch)));
  };
  auto prepared = writer.preparePages(img, batchAt(0));
  for (std::uint64_t first = 0; first < pages.size(); first += batch) {
    const auto some = batchAt(first);
    std::vector<std::vector<std::vector<std::uint8_t>>> next;
    tbb::task_group group;
    const auto prepareNext = [&] { next = writer.preparePages(img, batchAt(first + batch)); };
    if (first + batch < pages.size())
      group.run(carryCancellation(prepareNext));
    try {
      for (std::size_t k = 0; k < some.size(); ++k) {
        throwIfCancelled();
        writer.writePage(img, some[k].first, some[k].second, -1, true, {}, &prepared[k]);
      }
    } catch (...) {
      group.cancel();
      try {
        group.wait();
      } catch (...) {  // the store's failure is the one reported
      }
      throw;
    }
    group.wait();
    prepared = std::move(next);
  }
  writer.close();
}

void KelpTiff::write(const QString& file, KelpBlockProvider& provider, const KelpWriteParameters& params)
{
  auto* planes = dynamic_cast<KelpSliceProvider*>(&provider);
  const KelpInfo info = provider.imgInfo();
  const Compression compression = effectiveTiffCompression(params.compression);
  const bool deflate = compression == Compression::DEFLATE || compression == Compression::ADOBE_DEFLATE;
  const bool colourChannels = info.numChannels == 3 || info.numChannels == 4;
  if (planes && fileFormat() == FileFormat::Tiff && !deflate &&
      !(colourChannels && (info.depth > 1 || info.numTimes > 1)))
    KelpTiff::write(file, *planes, params);
  else
    KelpFormat::write(file, provider, params);
}

void KelpTiff::write(const QString& file, KelpSliceProvider& provider, const KelpWriteParameters& params)
{
  const KelpInfo info = provider.imgInfo();
  checkWrite(file, info, params);
  ZTiffWriter writer;
  writer.open(file, info, params);
  for (std::uint64_t t = 0; t < info.numTimes; ++t)
    for (std::uint64_t z = 0; z < info.depth; ++z) {
      throwIfCancelled();
      const Kelp slice = provider.slice(z, t);
      checkProviderSlice(slice, info, z, t);
      writer.writePage(slice, 0, 0, -1, true, {});
    }
  writer.close();
}

}  // namespace vorn
