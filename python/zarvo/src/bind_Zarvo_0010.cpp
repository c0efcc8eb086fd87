#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"

void bind_Zarvo_0010(pybind11::module_ /*m*/) {}
