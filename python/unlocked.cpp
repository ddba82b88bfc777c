#include "python/unlocked.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include <glog/logging.h>

#include "img/core/zcancellation.h"

namespace vorn::python {

namespace {

// The waiting side takes the lock back this often to run the signal handlers.
constexpr std::chrono::milliseconds kSignalPoll{100};

unsigned long g_mainThread = 0;
bool g_mainThreadKnown = false;

// One call's work handed to a worker, on the waiting thread's stack until it is done.
struct Job
{
  const std::function<void()>* work = nullptr;
  const std::source_location* call = nullptr;
  std::stop_source stop;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
};

void runJob(Job& job)
{
  {
    const std::stop_token token = job.stop.get_token();
    const CancellationScope scope(token);
    try {
      (*job.work)();
    } catch (...) {
      job.failure = std::current_exception();
    }
  }
  // Notified under the lock: the waiter may destroy the job as soon as it sees `done`.
  std::lock_guard lock(job.mutex);
  job.done = true;
  job.doneChanged.notify_one();
}

// Worker threads, kept for the next calls (each keeps its thread-local format registry), and one
// more started whenever the jobs waiting outnumber the idle workers: a job never waits for another
// to end (a signal handler that makes a long call while the main thread waits needs that).
class Workers
{
public:
  void start(Job& job)
  {
    std::unique_lock lock(m_mutex);
    m_jobs.push_back(&job);
    if (m_idle >= m_jobs.size()) {
      lock.unlock();
      m_jobsChanged.notify_one();
      return;
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (...) {
      m_jobs.pop_back();
      throw;
    }
  }

private:
  void serve()
  {
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idle;
      m_jobsChanged.wait(lock, [this] { return !m_jobs.empty(); });
      --m_idle;
      Job* job = m_jobs.front();
      m_jobs.pop_front();
      lock.unlock();
      runJob(*job);
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_jobsChanged;
  std::deque<Job*> m_jobs;
  std::size_t m_idle = 0;  // workers waiting for a job
};

// Never destroyed: detached workers use it up to the process's end. A child of fork() has none of
// the workers (only the forking thread goes on), so it starts a pool of its own.
Workers* g_workers = nullptr;
std::once_flag g_workersMade;

Workers& workers()
{
  std::call_once(g_workersMade, [] {
    g_workers = new Workers();
    pthread_atfork(nullptr, nullptr, [] { g_workers = new Workers(); });
  });
  return *g_workers;
}

}  // namespace

namespace detail {

void rememberMainThread()
{
  g_mainThread = py::cast<unsigned long>(py::module_::import("threading").attr("main_thread")().attr("ident"));
  g_mainThreadKnown = true;
}

bool watchesSignals()
{
  return g_mainThreadKnown && PyThread_get_thread_ident() == g_mainThread && !_Py_IsFinalizing();
}

void logUnlockedCall(const std::source_location& call)
{
  VLOG(1) << "working without the interpreter lock, for " << call.file_name() << ":" << call.line();
}

void runWatched(const std::function<void()>& work, const std::source_location& call)
{
  // A Ctrl-C already pending (pressed while the call got ready) stops the call before its work
  // starts: a short work could otherwise end, and change its image, within the first poll.
  logUnlockedCall(call);
  if (PyErr_CheckSignals() != 0)
    throw py::error_already_set();
  Job job;
  job.work = &work;
  job.call = &call;
  workers().start(job);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  bool interrupted = false;
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(job.mutex);
    while (!job.doneChanged.wait_for(lock, kSignalPoll, [&] { return job.done; })) {
      if (interrupted)
        continue;  // asked to stop: only wait
      lock.unlock();
      PyEval_RestoreThread(state);
      if (PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&type, &value, &traceback);
        interrupted = true;
      }
      state = PyEval_SaveThread();
      if (interrupted)
        job.stop.request_stop();
      lock.lock();
    }
  }
  PyEval_RestoreThread(state);
  if (interrupted) {
    // The work ended because it was asked to: its own outcome (a cancellation, or a result that
    // came too late) is dropped, here, with the lock held.
    job.failure = nullptr;
    PyErr_Restore(type, value, traceback);
    throw py::error_already_set();
  }
  if (job.failure)
    std::rethrow_exception(job.failure);
}

}  // namespace detail

}  // namespace vorn::python
