#pragma once
// Start-up of the extension modules: they live in the main interpreter only.
//
// pybind11's registry of types, the middleware's threads and the exit
// function belong to the main interpreter, so every import in a
// sub-interpreter (legacy or isolated) is refused with ImportError. CPython
// hands a later import of a module whose definition has m_size -1 (as
// pybind11 makes them) a copy of the first module's dictionary without
// calling its init function, which would let a legacy sub-interpreter past
// that refusal once the main interpreter has the module. The definition is
// therefore marked m_size 0, for which CPython calls the init function on
// every import: it refuses in a sub-interpreter and hands the main
// interpreter the module it made first.
//
// KEL_PYTHON_MODULE(name, m) stands in for PYBIND11_MODULE(name, m).
#include <cstring>
#include <exception>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/CallGuards.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"
#include "vek/kel/bindings/Timeout.hpp"

namespace vek::kel::bindings {
inline namespace module_init __attribute__((visibility("hidden"))) {

// The init function's result: the module made by make() (a new reference,
// or null with the error set) the first time, the same module on later
// imports in the main interpreter, ImportError in any other interpreter.
// made keeps the module for the life of the process.
template <class Make>
PyObject* mainInterpreterModule(const char* name, PyObject*& made, Make&& make) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
    return nullptr;
  }
  if (made != nullptr) return Py_NewRef(made);
  PyObject* module = make();
  if (module == nullptr) return nullptr;
  if (PyModuleDef* def = PyModule_GetDef(module)) def->m_size = 0;
  made = Py_NewRef(module);
  return module;
}

// What PYBIND11_MODULE does for a new module, the entry gate looked up, and
// the calls into its bindings guarded (vek/kel/bindings/CallGuards.hpp).
inline PyObject* makeModule(const char* name, pybind11::module_::module_def& def, void (*init)(pybind11::module_&)) {
  namespace py = pybind11;
  {
    const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    const std::size_t length = std::strlen(compiled);
    if (std::strncmp(compiled, running, length) != 0 || (running[length] >= '0' && running[length] <= '9')) {
      PyErr_Format(PyExc_ImportError,
                   "Python version mismatch: module was compiled for Python %s, "
                   "but the interpreter version is incompatible: %s.",
                   compiled, running);
      return nullptr;
    }
  }
  try {
    py::detail::get_internals();
    resolveEntryGate();
    importTimedelta();
    auto module = py::module_::create_extension_module(name, nullptr, &def);
    try {
      init(module);
      guardCalls(module);
      return module.ptr();
    } catch (...) {
      module.dec_ref();
      throw;
    }
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  return nullptr;
}

}  // namespace module_init
}  // namespace vek::kel::bindings

#define KEL_PYTHON_MODULE(name, variable)                                                           \
  static void kel_python_init_##name(::pybind11::module_&);                                         \
  static ::pybind11::module_::module_def kel_python_def_##name;                                     \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                            \
    static PyObject* made = nullptr;                                                                \
    return ::vek::kel::bindings::mainInterpreterModule(#name, made, [] {                            \
      return ::vek::kel::bindings::makeModule(#name, kel_python_def_##name, &kel_python_init_##name); \
    });                                                                                             \
  }                                                                                                 \
  void kel_python_init_##name(::pybind11::module_& variable)
