#include "img/containers/kelpleica.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <QFileInfo>

#include "img/containers/zleica.h"
#include "img/core/kelp.h"
#include "img/core/kelpmetatag.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zfilestructurecache.h"
#include "img/core/zformat.h"
#include "img/io/kelpio.h"
#include "img/io/kelprawio.h"
#include "img/io/kelpsubblocklist.h"

namespace vorn {
namespace {

struct Parsed
{
  LeicaContainer container;
  std::vector<LeicaImage> scenes;
  std::vector<KelpInfo> infos;
  ZFileDependencies references;  // the documents the XML refers to

  std::uint64_t bytes() const
  {
    std::uint64_t total = sizeof(Parsed) + 2 * static_cast<std::uint64_t>(container.xml.size()) +
                          container.blocks.size() * (sizeof(LeicaMemoryBlock) + 64) + infos.size() * sizeof(KelpInfo) +
                          references.bytes();
    for (const LeicaImage& scene : scenes)
      total += sizeof(LeicaImage) + 64 * (scene.channels.size() + scene.dimensions.size() + scene.blockFiles.size());
    return total;
  }
};

// The parse of the file, kept in the file structure cache while the file and the documents it
// refers to are unchanged.
std::shared_ptr<const Parsed> parse(const QString& file)
{
  return cachedFileStructure<Parsed>(
    file, "leica",
    [&] {
      auto p = std::make_shared<Parsed>();
      p->container = readLeicaContainer(file);
      std::vector<LeicaImage> records;
      const QFileInfo info(file);
      parseLeicaXml(p->container.xml, info.absolutePath(), records, info.absoluteFilePath(), &p->references);
      p->scenes = splitLeicaScenes(records);
      // Scenes kept in the file are bounded by its memory blocks, each checked against the file's size.
      std::uint64_t stored = 0;
      for (const LeicaMemoryBlock& b : p->container.blocks)
        stored += static_cast<std::uint64_t>(std::max<std::int64_t>(b.size, 0));
      leicaInfos(p->infos, p->scenes, stored);
      return std::shared_ptr<const Parsed>(std::move(p));
    },
    [](const Parsed& p) { return p.bytes(); }, [](const Parsed& p) { return p.references.unchanged(); });
}

KelpMetaTag metadataTag(const QString& xml)
{
  const QByteArray utf8 = xml.toUtf8();
  return KelpMetaTag("metadata", std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

bool isLeicaName(const QString& path)
{
  for (const char* ext : {".lif", ".lof", ".xlef", ".xllf"})
    if (path.endsWith(QLatin1String(ext), Qt::CaseInsensitive))
      return true;
  return false;
}

bool namesOneLof(const LeicaImage& scene)
{
  return scene.blockFiles.size() == 1 && scene.blockFiles.front().endsWith(QLatin1String(".lof"), Qt::CaseInsensitive);
}

// A file named by the XML must be there, and a regular file, before anything opens it.
void checkNamedFile(const QString& path)
{
  const QFileInfo info(path);
  if (!info.exists())
    throw ZException(fmt::format("leica block file {} does not exist", path));
  if (!info.isFile())
    throw ZException(fmt::format("leica block file {} is not a regular file", path));
}

// The voxels of `region` (ends resolved) of a scene straight from a memory block.
Kelp readRaw(const QString& file, const Parsed& parsed, const LeicaImage& scene, const KelpInfo& info,
             const KelpRegion& region)
{
  QString dataFile = file;
  std::vector<LeicaMemoryBlock> blocks = parsed.container.blocks;
  if (namesOneLof(scene)) {
    dataFile = scene.blockFiles.front();
    checkNamedFile(dataFile);
    blocks = cachedFileStructure<LeicaContainer>(
               dataFile, "leica container",
               [&] { return std::make_shared<const LeicaContainer>(readLeicaContainer(dataFile)); },
               [](const LeicaContainer& c) {
                 return sizeof(LeicaContainer) + 2 * static_cast<std::uint64_t>(c.xml.size()) +
                        c.blocks.size() * (sizeof(LeicaMemoryBlock) + 64);
               })
               ->blocks;
  }
  const LeicaMemoryBlock* block = blocks.empty() ? nullptr : &blocks.front();
  if (blocks.size() >= 2) {
    const auto it = std::find_if(blocks.begin(), blocks.end(),
                                 [&](const LeicaMemoryBlock& b) { return b.name == scene.memoryBlockId; });
    if (it == blocks.end())
      throw ZException("can not find valid memory, please send this file to");
    block = &*it;
  }
  if (!block || block->size == 0)
    throw ZException("find invalid memory, please send this file to");

  // Byte increments of x, y, z, c and t; unset ones follow from the extents.
  std::uint64_t inc[5] = {0, 0, 0, 0, 0};
  std::uint64_t smallestChannel = 0;
  if (!scene.channels.empty()) {
    std::vector<std::uint64_t> starts;
    for (const LeicaChannel& c : scene.channels)
      starts.push_back(c.bytesInc);
    std::sort(starts.begin(), starts.end());
    smallestChannel = starts[0];
    if (starts.size() >= 2)
      inc[3] = starts[1] - starts[0];
  }
  for (const LeicaDimension& d : scene.dimensions) {
    switch (d.dimId) {
      case 1:
        inc[0] = d.bytesInc;
        break;
      case 2:
        inc[1] = d.bytesInc;
        break;
      case 3:
        inc[2] = d.bytesInc;
        break;
      case 4:
        inc[4] = d.bytesInc;
        break;
      default:
        throw ZException(fmt::format("impossible dimension {}", d.dimId));
    }
  }
  const std::uint64_t b = info.bytesPerVoxel;
  const auto mul = [](std::uint64_t x, std::uint64_t y) {
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(x, y, &p))
      throw ZException(fmt::format("leica byte increments overflow: {} x {}", x, y));
    return p;
  };
  if (inc[0] == 0)
    inc[0] = b;
  if (inc[1] == 0)
    inc[1] = mul(inc[0], info.width);
  if (inc[2] == 0)
    inc[2] = std::max(mul(inc[0], info.width), mul(inc[1], info.height));
  if (inc[3] == 0)
    inc[3] = std::max({mul(inc[0], info.width), mul(inc[1], info.height), mul(inc[2], info.depth)});
  if (inc[4] == 0)
    inc[4] = std::max(
      {mul(inc[0], info.width), mul(inc[1], info.height), mul(inc[2], info.depth), mul(inc[3], info.numChannels)});

  // The scene starts at its part of the element's memory, at its first channel. Every byte the
  // read touches must lie in the chosen block.
  const unsigned __int128 start = static_cast<unsigned __int128>(block->offset) + scene.sceneOffset + smallestChannel;
  unsigned __int128 last = start + b;
  for (int d = 0; d < 5; ++d) {
    const auto dim = static_cast<Dimension>(d);
    if (region.end[dim] > region.start[dim])
      last += static_cast<unsigned __int128>(region.end[dim] - 1) * inc[d];
  }
  const unsigned __int128 blockEnd = static_cast<unsigned __int128>(block->offset) + block->size;
  if (last > blockEnd || start > std::numeric_limits<std::size_t>::max())
    throw ZException(fmt::format("leica scene reaches byte {} of {}, past its memory block of {} bytes at {}",
                                 static_cast<std::uint64_t>(last), dataFile, block->size, block->offset));
  const std::vector<std::size_t> strides(inc, inc + 5);
  return readStridedImage(dataFile, info, strides, static_cast<std::size_t>(start), region);
}

// The voxels of a scene kept in other files, read through a registry of this read's own.
Kelp readBlockFiles(const LeicaImage& scene, const KelpInfo& info, const KelpRegion& region)
{
  const KelpInfo target = region.regionInfo(info);
  const QStringList& files = scene.blockFiles;
  for (const QString& f : files) {
    checkNamedFile(f);
    // A collection that named itself, or another Leica file, as its pixels would be read again
    // without end.
    if (isLeicaName(f))
      throw ZException(fmt::format("leica block file {} is a Leica file itself", f));
  }
  std::unique_ptr<KelpIO> io = KelpIO::createPrivate({FileFormat::Leica});
  const auto matches = [&](const std::vector<KelpInfo>& infos) {
    if (infos.empty() || infos[0].voxelFormat != info.voxelFormat || infos[0].bytesPerVoxel != info.bytesPerVoxel ||
        !infos[0].isSameSize(info))
      throw ZException("image and metadata do not match, please send this file to");
  };
  const std::uint64_t n = static_cast<std::uint64_t>(files.size());
  Kelp img;
  std::vector<KelpInfo> infos;
  if (n == 1) {
    io->readImgInfos(files.front(), infos, nullptr, FileFormat::Unknown);
    matches(infos);
    io->readImg(files.front(), img, region, 0, 1, 1, 1, FileFormat::Unknown);
  } else if (n == info.numTimes || n == info.depth) {
    const Dimension along = n == info.numTimes ? Dimension::T : Dimension::Z;
    io->readImgInfos(files, along, false, infos, nullptr, FileFormat::Unknown, true);
    matches(infos);
    io->readImgSequence(files, along, false, region, img, 0, 1, 1, 1, FileFormat::Unknown, true, false);
  } else {
    throw ZException("Unhandled leica image sequence, please send this file to");
  }
  // Sizes, unit, colours and time stamps come from the Leica description, not the block files.
  img.info() = target;
  return img;
}

}  // namespace

void KelpLeica::readInfos(const QString& file, std::vector<KelpInfo>& infos, KelpSubBlockLists* subBlockLists)
{
  infos = parse(file)->infos;
  addPlaneSubBlocks(file, infos, subBlockLists, fileFormat(), false, false);
}

void KelpLeica::readMetaTags(const QString& file, KelpMetaTags& tags, std::size_t)
{
  tags[kWholeImageKey].push_back(metadataTag(readLeicaContainer(file).xml));
}

void KelpLeica::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene)
{
  const std::shared_ptr<const Parsed> kept = parse(file);
  const Parsed& p = *kept;
  checkScene(scene, p.infos.size());
  const KelpInfo& info = p.infos[scene];
  checkRegionInside(region, info);
  KelpRegion resolved = region;
  resolved.resolveEnd(info);
  const LeicaImage& record = p.scenes[scene];
  Kelp result = !p.container.blocks.empty() || namesOneLof(record) ? readRaw(file, p, record, info, resolved)
                                                                   : readBlockFiles(record, info, resolved);
  result.metaTags()[kWholeImageKey].push_back(metadataTag(p.container.xml));
  img.swap(result);
}

void KelpLeica::read(const QString& file, Kelp& img, const KelpRegion& region, std::size_t scene, std::size_t xRatio,
                     std::size_t yRatio, std::size_t zRatio)
{
  // Voxels in memory blocks are read by rows; files a collection names (JPEG, PNG, ...) may be
  // decoded whole for every band, so such scenes are read whole.
  const std::shared_ptr<const Parsed> kept = parse(file);
  const bool raw = scene < kept->scenes.size() && (!kept->container.blocks.empty() || namesOneLof(kept->scenes[scene]));
  if (raw)
    readByBands(file, img, region, scene, xRatio, yRatio, zRatio);
  else
    KelpFormat::read(file, img, region, scene, xRatio, yRatio, zRatio);
}

}  // namespace vorn
