// Logging set-up, the per-run log file sink and long texts, and the run-time names of the
// library's enumerations (for messages, JSON and stored attributes). The name tables cover the
// values 0 to 128; a value without an enumerator has the "unnamed" text "<Type>)0x<hex>", which is
// never a proper name.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <QtCore/qlogging.h>

#include "img/core/kelpenums.h"

class QString;

namespace vorn {

// Sets glog up for the process under the given program name. An empty prefix logs to standard
// error only; otherwise every severity also gets its own files named prefix + "_info_" (and
// "_warning_", "_error_", "_fatal_"), glog's UTC time and process id, and "_log.txt". Records are
// not buffered and carry UTC times. Standard error shows every record by default; the environment
// variable GLOG_stderrthreshold (or GLOG_minloglevel) raises its threshold (1 WARNING, 2 ERROR,
// 3 FATAL) without taking records from the files and sinks. Installs the Qt message handler. glog's failure signal
// handler is installed only when the environment variable KELP_INSTALL_FAILURE_SIGNAL_HANDLER is set to a value other
// than "" or "0", because it would replace the signal handlers of a host interpreter. If glog is already initialised,
// it is shut down and set up again.
void initLogging(const std::string& name, const QString& prefix);

// Runs initLogging at most once per process (thread-safe). A throwing set-up leaves the guard open
// for a later call. glog is deliberately never shut down at exit: worker threads may still log.
void initLoggingOnce(const std::string& name, const QString& prefix);

// Forwards Qt's messages into glog with the context's file (or "Qt") and line.
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// One record as a sink receives it, with the thread that logged it.
struct LogRecord
{
  google::LogSeverity severity;
  const char* fullFilename;
  const char* baseFilename;
  int line;
  google::LogMessageTime time;
  std::string message;
  long threadId;
};

class DeferredLog;

// A glog sink whose records logged inside a LogDeferral wait for the deferral's replay (the
// records logged elsewhere are written at once); subclasses write them.
class DeferrableLogSink : public google::LogSink
{
public:
  void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
            const google::LogMessageTime& time, const char* message, std::size_t messageLength) final;

protected:
  virtual void write(const LogRecord& record) = 0;

private:
  friend class DeferredLog;
};

// A glog sink that copies every record into one file as
// "<I|W|E|F><yyyymmdd hh:mm:ss.fffffff> <thread id> <file>:<line>] <text>", times in UTC.
// Concurrent records are written whole, one line each.
class FileLogSink : public DeferrableLogSink
{
public:
  // Opens (truncates) the file; failure is logged at ERROR and leaves the sink without a file.
  explicit FileLogSink(const QString& path);
  ~FileLogSink() override;
  // A sink on path, or an empty pointer when the path is empty or the file cannot be written.
  static std::shared_ptr<FileLogSink> create(const QString& path);
  void WaitTillSent() override;

protected:
  void write(const LogRecord& record) override;

private:
  std::mutex m_mutex;
  std::ofstream m_stream;
};

// The records that deferrable log sinks receive from the threads while they run deferrals into
// this log, held back until replay(): work run in parallel keeps the order in which its parts
// would log one after another. Records logged before or after a deferral, or on other threads, are
// written at once; glog's own outputs (standard error, its files) are never held back.
class DeferredLog
{
public:
  DeferredLog() = default;
  DeferredLog(const DeferredLog&) = delete;
  DeferredLog& operator=(const DeferredLog&) = delete;
  // Writes the held records to their sinks in the order they were logged, and forgets them. The
  // sinks must still be registered (replay before the log file's process ends).
  void replay();

private:
  friend class DeferrableLogSink;
  std::mutex m_mutex;
  std::vector<std::pair<DeferrableLogSink*, LogRecord>> m_records;
};

// While it lives, the records that deferrable log sinks receive from the calling thread go to
// `log` instead. Deferrals nest: the innermost on a thread receives, so one thread may run (and
// log) several parts of parallel work, one inside the other, each into its own log.
class LogDeferral
{
public:
  explicit LogDeferral(DeferredLog& log);
  ~LogDeferral();
  LogDeferral(const LogDeferral&) = delete;
  LogDeferral& operator=(const LogDeferral&) = delete;

private:
  DeferredLog* m_previous;
};

// Logs text at INFO in pieces of 29500 bytes, the longest a glog record holds with some margin.
void logLongString(const std::string& text);

namespace detail {
inline constexpr std::size_t kLongStringPiece = 29500;
}  // namespace detail

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires
{
  vornEnumDeclaration(static_cast<E*>(nullptr));
};

namespace detail {

inline constexpr int kEnumNameCandidates = 129;
inline constexpr std::size_t kEnumTextCapacity = 40;

template <NamedEnum E>
struct EnumNameTable
{
  using Text = std::array<char, kEnumTextCapacity>;

  static constexpr std::array<Text, kEnumNameCandidates> build()
  {
    constexpr auto decl = vornEnumDeclaration(static_cast<E*>(nullptr));
    std::array<Text, kEnumNameCandidates> texts{};
    for (int v = 0; v < kEnumNameCandidates; ++v) {
      Text& t = texts[v];
      std::size_t n = 0;
      bool declared = false;
      for (const EnumEntry& e : decl.entries) {
        if (e.value == v) {
          for (char ch : e.name)
            t[n++] = ch;
          declared = true;
          break;
        }
      }
      if (!declared) {
        for (char ch : decl.typeName)
          t[n++] = ch;
        for (char ch : std::string_view(")0x"))
          t[n++] = ch;
        char hex[8];
        int k = 0;
        int x = v;
        do {
          hex[k++] = "0123456789abcdef"[x % 16];
          x /= 16;
        } while (x != 0);
        while (k > 0)
          t[n++] = hex[--k];
      }
      t[n] = '\0';
    }
    return texts;
  }

  static constexpr std::array<Text, kEnumNameCandidates> texts = build();
  static constexpr std::string_view typeName = vornEnumDeclaration(static_cast<E*>(nullptr)).typeName;

  static_assert(typeName.size() + 3 + 2 < kEnumTextCapacity);
};

constexpr bool isProperEnumName(std::string_view t)
{
  return !t.empty() && (t.size() < 2 || t.find("0x") == std::string_view::npos);
}

[[noreturn]] void throwInvalidEnumValue(long long value, std::string_view typeName);
[[noreturn]] void throwInvalidEnumString(std::string_view text);

}  // namespace detail

// The table text of a value: its enumerator's name, the unnamed text, or empty outside 0..128.
template <NamedEnum E>
constexpr std::string_view enumName(E value) noexcept
{
  auto u = static_cast<long long>(static_cast<std::underlying_type_t<E>>(value));
  if (u < 0 || u >= detail::kEnumNameCandidates)
    return {};
  return std::string_view(detail::EnumNameTable<E>::texts[static_cast<std::size_t>(u)].data());
}

template <NamedEnum E>
constexpr std::string_view enumTypeName() noexcept
{
  return detail::EnumNameTable<E>::typeName;
}

// The enumerator's name; a value without one logs and throws "invalid enum value {} of type {}".
template <NamedEnum E>
std::string_view enumToString(E value)
{
  std::string_view t = enumName(value);
  if (!detail::isProperEnumName(t))
    detail::throwInvalidEnumValue(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value)),
                                  enumTypeName<E>());
  return t;
}

// The value whose name equals text exactly; otherwise throws "invalid enum string: {}".
template <NamedEnum E>
E enumFromString(std::string_view text)
{
  for (int v = 0; v < detail::kEnumNameCandidates; ++v) {
    std::string_view t(detail::EnumNameTable<E>::texts[v].data());
    if (detail::isProperEnumName(t) && t == text)
      return static_cast<E>(v);
  }
  detail::throwInvalidEnumString(text);
}

}  // namespace vorn

template <>
struct fmt::formatter<vorn::Compression> : fmt::formatter<std::string_view>
{
  template <class FormatContext>
  auto format(vorn::Compression c, FormatContext& ctx) const
  {
    return fmt::formatter<std::string_view>::format(vorn::enumToString(c), ctx);
  }
};
