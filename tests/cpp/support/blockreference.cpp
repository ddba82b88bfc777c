// Block sums and block downsampling voxel by voxel on one thread: the reference of the tests.
#include "tests/cpp/support/resamplereference.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "img/resample/kelpblockdownsample_p.h"
#include "img/resample/kelpblocksum_p.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn::detail {

namespace {

// Running box sum of length b along one axis, in place: element i (a run of `len` contiguous values
// at base + i * stride) holds v[i] for i < n on entry and s[i] = sum of v[i - b + 1 .. i] for
// i < n + b - 1 on return. `saved` is scratch for the n entries.
template <class A>
void runningSum(A* base, std::uint64_t n, std::uint64_t b, std::uint64_t stride, std::uint64_t len,
                std::vector<A>& saved)
{
  // A box of one element leaves the values as they are, and the axis does not grow.
  if (b == 1)
    return;
  // The sums overwrite the inputs in place, yet v[i - b] is needed again b steps later, so the
  // inputs are copied first.
  saved.resize(n * len);
  for (std::uint64_t i = 0; i < n; ++i)
    std::copy(base + i * stride, base + i * stride + len, saved.data() + i * len);
  // Element 0 is already its own sum. Each later one takes its predecessor, adds the value
  // entering the box and drops the one leaving it. With v = 1 2 3 and b = 2 the result is 1 3 5 3:
  // 1 + 2, 3 + 3 - 1, then 5 - 2 past the end of the input.
  for (std::uint64_t i = 1; i < n + b - 1; ++i) {
    A* s = base + i * stride;
    const A* previous = s - stride;
    const A* entering = i < n ? saved.data() + i * len : nullptr;
    // The index stays inside the saved values: i is at most n + b - 2, so i - b is at most n - 2.
    const A* leaving = i >= b ? saved.data() + (i - b) * len : nullptr;
    for (std::uint64_t j = 0; j < len; ++j) {
      A v = previous[j];
      if (entering)
        v += entering[j];
      if (leaving)
        v -= leaving[j];
      s[j] = v;
    }
  }
}

// The box sum is separable, so it is built by one running sum per axis, x then y then z, each
// working on the sums of the one before. Output voxel (x, y, z) ends up with the sum over the box
// whose last corner it is, counting only voxels inside the source.
template <VoxelValue T>
void blockSumReferenceTyped(const Kelp& src, Kelp& out, std::uint64_t tw, std::uint64_t th, std::uint64_t td)
{
  using A = BoxSum<T>;
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  const std::uint64_t W = si.width, H = si.height, D = si.depth;
  const std::uint64_t RW = oi.width, RH = oi.height, RD = oi.depth;
  // The buffer has the size of the output, not of the source, so that each pass has room to grow
  // its axis by the box length minus one.
  std::vector<A> volume(RW * RH * RD);
  std::vector<A> saved;
  for (std::uint64_t t = 0; t < si.numTimes; ++t)
    for (std::uint64_t c = 0; c < si.numChannels; ++c) {
      const T* in = src.typedData<T>(t) + c * W * H * D;
      std::fill(volume.begin(), volume.end(), A(0));
      for (std::uint64_t z = 0; z < D; ++z)
        for (std::uint64_t y = 0; y < H; ++y) {
          // Source rows are laid out at the output's row and slice strides, which leaves the gaps
          // the later passes fill.
          A* row = volume.data() + (z * RH + y) * RW;
          const T* s = in + (z * H + y) * W;
          for (std::uint64_t x = 0; x < W; ++x)
            row[x] = static_cast<A>(s[x]);
          runningSum(row, W, tw, 1, 1, saved);
        }
      // This pass moves whole rows of RW values, including the part the x pass added. Only the D
      // source slices exist yet; the z pass derives the rest from them.
      for (std::uint64_t z = 0; z < D; ++z)
        runningSum(volume.data() + z * RH * RW, H, th, RW, RW, saved);
      runningSum(volume.data(), D, td, RH * RW, RH * RW, saved);
      T* o = out.typedData<T>(t) + c * RW * RH * RD;
      for (std::uint64_t i = 0; i < volume.size(); ++i)
        o[i] = storeBoxSum<T>(volume[i]);
    }
}

}  // namespace

// Every position where the box overlaps the image gets a sum, so a width of 5 with tw = 3 gives 7,
// and the two end columns each cover a single source column. Box lengths must be at least 1.
Kelp blockSumReference(const Kelp& img, std::uint64_t tw, std::uint64_t th, std::uint64_t td)
{
  const KelpInfo& info = img.info();
  KelpInfo outInfo = info;
  outInfo.width = info.width + tw - 1;
  outInfo.height = info.height + th - 1;
  outInfo.depth = info.depth + td - 1;
  Kelp out(outInfo);
  dispatchVoxel(info, [&](auto tag) { blockSumReferenceTyped<typename decltype(tag)::type>(img, out, tw, th, td); });
  return out;
}

// Each output voxel merges one block of the source, and blocks at the far edges are clipped to the
// image. The extents of out are taken as given: each block must start inside the source, because
// its first voxel is read unconditionally.
template <VoxelValue T>
void blockDownsampleReference(const Kelp& src, Kelp& out, std::uint64_t blockWidth, std::uint64_t blockHeight,
                              std::uint64_t blockDepth, ImgMergeMode mergeMode)
{
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  const std::uint64_t W = si.width, H = si.height, D = si.depth;
  std::vector<T> scratch;
  // No clipped block holds more voxels than this, even when the block is larger than the image.
  if (mergeMode == ImgMergeMode::Median)
    scratch.resize(std::min(blockWidth, W) * std::min(blockHeight, H) * std::min(blockDepth, D));
  for (std::uint64_t t = 0; t < si.numTimes; ++t)
    for (std::uint64_t c = 0; c < si.numChannels; ++c) {
      const T* volume = src.typedData<T>(t) + c * W * H * D;
      T* o = out.typedData<T>(t) + c * oi.width * oi.height * oi.depth;
      // The output pointer only steps forward, so x must stay the innermost loop and z the
      // outermost to match the voxel layout.
      for (std::uint64_t zo = 0; zo < oi.depth; ++zo)
        for (std::uint64_t yo = 0; yo < oi.height; ++yo)
          for (std::uint64_t xo = 0; xo < oi.width; ++xo) {
            // With W = 10 and blockWidth = 4, xo = 2 covers columns 8 and 9 only.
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
                    if (std::isnan(v))
                      return;
                  // NaN voxels are skipped, but the starting value may itself be NaN, and a
                  // comparison with it would never succeed. The first number found therefore
                  // replaces it; a block of NaNs alone stays NaN.
                  if constexpr (isFloatVoxel<T>)
                    if (std::isnan(result)) {
                      result = v;
                      return;
                    }
                  if (isMax ? result < v : v < result)
                    result = v;
                });
                break;
              }
              case ImgMergeMode::Mean: {
                BlockSum<T> sum = 0;
                forBlock([&](T v) { sum += static_cast<BlockSum<T>>(v); });
                // The divisor counts the voxels of the clipped block, so an edge block is not
                // darkened by voxels that do not exist.
                const std::uint64_t n = (x1 - x0) * (y1 - y0) * (z1 - z0);
                if constexpr (isFloatVoxel<T>)
                  result = static_cast<T>(sum / static_cast<double>(n));
                else
                  result = static_cast<T>(sum / static_cast<BlockSum<T>>(n));
                break;
              }
              case ImgMergeMode::Median: {
                // Counting the values written keeps leftovers from a larger, earlier block out of
                // the median of a clipped one.
                std::uint64_t n = 0;
                forBlock([&](T v) { scratch[n++] = v; });
                if constexpr (isFloatVoxel<T>)
                  result = static_cast<T>(median(scratch.data(), scratch.data() + n));
                else
                  result = integerMedian(scratch.data(), scratch.data() + n);
                break;
              }
              // Any other mode keeps the block's first voxel.
              default:
                break;
            }
            *o++ = result;
          }
    }
}

// The template is defined in this source file, so callers elsewhere can link only to the instances
// made here, one per voxel type. Format and Bytes are accepted because the type list passes three
// arguments; they are not used.
#define VORN_BLOCK_DOWNSAMPLE_REFERENCE_INSTANCE_(T, Format, Bytes)                                                    \
  template void blockDownsampleReference<T>(const Kelp&, Kelp&, std::uint64_t, std::uint64_t, std::uint64_t,           \
                                            ImgMergeMode);
VORN_FOR_EACH_VOXEL_TYPE(VORN_BLOCK_DOWNSAMPLE_REFERENCE_INSTANCE_)
#undef VORN_BLOCK_DOWNSAMPLE_REFERENCE_INSTANCE_

}  // namespace vorn::detail
