// A 1-byte mask of the voxels of an image that reach a threshold.
#pragma once

#include <cstdint>

#include "img/core/kelp.h"

namespace vorn {

enum class ThresholdMaskMode : std::int32_t
{
  GreaterOrEqual = 0,  // value >= threshold
  Greater = 1          // value > threshold
};

// A new image with img's info but Unsigned 1-byte voxels (extents, validBitCount, voxel sizes and the
// per-channel and per-time-point lists kept; no tags or associated images), 1 where the voxel of
// img compares with the threshold by the mode and 0 elsewhere, over every channel and time point.
// Value and threshold are compared exactly, as numbers: a threshold outside the voxel type's range
// sets every voxel or none, a fractional one is not truncated, and a NaN voxel or a NaN threshold
// is never set. Any other mode value sets nothing. Throws ZException "Unsupported image type {} with
// {} bytes per voxel" for an invalid voxel type. One pass on the calling thread.
template <class Threshold>
Kelp thresholdMask(const Kelp& img, Threshold threshold, ThresholdMaskMode mode);

extern template Kelp thresholdMask<std::int32_t>(const Kelp&, std::int32_t, ThresholdMaskMode);
extern template Kelp thresholdMask<std::int64_t>(const Kelp&, std::int64_t, ThresholdMaskMode);
extern template Kelp thresholdMask<double>(const Kelp&, double, ThresholdMaskMode);

}  // namespace vorn
