// The channel statistics of the chromatic shift correction: range, foreground median and spread.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/zexception.h"
#include "img/stats/zstatisticsutils.h"

namespace vorn {

template <VoxelValue T>
std::vector<ZChromaticShiftCorrection::ChannelStatistics> measureChannelStatistics(const Kelp& img)
{
  using ChannelStatistics = ZChromaticShiftCorrection::ChannelStatistics;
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
