// The parameters of the chromatic shift correction task, their setters and their task-file form,
// apart from the work so that readers of task files stand without the process framework.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/object.hpp>
#include <QString>

#include "img/core/ztaskfields.h"

namespace vorn {

// The names the correction is chosen by, from the tables of the steps that act on them: the metrics
// and transforms of the channel registration and the objective presets.
std::vector<QString> chromaticMetricNames();
std::vector<QString> chromaticTransformNames();
std::vector<QString> chromaticPresetNames();

class ZChromaticShiftCorrectionSettings : public task::Form<ZChromaticShiftCorrectionSettings>
{
public:
  // The setters store their values unchecked; checkTask (at the start of a run) judges them.
  // Channels count from 0.
  void setInputOutput(const QString& inputFile, const QString& resultFile);
  void setReferenceChannel(std::int64_t refChannel);
  void setTargetChannel(std::int64_t targetChannel);
  void setRemoveBackground(bool v);
  void setRemoveHighForeground(bool v);
  void setBrightBackground(bool v);
  void setUseMultithreading(bool v);
  void setNumScales(std::uint64_t numScales);
  // "Registration", or the name of an objective preset.
  void setMethod(const QString& method);
  void setMetric(const QString& metric);
  void setTransform(const QString& transform);
  void setOptimizer(const QString& optimizer);

  // The task form (readTask, writeTask and checkTask, from task::Form). readTask requires all
  // thirteen keys; the paths are stored together once both are read, every later key right after
  // its lookup, so the fields before a failing key keep their new values. Channels and "num_scales"
  // must be exact 32-bit integers; a negative "num_scales" throws ZException. Other failures are
  // ZJsonReadError naming the key and what was expected.
  // checkTask throws ZException naming the setting, the value and what is valid: no input or result
  // file, an integer beyond the task file's 32 bits, a method that is neither "Registration" nor a
  // preset ("Unknown preset name: {}. Abort" and the choices), and for the registration an unknown
  // metric, transform or optimizer.

protected:
  ZChromaticShiftCorrectionSettings();
  ~ZChromaticShiftCorrectionSettings();
  ZChromaticShiftCorrectionSettings(const ZChromaticShiftCorrectionSettings&) = delete;
  ZChromaticShiftCorrectionSettings& operator=(const ZChromaticShiftCorrectionSettings&) = delete;

  bool usesRegistration() const;

  QString m_inputFile;
  QString m_resultFile;
  std::int64_t m_referenceChannel = -1;
  std::int64_t m_targetChannel = -1;
  bool m_removeBackground = true;
  bool m_removeHighForeground = true;
  bool m_brightBackground = false;
  bool m_useMultithreading = true;
  std::uint64_t m_numScales = 1;
  QString m_method = QStringLiteral("Registration");
  QString m_metric = QStringLiteral("Normalized Cross-Correlation");
  QString m_transform = QStringLiteral("Translation");
  QString m_optimizer = QStringLiteral("LBFGS");

private:
  friend class task::Form<ZChromaticShiftCorrectionSettings>;
  using Settings = ZChromaticShiftCorrectionSettings;
  static const task::Table<Settings>& taskTable();
};

}  // namespace vorn
