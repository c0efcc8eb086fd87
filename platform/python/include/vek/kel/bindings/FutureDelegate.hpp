#pragma once
#include <chrono>
#include <utility>

#include <boost/chrono.hpp>
#include <boost/thread/future.hpp>
#include <pybind11/pybind11.h>
#include "vek/kel/bindings/GilRelease.hpp"

#include "vek/kel/Wait.hpp"
#include "vek/kel/bindings/FutureBaseDelegate.hpp"

namespace vek::kel::bindings {

// Hands a native future to Python. Every wait runs with the interpreter lock
// released and touches no Python object; the value or error stays in the
// future for whoever retrieves it. On the main thread a signal handler's
// exception (Ctrl-C) ends a wait (see gil_release).
template <class T, class U>
class FutureDelegate : public virtual FutureBaseDelegate {
 public:
  explicit FutureDelegate(boost::future<T>&& future) : future_(std::move(future)) {}
  FutureDelegate(FutureDelegate&& other) noexcept : future_(std::move(other.future_)) {}
  FutureDelegate& operator=(FutureDelegate&&) = delete;
  FutureDelegate(const FutureDelegate&) = delete;
  FutureDelegate& operator=(const FutureDelegate&) = delete;

  bool valid() override {
    gil_release release;
    return future_.valid();
  }

  void wait() const override {
    gil_release release;
    if (!future_.valid()) boost::throw_exception(boost::future_uninitialized());
    runtime::wait(future_);
  }

  // A negative timeout behaves like zero; one beyond a century waits without
  // a bound in practice.
  boost::future_status wait_for(const std::chrono::milliseconds& timeout) override {
    gil_release release;
    const auto deadline = runtime::deadlineAfter<boost::chrono::steady_clock>(timeout);
    if (!future_.valid()) boost::throw_exception(boost::future_uninitialized());
    return runtime::waitUntil(future_, deadline);
  }

  // The wrapped future, for retrieving its value.
  boost::future<T>& future() noexcept { return future_; }

 private:
  mutable boost::future<T> future_;
};

}  // namespace vek::kel::bindings
