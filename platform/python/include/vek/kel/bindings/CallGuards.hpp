#pragma once
// What no call from Python gets past, for every class and function that a
// module registered. guardCalls() walks them once the module's bindings are
// complete (the module entry calls it) and changes only pybind11's records,
// the classes' creation and their __class__ attribute, so no call pays for it:
//
// - None as the object of a method. pybind11 converts None to a null object
//   pointer (or an empty holder) when a method's first argument has no
//   argument record of its own, which is the case for every method bound
//   without py::arg annotations. Each method and property accessor gets a
//   first-argument record that refuses None, the record pybind11 itself adds
//   when annotations are given. Constructors check their object themselves;
//   a binary operator answers NotImplemented on a mismatch, as Python's
//   operator protocol wants.
// - Keyword arguments. pybind11 matches a keyword to every argument record
//   that has a name, the object's record "self" among them; all arguments are
//   made positional-only instead. The signature lines in the docstrings were
//   generated at registration and stay as they are. Constructors (__init__)
//   keep the binding layer's rules: an enumeration takes its value also as
//   the keyword "value".
// - Objects without a native value. T.__new__(T) makes an instance whose
//   native object was never constructed, and pybind11 would hand a method
//   raw memory of T's size for it. A class without a constructor refuses
//   __new__ with the text pybind11 gives for calling it; for a class with
//   one, converting such an object (made by __new__ without __init__)
//   raises TypeError. Where its shared holder is taken, pybind11 refuses it
//   before that, with its RuntimeError "Unable to cast from non-held to held
//   instance".
// - Objects that change class. CPython lets `obj.__class__ = T` through
//   whenever the two classes have the same layout, as any two pybind11
//   classes do, and T's methods would then take another type's native value
//   for theirs. Every class (and so every Python subclass of it) gets a
//   __class__ attribute of its own that reads as object's does and refuses
//   assignment with TypeError, through object.__setattr__ too. An object of
//   a Python class never has the layout and deallocator of a pybind11 class:
//   CPython refuses it itself. The exception types get the attribute as
//   well, so their objects keep their class; a Python exception may still
//   become one of them, as Python allows between its exception types.
// - copyreg's reduction (pickle protocols 0 and 1, copy of such a reduction)
//   calls the nearest class of the object's whose __new__ is its own. For a
//   class with a constructor that would be pybind11's common base, which
//   cannot lay out an object of no registered class and would throw through
//   the interpreter. Such a class gets a __new__ of its own that does what
//   the inherited one does, so the reduction stops there and refuses with
//   TypeError. Its creation slot stays as it is.
// - Classes that pybind11 registers for the module on the side: an iterator's
//   class, made on the first iter() of a class with __iter__. The module
//   makes them while it starts (iterateOnce), and they are guarded with the
//   rest.
//
// Nothing shared with other pybind11 modules is changed: not the common base
// class, its creation slot or its metaclass. A class derived in Python from
// the common base alone meets pybind11's own behaviour.
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_set>

#include <pybind11/pybind11.h>

namespace vek::kel::bindings {
inline namespace call_guards __attribute__((visibility("hidden"))) {
namespace guards {

// The function record behind a pybind11 function (or a method or static
// method wrapping one); null for anything else, including functions of
// another pybind11 ABI.
inline pybind11::detail::function_record* functionRecord(pybind11::handle callable) {
  namespace py = pybind11;
  if (PyObject_TypeCheck(callable.ptr(), &PyStaticMethod_Type)) {
    // The static method object keeps its function, and so the record, alive.
    return functionRecord(py::getattr(callable, "__func__"));
  }
  const py::handle function = py::detail::get_function(callable);
  if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) return nullptr;
  return capsule.get_pointer<py::detail::function_record>();
}

// What the first argument of a function is.
enum class First {
  Argument,  // a module function's, a static method's, one of a class that pybind11 did not register
  Object,    // a method's: the object unless it is a constructor or an operator
  Accessor,  // a property accessor's: the object, or the class of a static property
};

// Every overload of `callable` takes its arguments by position only and, when
// its first argument is the object, refuses None there.
inline void guardFunction(pybind11::handle callable, First first) {
  for (auto* record = functionRecord(callable); record != nullptr; record = record->next) {
    if (std::strcmp(record->name, "__init__") != 0) record->nargs_pos_only = record->nargs_pos;
    const bool object = first == First::Accessor || (first == First::Object && record->is_method &&
                                                     !record->is_constructor && !record->is_operator);
    if (!object) continue;
    if (record->args.empty()) {
      // Named like pybind11's own record; the name is freed with the record.
      record->args.emplace_back(strdup("self"), nullptr, pybind11::handle(), /*convert=*/true, /*none=*/false);
    } else {
      record->args.front().none = false;
    }
  }
}

// pybind11 calls this to allocate the native value of an instance that has
// none, which only an instance made by __new__ without a constructor lacks.
// Not an argument mismatch: pybind11's text for one shows the arguments' repr,
// and a repr bound in C++ would fail the same way on this object, without end.
[[noreturn]] inline void* refuseUnmade(std::size_t) {
  throw pybind11::type_error("object made by __new__ without a constructor: it has no native value");
}

inline PyObject* refuseNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "%s: No constructor defined!",
               pybind11::detail::get_fully_qualified_tp_name(type).c_str());
  return nullptr;
}

// The class's __new__, for calls through the attribute (the instance
// creation slot is refuseNew itself).
inline PyObject* refuseNewCall(PyObject* type, PyObject* args, PyObject* kwargs) {
  return refuseNew(reinterpret_cast<PyTypeObject*>(type), args, kwargs);
}

// The __new__ of a class with a constructor: that of its base, called the
// same way; its own, so that copyreg's reduction stops at the class. The
// base's __new__ checks its argument against the base, so the class checks
// it against itself first, with CPython's texts: only the class and its
// subclasses are made.
inline PyObject* inheritedNewCall(PyObject* cls, PyObject* args, PyObject* kwargs) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
    return nullptr;
  }
  PyObject* made = PyTuple_GET_ITEM(args, 0);
  if (!PyType_Check(made)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", type->tp_name,
                 Py_TYPE(made)->tp_name);
    return nullptr;
  }
  auto* subtype = reinterpret_cast<PyTypeObject*>(made);
  if (!PyType_IsSubtype(subtype, type)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name, subtype->tp_name,
                 subtype->tp_name, type->tp_name);
    return nullptr;
  }
  const auto inherited = pybind11::reinterpret_steal<pybind11::object>(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(type->tp_base), "__new__"));
  if (!inherited) return nullptr;
  return PyObject_Call(inherited.ptr(), args, kwargs);
}

// Sets `function` (with the class as its object) as the class's __new__.
inline void setNew(pybind11::handle cls, PyMethodDef& function, bool slot) {
  namespace py = pybind11;
  const auto made = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&function, cls.ptr(), nullptr));
  if (!made) throw py::error_already_set();
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (slot) {
    // Setting the attribute points the slot at it as well.
    py::setattr(cls, "__new__", made);
  } else if (PyDict_SetItemString(type->tp_dict, "__new__", made.ptr()) != 0) {
    throw py::error_already_set();
  }
  PyType_Modified(type);
}

inline PyObject* classOf(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self))); }

inline int refuseClassChange(PyObject* self, PyObject*, void*) {
  PyErr_Format(PyExc_TypeError, "__class__ assignment: '%s' object keeps its class", Py_TYPE(self)->tp_name);
  return -1;
}

// Objects of `type` and of its subclasses keep their class.
inline void keepClass(PyTypeObject* type) {
  namespace py = pybind11;
  static PyGetSetDef attribute = {"__class__", &classOf, &refuseClassChange, "the object's class", nullptr};
  const auto descriptor = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &attribute));
  if (!descriptor) throw py::error_already_set();
  // Into the dictionary: setting the class's attribute would assign the class's own class.
  if (PyDict_SetItemString(type->tp_dict, "__class__", descriptor.ptr()) != 0) throw py::error_already_set();
  PyType_Modified(type);
}

// The class `cls` that pybind11 registered: instances without a native value
// never convert, none are made when it has no constructor, and objects keep
// their class. pybind11's own instances (results cast to Python) are
// allocated without the creation slot.
inline void guardClass(pybind11::handle cls) {
  namespace py = pybind11;
  auto& internals = py::detail::get_internals();
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  const auto registered = internals.registered_types_py.find(type);
  if (registered == internals.registered_types_py.end()) return;
  for (py::detail::type_info* info : registered->second) {
    if (info->type == type) info->operator_new = &refuseUnmade;
  }
  keepClass(type);
  // A constructor is a pybind11 function; a class without one has the
  // initializer slot that only raises.
  if (functionRecord(py::getattr(cls, "__init__")) != nullptr) {
    static PyMethodDef inherited = {
        "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&inheritedNewCall)),
        METH_VARARGS | METH_KEYWORDS, nullptr};
    // In the dictionary only: the creation slot stays pybind11's.
    setNew(cls, inherited, /*slot=*/false);
    return;
  }
  static PyMethodDef refuse = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuseNewCall)),
                               METH_VARARGS | METH_KEYWORDS, nullptr};
  setNew(cls, refuse, /*slot=*/true);
  // The slot then refuses itself, so that no base class's __new__ makes one either.
  type->tp_new = &refuseNew;
  PyType_Modified(type);
}

// Classes of the module tree `root` only.
inline void guardTypeIfOwn(pybind11::handle cls, const std::string& root, std::unordered_set<PyObject*>& seen);

inline void guardClassTree(pybind11::handle cls, const std::string& root, std::unordered_set<PyObject*>& seen) {
  namespace py = pybind11;
  if (!seen.insert(cls.ptr()).second) return;
  guardClass(cls);
  const py::dict members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
  for (const auto item : members) {
    const py::handle value = item.second;
    if (PyType_Check(value.ptr())) {
      guardTypeIfOwn(value, root, seen);
    } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"}) guardFunction(value.attr(accessor), First::Accessor);
    } else {
      guardFunction(value, First::Object);
    }
  }
}

inline void guardModuleTree(pybind11::handle module, const std::string& root, std::unordered_set<PyObject*>& seen) {
  namespace py = pybind11;
  if (!seen.insert(module.ptr()).second) return;
  for (const auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))) {
    const py::handle value = item.second;
    if (PyModule_Check(value.ptr())) {
      const std::string name = py::str(value.attr("__name__"));
      if (name.compare(0, root.size() + 1, root + ".") == 0) guardModuleTree(value, root, seen);
    } else if (PyType_Check(value.ptr())) {
      guardTypeIfOwn(value, root, seen);
    } else {
      guardFunction(value, First::Argument);
    }
  }
}

inline void guardTypeIfOwn(pybind11::handle cls, const std::string& root, std::unordered_set<PyObject*>& seen) {
  namespace py = pybind11;
  const py::object module = py::getattr(cls, "__module__", py::none());
  if (!py::isinstance<py::str>(module)) return;
  const std::string name = module.cast<std::string>();
  if (name != root && name.compare(0, root.size() + 1, root + ".") != 0) return;
  const auto& registered = py::detail::get_internals().registered_types_py;
  if (registered.find(reinterpret_cast<PyTypeObject*>(cls.ptr())) != registered.end()) {
    guardClassTree(cls, root, seen);
  } else if (seen.insert(cls.ptr()).second) {
    // A Python class of the module (an exception type): its pybind11
    // functions take no object of a pybind11 class.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (const auto item : py::reinterpret_borrow<py::dict>(type->tp_dict)) {
      guardFunction(item.second, First::Argument);
    }
    keepClass(type);
  }
}

}  // namespace guards

// Guards every class and function that `module` and its submodules
// registered; called once the module's bindings are complete.
inline void guardCalls(pybind11::module_& module) {
  namespace py = pybind11;
  const std::string root = module.attr("__name__").cast<std::string>();
  std::unordered_set<PyObject*> seen;
  guards::guardModuleTree(module, root, seen);
  // The classes registered as the module's own, reachable from it or not
  // (the iterators' classes).
  for (const auto& registered : py::detail::get_local_internals().registered_types_cpp) {
    guards::guardClassTree(reinterpret_cast<PyObject*>(registered.second->type), root, seen);
  }
}

// Makes the class of the iterator that iter(sample) gives, which pybind11
// registers on the first iter() of the sample's class: call it while the
// module starts, so that guardCalls guards that class too.
inline void iterateOnce(pybind11::handle sample) { pybind11::iter(sample); }

}  // namespace call_guards
}  // namespace vek::kel::bindings
