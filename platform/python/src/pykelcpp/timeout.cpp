#include "timeout.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace py = pybind11;

namespace vek::kel::python {
namespace {

constexpr long double kMaxMilliseconds = static_cast<long double>(std::numeric_limits<int64_t>::max());

std::chrono::milliseconds checked(long double milliseconds) {
  if (!std::isfinite(milliseconds)) throw py::value_error("timeout must be finite");
  const long double whole = std::trunc(milliseconds);
  if (whole > kMaxMilliseconds || whole < -kMaxMilliseconds) throw py::value_error("timeout out of range");
  return std::chrono::milliseconds(static_cast<int64_t>(whole));
}

}  // namespace

std::chrono::milliseconds toTimeout(py::handle value) {
  // Looked up once; the stored reference is never released (no work at exit).
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> timedelta;
  const py::object& type =
      timedelta.call_once_and_store_result([] { return py::module_::import("datetime").attr("timedelta"); })
          .get_stored();
  const int isDelta = PyObject_IsInstance(value.ptr(), type.ptr());
  if (isDelta < 0) throw py::error_already_set();
  if (isDelta == 1) {
    const auto days = value.attr("days").cast<int64_t>();
    const auto seconds = value.attr("seconds").cast<int64_t>();
    const auto microseconds = value.attr("microseconds").cast<int64_t>();
    // 128 bits hold every timedelta's microseconds exactly; division truncates toward zero.
    const __int128 total = (static_cast<__int128>(days) * 86400 + seconds) * 1000000 + microseconds;
    const __int128 milliseconds = total / 1000;
    if (milliseconds > std::numeric_limits<int64_t>::max() || milliseconds < -std::numeric_limits<int64_t>::max()) {
      throw py::value_error("timeout out of range");
    }
    return std::chrono::milliseconds(static_cast<int64_t>(milliseconds));
  }
  if (PyFloat_Check(value.ptr())) {
    return checked(static_cast<long double>(PyFloat_AS_DOUBLE(value.ptr()) * 1000.0));
  }
  throw py::type_error("timeout must be a datetime.timedelta or a float of seconds, not " +
                       std::string(Py_TYPE(value.ptr())->tp_name));
}

}  // namespace vek::kel::python
