// Automatic thresholds read off voxel-value histograms: the triangle threshold of the regional-maximum
// plateaus, and the isodata and background thresholds of all voxels; with the bin-to-value rules
// they share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <QString>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/voxeltype.h"
#include "img/core/zvoxelcoordinate.h"
#include "img/segment/kelpalgorithmtemplate.h"

namespace vorn {

// Edges (lo, hi) of bin `bin` when the value range of info's voxel type is split into numBins equal
// bins (0: the histogram's own count, 256 for 1-byte types and 65536 for wider ones). Float types
// span [0, 1]; integer types [minVoxelValue, maxVoxelValue] of the info, 1- and 2-byte Unsigned
// within validBitCount, each bin (max - min + 1) / numBins wide. bin is not compared with numBins.
std::pair<double, double> histogramBinRange(const KelpInfo& info, std::uint64_t bin, std::uint64_t numBins = 0);

// The triangle method over h, a histogram of a view with info (histogramBinRange's bins): nothing
// when at most one bin is occupied, else the lower edge of the chosen bin. The highest occupied bin
// takes part in neither the peak nor the end search; when no occupied bin lies between them, the
// value is the lower edge of the bin below the first occupied one (one bin width below the range
// when that is bin 0). h must not be empty.
std::optional<double> triangleBinSelection(std::span<const std::uint64_t> h, const KelpInfo& info);

// A threshold computed as a value (a bin's lower edge) as T: saturateCast into integer types, clamped
// to the float range and rounded into float, unchanged into double.
template <VoxelValue T>
T thresholdValueAs(double value);

// The threshold of a histogram with at most one occupied bin: info's minimum voxel value as T (0 for
// Unsigned and Float, the type minimum for Signed).
template <VoxelValue T>
T degenerateThreshold(const KelpInfo& info)
{
  return static_cast<T>(info.minVoxelValue<std::int64_t>());
}

template <bool withProgress>
class KelpAutoThreshold : public KelpAlgorithm<withProgress>
{
public:
  // The triangle threshold of channel c at time point t of img, which must be exactly of type T:
  // the regional maxima (connectivity 18) are grouped into plateaus (connectivity 18), the first
  // voxel of each plateau is counted in a histogram of the view, and the triangle method picks a
  // bin of it (triangleBinSelection); its lower edge is returned as T, or degenerateThreshold.
  // Throws ZException "input img voxel type doesnot match provided type" first, then one naming c
  // and t when either is negative, then the view's "Invalid view of img, ...". With progress: the
  // maxima and the components report as children of weight 0.4 each (earlier children are cleared
  // first), the own share is 1 - 0.4 - 0.4, 0.8 of it reported after the histogram and 1.0 at the
  // end; ZCancellationException once cancelled. Memory: a 1-byte mask of the view and its
  // components; time: about that of the maxima and the components.
  template <VoxelValue T>
  T triangleThreshold(const Kelp& img, std::int64_t c, std::int64_t t);

  // The triangle threshold of channel c at time point t of scene `scene` of a file, on the 8-bit
  // scale, without holding the scene: the scene is read in tiles of 4096 x 4096 voxels (all z)
  // grown by 256 on every side, each tile brought to 8 bits with Kelp::convertToUInt8(minValue,
  // maxValue) unless it is 8-bit Unsigned already (then the bounds have no effect), its regional
  // maxima (connectivity 18) grouped into plateaus (18), and each plateau counted once, by the tile
  // whose core holds its first voxel, in one 256-bin histogram of the whole scene at its value
  // there; the triangle method (triangleBinSelection over the tiles' info) picks the bin whose
  // lower edge is returned, or 0 when at most one bin is occupied. A non-empty mask (points in
  // scene coordinates, each with channel c and time point t) restricts the analysis to its voxels;
  // the others count as 0. Throws ZException for a negative c or t, "input scene incorrect" for a
  // scene at or beyond the file's scene count (a negative one included), one naming the scene when
  // it has no voxels, the file reads' messages, convertToUInt8's for a NaN bound, and "value:
  // Invalid coordinate ..." for a mask point outside the tile in z, c or t. With progress: earlier
  // children are cleared, 0.75 (k + 1) / N is reported after tile k of N, 0.8 after the last and
  // 1.0 before the result; ZCancellationException once cancelled. Memory: one grown tile (all z),
  // its 8-bit and masked copies and its maxima mask with their components.
  std::uint8_t u8TriangleThre(const QString& filename, double minValue, double maxValue, std::int64_t c = 0,
                              std::int64_t t = 0, std::int64_t scene = 0,
                              const std::vector<ZVoxelCoordinate>& mask = {});

  // The isodata (intermeans) threshold of the histogram of channel c at time point t of img (a
  // negative c or t takes all channels or time points), which must be exactly of type T: the split
  // bin s moves to the truncated mean of the two class means until it stays; the result is the
  // lower edge of bin s as T. lowerMean and upperMean receive the class means, interpolated into
  // values inside their bins. With at most one occupied bin j: degenerateThreshold, lowerMean the
  // value of bin 0 and upperMean that of bin j. Throws the type text first, then the view's.
  template <VoxelValue T>
  T isodataThreshold(double& lowerMean, double& upperMean, const Kelp& img, std::int64_t c,
                     std::int64_t t) requires(!withProgress);

  // The lower edge, as T, of the bin after the fullest bin (the first among equals) of the lower half
  // of the occupied bins of channel 0 at time point 0; degenerateThreshold when fewer than three bins
  // span first to last occupied. img must be exactly of type T. Throws the type text first, then the
  // view's.
  template <VoxelValue T>
  T backgroundThreshold(const Kelp& img) requires(!withProgress);
};

extern template std::uint8_t KelpAutoThreshold<false>::u8TriangleThre(const QString&, double, double, std::int64_t,
                                                                      std::int64_t, std::int64_t,
                                                                      const std::vector<ZVoxelCoordinate>&);
extern template std::uint8_t KelpAutoThreshold<true>::u8TriangleThre(const QString&, double, double, std::int64_t,
                                                                     std::int64_t, std::int64_t,
                                                                     const std::vector<ZVoxelCoordinate>&);

#define VORN_AUTO_THRESHOLD_EXTERN_(T, Format, Bytes)                                                                  \
  extern template T thresholdValueAs<T>(double);                                                                       \
  extern template T KelpAutoThreshold<false>::triangleThreshold<T>(const Kelp&, std::int64_t, std::int64_t);           \
  extern template T KelpAutoThreshold<true>::triangleThreshold<T>(const Kelp&, std::int64_t, std::int64_t);            \
  extern template T KelpAutoThreshold<false>::isodataThreshold<T>(double&, double&, const Kelp&, std::int64_t,         \
                                                                  std::int64_t);                                       \
  extern template T KelpAutoThreshold<false>::backgroundThreshold<T>(const Kelp&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_AUTO_THRESHOLD_EXTERN_)
#undef VORN_AUTO_THRESHOLD_EXTERN_

}  // namespace vorn
