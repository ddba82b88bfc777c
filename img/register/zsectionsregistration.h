// The sections registration task: the sections of a stack (the z-planes of one file or of several
// files concatenated along z) registered to their next neighbours by a 2-D transform, the pair
// transforms resolved into one transform per section from a fixed section, and the stack written
// with every section warped onto the fixed one.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <QString>
#include <QStringList>

#include "img/runtime/kelpprocess.h"

namespace vorn {

class ZCachedImg;
class ZImageTransform;

class ZSectionsRegistration : public KelpProcess
{
  Q_OBJECT

public:
  // Per section, from the reference channel's plane: min and max of all voxels; mean, median and
  // sample standard deviation of its positive voxels (0 without any; stdDev 0 with fewer than two).
  struct SliceStatistics
  {
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double median = 0.0;
    double stdDev = 0.0;
  };

  ZSectionsRegistration();
  ~ZSectionsRegistration() override;
  ZSectionsRegistration(const ZSectionsRegistration&) = delete;
  ZSectionsRegistration& operator=(const ZSectionsRegistration&) = delete;

  // The setters store their values unchecked; a run judges them.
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
  // Takes what a finished run of a copy of this task chose: its reference channel while this
  // task's is still -1, and its statistics (a binding runs a copy without the interpreter lock).
  void adoptRunChoices(const ZSectionsRegistration& run);
  const std::vector<SliceStatistics>& sliceStatistics() const noexcept { return m_sliceStatistics; }

  // All fourteen keys are required. "fixed_slice_index", "result_file" and "input_files" are looked
  // up first and assigned together; every later key is assigned right after its own lookup, so a
  // failing key leaves the earlier ones applied. Integers must convert exactly to int32 (3.0 reads
  // as 3, 3.5 fails); a negative "num_scales" or "num_neighbors" throws ZException naming the key.
  // Other failures are boost::system::system_error of the JSON layer.
  void read(const boost::json::object& task) override;
  void write(boost::json::object& task) const override;

protected:
  // Throws ZException for a stack that cannot be registered (texts in the class's source), the
  // failed checks of unknown metric, transform and optimizer names at the first pair registered,
  // std::out_of_range "invalid map<K, T> key" for a section no pair reaches, and
  // ZCancellationException from the progress report after a pair.
  void doWork() override;

private:
  template <class T>
  void pickReferenceChannel(const ZCachedImg& img);
  template <class T>
  void computeSliceStatistics(const ZCachedImg& img);
  template <class T>
  std::pair<double, std::unique_ptr<ZImageTransform>> registerSectionPair(const ZCachedImg& img, std::uint64_t i,
                                                                          std::uint64_t j) const;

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
  std::vector<SliceStatistics> m_sliceStatistics;
  QString m_metric = QStringLiteral("Log Absolute Differences");
  QString m_transform = QStringLiteral("Rigid");
  QString m_optimizer = QStringLiteral("LBFGS");
};

}  // namespace vorn
