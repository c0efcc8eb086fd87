#pragma once
// The entry of an extension module: interpreter version check, the binding
// layer's process-wide state, module creation and start-up, with failures
// turned into ImportError. Modules load in the main interpreter only (see
// vek/kel/bindings/ModuleInit.hpp).
#include <cstring>
#include <exception>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/CallGuards.hpp"
#include "vek/kel/bindings/ModuleInit.hpp"
#include "vek/kel/bindings/Timeout.hpp"

namespace kelbind __attribute__((visibility("hidden"))) {

// True when the interpreter's version text `running` is of the version the
// module was built for (`compiled`, such as "3.12"): it starts with that text
// and no further digit follows, so "3.12.1" and "3.12+" pass, "3.120" fails.
inline bool interpreterVersionMatches(const char* running, const char* compiled) noexcept {
  if (running == nullptr || compiled == nullptr) return false;
  const std::size_t length = std::strlen(compiled);
  if (std::strncmp(running, compiled, length) != 0) return false;
  const char next = running[length];
  return !(next >= '0' && next <= '9');
}

// Runs the start-up `init` on a new module `name`; returns the new module, or
// null with ImportError set: "initialization failed" chained to a Python
// error, or the text of a native exception.
inline PyObject* makeModule(const char* name, pybind11::module_::module_def& def,
                            void (*init)(pybind11::module_&)) {
  namespace py = pybind11;
  static const char* const compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* const running = Py_GetVersion();
  if (!interpreterVersionMatches(running, compiled)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 compiled, running);
    return nullptr;
  }
  // One registry of types and one translator list, shared with pykelcpp;
  // so is the gate of entries from native threads.
  py::detail::get_internals();
  vek::kel::bindings::resolveEntryGate();

  py::object owner;
  py::module_ module;
  try {
    module = py::module_::create_extension_module(name, nullptr, &def);
    // The module comes as a new reference that the borrowing handle does not own.
    owner = py::reinterpret_steal<py::object>(module.ptr());
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }

  // A failed start-up frees the module before the error is set.
  const auto drop = [&] {
    module = py::module_();
    owner = py::object();
  };
  try {
    // Timeouts are converted with the class found here, so that no call imports.
    vek::kel::bindings::importTimedelta();
    init(module);
    vek::kel::bindings::guardCalls(module);
    return owner.release().ptr();
  } catch (py::error_already_set& e) {
    drop();
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    drop();
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}

// The init function of module `name`: the module made by makeModule in the
// main interpreter, once (later imports there get the same module, kept in
// `made`); ImportError in a sub-interpreter.
inline PyObject* moduleEntry(const char* name, pybind11::module_::module_def& def, void (*init)(pybind11::module_&),
                             PyObject*& made) {
  return vek::kel::bindings::mainInterpreterModule(name, made, [&] { return makeModule(name, def, init); });
}

}  // namespace kelbind
