#pragma once
// The range rule of every timeout given from Python, shared by pykelcpp's
// waits and the interface modules' timeout arguments.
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

namespace vek::kel::bindings {

// datetime.timedelta, looked up while a module starts (importTimedelta):
// an import inside a call would be cut short by a signal that comes then,
// and the call would fail with ImportError instead of the signal's exception.
inline PyTypeObject*& timedeltaSlot() {
  static PyTypeObject* type = nullptr;
  return type;
}

// Call while the module starts; the type is kept for the life of the process.
inline void importTimedelta() {
  if (timedeltaSlot() != nullptr) return;
  pybind11::object type = pybind11::module_::import("datetime").attr("timedelta");
  if (!PyType_Check(type.ptr())) throw pybind11::type_error("datetime.timedelta is no class");
  timedeltaSlot() = reinterpret_cast<PyTypeObject*>(type.release().ptr());
}

inline PyTypeObject* timedeltaType() {
  if (timedeltaSlot() == nullptr) importTimedelta();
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

}  // namespace vek::kel::bindings
