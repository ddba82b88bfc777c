/*
 * Builds each message at construction, so what() only hands out a stored string, and turns a
 * failed check into a log entry followed by a throw.
 */
#include "img/core/zexception.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <glog/logging.h>
#include <QString>

namespace vorn {

ZException::ZException(std::string message, bool appendErrno)
  : m_message(std::move(message))
{
  if (appendErrno && errno != 0) {
    m_message += fmt::format("  <errno: {}>", std::generic_category().message(errno));
    // Cleared so that a later exception does not report the same error again.
    errno = 0;
  }
}

ZException::ZException(const char* message, bool appendErrno)
  : ZException(std::string(message), appendErrno)
{
}

ZException::ZException(const QString& message)
  : m_message(message.toStdString())
{
}

ZException::~ZException() = default;

const char* ZException::what() const noexcept
{
  return m_message.c_str();
}

ZCancellationException::ZCancellationException()
  : ZException(std::string(), false)
{
}

namespace detail {

void checkFailed(const char* condition, std::string_view detail, const char* file, int line)
{
  std::string text = fmt::format("Check failed: {} {}", condition, detail);
  // The temporary LogMessage flushes when this statement ends, before the throw; ERROR severity,
  // unlike FATAL, does not abort.
  google::LogMessage(file, line, google::GLOG_ERROR).stream() << text;
  throw ZException(fmt::format("{} ({}:{})", text, file, line));
}

}  // namespace detail
}  // namespace vorn
