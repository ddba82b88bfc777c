// The module's two exception classes and the translation of the library's exceptions, and of the
// standard ones, into Python exceptions. Texts are decoded as UTF-8 with undecodable bytes kept as
// backslash escapes: a message that echoes a line of a damaged file still reaches Python.
#include "python/bindings.h"

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "img/core/zexception.h"
#include "python/unlocked.h"

namespace vorn::python {

namespace {

// Kept for the rest of the process, like the registered types.
PyObject* g_cancellationException = nullptr;
PyObject* g_exception = nullptr;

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

// Raises `type` with `text`, whatever bytes it holds.
void raise(PyObject* type, std::string_view text)
{
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (message == nullptr)
    return;  // the decoder's own error (memory) stays set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

// A pybind11 exception raises the type it chooses; its text is then set again as decoded above.
void raiseBindingError(const py::builtin_exception& e)
{
  e.set_error();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  raise(type, e.what());
  Py_XDECREF(type);
}

}  // namespace

void bindExceptions(py::module_& m)
{
  g_cancellationException = newException(m, "ZCancellationException");
  g_exception = newException(m, "ZException");
  detail::rememberMainThread();
  // One translator, so that the derived cancellation is matched before its base, and the standard
  // exceptions as pybind11 maps them. A Python error and anything unknown pass on to pybind11.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception& e) {
      raiseBindingError(e);
    } catch (const ZCancellationException& e) {
      raise(g_cancellationException, e.what());
    } catch (const ZException& e) {
      raise(g_exception, e.what());
    } catch (const std::bad_alloc& e) {
      raise(PyExc_MemoryError, e.what());
    } catch (const std::domain_error& e) {
      raise(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
      raise(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
      raise(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      raise(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
      raise(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
      raise(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
      raise(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace vorn::python
