#pragma once
// A Python future (any object with add_done_callback and result) turned into
// a native future, for services that answer with a Python future.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

namespace vek::kel::bindings {

// Called with the interpreter lock held. The done-callback holds the only
// lasting share of the promise: a Python future that drops the callback
// unfinished leaves the native future with boost::broken_promise. A failing
// result travels into the native future as it was caught, untranslated.
template <class T>
boost::future<T> pyFutToKel(pybind11::object& future) {
  // A missing attribute leaves as error_already_set before anything is made.
  pybind11::object addDoneCallback = future.attr("add_done_callback");
  auto promise = std::make_shared<boost::promise<T>>();
  pybind11::cpp_function callback([promise](pybind11::object done) {
    try {
      pybind11::object value = done.attr("result")();
      promise->set_value(value.cast<T>());
    } catch (...) {
      // A second call finds the promise satisfied: that error goes to the caller.
      promise->set_exception(boost::current_exception());
    }
  });
  addDoneCallback(callback);
  boost::future<T> result = promise->get_future();
  promise.reset();
  return result;
}

}  // namespace vek::kel::bindings
