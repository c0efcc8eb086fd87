/*
 * Converts a Python timeout to milliseconds: bindings::timeoutOf decides what is accepted, and
 * anything it refuses raises TypeError naming its type.
 */
#include "timeout.hpp"

#include <string>

#include "vek/kel/bindings/Timeout.hpp"

namespace py = pybind11;

namespace vek::kel::python {

std::chrono::milliseconds toTimeout(py::handle value) {
  std::chrono::milliseconds timeout{0};
  if (bindings::timeoutOf(value.ptr(), timeout)) return timeout;
  throw py::type_error("timeout must be a datetime.timedelta or a float of seconds, not " +
                       std::string(Py_TYPE(value.ptr())->tp_name));
}

}  // namespace vek::kel::python
