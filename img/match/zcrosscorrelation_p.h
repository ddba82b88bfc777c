// The pieces that the full and the box form of the NCC map share: map boxes, the overlap of a map
// index on one axis, the conversion of correlation sums into NCC values, the overlap counts and
// the memory check of map-sized work.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "img/core/kelp.h"

namespace vorn::detail {

// Map indices [x0, x1) x [y0, y1) x [z0, z1).
struct MapBox
{
  std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;

  std::size_t width() const { return x1 - x0; }
  std::size_t height() const { return y1 - y0; }
  std::size_t depth() const { return z1 - z0; }
};

// The overlap of map index i on an axis of fixed extent F and moving extent M (i < F + M - 1):
// fixed voxels [fixedLo, fixedHi] and moving voxels [movingLo, movingHi], count voxels each.
struct AxisOverlap
{
  std::size_t fixedLo, fixedHi, movingLo, movingHi, count;

  AxisOverlap(std::size_t i, std::size_t F, std::size_t M)
    : fixedLo(i >= M - 1 ? i - (M - 1) : 0)
    , fixedHi(i < F - 1 ? i : F - 1)
    , movingLo(i < M - 1 ? M - 1 - i : 0)
    , movingHi(F + M - 2 - i < M - 1 ? F + M - 2 - i : M - 1)
    , count(fixedHi - fixedLo + 1)
  {
  }
};

// The map box that covers the whole map of the two images.
MapBox fullMapBox(const KelpInfo& fixed, const KelpInfo& moving);

// True when the box is valid for the two images: x0 < x1 <= wF + wM - 1, likewise y and z.
bool isValidMapBox(const MapBox& box, const KelpInfo& fixed, const KelpInfo& moving);

inline double clampedCorrelationValue(double cov, double v)
{
  const double s = std::sqrt(v);
  if (!(s > 1e-8))
    return 0.0;
  double r = cov / s;
  r = r > 1.0 ? 1.0 : r;
  r = r < -1.0 ? -1.0 : r;
  return r;
}

// True when a floating image holds a NaN or an infinity (integer images never do).
bool hasNonFiniteVoxels(const Kelp& img);

// A one-channel image seen through its finite voxels: `values` holds each finite value minus the
// mean of them all (centred, so that the sums of squares keep their precision) and 0 elsewhere,
// `mask` 1 for a finite voxel and 0 elsewhere; both double images of the image's extents.
struct MaskedValues
{
  Kelp values;
  Kelp mask;
};
MaskedValues maskedValues(const Kelp& img);

// The NCC of one offset from the sums over the overlapping voxels that are finite in both images:
// their count n, the sums sf, sm, the sums of squares sff, smm and the cross sum x (of centred
// values). Sums of squared deviations at or below their tolerance count as 0 (a constant overlap).
inline double maskedCorrelation(double n, double sf, double sm, double sff, double smm, double x, double toleranceF,
                                double toleranceM)
{
  if (!(n >= 1.0))
    return 0.0;
  double vf = sff - sf * sf / n;
  double vm = smm - sm * sm / n;
  vf = vf > toleranceF ? vf : 0.0;
  vm = vm > toleranceM ? vm : 0.0;
  return clampedCorrelationValue(x - sf * sm / n, vf * vm);
}

// Both maps of the box for images with NaN or infinite voxels, which take no part: the count of
// every offset is that of its overlapping voxels finite in both images, and its NCC is made of
// their sums alone (direct sums over every overlap, spread over the cores). Consumes both images.
void maskedMapsOfBox(Kelp& fixedImg, Kelp& movingImg, const MapBox& box, Kelp& nccImg, Kelp& numOverlapVoxelsImg);

// The correlation sums X of a box within a map of rows of `width` and planes of `width` x `height`
// doubles, its first entry at `data`.
struct MapSums
{
  const double* data;
  std::size_t width, height;
};

// Writes the NCC values of the offsets of the box, from their correlation sums X in `from`, to
// `to` (a dense box-sized double array, x fastest; it may be from's array when that is dense and
// box-sized): the box sums SF, SFF of the fixed image and SM, SMM of the moving image over every
// overlap come from row prefix sums walked along y and z, so no map-sized intermediate is made.
// Box columns are spread over the cores; the result does not depend on the thread count. Memory:
// row prefix sums of both images and their squares (four image-sized double arrays) and, for
// volumes, one plane of each.
void correlationSumsToNcc(const Kelp& fixedImg, const Kelp& movingImg, const MapBox& box, const MapSums& from,
                          double* to);

// The end of both map forms: the correlation sums of the box, found at `place` in `sums` (a double
// image, box-sized or larger), become the NCC map, the count map is made, both image arguments are
// emptied and the two maps are published.
void finishMaps(Kelp& fixedImg, Kelp& movingImg, const MapBox& box, Kelp sums, const MapBox& place, Kelp& nccImg,
                Kelp& numOverlapVoxelsImg);

// A double image of the fixed image's info with the box's extents holding the overlap count of
// every offset of the box (exact integers).
Kelp overlapCounts(const KelpInfo& fixed, const KelpInfo& moving, const MapBox& box);

// The info of the maps over a box: the fixed image's info as double with the box's extents.
KelpInfo mapInfo(const KelpInfo& fixed, const MapBox& box);

// Throws ZException "{op}: fixed img <{}> and moving img <{}> need {} bytes for their maps, more
// than the {} bytes of memory of this machine" when `bytes` (exact, or unrepresentable) exceeds the
// memory limit: the system would grant the memory lazily and end the process on first touch.
void checkMapMemory(const char* op, const KelpInfo& fixed, const KelpInfo& moving, unsigned __int128 bytes);

// The bytes of the row prefix sums that correlationSumsToNcc takes for the two images.
unsigned __int128 prefixSumBytes(const KelpInfo& fixed, const KelpInfo& moving);

}  // namespace vorn::detail
