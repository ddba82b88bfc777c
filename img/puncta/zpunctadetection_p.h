// Internal steps of the puncta detection shared by its sources and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

namespace vorn::detail {

// Groups components 0 .. count - 1 in order: component i joins every group that holds a member
// whose rate(i, member) is at least threshold (the first such member of each group is taken), and
// the groups it joins fuse into the first of them; a component joining none starts a new group.
std::vector<std::vector<std::int64_t>> mergeOverlappingComponents(
  std::int64_t count, const std::function<double(std::int64_t, std::int64_t)>& rate, double threshold);

// The point rows of each group, in point order: the labels (component indices 0 .. count - 1) are
// those of the points whose weight is not below the mixture's floor, the i-th label for the i-th
// such point.
std::vector<std::vector<std::int64_t>> groupPointRows(const std::vector<std::int32_t>& labels,
                                                      const Eigen::VectorXd& weights,
                                                      const std::vector<std::vector<std::int64_t>>& groups,
                                                      std::int64_t count);

}  // namespace vorn::detail
