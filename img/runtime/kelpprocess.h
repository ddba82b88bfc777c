// Long processes driven as objects: parameters from setters or a JSON task file, a per-run log
// file, and a runner that logs failures in fixed words and passes them on.
#pragma once

#include <string>

#include <boost/json/object.hpp>
#include <QString>

#include "img/runtime/kelpalgorithm.h"

namespace vorn {

// The base of the long operations. A subclass does its work in doWork, reporting progress
// through the reporter base, and reads and writes its parameters from and to a task object.
// A task file is a JSON object whose first key "log_file" holds the run's log file path.
class KelpProcess : public KelpAlgorithmBaseWithProgressReporter
{
  Q_OBJECT

public:
  KelpProcess();
  ~KelpProcess() override;

  // The file each run writes its log into, started afresh by every run; empty means none.
  void setLogFile(const QString& fileName);

  // Takes "log_file" and then the subclass's parameters from a task file. A file that is not a
  // regular file, or cannot be opened, fails with ZException; text that is not JSON, an empty file, a
  // missing or non-string "log_file" (before anything changes) and the reader's missing keys and
  // values of the wrong kind fail with ZJsonReadError (a boost::system::system_error) whose text
  // begins "Task file '{file}': " and names the key and what was expected; the reader's ZException
  // failures (a negative count, an unknown name, the input of the task) get the same beginning.
  void loadTask(const QString& fileName);

  // Writes the task file pretty-printed through a temporary file in the target's folder that then
  // replaces the target, so a failure (of write included) leaves an existing file as it was.
  // Throws ZException.
  void saveTask(const QString& fileName) const;

  // The pretty-printed text saveTask writes.
  std::string taskString() const;

  // Checks every setting a run needs, before any voxel is read: throws ZException naming the
  // setting, its value and what is valid. The base checks nothing.
  virtual void checkSettings() const {}

  // Runs checkSettings and doWork, mirroring every log record of the process into the log file
  // meanwhile, and emits finished on success. Failures are logged at ERROR and passed on; ITK failures become
  // ZException with ITK's message. A process without a cancellation token of its own is cancelled
  // with the call its thread works for (currentStopToken), for the length of the run.
  void run();

  // Runs as a child step (checkSettings first): a failure is logged and emitted through processError, and passed on
  // (unchanged) only when this process has a parent reporter.
  void runAndReport();

protected:
  virtual void doWork() = 0;

public:
  virtual void read(const boost::json::object& task) = 0;
  virtual void write(boost::json::object& task) const = 0;

Q_SIGNALS:
  void processError(const QString& message);
  void finished();

protected:
  QString m_logFile;

private:
  boost::json::object taskObject() const;
};

}  // namespace vorn
