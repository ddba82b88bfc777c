// The members every long-process class shares (setUseMultithreading, setLogFile, loadTask,
// saveTask, run and the printed form), written once for any KelpProcess subclass with a default
// constructor and setUseMultithreading(bool). Each class registers its own members first and then
// these, in the order its table gives.
#pragma once

#include <memory>
#include <utility>
#include <string>

#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include "img/core/zexception.h"
#include "img/core/zjson.h"
#include "python/casters.h"
#include "python/unlocked.h"

namespace vorn::python {

// A member function of Process or of one of its bases as a method of Process: the call is made on the
// base itself, not through a pointer to the base's member applied to Process (UBSan's type check
// refuses such a call when the base is not the first one: the settings come after the QObject).
template <class Process, class Base, class Return, class... Args>
auto method(Return (Base::*f)(Args...))
{
  return
    [f](Process& self, Args... args) -> Return { return (static_cast<Base&>(self).*f)(std::forward<Args>(args)...); };
}

// setUseMultithreading(v): True or False only.
template <class Process, class... Options>
void addUseMultithreading(py::class_<Process, Options...>& cls)
{
  cls.def(
    "setUseMultithreading", [](Process& self, bool v) { self.setUseMultithreading(v); }, py::arg("v").noconvert());
}

// setLogFile, loadTask, saveTask, run and __repr__ ("<_tessera.{name} {task text}>", or the reason
// when the task text can not be built).
//
// run checks the settings first (checkSettings), then works without the interpreter lock on a snapshot: a new process
// read from this one's task, taken under the lock, so setters that other threads call meanwhile never change a running
// task (they take effect at the next run). A Ctrl-C cancels the run through the process's own cancellation
// (withoutLock): it stops at its next progress report or chunk, writes nothing more, and raises KeyboardInterrupt. A
// class with adoptRunChoices(const Process&) takes what a successful run chose back from the snapshot, under the lock
// again.
template <class Process, class... Options>
void addProcessMembers(py::class_<Process, Options...>& cls, const char* name)
{
  cls
    .def(
      "setLogFile", [](Process& self, const QString& logfilename) { self.setLogFile(logfilename); },
      py::arg("logfilename"))
    .def(
      "loadTask", [](Process& self, const QString& filename) { self.loadTask(filename); }, py::arg("filename"))
    .def(
      "saveTask", [](const Process& self, const QString& filename) { self.saveTask(filename); }, py::arg("filename"))
    .def("run",
         [](Process& self) {
           // Every setting is judged before the snapshot, which a value beyond the task file's
           // forms could not even be read back into.
           self.checkSettings();
           const boost::json::object task = jsonObject(parseJson(self.taskString()));
           auto work = std::make_unique<Process>();
           work->setLogFile(jsonTextAt(task, "log_file"));
           work->read(task);
           withoutLock([&] { work->run(); });
           if constexpr (requires { self.adoptRunChoices(*work); })
             self.adoptRunChoices(*work);
         })
    .def("__repr__", [name = std::string(name)](const Process& self) {
      // A task whose text can not be built yet (no input chosen) still prints, with the reason.
      try {
        return fmt::format("<_tessera.{} {}>", name, self.taskString());
      } catch (const ZException& e) {
        return fmt::format("<_tessera.{} (no task text: {})>", name, e.what());
      }
    });
}

}  // namespace vorn::python
