// Sampling of a plane or a volume of any voxel type at real coordinates: the Nearest, Linear and
// Cubic interpolants, the boundary modes for taps outside the image, and the settings record that
// every image transform carries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "img/core/kelpenums.h"
#include "img/core/voxeltype.h"

namespace vorn {

// How an image is sampled when it is warped through a transform. Buffers are dense, x fastest;
// the centre of voxel (i, j, k) is the integer point (i, j, k).
struct SamplingParameters
{
  // Nearest, Linear and Cubic (Keys, a = -0.5) are sampled; any other value samples as 0.
  Interpolant interpolant = Interpolant::Cubic;
  // With boundaryMode Clamp only: a point outside the image samples as fillValue itself.
  bool outsideToFill = false;
  // How taps outside the image are read: Constant gives the fill value, the others map the index
  // inside per axis (see img/core/zboundarymode.h).
  BoundaryMode boundaryMode = BoundaryMode::Constant;
  // Constant taps read it converted to the voxel type: integers truncated toward zero and then
  // clamped to the type's range (NaN gives 0), float rounded to nearest, double unchanged.
  double fillValue = 0.0;
};

// True when 0 <= x < width and 0 <= y < height (compared as doubles; NaN is never inside).
bool pointInsideImage2D(std::size_t width, std::size_t height, double x, double y);
bool pointInsideImage3D(std::size_t width, std::size_t height, std::size_t depth, double x, double y, double z);

// Voxel (x, y) of the plane; outside it, Constant returns `fill` and the other modes read the
// voxel their index maps give. Never reads outside the buffer.
template <VoxelValue T>
T pixelWithBoundary2D(const T* data, std::size_t width, std::size_t height, std::int64_t x, std::int64_t y,
                      BoundaryMode mode, T fill);
template <VoxelValue T>
T voxelWithBoundary3D(const T* data, std::size_t width, std::size_t height, std::size_t depth, std::int64_t x,
                      std::int64_t y, std::int64_t z, BoundaryMode mode, T fill);

// The sample of the plane (width x height, both at least 1) at (x, y), in double: 1 tap for
// Nearest (coordinates rounded half away from zero, NaN giving index 0), 4 for Linear, 16 for
// Cubic, each read through pixelWithBoundary2D and summed in a fixed order. A Linear or Cubic
// point with a coordinate that is not finite samples as the converted fill value. Integer
// results are not clamped (a Cubic sample may overshoot). No allocation, no failure.
template <VoxelValue T>
double interpolate2D(const SamplingParameters& params, const T* data, std::size_t width, std::size_t height, double x,
                     double y);
// The volume twin: 1, 8 or 64 taps.
template <VoxelValue T>
double interpolate3D(const SamplingParameters& params, const T* data, std::size_t width, std::size_t height,
                     std::size_t depth, double x, double y, double z);

#define VORN_SAMPLING_EXTERN_(T, Format, Bytes)                                                                        \
  extern template T pixelWithBoundary2D<T>(const T*, std::size_t, std::size_t, std::int64_t, std::int64_t,             \
                                           BoundaryMode, T);                                                           \
  extern template T voxelWithBoundary3D<T>(const T*, std::size_t, std::size_t, std::size_t, std::int64_t,              \
                                           std::int64_t, std::int64_t, BoundaryMode, T);                               \
  extern template double interpolate2D<T>(const SamplingParameters&, const T*, std::size_t, std::size_t, double,       \
                                          double);                                                                     \
  extern template double interpolate3D<T>(const SamplingParameters&, const T*, std::size_t, std::size_t, std::size_t,  \
                                          double, double, double);
VORN_FOR_EACH_VOXEL_TYPE(VORN_SAMPLING_EXTERN_)
#undef VORN_SAMPLING_EXTERN_

}  // namespace vorn
