#pragma once
// The conversion of every timeout given from Python (timeoutOf), shared by
// pykelcpp's waits and the interface modules' timeout arguments.
//
// A timeout is whole milliseconds truncated toward zero: a timedelta's
// microseconds divided by 1000, a float of seconds times 1000. Every count
// that 64 bits hold is passed on as it is, and the middleware's own rule
// gives it its meaning (negative: no wait; beyond a century: a century). A
// count beyond 64 bits, a float's infinities included, saturates to the
// nearer end, so it means the same: no wait, or the longest wait. NaN is no
// timeout.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <pybind11/pybind11.h>

#include <datetime.h>

namespace vek::kel::bindings {

// datetime.timedelta, looked up while a module starts (importTimedelta):
// an import inside a call would be cut short by a signal that comes then,
// and the call would fail with ImportError instead of the signal's exception.
struct TimedeltaClass {
  PyTypeObject* type = nullptr;
  // The C extension's class, whose objects hold their fields in its
  // structure; the pure-Python fallback's objects hold them as attributes.
  bool native = false;
};

inline TimedeltaClass& timedeltaSlot() {
  static TimedeltaClass found;
  return found;
}

// Call while the module starts; the class is kept for the life of the process.
inline void importTimedelta() {
  namespace py = pybind11;
  if (timedeltaSlot().type != nullptr) return;
  const py::module_ datetime = py::module_::import("datetime");
  py::object type = datetime.attr("timedelta");
  if (!PyType_Check(type.ptr())) throw py::type_error("datetime.timedelta is no class");
  // Only the C extension publishes its capsule, naming its own class.
  bool native = false;
  if (PyObject* capi = PyObject_GetAttrString(datetime.ptr(), "datetime_CAPI")) {
    if (PyCapsule_IsValid(capi, PyDateTime_CAPSULE_NAME)) {
      const auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capi, PyDateTime_CAPSULE_NAME));
      native = api->DeltaType == reinterpret_cast<PyTypeObject*>(type.ptr());
    }
    Py_DECREF(capi);
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    throw py::error_already_set();
  }
  timedeltaSlot() = {reinterpret_cast<PyTypeObject*>(type.release().ptr()), native};
}

inline const TimedeltaClass& timedeltaClass() {
  if (timedeltaSlot().type == nullptr) importTimedelta();
  return timedeltaSlot();
}

// The milliseconds of a timedelta's fields; every timedelta's count fits 64
// bits, fields read from a subclass of it may not.
inline std::chrono::milliseconds timeoutOfDelta(std::int64_t days, std::int64_t seconds, std::int64_t micros) {
  using Count = std::chrono::milliseconds::rep;
  // 128 bits hold the microseconds of any 64-bit fields; division truncates toward zero.
  const __int128 millis = ((static_cast<__int128>(days) * 86400 + seconds) * 1000000 + micros) / 1000;
  if (millis > std::numeric_limits<Count>::max()) return std::chrono::milliseconds::max();
  if (millis < std::numeric_limits<Count>::min()) return std::chrono::milliseconds::min();
  return std::chrono::milliseconds(static_cast<Count>(millis));
}

// The milliseconds of a float of seconds; pybind11::value_error for NaN.
inline std::chrono::milliseconds timeoutOfSeconds(double seconds) {
  using Count = std::chrono::milliseconds::rep;
  const double millis = seconds * 1000.0;
  if (std::isnan(millis)) throw pybind11::value_error("timeout is NaN");
  // Both bounds are exact doubles: -2**63 fits, 2**63 does not.
  if (millis >= 9223372036854775808.0) return std::chrono::milliseconds::max();
  if (millis < -9223372036854775808.0) return std::chrono::milliseconds::min();
  return std::chrono::milliseconds(static_cast<Count>(millis));
}

// A field of a timedelta of the pure-Python class, read as that class's
// own methods read it.
inline std::int64_t timedeltaField(PyObject* delta, const char* name) {
  const auto field = pybind11::reinterpret_steal<pybind11::object>(PyObject_GetAttrString(delta, name));
  if (!field) throw pybind11::error_already_set();
  const long long value = PyLong_AsLongLong(field.ptr());
  if (value == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
  return value;
}

// The one conversion of a timeout given from Python, for every module: a
// datetime.timedelta (or an object of a subclass) of the interpreter's own
// datetime, or a float of seconds. False for any other object, an int
// included; pybind11::value_error for NaN, and the error of a field that
// cannot be read.
inline bool timeoutOf(PyObject* value, std::chrono::milliseconds& out) {
  const TimedeltaClass& delta = timedeltaClass();
  if (PyObject_TypeCheck(value, delta.type)) {
    if (delta.native) {
      out = timeoutOfDelta(PyDateTime_DELTA_GET_DAYS(value), PyDateTime_DELTA_GET_SECONDS(value),
                           PyDateTime_DELTA_GET_MICROSECONDS(value));
    } else {
      out = timeoutOfDelta(timedeltaField(value, "days"), timedeltaField(value, "seconds"),
                           timedeltaField(value, "microseconds"));
    }
    return true;
  }
  if (PyFloat_Check(value)) {
    out = timeoutOfSeconds(PyFloat_AS_DOUBLE(value));
    return true;
  }
  return false;
}

}  // namespace vek::kel::bindings
