// Box sums.
#include "img/resample/kelpblocksum_p.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/core/zparallel.h"
#include "img/core/zsaturate.h"

namespace vorn {

namespace {

using detail::BoxSum;
using detail::storeBoxSum;

using u64 = std::uint64_t;

// Columns (or positions) per task of the passes that run along rows or planes.
constexpr u64 kColumnChunk = 1024;
constexpr u64 kPositionChunk = u64{1} << 15;

// The running sum of one sequence, read from `in` (n values, `inStride` apart) into `out` (n + b - 1
// values, `outStride` apart): each sum is the previous one plus the entering value minus the leaving
// one (a box of 1 copies).
template <class A, class V>
void runningSumInto(const V* in, u64 inStride, u64 n, u64 b, A* out, u64 outStride)
{
  if (b == 1) {
    for (u64 i = 0; i < n; ++i)
      out[i * outStride] = static_cast<A>(in[i * inStride]);
    return;
  }
  out[0] = static_cast<A>(in[0]);
  for (u64 i = 1; i < n + b - 1; ++i) {
    A v = out[(i - 1) * outStride];
    if (i < n)
      v += static_cast<A>(in[i * inStride]);
    if (i >= b)
      v -= static_cast<A>(in[(i - b) * inStride]);
    out[i * outStride] = v;
  }
}

// The running sum along one axis in place, of `count` sequences at base + k (k < count) whose
// element i lies at i * stride: the values v[k'] are stored at k' + b - 1 on entry, the sums s[i] at i
// on return (i < n + b - 1). Each place is read before it is written; the value leaving the box,
// whose place its predecessor's sum took, waits in `leaving` (the other scratch is `saved`).
template <class A>
void runningSumShifted(A* base, u64 count, u64 n, u64 b, u64 stride, A* leaving, A* saved)
{
  A* first = base + (b - 1) * stride;
  for (u64 k = 0; k < count; ++k) {
    leaving[k] = first[k];
    base[k] = first[k];
  }
  for (u64 i = 1; i < n + b - 1; ++i) {
    A* s = base + i * stride;
    const A* previous = s - stride;
    const A* entering = i < n ? base + (i + b - 1) * stride : nullptr;
    if (i >= b)
      std::copy(s, s + count, saved);
    for (u64 k = 0; k < count; ++k) {
      A v = previous[k];
      if (entering)
        v += entering[k];
      if (i >= b)
        v -= leaving[k];
      s[k] = v;
    }
    if (i >= b)
      std::copy(saved, saved + count, leaving);
  }
}

// Floating box sums in the voxel type, in the result's own memory: the x pass from the input into
// the rows (y + th - 1, z + td - 1), then the y and z passes in place, each with two scratch rows or
// two scratch planes split among the tasks. Every sum takes the additions and subtractions of
// runningSum in its order.
template <VoxelValue T>
void floatBoxSums(const T* in, T* out, u64 W, u64 H, u64 D, u64 tw, u64 th, u64 td)
{
  const u64 RW = W + tw - 1, RH = H + th - 1;
  const u64 plane = RW * RH;
  forEachChunk(D * H, rowsPerChunk(W * sizeof(T)), [&](u64 first, u64 last) {
    for (u64 r = first; r < last; ++r) {
      const u64 z = r / H, y = r % H;
      runningSumInto(in + r * W, 1, W, tw, out + ((z + td - 1) * RH + y + th - 1) * RW, 1);
    }
  });
  if (th > 1) {
    const u64 chunks = (RW + kColumnChunk - 1) / kColumnChunk;
    forEachChunk(D * chunks, 1, [&](u64 first, u64 last) {
      std::vector<T> leaving(kColumnChunk), saved(kColumnChunk);
      for (u64 item = first; item < last; ++item) {
        const u64 z = item / chunks + td - 1, x0 = (item % chunks) * kColumnChunk;
        runningSumShifted(out + z * plane + x0, std::min(kColumnChunk, RW - x0), H, th, RW, leaving.data(),
                          saved.data());
      }
    });
  }
  if (td > 1) {
    forEachChunk(plane, kPositionChunk, [&](u64 first, u64 last) {
      std::vector<T> leaving(last - first), saved(last - first);
      runningSumShifted(out + first, last - first, D, td, plane, leaving.data(), saved.data());
    });
  }
}

// Integer box sums, exact in A and clamped only when stored: the running z sum of the input planes
// (one plane of A), its x sums (one plane of A) and their running y sum along each column, stored
// row by row.
template <VoxelValue T, class A>
void integerBoxSums(const T* in, T* out, u64 W, u64 H, u64 D, u64 tw, u64 th, u64 td)
{
  const u64 RW = W + tw - 1, RH = H + th - 1, RD = D + td - 1;
  std::vector<A> zsum(W * H, A(0));
  std::vector<A> xsum(RW * H);
  const u64 chunks = (RW + kColumnChunk - 1) / kColumnChunk;
  for (u64 z = 0; z < RD; ++z) {
    forEachChunk(W * H, kPositionChunk, [&](u64 first, u64 last) {
      const T* entering = z < D ? in + z * W * H : nullptr;
      const T* leaving = z >= td ? in + (z - td) * W * H : nullptr;
      for (u64 i = first; i < last; ++i) {
        A v = zsum[i];
        if (entering)
          v += static_cast<A>(entering[i]);
        if (leaving)
          v -= static_cast<A>(leaving[i]);
        zsum[i] = v;
      }
    });
    forEachChunk(H, rowsPerChunk(W * sizeof(A)), [&](u64 first, u64 last) {
      for (u64 y = first; y < last; ++y)
        runningSumInto(zsum.data() + y * W, 1, W, tw, xsum.data() + y * RW, 1);
    });
    T* o = out + z * RW * RH;
    forEachChunk(chunks, 1, [&](u64 first, u64 last) {
      std::vector<A> running(kColumnChunk);
      for (u64 chunk = first; chunk < last; ++chunk) {
        const u64 x0 = chunk * kColumnChunk, n = std::min(kColumnChunk, RW - x0);
        for (u64 y = 0; y < RH; ++y) {
          const A* entering = y < H ? xsum.data() + y * RW + x0 : nullptr;
          const A* leaving = y >= th ? xsum.data() + (y - th) * RW + x0 : nullptr;
          T* row = o + y * RW + x0;
          for (u64 k = 0; k < n; ++k) {
            A v = y == 0 ? A(0) : running[k];
            if (entering)
              v += entering[k];
            if (leaving)
              v -= leaving[k];
            running[k] = v;
            row[k] = storeBoxSum<T>(v);
          }
        }
      }
    });
  }
}

template <VoxelValue T>
void blockSumTyped(const Kelp& src, Kelp& out, std::uint64_t tw, std::uint64_t th, std::uint64_t td)
{
  const KelpInfo& si = src.info();
  const KelpInfo& oi = out.info();
  const std::uint64_t W = si.width, H = si.height, D = si.depth;
  const u64 volume = W * H * D, outVolume = oi.width * oi.height * oi.depth;
  for (std::uint64_t t = 0; t < si.numTimes; ++t)
    for (std::uint64_t c = 0; c < si.numChannels; ++c) {
      const T* in = src.typedData<T>(t) + c * volume;
      T* o = out.typedData<T>(t) + c * outVolume;
      if constexpr (isFloatVoxel<T>) {
        floatBoxSums(in, o, W, H, D, tw, th, td);
      } else {
        const u64 magnitude =
          std::is_signed_v<T> ? u64(std::numeric_limits<T>::max()) + 1 : u64(std::numeric_limits<T>::max());
        const u64 bound = saturatingMultiply(saturatingMultiply(saturatingMultiply(magnitude, tw), th), td);
        if (bound <= static_cast<u64>(std::numeric_limits<std::int64_t>::max()))
          integerBoxSums<T, std::int64_t>(in, o, W, H, D, tw, th, td);
        else
          integerBoxSums<T, detail::Int128>(in, o, W, H, D, tw, th, td);
      }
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
        const std::int64_t za = std::max<std::int64_t>(0, Z - static_cast<std::int64_t>(td) + 1),
                           zb = std::min(Z + 1, D);
        for (std::uint64_t j = 0; j < oi.height; ++j) {
          const std::int64_t Y = static_cast<std::int64_t>(y0 + j);
          const std::int64_t ya = std::max<std::int64_t>(0, Y - static_cast<std::int64_t>(th) + 1),
                             yb = std::min(Y + 1, H);
          // Sum of column x over the window's planes and rows (0 outside the image).
          auto column = [&](std::int64_t x) {
            A s = 0;
            if (x < 0 || x >= W)
              return s;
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
  if (isEmpty())
    return Kelp();
  checkVoxelType(m_info);
  checkBlocks("blockSum");
  const std::uint64_t width = fullExtent(m_info.width, tw, "blockSum");
  const std::uint64_t height = fullExtent(m_info.height, th, "blockSum");
  const std::uint64_t depth = fullExtent(m_info.depth, td, "blockSum");
  // Every voxel is written by the passes.
  Kelp out = Kelp::forOverwrite(boxSumInfo(m_info, width, height, depth));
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
  if (isEmpty())
    return Kelp();
  checkVoxelType(m_info);
  checkBlocks("blockSumPart");
  Kelp out(boxSumInfo(m_info, x1 - x0, y1 - y0, z1 - z0));
  dispatchVoxel(m_info,
                [&](auto tag) { blockSumPartTyped<typename decltype(tag)::type>(*this, out, tw, th, td, x0, y0, z0); });
  return out;
}

}  // namespace vorn
