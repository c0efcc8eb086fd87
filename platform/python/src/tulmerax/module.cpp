// ModTulmerax: the Python face of package tulmerax. The package has no types
// that the other modules exchange, so only its namespace exists.
#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

namespace py = pybind11;

KEL_PYTHON_MODULE(ModTulmerax, m) {
  py::module_::import("pykelcpp");
  m.def_submodule("Tulmerax", "Submodule");
}
