// Single-voxel access and fill of Kelp: the slow path that tests every call.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "img/core/kelp.h"
#include "img/core/zparallel.h"
#include "img/core/zexception.h"
#include "img/core/zsaturate.h"

namespace vorn {
namespace {

// Unsigned coordinates need only the upper bound, and an image with a zero extent contains no
// coordinate at all.
bool isInside(const KelpInfo& i, std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t c, std::uint64_t t)
{
  return x < i.width && y < i.height && z < i.depth && c < i.numChannels && t < i.numTimes;
}

// Negative coordinates are rejected before the casts, so the unsigned overload sees only values
// that convert unchanged.
bool isInside(const KelpInfo& i, const ZVoxelCoordinate& p)
{
  return p.x >= 0 && p.y >= 0 && p.z >= 0 && p.c >= 0 && p.t >= 0 &&
         isInside(i, static_cast<std::uint64_t>(p.x), static_cast<std::uint64_t>(p.y), static_cast<std::uint64_t>(p.z),
                  static_cast<std::uint64_t>(p.c), static_cast<std::uint64_t>(p.t));
}

// x varies fastest, then y, z and c; time is left out because each time point has its own block.
// With width 10, height 5 and depth 2, voxel (3, 2, 1) of channel 1 is at 3 + 10 * (2 + 5 * (1 + 2
// * 1)) = 173.
std::uint64_t voxelIndex(const KelpInfo& i, std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t c)
{
  return x + i.width * (y + i.height * (z + i.depth * c));
}

// The voxel index of p in the block of p.t, after the tests of a single-voxel access in their
// order: emptiness (emptyText), then the coordinate ("{op}: Invalid coordinate ...").
std::uint64_t checkedVoxelIndex(const Kelp& img, const ZVoxelCoordinate& p, const char* emptyText, const char* op)
{
  const KelpInfo& i = img.info();
  if (img.isEmpty())
    throw ZException(fmt::format("{} <{}>", emptyText, i));
  if (!isInside(i, p))
    throw ZException(fmt::format("{}: Invalid coordinate {} of img <{}>", op, p, i));
  return voxelIndex(i, static_cast<std::uint64_t>(p.x), static_cast<std::uint64_t>(p.y),
                    static_cast<std::uint64_t>(p.z), static_cast<std::uint64_t>(p.c));
}

// Compares the representation, not the value: -0.0 equals 0.0 but has its sign bit set, so fill
// must not write it as zero bytes.
template <class T>
bool allBitsZero(const T& v)
{
  return std::bit_cast<std::array<unsigned char, sizeof(T)>>(v) == std::array<unsigned char, sizeof(T)>{};
}

}  // namespace

// The result is a double for every voxel type, so 64-bit integers beyond 2^53 in magnitude may be
// rounded.
double Kelp::value(const ZVoxelCoordinate& p) const
{
  const std::uint64_t index = checkedVoxelIndex(*this, p, "Can not get voxel value of empty img", "value");
  checkBlocks("value");
  const auto t = static_cast<std::uint64_t>(p.t);
  return dispatchVoxel(m_info, [&](auto tag) {
    using V = typename decltype(tag)::type;
    return static_cast<double>(typedData<V>(t)[index]);
  });
}

// Emptiness is tested before the coordinate, as in checkedVoxelIndex, so an empty image is
// reported as empty rather than as a bad coordinate.
template <VoxelValue T>
T Kelp::value(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t c, std::uint64_t t) const
{
  if (isEmpty())
    throw ZException(fmt::format("Can not get voxel value of empty img <{}>", m_info));
  if (!isInside(m_info, x, y, z, c, t))
    throw ZException(fmt::format("value: Invalid coordinate ({},{},{},{},{}) of img <{}>", x, y, z, c, t, m_info));
  checkBlocks("value");
  const std::uint64_t index = voxelIndex(m_info, x, y, z, c);
  return dispatchVoxel(m_info, [&](auto tag) {
    using V = typename decltype(tag)::type;
    return truncatingCast<T>(typedData<V>(t)[index]);
  });
}

template <VoxelValue T>
void Kelp::setValue(const ZVoxelCoordinate& p, T v)
{
  const std::uint64_t index = checkedVoxelIndex(*this, p, "Can not set voxel value to empty img", "setValue");
  checkBlocks("setValue");
  const auto t = static_cast<std::uint64_t>(p.t);
  // The stored type is known only at run time, so v is converted to it by saturateCast inside the
  // dispatch.
  dispatchVoxel(m_info, [&](auto tag) {
    using V = typename decltype(tag)::type;
    typedData<V>(t)[index] = saturateCast<V>(v);
  });
}

// The dispatch runs before the test for emptiness, so an unsupported voxel type throws even when
// there is nothing to fill; an empty image of a supported type is returned unchanged.
template <VoxelValue T>
Kelp& Kelp::fill(T v)
{
  dispatchVoxel(m_info, [&](auto tag) {
    using V = typename decltype(tag)::type;
    if (m_buffers.empty() || m_info.isEmpty())
      return;
    checkBlocks("fill");
    const V converted = saturateCast<V>(v);
    const std::uint64_t n = m_info.timeVoxelNumber();
    // memset repeats a single byte, so it serves one-byte types and values whose bytes are all 0.
    // A 16-bit 1 has the bytes 1 and 0 and takes std::fill.
    const bool byteFill = sizeof(V) == 1 || allBitsZero(converted);
    const unsigned char byte = std::bit_cast<std::array<unsigned char, sizeof(V)>>(converted)[0];
    // first and last are voxel indices within the block of time point t, hence the scaling by
    // sizeof(V) for memset.
    forEachTimeChunk<V>(m_buffers.size(), n, [&](std::uint64_t t, std::uint64_t first, std::uint64_t last) {
      V* p = reinterpret_cast<V*>(m_buffers[t].get());
      if (byteFill)
        std::memset(p + first, byte, (last - first) * sizeof(V));
      else
        std::fill(p + first, p + last, converted);
    });
  });
  return *this;
}

// The template bodies are defined in this source file, so they are instantiated here for each
// voxel type to let other files link to them.
#define VORN_KELP_VOXEL_INSTANCES_(T, Format, Bytes)                                                                   \
  template T Kelp::value<T>(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) const;          \
  template void Kelp::setValue<T>(const ZVoxelCoordinate&, T);                                                         \
  template Kelp& Kelp::fill<T>(T);
VORN_FOR_EACH_VOXEL_TYPE(VORN_KELP_VOXEL_INSTANCES_)
#undef VORN_KELP_VOXEL_INSTANCES_

}  // namespace vorn
