#include "vek/kel/bindings/opaque.hpp"

#include "lgs_exception.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "zarvo/LgsException.hpp"

namespace py = pybind11;
using vek::kel::bindings::KelPythonExceptionObject;
using vek::kel::bindings::KelPythonExceptionObjectPtr;

namespace zarvo {
namespace {

// Removes and returns the first item of a non-empty list.
py::object popFront(const py::list& items) {
  py::object item = items[0];
  if (PyList_SetSlice(items.ptr(), 0, 1, nullptr) != 0) throw py::error_already_set();
  return item;
}

template <class T>
T convertItem(const py::handle& item, const char* targetName) {
  py::detail::make_caster<T> caster;
  if (!caster.load(item, true)) {
    throw py::cast_error("Unable to cast Python instance of type " + py::repr(py::type::handle_of(item)).cast<std::string>() +
                         " to C++ type '" + targetName + "'");
  }
  return py::detail::cast_op<T>(std::move(caster));
}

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
  type.attr("getDesc") = py::cpp_function([link]() { return live(link).desc; }, "Return value of desc");
  type.attr("getCode") = py::cpp_function([link]() { return live(link).code; }, "Return value of code");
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
  try {
    const py::list items(std::move(args));  // the list itself, or a new one from the sequence
    if (!items.empty()) bridge->desc = convertItem<std::string>(popFront(items), "std::string");
    if (!items.empty()) bridge->code = convertItem<int32_t>(popFront(items), "int32_t");
  } catch (const py::cast_error& e) {
    std::cerr << "cpp_exception_factory for LgsExceptionExc cast fail: " << e.what() << std::endl;
  } catch (py::error_already_set& e) {
    std::cerr << "cpp_exception_factory for LgsExceptionExc general fail: " << e.what() << std::endl;
    PyErr_Clear();
  }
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
    PyErr_SetString(bridge->ptr(), e.what());
  }
}

}  // namespace zarvo
