#pragma once
// A Python future (any object with add_done_callback and result) turned into
// a native future, for services that answer with a Python future.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>
#include <boost/throw_exception.hpp>

namespace vek::kel::bindings {

// Called with the interpreter lock held. The done-callback holds the only
// lasting share of the promise: a Python future that drops the callback
// unfinished leaves the native future with boost::broken_promise. A failing
// result travels into the native future as it was caught, untranslated.
//
// The callback drops its share once it has been called: the future keeps its
// callbacks, and a Python error kept in the promise holds a traceback that
// reaches the future, a cycle through native code that the collector cannot
// break. A later call finds no promise and fails as on a satisfied one.
template <class T>
boost::future<T> pyFutToKel(pybind11::object& future) {
  // A missing attribute leaves as error_already_set before anything is made.
  pybind11::object addDoneCallback = future.attr("add_done_callback");
  auto promise = std::make_shared<boost::promise<T>>();
  pybind11::cpp_function callback([promise](pybind11::object done) mutable {
    const std::shared_ptr<boost::promise<T>> held = std::move(promise);
    try {
      pybind11::object value = done.attr("result")();
      T result = value.cast<T>();
      if (!held) boost::throw_exception(boost::promise_already_satisfied());
      held->set_value(std::move(result));
    } catch (...) {
      // A second call finds the promise satisfied: that error goes to the caller.
      if (!held) boost::throw_exception(boost::promise_already_satisfied());
      held->set_exception(boost::current_exception());
    }
  });
  addDoneCallback(callback);
  boost::future<T> result = promise->get_future();
  promise.reset();
  return result;
}

}  // namespace vek::kel::bindings
