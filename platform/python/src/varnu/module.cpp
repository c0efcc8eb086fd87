// ModVarnu: the Python face of package varnu, its exception ExceptionErr.
//
// Native to Python: a translator turns varnu::ExceptionErr into the Python
// ModVarnu.Varnu.ExceptionErr. getDesc and getCode give, called on the class,
// the description and code of the latest translation, and through an instance
// the instance's own (its translation's, or its arguments'). Python to native: _cpp_exception_factory builds, from the
// arguments of a raised ExceptionErr, a bridge whose throw_cpp_exception throws
// varnu::ExceptionErr(desc, code); service code calls it.
#include "vek/kel/bindings/opaque.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include "varnu/ExceptionErr.hpp"
#include "vek/kel/bindings/ExceptionValues.hpp"
#include "vek/kel/bindings/KelPythonExceptionObject.hpp"

namespace py = pybind11;
using vek::kel::bindings::KelPythonExceptionObject;
using vek::kel::bindings::KelPythonExceptionObjectPtr;

namespace {

class ExceptionErrExc final : public KelPythonExceptionObject {
 public:
  void throw_cpp_exception() override { throw varnu::ExceptionErr(desc, code); }

  std::string desc;
  int32_t code = 0;
};

// The Python type, kept for the life of the process (never released, so
// nothing touches the interpreter after it is finalised).
PyObject* g_type = nullptr;
// Description and code of the most recently translated native ExceptionErr;
// written and read under the interpreter lock.
std::string g_lastDesc;
int32_t g_lastCode = 0;

// The first two items of args (a list, or any sequence) become desc and code;
// items taken are removed from a list given. Bad items are reported, not raised.
std::unique_ptr<KelPythonExceptionObject> cppExceptionFactory(py::handle args) {
  auto bridge = std::make_unique<ExceptionErrExc>();
  vek::kel::bindings::readArguments(args, bridge->desc, bridge->code, "ExceptionErrExc");
  return bridge;
}

void translate(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const varnu::ExceptionErr& e) {
    g_lastDesc = e.getDesc();
    g_lastCode = e.getCode();
    vek::kel::bindings::raiseKeepingValues(g_type, e.what(), g_lastDesc, g_lastCode);
  }
}

void setFunction(py::handle type, const char* name, const py::object& function) {
  if (PyObject_SetAttrString(type.ptr(), name, function.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

KEL_PYTHON_MODULE(ModVarnu, m) {
  py::module_ pykelcpp = py::module_::import("pykelcpp");
  py::module_ varnuModule = m.def_submodule("Varnu", "Submodule");

  if (g_type == nullptr) {
    const std::string name = varnuModule.attr("__name__").cast<std::string>() + ".ExceptionErr";
    py::object base = pykelcpp.attr("KelException");
    py::object type =
        py::reinterpret_steal<py::object>(PyErr_NewException(name.c_str(), base.ptr(), nullptr));
    if (!type) throw py::error_already_set();
    // Plain functions, not methods: called on the class or an instance alike.
    setFunction(type, "_cpp_exception_factory",
                py::cpp_function(
                    [](py::handle args) { return KelPythonExceptionObjectPtr(cppExceptionFactory(args)); },
                    py::doc("Return container pointer for C++ exception to be thrown")));
    {
      // The docstrings are the whole __doc__ of these functions.
      py::options options;
      options.disable_function_signatures();
      vek::kel::bindings::setValueFunctions(type, py::cpp_function([] { return g_lastDesc; }, "Return value of desc"),
                                            py::cpp_function([] { return g_lastCode; }, "Return value of code"));
    }
    g_type = type.release().ptr();
  }
  varnuModule.attr("ExceptionErr") = py::handle(g_type);
  py::register_exception_translator(&translate);
}
