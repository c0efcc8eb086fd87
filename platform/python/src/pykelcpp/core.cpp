/*
 * Registers the core middleware types with Python: Uri, SampleInfo and the data-access client
 * types first, then Kel and the DroFactory singleton, so that each class exists before the
 * functions that take or return it. Kel's probe controls downcast to ProbeControl and raise
 * KelException on any other Kel. DroFactory offers each call twice, Uri first and text second.
 * createServer releases the interpreter lock while the server is made, wraps it so that services
 * registered on it stay visible to the collector, and hands Python a share whose last release
 * happens outside the lock. getDataAccess returns None when the factory gives no client.
 */
#include "vek/kel/bindings/opaque.hpp"

#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include "vek/kel/bindings/GilRelease.hpp"
#include <pybind11/stl.h>

#include "PythonThreads.hpp"
#include "bindings.hpp"
#include "network/uri.hpp"
#include "vek/kel/DroFactory.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Probe.hpp"
#include "vek/kel/bindings/Text.hpp"
#include "vek/kel/rr/da/DataAccess.hpp"

namespace py = pybind11;

namespace vek::kel::python {
namespace {

// What getDataAccess hands Python: the structure bindings call ref() to reach
// the client. Holds a share of it.
struct DataAccessClient {
  // The share keeps the client alive as long as Python holds this structure; ref() hands out a
  // further share of the same client.
  std::shared_ptr<rr::da::DataAccessSync> access;
};

// Every probe control goes through here: a Kel of another scheme fails the downcast, so for
// example calls() on a non-probe Kel raises KelException naming that scheme.
ProbeControl& probe(Kel& kel) {
  auto* control = dynamic_cast<ProbeControl*>(&kel);
  if (control == nullptr) throw KelException("not a probe Kel (scheme " + kel.getScheme() + ")");
  return *control;
}

// Copies each recorded call into a dict with five keys, in the order calls() returns them;
// properties are converted with py::cast.
py::list probeCalls(Kel& kel) {
  py::list records;
  for (const ProbeCall& call : probe(kel).calls()) {
    py::dict record;
    record["operation"] = call.operation;
    record["package"] = call.package;
    record["registry"] = call.registry;
    record["endpoint"] = call.endpoint;
    record["properties"] = py::cast(call.properties);
    records.append(std::move(record));
  }
  return records;
}

void bindKel(py::module_& m) {
  py::class_<Kel, std::shared_ptr<Kel>>(m, "Kel", "A middleware instance, one per address scheme")
      .def("getDefaultProperties", &Kel::getDefaultProperties, "Return a copy of the default properties")
      .def(
          "setDefaultProperties",
          [](Kel& kel, const bindings::PropertyMap& properties) { kel.setDefaultProperties(properties.value); },
          "Replace the default properties")
      // Controls of the recording transport (scheme "probe"); KelException on another Kel.
      .def("calls", &probeCalls, "Return the recorded creation calls, oldest first (probe Kel only)")
      .def(
          "clearCalls", [](Kel& kel) { probe(kel).clearCalls(); }, "Forget the recorded calls (probe Kel only)")
      .def(
          "setReturnNull", [](Kel& kel, bool returnNull) { probe(kel).setReturnNull(returnNull); },
          "Make creations return null while set (probe Kel only)")
      .def(
          "setFailure",
          [](Kel& kel, std::optional<std::string> failure) { probe(kel).setFailure(std::move(failure)); },
          "Make creations raise KelException with the text while set; None switches off (probe Kel only)");
}

void bindDroFactory(py::module_& m) {
  // Server threads start and stop here; the lock is released around both so
  // that they never wait for it while this thread does.
  auto createServer = [](DroFactory& f, const std::string& address, const rr::qos::QoSList& qos,
                         const bindings::PropertyMap& properties) {
    // Declared outside the released scope so that the server outlives that scope and is wrapped
    // after the lock is taken back.
    std::shared_ptr<rr::Server> server;
    {
      vek::kel::bindings::gil_release release;
      // keepingServices passes a null server through as null, so a creation that returns null
      // reaches Python as None.
      server = keepingServices(f.createServer(address, qos, properties.value));
    }
    // Python's last reference then drops the server through runOutsideLock, since destroying it
    // may join threads that take the lock to delete their thread states.
    return withReleaseOutsideLock(std::move(server));
  };
  auto getDataAccess = [](DroFactory& f, const std::string& address, const rr::qos::QoSList& qos,
                          const bindings::PropertyMap& properties) -> std::optional<DataAccessClient> {
    // Unlike createServer, this call keeps the interpreter lock.
    auto access = f.getDataAccess(address, qos, properties.value);
    if (!access) return std::nullopt;
    return DataAccessClient{std::move(access)};
  };
  // Each text serves both overloads of its call.
  const char* getKelDoc = "Return the middleware instance for an address (chosen by its scheme)";
  const char* createServerDoc = "Create a request/reply server at <scheme>://<host>";
  const char* getDataAccessDoc = "Return a data-access object for an address; its ref() is the DataAccessSync";

  // The singleton is never owned by Python. For each call the Uri overload
  // comes first, then the one taking the text.
  py::class_<DroFactory, std::unique_ptr<DroFactory, py::nodelete>>(m, "DroFactory",
                                                                     "The process-wide entry to the middleware")
      .def_static("getInstance", &DroFactory::getInstance, py::return_value_policy::reference,
                  "Return the process-wide factory")
      .def(
          "getKel", [](DroFactory& f, const network::uri& address) { return f.getKel(address.string()); },
          getKelDoc)
      .def(
          "getKel", [](DroFactory& f, const std::string& address) { return f.getKel(address); }, getKelDoc)
      .def(
          "createServer",
          [createServer](DroFactory& f, const network::uri& address, const rr::qos::QoSList& qos,
                         const bindings::PropertyMap& properties) {
            // The Uri overloads only convert to text and delegate, so both forms of each call
            // behave alike.
            return createServer(f, address.string(), qos, properties);
          },
          createServerDoc)
      .def("createServer", createServer, createServerDoc)
      .def(
          "getDataAccess",
          [getDataAccess](DroFactory& f, const network::uri& address, const rr::qos::QoSList& qos,
                          const bindings::PropertyMap& properties) {
            return getDataAccess(f, address.string(), qos, properties);
          },
          getDataAccessDoc)
      .def("getDataAccess", getDataAccess, getDataAccessDoc);
}

}  // namespace

void bindCore(py::module_& m) {
  py::class_<network::uri>(m, "Uri", "An absolute URI; invalid text raises ValueError")
      .def(py::init<const std::string&>())
      .def("string", &network::uri::string, "Return the text of the URI")
      .def("__str__", &network::uri::string);

  py::class_<rr::da::SampleInfo>(m, "SampleInfo", "What a data-access read reports besides the value")
      .def(py::init<>())
      .def_readonly("valid", &rr::da::SampleInfo::valid)
      .def_readonly("sourceTimestamp", &rr::da::SampleInfo::sourceTimestamp)
      .def_readonly("sequence", &rr::da::SampleInfo::sequence);

  // Registered with a shared_ptr holder and no methods here, so ref() can hand the client to
  // Python as a share.
  py::class_<rr::da::DataAccessSync, std::shared_ptr<rr::da::DataAccessSync>>(m, "DataAccessSync",
                                                                             "The synchronous data-access client");
  py::class_<DataAccessClient>(m, "DataAccessClient", "A data-access client as the structure bindings take it")
      .def(
          "ref", [](const DataAccessClient& client) { return client.access; }, "Return the DataAccessSync");

  bindKel(m);
  bindDroFactory(m);
}

}  // namespace vek::kel::python
