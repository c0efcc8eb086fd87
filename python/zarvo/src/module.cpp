// Entry point and start-up of the extension module ModZarvo.
#include "vek/kel/bindings/opaque.hpp"

#include <exception>

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "enums.hpp"
#include "lgs_exception.hpp"
#include "version_check.hpp"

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
  static const char* const compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* const running = Py_GetVersion();
  if (!zarvo::binding::interpreterVersionMatches(running, compiled)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 compiled, running);
    return nullptr;
  }
  // One registry of types and one translator list, shared with pykelcpp.
  py::detail::get_internals();

  py::object owner;
  py::module_ module;
  try {
    module = py::module_::create_extension_module("ModZarvo", nullptr, &moduleDef);
    // The module comes as a new reference that the borrowing handle does not own.
    owner = py::reinterpret_steal<py::object>(module.ptr());
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }

  // A failed start-up frees the module before the error is set.
  const auto drop = [&] {
    module = py::module_();
    owner = py::object();
  };
  try {
    pybind11_init_ModZarvo(module);
    return owner.release().ptr();
  } catch (py::error_already_set& e) {
    drop();
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    drop();
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
