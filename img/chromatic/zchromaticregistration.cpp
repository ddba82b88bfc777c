// The registration method of the chromatic shift correction: the two channels prepared to one
// intensity scale, smoothed, registered, and the target channel resampled through the result.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <QString>

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "img/chromatic/zchromaticwarp_p.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/match/zimagemetric.h"
#include "img/register/kelpregistration.h"
#include "img/register/zregistrationnumericdiffcostfunction.h"
#include "img/transform/zimagetransform.h"

namespace vorn {

namespace {

// The working copy of one channel in double and the bounds that decide emptiness and the common
// intensity scale; the bounds change only by the preparation rules, never from the values.
struct PreparedChannel
{
  std::vector<double> values;
  double lower = std::numeric_limits<double>::max();
  double upper = -std::numeric_limits<double>::max();

  // No contrast: a constant channel, or (float) one without a number, whose lower bound stays
  // above its upper one.
  bool empty() const { return !(lower < upper); }
};

template <VoxelValue T>
PreparedChannel copyChannel(const T* first, std::size_t n)
{
  PreparedChannel c;
  c.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(first[i]);
    c.values[i] = v;
    // NaN passes neither comparison.
    if (v < c.lower)
      c.lower = v;
    if (v > c.upper)
      c.upper = v;
  }
  return c;
}

// Values strictly below (dark) or above (bright) the background level become the common extreme.
void removeBackground(PreparedChannel& c, double level, double extreme, bool bright)
{
  for (double& v : c.values)
    if (bright ? v > level : v < level)
      v = extreme;
  (bright ? c.upper : c.lower) = extreme;
}

// Values beyond level +- 3 sd are clipped to that limit. A NaN sd (one foreground voxel) gives a
// NaN limit: no value compares beyond it, and fmin/fmax keep the bound.
void clipHighForeground(PreparedChannel& c, double level, double sd, bool bright)
{
  if (bright) {
    const double limit = level - 3.0 * sd;
    for (double& v : c.values)
      if (v < limit)
        v = limit;
    c.lower = std::fmax(c.lower, limit);
  } else {
    const double limit = level + 3.0 * sd;
    for (double& v : c.values)
      if (v > limit)
        v = limit;
    c.upper = std::fmin(c.upper, limit);
  }
}

const char* const kMetrics[] = {"Normalized Cross-Correlation", "Normalized Mutual Information"};
const char* const kTransforms[] = {"Translation", "Rigid"};

bool inTable(const QString& name, const auto& table)
{
  return std::any_of(std::begin(table), std::end(table), [&](const char* e) { return name == QLatin1String(e); });
}

std::vector<QString> namesOf(const auto& table)
{
  std::vector<QString> names;
  for (const char* e : table)
    names.push_back(QString::fromLatin1(e));
  return names;
}

}  // namespace

std::vector<QString> chromaticMetricNames()
{
  return namesOf(kMetrics);
}

std::vector<QString> chromaticTransformNames()
{
  return namesOf(kTransforms);
}

template <VoxelValue T>
void ZChromaticShiftCorrection::registerChannels(const Kelp& img, std::uint64_t referenceChannel,
                                                 std::uint64_t targetChannel)
{
  LOG(INFO) << "";
  LOG(INFO) << "Registering Channel " << targetChannel << " to Channel " << referenceChannel;
  const KelpInfo& info = img.info();
  const std::size_t width = info.width;
  const std::size_t height = info.height;
  const std::size_t depth = info.depth;
  const std::size_t n = width * height * depth;
  const auto skip = [&] {
    LOG(INFO) << "At least one image is empty, skip aligning.";
    // No file is written: a normal return would pass an older result file for this run's.
    throw ZException(fmt::format("Can not register channel {} to channel {}: at least one image is empty. Abort",
                                 targetChannel, referenceChannel));
  };
  PreparedChannel ref = copyChannel(img.typedData<T>(0) + referenceChannel * n, n);
  PreparedChannel tgt = copyChannel(img.typedData<T>(0) + targetChannel * n, n);
  if (n == 0 || ref.empty() || tgt.empty())
    skip();

  const ChannelStatistics& refStats = m_channelStatistics.at(referenceChannel);
  const ChannelStatistics& tgtStats = m_channelStatistics.at(targetChannel);
  const bool bright = m_brightBackground;
  if (m_removeBackground) {
    const double extreme = bright ? std::max(ref.upper, tgt.upper) : std::min(ref.lower, tgt.lower);
    removeBackground(ref, refStats.foregroundMedian, extreme, bright);
    removeBackground(tgt, tgtStats.foregroundMedian, extreme, bright);
  }
  if (m_removeHighForeground) {
    clipHighForeground(ref, refStats.foregroundMedian, refStats.foregroundStdDev, bright);
    clipHighForeground(tgt, tgtStats.foregroundMedian, tgtStats.foregroundStdDev, bright);
  }
  if (ref.empty() || tgt.empty())
    skip();

  // One affine map for both channels, so a value means the same intensity in each.
  const double lo = std::min(ref.lower, tgt.lower);
  const double hi = std::max(ref.upper, tgt.upper);
  const double scale = 1.0 / (hi - lo);
  for (PreparedChannel* c : {&ref, &tgt})
    for (double& v : c->values)
      v = (v - lo) * scale;

  // Plane by plane, never across z.
  std::vector<double> smoothedRef(n, 0.0);
  std::vector<double> smoothedTgt(n, 0.0);
  const std::size_t plane = width * height;
  for (std::size_t z = 0; z < depth; ++z) {
    smoothForRegistration(ref.values.data() + z * plane, width, height, 2.5, 2.5, smoothedRef.data() + z * plane, 0.0,
                          m_useMultithreading);
    smoothForRegistration(tgt.values.data() + z * plane, width, height, 2.5, 2.5, smoothedTgt.data() + z * plane, 0.0,
                          m_useMultithreading);
  }
  ref = {};
  tgt = {};

  VORN_CHECK(inTable(m_metric, kMetrics), "impossible metric type selection");
  ZImageMetric metric;
  metric.type = registrationMetricType(m_metric);
  VORN_CHECK(inTable(m_transform, kTransforms), "impossible transform type selection");
  // Centred at half the extents, sampling Linear with Clamp edges and fill 0.
  const std::unique_ptr<ZImageTransform> transform = createRegistrationTransform(m_transform, width, height, depth);

  ZRegistrationNumericDiffCostFunction cost;
  cost.m_metric = &metric;
  cost.m_relativeStep = 1e-6;
  KelpRegistration registration;
  registration.m_useMultithreading = m_useMultithreading;
  registration.m_costFunction = &cost;
  registration.setOptimizer(m_optimizer);
  registration.m_numScales = std::max<std::uint64_t>(m_numScales, 1);
  registration.m_transform = transform.get();
  Kelp fixedImg;
  fixedImg.wrapDoubleData(smoothedRef.data(), width, height, depth);
  Kelp movingImg;
  movingImg.wrapDoubleData(smoothedTgt.data(), width, height, depth);
  registration.m_fixedImg = &fixedImg;
  registration.m_movingImg = &movingImg;
  (void)registration.run();

  detail::writeWithWarpedChannel<T>(img, targetChannel, tgtStats, bright, *transform, m_resultFile);
}

#define VORN_CHROMATIC_REGISTRATION_(T, Format, Bytes)                                                                 \
  template void ZChromaticShiftCorrection::registerChannels<T>(const Kelp&, std::uint64_t, std::uint64_t);
VORN_FOR_EACH_VOXEL_TYPE(VORN_CHROMATIC_REGISTRATION_)
#undef VORN_CHROMATIC_REGISTRATION_

}  // namespace vorn
