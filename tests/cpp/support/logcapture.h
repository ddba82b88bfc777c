// Test helpers for log output: a record collector, UTC times from log text, a non-UTC time zone.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "img/core/zlog.h"

namespace vorn::test {

// Records held back by a LogDeferral (parallel work that keeps its log order) arrive at its replay,
// as in a run's log file.
class LogCapture : public DeferrableLogSink
{
public:
  struct Record
  {
    google::LogSeverity severity;
    std::string file;
    int line;
    std::string text;
  };

  LogCapture()
    : m_savedMinLogLevel(FLAGS_minloglevel)
  {
    FLAGS_minloglevel = 0;
    google::AddLogSink(this);
  }
  ~LogCapture() override
  {
    google::RemoveLogSink(this);
    FLAGS_minloglevel = m_savedMinLogLevel;
  }

  void write(const LogRecord& record) override
  {
    std::lock_guard lock(m_mutex);
    m_records.push_back({record.severity, record.baseFilename, record.line, record.message});
  }

  std::vector<Record> records() const
  {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

  // Whether a record of the severity holds text.
  bool contains(google::LogSeverity severity, std::string_view text) const
  {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_records.begin(), m_records.end(), [&](const Record& r) {
      return r.severity == severity && r.text.find(text) != std::string::npos;
    });
  }

private:
  mutable std::mutex m_mutex;
  std::vector<Record> m_records;
  int m_savedMinLogLevel;
};

// Seconds since the epoch of a UTC date "yyyymmdd" and time "hhmmss" (separators are skipped).
inline std::time_t utcFromText(const std::string& date, const std::string& time)
{
  std::string hms;
  std::copy_if(time.begin(), time.end(), std::back_inserter(hms), [](char c) { return c >= '0' && c <= '9'; });
  std::tm t{};
  t.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(date.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(date.substr(6, 2));
  t.tm_hour = std::stoi(hms.substr(0, 2));
  t.tm_min = std::stoi(hms.substr(2, 2));
  t.tm_sec = std::stoi(hms.substr(4, 2));
  return timegm(&t);
}

// Sets the local time zone to Tokyo (never UTC) while it lives, so UTC output can be told apart.
class TimeZoneTokyo
{
public:
  TimeZoneTokyo()
  {
    if (const char* tz = std::getenv("TZ"))
      m_saved = tz;
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
  }
  ~TimeZoneTokyo()
  {
    if (m_saved)
      setenv("TZ", m_saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::optional<std::string> m_saved;
};

}  // namespace vorn::test
