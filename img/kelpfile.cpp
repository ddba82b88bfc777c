// The image's file entry points: thin forwards to the calling thread's registry.
#include <fmt/format.h>

#include "kelp.h"
#include "kelpio.h"
#include "kelpprovider.h"
#include "kelpsubblock.h"
#include "zexception.h"

namespace vorn {

// Delegating to the default constructor makes this a complete, empty image before readImg fills
// it, so if the read throws, the destructor runs and the exception leaves the constructor.
Kelp::Kelp(const QString& file, const KelpRegion& region, std::size_t scene, std::size_t xRatio, std::size_t yRatio,
           std::size_t zRatio, FileFormat format)
  : Kelp()
{
  KelpIO::instance().readImg(file, *this, region, scene, xRatio, yRatio, zRatio, format);
}

void Kelp::save(const QString& file, FileFormat format, const KelpWriteParameters& params) const
{
  KelpIO::instance().writeImg(file, *this, format, params);
}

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

std::vector<KelpInfo> Kelp::readImgInfos(const QString& file, KelpSubBlockLists* subBlockLists, FileFormat format)
{
  std::vector<KelpInfo> infos;
  KelpIO::instance().readImgInfos(file, infos, subBlockLists, format);
  return infos;
}

// Reads the infos of the whole file on each call, because the same pass fills the sub-block lists
// that the block is then picked from.
Kelp Kelp::readSubBlock(const QString& file, std::size_t scene, std::size_t blockIndex, FileFormat format)
{
  KelpSubBlockLists lists;
  const std::vector<KelpInfo> infos = readImgInfos(file, &lists, format);
  // The number in the message is a count, not the last valid index: with 3 scenes, scene 3 fails
  // with "max 3" and 2 is the highest accepted.
  if (scene >= infos.size())
    throw ZException(fmt::format("scene {} overflow, max {}", scene, infos.size()));
  // A format without pieces of its own leaves the lists empty: such a scene has no sub-block.
  const std::size_t count = scene < lists.size() ? lists[scene].size() : 0;
  // A count of 0 refuses every index, 0 included, so the lookup below never reaches past the end
  // of the lists.
  if (blockIndex >= count)
    throw ZException(fmt::format("blockIndex {} overflow, max {}", blockIndex, count));
  const std::shared_ptr<KelpSubBlock>& block = lists[scene][blockIndex];
  VORN_CHECK(block, "null sub-block");
  std::shared_ptr<Kelp> img = block->read();
  VORN_CHECK(img, "sub-block read gave no image");
  // Moving takes over the blocks of the image just read; returning *img by copy would duplicate
  // every voxel.
  return std::move(*img);
}

std::vector<std::vector<KelpRegion>> Kelp::getInternalSubRegions(const QString& file, FileFormat format)
{
  return KelpIO::instance().getInternalSubRegions(file, format);
}

}  // namespace vorn
