// Internal steps of the puncta detection shared by its sources and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <glog/logging.h>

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

// Whether glog keeps records of the severity.
inline bool punctaLogged(google::LogSeverity severity)
{
  return severity >= FLAGS_minloglevel;
}

// The log lines of a step that runs beside others (one component of a detection image). While a
// Scope on a collection is alive on a thread, the puncta detection's lines of that thread are kept
// in the collection with their severity and source position, for replay to write them later in
// the order a serial run writes them; scopes nest. Without a scope, lines are written at once.
class PunctaLogCollection
{
public:
  class Scope
  {
  public:
    explicit Scope(PunctaLogCollection& collection);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    PunctaLogCollection* m_outer;
  };

  // Writes the kept lines to the log from the calling thread and forgets them.
  void replay();

  // One line of text at file:line, kept by the calling thread's innermost scope or written.
  static void add(const char* file, int line, google::LogSeverity severity, std::string text);

private:
  struct Line
  {
    const char* file;
    int line;
    google::LogSeverity severity;
    std::string text;
  };
  std::vector<Line> m_lines;
};

// One line of VORN_PUNCTA_LOG, handed to PunctaLogCollection::add when the statement ends.
class PunctaLogLine
{
public:
  PunctaLogLine(const char* file, int line, google::LogSeverity severity)
    : m_file(file)
    , m_line(line)
    , m_severity(severity)
  {
  }
  ~PunctaLogLine() { PunctaLogCollection::add(m_file, m_line, m_severity, std::move(m_stream).str()); }
  PunctaLogLine(const PunctaLogLine&) = delete;
  PunctaLogLine& operator=(const PunctaLogLine&) = delete;
  std::ostream& stream() { return m_stream; }

private:
  const char* m_file;
  int m_line;
  google::LogSeverity m_severity;
  std::ostringstream m_stream;
};

struct PunctaLogVoidify
{
  void operator&(std::ostream&) {}
};

}  // namespace vorn::detail

// LOG(severity) for the steps of the puncta detection that may run on several threads at once
// (see PunctaLogCollection); a line of a severity glog drops is not even formatted.
#define VORN_PUNCTA_LOG(severity)                                                                                      \
  !::vorn::detail::punctaLogged(google::GLOG_##severity)                                                               \
    ? (void)0                                                                                                          \
    : ::vorn::detail::PunctaLogVoidify() &                                                                             \
        ::vorn::detail::PunctaLogLine(__FILE__, __LINE__, google::GLOG_##severity).stream()
