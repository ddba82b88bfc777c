// Records what a root progress reporter emits, for tests of algorithms with progress.
#pragma once

#include <vector>

#include <QObject>

#include "img/runtime/kelpalgorithm.h"

namespace vorn::test {

// Collects the fractions a reporter without parent emits while this object lives.
class ProgressLog
{
public:
  explicit ProgressLog(KelpAlgorithmBaseWithProgressReporter& reporter)
    : m_connection(QObject::connect(&reporter,
                                    qOverload<double, void*>(&KelpAlgorithmBaseWithProgressReporter::progressChanged),
                                    [this](double x, void*) { fractions.push_back(x); }))
  {
  }
  ~ProgressLog() { QObject::disconnect(m_connection); }
  ProgressLog(const ProgressLog&) = delete;
  ProgressLog& operator=(const ProgressLog&) = delete;

  std::vector<double> fractions;

private:
  QMetaObject::Connection m_connection;
};

}  // namespace vorn::test
