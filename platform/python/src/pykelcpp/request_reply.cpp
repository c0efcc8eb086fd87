#include "vek/kel/bindings/opaque.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include "vek/kel/bindings/GilRelease.hpp"
#include <pybind11/stl_bind.h>

#include "bindings.hpp"
#include "collectable.hpp"
#include "vek/kel/bindings/CallGuards.hpp"
#include "vek/kel/bindings/PythonReferences.hpp"
#include "vek/kel/bindings/ClientRrEntityBaseDelegate.hpp"
#include "vek/kel/rr/RrEntity.hpp"
#include "vek/kel/rr/Server.hpp"
#include "vek/kel/rr/qos.hpp"

namespace py = pybind11;

namespace vek::kel::python {
namespace {

// The server Python holds: the middleware's server, and a share of each
// service registered through it, through which the collector sees the Python
// references of the services (a Python implementation object).
class ServiceKeepingServer final : public rr::Server, public bindings::PythonReferences {
 public:
  using Services = std::map<std::string, std::shared_ptr<rr::RrEntity>>;

  explicit ServiceKeepingServer(std::shared_ptr<rr::Server> server) : server_(std::move(server)) {}
  // The server stops before the services go.
  ~ServiceKeepingServer() override { server_.reset(); }

  void registerServiceEntity(const std::string& serviceName, std::shared_ptr<rr::RrEntity> service,
                             const std::string& packageName, const std::string& registryName) override {
    server_->registerServiceEntity(serviceName, service, packageName, registryName);
    std::shared_ptr<rr::RrEntity> replaced;  // dropped outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<rr::RrEntity>& kept = services_[serviceName];
    replaced = std::move(kept);
    kept = std::move(service);
  }
  void unregisterServiceEntity(const std::string& serviceName) override {
    server_->unregisterServiceEntity(serviceName);
    std::shared_ptr<rr::RrEntity> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = services_.find(serviceName);
    if (it == services_.end()) return;
    dropped = std::move(it->second);
    services_.erase(it);
  }
  std::string getAddress() const override { return server_->getAddress(); }
  void close() override {
    server_->close();
    takeServices();
  }

  int traverse(visitproc visit, void* arg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : services_) {
      if (auto* references = dynamic_cast<bindings::PythonReferences*>(entry.second.get())) {
        if (const int result = references->traverse(visit, arg)) return result;
      }
    }
    return 0;
  }
  // Unregisters the services and drops their Python references; neither
  // waits for a worker (a request in progress keeps its own share of the
  // service, which then answers with an error).
  void clear() override {
    Services services = takeServices();
    for (const auto& entry : services) {
      try {
        server_->unregisterServiceEntity(entry.first);
      } catch (...) {
        // The server was closed meanwhile: nothing is registered any more.
      }
      if (auto* references = dynamic_cast<bindings::PythonReferences*>(entry.second.get())) references->clear();
    }
  }

 private:
  Services takeServices() {
    Services services;
    std::lock_guard<std::mutex> lock(mutex_);
    services.swap(services_);
    return services;
  }

  std::shared_ptr<rr::Server> server_;
  // Guards services_ (close runs without the interpreter lock). Nothing that
  // takes the interpreter lock happens while it is held.
  std::mutex mutex_;
  Services services_;
};

bindings::PythonReferences* registrationReferences(rr::ListenerRegistration& registration) {
  const auto* action = registration.action().target<bindings::OwningAction>();
  return action == nullptr ? nullptr : action->references();
}

}  // namespace

std::shared_ptr<rr::Server> keepingServices(std::shared_ptr<rr::Server> server) {
  if (!server) return server;
  return std::make_shared<ServiceKeepingServer>(std::move(server));
}

void bindRequestReply(py::module_& m) {
  py::class_<rr::qos::QoS, std::shared_ptr<rr::qos::QoS>>(m, "RrQoS", "A request/reply QoS setting")
      .def(py::init<>());
  auto list = py::bind_vector<rr::qos::QoSList>(m, "RrQosList", py::module_local(false));
  vek::kel::bindings::iterateOnce(list());

  // Services are registered natively by the interface packages' modules.
  // Collectable: a service object may refer back to what holds the server.
  py::class_<rr::Server, std::shared_ptr<rr::Server>>(m, "Server",
                                                    collectable<rr::Server, std::shared_ptr<rr::Server>>())
      .def(
          "close",
          [](rr::Server& server) {
            // Closing waits for the workers, which may need the lock to finish
            // a Python service call or to delete their thread states.
            vek::kel::bindings::gil_release release;
            server.close();
          },
          "Stop serving and drop every service");

  // Keeps a connection listener registered while the object lives; it may
  // own the listener's callable (collectable).
  py::class_<rr::ListenerRegistration>(m, "ListenerRegistration",
                                       collectable<rr::ListenerRegistration, std::unique_ptr<rr::ListenerRegistration>,
                                                   &registrationReferences>());

  // Base of the command clients that the interface packages' modules register.
  py::class_<bindings::rr::ClientRrEntityBaseDelegate>(m, "ClientRrEntityBaseDelegate");
}

}  // namespace vek::kel::python
