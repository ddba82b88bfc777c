// Repeated runs of an operation on an image already converted, for the benchmarks: the copies of
// arrays into images and back stay outside the timed runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace vorn::testing_module {

// Runs f once to warm up and then `repeats` times with the interpreter lock released; gives the
// last result and the median of the timed runs in milliseconds (0 for no timed run).
template <class F>
auto timedRuns(int repeats, F&& f)
{
  pybind11::gil_scoped_release unlocked;
  auto result = f();
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    result = f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.empty() ? 0.0 : ms[ms.size() / 2];
  return std::pair{std::move(result), median};
}

}  // namespace vorn::testing_module
