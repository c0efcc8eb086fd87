// Entry point and start-up of the extension module ModZarvo.
#include "vek/kel/bindings/opaque.hpp"

#include <exception>

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "enums.hpp"
#include "lgs_exception.hpp"
#include "kelbind/module_entry.hpp"

namespace py = pybind11;

namespace {

py::module_::module_def moduleDef;

void pybind11_init_ModZarvo(py::module_& m) {
  // pykelcpp supplies the base of LgsException; the others register the
  // sibling packages' and the request/reply types used below.
  const py::module_ pykelcpp = py::module_::import("pykelcpp");
  py::module_::import("ModVarnu");
  py::module_::import("ModQuenbirodal");
  py::module_::import("ModTulmerax");

  py::module_ zarvo = m.def_submodule("Zarvo", "Submodule");
  zarvo::binding::registerEnums(zarvo);

  bind_Zarvo_0001(zarvo);
  bind_Zarvo_0002(zarvo);
  bind_Zarvo_0003(zarvo);
  bind_Zarvo_0004(zarvo);
  bind_Zarvo_0005(zarvo);
  bind_Zarvo_0006(zarvo);
  bind_Zarvo_0007(zarvo);
  bind_Zarvo_0008(zarvo);
  bind_Zarvo_0009(zarvo);

  zarvo::createLgsException(zarvo, "LgsException", pykelcpp.attr("KelException"));
  // Process-wide and in front, so that it wins over the translators of
  // pykelcpp for the base class KelException.
  py::register_exception_translator(&zarvo::translateLgsException);

  bind_Zarvo_0010(zarvo.def_submodule("Commands", "Submodule for Commands"));
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_ModZarvo() {
  static PyObject* made = nullptr;
  return kelbind::moduleEntry("ModZarvo", moduleDef, &pybind11_init_ModZarvo, made);
}
