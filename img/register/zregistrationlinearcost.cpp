#include "img/register/zregistrationlinearcost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "img/core/zparallel.h"
#include "img/transform/zimagematrix2dtransform.h"

namespace vorn {

namespace {

constexpr std::size_t kMaxParameters = 7;
// Voxels per block of the sums at most: whole rows, so the blocks depend on the extents alone.
constexpr std::uint64_t kBlockVoxels = std::uint64_t(1) << 15;

// Rows of the forward matrix (x' = m[0] x + m[1] y + m[2], y' = m[3] x + m[4] y + m[5]) and their
// derivatives by each parameter.
struct Geometry
{
  std::array<double, 6> m{};
  std::array<std::array<double, 6>, kMaxParameters> d{};
  std::size_t n = 0;
};

std::array<double, 6> rowsOf(const ZImageMatrix2DTransform& t)
{
  const Eigen::Matrix3d& a = t.matrix();
  return {a(0, 0), a(0, 1), a(0, 2), a(1, 0), a(1, 1), a(1, 2)};
}

Geometry geometryAt(ZImageMatrix2DTransform& t, const double* p, const double* steps, bool derivatives)
{
  Geometry g;
  g.n = t.numParameters();
  if (derivatives) {
    std::vector<double> q(p, p + g.n);
    for (std::size_t i = 0; i < g.n; ++i) {
      const double h = steps[i];
      q[i] = p[i] + h;
      t.setParameters(q.data());
      const std::array<double, 6> plus = rowsOf(t);
      q[i] = p[i] - h;
      t.setParameters(q.data());
      const std::array<double, 6> minus = rowsOf(t);
      q[i] = p[i];
      for (int k = 0; k < 6; ++k)
        g.d[i][k] = (plus[k] - minus[k]) / (2.0 * h);
    }
  }
  t.setParameters(p);
  g.m = rowsOf(t);
  return g;
}

// Sums over one block of rows: the count of voxels taken and the metric's sums (kinds 0 to 2: s the
// terms, g their derivatives; kind 3, first pass: a and b the fixed and moving sums; second pass: a,
// b, c the squared and cross deviations, g and h the fixed and moving deviations times the
// sample's derivatives).
struct Sums
{
  double count = 0.0;
  double s = 0.0, a = 0.0, b = 0.0, c = 0.0;
  std::array<double, kMaxParameters> g{}, h{};

  friend Sums operator+(const Sums& x, const Sums& y)
  {
    Sums r;
    r.count = x.count + y.count;
    r.s = x.s + y.s;
    r.a = x.a + y.a;
    r.b = x.b + y.b;
    r.c = x.c + y.c;
    for (std::size_t i = 0; i < kMaxParameters; ++i) {
      r.g[i] = x.g[i] + y.g[i];
      r.h[i] = x.h[i] + y.h[i];
    }
    return r;
  }
};

// The clamped bilinear sample of the plane at (x, y), in the order of the library's Linear taps,
// and its gradient; false for a coordinate that is NaN. Coordinates are clamped to [-1, extent]
// first (the taps of points beyond clamp alike), so the floor is an integer conversion.
__attribute__((always_inline)) inline bool sample(const double* v, std::int64_t w, std::int64_t h, double x, double y,
                                                  double& value, double& dx, double& dy)
{
  if (x != x || y != y)
    return false;
  const double right = static_cast<double>(w), bottom = static_cast<double>(h);
  x = x < -1.0 ? -1.0 : (x > right ? right : x);
  y = y < -1.0 ? -1.0 : (y > bottom ? bottom : y);
  std::int64_t ix = static_cast<std::int64_t>(x), iy = static_cast<std::int64_t>(y);
  ix -= static_cast<double>(ix) > x;
  iy -= static_cast<double>(iy) > y;
  const double tx = x - static_cast<double>(ix), ty = y - static_cast<double>(iy);
  double v00, v01, v10, v11;
  if (ix >= 0 && iy >= 0 && ix + 1 < w && iy + 1 < h) [[likely]] {
    const double* p = v + iy * w + ix;
    v00 = p[0];
    v10 = p[1];
    v01 = p[w];
    v11 = p[w + 1];
  } else {
    const std::int64_t x0 = std::clamp<std::int64_t>(ix, 0, w - 1), x1 = std::clamp<std::int64_t>(ix + 1, 0, w - 1);
    const std::int64_t y0 = std::clamp<std::int64_t>(iy, 0, h - 1), y1 = std::clamp<std::int64_t>(iy + 1, 0, h - 1);
    v00 = v[y0 * w + x0];
    v01 = v[y1 * w + x0];
    v10 = v[y0 * w + x1];
    v11 = v[y1 * w + x1];
  }
  const double gx = 1.0 - tx, gy = 1.0 - ty;
  double r = 0.0;
  r += v00 * (gx * gy);
  r += v01 * (gx * ty);
  r += v10 * (tx * gy);
  r += v11 * (tx * ty);
  value = r;
  dx = gy * (v10 - v00) + ty * (v11 - v01);
  dy = gx * (v01 - v00) + tx * (v11 - v10);
  return true;
}

struct Pass
{
  const double* fixed;
  const double* moving;
  const double* missing;
  std::uint64_t width, height;
  std::int64_t movingWidth, movingHeight;
  Geometry geometry;
  ZImageMetricType type;
  bool gradient;
  // Kind 3, second pass: the means of the first.
  bool centred = false;
  double fixedMean = 0.0, movingMean = 0.0;

  // Calls take(f, m, dm, N) for every voxel taken in rows [y0, y1), dm the sample's derivatives by
  // the first N parameters (N = 0 without gradient; an integral constant, so loops over it unroll).
  template <std::size_t N, class Take>
  void forEachVoxelOf(std::uint64_t y0, std::uint64_t y1, Take take) const
  {
    const Geometry& g = geometry;
    std::array<double, kMaxParameters> dm{};
    std::array<double, kMaxParameters> rowX{}, rowY{};
    for (std::uint64_t y = y0; y < y1; ++y) {
      const double yy = static_cast<double>(y);
      const double baseX = g.m[1] * yy + g.m[2], baseY = g.m[4] * yy + g.m[5];
      for (std::size_t k = 0; k < N; ++k) {
        rowX[k] = g.d[k][1] * yy + g.d[k][2];
        rowY[k] = g.d[k][4] * yy + g.d[k][5];
      }
      const double* f = fixed + y * width;
      const double* mask = missing ? missing + y * width : nullptr;
      for (std::uint64_t x = 0; x < width; ++x) {
        if (f[x] != f[x] || (mask && mask[x] != mask[x]))
          continue;
        const double xx = static_cast<double>(x);
        double m, sx, sy;
        if (!sample(moving, movingWidth, movingHeight, g.m[0] * xx + baseX, g.m[3] * xx + baseY, m, sx, sy) || m != m)
          continue;
        for (std::size_t k = 0; k < N; ++k)
          dm[k] = sx * (g.d[k][0] * xx + rowX[k]) + sy * (g.d[k][3] * xx + rowY[k]);
        take(f[x], m, dm, std::integral_constant<std::size_t, N>{});
      }
    }
  }

  template <class Take>
  void forEachVoxel(std::uint64_t y0, std::uint64_t y1, Take take) const
  {
    switch (gradient ? geometry.n : 0) {
      case 0:
        return forEachVoxelOf<0>(y0, y1, take);
      case 1:
        return forEachVoxelOf<1>(y0, y1, take);
      case 2:
        return forEachVoxelOf<2>(y0, y1, take);
      case 3:
        return forEachVoxelOf<3>(y0, y1, take);
      case 4:
        return forEachVoxelOf<4>(y0, y1, take);
      case 5:
        return forEachVoxelOf<5>(y0, y1, take);
      case 6:
        return forEachVoxelOf<6>(y0, y1, take);
      default:
        return forEachVoxelOf<kMaxParameters>(y0, y1, take);
    }
  }

  Sums rows(std::uint64_t y0, std::uint64_t y1) const
  {
    Sums r;
    switch (type) {
      case ZImageMetricType::MeanDifferences:
        forEachVoxel(y0, y1, [&](double f, double m, const auto& dm, auto n) {
          r.count += 1.0;
          r.s += f - m;
          for (std::size_t k = 0; k < n(); ++k)
            r.g[k] -= dm[k];
        });
        break;
      case ZImageMetricType::MeanSquaredDifferences:
        forEachVoxel(y0, y1, [&](double f, double m, const auto& dm, auto n) {
          const double e = f - m;
          r.count += 1.0;
          r.s += e * e;
          for (std::size_t k = 0; k < n(); ++k)
            r.g[k] -= 2.0 * e * dm[k];
        });
        break;
      case ZImageMetricType::LogAbsoluteDifferences:
        forEachVoxel(y0, y1, [&](double f, double m, const auto& dm, auto n) {
          const double e = f - m;
          const double a = std::fabs(e) + 1.0;
          r.count += 1.0;
          r.s += std::log(a);
          const double slope = e > 0.0 ? -1.0 / a : e < 0.0 ? 1.0 / a : 0.0;
          for (std::size_t k = 0; k < n(); ++k)
            r.g[k] += slope * dm[k];
        });
        break;
      case ZImageMetricType::NormalizedCrossCorrelation:
        if (!centred) {
          forEachVoxel(y0, y1, [&](double f, double m, const auto&, auto) {
            r.count += 1.0;
            r.a += f;
            r.b += m;
          });
        } else {
          forEachVoxel(y0, y1, [&](double f, double m, const auto& dm, auto n) {
            const double ef = f - fixedMean, em = m - movingMean;
            r.count += 1.0;
            r.a += ef * ef;
            r.b += em * em;
            r.c += ef * em;
            for (std::size_t k = 0; k < n(); ++k) {
              r.g[k] += ef * dm[k];
              r.h[k] += em * dm[k];
            }
          });
        }
        break;
      default:
        break;
    }
    return r;
  }

  Sums sums(bool parallel) const
  {
    const std::uint64_t rowsPerBlock = std::max<std::uint64_t>(1, kBlockVoxels / std::max<std::uint64_t>(width, 1));
    const auto block = [&](std::uint64_t begin, std::uint64_t count) { return rows(begin, begin + count); };
    if (!parallel)
      return block(0, height);
    return deterministicReduce(height, rowsPerBlock, Sums{}, block, [](const Sums& x, const Sums& y) { return x + y; });
  }
};

}  // namespace

bool linearRegistrationCostApplies(const ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                                   const Kelp& movingImg)
{
  const auto* matrix = dynamic_cast<const ZImageMatrix2DTransform*>(&transform);
  const auto onePlane = [](const Kelp& k) {
    const KelpInfo& i = k.info();
    return !k.isEmpty() && k.isType<double>() && i.depth == 1 && i.numChannels == 1 && i.numTimes == 1;
  };
  const SamplingParameters& s = transform.sampling;
  const auto kind = static_cast<std::int32_t>(metric.type);
  return matrix && matrix->numParameters() <= kMaxParameters && s.interpolant == Interpolant::Linear &&
         s.boundaryMode == BoundaryMode::Clamp && !s.outsideToFill && onePlane(fixedImg) && onePlane(movingImg) &&
         kind >= 0 && kind <= 3;
}

double linearRegistrationCost(ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                              const Kelp& movingImg, const Kelp* missing, const double* parameters, const double* steps,
                              double* gradient)
{
  auto& matrix = dynamic_cast<ZImageMatrix2DTransform&>(transform);
  const KelpInfo& f = fixedImg.info();
  const KelpInfo& m = movingImg.info();
  Pass pass{fixedImg.typedData<double>(0),
            movingImg.typedData<double>(0),
            missing ? missing->typedData<double>(0) : nullptr,
            f.width,
            f.height,
            static_cast<std::int64_t>(m.width),
            static_cast<std::int64_t>(m.height),
            geometryAt(matrix, parameters, steps, gradient != nullptr),
            metric.type,
            gradient != nullptr};
  const std::size_t n = pass.geometry.n;
  const bool parallel = metric.useMultithreading;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (metric.type != ZImageMetricType::NormalizedCrossCorrelation) {
    const Sums s = pass.sums(parallel);
    if (s.count == 0.0) {
      std::fill_n(gradient, gradient ? n : 0, kNaN);
      return kNaN;
    }
    for (std::size_t k = 0; gradient && k < n; ++k)
      gradient[k] = s.g[k] / s.count;
    return s.s / s.count;
  }
  const Sums first = pass.sums(parallel);
  if (first.count == 0.0) {
    std::fill_n(gradient, gradient ? n : 0, kNaN);
    return kNaN;
  }
  pass.centred = true;
  pass.fixedMean = first.a / first.count;
  pass.movingMean = first.b / first.count;
  const Sums s = pass.sums(parallel);
  // Over a fixed set of voxels the deviations sum to 0, so the cross sum changes by g and the
  // moving squares by 2 h.
  if (s.a == 0.0 || s.b == 0.0) {
    std::fill_n(gradient, gradient ? n : 0, 0.0);
    return 0.0;
  }
  const double norm = std::sqrt(s.a * s.b);
  for (std::size_t k = 0; gradient && k < n; ++k)
    gradient[k] = -(s.g[k] - s.c * s.h[k] / s.b) / norm;
  return -s.c / norm;
}

}  // namespace vorn
