#include "img/segment/kelpautothreshold.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zsaturate.h"
#include "img/stats/zhistogram.h"
#include "img/segment/kelpconnectedcomponents.h"
#include "img/segment/kelpregionalextrema.h"

namespace vorn {

std::pair<double, double> histogramBinRange(const KelpInfo& info, std::uint64_t bin, std::uint64_t numBins)
{
  if (numBins == 0)
    numBins = histogramBinCount(info.bytesPerVoxel);
  const double n = static_cast<double>(numBins);
  const double k = static_cast<double>(bin);
  double lo = 0.0;
  double w = 0.0;
  if (info.voxelFormat == VoxelFormat::Float) {
    w = 1.0 / n;
    lo = k * w;
  } else {
    // The 8-byte Unsigned maximum is all bits set; as a double it becomes 2^64, as does the 8-byte
    // Signed span, so the widths come out as exact powers of two.
    const double min = static_cast<double>(info.minVoxelValue<std::int64_t>());
    const double max = info.voxelFormat == VoxelFormat::Signed
                         ? static_cast<double>(info.maxVoxelValue())
                         : static_cast<double>(static_cast<std::uint64_t>(info.maxVoxelValue()));
    w = (max - min + 1.0) / n;
    lo = k * w + min;
  }
  return {lo, lo + w};
}

std::optional<double> triangleBinSelection(std::span<const std::uint64_t> h, const KelpInfo& info)
{
  VORN_CHECK(!h.empty(), "triangle threshold of an empty histogram");
  const std::size_t n = h.size();
  std::size_t first = 0;
  while (first < n - 1 && h[first] == 0)
    ++first;
  std::size_t last = n - 1;
  while (last > first && h[last] == 0)
    --last;
  if (first == last)
    return std::nullopt;
  // The highest occupied bin is left out of both searches.
  const std::size_t peak = static_cast<std::size_t>(std::max_element(h.begin() + first, h.begin() + last) - h.begin());
  std::size_t end = last - 1;
  while (end > peak && h[end] == 0)
    --end;
  // The smallest occupied count above the peak, the highest bin among equals.
  for (std::size_t k = end; k-- > peak;)
    if (h[k] > 0 && h[k] < h[end])
      end = k;
  if (end == peak) {
    if (first >= 1)
      return histogramBinRange(info, first - 1, n).first;
    const auto [lo, hi] = histogramBinRange(info, 0, n);
    return lo - (hi - lo);
  }
  // Heights normalised so that the line from the peak (0, len - 1) to the end (len - 1, 0) has slope
  // -1; the chosen bin lies farthest below it among the bins still above the end's count. Equal
  // counts at peak and end make s infinite, every height NaN or -infinity, and the peak the choice.
  const std::size_t len = end - peak + 1;
  const double hEnd = static_cast<double>(h[end]);
  const double s = (static_cast<double>(len) - 1.0) / (static_cast<double>(h[peak]) - hEnd);
  std::size_t best = 0;
  double bestValue = (static_cast<double>(h[peak]) - hEnd) * s;
  for (std::size_t k = 1; k < len; ++k) {
    const double height = (static_cast<double>(h[peak + k]) - hEnd) * s;
    if (height > 0 && static_cast<double>(k) + height < bestValue) {
      best = k;
      bestValue = static_cast<double>(k) + height;
    }
  }
  return histogramBinRange(info, peak + best, n).first;
}

template <VoxelValue T>
T thresholdValueAs(double value)
{
  if constexpr (std::is_same_v<T, float>) {
    constexpr double limit = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value, -limit, limit));
  } else {
    return saturateCast<T>(value);
  }
}

namespace {

template <VoxelValue T>
void checkVoxelType(const Kelp& img)
{
  if (!img.isType<T>())
    throw ZException("input img voxel type doesnot match provided type");
}

// First and last occupied bin; an empty histogram gives n - 1 for both.
std::pair<std::size_t, std::size_t> occupiedSpan(const std::vector<std::uint64_t>& h)
{
  std::size_t j = 0;
  while (h[j] == 0 && j < h.size() - 1)
    ++j;
  std::size_t i = h.size() - 1;
  while (h[i] == 0 && i > j)
    --i;
  return {j, i};
}

}  // namespace

template <bool withProgress>
template <VoxelValue T>
T KelpAutoThreshold<withProgress>::triangleThreshold(const Kelp& img, std::int64_t c, std::int64_t t)
{
  checkVoxelType<T>(img);
  // A negative index would take every channel or time point into the maxima while the plateaus
  // are counted in the first one only.
  if (c < 0 || t < 0)
    throw ZException(fmt::format("triangleThreshold needs one channel and one time point, got c:{}, t:{}", c, t));
  const Kelp view = img.view(c, t);
  if constexpr (withProgress) {
    this->clearChildren();
    this->m_scale = 1.0 - 0.4 - 0.4;
  }
  // Both children live to the end of the call: a child's entry is keyed by its address, and a
  // second child built where the first one was would take over the first one's entry.
  KelpRegionalExtrema<withProgress> maxima;
  KelpConnectedComponents<withProgress> plateaus;
  if constexpr (withProgress)
    this->addChild(&maxima, 0.4);
  Kelp mask = maxima.regionalMaxima(view, 18);
  {
    if constexpr (withProgress)
      this->addChild(&plateaus, 0.4);
    const std::vector<std::uint64_t> firsts = plateaus.firstVoxelsOfComponents(mask, 18);
    // One voxel per plateau selects its value in the histogram.
    std::uint8_t* selection = mask.typedData<std::uint8_t>(0);
    std::memset(selection, 0, mask.info().timeByteNumber());
    for (const std::uint64_t first : firsts)
      selection[first] = 1;
  }
  std::vector<std::uint64_t> h = view.histogram(mask);
  mask = Kelp();
  if constexpr (withProgress)
    this->setProgress(0.8);
  const std::optional<double> value = triangleBinSelection(h, view.info());
  if constexpr (withProgress)
    this->setProgress(1.0);
  return value ? thresholdValueAs<T>(*value) : degenerateThreshold<T>(view.info());
}

template <bool withProgress>
template <VoxelValue T>
T KelpAutoThreshold<withProgress>::isodataThreshold(double& lowerMean, double& upperMean, const Kelp& img,
                                                    std::int64_t c, std::int64_t t) requires(!withProgress)
{
  checkVoxelType<T>(img);
  const Kelp view = img.view(c, t);
  const std::vector<std::uint64_t> h = view.histogram(Kelp());
  const std::size_t n = h.size();
  const auto [j, i] = occupiedSpan(h);
  // A mean in bin units as a value: linear inside its bin.
  const auto toValue = [&](double mean) {
    const double b = std::floor(mean);
    const auto [lo, hi] = histogramBinRange(view.info(), static_cast<std::uint64_t>(b), n);
    return lo + (mean - b) * (hi - lo);
  };
  if (i == j) {
    lowerMean = toValue(0.0);
    upperMean = toValue(static_cast<double>(j));
    return degenerateThreshold<T>(view.info());
  }
  std::vector<std::uint64_t> weighted(h);
  for (std::size_t k = j; k <= i; ++k)
    weighted[k] = h[k] * k;
  // The mean of bins a to b, or the fallback when they hold nothing (which the occupied end bins of
  // both classes rule out).
  const auto classMean = [&](std::size_t a, std::size_t b, double fallback) {
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t k = a; k <= b; ++k) {
      sum += static_cast<double>(weighted[k]);
      count += h[k];
    }
    return count == 0 ? fallback : sum / static_cast<double>(count);
  };
  std::size_t s = (j + i) / 2;
  // The split only moves one way within [j, i - 1], so n rounds always suffice.
  for (std::size_t round = 0; round < n; ++round) {
    lowerMean = classMean(j, s, static_cast<double>(j + s) / 2.0);
    upperMean = classMean(s + 1, i, static_cast<double>(i + s) / 2.0);
    const auto next = static_cast<std::size_t>((upperMean + lowerMean) * 0.5);
    if (next == s)
      break;
    s = next;
  }
  lowerMean = toValue(lowerMean);
  upperMean = toValue(upperMean);
  return thresholdValueAs<T>(histogramBinRange(view.info(), s, n).first);
}

template <bool withProgress>
template <VoxelValue T>
T KelpAutoThreshold<withProgress>::backgroundThreshold(const Kelp& img) requires(!withProgress)
{
  checkVoxelType<T>(img);
  const Kelp view = img.view(0, 0);
  const std::vector<std::uint64_t> h = view.histogram(Kelp());
  const auto [j, i] = occupiedSpan(h);
  if (i < j + 2)
    return degenerateThreshold<T>(view.info());
  const std::size_t half = (i - j + 1) / 2;
  const auto fullest = static_cast<std::size_t>(std::max_element(h.begin() + j, h.begin() + j + half) - h.begin());
  return thresholdValueAs<T>(histogramBinRange(view.info(), fullest + 1, h.size()).first);
}

#define VORN_AUTO_THRESHOLD_INSTANCE_(T, Format, Bytes)                                                                \
  template T thresholdValueAs<T>(double);                                                                              \
  template T KelpAutoThreshold<false>::triangleThreshold<T>(const Kelp&, std::int64_t, std::int64_t);                  \
  template T KelpAutoThreshold<true>::triangleThreshold<T>(const Kelp&, std::int64_t, std::int64_t);                   \
  template T KelpAutoThreshold<false>::isodataThreshold<T>(double&, double&, const Kelp&, std::int64_t, std::int64_t); \
  template T KelpAutoThreshold<false>::backgroundThreshold<T>(const Kelp&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_AUTO_THRESHOLD_INSTANCE_)
#undef VORN_AUTO_THRESHOLD_INSTANCE_

}  // namespace vorn
