#pragma once
// None as the object of a method is refused before any native code runs.
//
// pybind11 converts None to a null object pointer (or an empty holder) when
// a method's first argument has no argument record of its own, which is the
// case for every method bound without py::arg annotations; the method then
// runs on a null object. refuseNoneReceivers() walks the classes that a module
// registered, once its bindings are complete, and gives each method and each
// property accessor a first-argument record that refuses None, the record
// pybind11 itself adds when annotations are given. None as the object is then
// an argument mismatch: TypeError, with the method's signatures in the text.
//
// Constructors check their object themselves. Binary operators are left as
// they are: a mismatch there answers NotImplemented, as Python's operator
// protocol wants, and their lambdas take the object by reference, which
// pybind11 refuses for None as a mismatch as well.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include <pybind11/pybind11.h>

namespace vek::kel::bindings {
namespace receivers {

// The function record behind a pybind11 function (or a method wrapping one);
// null for anything else, including functions of another pybind11 ABI.
inline pybind11::detail::function_record* functionRecord(pybind11::handle callable) {
  namespace py = pybind11;
  const py::handle function = py::detail::get_function(callable);
  if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) return nullptr;
  return capsule.get_pointer<py::detail::function_record>();
}

// Makes every overload of `callable` refuse None as its first argument:
// methods (not constructors or operators) always, any accessor of a property
// (whose first argument is the object, or the class of a static property)
// when `accessor` is set.
inline void refuseNoneFirst(pybind11::handle callable, bool accessor) {
  for (auto* record = functionRecord(callable); record != nullptr; record = record->next) {
    if (!accessor && (!record->is_method || record->is_constructor || record->is_operator)) continue;
    if (record->args.empty()) {
      // Named like pybind11's own record; the name is freed with the record.
      record->args.emplace_back(strdup("self"), nullptr, pybind11::handle(), /*convert=*/true, /*none=*/false);
    } else {
      record->args.front().none = false;
    }
  }
}

// Classes that pybind11 registered in the module tree `root` only.
inline void refuseInTypeIfOwn(pybind11::handle cls, const std::string& root, std::unordered_set<PyObject*>& seen);

inline void refuseInClass(pybind11::handle cls, const std::string& root, std::unordered_set<PyObject*>& seen) {
  namespace py = pybind11;
  if (!seen.insert(cls.ptr()).second) return;
  const py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
  for (const auto item : members) {
    const py::handle value = item.second;
    if (PyType_Check(value.ptr())) {
      refuseInTypeIfOwn(value, root, seen);
    } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) refuseNoneFirst(value.attr(accessor), true);
    } else {
      refuseNoneFirst(value, false);
    }
  }
}

inline void refuseInModule(pybind11::handle module, const std::string& root, std::unordered_set<PyObject*>& seen) {
  namespace py = pybind11;
  if (!seen.insert(module.ptr()).second) return;
  for (const auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))) {
    const py::handle value = item.second;
    if (PyModule_Check(value.ptr())) {
      const std::string name = py::str(value.attr("__name__"));
      if (name.compare(0, root.size() + 1, root + ".") == 0) refuseInModule(value, root, seen);
    } else if (PyType_Check(value.ptr())) {
      refuseInTypeIfOwn(value, root, seen);
    }
  }
}

inline void refuseInTypeIfOwn(pybind11::handle cls, const std::string& root, std::unordered_set<PyObject*>& seen) {
  namespace py = pybind11;
  const auto& registered = py::detail::get_internals().registered_types_py;
  if (registered.find(reinterpret_cast<PyTypeObject*>(cls.ptr())) == registered.end()) return;
  const py::object module = py::getattr(cls, "__module__", py::none());
  if (!py::isinstance<py::str>(module)) return;
  const std::string name = module.cast<std::string>();
  if (name != root && name.compare(0, root.size() + 1, root + ".") != 0) return;
  refuseInClass(cls, root, seen);
}

}  // namespace receivers

// Call at the end of a module's initialisation, with the module.
inline void refuseNoneReceivers(pybind11::module_& module) {
  std::unordered_set<PyObject*> seen;
  receivers::refuseInModule(module, module.attr("__name__").cast<std::string>(), seen);
}

}  // namespace vek::kel::bindings
