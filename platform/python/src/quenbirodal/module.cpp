// ModQuenbirodal: the Python face of package quenbirodal, its structure AltAz.
#include "vek/kel/bindings/opaque.hpp"

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include "quenbirodal/AltAz.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/KelTypeTraits.hpp"

namespace py = pybind11;
using quenbirodal::AltAz;

KEL_PYTHON_MODULE(ModQuenbirodal, m) {
  // Imports pykelcpp first so that Kel is in pybind11's process-wide registry before
  // staticCreateDataEntity is defined and called with one.
  py::module_::import("pykelcpp");
  // AltAz therefore lives at ModQuenbirodal.Quenbirodal.AltAz.
  py::module_ package = m.def_submodule("Quenbirodal", "Submodule");

  // Entities come only from the middleware; Python holds a share.
  py::class_<AltAz, std::shared_ptr<AltAz>>(package, "AltAz")
      .def("getAlt", &AltAz::getAlt, "Return alt")
      .def("setAlt", &AltAz::setAlt, "Set alt")
      .def("getAz", &AltAz::getAz, "Return az")
      .def("setAz", &AltAz::setAz, "Set az")
      .def_static(
          "staticCreateDataEntity",
          [](vek::kel::Kel& kel) {
            using Traits = vek::kel::KelTypeTraits<AltAz, true>;
            // The created entity is wrapped into the shared_ptr holder the class is registered
            // with; the library and type names come from KelTypeTraits<AltAz, true>.
            return std::shared_ptr<AltAz>(
                kel.createDataEntityByName<AltAz>(std::string(Traits::libraryName), std::string(Traits::name)));
          },
          "Create new instance of the DataEntity");
}
