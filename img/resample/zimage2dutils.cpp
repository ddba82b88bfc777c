/*
 * Builds the weight and index table of one resize axis. Nearest is settled in 128-bit integers, so
 * no rounding can move a sample across a border. The other interpolants are evaluated into a dense
 * table with one row per output sample; each row is normalised, columns that are zero in every row
 * are dropped, and the rest is flattened with its indices clamped. Both branches leave the same
 * layout, which the identity test at the end reads.
 */
#include "img/resample/zimage2dutils.h"

#include <algorithm>
#include <cmath>

#include "img/core/zexception.h"
#include "img/core/zsaturate.h"

namespace vorn {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kPiSquared = 9.869604401089358;
// Makes both Lanczos kernels exactly 1 at 0 without a special case.
constexpr double kEpsilon = 2.220446049250313e-16;

double triangle(double x)
{
  if (x >= 0.0 && x <= 1.0)
    return 1.0 - x;
  if (x >= -1.0 && x < 0.0)
    return x + 1.0;
  return 0.0;
}

// Keys cubic convolution with a = -0.5, in the factored form of common image libraries.
double keysCubic(double x)
{
  const double a = std::fabs(x);
  // The two pieces meet at 0 for a = 1, and the outer one reaches 0 again at a = 2, so the curve
  // has no jumps. For a = 0.5 the inner piece gives (0.75 - 2.5) * 0.25 + 1 = 0.5625.
  if (a <= 1.0)
    return (1.5 * a - 2.5) * a * a + 1.0;
  if (a <= 2.0)
    return (((a - 5.0) * a + 8.0) * a - 4.0) * -0.5;
  return 0.0;
}

double lanczos2(double x)
{
  // Multiplying by this factor makes the result exactly 0.0 from |x| = 2 outwards. resampleWeights
  // drops unused columns by comparing with 0.0, and the added epsilon alone would keep them
  // nonzero.
  const double inside = std::fabs(x) < 2.0 ? 1.0 : 0.0;
  return (std::sin((x * kPi) * 0.5) * std::sin(x * kPi) + kEpsilon) * inside /
         (((x * kPiSquared) * x) * 0.5 + kEpsilon);
}

double lanczos3(double x)
{
  const double inside = std::fabs(x) < 3.0 ? 1.0 : 0.0;
  return (std::sin((x * kPi) / 3.0) * std::sin(x * kPi) + kEpsilon) * inside /
         (((x * kPiSquared) * x) / 3.0 + kEpsilon);
}

double kernel(Interpolant interpolant, double x)
{
  switch (interpolant) {
    case Interpolant::Linear:
      return triangle(x);
    case Interpolant::Cubic:
      return keysCubic(x);
    case Interpolant::Lanczos2:
      return lanczos2(x);
    // Only Lanczos3 arrives here: resampleWeights handles Nearest separately and calls support
    // first, which throws for unknown values.
    default:
      return lanczos3(x);
  }
}

// Gives the full width of the kernel, not its radius; the caller takes half of it on each side of
// the centre.
double support(Interpolant interpolant)
{
  switch (interpolant) {
    case Interpolant::Nearest:
      return 1.0;
    case Interpolant::Linear:
      return 2.0;
    case Interpolant::Cubic:
    case Interpolant::Lanczos2:
      return 4.0;
    case Interpolant::Lanczos3:
      return 6.0;
  }
  throw ZException("Unknown interpolant " + std::to_string(static_cast<int>(interpolant)));
}

using detail::UInt128;

// Nearest, both forms, decided on integers: the centre of output sample i times 2 * outLength is
// (2i + 1) * inLength - outLength, and the widened box spans inLength samples on each side of it
// in those units.
void nearestTaps(std::uint64_t inLength, std::uint64_t outLength, bool stretched, std::vector<std::uint64_t>& first,
                 std::vector<std::uint64_t>& count)
{
  first.resize(outLength);
  count.resize(outLength);
  const UInt128 in = inLength;
  const UInt128 out = outLength;
  for (std::uint64_t i = 0; i < outLength; ++i) {
    if (!stretched) {
      // For 5 samples to 2 this reads 1 * 5 / 4 = 1 and 3 * 5 / 4 = 3. The products are formed in
      // 128 bits because they can exceed 64 for long axes.
      first[i] = static_cast<std::uint64_t>((2 * UInt128(i) + 1) * in / (2 * out));
      count[i] = 1;
      continue;
    }
    // Source sample p is inside when 2i * in - out < 2p * out <= 2(i + 1) * in - out; every
    // bound is positive here since in > out, but for the lower one of sample 0.
    const UInt128 high = 2 * (UInt128(i) + 1) * in - out;
    // For 5 samples to 2, sample 0 takes 0 to 8 / 4 = 2 and sample 1 takes 8 / 4 + 1 = 3 to 18 / 4
    // = 4. Source sample 2 lies on the border and goes to the lower box only. Sample 0 is special
    // because its unsigned bound would wrap below zero.
    const UInt128 p0 = i == 0 ? 0 : (2 * UInt128(i) * in - out) / (2 * out) + 1;
    const UInt128 p1 = high / (2 * out);
    first[i] = static_cast<std::uint64_t>(p0);
    count[i] = static_cast<std::uint64_t>(p1 - p0 + 1);
  }
}

void emitNearest(std::uint64_t inLength, std::uint64_t outLength, bool stretched, std::vector<double>& weightsOut,
                 std::vector<std::int64_t>& indicesOut, std::uint64_t& window)
{
  std::vector<std::uint64_t> first, count;
  nearestTaps(inLength, outLength, stretched, first, count);
  // Boxes can differ in size, so the largest sets the window and shorter rows are padded with zero
  // weights. In the 5 to 2 case the second row has weights 1/2, 1/2, 0 and indices 3, 4, 4; the
  // clamp keeps the padding index readable.
  window = *std::max_element(count.begin(), count.end());
  weightsOut.assign(window * outLength, 0.0);
  indicesOut.assign(window * outLength, 0);
  for (std::uint64_t i = 0; i < outLength; ++i) {
    const double w = 1.0 / static_cast<double>(count[i]);
    for (std::uint64_t k = 0; k < window; ++k) {
      indicesOut[i * window + k] = static_cast<std::int64_t>(std::min(first[i] + k, inLength - 1));
      if (k < count[i])
        weightsOut[i * window + k] = w;
    }
  }
}

}  // namespace

void resampleWeights(std::uint64_t inLength, std::uint64_t outLength, Interpolant interpolant, bool antialias,
                     std::vector<double>& weightsOut, std::vector<std::int64_t>& indicesOut, std::uint64_t& window,
                     bool& isIdentity)
{
  VORN_CHECK(outLength > 0 && inLength > 0);
  const double scale = static_cast<double>(outLength) / static_cast<double>(inLength);
  const bool stretched = antialias && outLength < inLength;

  if (interpolant == Interpolant::Nearest) {
    emitNearest(inLength, outLength, stretched, weightsOut, indicesOut, window);
  } else {
    double sup = support(interpolant);
    const double factor = stretched ? scale : 1.0;
    if (stretched)
      sup = sup / scale;
    const double inverse = 1.0 / scale;
    // The first tap is rounded down, by less than one sample, so the extra positions make sure the
    // row still reaches past the right end of the kernel.
    const std::uint64_t full = static_cast<std::uint64_t>(std::ceil(sup)) + 2;
    std::vector<double> dense(outLength * full);
    std::vector<double> firstTap(outLength);
    for (std::uint64_t i = 0; i < outLength; ++i) {
      const double centre = static_cast<double>(i) * inverse - (1.0 - inverse) * 0.5;
      const double t = std::floor(centre - sup * 0.5);
      firstTap[i] = t;
      double* row = dense.data() + i * full;
      double total = 0.0;
      for (std::uint64_t k = 0; k < full; ++k) {
        const double x = centre - (t + static_cast<double>(k));
        row[k] = stretched ? factor * kernel(interpolant, factor * x) : kernel(interpolant, x);
        total += row[k];
      }
      for (std::uint64_t k = 0; k < full; ++k)
        row[k] /= total;
    }
    // Positions that no output sample uses are dropped for every sample alike, so the window
    // stays the same along the axis.
    std::vector<std::uint64_t> kept;
    // For linear 4 to 8 the four columns of sample 0 hold 0, 0.25, 0.75, 0 and those of sample 1
    // hold 0, 0.75, 0.25, 0, so only the middle two are kept and window is 2.
    for (std::uint64_t k = 0; k < full; ++k) {
      bool used = false;
      for (std::uint64_t i = 0; i < outLength && !used; ++i)
        used = !(dense[i * full + k] == 0.0);
      if (used)
        kept.push_back(k);
    }
    window = kept.size();
    weightsOut.resize(window * outLength);
    indicesOut.resize(window * outLength);
    const double last = static_cast<double>(inLength - 1);
    std::uint64_t idx = 0;
    for (std::uint64_t i = 0; i < outLength; ++i)
      for (const std::uint64_t k : kept) {
        weightsOut[idx] = dense[i * full + k];
        // Clamped while still a double, since the first taps can be negative. In the linear 4 to 8
        // case sample 0 has taps -1 and 0, and both read source sample 0.
        const double p = std::clamp(firstTap[i] + static_cast<double>(k), 0.0, last);
        indicesOut[idx] = static_cast<std::int64_t>(p);
        ++idx;
      }
    VORN_CHECK(idx == weightsOut.size());
  }

  // A window of 1 implies weight 1, because each row was normalised, so only the indices need
  // comparing.
  isIdentity = window == 1;
  for (std::uint64_t i = 0; i < outLength && isIdentity; ++i)
    isIdentity = indicesOut[i] == static_cast<std::int64_t>(i);
}

}  // namespace vorn
