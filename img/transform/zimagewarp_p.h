// The block tasks of the warps: each fills a range of output rows (2-D) or planes (3-D), mapping
// every output voxel through the transform and sampling the input there. A matrix transform (or a
// composite holding just one) is applied through its coefficients instead of a virtual call per
// voxel; both paths run the same expressions, so they give the same bits.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>
#include <type_traits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "img/core/zsaturate.h"
#include "img/transform/zimagematrix_p.h"
#include "img/transform/zimagesampling_p.h"
#include "img/transform/zimagetransform.h"
#include "img/transform/zimagewarp_simd_p.h"
#include "img/transform/ztransformsimd.h"

namespace vorn {

namespace detail {

// A sample stored into the output voxel type: integers saturated, float clamped to its largest
// finite value (NaN stays NaN), double unchanged.
template <class T>
inline T warpStore(double v) noexcept
{
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    constexpr double kMax = FLT_MAX;
    return v >= kMax ? FLT_MAX : v <= -kMax ? -FLT_MAX : static_cast<float>(v);
  } else {
    return saturateCast<T>(v);
  }
}

// The coefficients of a matrix transform whose map is the matrix product, or nothing.
std::optional<Affine2DCoefficients> affineOf2D(const ZImageTransform& transform);
std::optional<Affine3DCoefficients> affineOf3D(const ZImageTransform& transform);

// Calls f(std::integral_constant<Interpolant, I>) for the three sampled interpolants, and
// f(std::nullopt) for any other value (sampled through the run-time switch).
template <class F>
void dispatchInterpolant(Interpolant interpolant, F&& f)
{
  switch (interpolant) {
    case Interpolant::Nearest: f(std::integral_constant<Interpolant, Interpolant::Nearest>{}); return;
    case Interpolant::Linear: f(std::integral_constant<Interpolant, Interpolant::Linear>{}); return;
    case Interpolant::Cubic: f(std::integral_constant<Interpolant, Interpolant::Cubic>{}); return;
    default: f(std::nullopt); return;
  }
}

// Index of T in the tables of the vector warp kernels, or -1 for a type without a vector path.
template <class T>
constexpr int warpElementKind()
{
  using std::is_same_v;
  if constexpr (is_same_v<T, std::uint8_t>) return 0;
  else if constexpr (is_same_v<T, std::uint16_t>) return 1;
  else if constexpr (is_same_v<T, std::uint32_t>) return 2;
  else if constexpr (is_same_v<T, float>) return 3;
  else if constexpr (is_same_v<T, double>) return 4;
  else if constexpr (is_same_v<T, std::int8_t>) return 5;
  else if constexpr (is_same_v<T, std::int16_t>) return 6;
  else if constexpr (is_same_v<T, std::int32_t>) return 7;
  else return -1;
}

// The vector row kernel for T and interpolant I on the path in use (fn null when there is none),
// with the store of its type and the kernel's group size. Index arithmetic of the kernels is exact
// for images of fewer than 2^52 voxels.
template <class Kernel>
struct VectorRow
{
  Kernel fn = nullptr;
  simd::StoreRowFn store = nullptr;
  int lanes = 0;
};

template <class T, class Kernel, class Interp>
VectorRow<Kernel> vectorRowKernel(Interp, double voxels,
                                  Kernel const (simd::WarpKernels::*linear)[simd::kWarpElementKinds],
                                  Kernel const (simd::WarpKernels::*cubic)[simd::kWarpElementKinds])
{
  constexpr int kind = warpElementKind<T>();
  if constexpr (kind < 0 || std::is_same_v<Interp, std::nullopt_t>) {
    return {};
  } else if constexpr (Interp::value == Interpolant::Nearest) {
    return {};
  } else {
    const simd::WarpKernels* kernels = warpKernels();
    if (!kernels || !(voxels < 4503599627370496.0))
      return {};
    return {Interp::value == Interpolant::Linear ? (kernels->*linear)[kind] : (kernels->*cubic)[kind],
            kernels->storeRow[kind], kernels->lanes};
  }
}

// Output tiles of the vector path: a task's rows are walked tile by tile, so that the input a tile
// reads stays in the caches and its pages in the translation buffers, also under a rotation.
inline constexpr std::int64_t kWarpTileWidth = 128;
inline constexpr std::int64_t kWarpTileHeight = 32;

// Runs the span of a row through a vector kernel into values, then the groups it left through the
// scalar sampler, then stores the span into the output row.
template <class TOut, class Kernel, class Job, class Scalar>
void vectorSpan(const VectorRow<Kernel>& kernel, const Job& job, double* values, std::int64_t* skipped, TOut* row,
                Scalar&& scalar)
{
  double* v = values;
  if constexpr (std::is_same_v<TOut, double>)
    v = row;
  const std::size_t n = kernel.fn(job, v, skipped);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t end = std::min<std::int64_t>(skipped[i] + kernel.lanes, job.end);
    for (std::int64_t x = skipped[i]; x < end; ++x)
      v[x] = scalar(x);
  }
  if constexpr (!std::is_same_v<TOut, double>)
    kernel.store(v + job.first, job.end - job.first, row + job.first);
}

}  // namespace detail

// Block task of the 2-D warp: fills output rows r.begin() .. r.end() - 1.
template <class TIn, class TOut>
struct AffineTransform2DForOneBlock
{
  const TIn* in;
  std::size_t width;
  std::size_t height;
  const ZImageTransform* transform;
  const SamplingParameters* params;
  TOut* out;
  std::int64_t outXStart;
  std::int64_t outXEnd;
  std::int64_t outYStart;
  // The transform's coefficients when it is a matrix transform, else null.
  const detail::Affine2DCoefficients* affine = nullptr;

  void operator()(const tbb::blocked_range<std::int64_t>& r) const
  {
    const detail::PlaneSampler<TIn> sampler(*params, in, width, height);
    const std::int64_t rowLength = outXEnd - outXStart;
    detail::dispatchInterpolant(params->interpolant, [&](auto interpolant) {
      const auto sample = [&](double x, double y) {
        if constexpr (std::is_same_v<decltype(interpolant), std::nullopt_t>)
          return sampler.sample(params->interpolant, x, y);
        else
          return sampler.template sample<decltype(interpolant)::value>(x, y);
      };
      const auto kernel = affine ? detail::vectorRowKernel<TIn, simd::WarpRow2DFn>(
                                     interpolant, static_cast<double>(width) * static_cast<double>(height),
                                     &simd::WarpKernels::linear2D, &simd::WarpKernels::cubic2D)
                                 : detail::VectorRow<simd::WarpRow2DFn>{};
      if (kernel.fn) {
        // The window always starts at the output origin (outXStart = outYStart = 0).
        const detail::Affine2DCoefficients m = *affine;
        std::vector<double> values(static_cast<std::size_t>(rowLength));
        std::vector<std::int64_t> skipped(static_cast<std::size_t>(detail::kWarpTileWidth / kernel.lanes + 1));
        simd::WarpRow2D job{in,   width, height, {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12}, 0.0, 0, 0,
                            static_cast<int>(sampler.mode), static_cast<double>(sampler.fill), sampler.fillOutside};
        for (std::int64_t y0 = r.begin(); y0 < r.end(); y0 += detail::kWarpTileHeight) {
          const std::int64_t y1 = std::min(r.end(), y0 + detail::kWarpTileHeight);
          for (std::int64_t x0 = 0; x0 < rowLength; x0 += detail::kWarpTileWidth) {
            job.first = x0;
            job.end = std::min(rowLength, x0 + detail::kWarpTileWidth);
            for (std::int64_t y = y0; y < y1; ++y) {
              job.y = static_cast<double>(y);
              detail::vectorSpan(kernel, job, values.data(), skipped.data(), out + rowLength * y, [&](std::int64_t x) {
                double sx, sy;
                m.apply(static_cast<double>(x), job.y, sx, sy);
                return sample(sx, sy);
              });
            }
          }
        }
        return;
      }
      for (std::int64_t y = r.begin(); y < r.end(); ++y) {
        TOut* row = out + rowLength * (y - outYStart) - outXStart;
        const auto py = static_cast<double>(y);
        if (affine) {
          const detail::Affine2DCoefficients m = *affine;
          for (std::int64_t x = outXStart; x < outXEnd; ++x) {
            double sx, sy;
            m.apply(static_cast<double>(x), py, sx, sy);
            row[x] = detail::warpStore<TOut>(sample(sx, sy));
          }
        } else {
          for (std::int64_t x = outXStart; x < outXEnd; ++x) {
            double p[3] = {static_cast<double>(x), py, 0.0};
            transform->transformCoordinates(p);
            row[x] = detail::warpStore<TOut>(sample(p[0], p[1]));
          }
        }
      }
    });
  }
};

// Block task of the 3-D warp: fills output planes r.begin() .. r.end() - 1.
template <class TIn, class TOut>
struct AffineTransform3DForOneBlock
{
  const TIn* in;
  std::size_t width;
  std::size_t height;
  std::size_t depth;
  const ZImageTransform* transform;
  const SamplingParameters* params;
  TOut* out;
  std::int64_t outXStart;
  std::int64_t outXEnd;
  std::int64_t outYStart;
  std::int64_t outYEnd;
  std::int64_t outZStart;
  const detail::Affine3DCoefficients* affine = nullptr;

  void operator()(const tbb::blocked_range<std::int64_t>& r) const
  {
    const detail::VolumeSampler<TIn> sampler(*params, in, width, height, depth);
    const std::int64_t rowLength = outXEnd - outXStart;
    const std::int64_t planeRows = outYEnd - outYStart;
    detail::dispatchInterpolant(params->interpolant, [&](auto interpolant) {
      const auto sample = [&](double x, double y, double z) {
        if constexpr (std::is_same_v<decltype(interpolant), std::nullopt_t>)
          return sampler.sample(params->interpolant, x, y, z);
        else
          return sampler.template sample<decltype(interpolant)::value>(x, y, z);
      };
      const auto kernel =
        affine ? detail::vectorRowKernel<TIn, simd::WarpRow3DFn>(
                   interpolant, static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(depth),
                   &simd::WarpKernels::linear3D, &simd::WarpKernels::cubic3D)
               : detail::VectorRow<simd::WarpRow3DFn>{};
      if (kernel.fn) {
        const detail::Affine3DCoefficients m = *affine;
        std::vector<double> values(static_cast<std::size_t>(rowLength));
        std::vector<std::int64_t> skipped(static_cast<std::size_t>(detail::kWarpTileWidth / kernel.lanes + 1));
        simd::WarpRow3D job{in, width, height, depth,
                            {m.m00, m.m01, m.m02, m.m03, m.m10, m.m11, m.m12, m.m13, m.m20, m.m21, m.m22, m.m23},
                            0.0,
                            0.0,
                            0,
                            0,
                            static_cast<int>(sampler.mode),
                            static_cast<double>(sampler.fill),
                            sampler.fillOutside};
        for (std::int64_t z = r.begin(); z < r.end(); ++z) {
          job.z = static_cast<double>(z);
          for (std::int64_t y0 = 0; y0 < outYEnd; y0 += detail::kWarpTileHeight) {
            const std::int64_t y1 = std::min(outYEnd, y0 + detail::kWarpTileHeight);
            for (std::int64_t x0 = 0; x0 < rowLength; x0 += detail::kWarpTileWidth) {
              job.first = x0;
              job.end = std::min(rowLength, x0 + detail::kWarpTileWidth);
              for (std::int64_t y = y0; y < y1; ++y) {
                job.y = static_cast<double>(y);
                detail::vectorSpan(kernel, job, values.data(), skipped.data(), out + rowLength * (y + planeRows * z),
                                   [&](std::int64_t x) {
                                     double sx, sy, sz;
                                     m.apply(static_cast<double>(x), job.y, job.z, sx, sy, sz);
                                     return sample(sx, sy, sz);
                                   });
              }
            }
          }
        }
        return;
      }
      for (std::int64_t z = r.begin(); z < r.end(); ++z) {
        const auto pz = static_cast<double>(z);
        for (std::int64_t y = outYStart; y < outYEnd; ++y) {
          TOut* row = out + rowLength * ((y - outYStart) + planeRows * (z - outZStart)) - outXStart;
          const auto py = static_cast<double>(y);
          if (affine) {
            const detail::Affine3DCoefficients m = *affine;
            for (std::int64_t x = outXStart; x < outXEnd; ++x) {
              double sx, sy, sz;
              m.apply(static_cast<double>(x), py, pz, sx, sy, sz);
              row[x] = detail::warpStore<TOut>(sample(sx, sy, sz));
            }
          } else {
            for (std::int64_t x = outXStart; x < outXEnd; ++x) {
              double p[3] = {static_cast<double>(x), py, pz};
              transform->transformCoordinates(p);
              row[x] = detail::warpStore<TOut>(sample(p[0], p[1], p[2]));
            }
          }
        }
      }
    });
  }
};

}  // namespace vorn
