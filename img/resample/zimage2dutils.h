// Per-axis weight tables of the separable resampling kernels: which source samples feed each
// output sample of one axis, and with what weight.
#pragma once

#include <cstdint>
#include <vector>

#include "img/core/kelpenums.h"

namespace vorn {

// Builds the table of one axis for resampling inLength samples to outLength samples (both at least
// 1, else ZException) with the half-sample convention: output sample i is centred at
// (i + 0.5) / scale - 0.5 source samples, scale = outLength / inLength. Taps outside the source
// read the nearest edge sample with their own weight. When shrinking with `antialias` the kernel is
// stretched by 1 / scale and averages; otherwise it interpolates. Nearest without stretching reads
// exactly one sample, floor((i + 0.5) * inLength / outLength) in exact arithmetic (a centre
// halfway between two samples reads the higher one); stretched, it averages with equal weights
// the samples whose centres fall into the widened box (also decided exactly).
//
// Tap j of output sample i is entry i * window + j of weightsOut (summing to 1 per sample) and of
// indicesOut (clamped into [0, inLength - 1]). isIdentity is set when the table maps every output
// sample i to source sample i with weight 1.
void resampleWeights(std::uint64_t inLength, std::uint64_t outLength, Interpolant interpolant, bool antialias,
                     std::vector<double>& weightsOut, std::vector<std::int64_t>& indicesOut, std::uint64_t& window,
                     bool& isIdentity);

}  // namespace vorn
