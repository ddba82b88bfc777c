// The chromatic shift correction task: its parameters, task file and work function.
#include "img/chromatic/zchromaticshiftcorrection.h"

#include <cstdint>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>
#include <glog/logging.h>

#include "img/core/kelp.h"
#include "img/core/kelpinfo.h"
#include "img/core/kelpregion.h"
#include "img/core/zexception.h"
#include "img/core/zformat.h"
#include "img/core/zjson.h"
#include "img/core/zlog.h"

namespace vorn {

namespace {

const QString kRegistration = QStringLiteral("Registration");

}  // namespace

ZChromaticShiftCorrection::ZChromaticShiftCorrection() = default;
ZChromaticShiftCorrection::~ZChromaticShiftCorrection() = default;

void ZChromaticShiftCorrection::setInputOutput(const QString& inputFile, const QString& resultFile)
{
  m_inputFile = inputFile;
  m_resultFile = resultFile;
}

void ZChromaticShiftCorrection::setReferenceChannel(std::int64_t refChannel)
{
  m_referenceChannel = refChannel;
}
void ZChromaticShiftCorrection::setTargetChannel(std::int64_t targetChannel)
{
  m_targetChannel = targetChannel;
}
void ZChromaticShiftCorrection::setRemoveBackground(bool v)
{
  m_removeBackground = v;
}
void ZChromaticShiftCorrection::setRemoveHighForeground(bool v)
{
  m_removeHighForeground = v;
}
void ZChromaticShiftCorrection::setBrightBackground(bool v)
{
  m_brightBackground = v;
}
void ZChromaticShiftCorrection::setUseMultithreading(bool v)
{
  m_useMultithreading = v;
}
void ZChromaticShiftCorrection::setNumScales(std::uint64_t numScales)
{
  m_numScales = numScales;
}
void ZChromaticShiftCorrection::setMethod(const QString& method)
{
  m_method = method;
}
void ZChromaticShiftCorrection::setMetric(const QString& metric)
{
  m_metric = metric;
}
void ZChromaticShiftCorrection::setTransform(const QString& transform)
{
  m_transform = transform;
}
void ZChromaticShiftCorrection::setOptimizer(const QString& optimizer)
{
  m_optimizer = optimizer;
}

void ZChromaticShiftCorrection::read(const boost::json::object& task)
{
  const QString resultFile = jsonTextAt(task, "result_file");
  const QString inputFile = jsonTextAt(task, "input_file");
  setInputOutput(inputFile, resultFile);
  m_referenceChannel = jsonInt32At(task, "reference_channel");
  m_targetChannel = jsonInt32At(task, "target_channel");
  m_removeBackground = jsonBool(jsonAt(task, "remove_background"));
  m_removeHighForeground = jsonBool(jsonAt(task, "remove_high_foreground"));
  m_brightBackground = jsonBool(jsonAt(task, "bright_background"));
  m_method = jsonTextAt(task, "method");
  m_metric = jsonTextAt(task, "metric");
  m_transform = jsonTextAt(task, "transform");
  m_optimizer = jsonTextAt(task, "optimizer");
  m_useMultithreading = jsonBool(jsonAt(task, "use_multithreading"));
  const std::int32_t numScales = jsonExact<std::int32_t>(jsonAt(task, "num_scales"));
  // A negative count would widen to an enormous number of levels.
  if (numScales < 0)
    throw ZException(fmt::format("Invalid \"num_scales\": {}, a number of levels can not be negative", numScales));
  m_numScales = static_cast<std::uint64_t>(numScales);
}

void ZChromaticShiftCorrection::write(boost::json::object& task) const
{
  task["input_file"] = boost::json::value_from(m_inputFile);
  task["result_file"] = boost::json::value_from(m_resultFile);
  task["reference_channel"] = m_referenceChannel;
  task["target_channel"] = m_targetChannel;
  task["remove_background"] = m_removeBackground;
  task["remove_high_foreground"] = m_removeHighForeground;
  task["bright_background"] = m_brightBackground;
  task["method"] = boost::json::value_from(m_method);
  task["metric"] = boost::json::value_from(m_metric);
  task["transform"] = boost::json::value_from(m_transform);
  task["optimizer"] = boost::json::value_from(m_optimizer);
  task["use_multithreading"] = m_useMultithreading;
  task["num_scales"] = m_numScales;
}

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
  if (info.numTimes > 1)
    throw ZException(fmt::format("Can not align time sequence image: {}", info));
  const auto numChannels = static_cast<std::int64_t>(info.numChannels);
  const bool registration = m_method == kRegistration;
  if (m_targetChannel < 0 || m_targetChannel >= numChannels || (registration && m_referenceChannel == m_targetChannel))
    throw ZException(fmt::format("Wrong target channel: {}. Abort", m_targetChannel));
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

  dispatchVoxel(info, [&](auto tag) { channelStatistics<typename decltype(tag)::type>(img); });
  setProgress(0.5);
  dispatchVoxel(info, [&](auto tag) {
    using T = typename decltype(tag)::type;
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
