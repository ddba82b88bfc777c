// The overlap box of a paste, its row walker and the converting row kernels of paste and paste
// with maximum. Kernels for a destination type are instantiated in kelppastepairs*.cpp, split by
// the destination's voxel size so the 100 pairs compile in parallel.
#pragma once

#include <cstdint>
#include <type_traits>

#include "img/arith/zsaturateoperation.h"
#include "img/core/kelp.h"
#include "img/core/zparallel.h"
#include "img/core/zsaturate.h"

namespace vorn::detail {

// One dimension of the overlap: first destination index, first source index, count (>= 1).
struct PasteAxis
{
  std::uint64_t dst = 0;
  std::uint64_t src = 0;
  std::uint64_t count = 0;
};

struct PasteBox
{
  PasteAxis x, y, z, c, t;
};

// The overlap of a source placed at `offset` in the destination; false when a dimension (tested
// x, y, z, c, t) has none.
bool pasteBox(const KelpInfo& dst, const KelpInfo& src, const ZVoxelCoordinate& offset, PasteBox& box);

enum class PasteOp
{
  Copy,
  Max
};

// Calls row(dstRow, srcRow) for every x-run of the box, both pointing at the run's first voxel.
// Rows go to oneTBB in chunks of a fixed number of rows (rowsPerChunk of the destination run
// bytes), so large pastes use all cores and small ones stay on the calling thread. Both images'
// blocks must match their infos.
template <class Row>
void forEachPasteRow(Kelp& dst, const Kelp& src, const PasteBox& b, Row&& row)
{
  const KelpInfo& di = dst.info();
  const KelpInfo& si = src.info();
  const std::uint64_t rows = b.t.count * b.c.count * b.z.count * b.y.count;
  auto runRows = [&](std::uint64_t first, std::uint64_t last) {
    // Row r = ((t * nc + c) * nz + z) * ny + y of the box.
    std::uint64_t r = first;
    std::uint64_t y = r % b.y.count;
    r /= b.y.count;
    std::uint64_t z = r % b.z.count;
    r /= b.z.count;
    std::uint64_t c = r % b.c.count;
    std::uint64_t t = r / b.c.count;
    for (std::uint64_t i = first; i < last; ++i) {
      const std::uint64_t dRow =
        (((b.c.dst + c) * di.depth + b.z.dst + z) * di.height + b.y.dst + y) * di.width + b.x.dst;
      const std::uint64_t sRow =
        (((b.c.src + c) * si.depth + b.z.src + z) * si.height + b.y.src + y) * si.width + b.x.src;
      row(dst.data(b.t.dst + t) + dRow * di.bytesPerVoxel, src.data(b.t.src + t) + sRow * si.bytesPerVoxel);
      if (++y == b.y.count) {
        y = 0;
        if (++z == b.z.count) {
          z = 0;
          if (++c == b.c.count) {
            c = 0;
            ++t;
          }
        }
      }
    }
  };
  forEachChunk(rows, rowsPerChunk(b.x.count * di.bytesPerVoxel), runRows);
}

// The maximum of paste with maximum: d stays when strictly greater than v, else takes v; a NaN v
// leaves d (so NaN yields to a number on either side).
template <VoxelValue T>
inline void storeMax(T& d, T v)
{
  if constexpr (isFloatVoxel<T>) {
    if (!(d > v) && v == v)
      d = v;
  } else {
    if (!(d > v))
      d = v;
  }
}

template <VoxelValue D, VoxelValue S, PasteOp Op>
void pasteRun(D* __restrict d, const S* __restrict s, std::uint64_t n)
{
  // Equal types need no conversion: the maximum takes the vector row kernel where there is one.
  if constexpr (Op == PasteOp::Max && std::is_same_v<D, S> && hasRowKernels<D>) {
    pasteMaxRow(d, s, n);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const D v = saturateCast<D>(s[i]);
    if constexpr (Op == PasteOp::Copy)
      d[i] = v;
    else
      storeMax(d[i], v);
  }
}

// Converting paste (or paste with maximum) into a destination of type D; the source's type is
// dispatched here. Throws "Unsupported image type ..." for the source before writing anything.
template <VoxelValue D>
void pasteInto(Kelp& dst, const Kelp& src, const PasteBox& box, PasteOp op)
{
  dispatchVoxel(src.info(), [&](auto tag) {
    using S = typename decltype(tag)::type;
    const std::uint64_t n = box.x.count;
    auto apply = [&](auto kernel) {
      forEachPasteRow(dst, src, box, [&](std::uint8_t* d, const std::uint8_t* s) {
        kernel(reinterpret_cast<D*>(d), reinterpret_cast<const S*>(s), n);
      });
    };
    if (op == PasteOp::Copy)
      apply(pasteRun<D, S, PasteOp::Copy>);
    else
      apply(pasteRun<D, S, PasteOp::Max>);
  });
}

#define VORN_PASTE_EXTERN_(T, Format, Bytes)                                                                           \
  extern template void pasteInto<T>(Kelp&, const Kelp&, const PasteBox&, PasteOp);
VORN_FOR_EACH_VOXEL_TYPE(VORN_PASTE_EXTERN_)
#undef VORN_PASTE_EXTERN_

}  // namespace vorn::detail

// The explicit instantiation of the paste into destinations of type T; the build writes one unit
// per voxel size that instantiates its types (img/combine/CMakeLists.txt).
#define VORN_PASTE_INSTANCE_(T)                                                                                        \
  template void vorn::detail::pasteInto<T>(vorn::Kelp&, const vorn::Kelp&, const vorn::detail::PasteBox&,              \
                                           vorn::detail::PasteOp);
