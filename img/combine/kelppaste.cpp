// Paste and paste with maximum: placement, warnings and the byte-copy path of equal types.
#include "img/combine/kelppaste_p.h"

#include <algorithm>
#include <cstring>

#include <glog/logging.h>

namespace vorn {
namespace detail {

// Clips each axis to the destination. With extents 10 and 6, offset -2 gives dst 0, src 2, count
// 4, and offset 7 gives dst 7, src 0, count 3. On false the box may be partly filled and must not
// be used.
bool pasteBox(const KelpInfo& dst, const KelpInfo& src, const ZVoxelCoordinate& offset, PasteBox& box)
{
  // Extents and offsets meet in 128 bits, so no sum of the two overflows.
  auto axis = [](std::uint64_t d, std::uint64_t s, std::int64_t o, PasteAxis& a) {
    const Int128 first = std::max<Int128>(o, 0);
    const Int128 last = std::min<Int128>(static_cast<Int128>(d), static_cast<Int128>(o) + static_cast<Int128>(s));
    // Covers a source lying wholly before or wholly past the destination, as well as a zero
    // extent.
    if (last <= first)
      return false;
    a.dst = static_cast<std::uint64_t>(first);
    a.src = static_cast<std::uint64_t>(first - o);
    a.count = static_cast<std::uint64_t>(last - first);
    return true;
  };
  return axis(dst.width, src.width, offset.x, box.x) && axis(dst.height, src.height, offset.y, box.y) &&
         axis(dst.depth, src.depth, offset.z, box.z) && axis(dst.numChannels, src.numChannels, offset.c, box.c) &&
         axis(dst.numTimes, src.numTimes, offset.t, box.t);
}

}  // namespace detail

// Writes in place: size and voxel type stay those of this image, and source parts outside it are
// dropped. Source and destination rows must not overlap in memory, since they are copied with
// memcpy or through restrict pointers.
Kelp& Kelp::paste(const Kelp& source, const ZVoxelCoordinate& offset)
{
  if (isEmpty()) {
    LOG(WARNING) << "Trying to paste to empty img, abort";
    return *this;
  }
  if (source.isEmpty()) {
    LOG(WARNING) << "Trying to paste from empty img, abort";
    return *this;
  }
  detail::PasteBox box;
  if (!detail::pasteBox(m_info, source.m_info, offset, box)) {
    LOG(WARNING) << "Trying to paste img with no overlap region, abort";
    return *this;
  }
  checkBlocks("paste");
  source.checkBlocks("paste");
  if (m_info.voxelFormat == source.m_info.voxelFormat && m_info.bytesPerVoxel == source.m_info.bytesPerVoxel) {
    // Bytes as they are, NaN payloads and negative zeros included; the type is never examined.
    const std::uint64_t runBytes = box.x.count * m_info.bytesPerVoxel;
    detail::forEachPasteRow(*this, source, box,
                            [runBytes](std::uint8_t* d, const std::uint8_t* s) { std::memcpy(d, s, runBytes); });
    return *this;
  }
  // This picks the destination type; pasteInto then picks the source type and converts each voxel.
  dispatchVoxel(m_info, [&](auto tag) {
    detail::pasteInto<typename decltype(tag)::type>(*this, source, box, detail::PasteOp::Copy);
  });
  return *this;
}

// Has no byte-copy path because voxels must be compared, even between equal types. With differing
// types, the source value is converted to the destination type before the comparison.
Kelp& Kelp::pasteMax(const Kelp& source, const ZVoxelCoordinate& offset)
{
  if (isEmpty() || source.isEmpty()) {
    LOG(WARNING) << "Trying to paste empty img, abort";
    return *this;
  }
  detail::PasteBox box;
  if (!detail::pasteBox(m_info, source.m_info, offset, box)) {
    LOG(WARNING) << "Trying to paste img with no overlap region, abort";
    return *this;
  }
  checkBlocks("pasteMax");
  source.checkBlocks("pasteMax");
  dispatchVoxel(m_info, [&](auto tag) {
    detail::pasteInto<typename decltype(tag)::type>(*this, source, box, detail::PasteOp::Max);
  });
  return *this;
}

}  // namespace vorn
