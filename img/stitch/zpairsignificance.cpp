// The significance of a tile pair's NCC over its overlap: the voxel count and the lag-1
// correlations of the two boxes in a few passes, each summed in fixed lanes so that the compiler
// vectorises it and the sums come out the same on every run.
#include "img/stitch/zpairsignificance_p.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <numeric>

#include "img/core/voxeltype.h"
#include "img/core/zexception.h"

namespace vorn::detail {

namespace {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kLagSamples = std::size_t(1) << 18;

template <class T>
bool isFiniteVoxel(T v)
{
  if constexpr (std::is_floating_point_v<T>)
    return v - v == 0;  // false for NaN and both infinities, and free of library calls
  else
    return true;
}

// One box of one image: its first voxel and the steps to the next voxel along y and z.
template <class T>
struct BoxView
{
  const T* first;
  std::size_t rowStep;
  std::size_t planeStep;

  const T* row(std::size_t y, std::size_t z) const { return first + z * planeStep + y * rowStep; }
};

template <class T>
BoxView<T> boxView(const Kelp& img, const std::array<std::uint64_t, 3>& start)
{
  const KelpInfo& info = img.info();
  const T* data = img.typedData<T>(0);
  return {data + (start[2] * info.height + start[1]) * info.width + start[0], info.width, info.width * info.height};
}

// Sum of each lane; the lanes in a fixed order.
double laneSum(const double (&lanes)[kLanes])
{
  double s = 0;
  for (const double v : lanes)
    s += v;
  return s;
}

struct Means
{
  double count = 0;
  double fixed = 0;
  double moving = 0;
};

template <class T>
Means boxMeans(const BoxView<T>& a, const BoxView<T>& b, const std::array<std::uint64_t, 3>& extent)
{
  double count[kLanes] = {}, sa[kLanes] = {}, sb[kLanes] = {};
  const std::size_t width = extent[0];
  for (std::size_t z = 0; z < extent[2]; ++z)
    for (std::size_t y = 0; y < extent[1]; ++y) {
      const T* ra = a.row(y, z);
      const T* rb = b.row(y, z);
      std::size_t x = 0;
      const auto add = [&](std::size_t l, std::size_t i) {
        const auto va = static_cast<double>(ra[i]);
        const auto vb = static_cast<double>(rb[i]);
        const bool keep = isFiniteVoxel(ra[i]) && isFiniteVoxel(rb[i]);
        count[l] += keep ? 1.0 : 0.0;
        sa[l] += keep ? va : 0.0;
        sb[l] += keep ? vb : 0.0;
      };
      for (; x + kLanes <= width; x += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l)
          add(l, x + l);
      for (std::size_t l = 0; x < width; ++x, ++l)
        add(l, x);
    }
  Means m;
  m.count = laneSum(count);
  if (m.count > 0) {
    m.fixed = laneSum(sa) / m.count;
    m.moving = laneSum(sb) / m.count;
  }
  return m;
}

// The lag-1 correlation of a box along one axis, from the sums of its neighbour pairs (values
// less the box's mean); a box without variance along the axis gives 1.
struct LagSums
{
  double count[kLanes] = {};
  double p[kLanes] = {};
  double q[kLanes] = {};
  double pp[kLanes] = {};
  double qq[kLanes] = {};
  double pq[kLanes] = {};

  void add(std::size_t l, bool keep, double vp, double vq)
  {
    vp = keep ? vp : 0.0;
    vq = keep ? vq : 0.0;
    count[l] += keep ? 1.0 : 0.0;
    p[l] += vp;
    q[l] += vq;
    pp[l] += vp * vp;
    qq[l] += vq * vq;
    pq[l] += vp * vq;
  }

  double correlation() const
  {
    const double n = laneSum(count);
    if (n < 2)
      return 1.0;
    const double sp = laneSum(p), sq = laneSum(q);
    const double varP = laneSum(pp) - sp * sp / n;
    const double varQ = laneSum(qq) - sq * sq / n;
    if (!(varP > 0) || !(varQ > 0))
      return 1.0;
    return (laneSum(pq) - sp * sq / n) / std::sqrt(varP * varQ);
  }
};

// The lag-1 correlations of both boxes along `axis`: every voxel paired with its neighbour one
// step on, where all four values are finite.
template <class T>
std::array<double, 2> lagCorrelations(const BoxView<T>& a, const BoxView<T>& b,
                                      const std::array<std::uint64_t, 3>& extent, int axis, const Means& means)
{
  std::array<std::uint64_t, 3> reduced = extent;
  reduced[static_cast<std::size_t>(axis)] -= 1;
  const std::size_t stepA = axis == 0 ? 1 : axis == 1 ? a.rowStep : a.planeStep;
  const std::size_t stepB = axis == 0 ? 1 : axis == 1 ? b.rowStep : b.planeStep;
  LagSums sa, sb;
  const std::size_t width = reduced[0];
  // Evenly spaced rows of the box, about kLagSamples neighbour pairs in all: a few hundred thousand
  // pairs fix a lag-1 correlation far more closely than the length it gives needs, and a large
  // overlap then costs no more than a small one.
  const std::size_t rows = reduced[1] * reduced[2];
  // A stride sharing no factor with the box's height walks every row position in turn, so the rows
  // taken never keep to a few positions of every plane.
  std::size_t stride = std::max<std::size_t>(1, (rows * width + kLagSamples - 1) / kLagSamples);
  while (stride > 1 && std::gcd(stride, static_cast<std::size_t>(reduced[1])) != 1)
    ++stride;
  for (std::size_t r = 0; r < rows; r += stride) {
    const std::size_t y = r % reduced[1], z = r / reduced[1];
    const T* ra = a.row(y, z);
    const T* rb = b.row(y, z);
    const auto add = [&](std::size_t l, std::size_t i) {
      const T a0 = ra[i], a1 = ra[i + stepA], b0 = rb[i], b1 = rb[i + stepB];
      const bool keep = isFiniteVoxel(a0) && isFiniteVoxel(a1) && isFiniteVoxel(b0) && isFiniteVoxel(b1);
      sa.add(l, keep, static_cast<double>(a0) - means.fixed, static_cast<double>(a1) - means.fixed);
      sb.add(l, keep, static_cast<double>(b0) - means.moving, static_cast<double>(b1) - means.moving);
    };
    std::size_t x = 0;
    for (; x + kLanes <= width; x += kLanes)
      for (std::size_t l = 0; l < kLanes; ++l)
        add(l, x + l);
    for (std::size_t l = 0; x < width; ++x, ++l)
      add(l, x);
  }
  return {sa.correlation(), sb.correlation()};
}

}  // namespace

double correlationLength(double rho)
{
  rho = std::clamp(rho, 1e-6, 1.0 - 1e-9);
  const double sigma = std::sqrt(-1.0 / (4.0 * std::log(rho)));
  return std::max(1.0, 2.0 * std::sqrt(std::numbers::pi) * sigma);
}

PairSignificance pairSignificance(const Kelp& fixed, const std::array<std::uint64_t, 3>& fixedStart, const Kelp& moving,
                                  const std::array<std::uint64_t, 3>& movingStart,
                                  const std::array<std::uint64_t, 3>& extent, double ncc, double numOffsets,
                                  double margin)
{
  const KelpInfo& fi = fixed.info();
  const KelpInfo& mi = moving.info();
  VORN_CHECK(fi.voxelFormat == mi.voxelFormat && fi.bytesPerVoxel == mi.bytesPerVoxel,
             "the two regions of a pair have one voxel type");
  const std::uint64_t fixedExtent[3] = {fi.width, fi.height, fi.depth};
  const std::uint64_t movingExtent[3] = {mi.width, mi.height, mi.depth};
  for (std::size_t a = 0; a < 3; ++a)
    VORN_CHECK(fixedStart[a] + extent[a] <= fixedExtent[a] && movingStart[a] + extent[a] <= movingExtent[a],
               "the overlap of a pair lies inside both regions");
  PairSignificance s;
  if (extent[0] == 0 || extent[1] == 0 || extent[2] == 0)
    return s;
  dispatchVoxel(fi, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const BoxView<T> a = boxView<T>(fixed, fixedStart);
    const BoxView<T> b = boxView<T>(moving, movingStart);
    const Means means = boxMeans(a, b, extent);
    s.numVoxels = means.count;
    for (int axis = 0; axis < 3; ++axis) {
      if (extent[static_cast<std::size_t>(axis)] < 3)
        continue;
      const std::array<double, 2> rho = lagCorrelations(a, b, extent, axis, means);
      s.correlationArea *= std::max(correlationLength(rho[0]), correlationLength(rho[1]));
    }
  });
  s.effectiveSamples = s.numVoxels / s.correlationArea;
  const double m = std::max(2.0, numOffsets / s.correlationArea);
  s.critical = std::sqrt(2.0 * std::log(m)) + margin;
  const double r = std::min(ncc, 1.0 - 1e-12);
  s.z = r > 0 ? std::atanh(r) * std::sqrt(std::max(s.effectiveSamples - 3.0, 0.0)) : 0.0;
  s.significant = s.z >= s.critical;
  return s;
}

}  // namespace vorn::detail
