// The work of the sections registration task: statistics of every section, the registration of
// each section against its next neighbours, the resolution of the pair transforms from the fixed
// section and the write of the warped stack.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glog/logging.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "img/core/kelp.h"
#include "img/core/kelpsource.h"
#include "img/core/voxeltype.h"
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
  tbb::parallel_for(
    tbb::blocked_range<std::uint64_t>(0, info.depth, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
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
    });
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

  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::unique_ptr<ZImageTransform>, double>> pairs;
  const double total = static_cast<double>(depth) * static_cast<double>(m_numNeighbors);
  std::uint64_t counter = 0;
  for (std::uint64_t i = 0; i < depth; ++i) {
    // min(i + numNeighbors, depth - 1) without overflowing for a huge count.
    const std::uint64_t last = m_numNeighbors >= depth - 1 - i ? depth - 1 : i + m_numNeighbors;
    for (std::uint64_t j = i + 1; j <= last; ++j) {
      auto [value, transform] =
        dispatchVoxel(info, [&](auto tag) { return registerSectionPair<typename decltype(tag)::type>(img, i, j); });
      pairs[{i, j}] = {std::move(transform), value};
      ++counter;
      setProgress(static_cast<double>(counter) / total);
    }
  }

  // Each pair (i, j) maps section-i coordinates to section-j coordinates, so along a chain from
  // the fixed section each pair acts after the transform of the section it extends.
  const ZImageAffine2DTransform identity;
  ZImageTransformResolve resolver;
  resolver.setPairActsLast(true);
  resolver.setImageTransform(static_cast<std::uint64_t>(m_fixedSliceIndex), &identity);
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
    sampling.fillValue = m_brightBackground ? m_sliceStatistics[k].max : m_sliceStatistics[k].min;
  }
  img.setTransforms(&globals);

  const std::uint64_t bytes =
    info.width * info.height * info.depth * info.numChannels * info.numTimes * info.bytesPerVoxel;
  // 3 * bytes <= memory, without overflowing.
  if (bytes <= ZSystemInfo::instance().totalPhysicalMemory / 3) {
    img.wholeImg().save(m_resultFile, FileFormat::Unknown, KelpWriteParameters());
  } else {
    KelpIO::instance().writeImg(m_resultFile, img, FileFormat::Unknown, KelpWriteParameters());
  }
  img.setTransforms(nullptr);
  setProgress(1.0);
}

}  // namespace vorn
