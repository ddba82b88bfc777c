#include "img/core/zlog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <QFile>
#include <QString>

#include "img/core/zexception.h"
#include "img/core/zfileutils.h"

namespace vorn {

namespace {

// The innermost deferral of the calling thread, or null.
thread_local DeferredLog* t_deferredLog = nullptr;

bool envFlagSet(const char* name)
{
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace

void initLogging(const std::string& name, const QString& prefix)
{
  if (google::IsGoogleLoggingInitialized()) {
    LOG(WARNING) << "glog already initialized, will shutdown and reinitialize";
    google::ShutdownGoogleLogging();
  }

  static constexpr struct
  {
    google::LogSeverity severity;
    const char* suffix;
  } kDestinations[] = {{google::GLOG_INFO, "_info_"},
                       {google::GLOG_WARNING, "_warning_"},
                       {google::GLOG_ERROR, "_error_"},
                       {google::GLOG_FATAL, "_fatal_"}};
  for (const auto& d : kDestinations) {
    const QByteArray base = prefix.isEmpty() ? QByteArray() : QFile::encodeName(prefix + QLatin1String(d.suffix));
    google::SetLogDestination(d.severity, base.constData());
  }
  google::SetLogFilenameExtension("_log.txt");

  // The console gets every record at or above its own threshold: INFO (every record) unless
  // GLOG_stderrthreshold says otherwise, raised to GLOG_minloglevel. glog's minimum level itself
  // stays at INFO, since it would also keep the records below it from the sinks, the per-run log
  // files among them; so neither logtostderr nor alsologtostderr, which send every record to the
  // console whatever the threshold (with no prefix, no destination writes files).
  const int console = std::getenv("GLOG_stderrthreshold") != nullptr ? FLAGS_stderrthreshold : google::GLOG_INFO;
  FLAGS_stderrthreshold = std::max(console, FLAGS_minloglevel);
  FLAGS_minloglevel = google::GLOG_INFO;
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_logbuflevel = -1;
  FLAGS_max_log_size = 1800;
  FLAGS_stop_logging_if_full_disk = true;
  FLAGS_log_utc_time = true;

  if (envFlagSet("KELP_INSTALL_FAILURE_SIGNAL_HANDLER"))
    google::InstallFailureSignalHandler();

  google::InitGoogleLogging(name.c_str());
  LOG(INFO) << fmt::format("--- {} Log Start ---", name);

  qInstallMessageHandler(qtMessageHandler);
}

void initLoggingOnce(const std::string& name, const QString& prefix)
{
  // A function-local static whose initialiser throws is retried by the next call.
  static const bool done = [&] {
    initLogging(name, prefix);
    return true;
  }();
  (void)done;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
  google::LogSeverity severity;
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
      severity = google::GLOG_INFO;
      break;
    case QtWarningMsg:
      severity = google::GLOG_WARNING;
      break;
    case QtCriticalMsg:
      severity = google::GLOG_ERROR;
      break;
    case QtFatalMsg:
      severity = google::GLOG_FATAL;
      break;
    default:
      return;
  }
  const char* file = context.file != nullptr ? context.file : "Qt";
  google::LogMessage(file, context.line, severity).stream() << message.toUtf8().constData();
}

FileLogSink::FileLogSink(const QString& path)
{
  try {
    openFileForWriting(m_stream, path, std::ios::out);
  } catch (const ZException& e) {
    LOG(ERROR) << fmt::format("glog: could not write log file {}, error: {}", path.toStdString(), e.what());
  }
}

FileLogSink::~FileLogSink() = default;

std::shared_ptr<FileLogSink> FileLogSink::create(const QString& path)
{
  if (path.isEmpty())
    return {};
  auto sink = std::make_shared<FileLogSink>(path);
  if (!sink->m_stream.is_open() || !sink->m_stream.good())
    return {};
  return sink;
}

void DeferrableLogSink::send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
                             const google::LogMessageTime& time, const char* message, std::size_t messageLength)
{
  LogRecord record{severity,
                   fullFilename,
                   baseFilename,
                   line,
                   time,
                   std::string(message, messageLength),
                   static_cast<long>(::syscall(SYS_gettid))};
  if (DeferredLog* deferred = t_deferredLog) {
    std::lock_guard lock(deferred->m_mutex);
    deferred->m_records.emplace_back(this, std::move(record));
    return;
  }
  write(record);
}

void FileLogSink::write(const LogRecord& record)
{
  // fmt 9's chrono formatting uses local time and drops sub-seconds, so the time is built by hand.
  std::tm utc{};
  const std::time_t seconds = record.time.timestamp();
  gmtime_r(&seconds, &utc);
  const char letter = google::GetLogSeverityName(record.severity)[0];
  // glog keeps microseconds; the seven-digit fraction counts units of 100 ns.
  const std::string text =
    fmt::format("{}{:04}{:02}{:02} {:02}:{:02}:{:02}.{:07} {} {}:{}] {}\n", letter, utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(record.time.usec()) * 10,
                record.threadId, record.baseFilename, record.line, record.message);
  std::lock_guard lock(m_mutex);
  if (!m_stream.is_open() || !m_stream.good())
    return;
  m_stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  m_stream.flush();
}

void FileLogSink::WaitTillSent() {}

void DeferredLog::replay()
{
  std::vector<std::pair<DeferrableLogSink*, LogRecord>> records;
  {
    std::lock_guard lock(m_mutex);
    records.swap(m_records);
  }
  for (const auto& [sink, record] : records)
    sink->write(record);
}

LogDeferral::LogDeferral(DeferredLog& log)
  : m_previous(t_deferredLog)
{
  t_deferredLog = &log;
}

LogDeferral::~LogDeferral()
{
  t_deferredLog = m_previous;
}

void logLongString(const std::string& text)
{
  for (std::size_t offset = 0; offset < text.size(); offset += detail::kLongStringPiece)
    LOG(INFO) << std::string_view(text).substr(offset, detail::kLongStringPiece);
}

namespace detail {

void throwInvalidEnumValue(long long value, std::string_view typeName)
{
  std::string message = fmt::format("invalid enum value {} of type {}", value, typeName);
  LOG(ERROR) << message;
  throw ZException(std::move(message));
}

void throwInvalidEnumString(std::string_view text)
{
  throw ZException(fmt::format("invalid enum string: {}", text));
}

}  // namespace detail
}  // namespace vorn
