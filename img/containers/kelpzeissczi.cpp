#include "img/containers/kelpzeissczi.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <QFileInfo>
#include <fmt/format.h>
#include <glog/logging.h>
#include <jpeglib.h>

#include "img/containers/zczitext.h"
#include "img/core/kelp.h"
#include "img/core/kelpmetatag.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/formats/kelpfreeimage.h"
#include "img/formats/kelpjpeg.h"
#include "img/formats/zorientation.h"
#include "img/io/kelpsubblocklist.h"

namespace vorn {
namespace {

KelpInfo jpegStreamInfo(std::span<const std::uint8_t> stream)
{
  JpegDecoder decoder(stream.data(), stream.size());
  const std::uint16_t orientation = readJpegExifOrientation(decoder.get());
  jpeg_calc_output_dimensions(decoder.get());
  const jpeg_decompress_struct* cinfo = decoder.get();
  KelpInfo info(cinfo->output_width, cinfo->output_height, 1, static_cast<std::uint64_t>(cinfo->output_components), 1,
                1, VoxelFormat::Unsigned);
  if (orientationSwapsAxes(orientation))
    std::swap(info.width, info.height);
  return info;
}

Kelp jpegStream(std::span<const std::uint8_t> stream)
{
  JpegDecoder decoder(stream.data(), stream.size());
  const std::uint16_t orientation = readJpegExifOrientation(decoder.get());
  Kelp img;
  readJpegPixels(decoder.get(), img, KelpRegion(), orientation);
  return img;
}

KelpInfo freeImageStreamInfo(std::span<const std::uint8_t> stream)
{
  return freeImageInfo(stream.data(), static_cast<std::uint32_t>(stream.size()));
}

void freeImageStream(std::span<const std::uint8_t> stream, Kelp& img)
{
  freeImageDecode(stream.data(), static_cast<std::uint32_t>(stream.size()), img.data(0), img.info().timeByteNumber());
}

// The base fields of a sub-block: the first tile's position, or for a filling sub-block the box
// of all its tiles; full-resolution extents; the tiles' level as the x and y ratio.
struct Placement
{
  std::int64_t t = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t ratio = 1;
};

Placement placementOf(const std::vector<KelpZeissCZI::Tile>& tiles, bool filling)
{
  Placement p;
  if (tiles.empty())
    return p;
  const KelpZeissCZI::Tile& first = tiles.front();
  p.t = first.start.t;
  p.x = first.start.x;
  p.y = first.start.y;
  p.z = first.start.z;
  p.width = static_cast<std::uint64_t>(first.size.x);
  p.height = static_cast<std::uint64_t>(first.size.y);
  p.ratio = static_cast<std::uint64_t>(std::max<std::int64_t>(first.ratio, 1));
  if (filling) {
    std::int64_t x0 = first.start.x, y0 = first.start.y, x1 = x0 + first.size.x, y1 = y0 + first.size.y;
    for (const KelpZeissCZI::Tile& tile : tiles) {
      x0 = std::min(x0, tile.start.x);
      y0 = std::min(y0, tile.start.y);
      x1 = std::max(x1, tile.start.x + tile.size.x);
      y1 = std::max(y1, tile.start.y + tile.size.y);
    }
    p.x = x0;
    p.y = y0;
    p.width = static_cast<std::uint64_t>(x1 - x0);
    p.height = static_cast<std::uint64_t>(y1 - y0);
  }
  return p;
}

template <class F>
auto reportingFile(const QString& file, F&& f)
{
  return rethrowWrapped(f, [&](const char* message) { return fmt::format("read {} error: {}", file, message); });
}

}  // namespace

const CziCodecs& KelpZeissCZI::codecs()
{
  static const CziCodecs codecs{&jpegStreamInfo, &jpegStream, &freeImageStreamInfo, &freeImageStream};
  return codecs;
}

Kelp KelpZeissCZI::readTile(const CziSource& source, const Tile& tile)
{
  return readCziTile(source, tile, codecs());
}

KelpInfo KelpZeissCZI::readTileInfo(const CziSource& source, const Tile& tile)
{
  return readCziTileInfo(source, tile, codecs());
}

std::shared_ptr<const CziParse> KelpZeissCZI::parse(const CziFileSource& source)
{
  return cachedStructure<CziParse>([&] { return source.identity(); }, "czi",
                                   [&] {
                                     auto parsed = std::make_shared<CziParse>();
                                     parseCzi(source, *parsed);
                                     return parsed;
                                   },
                                   [](const CziParse& p) {
                                     std::uint64_t bytes = sizeof(CziParse) + p.metadataXml.capacity();
                                     for (const std::vector<CziTile>& tiles : p.sceneTiles)
                                       for (const CziTile& tile : tiles)
                                         bytes += sizeof(CziTile) + tile.dimensionOrder.capacity();
                                     for (const CziTileIndex& index : p.sceneIndexes)
                                       bytes += index.bytes();
                                     for (const std::string& name : p.channelNames)
                                       bytes += sizeof(std::string) + name.capacity();
                                     for (const std::string& name : p.displayChannelNames)
                                       bytes += sizeof(std::string) + name.capacity();
                                     return bytes + p.infos.size() * sizeof(KelpInfo);
                                   });
}

std::shared_ptr<const std::string> KelpZeissCZI::segmentText(const CziFileSource& source)
{
  return cachedStructure<std::string>([&] { return source.identity(); }, "czi segments",
                                      [&] { return std::make_shared<const std::string>(dumpSegments(source)); },
                                      [](const std::string& text) { return sizeof(std::string) + text.capacity(); });
}

void KelpZeissCZI::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  const CziFileSource source(file);
  // The parse this call reads is held by the call: a task stolen by this thread while the call
  // waits (nested parallel loops) may replace the member, and an uncached parse would go with it.
  const std::shared_ptr<const CziParse> parsed = parse(source);
  this->m_parse = parsed;
  const CziParse& m_parse = *parsed;
  const std::size_t first = infos.size();
  infos.insert(infos.end(), m_parse.infos.begin(), m_parse.infos.end());
  if (m_parse.has3dTiles) {
    VLOG(1) << "has 3d tiles";
    addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
  } else if (subBlockLists) {
    subBlockLists->resize(infos.size());
    for (std::size_t scene = 0; scene < m_parse.infos.size(); ++scene) {
      const KelpInfo& info = m_parse.infos[scene];
      const std::vector<Tile>& tiles = m_parse.sceneTiles[scene];
      bool missing = false;
      for (const CziRun& run : cziRuns(tiles, info.numChannels)) {
        std::vector<Tile> part(tiles.begin() + static_cast<std::ptrdiff_t>(run.first),
                               tiles.begin() + static_cast<std::ptrdiff_t>(run.last));
        for (const Tile& tile : part)
          VORN_CHECK(tile.ratio >= 1);
        (*subBlockLists)[first + scene].push_back(std::make_shared<KelpCZISubBlock>(
          file, std::move(part), run.filling, run.filling ? static_cast<std::int64_t>(info.numChannels) : 0,
          run.filling ? static_cast<std::int64_t>(info.bytesPerVoxel) : 0,
          run.filling ? info.voxelFormat : VoxelFormat::Unsigned));
        missing = missing || run.filling;
      }
      if (missing)
        LOG(INFO) << "scene " << scene << " has missing tiles";
    }
  }
  if (VLOG_IS_ON(1)) {
    for (const KelpInfo& info : m_parse.infos)
      VLOG(1) << info;
    VLOG(1) << "";
  }
}

void KelpZeissCZI::readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t)
{
  // As dumpSegments(file), with the rendering kept while the file is unchanged.
  errno = 0;
  const QFileInfo info(file);
  if (!info.exists() || !info.isFile())
    throw ZException("File does not exist");
  const CziFileSource source(file);
  tags[kWholeImageKey].push_back(KelpMetaTag("metadata", segmentText(source)));
}

void KelpZeissCZI::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                        std::size_t yRatio, std::size_t zRatio)
{
  const CziFileSource source(file);
  // Held by the call, as in readInfos.
  const std::shared_ptr<const CziParse> parsed = parse(source);
  m_parse = parsed;
  Kelp result =
    readCziImage(source, *parsed, region, scene, xRatio, yRatio, zRatio, codecs(), [&] { return segmentText(source); });
  img.swap(result);
}

KelpCZISubBlock::KelpCZISubBlock(QString file, std::vector<KelpZeissCZI::Tile> tiles, bool fillMissingChannels,
                                 std::int64_t numChannels, std::int64_t bytesPerVoxel, VoxelFormat voxelFormat)
  : KelpSubBlock(0, 0, 0, 0, 0, 0, 1, 1, 1, 1)
  , m_file(std::move(file))
  , m_tiles(std::move(tiles))
  , m_fillMissingChannels(fillMissingChannels)
{
  const Placement p = placementOf(m_tiles, m_fillMissingChannels);
  t = p.t;
  x = p.x;
  y = p.y;
  z = p.z;
  width = p.width;
  height = p.height;
  xRatio = yRatio = p.ratio;
  if (!m_fillMissingChannels || m_tiles.empty())
    return;
  m_numChannels = numChannels;
  m_bytesPerVoxel = bytesPerVoxel;
  m_voxelFormat = voxelFormat;
  m_minStart = m_tiles.front().start;
  for (const KelpZeissCZI::Tile& tile : m_tiles)
    for (int d = 0; d < 5; ++d)
      m_minStart[static_cast<Dimension>(d)] =
        std::min(m_minStart[static_cast<Dimension>(d)], tile.start[static_cast<Dimension>(d)]);
  m_minStart.c = 0;
  m_scale = 1.0 / static_cast<double>(xRatio);
  m_levelWidth = static_cast<std::int64_t>((width + xRatio - 1) / xRatio);
  m_levelHeight = static_cast<std::int64_t>((height + yRatio - 1) / yRatio);
}

std::shared_ptr<Kelp> KelpCZISubBlock::read() const
{
  return reportingFile(m_file, [&] {
    if (m_tiles.empty())
      throw ZException("empty czi sub block");
    const CziFileSource source(m_file);
    if (m_fillMissingChannels) {
      auto img = std::make_shared<Kelp>(KelpInfo(
        static_cast<std::uint64_t>(m_levelWidth), static_cast<std::uint64_t>(m_levelHeight), 1,
        static_cast<std::uint64_t>(m_numChannels), 1, static_cast<std::uint64_t>(m_bytesPerVoxel), m_voxelFormat));
      for (const KelpZeissCZI::Tile& tile : m_tiles) {
        const Kelp part = KelpZeissCZI::readTile(source, tile);
        img->paste(part, ZVoxelCoordinate{std::llround(static_cast<double>(tile.start.x - m_minStart.x) * m_scale),
                                          std::llround(static_cast<double>(tile.start.y - m_minStart.y) * m_scale),
                                          tile.start.z - m_minStart.z, tile.start.c, tile.start.t - m_minStart.t});
      }
      return img;
    }
    if (m_tiles.size() == 1)
      return std::make_shared<Kelp>(KelpZeissCZI::readTile(source, m_tiles.front()));
    std::vector<Kelp> parts;
    parts.reserve(m_tiles.size());
    for (const KelpZeissCZI::Tile& tile : m_tiles)
      parts.push_back(KelpZeissCZI::readTile(source, tile));
    return std::make_shared<Kelp>(Kelp::concat(parts, Dimension::C));
  });
}

KelpInfo KelpCZISubBlock::readInfo() const
{
  return reportingFile(m_file, [&] {
    if (m_tiles.empty())
      throw ZException("empty czi sub block");
    if (m_fillMissingChannels)
      return KelpInfo(static_cast<std::uint64_t>(m_levelWidth), static_cast<std::uint64_t>(m_levelHeight), 1,
                      static_cast<std::uint64_t>(m_numChannels), 1, static_cast<std::uint64_t>(m_bytesPerVoxel),
                      m_voxelFormat);
    const CziFileSource source(m_file);
    KelpInfo info = KelpZeissCZI::readTileInfo(source, m_tiles.front());
    std::uint64_t channels = info.numChannels;
    for (std::size_t i = 1; i < m_tiles.size(); ++i)
      channels += KelpZeissCZI::readTileInfo(source, m_tiles[i]).numChannels;
    info.numChannels = channels;
    info.updateDefaults();
    return info;
  });
}

}  // namespace vorn
