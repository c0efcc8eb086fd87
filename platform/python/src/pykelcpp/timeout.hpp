#pragma once
#include <chrono>

#include <pybind11/pybind11.h>

namespace vek::kel::python {

// A timeout given from Python: a datetime.timedelta (whole microseconds, then
// milliseconds truncated toward zero) or a float of seconds (times 1000,
// truncated toward zero), by the range rule of vek/kel/bindings/Timeout.hpp
// (beyond 64 bits it saturates; NaN raises ValueError). Anything else, an int
// included, raises TypeError.
std::chrono::milliseconds toTimeout(pybind11::handle value);

}  // namespace vek::kel::python
