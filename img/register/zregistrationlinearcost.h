// The registration cost of a 2-D matrix transform with linear sampling and its gradient in one
// pass over the fixed grid: each voxel's sample, its bilinear gradient and the derivative of the
// transform's matrix give every partial derivative, instead of one more warp and metric per
// parameter.
#pragma once

#include <cstddef>

#include "img/core/kelp.h"
#include "img/match/zimagemetric.h"
#include "img/transform/zimagetransform.h"

namespace vorn {

// Whether linearRegistrationCost serves the pair: a 2-D matrix transform of at most 7 parameters
// sampling Linear with Clamp edges (no filling outside), one-plane double images of one channel
// and one time point, and a metric of kind 0 to 3.
bool linearRegistrationCostApplies(const ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                                   const Kelp& movingImg);

// The cost of the metric between fixed voxel p and the moving image's bilinear sample at the
// transform's image of p, over the fixed grid, leaving out the voxels where the fixed image or the
// sample is NaN and, with `missing` (an image of the fixed extents), those where it holds NaN.
// The cost is the mean of the metric's terms over the voxels left (kind 3: minus their Pearson
// correlation, 0 for a constant side); NaN when none is left. With gradient, also its partial
// derivatives: the terms' derivatives by the sample, times the sample's bilinear gradient, times
// the derivative of the transform's position by each parameter, taken from the matrix by central
// differences with steps[i]; at a voxel whose difference is exactly 0, the derivative of Log
// Absolute Differences is taken as 0. Leaves the transform at parameters. Rows are summed in
// blocks fixed by the extents, joined in a fixed tree when useMultithreading is set in the metric.
double linearRegistrationCost(ZImageTransform& transform, const ZImageMetric& metric, const Kelp& fixedImg,
                              const Kelp& movingImg, const Kelp* missing, const double* parameters, const double* steps,
                              double* gradient);

}  // namespace vorn
