// The work of the sections registration task: statistics of every section, the registration of
// each section against its next neighbours, the resolution of the pair transforms from the fixed
// section and the write of the warped stack.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "img/core/kelp.h"
#include "img/core/kelpsource.h"
#include "img/core/voxeltype.h"
#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zlog.h"
#include "img/core/zsysteminfo.h"
#include "img/io/kelpio.h"
#include "img/library/zcachedimg.h"
#include "img/register/zregistrationpair.h"
#include "img/register/zsectionsregistration.h"
#include "img/stats/zstatisticsutils.h"
#include "img/transform/zimagematrix2dtransform.h"
#include "img/transform/zimagetransformresolve.h"

namespace vorn {

namespace {

// The cost that marks a pair skipped as empty: used only where no cheaper connection exists.
constexpr double kEmptyPairCost = 1e10;

std::pair<double, std::unique_ptr<ZImageTransform>> emptyPair()
{
  LOG(INFO) << "At least one image is empty, skip registratering.";
  return {kEmptyPairCost, std::make_unique<ZImageRigid2DTransform>()};
}

const char* flag(bool v)
{
  return v ? "1" : "0";
}

using SectionPair = std::pair<std::uint64_t, std::uint64_t>;
using PairResult = std::pair<double, std::unique_ptr<ZImageTransform>>;
using PairMap = std::map<SectionPair, std::pair<std::unique_ptr<ZImageTransform>, double>>;

// The pairs of a run in their order: i from 0 to depth - 1, j from i + 1 to min(i + neighbors,
// depth - 1).
class PairOrder
{
public:
  PairOrder(std::uint64_t depth, std::uint64_t neighbors)
    : m_depth(depth)
    , m_neighbors(neighbors)
  {
  }

  bool next(SectionPair& pair)
  {
    while (m_i < m_depth) {
      // min(i + neighbors, depth - 1) without overflowing for a huge count.
      const std::uint64_t last = m_neighbors >= m_depth - 1 - m_i ? m_depth - 1 : m_i + m_neighbors;
      if (m_j <= last) {
        pair = {m_i, m_j++};
        return true;
      }
      ++m_i;
      m_j = m_i + 1;
    }
    return false;
  }

private:
  std::uint64_t m_depth;
  std::uint64_t m_neighbors;
  std::uint64_t m_i = 0;
  std::uint64_t m_j = 1;
};

// How many pairs register at once: one per thread of the arena, as far as a quarter of the memory
// holds their working sets (about 16 doubles per voxel of a section: its planes as read and in
// double, smoothed, warped, the level images and the phase correlation's spectra); 1 without
// multithreading.
std::size_t pairsAtOnce(const KelpInfo& info, bool useMultithreading)
{
  if (!useMultithreading)
    return 1;
  const std::uint64_t perPair =
    std::max<std::uint64_t>(info.width * info.height * (16 * 8 + 2 * info.bytesPerVoxel), 1);
  const std::uint64_t fit = ZSystemInfo::instance().totalPhysicalMemory / 4 / perPair;
  const auto threads = static_cast<std::uint64_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, threads));
}

// Registers the pairs of `order` with registerPair(i, j), one after another or `atOnce` at a time
// in parallel, and hands each result to done(pair, result) on the calling thread in pair order.
// A batch run in parallel holds its pairs' log lines back and writes each pair's before its result
// is taken, so the log reads as if the pairs ran one after another; a pair that failed rethrows at
// its turn, after the pairs before it were taken, and the pairs after it are dropped.
template <class Register, class Done>
void registerInOrder(PairOrder order, std::size_t atOnce, Register registerPair, Done done)
{
  SectionPair pair;
  if (atOnce <= 1) {
    while (order.next(pair))
      done(pair, registerPair(pair.first, pair.second));
    return;
  }
  std::vector<SectionPair> batch;
  for (;;) {
    batch.clear();
    while (batch.size() < atOnce && order.next(pair))
      batch.push_back(pair);
    if (batch.empty())
      return;
    const std::size_t n = batch.size();
    const std::unique_ptr<DeferredLog[]> logs(new DeferredLog[n]);
    std::vector<PairResult> results(n);
    std::vector<std::exception_ptr> errors(n);
    // The pairs' solves look at the run's stop token, which the workers take from this thread.
    const auto registerPairs = [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        const LogDeferral deferral(logs[k]);
        try {
          results[k] = registerPair(batch[k].first, batch[k].second);
        } catch (...) {
          errors[k] = std::current_exception();
        }
      }
    };
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), carryCancellation(registerPairs),
                      tbb::simple_partitioner());
    for (std::size_t k = 0; k < n; ++k) {
      logs[k].replay();
      if (errors[k])
        std::rethrow_exception(errors[k]);
      done(batch[k], std::move(results[k]));
    }
  }
}

// The global transform of every section from the pairs, resolved from the fixed section, with the
// output sampling (Cubic, Constant outside with each section's minimum, or maximum on a bright
// background).
ZImageTransformMap resolveSections(const PairMap& pairs, std::uint64_t fixed, std::uint64_t depth,
                                   const std::vector<ZSectionsRegistration::SliceStatistics>& statistics,
                                   bool brightBackground)
{
  // Each pair (i, j) maps section-i coordinates to section-j coordinates, so along a chain from
  // the fixed section each pair acts after the transform of the section it extends.
  const ZImageAffine2DTransform identity;
  ZImageTransformResolve resolver;
  resolver.setPairActsLast(true);
  resolver.setImageTransform(fixed, &identity);
  for (const auto& [key, entry] : pairs)
    resolver.setPairTransform(key.first, key.second, entry.first.get(), entry.second);
  ZImageTransformMap globals = resolver.resolve();
  for (std::uint64_t k = 0; k < depth; ++k) {
    const auto it = globals.find(k);
    if (it == globals.end())
      throw std::out_of_range("invalid map<K, T> key");
    SamplingParameters& sampling = it->second->sampling;
    sampling.interpolant = Interpolant::Cubic;
    sampling.outsideToFill = false;
    sampling.boundaryMode = BoundaryMode::Constant;
    sampling.fillValue = brightBackground ? statistics[k].max : statistics[k].min;
  }
  return globals;
}

// The warped stack: assembled whole when three times its bytes fit in the memory, else written
// slice by slice with the sections image as the provider.
void writeSections(ZCachedImg& img, const KelpInfo& info, const QString& resultFile)
{
  const std::uint64_t bytes =
    info.width * info.height * info.depth * info.numChannels * info.numTimes * info.bytesPerVoxel;
  // 3 * bytes <= memory, without overflowing.
  if (bytes <= ZSystemInfo::instance().totalPhysicalMemory / 3)
    img.wholeImg().save(resultFile, FileFormat::Unknown, KelpWriteParameters());
  else
    KelpIO::instance().writeImg(resultFile, img, FileFormat::Unknown, KelpWriteParameters());
}

}  // namespace

template <class T>
void ZSectionsRegistration::pickReferenceChannel(const ZCachedImg& img)
{
  const KelpInfo info = img.imgInfo();
  const Kelp plane = img.slice(static_cast<std::uint64_t>(m_fixedSliceIndex), 0);
  const std::uint64_t voxels = info.width * info.height;
  const T* data = plane.typedData<T>(0);
  const auto channelSum = [&](std::uint64_t c) { return parallel_sum(data + c * voxels, data + (c + 1) * voxels); };
  std::uint64_t end = info.numChannels;
  if (info.lastChannelIsAlphaChannel)
    --end;
  std::int64_t best = 0;
  double bestSum = channelSum(0);
  for (std::uint64_t c = 1; c < end; ++c) {
    const double sum = channelSum(c);
    if (m_brightBackground ? sum < bestSum : sum > bestSum) {
      best = static_cast<std::int64_t>(c);
      bestSum = sum;
    }
  }
  m_referenceChannel = best;
}

template <class T>
void ZSectionsRegistration::computeSliceStatistics(const ZCachedImg& img)
{
  const KelpInfo info = img.imgInfo();
  const std::uint64_t voxels = info.width * info.height;
  const auto channel = static_cast<std::uint64_t>(m_referenceChannel);
  m_sliceStatistics.assign(info.depth, SliceStatistics());
  const auto planeStatistics = [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t z = r.begin(); z != r.end(); ++z) {
      const Kelp plane = img.channelSlice(z, channel);
      const T* data = plane.typedData<T>(0);
      SliceStatistics& s = m_sliceStatistics[z];
      const auto [mn, mx] = parallel_minmax(data, data + voxels);
      s.min = static_cast<double>(mn);
      s.max = static_cast<double>(mx);
      std::vector<T> positive;
      std::copy_if(data, data + voxels, std::back_inserter(positive), [](T v) { return v > T(0); });
      if (positive.empty())
        continue;
      const auto [mean, populationStd] = meanAndStd(positive.data(), positive.data() + positive.size());
      const auto n = static_cast<double>(positive.size());
      s.mean = mean;
      // The sample deviation; with one voxel it is undefined (0 / 0) and taken as 0.
      s.stdDev = positive.size() < 2 ? 0.0 : populationStd * std::sqrt(n / (n - 1.0));
      s.median = median(positive.data(), positive.data() + positive.size());
    }
  };
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, info.depth, 1), carryCancellation(planeStatistics));
}

template <class T>
std::pair<double, std::unique_ptr<ZImageTransform>> ZSectionsRegistration::registerSectionPair(const ZCachedImg& img,
                                                                                               std::uint64_t i,
                                                                                               std::uint64_t j) const
{
  LOG(INFO) << "";
  LOG(INFO) << "Registering Image " << j << " to Image " << i;
  const KelpInfo info = img.imgInfo();
  const std::uint64_t voxels = info.width * info.height;
  const auto channel = static_cast<std::uint64_t>(m_referenceChannel);
  const auto foreground = [&](std::uint64_t k) {
    return RegistrationForeground{m_sliceStatistics[k].median, m_sliceStatistics[k].stdDev};
  };
  const RegistrationPairSettings settings(m_removeBackground, m_removeHighForeground, m_brightBackground,
                                          m_useMultithreading, m_numScales, m_metric, m_transform, m_optimizer, {}, {});
  RegistrationImage a = registrationImage(img.channelSlice(i, channel).typedData<T>(0), voxels);
  RegistrationImage b = registrationImage(img.channelSlice(j, channel).typedData<T>(0), voxels);
  std::optional<RegistrationPairResult> result =
    registerImagePair(std::move(a), std::move(b), foreground(i), foreground(j), info.width, info.height, 1, settings,
                      fmt::format("pair ({}, {})", i, j));
  if (!result)
    return emptyPair();
  return {result->cost, std::move(result->transform)};
}

void ZSectionsRegistration::doWork()
{
  LOG(INFO) << "";
  LOG(INFO) << "Start Sections Registration";
  logLongString(taskString());
  LOG(INFO) << "";
  std::vector<std::string> names;
  for (const QString& name : m_inputFiles)
    names.push_back(name.toStdString());
  LOG(INFO) << fmt::format("Image Filenames: {}", names);
  LOG(INFO) << "Result Filename: " << m_resultFile.toStdString();

  const KelpSource source(m_inputFiles, Dimension::Z, true, KelpRegion(), 0, FileFormat::Unknown, true,
                          m_brightBackground);
  LOG(INFO) << "Image Info: " << toJsonString(source);
  ZCachedImg img(source);
  const KelpInfo info = img.imgInfo();
  const std::uint64_t depth = info.depth;
  if (depth <= 1)
    throw ZException("Only one slice. Do not need alignment.");
  if (info.numTimes > 1)
    throw ZException(fmt::format("Can not align time sequence image: {}", info));
  if (m_fixedSliceIndex < 0 || static_cast<std::uint64_t>(m_fixedSliceIndex) >= depth)
    throw ZException(fmt::format("Wrong fixed image index: {}. Abort", m_fixedSliceIndex));
  LOG(INFO) << "Fixed Image Index: " << m_fixedSliceIndex + 1 << " (start from 1)";

  if (m_referenceChannel == -1) {
    if (info.numChannels == 1)
      m_referenceChannel = 0;
    else
      dispatchVoxel(info, [&](auto tag) { pickReferenceChannel<typename decltype(tag)::type>(img); });
  }
  if (m_referenceChannel < 0 || static_cast<std::uint64_t>(m_referenceChannel) >= info.numChannels)
    throw ZException(fmt::format("Wrong reference channel: {}. Abort", m_referenceChannel));
  LOG(INFO) << "Reference Channel: " << m_referenceChannel + 1 << " (start from 1)";
  LOG(INFO) << "Remove Background: " << flag(m_removeBackground);
  LOG(INFO) << "Remove High Foreground: " << flag(m_removeHighForeground);
  LOG(INFO) << "Allow Flip: " << flag(m_allowFlip);
  LOG(INFO) << "Multithreading: " << flag(m_useMultithreading);
  LOG(INFO) << "Metirc: " << m_metric.toStdString();
  LOG(INFO) << "Transform: " << m_transform.toStdString();
  LOG(INFO) << "Optimizer: " << m_optimizer.toStdString();

  dispatchVoxel(info, [&](auto tag) { computeSliceStatistics<typename decltype(tag)::type>(img); });

  PairMap pairs;
  const double total = static_cast<double>(depth) * static_cast<double>(m_numNeighbors);
  std::uint64_t counter = 0;
  registerInOrder(
    PairOrder(depth, m_numNeighbors), pairsAtOnce(info, m_useMultithreading),
    [&](std::uint64_t i, std::uint64_t j) {
      return dispatchVoxel(info,
                           [&](auto tag) { return registerSectionPair<typename decltype(tag)::type>(img, i, j); });
    },
    [&](const SectionPair& pair, PairResult result) {
      pairs[pair] = {std::move(result.second), result.first};
      ++counter;
      setProgress(static_cast<double>(counter) / total);
    });

  ZImageTransformMap globals =
    resolveSections(pairs, static_cast<std::uint64_t>(m_fixedSliceIndex), depth, m_sliceStatistics, m_brightBackground);
  img.setTransforms(&globals);
  writeSections(img, info, m_resultFile);
  img.setTransforms(nullptr);
  setProgress(1.0);
}

}  // namespace vorn
