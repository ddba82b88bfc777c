// Records the texts glog receives at or above a severity while the recorder exists.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace vorn::test {

// Registers with glog on construction and unregisters on destruction, copying the texts that pass
// the severity filter in between. The mutex guards the list, as other threads may log while a test
// reads it, so messages() returns a copy.
class LogRecorder : public google::LogSink
{
public:
  explicit LogRecorder(google::LogSeverity minSeverity = google::GLOG_WARNING)
    : m_minSeverity(minSeverity)
  {
    google::AddLogSink(this);
  }
  ~LogRecorder() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override
  {
    std::lock_guard lock(m_mutex);
    // With the default GLOG_WARNING, INFO texts are dropped and ERROR texts kept.
    if (severity >= m_minSeverity)
      m_messages.emplace_back(message, length);
  }

  std::vector<std::string> messages()
  {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

private:
  google::LogSeverity m_minSeverity;
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
};

}  // namespace vorn::test
