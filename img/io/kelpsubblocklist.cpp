#include "img/io/kelpsubblocklist.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <QString>
#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/kelpregion.h"
#include "img/core/kelpsource.h"
#include "img/core/zexception.h"
#include "img/io/kelpio.h"

namespace vorn {
namespace {

// Appends a handle for every tile of `tileSize` (the whole plane when 0) of every plane.
void addSubBlocks(const QString& file, const std::vector<KelpInfo>& infos, std::vector<KelpSubBlocks>* subBlockLists,
                  FileFormat format, bool expandXY, bool expandWithMaxValue, std::uint64_t tileSize)
{
  if (!subBlockLists)
    return;
  subBlockLists->resize(infos.size());
  // The file name is resolved once, at the first handle; every handle gets a copy with its own region.
  std::optional<KelpSource> source;
  for (std::size_t s = 0; s < infos.size(); ++s) {
    const KelpInfo& info = infos[s];
    const std::uint64_t tileWidth = tileSize ? tileSize : std::max<std::uint64_t>(info.width, 1);
    const std::uint64_t tileHeight = tileSize ? tileSize : std::max<std::uint64_t>(info.height, 1);
    KelpSubBlocks& list = (*subBlockLists)[s];
    for (std::uint64_t t = 0; t < info.numTimes; ++t)
      for (std::uint64_t z = 0; z < info.depth; ++z)
        for (std::uint64_t y0 = 0; y0 < info.height; y0 += tileHeight)
          for (std::uint64_t x0 = 0; x0 < info.width; x0 += tileWidth) {
            const auto c = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
            if (!source) {
              source.emplace(file, KelpRegion(), 0, format);
              source->expandXY = expandXY;
              source->expandWithMaxValue = expandWithMaxValue;
            }
            source->scene = s;
            source->region = KelpRegion(ZVoxelCoordinate(c(x0), c(y0), c(z), 0, c(t)),
                                        ZVoxelCoordinate(c(std::min(x0 + tileWidth, info.width)),
                                                         c(std::min(y0 + tileHeight, info.height)), c(z + 1),
                                                         c(info.numChannels), c(t + 1)));
            list.push_back(std::make_shared<KelpTileSubBlock>(*source, 1, 1, 1, ImgMergeMode::Interpolation));
          }
  }
}

// The region of a tile sub-block: its extents become unsigned sizes, so an open end (-1) or a start at
// or beyond the end would wrap to a huge piece.
const KelpRegion& boundedRegion(const KelpSource& source)
{
  const KelpRegion& r = source.region;
  if (r.isInvalid() || r.end.x < 0 || r.end.y < 0 || r.end.z < 0)
    throw ZException(fmt::format("KelpTileSubBlock: region {} must be valid and bounded in x, y and z", r));
  return r;
}

std::uint64_t extent(std::int64_t start, std::int64_t end)
{
  return static_cast<std::uint64_t>(end - start);
}

}  // namespace

void addPlaneSubBlocks(const QString& file, const std::vector<KelpInfo>& infos,
                       std::vector<KelpSubBlocks>* subBlockLists, FileFormat format, bool expandXY,
                       bool expandWithMaxValue)
{
  addSubBlocks(file, infos, subBlockLists, format, expandXY, expandWithMaxValue, 0);
}

void addTileSubBlocks(const QString& file, const std::vector<KelpInfo>& infos,
                      std::vector<KelpSubBlocks>* subBlockLists, FileFormat format, bool expandXY,
                      bool expandWithMaxValue)
{
  addSubBlocks(file, infos, subBlockLists, format, expandXY, expandWithMaxValue, kSubBlockTileSize);
}

KelpTileSubBlock::KelpTileSubBlock(KelpSource source_, std::uint64_t xRatio_, std::uint64_t yRatio_,
                                   std::uint64_t zRatio_, ImgMergeMode downsampleCombineMode)
  : KelpSubBlock(boundedRegion(source_).start.t, source_.region.start.x, source_.region.start.y, source_.region.start.z,
                 extent(source_.region.start.x, source_.region.end.x),
                 extent(source_.region.start.y, source_.region.end.y),
                 extent(source_.region.start.z, source_.region.end.z), xRatio_, yRatio_, zRatio_)
  , source(std::move(source_))
  , m_xRatio(xRatio_)
  , m_yRatio(yRatio_)
  , m_zRatio(zRatio_)
  , m_downsampleCombineMode(downsampleCombineMode)
{
  VORN_CHECK(m_xRatio > 0);
  VORN_CHECK(m_yRatio > 0);
  VORN_CHECK(m_zRatio > 0);
}

KelpTileSubBlock::~KelpTileSubBlock() = default;

std::shared_ptr<Kelp> KelpTileSubBlock::read() const
{
  auto img = std::make_shared<Kelp>();
  KelpIO::instance().readImg(source, *img, 1, 1, 1);
  img->blockDownsample(m_xRatio, m_yRatio, m_zRatio, m_downsampleCombineMode);
  return img;
}

std::shared_ptr<Kelp> KelpTileSubBlock::readPlane(std::uint64_t z, std::uint64_t c, std::uint64_t t,
                                                  std::uint64_t numChannels) const
{
  // The z blocks of the downsampling start at the region's start, so plane z is the reduction of
  // source planes [start + z * ratio, start + (z + 1) * ratio), the last one cut at the region's end.
  // Channels and time points are not reduced: the channels and time point t are the source's.
  KelpSource planes = source;
  const auto ratio = static_cast<std::int64_t>(m_zRatio);
  const std::int64_t first = source.region.start.z + static_cast<std::int64_t>(z) * ratio;
  VORN_CHECK(first < source.region.end.z,
             fmt::format("plane {} of a sub-block over {}", z, toJsonString(source.region)));
  planes.region.start.z = first;
  planes.region.end.z = std::min(first + ratio, source.region.end.z);
  // An open end of the region (-1) is the source's end, which the read checks.
  const auto narrow = [&](std::int64_t& start, std::int64_t& end, std::uint64_t k, std::uint64_t n) {
    const std::int64_t at = start + static_cast<std::int64_t>(k);
    VORN_CHECK(n > 0 && (end < 0 || at + static_cast<std::int64_t>(n) <= end),
               fmt::format("channels {} to {}, time point {} of a sub-block over {}", c, c + numChannels, t,
                           toJsonString(source.region)));
    start = at;
    end = at + static_cast<std::int64_t>(n);
  };
  narrow(planes.region.start.c, planes.region.end.c, c, numChannels);
  narrow(planes.region.start.t, planes.region.end.t, t, 1);
  auto img = std::make_shared<Kelp>();
  KelpIO::instance().readImg(planes, *img, 1, 1, 1);
  img->blockDownsample(m_xRatio, m_yRatio, m_zRatio, m_downsampleCombineMode);
  return img;
}

// The extents and voxel sizes that blockDownsample gives, without reading voxels.
KelpInfo KelpTileSubBlock::readInfo() const
{
  return infoAtRatios(KelpIO::instance().readImgInfo(source), m_xRatio, m_yRatio, m_zRatio);
}

KelpInfo KelpTileSubBlock::infoAtRatios(KelpInfo info, std::uint64_t xRatio, std::uint64_t yRatio, std::uint64_t zRatio)
{
  info.voxelSizeX *= static_cast<double>(xRatio);
  info.voxelSizeY *= static_cast<double>(yRatio);
  info.voxelSizeZ *= static_cast<double>(zRatio);
  info.width = (info.width + xRatio - 1) / xRatio;
  info.height = (info.height + yRatio - 1) / yRatio;
  info.depth = (info.depth + zRatio - 1) / zRatio;
  return info;
}

}  // namespace vorn
