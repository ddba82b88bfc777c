// Resize and zoom of whole images.
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/resample/kelpresize.h"
#include "img/resample/kelpresizekernels_p.h"

namespace vorn {

namespace {

void checkTargetSize(const KelpInfo& info, std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth)
{
  VORN_CHECK(desWidth > 0 && desHeight > 0 && desDepth > 0);
  const std::uint64_t bytes =
    saturatingMultiply(saturatingMultiply(saturatingMultiply(saturatingMultiply(desWidth, desHeight), desDepth),
                                          std::max<std::uint64_t>(info.numChannels, 1)),
                       info.bytesPerVoxel);
  VORN_CHECK(bytes < std::numeric_limits<std::uint64_t>::max(),
             fmt::format("target {} x {} x {} of img <{}> is too large", desWidth, desHeight, desDepth, info));
}

std::uint64_t zoomedExtent(std::uint64_t extent, double scale)
{
  VORN_CHECK(std::isfinite(scale) && scale > 0.0, fmt::format("zoom scale {}", scale));
  const double e = std::ceil(static_cast<double>(extent) * scale);
  // Below 2^64 the conversion is exact; the target size test refuses what does not fit anyway.
  VORN_CHECK(e < 18446744073709551616.0, fmt::format("zoom of extent {} by {}", extent, scale));
  return static_cast<std::uint64_t>(e);
}

}  // namespace

Kelp Kelp::resize(std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
                  bool antialiasing, bool antialiasingForNearest, bool useMultithreading) const
{
  checkTargetSize(m_info, desWidth, desHeight, desDepth);
  if (desWidth == m_info.width && desHeight == m_info.height && desDepth == m_info.depth) return *this;

  KelpInfo info = m_info;
  info.width = desWidth;
  info.height = desHeight;
  info.depth = desDepth;
  info.voxelSizeX = static_cast<double>(m_info.width) / static_cast<double>(desWidth) * m_info.voxelSizeX;
  info.voxelSizeY = static_cast<double>(m_info.height) / static_cast<double>(desHeight) * m_info.voxelSizeY;
  info.voxelSizeZ = static_cast<double>(m_info.depth) / static_cast<double>(desDepth) * m_info.voxelSizeZ;
  const bool hasVoxels = m_info.numChannels > 0 && m_info.numTimes > 0;
  if (hasVoxels && (m_info.width == 0 || m_info.height == 0 || m_info.depth == 0))
    throw ZException(fmt::format("Can not resize img <{}> without voxels to {} x {} x {}", m_info, desWidth,
                                 desHeight, desDepth));
  if (hasVoxels) checkVoxelType(m_info);
  checkBlocks("resize");

  // Every voxel is written, and by the threads that own its band, so its pages are touched there.
  if (!hasVoxels) return Kelp(info);
  Kelp out = Kelp::forOverwrite(info);
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const std::uint64_t srcVolume = m_info.width * m_info.height * m_info.depth;
    const std::uint64_t desVolume = desWidth * desHeight * desDepth;
    std::vector<detail::ResizeVolume<T>> volumes;
    volumes.reserve(m_info.numTimes * m_info.numChannels);
    for (std::uint64_t t = 0; t < m_info.numTimes; ++t)
      for (std::uint64_t c = 0; c < m_info.numChannels; ++c)
        volumes.push_back({typedData<T>(t) + c * srcVolume, out.typedData<T>(t) + c * desVolume});
    const detail::ResizeGeometry geometry{m_info.width, m_info.height, m_info.depth, desWidth, desHeight, desDepth};
    detail::resizeVolumes(volumes.data(), volumes.size(), geometry, interpolant, antialiasing, antialiasingForNearest,
                          desDepth == m_info.depth, useMultithreading);
  });
  return out;
}

Kelp& Kelp::resize(std::uint64_t desWidth, std::uint64_t desHeight, std::uint64_t desDepth, Interpolant interpolant,
                   bool antialiasing, bool antialiasingForNearest, bool useMultithreading)
{
  checkTargetSize(m_info, desWidth, desHeight, desDepth);
  if (desWidth == m_info.width && desHeight == m_info.height && desDepth == m_info.depth) return *this;
  Kelp result = std::as_const(*this).resize(desWidth, desHeight, desDepth, interpolant, antialiasing,
                                            antialiasingForNearest, useMultithreading);
  swap(result);
  return *this;
}

Kelp Kelp::zoom(double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
                bool antialiasingForNearest) const
{
  return resize(zoomedExtent(m_info.width, scaleX), zoomedExtent(m_info.height, scaleY),
                zoomedExtent(m_info.depth, scaleZ), interpolant, antialiasing, antialiasingForNearest, true);
}

Kelp& Kelp::zoom(double scaleX, double scaleY, double scaleZ, Interpolant interpolant, bool antialiasing,
                 bool antialiasingForNearest)
{
  if (scaleX == 1.0 && scaleY == 1.0 && scaleZ == 1.0) return *this;
  Kelp result = std::as_const(*this).zoom(scaleX, scaleY, scaleZ, interpolant, antialiasing, antialiasingForNearest);
  swap(result);
  return *this;
}

}  // namespace vorn
