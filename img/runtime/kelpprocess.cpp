#include "img/runtime/kelpprocess.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>
#include <glog/logging.h>
#include <itkMacro.h>
#include <itkProcessObject.h>
#include <QFile>
#include <QThread>

#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zfileutils.h"
#include "img/core/zjson.h"
#include "img/core/zlog.h"
#include "img/core/ztaskfields.h"

namespace vorn {

namespace {

// The process base's one key, first in every task file.
constexpr std::string_view kLogFileKey = "log_file";

// Keeps a run's sink attached to glog for exactly the length of the run.
class AttachedSink
{
public:
  explicit AttachedSink(const QString& fileName)
    : m_sink(FileLogSink::create(fileName))
  {
    if (m_sink)
      google::AddLogSink(m_sink.get());
  }
  ~AttachedSink()
  {
    if (m_sink)
      google::RemoveLogSink(m_sink.get());
  }
  AttachedSink(const AttachedSink&) = delete;
  AttachedSink& operator=(const AttachedSink&) = delete;

private:
  std::shared_ptr<FileLogSink> m_sink;
};

// A run's cancellation: the process's own token, or else that of the call its thread works for (a
// Python call a Ctrl-C interrupts), lent to the process for the run. Progress reports throw on it,
// ITK children abort on it, and the library's loops in the run see it as the thread's token.
class RunCancellation
{
public:
  explicit RunCancellation(std::stop_token& processToken)
    : m_processToken(processToken)
    , m_lent(!processToken.stop_possible())
  {
    if (m_lent) {
      m_processToken = currentStopToken();
      m_lentToken = m_processToken;
    }
    m_scope.emplace(m_processToken);
  }
  ~RunCancellation()
  {
    m_scope.reset();
    // A token the work set meanwhile stays.
    if (m_lent && m_processToken == m_lentToken)
      m_processToken = std::stop_token();
  }
  RunCancellation(const RunCancellation&) = delete;
  RunCancellation& operator=(const RunCancellation&) = delete;

private:
  std::stop_token& m_processToken;
  const bool m_lent;
  std::stop_token m_lentToken;
  std::optional<CancellationScope> m_scope;
};

void logRunStart()
{
  LOG(INFO) << "run " << static_cast<const void*>(QThread::currentThreadId());
}

}  // namespace

KelpProcess::KelpProcess() = default;

KelpProcess::~KelpProcess() = default;

void KelpProcess::setLogFile(const QString& fileName)
{
  m_logFile = fileName;
}

void KelpProcess::loadTask(const QString& fileName)
{
  const auto prefix = [&] { return fmt::format("Task file '{}': ", fileName.toStdString()); };
  try {
    const boost::json::object task = loadJsonObject(fileName);
    if (task.empty())
      throw ZJsonReadError(
        make_error_code(JsonError::outOfRange),
        fmt::format("the file is empty; expected a JSON object with \"{}\" and the task's keys", kLogFileKey));
    const task::Value logFile =
      task::detail::readValue(task, kLogFileKey, task::detail::Kind::text, task::Presence::required);
    m_logFile = std::get<QString>(logFile);
    read(task);
  } catch (const ZJsonReadError& e) {
    throw ZJsonReadError(e.code(), prefix() + e.what());
  } catch (const boost::system::system_error& e) {
    throw ZJsonReadError(e.code(), prefix() + e.code().message());
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    // "Could not open file {}" and "{} is not a regular file" name the file already.
    if (std::string_view(e.what()).find(fileName.toStdString()) != std::string_view::npos)
      throw;
    throw ZException(prefix() + e.what());
  }
}

boost::json::object KelpProcess::taskObject() const
{
  boost::json::object task;
  task[kLogFileKey] = boost::json::value_from(m_logFile);
  write(task);
  return task;
}

void KelpProcess::saveTask(const QString& fileName) const
{
  // The object is complete before the file system is touched: a failing write changes nothing.
  const boost::json::object task = taskObject();
  writeThroughTempFile(fileName, [&](const QString& temp) {
    std::ofstream out;
    openFileForWriting(out, temp, std::ios::out);
    prettyPrint(out, task);
    out.close();
    if (!out)
      throw ZException(fmt::format("Could not write file {}", temp.toStdString()), true);
  });
}

std::string KelpProcess::taskString() const
{
  std::ostringstream os;
  prettyPrint(os, taskObject());
  return os.str();
}

void KelpProcess::run()
{
  AttachedSink sink(m_logFile);
  const RunCancellation cancellation(m_cancellationToken);
  auto notifyParent = [this] {
    if (hasParent())
      LOG(ERROR) << "notifying parent operation..";
  };
  try {
    checkSettings();
    logRunStart();
    doWork();
    Q_EMIT finished();
  } catch (const itk::ProcessAborted& e) {
    LOG(ERROR) << "Process Aborted by User. " << e.what();
    notifyParent();
    throw ZException(std::string(e.what()));
  } catch (const itk::ExceptionObject& e) {
    LOG(ERROR) << "Caught itk exception: " << e.what();
    notifyParent();
    throw ZException(std::string(e.what()));
  } catch (const ZException& e) {
    LOG(ERROR) << "Caught ZException: " << e.what();
    notifyParent();
    throw;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Caught std exception: " << e.what();
    notifyParent();
    throw;
  }
}

void KelpProcess::runAndReport()
{
  AttachedSink sink(m_logFile);
  const RunCancellation cancellation(m_cancellationToken);
  auto report = [this](const QString& text) {
    LOG(ERROR) << text.toUtf8().constData();
    Q_EMIT processError(text);
    if (!hasParent())
      return false;
    LOG(ERROR) << "notifying parent operation..";
    return true;
  };
  auto message = [](const std::exception& e) { return QString::fromUtf8(e.what()); };
  try {
    checkSettings();
    logRunStart();
    doWork();
    Q_EMIT finished();
  } catch (const itk::ProcessAborted& e) {
    if (report(QStringLiteral("Cancelled by user: %1").arg(message(e))))
      throw;
  } catch (const itk::ExceptionObject& e) {
    if (report(QStringLiteral("Caught itk exception: %1").arg(message(e))))
      throw;
  } catch (const ZCancellationException&) {
    if (report(QStringLiteral("Cancelled by user")))
      throw;
  } catch (const ZException& e) {
    if (report(QStringLiteral("Caught ZException: %1").arg(message(e))))
      throw;
  } catch (const std::exception& e) {
    if (report(QStringLiteral("Caught std exception: %1").arg(message(e))))
      throw;
  }
}

}  // namespace vorn
