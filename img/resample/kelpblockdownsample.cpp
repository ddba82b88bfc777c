// Block downsampling with the merge modes.
#include "img/resample/kelpblockdownsample.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {

namespace {

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Exact integer sums: a block of 64-bit voxels cannot overflow 128 bits before it has 2^63 voxels.
template <VoxelValue T>
using BlockSum = std::conditional_t<isFloatVoxel<T>, double, std::conditional_t<isSignedIntVoxel<T>, detail::Int128,
                                                                                  detail::UInt128>>;

// Middle of an integer block, truncated toward zero from the exact value.
template <VoxelValue T>
T integerMedian(T* first, T* last)
{
  const std::size_t n = static_cast<std::size_t>(last - first);
  T* upper = first + n / 2;
  std::nth_element(first, upper, last);
  if (n % 2 == 1) return *upper;
  const T lower = *std::max_element(first, upper);
  return static_cast<T>((static_cast<BlockSum<T>>(lower) + static_cast<BlockSum<T>>(*upper)) / 2);
}

}  // namespace

template <VoxelValue T>
void blockDownsampleTyped(const Kelp& src, Kelp& out, std::uint64_t blockWidth, std::uint64_t blockHeight,
                          std::uint64_t blockDepth, ImgMergeMode mergeMode)
{
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  const std::uint64_t W = si.width, H = si.height, D = si.depth;
  std::vector<T> scratch;
  if (mergeMode == ImgMergeMode::Median)
    scratch.resize(std::min(blockWidth, W) * std::min(blockHeight, H) * std::min(blockDepth, D));
  for (std::uint64_t t = 0; t < si.numTimes; ++t)
    for (std::uint64_t c = 0; c < si.numChannels; ++c) {
      const T* volume = src.typedData<T>(t) + c * W * H * D;
      T* o = out.typedData<T>(t) + c * oi.width * oi.height * oi.depth;
      for (std::uint64_t zo = 0; zo < oi.depth; ++zo)
        for (std::uint64_t yo = 0; yo < oi.height; ++yo)
          for (std::uint64_t xo = 0; xo < oi.width; ++xo) {
            const std::uint64_t x0 = xo * blockWidth, x1 = std::min(W, x0 + blockWidth);
            const std::uint64_t y0 = yo * blockHeight, y1 = std::min(H, y0 + blockHeight);
            const std::uint64_t z0 = zo * blockDepth, z1 = std::min(D, z0 + blockDepth);
            const T firstVoxel = volume[(z0 * H + y0) * W + x0];
            auto forBlock = [&](auto&& f) {
              for (std::uint64_t z = z0; z < z1; ++z)
                for (std::uint64_t y = y0; y < y1; ++y) {
                  const T* row = volume + (z * H + y) * W;
                  for (std::uint64_t x = x0; x < x1; ++x)
                    f(row[x]);
                }
            };
            T result = firstVoxel;
            switch (mergeMode) {
              case ImgMergeMode::Max:
              case ImgMergeMode::Min: {
                const bool isMax = mergeMode == ImgMergeMode::Max;
                forBlock([&](T v) {
                  if constexpr (isFloatVoxel<T>)
                    if (std::isnan(v)) return;
                  if constexpr (isFloatVoxel<T>)
                    if (std::isnan(result)) {
                      result = v;
                      return;
                    }
                  if (isMax ? result < v : v < result) result = v;
                });
                break;
              }
              case ImgMergeMode::Mean: {
                BlockSum<T> sum = 0;
                forBlock([&](T v) { sum += static_cast<BlockSum<T>>(v); });
                const std::uint64_t n = (x1 - x0) * (y1 - y0) * (z1 - z0);
                if constexpr (isFloatVoxel<T>)
                  result = static_cast<T>(sum / static_cast<double>(n));
                else
                  result = static_cast<T>(sum / static_cast<BlockSum<T>>(n));
                break;
              }
              case ImgMergeMode::Median: {
                std::uint64_t n = 0;
                forBlock([&](T v) { scratch[n++] = v; });
                if constexpr (isFloatVoxel<T>)
                  result = static_cast<T>(median(scratch.data(), scratch.data() + n));
                else
                  result = integerMedian(scratch.data(), scratch.data() + n);
                break;
              }
              default: break;
            }
            *o++ = result;
          }
    }
}

Kelp Kelp::blockDownsample(std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                           ImgMergeMode mergeMode) const
{
  VORN_CHECK(blockWidth > 0 && blockHeight > 0 && blockDepth > 0,
             fmt::format("block size {} x {} x {}", blockWidth, blockHeight, blockDepth));
  KelpInfo info = m_info;
  info.width = ceilDiv(m_info.width, blockWidth);
  info.height = ceilDiv(m_info.height, blockHeight);
  info.depth = ceilDiv(m_info.depth, blockDepth);
  info.voxelSizeX = m_info.voxelSizeX * static_cast<double>(blockWidth);
  info.voxelSizeY = m_info.voxelSizeY * static_cast<double>(blockHeight);
  info.voxelSizeZ = m_info.voxelSizeZ * static_cast<double>(blockDepth);
  if (mergeMode == ImgMergeMode::Interpolation) {
    if (info.width == 0 || info.height == 0 || info.depth == 0) return Kelp(info);
    return resize(info.width, info.height, info.depth, Interpolant::Cubic, true, false, true);
  }
  if (!isEmpty()) {
    checkVoxelType(m_info);
    checkBlocks("blockDownsample");
  }
  Kelp out(info);
  if (out.isEmpty()) return out;
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    blockDownsampleTyped<T>(*this, out, blockWidth, blockHeight, blockDepth, mergeMode);
  });
  return out;
}

Kelp& Kelp::blockDownsample(std::uint64_t blockWidth, std::uint64_t blockHeight, std::uint64_t blockDepth,
                            ImgMergeMode mergeMode)
{
  if (blockWidth == 1 && blockHeight == 1 && blockDepth == 1) return *this;
  Kelp result = std::as_const(*this).blockDownsample(blockWidth, blockHeight, blockDepth, mergeMode);
  swap(result);
  return *this;
}

#define VORN_BLOCK_DOWNSAMPLE_INSTANCE_(T, Format, Bytes) \
  template void blockDownsampleTyped<T>(const Kelp&, Kelp&, std::uint64_t, std::uint64_t, std::uint64_t, ImgMergeMode);
VORN_FOR_EACH_VOXEL_TYPE(VORN_BLOCK_DOWNSAMPLE_INSTANCE_)
#undef VORN_BLOCK_DOWNSAMPLE_INSTANCE_

}  // namespace vorn
