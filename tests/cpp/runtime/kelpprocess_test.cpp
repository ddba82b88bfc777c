/*
 * Tests the life of a KelpProcess: saving and loading its parameters as a JSON task, running its
 * work with a log file, and passing on failures and cancellation. TestProcess supplies the work as
 * a function and counts the signals, so each test decides what happens inside run. run logs a
 * failure and throws it on, while runAndReport also emits it as processError and rethrows only
 * when the process has a parent. A stop token reaches the work either from the process itself or
 * from the CancellationScope of the calling thread, and progress reports are where a stop takes
 * effect.
 */
#include "img/runtime/kelpprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <itkImage.h>
#include <itkMedianImageFilter.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stop_token>
#include <thread>

#include <boost/json/value_from.hpp>
#include <QDir>
#include <QTemporaryDir>

#include "img/core/zcancellation.h"
#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "tests/cpp/support/logcapture.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// A process whose work a test supplies, with two parameters of its own.
class TestProcess : public KelpProcess
{
public:
  TestProcess()
  {
    // The signals are recorded by plain functors, which Qt calls directly in the emitting thread,
    // so the counts are up to date as soon as run returns without an event loop.
    QObject::connect(this, &KelpProcess::finished, [this] { ++finishedCount; });
    QObject::connect(this, &KelpProcess::processError, [this](const QString& m) { errors << m; });
  }

  void read(const boost::json::object& task) override
  {
    // Counted before the parsing, so a test can tell a task refused by loadTask itself from one
    // that reached this method.
    ++readCount;
    count = jsonExact<int>(jsonAt(task, "count"));
    name = std::string(jsonString(jsonAt(task, "name")));
  }
  void write(boost::json::object& task) const override
  {
    // Throws before anything is put into the task, which lets a test fail a save while its text is
    // still being built.
    if (failWrite)
      throw ZException("write failed");
    task["count"] = count;
    task["name"] = name;
  }

  // Opens the protected member to the tests, which compare it after loadTask.
  const QString& logFile() const { return m_logFile; }

  // Does nothing by default, so a process without work of its own completes and emits finished
  // once.
  std::function<void(TestProcess&)> work = [](TestProcess&) {};
  int count = 0;
  std::string name;
  bool failWrite = false;
  int readCount = 0;
  int finishedCount = 0;
  QStringList errors;

protected:
  void doWork() override { work(*this); }
};

// Binary mode keeps the bytes exactly as stored. A file that can not be opened gives an empty
// text, the same as an empty file.
std::string readFile(const QString& path)
{
  std::ifstream in(path.toStdString(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProcessFiles : public ::testing::Test
{
protected:
  QString path(const QString& name) const { return m_dir.filePath(name); }
  QStringList entries() const
  {
    // Hidden entries are listed too, so a leftover temporary file whose name starts with a dot
    // would be noticed. The default order is by name, which the expected lists rely on.
    return QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }
  QString write(const QString& name, const std::string& text) const
  {
    std::ofstream(path(name).toStdString(), std::ios::binary) << text;
    return path(name);
  }

private:
  QTemporaryDir m_dir;
};

TEST_F(ProcessFiles, TaskRoundTripWithLogFileFirst)
{
  TestProcess saved;
  saved.setLogFile(QString::fromUtf8("/logs/r\xc3\xa9sum\xc3\xa9 \"1\".log"));
  saved.count = 7;
  saved.name = "tile\tset";
  const QString task = path("task.json");
  // The target exists already, so the save has to replace its contents and not append to them or
  // refuse.
  write("task.json", "old contents");
  saved.saveTask(task);
  const std::string text = readFile(task);
  EXPECT_EQ(text, saved.taskString());
  // log_file comes before the entries of write. The two UTF-8 bytes of the accented letter stay as
  // they are, while the quotes and the tab are escaped; each entry is indented by four spaces and
  // the text ends with a line feed.
  EXPECT_EQ(text, "{\n    \"log_file\" : \"/logs/r\xc3\xa9sum\xc3\xa9 \\\"1\\\".log\",\n    \"count\" : 7,\n"
                  "    \"name\" : \"tile\\tset\"\n}\n");
  EXPECT_EQ(entries(), QStringList{"task.json"});  // no temporary file left

  TestProcess loaded;
  loaded.loadTask(task);
  EXPECT_EQ(loaded.logFile(), QString::fromUtf8("/logs/r\xc3\xa9sum\xc3\xa9 \"1\".log"));
  EXPECT_EQ(loaded.count, 7);
  EXPECT_EQ(loaded.name, "tile\tset");
}

TEST_F(ProcessFiles, BadTaskFilesChangeNothing)
{
  struct Case
  {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
    {"no log_file", R"({"count": 1, "name": "a"})", "out of range"},
    {"log_file not a string", R"({"log_file": 5, "count": 1, "name": "a"})", "value is not a string"},
    {"not an object", R"(["log_file"])", "value is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestProcess p;
    p.setLogFile("keep.log");
    const QString task = write("bad.json", c.text);
    // A faulty task surfaces as the JSON library's own system_error, while the absent file below
    // gives a ZException.
    EXPECT_THAT([&] { p.loadTask(task); }, ThrowsMessage<boost::system::system_error>(HasSubstr(c.error)));
    EXPECT_EQ(p.logFile(), "keep.log");
    // log_file is checked before read is called, so neither the base class nor the derived
    // parameters are touched by a bad file.
    EXPECT_EQ(p.readCount, 0);
  }
  TestProcess p;
  EXPECT_THAT([&] { p.loadTask(path("absent.json")); },
              ThrowsMessage<ZException>(StartsWith("Could not open file " + path("absent.json").toStdString())));
}

TEST_F(ProcessFiles, FailedSavesKeepTheOldFile)
{
  const QString task = write("task.json", "precious");
  TestProcess p;
  p.failWrite = true;
  EXPECT_THAT([&] { p.saveTask(task); }, ThrowsMessage<ZException>("write failed"));
  EXPECT_EQ(readFile(task), "precious");

  // A folder in the target's place cannot be replaced; nothing is left behind.
  p.failWrite = false;
  QDir(path("")).mkdir("folder");
  // The temporary file can be written here and only the final replacement fails, so this covers
  // the clean-up after a late failure.
  EXPECT_THROW(p.saveTask(path("folder")), ZException);
  EXPECT_TRUE(QFileInfo(path("folder")).isDir());

  const QString unreachable = path("missing/task.json");
  EXPECT_THAT([&] { p.saveTask(unreachable); },
              ThrowsMessage<ZException>(HasSubstr("Could not create temporary file for " + unreachable.toStdString())));
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(entries(), (QStringList{"folder", "task.json"}));
  EXPECT_EQ(readFile(task), "precious");

  // A text that is not UTF-8 (raw Latin-1 bytes, say) would give a file loadTask refuses: the
  // save fails instead, naming the key, and the old file stays.
  p.name = "\xb5m";
  EXPECT_THAT([&] { p.saveTask(task); },
              ThrowsMessage<ZException>("Can not write JSON: the string of key \"name\" is not valid UTF-8"));
  EXPECT_EQ(readFile(task), "precious");
  EXPECT_EQ(entries(), (QStringList{"folder", "task.json"}));
}

TEST_F(ProcessFiles, RunMirrorsEveryThreadIntoItsLogFile)
{
  TestProcess p;
  const QString log = write("run.log", "from an earlier run\n");
  p.setLogFile(log);
  p.work = [](TestProcess&) {
    LOG(WARNING) << "work on the caller";
    // Joined inside the work, so the worker's line is logged while the run's log file is still
    // attached.
    std::thread([] { LOG(WARNING) << "work on a worker"; }).join();
  };
  test::LogCapture capture;
  p.run();
  LOG(WARNING) << "after the run";
  EXPECT_EQ(p.finishedCount, 1);
  const std::string text = readFile(log);
  // A run starts its log file afresh: the line written above before the run must be gone.
  EXPECT_EQ(text.find("from an earlier run"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("] run 0x"));
  EXPECT_THAT(text, HasSubstr("] work on the caller\n"));
  EXPECT_THAT(text, HasSubstr("] work on a worker\n"));
  // The log file is detached when run ends; otherwise messages of later work in this process would
  // land in it.
  EXPECT_EQ(text.find("after the run"), std::string::npos);
  EXPECT_TRUE(capture.contains(google::GLOG_INFO, "run 0x"));
}

TEST_F(ProcessFiles, RunWithoutUsableLogFileStillRuns)
{
  test::LogCapture capture;
  TestProcess p;
  // The parent folder does not exist and is not created, so opening the log file fails. That is
  // logged as an error but does not stop the work.
  p.setLogFile(path("missing/run.log"));
  p.run();
  EXPECT_EQ(p.finishedCount, 1);
  EXPECT_TRUE(
    capture.contains(google::GLOG_ERROR, "glog: could not write log file " + path("missing/run.log").toStdString()));
  EXPECT_EQ(entries(), QStringList{});

  TestProcess quiet;
  quiet.run();
  EXPECT_EQ(quiet.finishedCount, 1);
  EXPECT_EQ(entries(), QStringList{});
}

// The failures of a run, each thrown by the work function.
struct Failure
{
  // One row of the table shared by the two failure tests below; it labels the trace of a failing
  // case.
  const char* name;
  std::function<void(TestProcess&)> work;
  std::string runLog;                                                  // logged by run
  std::string reportText;                                              // emitted by runAndReport
  std::function<void(const std::function<void()>&)> expectRunThrows;   // what run passes on
  std::function<void(const std::function<void()>&)> expectSameThrown;  // what runAndReport rethrows
};

std::vector<Failure> failures()
{
  // Cancels from inside the work: the token is already stopped when it is set, so the progress
  // report throws. Asking a stopped source to stop again has no effect, which makes the static
  // source reusable for each call.
  auto cancelled = [](TestProcess& p) {
    static std::stop_source source;
    source.request_stop();
    p.setCancellationToken(source.get_token());
    p.setProgress(0.5);
  };
  // The ITK row is the one where both ways differ: run passes the failure on as a ZException
  // holding the ITK text, while runAndReport rethrows the original itk::ExceptionObject.
  // Cancellation is logged by run like other ZExceptions but reported as "Cancelled by user".
  return {
    {"ZException", [](TestProcess&) { throw ZException("bad input"); }, "Caught ZException: bad input",
     "Caught ZException: bad input", [](const auto& f) { EXPECT_THAT(f, ThrowsMessage<ZException>("bad input")); },
     [](const auto& f) { EXPECT_THAT(f, ThrowsMessage<ZException>("bad input")); }},
    {"cancellation", cancelled, "Caught ZException: ", "Cancelled by user",
     [](const auto& f) { EXPECT_THROW(f(), ZCancellationException); },
     [](const auto& f) { EXPECT_THROW(f(), ZCancellationException); }},
    {"std exception", [](TestProcess&) { throw std::runtime_error("no memory"); }, "Caught std exception: no memory",
     "Caught std exception: no memory",
     [](const auto& f) { EXPECT_THAT(f, ThrowsMessage<std::runtime_error>("no memory")); },
     [](const auto& f) { EXPECT_THAT(f, ThrowsMessage<std::runtime_error>("no memory")); }},
    {"itk exception", [](TestProcess&) { throw itk::ExceptionObject("f.cxx", 3, "itk broke"); },
     "Caught itk exception: ", "Caught itk exception: ",
     [](const auto& f) { EXPECT_THAT(f, ThrowsMessage<ZException>(HasSubstr("itk broke"))); },
     [](const auto& f) { EXPECT_THROW(f(), itk::ExceptionObject); }},
  };
}

TEST(ProcessRun, FailuresAreLoggedAndPassedOn)
{
  for (const Failure& c : failures()) {
    for (bool withParent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withParent ? " with parent" : ""));
      // Declared before the process and so destroyed after it, which keeps the parent alive for as
      // long as its child.
      KelpAlgorithmBaseWithProgressReporter parent;
      TestProcess p;
      if (withParent)
        parent.addChild(&p, 1.0);
      p.work = c.work;
      test::LogCapture capture;
      c.expectRunThrows([&] { p.run(); });
      EXPECT_EQ(p.finishedCount, 0);
      EXPECT_TRUE(capture.contains(google::GLOG_ERROR, c.runLog));
      EXPECT_EQ(capture.contains(google::GLOG_ERROR, "notifying parent operation.."), withParent);
    }
  }
  TestProcess p;
  // An int matches none of the handled exception kinds: it passes through run unchanged and
  // without a "Caught" line.
  p.work = [](TestProcess&) { throw 42; };
  test::LogCapture capture;
  EXPECT_THROW(p.run(), int);
  EXPECT_FALSE(capture.contains(google::GLOG_ERROR, "Caught"));
}

TEST(ProcessRun, ReportedFailuresEndWithoutParentAndPassWithOne)
{
  for (const Failure& c : failures()) {
    SCOPED_TRACE(c.name);
    {
      TestProcess p;
      p.work = c.work;
      test::LogCapture capture;
      // Without a parent there is nobody to hand the exception to, so the error signal is the
      // whole outcome.
      EXPECT_NO_THROW(p.runAndReport());
      EXPECT_EQ(p.finishedCount, 0);
      ASSERT_EQ(p.errors.size(), 1);
      EXPECT_THAT(p.errors[0].toStdString(), StartsWith(c.reportText));
      EXPECT_TRUE(capture.contains(google::GLOG_ERROR, c.reportText));
      EXPECT_FALSE(capture.contains(google::GLOG_ERROR, "notifying parent operation.."));
    }
    {
      KelpAlgorithmBaseWithProgressReporter parent;
      TestProcess p;
      parent.addChild(&p, 1.0);
      p.work = c.work;
      test::LogCapture capture;
      // With a parent the signal is emitted and the exception goes on as well, so the parent's
      // operation ends too.
      c.expectSameThrown([&] { p.runAndReport(); });
      EXPECT_EQ(p.errors.size(), 1);
      EXPECT_TRUE(capture.contains(google::GLOG_ERROR, "notifying parent operation.."));
    }
  }
}

using Image = itk::Image<float, 3>;

// Runs an ITK filter that is registered as an external child of p, with p's token stopped before
// Update starts. The stop is handed to the filter as an abort request, and ITK answers with
// itk::ProcessAborted, not with the cancellation exception of this library.
void runCancelledMedian(TestProcess& p)
{
  auto image = Image::New();
  image->SetRegions(Image::RegionType(Image::SizeType{{16, 16, 8}}));
  image->Allocate();
  image->FillBuffer(1.0f);
  auto filter = itk::MedianImageFilter<Image, Image>::New();
  filter->SetInput(image);
  p.addExternalChild(filter, 1.0);
  static std::stop_source source;
  source.request_stop();
  p.setCancellationToken(source.get_token());
  filter->Update();
}

// A process without a token of its own is cancelled with the call its thread works for, for the
// run: its progress reports throw, and the loops of its work see that call's token. A token of its
// own is the one its run observes.
TEST(ProcessRun, RunsWithTheCancellationOfItsCall)
{
  TestProcess p;
  std::stop_source call;
  const std::stop_token callToken = call.get_token();
  bool workSawTheCall = false;
  p.work = [&](TestProcess& self) {
    // The call's token must be visible both through the thread's current token and through the
    // process, so loops that know nothing of the process stop with it as well.
    workSawTheCall = currentStopToken() == callToken && self.cancellationToken() == callToken;
    // Returns normally, since nothing has been stopped yet; only the report at 0.5, made after
    // request_stop, has to throw.
    self.setProgress(0.25);
    call.request_stop();
    self.setProgress(0.5);
    ADD_FAILURE() << "a progress report after the stop returned";
  };
  {
    const CancellationScope scope(callToken);
    EXPECT_THROW(p.run(), ZCancellationException);
  }
  EXPECT_TRUE(workSawTheCall);
  // The borrowed token is given back after the run, even though the run ended with an exception.
  // Otherwise this stopped call would cancel the next run too.
  EXPECT_FALSE(p.cancellationToken().stop_possible());

  std::stop_source own;
  const std::stop_token ownToken = own.get_token();
  p.setCancellationToken(ownToken);
  bool workSawItsOwn = false;
  p.work = [&](TestProcess& self) {
    workSawItsOwn = currentStopToken() == ownToken;
    self.setProgress(1.0);
  };
  {
    const CancellationScope scope(callToken);  // a stopped call, which this run does not observe
    p.run();
  }
  EXPECT_TRUE(workSawItsOwn);
  // A token the process was given itself stays in place after the run.
  EXPECT_EQ(p.cancellationToken(), ownToken);
}

TEST(ProcessRun, CancelledItkFilterEndsTheRun)
{
  TestProcess p;
  std::string itkMessage;
  // Keeps the ITK text before it leaves the work, because the address and place in it are not
  // known in advance and the outer exception must carry the same text.
  p.work = [&](TestProcess& self) {
    try {
      runCancelledMedian(self);
    } catch (const itk::ProcessAborted& e) {
      itkMessage = e.what();
      throw;
    }
  };
  test::LogCapture capture;
  EXPECT_THROW(
    {
      try {
        p.run();
      } catch (const ZCancellationException&) {
        // Reaching this handler also fails the outer expectation, as nothing is thrown on from
        // here.
        ADD_FAILURE() << "an ITK abort is not a cancellation exception";
      } catch (const ZException& e) {
        EXPECT_EQ(e.what(), itkMessage);
        throw;
      }
    },
    ZException);
  EXPECT_THAT(itkMessage, HasSubstr("AbortGenerateDataOn"));
  EXPECT_TRUE(capture.contains(google::GLOG_INFO, "abort external operation"));
  EXPECT_TRUE(capture.contains(google::GLOG_ERROR, "Process Aborted by User. " + itkMessage));

  TestProcess child;
  child.work = runCancelledMedian;
  // This process has no parent, so runAndReport returns normally, and the abort is reported as a
  // cancellation followed by the ITK text.
  child.runAndReport();
  ASSERT_EQ(child.errors.size(), 1);
  EXPECT_THAT(child.errors[0].toStdString(), StartsWith("Cancelled by user: "));
}

}  // namespace
}  // namespace vorn
