// The module's entry point and its body: start-up of logging and the library, then every
// enumeration, exception and class in a fixed order (a default argument needs its type already
// registered).
#include <exception>

#include <QByteArray>
#include <QString>

#include "python/bindings.h"
#include "img/runtime/kelpinit.h"
#include "img/core/zlog.h"

namespace vorn::python {

namespace {

constexpr const char* kModuleDoc = "\n        Python interface to img lib.\n    ";
constexpr const char* kVersion = "v1.0.6 build 2026-02-22T00:31:21";

QString environmentText(const char* name)
{
  return QString::fromUtf8(qgetenv(name));
}

void moduleBody(py::module_& m)
{
  initLoggingOnce("kelp", QString());
  const QString jarsDir = environmentText("KELP_JARS_DIR");
  const QString resourcesDir = environmentText("Resources_DIR");
  // The bridge's (and the chunk lister's) time limit, in whole seconds; another text keeps the default.
  if (const QString timeout = environmentText("KELP_JAVA_BRIDGE_TIMEOUT_SECONDS"); !timeout.isEmpty()) {
    bool ok = false;
    const uint seconds = timeout.trimmed().toUInt(&ok);
    if (ok)
      FLAGS_kelp_java_bridge_timeout_seconds = seconds;
    else
      LOG(WARNING) << "KELP_JAVA_BRIDGE_TIMEOUT_SECONDS is not a number of seconds: " << timeout.toStdString();
  }
  // No Java runtime folder: the library takes JAVA_HOME, then the search path.
  initKelpOnce(resourcesDir, QString(), jarsDir);

  m.doc() = kModuleDoc;
  bindEnums(m);
  bindCol4(m);
  bindExceptions(m);
  bindKelpWriteParameters(m);
  bindKelpInfo(m);
  bindVoxelCoordinate(m);
  bindKelpRegion(m);
  bindKelpSource(m);
  bindKelp(m);
  bindKelpOps(m);
  bindPuncta(m);
  // The puncta and process classes come here.
  bindStitchImage(m);
  bindPunctaDetection(m);
  bindSectionsRegistration(m);
  bindChromaticShiftCorrection(m);
  bindNCCMatch(m);
  bindROIUtils(m);
  bindProviders(m);
  bindMerge(m);
  bindAutoThreshold(m);
  bindTrees(m);
  bindMesh(m);
  m.attr("__version__") = kVersion;
}

// ImportError for a Python error raised by the body, with that error as its cause and context.
void raiseChainedImportError(py::error_already_set& error)
{
  error.restore();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr)
    PyException_SetTraceback(value, traceback);
  PyObject* importError =
    PyObject_CallFunction(PyExc_ImportError, "s", "Encountered an error while initializing the extension.");
  if (importError != nullptr) {
    Py_INCREF(value);
    PyException_SetCause(importError, value);    // steals
    PyException_SetContext(importError, value);  // steals
    PyErr_SetObject(PyExc_ImportError, importError);
    Py_DECREF(importError);
  } else {
    Py_XDECREF(value);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
}

int execModule(PyObject* module)
{
  // Types, translators and the library state are process-wide: one interpreter only.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "module _tessera does not support loading in subinterpreters");
    return -1;
  }
  try {
    py::detail::get_internals();
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    moduleBody(m);
    return 0;
  } catch (py::error_already_set& error) {
    raiseChainedImportError(error);
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "unknown error while initializing the extension");
  }
  return -1;
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&execModule)}, {0, nullptr}};

PyModuleDef g_definition = {
  PyModuleDef_HEAD_INIT,
  "_tessera",
  nullptr,  // the body sets the documentation
  0,
  nullptr,  // no module-level functions
  g_slots,
  nullptr,
  nullptr,
  nullptr,
};

}  // namespace

}  // namespace vorn::python

extern "C" PYBIND11_EXPORT PyObject* PyInit__tessera()
{
  return PyModuleDef_Init(&vorn::python::g_definition);
}
