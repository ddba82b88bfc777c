// The vector row kernels of the warps through a matrix transform, one table per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
// The kernel body's compile-time helpers (numeric limits, type traits, index sequences).
#include <limits>
#include <type_traits>
#include <utility>

namespace vorn::simd {

// A span of an output row of a 2-D warp: points x = first .. end - 1 of row y mapped by the first
// two rows m of the forward matrix into the plane `data` (width x height voxels).
struct WarpRow2D
{
  const void* data;
  std::uint64_t width, height;
  double m[6];
  double y;
  std::int64_t first, end;
  // The boundary mode by value, the fill value converted to the voxel type, and whether points
  // outside take the fill value (outsideToFill with Clamp).
  int mode;
  double fill;
  bool fillOutside;
};

// A span of an output row of a 3-D warp (row y of plane z), m the first three rows of the matrix.
struct WarpRow3D
{
  const void* data;
  std::uint64_t width, height, depth;
  double m[12];
  double y, z;
  std::int64_t first, end;
  int mode;
  double fill;
  bool fillOutside;
};

// Samples the span's points into values[x], in groups of `lanes` points, with the scalar sampler's
// arithmetic, for the groups whose taps all lie inside the image and, under Clamp and Constant, for
// the groups near the edges too; every other group (and the last
// (end - first) % lanes points) is left to the caller: the first x of each is written to
// `skipped`, and their number is returned. skipped must hold (end - first) / lanes + 1 entries.
using WarpRow2DFn = std::size_t (*)(const WarpRow2D& row, double* values, std::int64_t* skipped);
using WarpRow3DFn = std::size_t (*)(const WarpRow3D& row, double* values, std::int64_t* skipped);

// The voxel types with a vector path, by index: uint8, uint16, uint32, float, double, int8, int16,
// int32 (the 64-bit integers have none).
inline constexpr int kWarpElementKinds = 8;

// Stores n sampled values into output voxels of the table's type (passed as void*), as the warps
// store every sample.
using StoreRowFn = void (*)(const double* values, std::int64_t n, void* out);

struct WarpKernels
{
  int lanes;
  WarpRow2DFn linear2D[kWarpElementKinds];
  WarpRow2DFn cubic2D[kWarpElementKinds];
  WarpRow3DFn linear3D[kWarpElementKinds];
  WarpRow3DFn cubic3D[kWarpElementKinds];
  // Null for double, whose values need no conversion.
  StoreRowFn storeRow[kWarpElementKinds];
};

namespace avx2 {
extern const WarpKernels warpKernels;
}
namespace avx512 {
extern const WarpKernels warpKernels;
}

}  // namespace vorn::simd
