// Box sums and the point reflection used by normalised cross-correlation.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"

namespace vorn {

namespace {

// Floating sums are made in the voxel's own precision; integer sums exactly, so a running sum never
// saturates on its way and only the stored box sum is clamped.
template <VoxelValue T>
using BoxSum = std::conditional_t<isFloatVoxel<T>, T, detail::Int128>;

template <VoxelValue T>
T storeBoxSum(BoxSum<T> s)
{
  if constexpr (isFloatVoxel<T>)
    return s;
  else
    return detail::clampInt128<T>(s);
}

// Running box sum of length b along one axis, in place: element i (a run of `len` contiguous values
// at base + i * stride) holds v[i] for i < n on entry and s[i] = sum of v[i - b + 1 .. i] for
// i < n + b - 1 on return. `saved` is scratch for the n entries.
template <class A>
void runningSum(A* base, std::uint64_t n, std::uint64_t b, std::uint64_t stride, std::uint64_t len,
                std::vector<A>& saved)
{
  if (b == 1) return;
  saved.resize(n * len);
  for (std::uint64_t i = 0; i < n; ++i)
    std::copy(base + i * stride, base + i * stride + len, saved.data() + i * len);
  for (std::uint64_t i = 1; i < n + b - 1; ++i) {
    A* s = base + i * stride;
    const A* previous = s - stride;
    const A* entering = i < n ? saved.data() + i * len : nullptr;
    const A* leaving = i >= b ? saved.data() + (i - b) * len : nullptr;
    for (std::uint64_t j = 0; j < len; ++j) {
      A v = previous[j];
      if (entering) v += entering[j];
      if (leaving) v -= leaving[j];
      s[j] = v;
    }
  }
}

template <VoxelValue T>
void blockSumTyped(const Kelp& src, Kelp& out, std::uint64_t tw, std::uint64_t th, std::uint64_t td)
{
  using A = BoxSum<T>;
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  const std::uint64_t W = si.width, H = si.height, D = si.depth;
  const std::uint64_t RW = oi.width, RH = oi.height, RD = oi.depth;
  std::vector<A> volume(RW * RH * RD);
  std::vector<A> saved;
  for (std::uint64_t t = 0; t < si.numTimes; ++t)
    for (std::uint64_t c = 0; c < si.numChannels; ++c) {
      const T* in = src.typedData<T>(t) + c * W * H * D;
      std::fill(volume.begin(), volume.end(), A(0));
      for (std::uint64_t z = 0; z < D; ++z)
        for (std::uint64_t y = 0; y < H; ++y) {
          A* row = volume.data() + (z * RH + y) * RW;
          const T* s = in + (z * H + y) * W;
          for (std::uint64_t x = 0; x < W; ++x)
            row[x] = static_cast<A>(s[x]);
          runningSum(row, W, tw, 1, 1, saved);
        }
      for (std::uint64_t z = 0; z < D; ++z)
        runningSum(volume.data() + z * RH * RW, H, th, RW, RW, saved);
      runningSum(volume.data(), D, td, RH * RW, RH * RW, saved);
      T* o = out.typedData<T>(t) + c * RW * RH * RD;
      for (std::uint64_t i = 0; i < volume.size(); ++i)
        o[i] = storeBoxSum<T>(volume[i]);
    }
}

template <VoxelValue T>
void blockSumPartTyped(const Kelp& src, Kelp& out, std::uint64_t tw, std::uint64_t th, std::uint64_t td,
                       std::uint64_t x0, std::uint64_t y0, std::uint64_t z0)
{
  using A = BoxSum<T>;
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  const std::int64_t W = static_cast<std::int64_t>(si.width), H = static_cast<std::int64_t>(si.height),
                     D = static_cast<std::int64_t>(si.depth);
  for (std::uint64_t t = 0; t < si.numTimes; ++t)
    for (std::uint64_t c = 0; c < si.numChannels; ++c) {
      const T* in = src.typedData<T>(t) + c * si.width * si.height * si.depth;
      T* o = out.typedData<T>(t) + c * oi.width * oi.height * oi.depth;
      for (std::uint64_t k = 0; k < oi.depth; ++k) {
        const std::int64_t Z = static_cast<std::int64_t>(z0 + k);
        const std::int64_t za = std::max<std::int64_t>(0, Z - static_cast<std::int64_t>(td) + 1), zb = std::min(Z + 1, D);
        for (std::uint64_t j = 0; j < oi.height; ++j) {
          const std::int64_t Y = static_cast<std::int64_t>(y0 + j);
          const std::int64_t ya = std::max<std::int64_t>(0, Y - static_cast<std::int64_t>(th) + 1),
                             yb = std::min(Y + 1, H);
          // Sum of column x over the window's planes and rows (0 outside the image).
          auto column = [&](std::int64_t x) {
            A s = 0;
            if (x < 0 || x >= W) return s;
            for (std::int64_t z = za; z < zb; ++z)
              for (std::int64_t y = ya; y < yb; ++y)
                s += static_cast<A>(in[(z * H + y) * W + x]);
            return s;
          };
          A current = 0;
          A entering = 0, leaving = 0;
          for (std::uint64_t i = 0; i < oi.width; ++i) {
            const std::int64_t X = static_cast<std::int64_t>(x0 + i);
            if (i == 0) {
              const std::int64_t xa = std::max<std::int64_t>(0, X - static_cast<std::int64_t>(tw) + 1),
                                 xb = std::min(X + 1, W);
              for (std::int64_t z = za; z < zb; ++z)
                for (std::int64_t y = ya; y < yb; ++y)
                  for (std::int64_t x = xa; x < xb; ++x)
                    current += static_cast<A>(in[(z * H + y) * W + x]);
            } else {
              current += entering;
              current -= leaving;
            }
            o[(k * oi.height + j) * oi.width + i] = storeBoxSum<T>(current);
            entering = column(X + 1);
            leaving = column(X - static_cast<std::int64_t>(tw) + 1);
          }
        }
      }
    }
}

// Extent of the full result along one axis, extent + size - 1. Coordinates of the result are
// signed 64-bit, so a sum beyond that range (or beyond 64 bits) is refused rather than wrapped.
std::uint64_t fullExtent(std::uint64_t extent, std::uint64_t size, const char* op)
{
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(extent, size - 1, &sum) ||
      sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw ZException(fmt::format("template size {} too large for extent {} in {}", size, extent, op));
  return sum;
}

KelpInfo boxSumInfo(const KelpInfo& info, std::uint64_t width, std::uint64_t height, std::uint64_t depth)
{
  KelpInfo out = info;
  out.width = width;
  out.height = height;
  out.depth = depth;
  return out;
}

}  // namespace

Kelp Kelp::blockSum(std::uint64_t tw, std::uint64_t th, std::uint64_t td) const
{
  if (tw == 0 || th == 0 || td == 0)
    throw ZException(fmt::format("wrong template size input for blockSum: {}, {}, {})", tw, th, td));
  if (isEmpty()) return Kelp();
  checkVoxelType(m_info);
  checkBlocks("blockSum");
  const std::uint64_t width = fullExtent(m_info.width, tw, "blockSum");
  const std::uint64_t height = fullExtent(m_info.height, th, "blockSum");
  const std::uint64_t depth = fullExtent(m_info.depth, td, "blockSum");
  Kelp out(boxSumInfo(m_info, width, height, depth));
  dispatchVoxel(m_info, [&](auto tag) { blockSumTyped<typename decltype(tag)::type>(*this, out, tw, th, td); });
  return out;
}

Kelp Kelp::blockSumPart(std::uint64_t tw, std::uint64_t th, std::uint64_t td, std::uint64_t x0, std::uint64_t x1,
                        std::uint64_t y0, std::uint64_t y1, std::uint64_t z0, std::uint64_t z1) const
{
  if (tw == 0 || th == 0 || td == 0)
    throw ZException(fmt::format("wrong template size input for blockSumPart: {}, {}, {})", tw, th, td));
  const std::uint64_t width = fullExtent(m_info.width, tw, "blockSumPart");
  const std::uint64_t height = fullExtent(m_info.height, th, "blockSumPart");
  const std::uint64_t depth = fullExtent(m_info.depth, td, "blockSumPart");
  if (!(x0 < x1 && x1 <= width && y0 < y1 && y1 <= height && z0 < z1 && z1 <= depth))
    throw ZException(fmt::format("wrong region for blockSumPart: {}:{}, {}:{}, {}:{}", x0, x1, y0, y1, z0, z1));
  if (isEmpty()) return Kelp();
  checkVoxelType(m_info);
  checkBlocks("blockSumPart");
  Kelp out(boxSumInfo(m_info, x1 - x0, y1 - y0, z1 - z0));
  dispatchVoxel(m_info, [&](auto tag) {
    blockSumPartTyped<typename decltype(tag)::type>(*this, out, tw, th, td, x0, y0, z0);
  });
  return out;
}

Kelp& Kelp::reverseAll()
{
  if (isEmpty()) return *this;
  checkVoxelType(m_info);
  checkBlocks("reverseAll");
  std::reverse(m_buffers.begin(), m_buffers.end());
  const std::uint64_t n = m_info.timeVoxelNumber();
  dispatchVoxel(m_info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (std::uint64_t t = 0; t < m_info.numTimes; ++t) {
      T* p = typedData<T>(t);
      std::reverse(p, p + n);
    }
  });
  return *this;
}

}  // namespace vorn
