#include "commands_service.hpp"

#include "commands_list.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "kelbind/callback.hpp"
#include "kelbind/factory.hpp"
#include "kelbind/py_fut_to_kel.hpp"
#include "kelbind/structure.hpp"
#include "vek/kel/bindings/KelPythonExceptionObject.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"
#include "vek/kel/rr/RrEntity.hpp"
#include "vek/kel/rr/Server.hpp"
#include "zarvo/TypeTraits.hpp"

namespace py = pybind11;

namespace zarvo {
namespace {

// The argument as the Python method receives it: a structure as its Python
// object sharing the middleware's pointer (None for an empty one), an
// enumeration as a new object holding a copy.
template <class A>
py::object toPython(const A& argument) {
  py::object converted = py::cast(argument);
  if (!converted) {
    // An unregistered class: pybind11 leaves its TypeError pending; it goes
    // into the cast error instead, so that no error stays on this thread.
    std::string text = "unable to convert the command argument to a Python object";
    if (PyErr_Occurred() != nullptr) text += ": " + std::string(py::error_already_set().what());
    throw py::cast_error(text);
  }
  return converted;
}

// The native exception that stands for a Python error of the implementation:
// the one its bridge (_cpp_exception_factory) throws, else a runtime error
// with the Python error's text and traceback. Errors met while asking the
// bridge leave as they are. Called outside any catch handler: the bridge is
// Python code.
[[noreturn]] void throwNative(const py::error_already_set& error) {
  PyErr_Clear();
  py::object exception = error.value();
  if (!py::hasattr(exception, "_cpp_exception_factory")) throw std::runtime_error(error.what());
  py::list arguments;
  if (py::hasattr(exception, "args")) arguments = py::list(exception.attr("args"));
  py::object factory = exception.attr("_cpp_exception_factory");
  PyObject* made = vek::kel::bindings::callObject(factory.ptr(), {arguments.ptr()});
  if (made == nullptr) throw py::error_already_set();
  auto handle = py::reinterpret_steal<py::object>(made);
  // Moves the bridge out of its Python object (refused while shared).
  auto bridge = std::move(handle).cast<vek::kel::bindings::KelPythonExceptionObjectPtr>();
  if (vek::kel::bindings::KelPythonExceptionObject* object = bridge.get()) object->throw_cpp_exception();
  bridge = vek::kel::bindings::KelPythonExceptionObjectPtr();
  throw std::runtime_error("Python implementation exception handler - unknown error");
}

// One command: the Python method `name` of the implementation called with the
// converted argument, its result made a reply by `reply`. Runs on a
// middleware thread; the lock is held throughout and released before any
// exception reaches the middleware. Once interpreter exit has begun, or once
// the implementation is released, it is not called.
template <class A, class Reply>
auto serve(const py::object& implementation, const char* name, const A& argument, Reply reply) {
  std::optional<decltype(reply(std::declval<py::object&>()))> answer;
  const bool served = vek::kel::bindings::enterPython([&] {
    // Our own reference for the call: the collector must not free it meanwhile.
    const py::object self = implementation;
    if (!self) throw std::runtime_error(std::string(name) + ": the Python implementation has been released");
    std::optional<py::error_already_set> failure;
    {
      py::object converted = toPython(argument);
      PyObject* returned = vek::kel::bindings::callMethod(self.ptr(), name, converted.ptr());
      if (returned == nullptr) {
        failure.emplace();
      } else {
        auto result = py::reinterpret_steal<py::object>(returned);
        try {
          answer.emplace(reply(result));
        } catch (py::error_already_set& error) {
          failure.emplace(std::move(error));  // handled below, outside this handler
        }
      }
    }
    if (failure) throwNative(*failure);
  });
  if (!served) {
    throw std::runtime_error(std::string(name) +
                             ": the Python implementation is out of reach, the interpreter is shutting down");
  }
  return std::move(*answer);
}

std::string syncReply(py::object& result) { return result.cast<std::string>(); }

boost::future<std::string> asyncReply(py::object& result) {
  return vek::kel::bindings::pyFutToKel<std::string>(result);
}

// Leaves the reference alone once the interpreter is gone or out of reach.
void dropImplementation(py::object& implementation) noexcept {
  kelbind::detail::releaseWithLock(implementation.release().ptr());
}

int visitImplementation(const py::object& implementation, visitproc visit, void* arg) {
  Py_VISIT(implementation.ptr());
  return 0;
}

// With the lock held; the reference goes after the member is emptied, as
// releasing it may run Python code that reaches this service again.
void clearImplementation(py::object& implementation) noexcept {
  py::object dropped = std::move(implementation);
  implementation = py::object();
}

}  // namespace

// ---------------------------------------------------------------- synchronous

CommandsImpl::CommandsImpl(py::object implementation) : implementation_(std::move(implementation)) {}

CommandsImpl::~CommandsImpl() { dropImplementation(implementation_); }

int CommandsImpl::traverse(visitproc visit, void* arg) { return visitImplementation(implementation_, visit, arg); }

void CommandsImpl::clear() { clearImplementation(implementation_); }

#define ZARVO_SYNC_SERVICE(Name, Arg) \
  std::string CommandsImpl::Name(Arg argument) { return serve(implementation_, #Name, argument, &syncReply); }
ZARVO_COMMANDS(ZARVO_SYNC_SERVICE)
#undef ZARVO_SYNC_SERVICE

// ---------------------------------------------------------------- asynchronous

AsyncCommandsImpl::AsyncCommandsImpl(py::object implementation) : implementation_(std::move(implementation)) {}

AsyncCommandsImpl::~AsyncCommandsImpl() { dropImplementation(implementation_); }

int AsyncCommandsImpl::traverse(visitproc visit, void* arg) { return visitImplementation(implementation_, visit, arg); }

void AsyncCommandsImpl::clear() { clearImplementation(implementation_); }

#define ZARVO_ASYNC_SERVICE(Name, Arg)                                   \
  boost::future<std::string> AsyncCommandsImpl::Name(Arg argument) {     \
    return serve(implementation_, #Name, argument, &asyncReply);         \
  }
ZARVO_COMMANDS(ZARVO_ASYNC_SERVICE)
#undef ZARVO_ASYNC_SERVICE

// ---------------------------------------------------------------- registration

namespace {

// The server takes the only lasting share of the new service object; the
// lock stays held throughout, registration included.
template <class Impl, class Interface, bool B>
void registerService(vek::kel::rr::Server& server, const std::string& name, py::object implementation) {
  // Made under the shared pointer at once: if that fails, the object is deleted.
  std::shared_ptr<vek::kel::rr::RrEntity> service(new Impl(std::move(implementation)));
  const std::string package = kelbind::packageName<Interface, B>();
  const std::string registry = kelbind::registryName<Interface, B>();
  server.registerServiceEntity(name, std::move(service), package, registry);
}

}  // namespace

void bindCommandServices(py::module_& commands) {
  const char* doc = "Internal registration of the service";
  py::module_ sync = commands.def_submodule("CommandsSyncService", "Sync service implementation for commandsSync");
  sync.def("registerService", &registerService<CommandsImpl, Commands, true>, doc, kelbind::notNone(),
           kelbind::notNone(), kelbind::positional());
  py::module_ async = commands.def_submodule("CommandsAsyncService", "Async service implementation for commandsSync");
  async.def("registerService", &registerService<AsyncCommandsImpl, AsyncCommands, false>, doc, kelbind::notNone(),
            kelbind::notNone(), kelbind::positional());
}

}  // namespace zarvo
