// Entry point and start-up of the extension module ModTulmeraxstroke.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "kelbind/module_entry.hpp"

namespace py = pybind11;

namespace {

py::module_::module_def moduleDef;

void pybind11_init_ModTulmeraxstroke(py::module_& m) {
  // Registers the middleware types that the Maneuver family converts.
  const py::module_ pykelcpp = py::module_::import("pykelcpp");
  py::module_ tulmerax = m.def_submodule("Tulmerax", "Submodule");
  bind_Tulmeraxstroke_0001(tulmerax.def_submodule("Rous", "Submodule"));
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_ModTulmeraxstroke() {
  static PyObject* made = nullptr;
  return kelbind::moduleEntry("ModTulmeraxstroke", moduleDef, &pybind11_init_ModTulmeraxstroke, made);
}
