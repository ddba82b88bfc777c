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

#include "img/register/zsectionsregistrationsettings.h"
#include "img/runtime/kelpprocess.h"

namespace vorn {

class ZCachedImg;
class ZImageTransform;

class ZSectionsRegistration
  : public KelpProcess
  , public ZSectionsRegistrationSettings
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

  // The parameters and their setters are ZSectionsRegistrationSettings'.

  // Takes what a finished run of a copy of this task chose: its reference channel while this
  // task's is still -1, and its statistics (a binding runs a copy without the interpreter lock).
  void adoptRunChoices(const ZSectionsRegistration& run);
  const std::vector<SliceStatistics>& sliceStatistics() const noexcept { return m_sliceStatistics; }

  void read(const boost::json::object& task) override;
  void write(boost::json::object& task) const override;
  void checkSettings() const override;

protected:
  // Throws ZException for a stack that cannot be registered (texts in the class's source),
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

  std::vector<SliceStatistics> m_sliceStatistics;
};

}  // namespace vorn
