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

// The value of a concurrent.futures.Future (not a subclass) that finished
// with one, read from its fields: its done() and result() would each take
// its lock for what the interpreter lock, held here, already makes
// consistent (set_result writes the value before the state). Empty when it
// has not finished, was cancelled or failed, or when its fields are not
// what they were: the caller then goes through its public methods.
inline pybind11::object finishedStandardResult(const pybind11::object& future) {
  // Looked up once and kept for the life of the process.
  static PyObject* const type =
      pybind11::object(pybind11::module_::import("concurrent.futures").attr("Future")).release().ptr();
  if (Py_TYPE(future.ptr()) != reinterpret_cast<PyTypeObject*>(type)) return {};
  static PyObject* const finished = [] {
    PyObject* base = PyImport_ImportModule("concurrent.futures._base");
    PyObject* value = base != nullptr ? PyObject_GetAttrString(base, "FINISHED") : nullptr;
    Py_XDECREF(base);
    PyErr_Clear();
    return value;  // kept, or nullptr: never read the fields then
  }();
  if (finished == nullptr) return {};
  auto field = [&](const char* name) {
    PyObject* interned = internedName(name);
    PyObject* value = interned != nullptr ? PyObject_GetAttr(future.ptr(), interned) : nullptr;
    if (value == nullptr) PyErr_Clear();
    return pybind11::reinterpret_steal<pybind11::object>(value);
  };
  const pybind11::object state = field("_state");
  if (!state || (state.ptr() != finished && PyUnicode_Compare(state.ptr(), finished) != 0)) {
    PyErr_Clear();
    return {};
  }
  const pybind11::object exception = field("_exception");
  if (!exception || !exception.is_none()) return {};
  return field("_result");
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
