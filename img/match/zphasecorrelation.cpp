/*
 * Estimates the translation between two images of equal size from the phases of their spectra.
 * Both images are centred on their mean and windowed, transformed, and multiplied into a cross
 * spectrum whose magnitudes are flattened. The inverse transform then has its peak at the
 * displacement, which is read as a signed, circular offset and refined between voxels. A feature
 * at x = 10 in the fixed image and x = 13 in the moving one gives a shift of +3.
 */
#include "img/match/zphasecorrelation.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/match/zcrosscorrelation.h"
#include "img/transform/zfft.h"

namespace vorn {

namespace {

constexpr double kMagnitudeFloor = 1e-3;

// The Hann window of length n (all 1 for n = 1).
std::vector<double> hann(std::size_t n)
{
  std::vector<double> w(n, 1.0);
  // With n = 1 the divisor n - 1 would be zero. For n = 5 the weights are 0, 0.5, 1, 0.5, 0, so
  // the image fades out at its borders and the periodic transform sees no jump there.
  if (n > 1)
    for (std::size_t i = 0; i < n; ++i)
      w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
  return w;
}

// The image minus the mean of its numbers, NaN read as that mean, under the window; false when the
// image has no number.
bool windowed(const Kelp& img, Kelp& out)
{
  const KelpInfo& info = img.info();
  const std::size_t n = info.width * info.height * info.depth;
  const double* v = img.typedData<double>(0);
  double sum = 0.0, count = 0.0;
  // NaN is the one value that differs from itself, so the comparison leaves it out of both the sum
  // and the count.
  for (std::size_t i = 0; i < n; ++i)
    if (v[i] == v[i]) {
      sum += v[i];
      count += 1.0;
    }
  if (count == 0.0)
    return false;
  const double mean = sum / count;
  const std::vector<double> wx = hann(info.width), wy = hann(info.height), wz = hann(info.depth);
  out = Kelp::forOverwrite(KelpInfo(info.width, info.height, info.depth, 1, 1, 8, VoxelFormat::Float));
  double* o = out.typedData<double>(0);
  // A NaN voxel becomes 0, which is the mean after subtraction, so it adds no contrast of its own.
  for (std::size_t z = 0, i = 0; z < info.depth; ++z)
    for (std::size_t y = 0; y < info.height; ++y)
      for (std::size_t x = 0; x < info.width; ++x, ++i)
        o[i] = v[i] == v[i] ? (v[i] - mean) * (wx[x] * wy[y] * wz[z]) : 0.0;
  return true;
}

// The offset of the parabola's vertex through (-1, a), (0, b), (1, c), within half a voxel.
double vertex(double a, double b, double c)
{
  const double d = a - 2.0 * b + c;
  // Written as a negation so that a NaN curvature also returns 0, as do flat or upward-curving
  // samples.
  if (!(d < 0.0))
    return 0.0;
  // For a = 2, b = 4, c = 3 the curvature is -3 and the offset 0.5 * -1 / -3, about 0.17, towards
  // the larger neighbour.
  return std::fmax(-0.5, std::fmin(0.5, 0.5 * (a - c) / d));
}

}  // namespace

PhaseCorrelation phaseCorrelation(const Kelp& fixedImg, const Kelp& movingImg, const ZFftOptions& options)
{
  const KelpInfo& f = fixedImg.info();
  const KelpInfo& m = movingImg.info();
  const auto isDoubleImage = [](const Kelp& k) {
    return !k.isEmpty() && k.isType<double>() && k.info().numChannels == 1 && k.info().numTimes == 1;
  };
  if (!isDoubleImage(fixedImg) || !isDoubleImage(movingImg) || f.width != m.width || f.height != m.height ||
      f.depth != m.depth)
    throw ZException(
      fmt::format("phaseCorrelation requires two double images of one size: fixed <{}>, moving <{}>", f, m));
  PhaseCorrelation result;
  Kelp a, b;
  if (!windowed(fixedImg, a) || !windowed(movingImg, b))
    return result;
  const std::size_t n[3] = {nextFftSize(f.width), nextFftSize(f.height), nextFftSize(f.depth)};
  ZComplexImg cross = fft(a, n[0], n[1], n[2], options);
  {
    // Scoped so that the second spectrum is released before the inverse transform runs.
    const ZComplexImg spectrum = fft(b, n[0], n[1], n[2], options);
    std::complex<double>* c = cross.data();
    const std::complex<double>* s = spectrum.data();
    double largest = 0.0;
    for (std::size_t i = 0; i < cross.size(); ++i) {
      // Conjugating the fixed side makes the result the displacement from fixed to moving;
      // conjugating the other would flip the sign.
      c[i] = std::conj(c[i]) * s[i];
      largest = std::fmax(largest, std::abs(c[i]));
    }
    // A thousandth of the largest magnitude keeps the frequencies without signal (smoothed or
    // rounded images have many) from weighing as much as the others.
    const double floor = kMagnitudeFloor * largest;
    // A coefficient of the largest magnitude keeps about 0.999 and one equal to the floor 0.5. A
    // zero floor means the whole product is zero, and the test avoids 0 / 0.
    for (std::size_t i = 0; i < cross.size(); ++i)
      c[i] = floor > 0.0 ? c[i] / (std::abs(c[i]) + floor) : std::complex<double>(0.0, 0.0);
  }
  const Kelp r = ifft(cross, n[0], n[0], n[1], n[2], options);
  const double* v = r.typedData<double>(0);
  std::size_t best = 0;
  // The strict comparison keeps the first of equal values, so an all-zero correlation gives index
  // 0 and no shift.
  for (std::size_t i = 1; i < n[0] * n[1] * n[2]; ++i)
    if (v[i] > v[best])
      best = i;
  const std::size_t at[3] = {best % n[0], (best / n[0]) % n[1], best / (n[0] * n[1])};
  const std::size_t stride[3] = {1, n[0], n[0] * n[1]};
  result.peak = v[best];
  for (int axis = 0; axis < 3; ++axis) {
    // The parabola needs two distinct neighbours, and an axis of one voxel has no displacement to
    // measure.
    if (n[axis] < 3 || (axis == 0 ? f.width : axis == 1 ? f.height : f.depth) < 2)
      continue;
    const std::size_t k = at[axis];
    const std::size_t base = best - k * stride[axis];
    // Neighbours wrap around because the correlation is circular: at k = 0 the left one is index n
    // - 1.
    const double left = v[base + ((k + n[axis] - 1) % n[axis]) * stride[axis]];
    const double right = v[base + ((k + 1) % n[axis]) * stride[axis]];
    // Indices past the middle stand for negative shifts: with n = 8, k = 7 is -1 while k = 4 stays
    // +4.
    const double whole =
      k > n[axis] / 2 ? static_cast<double>(k) - static_cast<double>(n[axis]) : static_cast<double>(k);
    result.shift[axis] = whole + vertex(left, v[best], right);
  }
  return result;
}

}  // namespace vorn
