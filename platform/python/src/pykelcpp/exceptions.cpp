#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Runtime.hpp"
#include "vek/kel/bindings/KelPythonExceptionObject.hpp"

namespace py = pybind11;

namespace vek::kel::python {

void bindExceptions(py::module_& m) {
  // Translators go to the front of the process-wide list: the more derived
  // TimeoutException is registered last so that it is tried first.
  auto kelException = py::register_exception<vek::kel::KelException>(m, "KelException");
  py::register_exception<vek::kel::TimeoutException>(m, "TimeoutException", kelException);

  // A wait that a signal handler's exception ended: the scope that released
  // the lock has set that exception again; it stays as it is.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const runtime::Interrupted&) {
      if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });

  // Move-only: a service takes the handle over from its Python object.
  py::class_<bindings::KelPythonExceptionObjectPtr>(m, "KelPythonExceptionObjectPtr")
      .def("throw_cpp_exception", &bindings::KelPythonExceptionObjectPtr::throw_cpp_exception,
           "Throw the native exception this handle stands for");
}

}  // namespace vek::kel::python
