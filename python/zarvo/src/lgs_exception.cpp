#include "vek/kel/bindings/opaque.hpp"

#include "lgs_exception.hpp"

#include <stdexcept>
#include <utility>

#include "vek/kel/bindings/ExceptionValues.hpp"
#include "zarvo/LgsException.hpp"

namespace py = pybind11;
using vek::kel::bindings::KelPythonExceptionObject;
using vek::kel::bindings::KelPythonExceptionObjectPtr;

namespace zarvo {
namespace {

LgsExceptionExc* processBridge = nullptr;

// Keeps the process-wide bridge object until the process exits.
struct ProcessBridgeHolder {
  explicit ProcessBridgeHolder(std::unique_ptr<LgsExceptionExc> created) : bridge(std::move(created)) {
    processBridge = bridge.get();
  }
  ~ProcessBridgeHolder() {
    processBridge = nullptr;
    // Runs at process exit, normally after the interpreter was finalised:
    // then the type must not be touched, only forgotten.
    if (!(Py_IsInitialized() && PyGILState_Check())) bridge->abandonType();
  }
  std::unique_ptr<LgsExceptionExc> bridge;
};

std::unique_ptr<LgsExceptionExc> makeProcessBridge(const py::module_& scope, const char* shortName, py::handle base) {
  auto bridge = std::make_unique<LgsExceptionExc>();
  bridge->name = py::str(scope.attr("__name__")).cast<std::string>() + "." + shortName;
  PyObject* type = PyErr_NewException(bridge->name.c_str(), base.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  bridge->setType(py::reinterpret_steal<py::object>(type));
  if (py::hasattr(scope, shortName)) {
    throw std::runtime_error(std::string("Error during initialization: multiple incompatible definitions with name \"") +
                             shortName + "\"");
  }
  bridge->AttachMethods();
  scope.attr(shortName) = static_cast<const py::object&>(*bridge);
  return bridge;
}

}  // namespace

LgsExceptionExc::LgsExceptionExc() : link_(std::make_shared<Link>(Link{this})) {}

LgsExceptionExc::~LgsExceptionExc() { link_->target = nullptr; }

void LgsExceptionExc::throw_cpp_exception() { throw LgsException(desc, code); }

LgsExceptionExc& LgsExceptionExc::live(const std::shared_ptr<Link>& link) {
  if (link->target == nullptr) {
    throw std::runtime_error("LgsException: the exception object of this type was already finalised");
  }
  return *link->target;
}

void LgsExceptionExc::AttachMethods() {
  // The docstrings are the whole __doc__ of these functions.
  py::options options;
  options.disable_function_signatures();
  const py::object type = static_cast<const py::object&>(*this);
  const std::shared_ptr<Link> link = link_;

  type.attr("_cpp_exception_factory") = py::cpp_function(
      [](py::object args) { return KelPythonExceptionObjectPtr(cpp_exception_factory(std::move(args))); },
      "Return container pointer for C++ exception to be thrown");
  py::cpp_function getDesc([link]() { return live(link).desc; }, "Return value of desc");
  py::cpp_function getCode([link]() { return live(link).code; }, "Return value of code");
  // Every translation overwrites the process-wide values, so an instance
  // reads its own. A type of _new_instance keeps the values it was made with
  // for its one instance: its functions stay as they are.
  if (owned) {
    type.attr("getDesc") = std::move(getDesc);
    type.attr("getCode") = std::move(getCode);
  } else {
    vek::kel::bindings::setValueFunctions(type, std::move(getDesc), std::move(getCode));
  }
  type.attr("_new_instance") =
      py::cpp_function([link]() { return live(link).newInstance(); }, "Create new instance and transfer member fields to it");
  type.attr("__del__") = py::cpp_function([link]() {
    // Only the first finalised instance finds the owned object; it is gone
    // for every later one.
    LgsExceptionExc* target = link->target;
    if (target != nullptr && target->owned) delete target;
  });
}

py::object LgsExceptionExc::newInstance() const {
  auto created = std::make_unique<LgsExceptionExc>();
  created->name = name;
  PyObject* type = PyErr_NewException(created->name.c_str(), ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  created->setType(py::reinterpret_steal<py::object>(type));
  created->owned = true;
  created->AttachMethods();
  created->desc = desc;
  created->code = code;
  py::object result = static_cast<const py::object&>(*created);
  // From here on only the functions of the new type reach it.
  static_cast<void>(created.release());
  return result;
}

std::unique_ptr<KelPythonExceptionObject> LgsExceptionExc::cpp_exception_factory(py::object args) {
  auto bridge = std::make_unique<LgsExceptionExc>();
  vek::kel::bindings::readArguments(args, bridge->desc, bridge->code, "LgsExceptionExc");
  return bridge;
}

void createLgsException(py::module_ scope, const char* name, py::handle base) {
  static ProcessBridgeHolder holder(makeProcessBridge(scope, name, base));
}

void translateLgsException(std::exception_ptr exception) {
  if (!exception) return;
  try {
    std::rethrow_exception(exception);
  } catch (const LgsException& e) {
    LgsExceptionExc* bridge = processBridge;
    if (bridge == nullptr) throw;
    bridge->desc = e.getDesc();
    bridge->code = e.getCode();
    vek::kel::bindings::raiseKeepingValues(*bridge, e.what(), bridge->desc, bridge->code);
  }
}

}  // namespace zarvo
