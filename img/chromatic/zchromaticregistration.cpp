// The registration method of the chromatic shift correction: the target channel registered onto
// the reference channel as the registration prepares an image pair, and resampled through the
// result.
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <QString>

#include "img/chromatic/zchromaticshiftcorrection.h"
#include "img/chromatic/zchromaticshiftcorrectionsettings.h"
#include "img/chromatic/zchromaticwarp_p.h"
#include "img/core/kelp.h"
#include "img/core/zexception.h"
#include "img/register/zregistrationpair.h"

namespace vorn {

namespace {

// These tables feed both the choices that checkTask accepts and the name lists given to the pair
// registration. The defaults of m_metric and m_transform repeat the first entries, so a changed
// spelling here must be changed there too.
constexpr std::string_view kMetrics[] = {"Normalized Cross-Correlation", "Normalized Mutual Information"};
constexpr std::string_view kTransforms[] = {"Translation", "Rigid"};

std::vector<QString> namesOf(const auto& table)
{
  std::vector<QString> names;
  // A string_view carries no promise of a terminating zero, so the length is passed along. Latin-1
  // is enough because the names are plain ASCII.
  for (std::string_view e : table)
    names.push_back(QString::fromLatin1(e.data(), static_cast<qsizetype>(e.size())));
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

// Prepared copies of both channels serve only to find the transform. The warp at the end reads the
// target channel from img itself, so the intensity preparation does not reach the result file.
template <VoxelValue T>
void ZChromaticShiftCorrection::registerChannels(const Kelp& img, std::uint64_t referenceChannel,
                                                 std::uint64_t targetChannel)
{
  LOG(INFO) << "";
  LOG(INFO) << "Registering Channel " << targetChannel << " to Channel " << referenceChannel;
  const KelpInfo& info = img.info();
  // Voxels per channel. Channels lie one after another, so channel c starts c * n voxels in: for
  // 512 x 512 x 10 voxels n is 2621440, and channel 2 starts at 5242880.
  const std::size_t n = info.width * info.height * info.depth;
  const ChannelStatistics& refStats = m_channelStatistics.at(referenceChannel);
  const ChannelStatistics& tgtStats = m_channelStatistics.at(targetChannel);
  // The arguments are positional and four of them are bools in a row, so the compiler does not
  // notice two that are swapped.
  const RegistrationPairSettings settings(m_removeBackground, m_removeHighForeground, m_brightBackground,
                                          m_useMultithreading, m_numScales, m_metric, m_transform, m_optimizer,
                                          {std::begin(kMetrics), std::end(kMetrics)},
                                          {std::begin(kTransforms), std::end(kTransforms)});
  RegistrationImage reference = registrationImage(img.typedData<T>(0) + referenceChannel * n, n);
  RegistrationImage target = registrationImage(img.typedData<T>(0) + targetChannel * n, n);
  // The reference goes first and the target second, in the images as in the pairs of median and
  // deviation; a swap would compile and exchange the roles of the channels. Both images are moved
  // from and must not be read after this call.
  std::optional<RegistrationPairResult> result =
    registerImagePair(std::move(reference), std::move(target), {refStats.foregroundMedian, refStats.foregroundStdDev},
                      {tgtStats.foregroundMedian, tgtStats.foregroundStdDev}, info.width, info.height, info.depth,
                      settings, fmt::format("channel {} to channel {}", targetChannel, referenceChannel));
  if (!result) {
    LOG(INFO) << "At least one image is empty, skip aligning.";
    // No file is written: a normal return would pass an older result file for this run's.
    throw ZException(fmt::format("Can not register channel {} to channel {}: at least one image is empty. Abort",
                                 targetChannel, referenceChannel));
  }
  // The target's statistics are used a second time here: their minimum, or maximum on a bright
  // background, fills the voxels that the transform takes from outside the image.
  detail::writeWithWarpedChannel<T>(img, targetChannel, tgtStats, m_brightBackground, *result->transform, m_resultFile);
}

#define VORN_CHROMATIC_REGISTRATION_(T, Format, Bytes)                                                                 \
  template void ZChromaticShiftCorrection::registerChannels<T>(const Kelp&, std::uint64_t, std::uint64_t);
VORN_FOR_EACH_VOXEL_TYPE(VORN_CHROMATIC_REGISTRATION_)
#undef VORN_CHROMATIC_REGISTRATION_

}  // namespace vorn
