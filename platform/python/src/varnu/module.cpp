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
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include "varnu/ExceptionErr.hpp"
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

// Takes desc and code from the front of items; a cast failure stops there.
void takeValues(const py::list& items, std::string& desc, int32_t& code) {
  auto takeFirst = [&items] {
    py::object item = items[0];
    if (PySequence_DelItem(items.ptr(), 0) != 0) throw py::error_already_set();
    return item;
  };
  if (!items.empty()) desc = takeFirst().cast<std::string>();
  if (!items.empty()) code = takeFirst().cast<int32_t>();
}

// The first two items of args (a list, or any sequence) become desc and code;
// items taken are removed from a list given. Bad items are reported, not raised.
std::unique_ptr<KelPythonExceptionObject> cppExceptionFactory(py::handle args) {
  auto bridge = std::make_unique<ExceptionErrExc>();
  try {
    py::list items = PyList_Check(args.ptr()) ? py::reinterpret_borrow<py::list>(args)
                                               : py::list(py::reinterpret_borrow<py::object>(args));
    takeValues(items, bridge->desc, bridge->code);
  } catch (const py::cast_error& e) {
    std::fprintf(stderr, "cpp_exception_factory for ExceptionErrExc cast fail: %s\n", e.what());
    std::fflush(stderr);
  } catch (const py::error_already_set& e) {
    std::fprintf(stderr, "cpp_exception_factory for ExceptionErrExc general fail: %s\n", e.what());
    std::fflush(stderr);
    PyErr_Clear();
  }
  return bridge;
}

// A translated exception keeps its own desc and code here, as the argument
// list the bridge would read.
const char* const kOwnValues = "_ExceptionErr__values";

// desc and code of one instance: those its translation stored, else those its
// arguments give the bridge (a bad item stays empty or 0, unreported).
std::pair<std::string, int32_t> ownValues(py::handle instance) {
  py::object source = py::getattr(instance, kOwnValues, py::none());
  if (source.is_none()) source = instance.attr("args");
  py::list items(source);
  std::pair<std::string, int32_t> values{{}, 0};
  try {
    takeValues(items, values.first, values.second);
  } catch (const py::cast_error&) {
  }
  return values;
}

void translate(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const varnu::ExceptionErr& e) {
    g_lastDesc = e.getDesc();
    g_lastCode = e.getCode();
    try {
      py::object raised = py::handle(g_type)(e.what());
      raised.attr(kOwnValues) = py::make_tuple(py::bytes(g_lastDesc), g_lastCode);
      PyErr_SetObject(g_type, raised.ptr());
    } catch (py::error_already_set& failure) {
      failure.restore();
    }
  }
}

// getDesc or getCode: called on the class, the latest translation's value;
// through an instance (which the instancemethod passes), the instance's own.
template <class Report>
py::object valueFunction(Report report, const char* doc) {
  py::cpp_function function(
      [report](const py::args& args) {
        if (args.empty()) return report(g_lastDesc, g_lastCode);
        if (args.size() != 1 || PyObject_IsInstance(args[0].ptr(), g_type) != 1) {
          PyErr_Clear();
          throw py::type_error("takes no arguments");
        }
        const auto own = ownValues(args[0]);
        return report(own.first, own.second);
      },
      py::doc(doc));
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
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
    setFunction(type, "getDesc",
                valueFunction([](const std::string& desc, int32_t) -> py::object { return py::str(desc); },
                              "Return value of desc"));
    setFunction(type, "getCode",
                valueFunction([](const std::string&, int32_t code) -> py::object { return py::int_(code); },
                              "Return value of code"));
    g_type = type.release().ptr();
  }
  varnuModule.attr("ExceptionErr") = py::handle(g_type);
  py::register_exception_translator(&translate);
}
