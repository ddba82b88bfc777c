// The chromatic shift correction task: its parameters, task file and work function.
#include "img/chromatic/zchromaticshiftcorrection.h"

#include <cstdint>

#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zlog.h"

namespace vorn {

ZChromaticShiftCorrection::ZChromaticShiftCorrection() = default;
ZChromaticShiftCorrection::~ZChromaticShiftCorrection() = default;

// read, write and checkSettings connect the virtual interface of the process to the task form
// inherited from the settings class, so a new parameter needs a row in taskTable and no change
// here.
void ZChromaticShiftCorrection::read(const boost::json::object& task)
{
  readTask(task);
}

void ZChromaticShiftCorrection::write(boost::json::object& task) const
{
  writeTask(task);
}

void ZChromaticShiftCorrection::checkSettings() const
{
  checkTask();
}

// Checks come first, then the statistics, then one of the two corrections. Failures leave as
// exceptions, so resultReady is emitted only when no step threw.
void ZChromaticShiftCorrection::doWork()
{
  LOG(INFO) << "";
  LOG(INFO) << "Start Chromatic Shift Correction";
  logLongString(taskString());
  LOG(INFO) << "";
  LOG(INFO) << fmt::format("Image Filename: {}", m_inputFile);
  LOG(INFO) << fmt::format("Result Filename: {}", m_resultFile);
  LOG(INFO) << fmt::format("Method: {}", m_method);

  // The whole image, every channel and time point, before any check.
  const Kelp img(m_inputFile, KelpRegion(), 0, 1, 1, 1, FileFormat::Unknown);
  const KelpInfo& info = img.info();
  if (info.numChannels < 2)
    throw ZException("Only one channel. Do not need correction");
  // The statistics and the warp work on time point 0 only, so a sequence is refused rather than
  // corrected in part.
  if (info.numTimes > 1)
    throw ZException(fmt::format("Can not align time sequence image: {}", info));
  const auto numChannels = static_cast<std::int64_t>(info.numChannels);
  const bool registration = usesRegistration();
  // Both channels default to -1, which the tests below zero catch. Equal channels matter to the
  // registration only, since a preset does not use the reference.
  if (m_targetChannel < 0 || m_targetChannel >= numChannels || (registration && m_referenceChannel == m_targetChannel))
    throw ZException(fmt::format("Wrong target channel: {}. Abort", m_targetChannel));
  // Channels are stored from 0 and logged from 1, so a stored 0 appears as 1. The error texts keep
  // the stored number.
  LOG(INFO) << "Target Channel: " << m_targetChannel + 1 << " (start from 1)";
  if (registration) {
    if (m_referenceChannel < 0 || m_referenceChannel >= numChannels)
      throw ZException(fmt::format("Wrong reference channel: {}. Abort", m_referenceChannel));
    LOG(INFO) << "Reference Channel: " << m_referenceChannel + 1 << " (start from 1)";
    LOG(INFO) << "Remove Background: " << (m_removeBackground ? 1 : 0);
    LOG(INFO) << "Remove High Foreground: " << (m_removeHighForeground ? 1 : 0);
    LOG(INFO) << "Multithreading: " << (m_useMultithreading ? 1 : 0);
    LOG(INFO) << fmt::format("Metirc: {}", m_metric);
    LOG(INFO) << fmt::format("Transform: {}", m_transform);
    LOG(INFO) << fmt::format("Optimizer: {}", m_optimizer);
  }

  // Must come before the correction: both methods look up the target's record in
  // m_channelStatistics. The tag carries the voxel type of the image into the template call.
  dispatchVoxel(info, [&](auto tag) { channelStatistics<typename decltype(tag)::type>(img); });
  setProgress(0.5);
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Both channel numbers were checked above, so the casts to unsigned cannot wrap.
    if (registration)
      registerChannels<T>(img, static_cast<std::uint64_t>(m_referenceChannel),
                          static_cast<std::uint64_t>(m_targetChannel));
    else
      applyPreset<T>(img, m_targetChannel, m_method);
  });
  Q_EMIT resultReady(m_resultFile);
  setProgress(1.0);
}

}  // namespace vorn
