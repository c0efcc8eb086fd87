#include "vek/kel/bindings/opaque.hpp"

#include <string>

#include <pybind11/pybind11.h>
#include "vek/kel/bindings/GilRelease.hpp"

#include "bindings.hpp"
#include "timeout.hpp"
#include "vek/kel/Wait.hpp"
#include "vek/kel/bindings/FutureDelegate.hpp"

namespace py = pybind11;

namespace vek::kel::python {
namespace {

template <class T>
using Delegate = bindings::FutureDelegate<T, T>;

// Waits with the lock released (a deferred future runs here) unless the
// future is ready, then takes the value, or rethrows the stored exception,
// with the lock held. The signals that came so far are handled first, as a
// read's handover does: a handler that raises leaves the value in the future
// for the next get(), where after the return Python would drop it.
template <class T>
py::object get(Delegate<T>& delegate) {
  auto& future = delegate.future();
  if (!future.valid()) boost::throw_exception(boost::future_uninitialized());
  if (!future.is_ready()) {
    vek::kel::bindings::gil_release release;
    vek::kel::runtime::wait(future);
    vek::kel::runtime::throwIfInterruptedAtHandover();
  } else if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
  if constexpr (std::is_void_v<T>) {
    future.get();
    return py::none();
  } else {
    const std::string value = future.get();
    return py::str(value);
  }
}

template <class T>
void bindFuture(py::module_& m, const char* name, const char* doc) {
  py::class_<Delegate<T>>(m, name, doc)
      .def("valid", &Delegate<T>::valid, "Whether the future has a shared state")
      .def("wait", &Delegate<T>::wait, "Wait until the future is ready")
      .def(
          "wait_for",
          [](Delegate<T>& delegate, py::handle timeout) { return delegate.wait_for(toTimeout(timeout)); },
          "Wait up to a timeout (datetime.timedelta or float seconds); return the FutureStatus")
      .def("get", &get<T>, "Wait, then return the value or raise the stored exception");
}

}  // namespace

void bindFutures(py::module_& m) {
  py::enum_<boost::future_status>(m, "FutureStatus")
      .value("ready", boost::future_status::ready)
      .value("timeout", boost::future_status::timeout)
      .value("deferred", boost::future_status::deferred);
  bindFuture<std::string>(m, "FutureString", "Future of a string reply");
  bindFuture<void>(m, "FutureVoid", "Future of a completion without value");
}

}  // namespace vek::kel::python
