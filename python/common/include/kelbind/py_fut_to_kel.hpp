#pragma once
// A Python future (any object with add_done_callback and result) turned into
// a native future, for services that answer with a Python future.
#include "vek/kel/bindings/opaque.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>
#include <boost/throw_exception.hpp>

namespace vek::kel::bindings {

namespace detail {

template <class T>
using PromiseShare = std::shared_ptr<boost::promise<T>>;

// The done-callback: a plain native function whose self is a capsule with
// its share of the promise, cheaper to make on every asynchronous request
// than a bound pybind11 function. It takes the share out of the capsule at
// the first call (the lock serialises calls): the future keeps its
// callbacks, and a Python error kept in the promise holds a traceback that
// reaches the future, a cycle through native code that the collector cannot
// break. A later call finds no promise and fails as on a satisfied one.
template <class T>
PyObject* completePromise(PyObject* self, PyObject* done) {
  auto& share = *static_cast<PromiseShare<T>*>(PyCapsule_GetPointer(self, nullptr));
  const PromiseShare<T> held = std::move(share);
  try {
    try {
      pybind11::object value = pybind11::reinterpret_borrow<pybind11::object>(done).attr("result")();
      T result = value.cast<T>();
      if (!held) boost::throw_exception(boost::promise_already_satisfied());
      held->set_value(std::move(result));
    } catch (...) {
      // A second call finds the promise satisfied: that error goes to the caller.
      if (!held) boost::throw_exception(boost::promise_already_satisfied());
      held->set_exception(boost::current_exception());
    }
  } catch (...) {
    pybind11::detail::try_translate_exceptions();
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class T>
void dropPromise(void* share) {
  delete static_cast<PromiseShare<T>*>(share);
}

// Whether the class still runs, for a finished future, the code of
// concurrent.futures: add_done_callback, result and their __get_result are
// its functions with their code, and no class attribute stands in for the
// fields those read. Checked once per version of the class (any change of
// its dictionary gives it a new version tag); the code objects are held so
// that a replaced __code__ cannot come back at the same address.
inline bool standardFutureClass(PyTypeObject* type, PyObject* baseGlobals) {
  struct Method {
    const char* name;
    const char* qualname;
    PyObject* function;  // the class's, valid while its version tag holds
    PyObject* code;      // held
  };
  static Method methods[] = {{"add_done_callback", "Future.add_done_callback", nullptr, nullptr},
                             {"result", "Future.result", nullptr, nullptr},
                             {"_Future__get_result", "Future.__get_result", nullptr, nullptr}};
  static unsigned int checkedTag = 0;
  if (type->tp_version_tag == 0 || type->tp_version_tag != checkedTag) {
    checkedTag = 0;
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    for (const char* field : {"_condition", "_state", "_exception", "_result"}) {
      if (PyDict_GetItemString(type->tp_dict, field) != nullptr) return false;
    }
    for (Method& method : methods) {
      PyObject* function = PyDict_GetItemString(type->tp_dict, method.name);
      if (function == nullptr || !PyFunction_Check(function) || PyFunction_GET_GLOBALS(function) != baseGlobals) {
        return false;
      }
      auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
      if (PyUnicode_CompareWithASCIIString(code->co_qualname, method.qualname) != 0) return false;
      method.function = function;
      Py_XSETREF(method.code, Py_NewRef(reinterpret_cast<PyObject*>(code)));
    }
    if (PyUnstable_Type_AssignVersionTag(type) == 0) return false;
    checkedTag = type->tp_version_tag;
  }
  for (const Method& method : methods) {
    if (PyFunction_GET_CODE(method.function) != method.code) return false;
  }
  return true;
}

// The value of a concurrent.futures.Future that finished with one, read
// from its fields where that cannot be told apart from the callback path
// (add_done_callback calls the callback at once, whose result() returns
// _result): the exact class running its own code (above), none of those
// methods shadowed on the instance, its own threading.Condition, the state
// FINISHED and no exception. The methods would only take that condition's
// lock, for what the interpreter lock, held here, already makes consistent
// (set_result writes the value before the state). Empty otherwise: the
// caller then goes through the methods.
inline pybind11::object finishedStandardResult(const pybind11::object& future) {
  struct Standard {
    PyObject* future = nullptr;
    PyObject* condition = nullptr;
    PyObject* finished = nullptr;
    PyObject* baseGlobals = nullptr;
  };
  // Looked up once and kept for the life of the process; all empty when
  // one fails: the fields are never read then.
  static const Standard standard = [] {
    Standard found;
    PyObject* base = PyImport_ImportModule("concurrent.futures._base");
    PyObject* threading = PyImport_ImportModule("threading");
    if (base != nullptr && threading != nullptr) {
      found.future = PyObject_GetAttrString(base, "Future");
      found.finished = PyObject_GetAttrString(base, "FINISHED");
      found.condition = PyObject_GetAttrString(threading, "Condition");
      found.baseGlobals = Py_XNewRef(PyModule_GetDict(base));
    }
    Py_XDECREF(base);
    Py_XDECREF(threading);
    PyErr_Clear();
    if (found.future && found.finished && found.condition && found.baseGlobals) return found;
    for (PyObject* kept : {found.future, found.finished, found.condition, found.baseGlobals}) Py_XDECREF(kept);
    return Standard{};
  }();
  PyTypeObject* type = Py_TYPE(future.ptr());
  if (standard.future == nullptr || type != reinterpret_cast<PyTypeObject*>(standard.future) ||
      !standardFutureClass(type, standard.baseGlobals)) {
    return {};
  }
  const auto fields = pybind11::reinterpret_steal<pybind11::object>(PyObject_GenericGetDict(future.ptr(), nullptr));
  if (!fields) {
    PyErr_Clear();
    return {};
  }
  auto field = [&](const char* name) -> PyObject* {  // borrowed, or null
    PyObject* interned = internedName(name);
    PyObject* value = interned != nullptr ? PyDict_GetItemWithError(fields.ptr(), interned) : nullptr;
    if (value == nullptr) PyErr_Clear();
    return value;
  };
  for (const char* method : {"add_done_callback", "result", "_Future__get_result"}) {
    if (field(method) != nullptr) return {};
  }
  PyObject* condition = field("_condition");
  if (field("_state") != standard.finished || field("_exception") != Py_None || condition == nullptr ||
      Py_TYPE(condition) != reinterpret_cast<PyTypeObject*>(standard.condition)) {
    return {};
  }
  return pybind11::reinterpret_borrow<pybind11::object>(field("_result"));
}

}  // namespace detail

// Called with the interpreter lock held. The done-callback holds the only
// lasting share of the promise: a Python future that drops the callback
// unfinished leaves the native future with boost::broken_promise. A failing
// result travels into the native future as it was caught, untranslated.
template <class T>
boost::future<T> pyFutToKel(pybind11::object& future) {
  if (pybind11::object value = detail::finishedStandardResult(future)) {
    // What services mostly return: read at once, without a callback.
    boost::promise<T> promise;
    try {
      if constexpr (std::is_void_v<T>) {
        promise.set_value();
      } else {
        promise.set_value(value.cast<T>());
      }
    } catch (...) {
      promise.set_exception(boost::current_exception());
    }
    return promise.get_future();
  }
  // A missing attribute leaves as error_already_set before anything is made.
  pybind11::object addDoneCallback = future.attr("add_done_callback");
  auto promise = std::make_shared<boost::promise<T>>();
  static PyMethodDef definition{"", &detail::completePromise<T>, METH_O, nullptr};
  auto share = std::make_unique<detail::PromiseShare<T>>(promise);
  pybind11::capsule self(share.get(), &detail::dropPromise<T>);
  share.release();  // the capsule's now, released with the callback
  auto callback = pybind11::reinterpret_steal<pybind11::object>(PyCFunction_New(&definition, self.ptr()));
  if (!callback) throw pybind11::error_already_set();
  addDoneCallback(callback);
  boost::future<T> result = promise->get_future();
  promise.reset();
  return result;
}

}  // namespace vek::kel::bindings
