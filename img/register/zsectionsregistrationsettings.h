// The parameters of the sections registration task, their setters and their task-file form, apart
// from the work so that readers of task files stand without the process framework.
#pragma once

#include <cstdint>

#include <boost/json/object.hpp>
#include <QString>
#include <QStringList>

#include "img/core/ztaskfields.h"

namespace vorn {

class ZSectionsRegistrationSettings : public task::Form<ZSectionsRegistrationSettings>
{
public:
  // The setters store their values unchecked; checkTask (at the start of a run) judges them.
  void setInputOutput(const QStringList& inputFiles, const QString& resultFile, std::int64_t fixedSliceIndex);
  void setReferenceChannel(std::int64_t refChannel);
  void setRemoveBackground(bool v);
  void setRemoveHighForeground(bool v);
  // Stored, logged and saved; no step of the registration reads it.
  void setAllowFlip(bool v);
  void setBrightBackground(bool v);
  void setUseMultithreading(bool v);
  void setMetric(const QString& metric);
  void setTransform(const QString& transform);
  void setOptimizer(const QString& optimizer);
  void setNumScales(std::uint64_t numScales);
  void setNumNeighbors(std::uint64_t numNeighbors);

  std::int64_t referenceChannel() const noexcept { return m_referenceChannel; }

  // The task form (readTask, writeTask and checkTask, from task::Form). readTask requires all
  // fourteen keys. "fixed_slice_index", "result_file" and "input_files" are looked up first and
  // assigned together; every later key is assigned right after its own lookup, so a failing key
  // leaves the earlier ones applied. Integers must convert exactly to int32 (3.0 reads as 3, 3.5
  // fails); a negative "num_scales" or "num_neighbors" throws ZException naming the key. Other
  // failures are ZJsonReadError naming the key and what was expected.
  // checkTask throws ZException naming the setting, the value and what is valid: no input files or
  // result file, an integer beyond the task file's 32 bits, an unknown metric, transform or
  // optimizer.

protected:
  ZSectionsRegistrationSettings();
  ~ZSectionsRegistrationSettings();
  ZSectionsRegistrationSettings(const ZSectionsRegistrationSettings&) = delete;
  ZSectionsRegistrationSettings& operator=(const ZSectionsRegistrationSettings&) = delete;

  QStringList m_inputFiles;
  QString m_resultFile;
  std::int64_t m_fixedSliceIndex = 0;
  std::int64_t m_referenceChannel = -1;
  bool m_removeBackground = true;
  bool m_removeHighForeground = true;
  bool m_allowFlip = false;
  bool m_brightBackground = false;
  bool m_useMultithreading = true;
  std::uint64_t m_numScales = 1;
  std::uint64_t m_numNeighbors = 1;
  QString m_metric = QStringLiteral("Log Absolute Differences");
  QString m_transform = QStringLiteral("Rigid");
  QString m_optimizer = QStringLiteral("LBFGS");

private:
  friend class task::Form<ZSectionsRegistrationSettings>;
  using Settings = ZSectionsRegistrationSettings;
  static const task::Table<Settings>& taskTable();
};

}  // namespace vorn
