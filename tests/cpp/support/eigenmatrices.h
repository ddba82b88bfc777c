// Small Eigen matrices written out row by row, and the INFO texts of a log capture, for the
// clustering tests.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "tests/cpp/support/logcapture.h"

namespace vorn::test {

// An n x 1 matrix of the values.
inline Eigen::MatrixXd column(std::vector<double> values)
{
  return Eigen::Map<Eigen::MatrixXd>(values.data(), static_cast<Eigen::Index>(values.size()), 1);
}

// A matrix of `cols` columns filled row by row.
inline Eigen::MatrixXd rows(Eigen::Index cols, const std::vector<double>& values)
{
  const Eigen::Index n = static_cast<Eigen::Index>(values.size()) / cols;
  Eigen::MatrixXd m(n, cols);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < cols; ++j)
      m(i, j) = values[static_cast<std::size_t>(i * cols + j)];
  return m;
}

inline Eigen::VectorXd vector(std::vector<double> values)
{
  return Eigen::Map<Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// The INFO texts that start with prefix, in order.
inline std::vector<std::string> infoTexts(const LogCapture& log, const std::string& prefix)
{
  std::vector<std::string> texts;
  for (const auto& r : log.records())
    if (r.severity == google::GLOG_INFO && r.text.rfind(prefix, 0) == 0)
      texts.push_back(r.text);
  return texts;
}

}  // namespace vorn::test
