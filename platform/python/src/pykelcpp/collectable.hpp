#pragma once
// Garbage-collector support of the pykelcpp types whose native object may hold
// Python references (vek::kel::bindings::PythonReferences): the type reports
// and drops exactly what its native object owns, so that a cycle through it
// is collected.
#include "vek/kel/bindings/opaque.hpp"

#include <exception>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/PythonReferences.hpp"

namespace vek::kel::python {

namespace detail {

// The references held by the native object of a Python object of the type
// registered for T; null while that object is not (or no more) built, or
// when it holds none.
template <class T, bindings::PythonReferences* (*Find)(T&)>
bindings::PythonReferences* referencesOf(PyObject* self) noexcept {
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
  pybind11::detail::value_and_holder held = instance->get_value_and_holder(nullptr, false);
  if (!held || !held.holder_constructed()) return nullptr;
  T* value = held.template value_ptr<T>();
  return value == nullptr ? nullptr : Find(*value);
}

template <class T, bindings::PythonReferences* (*Find)(T&)>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (bindings::PythonReferences* references = referencesOf<T, Find>(self)) return references->traverse(visit, arg);
  return 0;
}

template <class T, bindings::PythonReferences* (*Find)(T&)>
int clear(PyObject* self) {
  if (bindings::PythonReferences* references = referencesOf<T, Find>(self)) {
    try {
      references->clear();
    } catch (const std::exception& error) {
      PyErr_SetString(PyExc_RuntimeError, error.what());
      PyErr_WriteUnraisable(self);
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "unknown native exception while clearing");
      PyErr_WriteUnraisable(self);
    }
  }
  return 0;
}

}  // namespace detail

// The native object itself, when it implements the interface.
template <class T>
bindings::PythonReferences* implemented(T& object) {
  return dynamic_cast<bindings::PythonReferences*>(&object);
}

// The py::class_ attribute that makes the type's objects collectable, their
// references found by Find.
template <class T, bindings::PythonReferences* (*Find)(T&) = &implemented<T>>
pybind11::custom_type_setup collectable() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &detail::traverse<T, Find>;
    type->tp_clear = &detail::clear<T, Find>;
  });
}

}  // namespace vek::kel::python
