#pragma once
#include <chrono>

#include <pybind11/pybind11.h>

namespace vek::kel::python {

// A timeout given from Python: a datetime.timedelta (whole microseconds, then
// milliseconds truncated toward zero) or a float of seconds (times 1000,
// truncated toward zero). Anything else, an int included, raises TypeError; a
// float that is not finite or a value beyond the 64-bit millisecond range
// raises ValueError.
std::chrono::milliseconds toTimeout(pybind11::handle value);

}  // namespace vek::kel::python
