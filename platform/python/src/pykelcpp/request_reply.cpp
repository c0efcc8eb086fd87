#include "vek/kel/bindings/opaque.hpp"

#include <memory>

#include <pybind11/pybind11.h>
#include "vek/kel/bindings/GilRelease.hpp"
#include <pybind11/stl_bind.h>

#include "bindings.hpp"
#include "vek/kel/bindings/ClientRrEntityBaseDelegate.hpp"
#include "vek/kel/rr/RrEntity.hpp"
#include "vek/kel/rr/Server.hpp"
#include "vek/kel/rr/qos.hpp"

namespace py = pybind11;

namespace vek::kel::python {

void bindRequestReply(py::module_& m) {
  py::class_<rr::qos::QoS, std::shared_ptr<rr::qos::QoS>>(m, "RrQoS", "A request/reply QoS setting")
      .def(py::init<>());
  py::bind_vector<rr::qos::QoSList>(m, "RrQosList", py::module_local(false));

  // Services are registered natively by the interface packages' modules.
  py::class_<rr::Server, std::shared_ptr<rr::Server>>(m, "Server")
      .def(
          "close",
          [](rr::Server& server) {
            // Closing waits for the workers, which may need the lock to finish
            // a Python service call or to delete their thread states.
            vek::kel::bindings::gil_release release;
            server.close();
          },
          "Stop serving and drop every service");

  // Keeps a connection listener registered while the object lives.
  py::class_<rr::ListenerRegistration>(m, "ListenerRegistration");

  // Base of the command clients that the interface packages' modules register.
  py::class_<bindings::rr::ClientRrEntityBaseDelegate>(m, "ClientRrEntityBaseDelegate");
}

}  // namespace vek::kel::python
