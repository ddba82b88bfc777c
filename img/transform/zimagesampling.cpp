/*
 * Gives the sampling kernels their public, callable form. Each function forwards to a kernel or
 * builds a short-lived sampler, and the macro at the end instantiates the templates for the listed
 * voxel types.
 */
#include "img/transform/zimagesampling.h"

#include "img/transform/zimagesampling_p.h"

namespace vorn {

bool pointInsideImage2D(std::size_t width, std::size_t height, double x, double y)
{
  // The upper bound is the extent, not the last index: with width 4, x = 3.5 is inside although
  // its right-hand Linear tap, 4, is not.
  return detail::coordinateInside(x, width) && detail::coordinateInside(y, height);
}

bool pointInsideImage3D(std::size_t width, std::size_t height, std::size_t depth, double x, double y, double z)
{
  return detail::coordinateInside(x, width) && detail::coordinateInside(y, height) &&
         detail::coordinateInside(z, depth);
}

template <VoxelValue T>
T pixelWithBoundary2D(const T* data, std::size_t width, std::size_t height, std::int64_t x, std::int64_t y,
                      BoundaryMode mode, T fill)
{
  return detail::pixelWithBoundaryKernel(data, width, height, x, y, mode, fill);
}

template <VoxelValue T>
T voxelWithBoundary3D(const T* data, std::size_t width, std::size_t height, std::size_t depth, std::int64_t x,
                      std::int64_t y, std::int64_t z, BoundaryMode mode, T fill)
{
  return detail::voxelWithBoundaryKernel(data, width, height, depth, x, y, z, mode, fill);
}

template <VoxelValue T>
double interpolate2D(const SamplingParameters& params, const T* data, std::size_t width, std::size_t height, double x,
                     double y)
{
  // The sampler is built anew for each point, converting the fill value and choosing the
  // interpolant every time. With 10 and 20 in columns 1 and 2, Linear at (1.25, 0) gives 0.75 * 10
  // + 0.25 * 20 = 12.5.
  return detail::PlaneSampler<T>(params, data, width, height).sample(params.interpolant, x, y);
}

template <VoxelValue T>
double interpolate3D(const SamplingParameters& params, const T* data, std::size_t width, std::size_t height,
                     std::size_t depth, double x, double y, double z)
{
  return detail::VolumeSampler<T>(params, data, width, height, depth).sample(params.interpolant, x, y, z);
}

// These signatures must match the extern template declarations in the header, which rely on the
// instantiations made here. Format and Bytes go unused but belong to the argument list the type
// macro passes.
#define VORN_SAMPLING_INSTANCE_(T, Format, Bytes)                                                                      \
  template T pixelWithBoundary2D<T>(const T*, std::size_t, std::size_t, std::int64_t, std::int64_t, BoundaryMode, T);  \
  template T voxelWithBoundary3D<T>(const T*, std::size_t, std::size_t, std::size_t, std::int64_t, std::int64_t,       \
                                    std::int64_t, BoundaryMode, T);                                                    \
  template double interpolate2D<T>(const SamplingParameters&, const T*, std::size_t, std::size_t, double, double);     \
  template double interpolate3D<T>(const SamplingParameters&, const T*, std::size_t, std::size_t, std::size_t, double, \
                                   double, double);
VORN_FOR_EACH_VOXEL_TYPE(VORN_SAMPLING_INSTANCE_)
#undef VORN_SAMPLING_INSTANCE_

}  // namespace vorn
