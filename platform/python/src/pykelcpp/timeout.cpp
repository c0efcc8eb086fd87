#include "timeout.hpp"

#include <cstdint>
#include <string>

#include "vek/kel/bindings/Timeout.hpp"

namespace py = pybind11;

namespace vek::kel::python {

std::chrono::milliseconds toTimeout(py::handle value) {
  const int isDelta = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(bindings::timedeltaType()));
  if (isDelta < 0) throw py::error_already_set();
  if (isDelta == 1) {
    const auto days = value.attr("days").cast<std::int64_t>();
    const auto seconds = value.attr("seconds").cast<std::int64_t>();
    const auto microseconds = value.attr("microseconds").cast<std::int64_t>();
    return bindings::timeoutOfDelta(days, seconds, microseconds);
  }
  if (PyFloat_Check(value.ptr())) return bindings::timeoutOfSeconds(PyFloat_AS_DOUBLE(value.ptr()));
  throw py::type_error("timeout must be a datetime.timedelta or a float of seconds, not " +
                       std::string(Py_TYPE(value.ptr())->tp_name));
}

}  // namespace vek::kel::python
