#pragma once
// The QoS lists cross every module as the one class that pykelcpp registers,
// never as Python lists: every module that converts them includes this first.
#include <pybind11/pybind11.h>

#include "vek/kel/ps/qos.hpp"
#include "vek/kel/rr/qos.hpp"

PYBIND11_MAKE_OPAQUE(vek::kel::ps::qos::QoSList)
PYBIND11_MAKE_OPAQUE(vek::kel::rr::qos::QoSList)
