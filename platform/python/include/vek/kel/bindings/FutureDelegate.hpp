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
// exception (Ctrl-C) ends a wait (see gil_release). A future that is ready
// already is not waited for, so the lock stays: releasing it would hand it
// to a thread waiting for it (a server's worker) and wait to get it back.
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
    if (!future_.valid()) boost::throw_exception(boost::future_uninitialized());
    if (future_.is_ready()) return;
    gil_release release;
    runtime::wait(future_);
  }

  // A negative timeout behaves like zero; one beyond a century waits without
  // a bound in practice.
  boost::future_status wait_for(const std::chrono::milliseconds& timeout) override {
    if (!future_.valid()) boost::throw_exception(boost::future_uninitialized());
    if (future_.is_ready()) return boost::future_status::ready;
    gil_release release;
    const auto deadline = runtime::deadlineAfter<boost::chrono::steady_clock>(timeout);
    return runtime::waitUntil(future_, deadline);
  }

  // The wrapped future, for retrieving its value.
  boost::future<T>& future() noexcept { return future_; }

 private:
  mutable boost::future<T> future_;
};

}  // namespace vek::kel::bindings
