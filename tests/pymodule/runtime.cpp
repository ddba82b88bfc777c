// Logging hooks for tests of long calls: a Ctrl-C sent from inside a call, when it logs a given
// text (its first progress, its start), so that a test interrupts the work itself, not a moment.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <glog/logging.h>
#include <pybind11/stl.h>

#include "tests/pymodule/bindings.h"

namespace vorn::testing_module {

namespace {

// Sends `signal` to this process at the first record whose text holds `text`, then nothing more.
// glog is one shared library for every module, so records of _tessera reach this sink too.
class SignalOnLog : public google::LogSink
{
public:
  SignalOnLog(std::string text, int signal)
    : m_text(std::move(text))
    , m_signal(signal)
  {
  }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
            std::size_t length) override
  {
    if (std::string_view(message, length).find(m_text) != std::string_view::npos && !m_sent.exchange(true)) {
      m_sentAt = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      ::kill(::getpid(), m_signal);
    }
  }
  // The monotonic time (time.monotonic's clock) the signal was sent at, or nothing.
  std::optional<double> sentAt() const { return m_sent ? std::optional<double>(m_sentAt) : std::nullopt; }

private:
  const std::string m_text;
  const int m_signal;
  std::atomic<bool> m_sent{false};
  std::atomic<double> m_sentAt{0.0};
};

std::mutex g_mutex;
std::unique_ptr<SignalOnLog> g_sink;

void disarm()
{
  if (g_sink)
    google::RemoveLogSink(g_sink.get());
  g_sink.reset();
}

}  // namespace

void bindRuntime(py::module_& m)
{
  m.def(
    "signalOnLog",
    [](const std::string& text, int signal) {
      const std::lock_guard lock(g_mutex);
      disarm();
      g_sink = std::make_unique<SignalOnLog>(text, signal);
      google::AddLogSink(g_sink.get());
    },
    py::arg("text"), py::arg("signal") = SIGINT,
    "Sends `signal` (SIGINT: a Ctrl-C) to this process at the first log record holding `text`; replaces an "
    "earlier one.");
  m.def(
    "signalSentAt",
    []() -> std::optional<double> {
      const std::lock_guard lock(g_mutex);
      return g_sink ? g_sink->sentAt() : std::nullopt;
    },
    "When the armed signal was sent, on the clock of time.monotonic(); None before.");
  m.def(
    "disarmSignal",
    [] {
      const std::lock_guard lock(g_mutex);
      disarm();
    },
    "Removes the armed signal.");
  m.def(
    "setVLogLevel", [](const std::string& pattern, int level) { return google::SetVLOGLevel(pattern.c_str(), level); },
    py::arg("pattern"), py::arg("level"),
    "Sets glog's verbose level of the source files matching `pattern` (without folder and extension).");
}

}  // namespace vorn::testing_module
