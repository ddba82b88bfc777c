// The image's file entry points: thin forwards to the calling thread's registry.
#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/io/kelpio.h"
#include "img/io/kelpprovider.h"
#include "img/core/kelpsubblock.h"
#include "img/core/zexception.h"

namespace vorn {

// Delegating to the default constructor gives the registry a finished object to fill. Once that
// constructor is done the object counts as constructed, so if the read throws, the destructor
// still runs and releases what was set up.
Kelp::Kelp(const QString& file, const KelpRegion& region, std::size_t scene, std::size_t xRatio, std::size_t yRatio,
           std::size_t zRatio, FileFormat format)
  : Kelp()
{
  KelpIO::instance().readImg(file, *this, region, scene, xRatio, yRatio, zRatio, format);
}

Kelp::Kelp(const QStringList& files, Dimension catDim, bool catScenes, const KelpRegion& region, std::size_t scene,
           std::size_t xRatio, std::size_t yRatio, std::size_t zRatio, FileFormat format, bool expandXY,
           bool expandWithMaxValue)
  : Kelp()
{
  KelpIO::instance().readImgSequence(files, catDim, catScenes, region, *this, scene, xRatio, yRatio, zRatio, format,
                                     expandXY, expandWithMaxValue);
}

Kelp::Kelp(const KelpSource& source, std::size_t xRatio, std::size_t yRatio, std::size_t zRatio)
  : Kelp()
{
  KelpIO::instance().readImg(source, *this, xRatio, yRatio, zRatio);
}

void Kelp::save(const QString& file, FileFormat format, const KelpWriteParameters& params) const
{
  KelpIO::instance().writeImg(file, *this, format, params);
}

// The emptiness test asks only for the provider's info, so an empty image is refused before a
// format is chosen or a slice written.
void Kelp::writeImg(const QString& file, KelpSliceProvider& provider, FileFormat format,
                    const KelpWriteParameters& params)
{
  KelpIO::instance().writeImg(file, provider, format, params);
}

void Kelp::writeImg(const QString& file, KelpBlockProvider& provider, FileFormat format,
                    const KelpWriteParameters& params)
{
  KelpIO::instance().writeImg(file, provider, format, params);
}

// A null subBlockLists collects the infos alone. A format that finds no scene counts as failed, so
// a call that returns gives at least one info.
std::vector<KelpInfo> Kelp::readImgInfos(const QString& file, KelpSubBlockLists* subBlockLists, FileFormat format)
{
  std::vector<KelpInfo> infos;
  KelpIO::instance().readImgInfos(file, infos, subBlockLists, format);
  return infos;
}

std::vector<KelpInfo> Kelp::readImgInfos(const QStringList& files, Dimension catDim, bool catScenes,
                                         KelpSubBlockLists* subBlockLists, FileFormat format, bool expandXY)
{
  std::vector<KelpInfo> infos;
  KelpIO::instance().readImgInfos(files, catDim, catScenes, infos, subBlockLists, format, expandXY);
  return infos;
}

KelpInfo Kelp::readImgInfo(const KelpSource& source)
{
  return KelpIO::instance().readImgInfo(source);
}

namespace {

// Both readSubBlock overloads end here. infos and lists must come from the same readImgInfos call,
// because scene indexes both: infos decides whether the scene exists, lists only how many pieces
// it has.
Kelp readListedSubBlock(const std::vector<KelpInfo>& infos, const KelpSubBlockLists& lists, std::size_t scene,
                        std::size_t blockIndex)
{
  if (scene >= infos.size())
    throw ZException(fmt::format("scene {} overflow, max {}", scene, infos.size()));
  // A format without pieces of its own leaves the lists empty: such a scene has no sub-block.
  const std::size_t count = scene < lists.size() ? lists[scene].size() : 0;
  // The "max" of the message is the count, not the last valid index: with 4 blocks the indices 0
  // to 3 pass, and 4 gives "blockIndex 4 overflow, max 4". A scene without blocks refuses index 0
  // as well.
  if (blockIndex >= count)
    throw ZException(fmt::format("blockIndex {} overflow, max {}", blockIndex, count));
  const std::shared_ptr<KelpSubBlock>& block = lists[scene][blockIndex];
  VORN_CHECK(block, "null sub-block");
  std::shared_ptr<Kelp> img = block->read();
  VORN_CHECK(img, "sub-block read gave no image");
  // Dereferencing the pointer gives an lvalue, so without std::move the return would choose the
  // copy constructor.
  return std::move(*img);
}

}  // namespace

// Each call lists the whole file again before it reads one block; a loop over many blocks does
// that work once if it keeps the lists of a single readImgInfos call.
Kelp Kelp::readSubBlock(const QString& file, std::size_t scene, std::size_t blockIndex, FileFormat format)
{
  KelpSubBlockLists lists;
  const std::vector<KelpInfo> infos = readImgInfos(file, &lists, format);
  return readListedSubBlock(infos, lists, scene, blockIndex);
}

Kelp Kelp::readSubBlock(const QStringList& files, Dimension catDim, bool catScenes, std::size_t scene,
                        std::size_t blockIndex, FileFormat format, bool expandXY)
{
  KelpSubBlockLists lists;
  const std::vector<KelpInfo> infos = readImgInfos(files, catDim, catScenes, &lists, format, expandXY);
  return readListedSubBlock(infos, lists, scene, blockIndex);
}

// The outer vector has one entry per scene, which stays empty when the format lists no
// full-resolution blocks for it.
std::vector<std::vector<KelpRegion>> Kelp::getInternalSubRegions(const QString& file, FileFormat format)
{
  return KelpIO::instance().getInternalSubRegions(file, format);
}

}  // namespace vorn
