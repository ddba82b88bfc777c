// The block task of the warps, one template over the dimension: each fills a range of output rows
// (2-D) or planes (3-D), mapping every output voxel through the transform and sampling the input
// there. A matrix transform (or a
// composite holding just one) is applied through its coefficients instead of a virtual call per
// voxel; both paths run the same expressions, so they give the same bits.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "img/core/zcancellation.h"
#include "img/core/zsaturate.h"
#include "img/transform/zimagecompositetransform.h"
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

// The coefficients of a transform whose map is the product with Matrix's matrix, or nothing.
// Matrix transforms apply their matrix (transformCoordinates is final there); a composite of one
// member applies that member.
template <class Matrix>
auto affineOf(const ZImageTransform& transform) -> std::optional<decltype(std::declval<const Matrix&>().coefficients())>
{
  if (const auto* m = dynamic_cast<const Matrix*>(&transform))
    return m->coefficients();
  if (const auto* c = dynamic_cast<const ZImageCompositeTransform*>(&transform); c && c->transforms().size() == 1)
    return affineOf<Matrix>(*c->transforms().front());
  return std::nullopt;
}

// Runs a block task over [0, end), in parallel when asked, stopping with the caller's call.
template <class Task>
void runWarpBlocks(const Task& task, std::int64_t end, bool parallel)
{
  throwIfCancelled();
  if (parallel && end > 0)
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, end, 1), carryCancellation(task), tbb::auto_partitioner());
  else
    task(tbb::blocked_range<std::int64_t>(0, std::max<std::int64_t>(end, 0)));
}

// Calls f(std::integral_constant<Interpolant, I>) for the three sampled interpolants, and
// f(std::nullopt) for any other value (sampled through the run-time switch).
template <class F>
void dispatchInterpolant(Interpolant interpolant, F&& f)
{
  switch (interpolant) {
    case Interpolant::Nearest:
      f(std::integral_constant<Interpolant, Interpolant::Nearest>{});
      return;
    case Interpolant::Linear:
      f(std::integral_constant<Interpolant, Interpolant::Linear>{});
      return;
    case Interpolant::Cubic:
      f(std::integral_constant<Interpolant, Interpolant::Cubic>{});
      return;
    default:
      f(std::nullopt);
      return;
  }
}

// Index of T in the tables of the vector warp kernels, or -1 for a type without a vector path.
template <class T>
constexpr int warpElementKind()
{
  using std::is_same_v;
  if constexpr (is_same_v<T, std::uint8_t>)
    return 0;
  else if constexpr (is_same_v<T, std::uint16_t>)
    return 1;
  else if constexpr (is_same_v<T, std::uint32_t>)
    return 2;
  else if constexpr (is_same_v<T, float>)
    return 3;
  else if constexpr (is_same_v<T, double>)
    return 4;
  else if constexpr (is_same_v<T, std::int8_t>)
    return 5;
  else if constexpr (is_same_v<T, std::int16_t>)
    return 6;
  else if constexpr (is_same_v<T, std::int32_t>)
    return 7;
  else
    return -1;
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

namespace detail {

// What the 2-D and 3-D warps differ in: sampler, coefficients and row kernels.
template <int Dim>
struct WarpDimension;

template <>
struct WarpDimension<2>
{
  template <class T>
  using Sampler = PlaneSampler<T>;
  using Coefficients = Affine2DCoefficients;
  using Row = simd::WarpRow2D;
  using RowFn = simd::WarpRow2DFn;
  static constexpr auto linear = &simd::WarpKernels::linear2D;
  static constexpr auto cubic = &simd::WarpKernels::cubic2D;
};

template <>
struct WarpDimension<3>
{
  template <class T>
  using Sampler = VolumeSampler<T>;
  using Coefficients = Affine3DCoefficients;
  using Row = simd::WarpRow3D;
  using RowFn = simd::WarpRow3DFn;
  static constexpr auto linear = &simd::WarpKernels::linear3D;
  static constexpr auto cubic = &simd::WarpKernels::cubic3D;
};

}  // namespace detail

// Block task of the warps. 2-D (depth 1; outYEnd, outZStart unused): fills output rows
// r.begin() .. r.end() - 1. 3-D: fills output planes r.begin() .. r.end() - 1.
template <int Dim, class TIn, class TOut>
struct AffineWarpForOneBlock
{
  static_assert(Dim == 2 || Dim == 3);
  static constexpr bool kVolume = Dim == 3;
  using Traits = detail::WarpDimension<Dim>;
  using Coefficients = typename Traits::Coefficients;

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
  // The transform's coefficients when it is a matrix transform, else null.
  const Coefficients* affine = nullptr;

  void operator()(const tbb::blocked_range<std::int64_t>& r) const
  {
    const typename Traits::template Sampler<TIn> sampler = [&] {
      if constexpr (kVolume)
        return detail::VolumeSampler<TIn>(*params, in, width, height, depth);
      else
        return detail::PlaneSampler<TIn>(*params, in, width, height);
    }();
    const std::int64_t rowLength = outXEnd - outXStart;
    const std::int64_t planeRows = kVolume ? outYEnd - outYStart : 0;
    // The planes and rows the task fills: 3-D the planes of r, each whole; 2-D rows r of one plane.
    const std::int64_t zBegin = kVolume ? r.begin() : 0;
    const std::int64_t zEnd = kVolume ? r.end() : 1;
    const std::int64_t yBegin = kVolume ? outYStart : r.begin();
    const std::int64_t yEnd = kVolume ? outYEnd : r.end();
    detail::dispatchInterpolant(params->interpolant, [&](auto interpolant) {
      // z is not read in 2-D.
      const auto sample = [&](double x, double y, [[maybe_unused]] double z) {
        if constexpr (std::is_same_v<decltype(interpolant), std::nullopt_t>) {
          if constexpr (kVolume)
            return sampler.sample(params->interpolant, x, y, z);
          else
            return sampler.sample(params->interpolant, x, y);
        } else {
          if constexpr (kVolume)
            return sampler.template sample<decltype(interpolant)::value>(x, y, z);
          else
            return sampler.template sample<decltype(interpolant)::value>(x, y);
        }
      };
      const auto apply = [](const Coefficients& m, double x, double y, double z, double& sx, double& sy, double& sz) {
        if constexpr (kVolume) {
          m.apply(x, y, z, sx, sy, sz);
        } else {
          m.apply(x, y, sx, sy);
          sz = z;
        }
      };
      double voxels = static_cast<double>(width) * static_cast<double>(height);
      if constexpr (kVolume)
        voxels = voxels * static_cast<double>(depth);
      const auto kernel = affine ? detail::vectorRowKernel<TIn, typename Traits::RowFn>(interpolant, voxels,
                                                                                        Traits::linear, Traits::cubic)
                                 : detail::VectorRow<typename Traits::RowFn>{};
      if (kernel.fn) {
        // The window always starts at the output origin (outXStart = outYStart = outZStart = 0).
        const Coefficients m = *affine;
        std::vector<double> values(static_cast<std::size_t>(rowLength));
        std::vector<std::int64_t> skipped(static_cast<std::size_t>(detail::kWarpTileWidth / kernel.lanes + 1));
        typename Traits::Row job{};
        job.data = in;
        job.width = width;
        job.height = height;
        if constexpr (kVolume) {
          job.depth = depth;
          const double coefficients[12] = {m.m00, m.m01, m.m02, m.m03, m.m10, m.m11,
                                           m.m12, m.m13, m.m20, m.m21, m.m22, m.m23};
          std::copy(std::begin(coefficients), std::end(coefficients), job.m);
        } else {
          const double coefficients[6] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12};
          std::copy(std::begin(coefficients), std::end(coefficients), job.m);
        }
        job.mode = static_cast<int>(sampler.mode);
        job.fill = static_cast<double>(sampler.fill);
        job.fillOutside = sampler.fillOutside;
        for (std::int64_t z = zBegin; z < zEnd; ++z) {
          double pz = 0.0;
          if constexpr (kVolume) {
            job.z = static_cast<double>(z);
            pz = job.z;
          }
          for (std::int64_t y0 = yBegin; y0 < yEnd; y0 += detail::kWarpTileHeight) {
            const std::int64_t y1 = std::min(yEnd, y0 + detail::kWarpTileHeight);
            for (std::int64_t x0 = 0; x0 < rowLength; x0 += detail::kWarpTileWidth) {
              job.first = x0;
              job.end = std::min(rowLength, x0 + detail::kWarpTileWidth);
              for (std::int64_t y = y0; y < y1; ++y) {
                job.y = static_cast<double>(y);
                detail::vectorSpan(kernel, job, values.data(), skipped.data(), out + rowLength * (y + planeRows * z),
                                   [&](std::int64_t x) {
                                     double sx, sy, sz;
                                     apply(m, static_cast<double>(x), job.y, pz, sx, sy, sz);
                                     return sample(sx, sy, sz);
                                   });
              }
            }
          }
        }
        return;
      }
      for (std::int64_t z = zBegin; z < zEnd; ++z) {
        const auto pz = static_cast<double>(z);
        for (std::int64_t y = yBegin; y < yEnd; ++y) {
          TOut* row = out + rowLength * ((y - outYStart) + planeRows * (z - outZStart)) - outXStart;
          const auto py = static_cast<double>(y);
          if (affine) {
            const Coefficients m = *affine;
            for (std::int64_t x = outXStart; x < outXEnd; ++x) {
              double sx, sy, sz;
              apply(m, static_cast<double>(x), py, pz, sx, sy, sz);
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
