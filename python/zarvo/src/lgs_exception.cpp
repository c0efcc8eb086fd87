#include "vek/kel/bindings/opaque.hpp"

#include "lgs_exception.hpp"

#include <cstddef>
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

// Takes the description and the code from the front of an exception's
// argument list. A conversion failure stops there, with what was taken so far.
void takeValues(const py::list& items, std::string& desc, int32_t& code) {
  if (!items.empty()) desc = convertItem<std::string>(popFront(items), "std::string");
  if (!items.empty()) code = convertItem<int32_t>(popFront(items), "int32_t");
}

// A translated exception keeps its own description and code in this
// attribute, as the argument list the service bridge would read.
const char* const kOwnValues = "_LgsException__values";

// The description and code of one instance of the process-wide type: those
// its translation stored, else those its arguments give the service bridge.
// Unlike the bridge, it reports nothing: a bad argument just stays empty or 0.
std::pair<std::string, int32_t> ownValues(PyObject* instance) {
  const py::handle self(instance);
  py::object source = py::getattr(self, kOwnValues, py::none());
  if (source.is_none()) source = self.attr("args");
  const auto items = py::reinterpret_steal<py::list>(PySequence_List(source.ptr()));
  if (!items) throw py::error_already_set();
  std::pair<std::string, int32_t> values{{}, 0};
  try {
    takeValues(items, values.first, values.second);
  } catch (const py::cast_error&) {
  }
  return values;
}

template <PyObject* (*Report)(const std::pair<std::string, int32_t>&)>
PyObject* reportOwn(PyObject* instance, PyObject*) {
  try {
    return Report(ownValues(instance));
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

PyObject* descOf(const std::pair<std::string, int32_t>& values) {
  return PyUnicode_DecodeUTF8(values.first.data(), static_cast<Py_ssize_t>(values.first.size()), "strict");
}

PyObject* codeOf(const std::pair<std::string, int32_t>& values) { return PyLong_FromLong(values.second); }

// The same names and docstrings as the functions of the class.
PyMethodDef ownDesc{"", &reportOwn<&descOf>, METH_NOARGS, "Return value of desc"};
PyMethodDef ownCode{"", &reportOwn<&codeOf>, METH_NOARGS, "Return value of code"};

// getDesc and getCode of the process-wide type, in its dictionary: read
// through the class, the plain function bound to the bridge object; read
// through an instance, a function of the same kind bound to that instance.
struct InstanceFunction {
  PyObject_HEAD
  PyObject* function;
  PyMethodDef* own;
};

PyObject* instanceFunctionGet(PyObject* self, PyObject* instance, PyObject*) {
  auto* descriptor = reinterpret_cast<InstanceFunction*>(self);
  if (instance == nullptr) return Py_NewRef(descriptor->function);
  return PyCFunction_New(descriptor->own, instance);
}

void instanceFunctionDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<InstanceFunction*>(self)->function);
  type->tp_free(self);
  Py_DECREF(type);
}

py::object instanceFunction(py::cpp_function function, PyMethodDef* own) {
  static PyMemberDef members[] = {
      {"__func__", Py_T_OBJECT_EX, offsetof(InstanceFunction, function), Py_READONLY, nullptr}, {}};
  static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(&instanceFunctionGet)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&instanceFunctionDealloc)},
                                {Py_tp_members, members},
                                {0, nullptr}};
  static PyType_Spec spec{"ModZarvo.Zarvo.bridge_function", sizeof(InstanceFunction), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  // Made once and kept for the life of the process, like the type it serves.
  static PyObject* type = nullptr;
  if (type == nullptr && (type = PyType_FromSpec(&spec)) == nullptr) throw py::error_already_set();
  auto* descriptor = PyObject_New(InstanceFunction, reinterpret_cast<PyTypeObject*>(type));
  if (descriptor == nullptr) throw py::error_already_set();
  descriptor->function = function.release().ptr();
  descriptor->own = own;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(descriptor));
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
  py::cpp_function getDesc([link]() { return live(link).desc; }, "Return value of desc");
  py::cpp_function getCode([link]() { return live(link).code; }, "Return value of code");
  // Every translation overwrites the process-wide values, so an instance
  // reads its own. A type of _new_instance keeps the values it was made with
  // for its one instance: its functions stay as they are.
  type.attr("getDesc") = owned ? std::move(getDesc) : instanceFunction(std::move(getDesc), &ownDesc);
  type.attr("getCode") = owned ? std::move(getCode) : instanceFunction(std::move(getCode), &ownCode);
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
    takeValues(items, bridge->desc, bridge->code);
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
    try {
      py::object raised = (*bridge)(e.what());
      raised.attr(kOwnValues) = py::make_tuple(py::bytes(bridge->desc), bridge->code);
      PyErr_SetObject(bridge->ptr(), raised.ptr());
    } catch (py::error_already_set& error) {
      error.restore();  // raised in place of the exception it could not make
    }
  }
}

}  // namespace zarvo
