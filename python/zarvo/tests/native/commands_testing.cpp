// Test-only hooks for the command-interface tests: the interface library's
// service description, a Python future bridged by pyFutToKel, a bridge that
// throws nothing, a command sent after the interpreter is gone, and dropping
// a server on a thread Python has never seen.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "kelbind/py_fut_to_kel.hpp"
#include "vek/kel/DroFactory.hpp"
#include "vek/kel/bindings/FutureDelegate.hpp"
#include "vek/kel/bindings/KelPythonExceptionObject.hpp"
#include "vek/kel/rr/Server.hpp"
#include "zarvo/Commands.hpp"
#include "zarvo/TypeTraits.hpp"

namespace py = pybind11;

namespace {

class SilentBridge : public vek::kel::bindings::KelPythonExceptionObject {
 public:
  void throw_cpp_exception() override {}
};

// A command sent by native code once the process exits, after the interpreter
// has been finalised; the outcome goes to standard output.
std::string g_exitAddress;

void callAtExit() {
  try {
    auto kel = vek::kel::DroFactory::getInstance().getKel(g_exitAddress);
    std::unique_ptr<zarvo::CommandsSync> client(kel->createClientEntity<zarvo::CommandsSync>(
        vek::kel::KelTypeTraits<zarvo::CommandsSync, true>::libraryName,
        vek::kel::KelTypeTraits<zarvo::CommandsSync, true>::name, g_exitAddress, {}, kel->getDefaultProperties()));
    std::printf("reply: %s\n", client->SetTrackingMode(zarvo::SKY).c_str());
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
  }
  std::fflush(stdout);
}

// A share of a server that Python no longer sees.
struct ServerShare {
  std::shared_ptr<vek::kel::rr::Server> server;
};

}  // namespace

KEL_PYTHON_MODULE(_commands_testing, m) {
  m.def("syncServiceDescription", [] { return py::bytes(zarvo::Commands::serviceDescription()); });
  m.def("asyncServiceDescription", [] { return py::bytes(zarvo::AsyncCommands::serviceDescription()); });

  // The native future of a Python future, as the future wrapper of pykelcpp.
  m.def("pyFutToKel", [](py::object future) {
    return std::make_unique<vek::kel::bindings::FutureDelegate<std::string, std::string>>(
        vek::kel::bindings::pyFutToKel<std::string>(future));
  });

  m.def("silentBridge", [] {
    return vek::kel::bindings::KelPythonExceptionObjectPtr(std::make_unique<SilentBridge>());
  });

  m.def("callAtProcessExit", [](const std::string& address) {
    g_exitAddress = address;
    std::atexit(&callAtExit);
  });

  py::class_<ServerShare>(m, "ServerShare")
      .def(py::init([](std::shared_ptr<vek::kel::rr::Server> server) { return ServerShare{std::move(server)}; }))
      // Drops the share on a new native thread and waits for it, lock released.
      .def("dropOnNativeThread", [](ServerShare& self) {
        auto server = std::move(self.server);
        py::gil_scoped_release release;
        std::thread([&server] { server.reset(); }).join();
      });
}
