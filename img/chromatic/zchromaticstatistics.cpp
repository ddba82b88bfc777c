// The channel statistics of the chromatic shift correction: range, foreground median and spread.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/zexception.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {

namespace {

using ChannelStatistics = ZChromaticShiftCorrection::ChannelStatistics;

// Voxels per task of the counting pass.
constexpr std::size_t kCountingBlock = std::size_t(1) << 20;

// The statistics of a channel of a 1- or 2-byte integer type from the count of every value: the
// counts come from a parallel pass (per-thread tables, added up; counts are exact, so the order of
// the additions does not matter), and every statistic from the table. Minimum, maximum and median
// are those of the voxels themselves; the deviation sums the squared deviations per value.
template <class T>
ChannelStatistics countedStatistics(const T* first, std::size_t n)
{
  constexpr std::size_t kValues = std::size_t{1} << (8 * sizeof(T));
  constexpr auto kLowest = static_cast<std::int64_t>(std::numeric_limits<T>::lowest());
  using Table = std::vector<std::uint64_t>;
  tbb::enumerable_thread_specific<Table> tables([] { return Table(kValues, 0); });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kCountingBlock),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      Table& counts = tables.local();
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        ++counts[static_cast<std::size_t>(static_cast<std::int64_t>(first[i]) - kLowest)];
                    });
  Table counts(kValues, 0);
  for (const Table& t : tables)
    for (std::size_t v = 0; v < kValues; ++v)
      counts[v] += t[v];
  const auto valueOf = [](std::size_t v) { return static_cast<std::int64_t>(v) + kLowest; };
  ChannelStatistics s;
  std::size_t lowest = 0, highest = kValues - 1;
  while (counts[lowest] == 0)
    ++lowest;
  while (counts[highest] == 0)
    --highest;
  s.minimum = static_cast<double>(valueOf(lowest));
  s.maximum = static_cast<double>(valueOf(highest));
  // Unsigned: not zero; signed: above zero.
  const std::size_t fg = static_cast<std::size_t>(1 - kLowest);
  std::uint64_t count = 0;
  std::int64_t sum = 0;
  for (std::size_t v = fg; v < kValues; ++v) {
    count += counts[v];
    sum += static_cast<std::int64_t>(counts[v]) * valueOf(v);
  }
  if (count == 0)
    return s;
  // The exact sum, as the chunked sum of the voxels gives it.
  const double mean = static_cast<double>(sum) / static_cast<double>(count);
  double squares = 0.0;
  for (std::size_t v = fg; v < kValues; ++v)
    if (counts[v] != 0) {
      const double d = static_cast<double>(valueOf(v)) - mean;
      squares += static_cast<double>(counts[v]) * (d * d);
    }
  const double populationStd = std::sqrt(squares / static_cast<double>(count));
  // The sample variance from the population deviation; one voxel gives 0 / 0, NaN.
  s.foregroundStdDev =
    std::sqrt(populationStd * populationStd * static_cast<double>(count) / static_cast<double>(count - 1));
  // The values of (0-based) ranks (count - 1) / 2 and count / 2 of the foreground.
  const std::uint64_t lowRank = (count - 1) / 2, highRank = count / 2;
  std::uint64_t seen = 0;
  double low = 0.0;
  for (std::size_t v = fg; v < kValues; ++v) {
    if (seen <= lowRank && lowRank < seen + counts[v])
      low = static_cast<double>(valueOf(v));
    if (seen <= highRank && highRank < seen + counts[v]) {
      const double high = static_cast<double>(valueOf(v));
      s.foregroundMedian = lowRank == highRank ? high : (low + high) * 0.5;
      break;
    }
    seen += counts[v];
  }
  return s;
}

}  // namespace

template <VoxelValue T>
std::vector<ZChromaticShiftCorrection::ChannelStatistics> measureChannelStatistics(const Kelp& img)
{
  const KelpInfo& info = img.info();
  // parallel_minmax needs a sample: an image without voxels is refused before any record changes.
  if (img.isEmpty())
    throw ZException(fmt::format("Can not measure the channels of an empty image: {}. Abort", info));
  const std::size_t n = info.width * info.height * info.depth;
  std::vector<ChannelStatistics> statistics(info.numChannels);
  for (std::size_t c = 0; c < info.numChannels; ++c) {
    const T* first = img.typedData<T>(0) + c * n;
    const T* last = first + n;
    ChannelStatistics& s = statistics[c];
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
      s = countedStatistics(first, n);
      continue;
    }
    const auto [mn, mx] = parallel_minmax(first, last);
    s.minimum = static_cast<double>(mn);
    s.maximum = static_cast<double>(mx);
    // Unsigned: not zero; signed and float: above zero (NaN and -0.0 are not).
    const auto isForeground = [](T v) { return v > T(0); };
    // Freed before the next channel.
    std::vector<T> foreground;
    foreground.reserve(static_cast<std::size_t>(std::count_if(first, last, isForeground)));
    std::copy_if(first, last, std::back_inserter(foreground), isForeground);
    if (foreground.empty())
      continue;
    const std::size_t count = foreground.size();
    const auto [meanValue, populationStd] = meanAndStd(foreground.data(), foreground.data() + count);
    (void)meanValue;
    // The sample variance from the population deviation; one voxel gives 0 / 0, NaN.
    const double variance = populationStd * populationStd * static_cast<double>(count) / static_cast<double>(count - 1);
    s.foregroundStdDev = std::sqrt(variance);
    s.foregroundMedian = median(foreground.data(), foreground.data() + count);
  }
  return statistics;
}

#define VORN_CHROMATIC_STATISTICS_(T, Format, Bytes)                                                                   \
  template std::vector<ZChromaticShiftCorrection::ChannelStatistics> measureChannelStatistics<T>(const Kelp&);
VORN_FOR_EACH_VOXEL_TYPE(VORN_CHROMATIC_STATISTICS_)
#undef VORN_CHROMATIC_STATISTICS_

}  // namespace vorn
