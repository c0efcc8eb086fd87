// Test-only hooks for the ModZarvo tests: native throws and bridge calls.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include <stdexcept>
#include <string>

#include "vek/kel/KelException.hpp"
#include "vek/kel/bindings/KelPythonExceptionObject.hpp"
#include "kelbind/module_entry.hpp"
#include "zarvo/LgsException.hpp"

namespace py = pybind11;

KEL_PYTHON_MODULE(_zarvo_testing, m) {
  m.def("interpreter_version_matches", [](const std::string& running, const std::string& compiled) {
    return kelbind::interpreterVersionMatches(running.c_str(), compiled.c_str());
  });
  m.def("throw_lgs_exception",
        [](const std::string& desc, int32_t code) { throw zarvo::LgsException(desc, code); });
  m.def("throw_runtime_error", [](const std::string& text) { throw std::runtime_error(text); });
  m.def("throw_kel_exception", [](const std::string& text) { throw vek::kel::KelException(text); });
  // Lets the bridge throw natively and reports what arrived, as (desc bytes, code).
  m.def("throw_from_bridge", [](const vek::kel::bindings::KelPythonExceptionObjectPtr& handle) -> py::object {
    try {
      handle.throw_cpp_exception();
    } catch (const zarvo::LgsException& e) {
      return py::make_tuple(py::bytes(e.getDesc()), e.getCode());
    }
    return py::none();
  });
}
