// glog can be set up once per process, so every case here runs in a child process of its own
// (a death test that exits 0 when its checks pass) and the executable starts without logging.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "img/core/zlog.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

// Runs body in the death-test child and turns its failures into a non-zero exit status.
template <class Body>
void isolated(Body body)
{
  // The exit status is all that the parent checks, since the empty pattern matches any output.
  // std::_Exit skips static destructors and exit handlers and does not flush stdio, so stdout has
  // to be flushed by hand or the child's failure texts would be lost.
  EXPECT_EXIT(
    {
      dup2(STDERR_FILENO, STDOUT_FILENO);  // the parent shows only the child's standard error
      body();
      std::fflush(stdout);
      std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    },
    ::testing::ExitedWithCode(0), "");
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes for a missing file.
std::string readFile(const QString& path)
{
  std::ifstream in(path.toStdString());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns bare names sorted by name, so callers join them to the folder again before reading.
// Symbolic links to files are listed too.
QStringList logFiles(const QString& folder)
{
  return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(LoggingSetUp, PrefixWritesPerSeverityFilesNamedInUtc)
{
  isolated([] {
    // The UTC checks depend on a local zone that differs from UTC: a stamp in local time would
    // then miss the before..after window by hours.
    test::TimeZoneTokyo tokyo;
    QTemporaryDir dir;
    const QString prefix = dir.filePath("run");
    const std::time_t before = std::time(nullptr);
    initLoggingOnce("kelp", prefix);
    LOG(WARNING) << "a warning";
    LOG(ERROR) << "an error";
    const std::time_t after = std::time(nullptr);

    // The console takes every record through its threshold, not through (also)logtostderr, which
    // would ignore it.
    EXPECT_FALSE(FLAGS_logtostderr);
    EXPECT_FALSE(FLAGS_alsologtostderr);
    EXPECT_EQ(FLAGS_stderrthreshold, google::GLOG_INFO);
    EXPECT_EQ(FLAGS_minloglevel, google::GLOG_INFO);
    // With -1 glog buffers no severity, which lets the test read the files right after a record
    // while they are still open.
    EXPECT_EQ(FLAGS_logbuflevel, -1);
    EXPECT_EQ(FLAGS_max_log_size, 1800u);
    EXPECT_TRUE(FLAGS_stop_logging_if_full_disk);
    EXPECT_TRUE(FLAGS_log_utc_time);

    // Groups are severity, date, time and process id: run_error_20240102-030405.77_log.txt gives
    // error, 20240102, 030405 and 77.
    const std::regex name(R"(run_(info|warning|error|fatal)_(\d{8})-(\d{6})\.(\d+)_log\.txt)");
    QStringList seen;
    for (const QString& f : logFiles(dir.path())) {
      std::smatch m;
      const std::string s = f.toStdString();
      if (!std::regex_match(s, m, name))
        continue;  // glog's own symbolic links
      seen << QString::fromStdString(m[1].str());
      EXPECT_EQ(std::stol(m[4].str()), static_cast<long>(getpid()));
      const std::time_t created = test::utcFromText(m[2].str(), m[3].str());
      // Names carry whole seconds, as std::time does, so both bounds are inclusive and a file
      // created within the same second as before still passes.
      EXPECT_GE(created, before) << s;
      EXPECT_LE(created, after) << s;
      const std::string text = readFile(dir.filePath(f));
      EXPECT_NE(text.find("an error"), std::string::npos) << s;
      // glog writes a record to the file of its own severity and to those of the lower ones. The
      // error therefore appears in all three files, the warning only in info and warning.
      EXPECT_EQ(text.find("a warning") != std::string::npos, m[1] != "error") << s;
      if (m[1] == "info") {
        EXPECT_NE(text.find("--- kelp Log Start ---"), std::string::npos);
      }
    }
    seen.sort();
    // glog opens a severity's file at its first record, so no fatal file is expected here. The
    // sort puts the names in alphabetical order for the comparison.
    EXPECT_EQ(seen, (QStringList{"error", "info", "warning"}));

    // Qt's messages arrive in the same log.
    qWarning("from qt");
    EXPECT_NE(
      readFile(dir.filePath(logFiles(dir.path()).filter(QRegularExpression("^run_warning_.*txt$"))[0])).find("from qt"),
      std::string::npos);

    // A second set-up changes nothing.
    QTemporaryDir other;
    // Both the name and the prefix differ from the first call, so a repeated set-up would show up
    // as files in the other folder.
    initLoggingOnce("again", other.filePath("other"));
    LOG(ERROR) << "still the first files";
    EXPECT_TRUE(logFiles(other.path()).isEmpty());
    EXPECT_FALSE(FLAGS_logtostderr);
  });
}

TEST(LoggingSetUp, EmptyPrefixLogsToStandardErrorOnlyWithUtcTimes)
{
  isolated([] {
    test::TimeZoneTokyo tokyo;
    QTemporaryDir dir;
    // Working inside an empty folder makes log files with a relative name visible to the last
    // check. A failed ASSERT only leaves the body; isolated then turns it into exit status 1.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    ::testing::internal::CaptureStderr();
    const std::time_t before = std::time(nullptr);
    initLoggingOnce("kelp", QString());
    LOG(ERROR) << "only on stderr";
    const std::time_t after = std::time(nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(FLAGS_logtostderr);
    EXPECT_EQ(FLAGS_stderrthreshold, google::GLOG_INFO);
    EXPECT_NE(err.find("--- kelp Log Start ---"), std::string::npos);
    std::smatch m;
    // The pattern wants severity letter, date, time with fraction, thread id and source position,
    // then the text. Only date and time are captured, to be compared with the clock.
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(E(\d{8}) (\d\d:\d\d:\d\d)\.\d+ +\d+ \S+\] only on stderr)")))
      << err;
    const std::time_t logged = test::utcFromText(m[1].str(), m[2].str());
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
    EXPECT_TRUE(logFiles(dir.path()).isEmpty());
  });
}

TEST(LoggingSetUp, SecondSetUpShutsTheFirstDown)
{
  isolated([] {
    QTemporaryDir dir;
    initLogging("first", dir.filePath("first"));
    // Unlike initLoggingOnce, a repeated initLogging takes effect: the first set-up is closed and
    // the empty prefix leaves no files for later records.
    initLogging("second", QString());
    EXPECT_FALSE(FLAGS_logtostderr);
    EXPECT_FALSE(FLAGS_alsologtostderr);
    const QStringList warnings = logFiles(dir.path()).filter(QRegularExpression("^first_warning_.*txt$"));
    ASSERT_EQ(warnings.size(), 1);
    // The notice is found in the first set-up's warning file, so it must be logged before that
    // set-up is shut down.
    EXPECT_NE(readFile(dir.filePath(warnings[0])).find("glog already initialized, will shutdown and reinitialize"),
              std::string::npos);
    LOG(ERROR) << "after the second set-up";
    for (const QString& f : logFiles(dir.path()))
      EXPECT_EQ(readFile(dir.filePath(f)).find("after the second set-up"), std::string::npos) << f.toStdString();
  });
}

// A console quieted by GLOG_minloglevel or GLOG_stderrthreshold (glog's flags from the environment)
// still leaves every record to the sinks, the per-run log files among them.
TEST(LoggingSetUp, AQuietConsoleLeavesEveryRecordToTheSinks)
{
  struct Case
  {
    const char* name;
    int minLogLevel;
    const char* stderrThreshold;  // the environment variable, or none
  };
  for (const Case& c : {Case{"GLOG_minloglevel=1", 1, nullptr}, Case{"GLOG_stderrthreshold=2", 0, "2"}}) {
    SCOPED_TRACE(c.name);
    isolated([&c] {
      if (c.stderrThreshold != nullptr) {
        ::setenv("GLOG_stderrthreshold", c.stderrThreshold, 1);
        // glog takes its flag defaults from the environment at program start, so setenv alone
        // comes too late to change the flag in this process.
        FLAGS_stderrthreshold = std::atoi(c.stderrThreshold);
      } else {
        ::unsetenv("GLOG_stderrthreshold");
      }
      FLAGS_minloglevel = c.minLogLevel;
      ::testing::internal::CaptureStderr();
      initLoggingOnce("kelp", QString());
      // glog drops records below the minimum level before any sink sees them. The level therefore
      // has to return to INFO, and the console is quieted through its threshold instead.
      EXPECT_EQ(FLAGS_minloglevel, google::GLOG_INFO);
      QTemporaryDir dir;
      const std::shared_ptr<FileLogSink> sink = FileLogSink::create(dir.filePath("run.log"));
      ASSERT_TRUE(sink);
      // glog keeps just the raw pointer, so the sink must be removed before the shared pointer
      // releases it.
      google::AddLogSink(sink.get());
      LOG(INFO) << "an info record";
      LOG(WARNING) << "a warning record";
      LOG(ERROR) << "an error record";
      google::RemoveLogSink(sink.get());
      const std::string err = ::testing::internal::GetCapturedStderr();
      const std::string run = readFile(dir.filePath("run.log"));
      for (const char* record : {"an info record", "a warning record", "an error record"})
        EXPECT_NE(run.find(record), std::string::npos) << record;
      EXPECT_EQ(err.find("an info record"), std::string::npos) << err;
      // A minimum level of 1 leaves warnings and errors on the console; a threshold of 2 leaves
      // errors alone.
      EXPECT_EQ(err.find("a warning record") != std::string::npos, c.minLogLevel == 1) << err;
      EXPECT_NE(err.find("an error record"), std::string::npos) << err;
    });
  }
}

// A host interpreter keeps its own fault handlers unless the environment asks for glog's.
TEST(LoggingSetUp, FailureSignalHandlerOnlyOnRequest)
{
  struct Case
  {
    const char* value;
    bool installed;
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    isolated([&] {
      if (c.value)
        setenv("KELP_INSTALL_FAILURE_SIGNAL_HANDLER", c.value, 1);
      else
        unsetenv("KELP_INSTALL_FAILURE_SIGNAL_HANDLER");
      // The struct keyword is required because sigaction also names the function. Passing a null
      // new action only queries the current handler.
      struct sigaction before
      {};
      sigaction(SIGSEGV, nullptr, &before);
      initLoggingOnce("kelp", QString());
      struct sigaction after
      {};
      sigaction(SIGSEGV, nullptr, &after);
      // The two members may share storage, and which one is valid depends on the flags, so both
      // are compared.
      const bool changed = after.sa_handler != before.sa_handler || after.sa_sigaction != before.sa_sigaction;
      EXPECT_EQ(changed, c.installed);
    });
  }
}

}  // namespace
}  // namespace vorn

// The threadsafe style starts the executable afresh for each death test and runs it up to that
// test's statement, so no child inherits glog state from another case. The flag is set after
// InitGoogleTest so that it wins over the command line.
int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  return RUN_ALL_TESTS();
}
