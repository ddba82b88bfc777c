// The library's exception types and its one check macro.
#pragma once

#include <exception>
#include <string>
#include <string_view>

class QString;

namespace vorn {

// The one exception type of the library. With appendErrno set and errno not 0, the message gets
// "  <errno: text>" appended (generic category text of errno) and errno is cleared.
class ZException : public std::exception
{
public:
  explicit ZException(std::string message, bool appendErrno = false);
  explicit ZException(const char* message, bool appendErrno = false);
  explicit ZException(const QString& message);
  ZException(const ZException&) = default;
  ZException& operator=(const ZException&) = default;
  ~ZException() override;

  const char* what() const noexcept override;

private:
  std::string m_message;
};

// Thrown when a long operation is cancelled; handlers of ZException catch it too.
class ZCancellationException : public ZException
{
public:
  ZCancellationException();
  ZCancellationException(const ZCancellationException&) = default;
};

// Runs f and returns its result; a ZException from it is thrown again as ZException(wrap(what)),
// the caller's wording around the message (the file name, the format). Cancellation passes
// unchanged, as does every other exception.
template <class F, class Wrap>
decltype(auto) rethrowWrapped(F&& f, const Wrap& wrap)
{
  try {
    return f();
  } catch (const ZCancellationException&) {
    throw;
  } catch (const ZException& e) {
    throw ZException(wrap(e.what()));
  }
}

namespace detail {
// Logs "Check failed: <condition> <detail>" with the source position, then throws ZException.
[[noreturn]] void checkFailed(const char* condition, std::string_view detail, const char* file, int line);
}  // namespace detail

}  // namespace vorn

// Checks an invariant that a caller's input or a file may reach. Never aborts: a failure is
// logged and thrown as vorn::ZException. Usage: VORN_CHECK(cond) or VORN_CHECK(cond, detailText).
#define VORN_CHECK(cond, ...)                                                                                          \
  do {                                                                                                                 \
    if (!(cond)) [[unlikely]]                                                                                          \
      ::vorn::detail::checkFailed(#cond, ::std::string_view{__VA_ARGS__}, __FILE__, __LINE__);                         \
  } while (false)
