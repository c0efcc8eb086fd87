#pragma once
// The description and code of a package exception (a native exception with
// getDesc() and getCode()) and of the Python exception type that stands for
// it, one set per instance:
//
// - readArguments: the values that a Python exception's arguments give the
//   native exception thrown for it (its _cpp_exception_factory).
// - raiseKeepingValues: a translated native exception becomes an instance
//   of the type that keeps the native exception's values.
// - setValueFunctions: getDesc and getCode of the type. Called on the class,
//   the functions given (the values of the latest translation); read through
//   an instance, the instance's own values: those its translation kept, else
//   those its arguments give.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace vek::kel::bindings {
inline namespace exception_values __attribute__((visibility("hidden"))) {
namespace values {

// Removes and returns the first item of a non-empty list.
inline pybind11::object popFront(const pybind11::list& items) {
  pybind11::object item = items[0];
  if (PyList_SetSlice(items.ptr(), 0, 1, nullptr) != 0) throw pybind11::error_already_set();
  return item;
}

template <class T>
T convertItem(const pybind11::handle& item, const char* targetName) {
  namespace py = pybind11;
  py::detail::make_caster<T> caster;
  if (!caster.load(item, true)) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::repr(py::type::handle_of(item)).cast<std::string>() + " to C++ type '" + targetName +
                         "'");
  }
  return py::detail::cast_op<T>(std::move(caster));
}

// Takes the description and the code from the front of an argument list. A
// conversion failure stops there, with what was taken so far.
inline void takeValues(const pybind11::list& items, std::string& desc, int32_t& code) {
  if (!items.empty()) desc = convertItem<std::string>(popFront(items), "std::string");
  if (!items.empty()) code = convertItem<int32_t>(popFront(items), "int32_t");
}

// A translated instance keeps its own values in this attribute, as the
// argument list that readArguments would take them from.
inline constexpr const char* kOwnValues = "_own_values";

// The values of one instance; a bad argument just stays empty or 0.
inline std::pair<std::string, int32_t> ownValues(PyObject* instance) {
  namespace py = pybind11;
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
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (...) {
    pybind11::detail::try_translate_exceptions();
  }
  return nullptr;
}

inline PyObject* descOf(const std::pair<std::string, int32_t>& values) {
  return PyUnicode_DecodeUTF8(values.first.data(), static_cast<Py_ssize_t>(values.first.size()), "strict");
}

inline PyObject* codeOf(const std::pair<std::string, int32_t>& values) { return PyLong_FromLong(values.second); }

// The same docstrings as the functions of the class.
inline PyMethodDef ownDesc{"", &reportOwn<&descOf>, METH_NOARGS, "Return value of desc"};
inline PyMethodDef ownCode{"", &reportOwn<&codeOf>, METH_NOARGS, "Return value of code"};

// getDesc or getCode in the type's dictionary: read through the class, the
// function given; read through an instance, a function of the same kind
// bound to that instance.
struct InstanceFunction {
  PyObject_HEAD
  PyObject* function;
  PyMethodDef* own;
};

inline PyObject* instanceFunctionGet(PyObject* self, PyObject* instance, PyObject*) {
  auto* descriptor = reinterpret_cast<InstanceFunction*>(self);
  if (instance == nullptr) return Py_NewRef(descriptor->function);
  return PyCFunction_New(descriptor->own, instance);
}

inline void instanceFunctionDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<InstanceFunction*>(self)->function);
  type->tp_free(self);
  Py_DECREF(type);
}

// `module` names the module of the descriptors' type, made by the first call
// and kept for the life of the process, like the exception types it serves.
inline pybind11::object instanceFunction(pybind11::cpp_function function, PyMethodDef* own, const std::string& module) {
  namespace py = pybind11;
  static PyMemberDef members[] = {
      {"__func__", Py_T_OBJECT_EX, offsetof(InstanceFunction, function), Py_READONLY, nullptr}, {}};
  static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(&instanceFunctionGet)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&instanceFunctionDealloc)},
                                {Py_tp_members, members},
                                {0, nullptr}};
  static const std::string name = module + ".bridge_function";
  static PyType_Spec spec{name.c_str(), sizeof(InstanceFunction), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  static PyObject* type = nullptr;
  if (type == nullptr && (type = PyType_FromSpec(&spec)) == nullptr) throw py::error_already_set();
  auto* descriptor = PyObject_New(InstanceFunction, reinterpret_cast<PyTypeObject*>(type));
  if (descriptor == nullptr) throw py::error_already_set();
  descriptor->function = function.release().ptr();
  descriptor->own = own;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(descriptor));
}

}  // namespace values

// The description and code that `args` (a list, or anything the sequence
// protocol turns into one) give: items taken are removed from a list. Bad
// arguments are reported on standard error, as the factory of `bridge`, and
// leave the values as far as they were taken.
inline void readArguments(pybind11::handle args, std::string& desc, int32_t& code, const char* bridge) {
  namespace py = pybind11;
  try {
    // The list itself, or a new one from the sequence.
    const py::list items(py::reinterpret_borrow<py::object>(args));
    values::takeValues(items, desc, code);
  } catch (const py::cast_error& e) {
    std::cerr << "cpp_exception_factory for " << bridge << " cast fail: " << e.what() << std::endl;
  } catch (py::error_already_set& e) {
    std::cerr << "cpp_exception_factory for " << bridge << " general fail: " << e.what() << std::endl;
    PyErr_Clear();
  }
}

// Sets the Python error to a new instance of `type` made from `what` that
// keeps `desc` and `code`; failing that, to the error that making it raised.
inline void raiseKeepingValues(pybind11::handle type, const char* what, const std::string& desc, int32_t code) {
  namespace py = pybind11;
  try {
    py::object raised = type(what);
    raised.attr(values::kOwnValues) = py::make_tuple(py::bytes(desc), code);
    PyErr_SetObject(type.ptr(), raised.ptr());
  } catch (py::error_already_set& error) {
    error.restore();
  }
}

// Sets getDesc and getCode of the exception type `type`: `getDesc` and
// `getCode` when called on the class, an instance's own values through it.
inline void setValueFunctions(pybind11::handle type, pybind11::cpp_function getDesc, pybind11::cpp_function getCode) {
  const std::string module = pybind11::str(type.attr("__module__"));
  type.attr("getDesc") = values::instanceFunction(std::move(getDesc), &values::ownDesc, module);
  type.attr("getCode") = values::instanceFunction(std::move(getCode), &values::ownCode, module);
}

}  // namespace exception_values
}  // namespace vek::kel::bindings
