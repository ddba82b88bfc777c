// The module's two exception classes and the translation of the library's exceptions into them.
#include "python/bindings.h"

#include <string>

#include "img/core/zexception.h"
#include "img/runtime/kelpinit.h"

namespace vorn::python {

namespace {

// Kept for the rest of the process, like the registered types.
PyObject* g_cancellationException = nullptr;
PyObject* g_exception = nullptr;

// The exception a signal handler raised (KeyboardInterrupt for a Ctrl-C) while a call without the
// interpreter lock waited on a child process: the call ends in ZCancellationException, which then
// raises this exception in its place. Guarded by the interpreter lock.
struct PendingError
{
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
} g_interrupt;
unsigned long g_mainThread = 0;

// The library's interrupt check: runs the interpreter's signal handlers, which only the main
// thread does; true when one raised.
bool signalHandlerRaised()
{
  if (PyThread_get_thread_ident() != g_mainThread || _Py_IsFinalizing())
    return false;
  const PyGILState_STATE state = PyGILState_Ensure();
  bool raised = false;
  if (PyErr_CheckSignals() != 0) {
    raised = true;
    PendingError e;
    PyErr_Fetch(&e.type, &e.value, &e.traceback);
    if (g_interrupt.type == nullptr) {
      g_interrupt = e;
    } else {
      Py_XDECREF(e.type);
      Py_XDECREF(e.value);
      Py_XDECREF(e.traceback);
    }
  }
  PyGILState_Release(state);
  return raised;
}

PyObject* newException(py::module_& m, const char* name)
{
  if (py::hasattr(m, name))
    throw py::value_error(std::string("an object named ") + name + " already exists in the module");
  const std::string qualified = py::cast<std::string>(m.attr("__name__")) + "." + name;
  PyObject* cls = PyErr_NewException(qualified.c_str(), PyExc_Exception, nullptr);
  if (cls == nullptr)
    throw py::error_already_set();
  m.attr(name) = py::handle(cls);
  return cls;
}

}  // namespace

void bindExceptions(py::module_& m)
{
  g_cancellationException = newException(m, "ZCancellationException");
  g_exception = newException(m, "ZException");
  g_mainThread = py::cast<unsigned long>(py::module_::import("threading").attr("main_thread")().attr("ident"));
  setInterruptCheck(&signalHandlerRaised);
  // One translator, so that the derived cancellation is matched before its base. Everything else
  // passes on to pybind11's standard translations.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const ZCancellationException& e) {
      if (g_interrupt.type != nullptr) {
        PyErr_Restore(g_interrupt.type, g_interrupt.value, g_interrupt.traceback);
        g_interrupt = PendingError{};
      } else {
        PyErr_SetString(g_cancellationException, e.what());
      }
    } catch (const ZException& e) {
      PyErr_SetString(g_exception, e.what());
    }
  });
}

}  // namespace vorn::python
