#pragma once
// Garbage-collector support of the pykelcpp types whose native object may hold
// Python references (vek::kel::bindings::PythonReferences): the type reports
// and drops exactly what its native object owns, so that a cycle through it
// is collected.
//
// An object that is dropped (freed by its count, also while the collector
// clears another object of its cycle) drops those references first too,
// before the native object goes: a callback or request already on its way
// then finds nothing to call, instead of the remains of a cleared object.
#include "vek/kel/bindings/opaque.hpp"

#include <exception>
#include <memory>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/PythonReferences.hpp"

namespace vek::kel::python {

namespace detail {

template <class Holder>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

// The references held by the native object of a Python object of the type
// registered for T; null while that object is not (or no more) built, or
// when it holds none.
template <class T, class Holder, bindings::PythonReferences* (*Find)(T&)>
bindings::PythonReferences* referencesOf(PyObject* self, bool onlyIfLastOwner) noexcept {
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
  pybind11::detail::value_and_holder held = instance->get_value_and_holder(nullptr, false);
  if (!held || !held.holder_constructed()) return nullptr;
  if constexpr (IsShared<Holder>::value) {
    // Another owner keeps the native object, and what it holds, in use.
    if (onlyIfLastOwner && held.template holder<Holder>().use_count() != 1) return nullptr;
  }
  T* value = held.template value_ptr<T>();
  return value == nullptr ? nullptr : Find(*value);
}

inline void clearReferences(PyObject* self, bindings::PythonReferences& references) noexcept {
  // Runs Python code (releases); whatever error is pending stays.
  PyObject* pending = PyErr_GetRaisedException();
  try {
    references.clear();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    PyErr_WriteUnraisable(self);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception while dropping Python references");
    PyErr_WriteUnraisable(self);
  }
  PyErr_SetRaisedException(pending);
}

template <class T, class Holder, bindings::PythonReferences* (*Find)(T&)>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (auto* references = referencesOf<T, Holder, Find>(self, false)) return references->traverse(visit, arg);
  return 0;
}

template <class T, class Holder, bindings::PythonReferences* (*Find)(T&)>
int clear(PyObject* self) {
  if (auto* references = referencesOf<T, Holder, Find>(self, false)) clearReferences(self, *references);
  return 0;
}

template <class T, class Holder, bindings::PythonReferences* (*Find)(T&)>
void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // The releases below run Python code, which must not reach this object.
  if (Py_TYPE(self)->tp_weaklistoffset != 0) PyObject_ClearWeakRefs(self);
  if (auto* references = referencesOf<T, Holder, Find>(self, true)) clearReferences(self, *references);
  pybind11::detail::pybind11_object_dealloc(self);
}

}  // namespace detail

// The native object itself, when it implements the interface.
template <class T>
bindings::PythonReferences* implemented(T& object) {
  return dynamic_cast<bindings::PythonReferences*>(&object);
}

// The py::class_ attribute that makes the type's objects collectable, their
// references found by Find. Holder is the class's holder type.
template <class T, class Holder = std::unique_ptr<T>, bindings::PythonReferences* (*Find)(T&) = &implemented<T>>
pybind11::custom_type_setup collectable() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &detail::traverse<T, Holder, Find>;
    type->tp_clear = &detail::clear<T, Holder, Find>;
    type->tp_dealloc = &detail::dealloc<T, Holder, Find>;
  });
}

}  // namespace vek::kel::python
