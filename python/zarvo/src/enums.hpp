#pragma once
#include <pybind11/pybind11.h>

namespace zarvo::binding {

// Registers the five enumerations of the package in `scope`, each followed by
// the export of its enumerators into `scope`.
void registerEnums(pybind11::module_& scope);

}  // namespace zarvo::binding
