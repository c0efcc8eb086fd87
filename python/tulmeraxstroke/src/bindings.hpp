#pragma once
// Registration function of ModTulmeraxstroke; takes the submodule it fills by value.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

void bind_Tulmeraxstroke_0001(pybind11::module_ m);
