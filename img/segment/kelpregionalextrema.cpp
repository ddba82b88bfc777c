// Regional maxima in two passes per channel volume. A raster scan clears the voxels holding m and
// the voxels with a strictly greater neighbour (seeds); the others are candidates. Clearing spreads
// from every seed to its marked neighbours that are not greater; lower neighbours are seeds
// themselves, so what a seed clears is everything joined to it by pairs of equal (or, for Float,
// unordered: NaN on either side) values through voxels other than m. That relation is symmetric,
// so the second pass resolves each candidate's plateau: all of it is cleared when it holds a seed
// and kept otherwise, which gives the mask of clearing from every seed in any order.
#include "img/segment/kelpregionalextrema.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/segment/kelpneighborhood.h"

namespace vorn {

namespace {

// Equal, or unordered (NaN on either side): the pairs along which a clearing spreads. A lower
// neighbour is left out: it has a greater neighbour, so the scan makes it a seed of its own.
template <class T>
bool spreads(T a, T b)
{
  if constexpr (isFloatVoxel<T>)
    return !(a < b) && !(a > b);
  else
    return a == b;
}

// One channel volume of one time point, with the neighbourhood as linear and as axis offsets.
template <class T>
struct Volume
{
  std::int64_t w = 0;
  std::int64_t h = 0;
  std::int64_t d = 0;
  std::int64_t zReach = 0;
  int size = 0;
  std::int64_t linear[26]{};
  std::int64_t dx[26]{};
  std::int64_t dy[26]{};
  std::int64_t dz[26]{};
  // Bit positions of y and z in a packed plateau entry (x occupies the lowest bits).
  int yShift = 0;
  int zShift = 0;
  T m{};

  bool interior(std::int64_t x, std::int64_t y, std::int64_t z) const
  {
    return x >= 1 && x + 1 < w && y >= 1 && y + 1 < h && z >= zReach && z + zReach < d;
  }
  bool inside(int j, std::int64_t x, std::int64_t y, std::int64_t z) const
  {
    const std::int64_t nx = x + dx[j];
    const std::int64_t ny = y + dy[j];
    const std::int64_t nz = z + dz[j];
    return nx >= 0 && nx < w && ny >= 0 && ny < h && nz >= 0 && nz < d;
  }
  std::uint64_t pack(std::int64_t x, std::int64_t y, std::int64_t z) const
  {
    return static_cast<std::uint64_t>(x) | static_cast<std::uint64_t>(y) << yShift |
           static_cast<std::uint64_t>(z) << zShift;
  }
};

// A greater neighbour among the offsets from `first` on (the list's order is nearest first).
template <class T>
bool hasGreaterNeighbor(const Volume<T>& vol, const T* src, std::int64_t i, std::int64_t x, std::int64_t y,
                        std::int64_t z, int first)
{
  const T v = src[i];
  if (vol.interior(x, y, z)) {
    for (int j = first; j < vol.size; ++j)
      if (src[i + vol.linear[j]] > v)
        return true;
    return false;
  }
  for (int j = first; j < vol.size; ++j)
    if (vol.inside(j, x, y, z) && src[i + vol.linear[j]] > v)
      return true;
  return false;
}

// Mask states between the scan and the plateau pass.
constexpr std::uint8_t kCleared = 0;    // holds m, or has a greater neighbour (a seed)
constexpr std::uint8_t kMaximum = 1;    // final
constexpr std::uint8_t kCandidate = 2;  // no greater neighbour; its plateau is not resolved yet
constexpr std::uint8_t kVisited = 3;    // reached by the plateau pass under way

// Scan of one row (y, z) starting at linear index i: m voxels and voxels with a greater neighbour
// are cleared, the others become candidates. The neighbours along x are tested for the whole row
// first (a loop the compiler vectorises), the others only for the voxels still left.
template <class T>
void scanRow(const Volume<T>& vol, const T* __restrict src, std::uint8_t* __restrict dst, std::int64_t i,
             std::int64_t y, std::int64_t z)
{
  const T* s = src + i;
  std::uint8_t* d = dst + i;
  const std::int64_t w = vol.w;
  const T m = vol.m;
  d[0] = s[0] == m || (w > 1 && s[1] > s[0]) ? kCleared : kCandidate;
  if (w > 1)
    d[w - 1] = s[w - 1] == m || s[w - 2] > s[w - 1] ? kCleared : kCandidate;
  // Bitwise ors, not short-circuits: branch-free, so vectorised.
  for (std::int64_t x = 1; x + 1 < w; ++x) {
    const bool cleared = (s[x] == m) | (s[x - 1] > s[x]) | (s[x + 1] > s[x]);
    d[x] = cleared ? kCleared : kCandidate;
  }
  // The two nearest offsets are the x neighbours.
  for (std::int64_t x = 0; x < w; ++x)
    if (d[x] == kCandidate && hasGreaterNeighbor(vol, src, i + x, x, y, z, 2))
      d[x] = kCleared;
}

// Resolves the plateau of candidate (x, y, z): the voxels joined to it by spreading pairs, m voxels
// left out. It is a maximum unless it holds a seed. A maximum is walked whole and every voxel of it
// marked; the walk of a plateau that holds a seed stops at the first cleared voxel it meets (a seed,
// or a voxel of this plateau cleared before) and clears what it walked: the plateau's other
// candidates meet those voxels in their own walks. So the noise plateaus of a large image, which
// join most of it and hold seeds, are not walked whole (nor kept in the list) for every value.
template <class T>
void resolvePlateau(const Volume<T>& vol, const T* __restrict src, std::uint8_t* __restrict dst, std::int64_t x,
                    std::int64_t y, std::int64_t z, std::vector<std::uint64_t>& plateau)
{
  const std::uint64_t xMask = (std::uint64_t(1) << vol.yShift) - 1;
  const std::uint64_t yMask = (std::uint64_t(1) << (vol.zShift - vol.yShift)) - 1;
  const auto indexOf = [&](std::uint64_t key) {
    const auto px = static_cast<std::int64_t>(key & xMask);
    const auto py = static_cast<std::int64_t>((key >> vol.yShift) & yMask);
    const auto pz = static_cast<std::int64_t>(key >> vol.zShift);
    return (pz * vol.h + py) * vol.w + px;
  };
  plateau.clear();
  plateau.push_back(vol.pack(x, y, z));
  dst[(z * vol.h + y) * vol.w + x] = kVisited;
  bool hasSeed = false;
  for (std::size_t k = 0; k < plateau.size() && !hasSeed; ++k) {
    const std::uint64_t key = plateau[k];
    const auto qx = static_cast<std::int64_t>(key & xMask);
    const auto qy = static_cast<std::int64_t>((key >> vol.yShift) & yMask);
    const auto qz = static_cast<std::int64_t>(key >> vol.zShift);
    const std::int64_t q = (qz * vol.h + qy) * vol.w + qx;
    const T value = src[q];
    const bool interior = vol.interior(qx, qy, qz);
    for (int j = 0; j < vol.size; ++j) {
      if (!interior && !vol.inside(j, qx, qy, qz))
        continue;
      const std::int64_t p = q + vol.linear[j];
      if (dst[p] == kVisited || src[p] == vol.m || !spreads(src[p], value))
        continue;
      if (dst[p] == kCleared) {
        hasSeed = true;
        break;
      }
      dst[p] = kVisited;
      plateau.push_back(vol.pack(qx + vol.dx[j], qy + vol.dy[j], qz + vol.dz[j]));
    }
  }
  const std::uint8_t mark = hasSeed ? kCleared : kMaximum;
  for (const std::uint64_t key : plateau)
    dst[indexOf(key)] = mark;
}

template <class T, class Algorithm>
void maximaKernel(Algorithm& algo, const Kelp& img, Kelp& result, std::uint64_t conn)
{
  const KelpInfo& info = img.info();
  KelpNeighborhood nb;
  makeNeighborhood(nb, conn);
  Volume<T> vol;
  vol.w = static_cast<std::int64_t>(info.width);
  vol.h = static_cast<std::int64_t>(info.height);
  vol.d = static_cast<std::int64_t>(info.depth);
  vol.zReach = nb.reach[4];
  vol.size = static_cast<int>(nb.size());
  // The x neighbours first (scanRow relies on it), then nearest in memory first: a greater neighbour
  // is as likely anywhere, and the scan stops at the first one it finds.
  std::vector<ZVoxelCoordinate> offsets = nb.offsets;
  const auto key = [&](const ZVoxelCoordinate& o) {
    return std::make_pair(o.y != 0 || o.z != 0, std::abs((o.z * vol.h + o.y) * vol.w + o.x));
  };
  std::stable_sort(offsets.begin(), offsets.end(),
                   [&](const ZVoxelCoordinate& a, const ZVoxelCoordinate& b) { return key(a) < key(b); });
  for (int j = 0; j < vol.size; ++j) {
    const ZVoxelCoordinate& o = offsets[static_cast<std::size_t>(j)];
    vol.linear[j] = (o.z * vol.h + o.y) * vol.w + o.x;
    vol.dx[j] = o.x;
    vol.dy[j] = o.y;
    vol.dz[j] = o.z;
  }
  const int xBits = std::bit_width(info.width - 1);
  const int yBits = std::bit_width(info.height - 1);
  const int zBits = std::bit_width(info.depth - 1);
  // Holds for every image that fits in memory.
  VORN_CHECK(xBits + yBits + zBits < 64, "extents too large for packed voxel positions");
  vol.yShift = xBits;
  vol.zShift = xBits + yBits;
  vol.m = static_cast<T>(info.minVoxelValue<std::int64_t>());

  const std::uint64_t voxelsPerChannel = info.width * info.height * info.depth;
  const double voxelsPerTime = static_cast<double>(info.timeVoxelNumber());
  std::vector<std::uint64_t> plateau;
  for (std::uint64_t t = 0; t < info.numTimes; ++t) {
    for (std::uint64_t c = 0; c < info.numChannels; ++c) {
      const T* __restrict src = img.typedData<T>(t) + c * voxelsPerChannel;
      std::uint8_t* __restrict dst = result.typedData<std::uint8_t>(t) + c * voxelsPerChannel;
      std::uint64_t scanned = c * voxelsPerChannel;
      std::int64_t i = 0;
      for (std::int64_t z = 0; z < vol.d; ++z) {
        for (std::int64_t y = 0; y < vol.h; ++y, i += vol.w) {
          // Every voxel's fraction is offered, a row at a time.
          if constexpr (Algorithm::hasProgress)
            for (std::int64_t x = 0; x < vol.w; ++x, ++scanned)
              algo.offerProgress(static_cast<double>(scanned) / voxelsPerTime);
          scanRow(vol, src, dst, i, y, z);
        }
      }
      i = 0;
      for (std::int64_t z = 0; z < vol.d; ++z)
        for (std::int64_t y = 0; y < vol.h; ++y)
          for (std::int64_t x = 0; x < vol.w; ++x, ++i)
            if (dst[i] == kCandidate)
              resolvePlateau(vol, src, dst, x, y, z, plateau);
    }
  }
}

}  // namespace

template <bool withProgress>
Kelp KelpRegionalExtrema<withProgress>::regionalMaxima(const Kelp& img, std::uint64_t conn)
{
  conn = resolveConnectivity(conn, img);
  if (img.isEmpty())
    return Kelp();
  KelpInfo info = img.info();
  info.bytesPerVoxel = 1;
  info.voxelFormat = VoxelFormat::Unsigned;
  // The view checks that the blocks hold what the info describes.
  const Kelp source = img.view(-1, -1);
  return dispatchVoxel(img.info(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    Kelp result(info);
    maximaKernel<T>(*this, source, result, conn);
    if constexpr (withProgress)
      this->setProgress(1.0);
    return result;
  });
}

template class KelpRegionalExtrema<false>;
template class KelpRegionalExtrema<true>;

}  // namespace vorn
