// The module's two exception classes and the translation of the library's exceptions into them.
#include "python/bindings.h"

#include <string>

#include "img/core/zexception.h"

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

}  // namespace

void bindExceptions(py::module_& m)
{
  g_cancellationException = newException(m, "ZCancellationException");
  g_exception = newException(m, "ZException");
  // One translator, so that the derived cancellation is matched before its base. Everything else
  // passes on to pybind11's standard translations.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const ZCancellationException& e) {
      PyErr_SetString(g_cancellationException, e.what());
    } catch (const ZException& e) {
      PyErr_SetString(g_exception, e.what());
    }
  });
}

}  // namespace vorn::python
