// Separable resampling shared by the plane and the volume resize: the axis tables and the row
// kernels of the resize engine. Internal to the library (the tests' reference uses them too).
//
// An output voxel is the nested sum over z taps, y taps and x taps (x innermost) of the source
// voxels times their weights, accumulated in double from +0.0 in tap order. The x sum of one output
// column depends only on the source row, and the y sum of one output row only on the source plane,
// so each is computed once into a double buffer and reused by every output voxel that needs it: the
// same products and additions in the same order as the direct nested sum, hence the same bits, at a
// fraction of the cost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "img/core/kelpenums.h"
#include "img/core/zparallel.h"
#include "img/resample/zimage2dutils.h"
#include "img/core/zsaturate.h"

namespace vorn::detail {

struct AxisTable
{
  std::vector<double> weights;
  std::vector<std::int64_t> indices;
  std::uint64_t window = 0;
  bool identity = false;
  // False when the axis only picks one source sample per output sample (identity, or a window
  // of 1 while no axis is an identity): its weight, 1, is not multiplied.
  bool weighted = true;

  std::int64_t first(std::uint64_t o) const { return indices[o * window]; }
};

inline AxisTable makeAxisTable(std::uint64_t in, std::uint64_t out, Interpolant interpolant, bool antialiasing,
                               bool antialiasingForNearest)
{
  AxisTable t;
  resampleWeights(in, out, interpolant, interpolant == Interpolant::Nearest ? antialiasingForNearest : antialiasing,
                  t.weights, t.indices, t.window, t.identity);
  return t;
}

// With an identity axis present every other axis is weighted over its window; without one, the
// axes with a window of 1 pick their sample.
inline void markWeightedAxes(std::initializer_list<AxisTable*> axes)
{
  bool anyIdentity = false;
  for (const AxisTable* a : axes)
    anyIdentity = anyIdentity || a->identity;
  for (AxisTable* a : axes)
    a->weighted = anyIdentity ? !a->identity : a->window != 1;
}

// The extents of one resize call.
struct ResizeGeometry
{
  std::uint64_t srcWidth = 0, srcHeight = 0, srcDepth = 0;
  std::uint64_t desWidth = 0, desHeight = 0, desDepth = 0;
};

// One dense source volume and the dense output volume it is resized into; with `copy`, a second
// output volume that gets the same voxels, each band copied while it is in cache.
template <VoxelValue T>
struct ResizeVolume
{
  const T* src = nullptr;
  T* des = nullptr;
  T* copy = nullptr;
};

// The resize engine: every volume of `volumes` resized by one parallel loop over bands of output
// rows of every output plane (with a weighted z axis, over chunks of output planes), the tables built
// once. planeWise resizes the planes of each volume on their own (depth unchanged, x and y tables
// marked as a plane resize marks them); otherwise each volume is resized as a whole. Scratch per
// thread: four interleaved source rows, a ring of x-resampled rows and, with a weighted z axis, the
// y sums of a band of rows of the source planes one output plane reads.
template <VoxelValue T>
void resizeVolumes(const ResizeVolume<T>* volumes, std::uint64_t count, const ResizeGeometry& geometry,
                   Interpolant interpolant, bool antialiasing, bool antialiasingForNearest, bool planeWise,
                   bool parallel);

// The resize of resizeVolumes one band of output rows at a time, from the band of source rows
// those rows read: the same tables, so the rows get the same bits as in a whole call, however the
// rows are split. Used by reads that hold only a band of the source at a time.
template <VoxelValue T>
class ResizeRows
{
public:
  ResizeRows(const ResizeGeometry& geometry, Interpolant interpolant, bool antialiasing, bool antialiasingForNearest,
             bool planeWise);
  ~ResizeRows();
  ResizeRows(const ResizeRows&) = delete;
  ResizeRows& operator=(const ResizeRows&) = delete;

  // The source rows [first, last) that output rows [r0, r1) read (r0 < r1 <= desHeight).
  std::pair<std::uint64_t, std::uint64_t> sourceRows(std::uint64_t r0, std::uint64_t r1) const;
  // Output rows [r0, r1) of every output plane of the volumes (each des a whole output volume),
  // from sources holding only the rows [srcRow0, srcRow0 + srcRows) of each source plane, densely
  // (planes of srcRows x srcWidth voxels); they must hold sourceRows(r0, r1). One call at a time:
  // the calls share their tables and per-thread scratch.
  void run(const ResizeVolume<T>* volumes, std::uint64_t count, std::uint64_t r0, std::uint64_t r1,
           std::uint64_t srcRow0, std::uint64_t srcRows, bool parallel);

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

#define VORN_RESIZE_VOLUMES_EXTERN_(T, Format, Bytes)                                                                  \
  extern template void resizeVolumes<T>(const ResizeVolume<T>*, std::uint64_t, const ResizeGeometry&, Interpolant,     \
                                        bool, bool, bool, bool);
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE_VOLUMES_EXTERN_)
#undef VORN_RESIZE_VOLUMES_EXTERN_
#define VORN_RESIZE_ROWS_EXTERN_(T, Format, Bytes) extern template class ResizeRows<T>;
VORN_FOR_EACH_VOXEL_TYPE(VORN_RESIZE_ROWS_EXTERN_)
#undef VORN_RESIZE_ROWS_EXTERN_

template <VoxelValue T>
void storeRow(const double* values, std::uint64_t n, T* des)
{
  for (std::uint64_t j = 0; j < n; ++j)
    des[j] = storeSum<T>(values[j]);
}

// Output row i of voxels picked on both axes, copied without conversion.
template <VoxelValue T>
void copyPickedRow(const T* src, std::uint64_t srcWidth, const AxisTable& x, const AxisTable& y, T* des,
                   std::uint64_t desWidth, std::uint64_t i)
{
  const T* s = src + static_cast<std::uint64_t>(y.first(i)) * srcWidth;
  T* d = des + i * desWidth;
  for (std::uint64_t j = 0; j < desWidth; ++j)
    d[j] = s[x.first(j)];
}

}  // namespace vorn::detail
