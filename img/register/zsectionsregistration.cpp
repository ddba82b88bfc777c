// The sections registration task: fields, setters and the task form. The work is in
// zsectionsregistrationwork.cpp.
#include "img/register/zsectionsregistration.h"

#include <string_view>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zjson.h"

namespace vorn {

namespace {

// A count: an int32-exact number that is not negative (a negative one would become a count near
// 2^64).
std::uint64_t readCount(const boost::json::object& task, std::string_view key)
{
  const std::int64_t value = jsonInt32At(task, key);
  if (value < 0)
    throw ZException(fmt::format("Invalid task: \"{}\" is {}, a count can not be negative", key, value));
  return static_cast<std::uint64_t>(value);
}

}  // namespace

ZSectionsRegistration::ZSectionsRegistration() = default;

ZSectionsRegistration::~ZSectionsRegistration() = default;

void ZSectionsRegistration::setInputOutput(const QStringList& inputFiles, const QString& resultFile,
                                           std::int64_t fixedSliceIndex)
{
  m_inputFiles = inputFiles;
  m_resultFile = resultFile;
  m_fixedSliceIndex = fixedSliceIndex;
}

void ZSectionsRegistration::setReferenceChannel(std::int64_t refChannel)
{
  m_referenceChannel = refChannel;
}

void ZSectionsRegistration::setRemoveBackground(bool v)
{
  m_removeBackground = v;
}

void ZSectionsRegistration::setRemoveHighForeground(bool v)
{
  m_removeHighForeground = v;
}

void ZSectionsRegistration::setAllowFlip(bool v)
{
  m_allowFlip = v;
}

void ZSectionsRegistration::setBrightBackground(bool v)
{
  m_brightBackground = v;
}

void ZSectionsRegistration::setUseMultithreading(bool v)
{
  m_useMultithreading = v;
}

void ZSectionsRegistration::setMetric(const QString& metric)
{
  m_metric = metric;
}

void ZSectionsRegistration::setTransform(const QString& transform)
{
  m_transform = transform;
}

void ZSectionsRegistration::setOptimizer(const QString& optimizer)
{
  m_optimizer = optimizer;
}

void ZSectionsRegistration::setNumScales(std::uint64_t numScales)
{
  m_numScales = numScales;
}

void ZSectionsRegistration::setNumNeighbors(std::uint64_t numNeighbors)
{
  m_numNeighbors = numNeighbors;
}

void ZSectionsRegistration::adoptRunChoices(const ZSectionsRegistration& run)
{
  if (m_referenceChannel == -1)
    m_referenceChannel = run.m_referenceChannel;
  m_sliceStatistics = run.m_sliceStatistics;
}

void ZSectionsRegistration::read(const boost::json::object& task)
{
  const std::int64_t fixedSliceIndex = jsonInt32At(task, "fixed_slice_index");
  const QString resultFile = jsonTextAt(task, "result_file");
  QStringList inputFiles;
  for (const boost::json::value& item : jsonArray(jsonAt(task, "input_files")))
    inputFiles.push_back(boost::json::value_to<QString>(item));
  setInputOutput(inputFiles, resultFile, fixedSliceIndex);
  m_referenceChannel = jsonInt32At(task, "reference_channel");
  m_removeBackground = jsonBool(jsonAt(task, "remove_background"));
  m_removeHighForeground = jsonBool(jsonAt(task, "remove_high_foreground"));
  m_allowFlip = jsonBool(jsonAt(task, "allow_flip"));
  m_brightBackground = jsonBool(jsonAt(task, "bright_background"));
  m_metric = jsonTextAt(task, "metric");
  m_transform = jsonTextAt(task, "transform");
  m_optimizer = jsonTextAt(task, "optimizer");
  m_useMultithreading = jsonBool(jsonAt(task, "use_multithreading"));
  m_numScales = readCount(task, "num_scales");
  m_numNeighbors = readCount(task, "num_neighbors");
}

void ZSectionsRegistration::write(boost::json::object& task) const
{
  task["input_files"] = boost::json::value_from(m_inputFiles);
  task["result_file"] = boost::json::value_from(m_resultFile);
  task["fixed_slice_index"] = m_fixedSliceIndex;
  task["reference_channel"] = m_referenceChannel;
  task["remove_background"] = m_removeBackground;
  task["remove_high_foreground"] = m_removeHighForeground;
  task["allow_flip"] = m_allowFlip;
  task["bright_background"] = m_brightBackground;
  task["metric"] = boost::json::value_from(m_metric);
  task["transform"] = boost::json::value_from(m_transform);
  task["optimizer"] = boost::json::value_from(m_optimizer);
  task["use_multithreading"] = m_useMultithreading;
  task["num_scales"] = m_numScales;
  task["num_neighbors"] = m_numNeighbors;
}

}  // namespace vorn
