// _kel_testing: test-only module of the pykelcpp tests. It plugs a tiny data
// type (Sample) and service (Echo) into the in-process transport, so that
// Python can publish, subscribe with a callback and serve requests with a
// callable before any interface package's bindings exist; and it makes native
// futures and exceptions in known states. Everything it returns uses the types
// that pykelcpp registered (Subscription, FutureString, FutureVoid, Server).
#include "vek/kel/bindings/opaque.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/thread/future.hpp>
#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include "varnu/ExceptionErr.hpp"
#include "vek/kel/DroFactory.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/bindings/FutureDelegate.hpp"
#include "vek/kel/bindings/KelPythonExceptionObject.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

namespace py = pybind11;
using vek::kel::bindings::FutureDelegate;

namespace kel_testing {

// Data type with one 64-bit value. SampleImpl implements it, and registerTypes pairs the two, so
// the transport creates SampleImpl objects whenever a Sample is needed.
class Sample : public vek::kel::ps::DataEntity<Sample> {
 public:
  virtual ~Sample() = default;
  virtual std::unique_ptr<Sample> clone() const = 0;
  virtual bool keyEquals(const Sample& other) const = 0;
  virtual int64_t getValue() const = 0;
  virtual void setValue(int64_t value) = 0;
};

// Service interface with one synchronous call. PythonEcho implements it by calling a Python
// callable, and EchoClientImpl reaches it through a request on its channel.
class Echo : public virtual vek::kel::rr::RrEntity {
 public:
  virtual std::string echo(const std::string& text) = 0;
};

// Client side of Echo. It makes the same call but returns a future, so Python can either block on
// it (EchoClientHandle::call) or keep it as a FutureString (callAsync).
class EchoClient : public virtual vek::kel::rr::ClientRrEntity {
 public:
  virtual boost::future<std::string> echoAsync(const std::string& text) = 0;
};

}  // namespace kel_testing

// Registry pairs (library name, type name) that the module functions below pass when they create
// publishers, subscribers and clients and when they register the service. All three types share
// the library name keltesting.
template <>
const char* vek::kel::KelTypeTraits<kel_testing::Sample, true>::libraryName = "keltesting";
template <>
const char* vek::kel::KelTypeTraits<kel_testing::Sample, true>::name = "keltesting_Sample";
template <>
const char* vek::kel::KelTypeTraits<kel_testing::Echo, true>::libraryName = "keltesting";
template <>
const char* vek::kel::KelTypeTraits<kel_testing::Echo, true>::name = "keltesting_Echo";
template <>
const char* vek::kel::KelTypeTraits<kel_testing::EchoClient, true>::libraryName = "keltesting";
template <>
const char* vek::kel::KelTypeTraits<kel_testing::EchoClient, true>::name = "keltesting_EchoClient";

namespace kel_testing {
namespace {

template <class T>
using Traits = vek::kel::KelTypeTraits<T, true>;

// The value is a plain member, not atomic. keyEquals accepts any other sample, so every sample
// counts as the same instance, and clone copies value_.
class SampleImpl final : public Sample {
 public:
  std::unique_ptr<Sample> clone() const override { return std::make_unique<SampleImpl>(*this); }
  bool keyEquals(const Sample&) const override { return true; }
  int64_t getValue() const override { return value_; }
  void setValue(int64_t value) override { value_ = value; }

 private:
  int64_t value_ = 0;
};

// Inherits the channel from ChannelClient and turns each echo into a request that is run against
// the Echo entity registered on the channel's server.
class EchoClientImpl final : public vek::kel::transport::ChannelClient<EchoClient> {
 public:
  using ChannelClient::ChannelClient;
  boost::future<std::string> echoAsync(const std::string& text) override {
    // The text is captured by value, so the request does not refer to the caller's argument.
    return channel().request([text](vek::kel::rr::RrEntity& service) {
      // The cast to a reference throws std::bad_cast if the service on the channel is not an Echo.
      // The synchronous reply is wrapped in a future that is already ready.
      return boost::make_ready_future(dynamic_cast<Echo&>(service).echo(text));
    });
  }
  // Exposed so that EchoClientHandle::call can bound its wait by the channel's own timeout.
  std::chrono::milliseconds requestTimeout() const { return channel().requestTimeout(); }
};

// A Python object held by native owners that may drop it on any thread, also
// after interpreter exit has begun (then it is left alone).
class PyRef {
 public:
  explicit PyRef(py::object object) : object_(std::move(object)) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  // The reference is taken out of object_ first, so py::object's destructor does not touch the
  // reference count outside the interpreter. The decrement happens only inside enterPython.
  ~PyRef() {
    PyObject* object = object_.release().ptr();
    vek::kel::bindings::enterPython([object] { vek::kel::bindings::contained([object] { Py_DECREF(object); }); });
  }
  const py::object& get() const { return object_; }

 private:
  py::object object_;
};

// Turns a Python error of a service into the native exception it stands for:
// through the exception's bridge when its type has one, else a runtime error.
[[noreturn]] void throwNative(py::error_already_set& error) {
  py::object value = error.value();
  // Only exception types that carry the factory attribute (such as ModVarnu's ExceptionErr) are
  // mapped back. For example, a Python ExceptionErr("bad", 7) gives args ["bad", 7]; the factory
  // builds a bridge with desc "bad" and code 7, which throws varnu::ExceptionErr("bad", 7).
  if (value && py::hasattr(value, "_cpp_exception_factory")) {
    py::list args = py::hasattr(value, "args") ? py::list(value.attr("args")) : py::list();
    auto bridge = value.attr("_cpp_exception_factory")(args).cast<vek::kel::bindings::KelPythonExceptionObjectPtr>();
    // throw_cpp_exception throws, so a bridged type never reaches the runtime_error below.
    bridge.throw_cpp_exception();
  }
  throw std::runtime_error(error.what());
}

class PythonEcho final : public Echo {
 public:
  explicit PythonEcho(py::object function) : function_(std::move(function)) {}
  // Any error is caught in failure while argument and result are still in scope, and is thrown
  // only after that block closes. This way those Python objects are released under enterPython
  // before the native exception leaves it.
  std::string echo(const std::string& text) override {
    std::string reply;
    const bool called = vek::kel::bindings::enterPython([&] {
      std::optional<py::error_already_set> failure;
      {
        py::object argument = py::str(text);
        PyObject* result = vek::kel::bindings::callObject(function_.get().ptr(), {argument.ptr()});
        if (result == nullptr) {
          // emplace() builds an error_already_set that takes over the pending Python error.
          failure.emplace();
        } else {
          // The result is stolen, so it is decremented when this temporary is destroyed. cast
          // throws if the callable returned something other than a str.
          reply = py::reinterpret_steal<py::object>(result).cast<std::string>();
        }
      }
      if (failure) throwNative(*failure);
    });
    // A false return means the callable never ran, so there is no reply to give.
    if (!called) throw std::runtime_error("echo: the interpreter is exiting");
    return reply;
  }

 private:
  PyRef function_;
};

std::shared_ptr<vek::kel::Kel> kelFor(const std::string& address) {
  return vek::kel::DroFactory::getInstance().getKel(address);
}

struct SamplePublisher {
  std::unique_ptr<vek::kel::ps::Publisher<Sample>> publisher;

  // The GIL is released for the whole publish, so middleware threads that call into Python can
  // proceed in the meantime. The timeout in seconds is truncated to whole milliseconds: 1.0 gives
  // 1000 ms and 0.0005 gives 0 ms.
  void publish(int64_t value, double timeoutSeconds) {
    py::gil_scoped_release release;
    auto sample = publisher->createDataEntity();
    sample->setValue(value);
    publisher->publish(*sample, std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000)));
  }
};

struct SampleSubscriber {
  std::shared_ptr<vek::kel::ps::Subscriber<Sample>> subscriber;

  // The callable gets each sample's value on a middleware thread. Its errors
  // are reported as unraisable, so the subscription keeps working.
  std::unique_ptr<vek::kel::ps::Subscription> subscribeAsync(py::function callable) {
    // The shared PyRef lets every copy of the handler use one reference. That reference is dropped
    // under enterPython on whichever thread releases the last copy.
    auto function = std::make_shared<PyRef>(std::move(callable));
    vek::kel::ps::DataEventFilter<Sample> filter;
    return subscriber->subscribeAsync(
        filter, [function](vek::kel::ps::Subscriber<Sample>&, const vek::kel::ps::DataEvent<Sample>& event) {
          // getData is reached through a const_cast of the event. An event without data reaches
          // the callable as -1.
          const auto& data = const_cast<vek::kel::ps::DataEvent<Sample>&>(event).getData();
          const int64_t value = data ? data->getValue() : -1;
          vek::kel::bindings::enterPython([&] {
            py::object argument = py::int_(value);
            PyObject* result = vek::kel::bindings::callObject(function->get().ptr(), {argument.ptr()});
            if (result == nullptr) {
              py::object where = py::str("_kel_testing subscription callback");
              vek::kel::bindings::contained([&] { PyErr_WriteUnraisable(where.ptr()); });
            }
            // Py_XDECREF also accepts the null result of a failed call.
            Py_XDECREF(result);
          });
        });
  }
};

struct EchoClientHandle {
  std::unique_ptr<EchoClient> client;

  // The GIL is released while waiting. The wait is bounded by the channel's request timeout, and a
  // future that is not ready by then raises TimeoutException; otherwise get returns the reply or
  // rethrows the error stored in the future.
  std::string call(const std::string& text) {
    py::gil_scoped_release release;
    auto reply = client->echoAsync(text);
    // This cast relies on registerTypes giving EchoClient a factory that builds EchoClientImpl.
    const auto timeout = static_cast<EchoClientImpl&>(*client).requestTimeout();
    // The std::chrono timeout becomes a boost::chrono duration through its count, because boost
    // futures wait on boost durations.
    if (reply.wait_for(boost::chrono::milliseconds(timeout.count())) != boost::future_status::ready) {
      throw vek::kel::TimeoutException("echo: no reply in time");
    }
    return reply.get();
  }
  // Returns as soon as the request is sent, with the future wrapped as the FutureString type that
  // pykelcpp registered.
  std::unique_ptr<FutureDelegate<std::string, std::string>> callAsync(const std::string& text) {
    py::gil_scoped_release release;
    return std::make_unique<FutureDelegate<std::string, std::string>>(client->echoAsync(text));
  }
  std::unique_ptr<FutureDelegate<void, void>> asyncConnect() {
    py::gil_scoped_release release;
    return std::make_unique<FutureDelegate<void, void>>(client->asyncConnect());
  }
  void close() { client->close(); }
};

// Lets Python create a future and later complete it with a value or one of several exceptions,
// which puts FutureDelegate into a chosen state.
template <class T>
struct Promise {
  boost::promise<T> promise;

  std::unique_ptr<FutureDelegate<T, T>> future() {
    // A boost promise gives out its future only once; a second call throws
    // future_already_retrieved.
    return std::make_unique<FutureDelegate<T, T>>(promise.get_future());
  }
  template <class E>
  void fail(const std::string& text) {
    // The exception is stored in the promise, not thrown. Waiting on the future then rethrows E
    // with this text.
    promise.set_exception(boost::copy_exception(E(text)));
  }
};

// Must run before the open functions below create any entity of these types.
void registerTypes() {
  using namespace vek::kel::transport;
  registerDataType<Sample, SampleImpl>();
  registerServiceInterface<Echo>();
  registerClientType<EchoClient>(
      [](std::shared_ptr<ClientChannel> channel) { return new EchoClientImpl(std::move(channel)); });
}

}  // namespace
}  // namespace kel_testing

KEL_PYTHON_MODULE(_kel_testing, m) {
  using namespace kel_testing;
  py::module_::import("pykelcpp");
  registerTypes();

  py::class_<SamplePublisher>(m, "SamplePublisher")
      .def("publish", &SamplePublisher::publish, py::arg("value"), py::arg("timeout") = 1.0);
  py::class_<SampleSubscriber>(m, "SampleSubscriber")
      .def("subscribeAsync", &SampleSubscriber::subscribeAsync, py::keep_alive<0, 1>());
  py::class_<EchoClientHandle>(m, "EchoClient")
      .def("call", &EchoClientHandle::call)
      .def("callAsync", &EchoClientHandle::callAsync)
      .def("asyncConnect", &EchoClientHandle::asyncConnect)
      .def("close", &EchoClientHandle::close);

  m.def("openPublisher", [](const std::string& address) {
    auto kel = kelFor(address);
    // The one address both selects the Kel and is passed to the entity as its topic. No extra
    // settings are given beyond the Kel's default properties.
    return SamplePublisher{std::unique_ptr<vek::kel::ps::Publisher<Sample>>(kel->createPublisherEntity<Sample>(
        Traits<Sample>::libraryName, Traits<Sample>::name, address, {}, kel->getDefaultProperties()))};
  });
  m.def("openSubscriber", [](const std::string& address) {
    auto kel = kelFor(address);
    return SampleSubscriber{std::shared_ptr<vek::kel::ps::Subscriber<Sample>>(kel->createSubscriberEntity<Sample>(
        Traits<Sample>::libraryName, Traits<Sample>::name, address, {}, kel->getDefaultProperties()))};
  });
  m.def("registerEchoService", [](vek::kel::rr::Server& server, const std::string& name, py::function function) {
    // The server holds the service by shared pointer. Because of PyRef, the callable may be
    // released on any thread.
    std::shared_ptr<vek::kel::rr::RrEntity> service = std::make_shared<PythonEcho>(std::move(function));
    server.registerServiceEntity(name, std::move(service), Traits<Echo>::libraryName, Traits<Echo>::name);
  });
  m.def("openEchoClient", [](const std::string& address) {
    auto kel = kelFor(address);
    return EchoClientHandle{std::unique_ptr<EchoClient>(kel->createClientEntity<EchoClient>(
        Traits<EchoClient>::libraryName, Traits<EchoClient>::name, address, {}, kel->getDefaultProperties()))};
  });

  using StringPromise = Promise<std::string>;
  py::class_<StringPromise>(m, "StringPromise")
      .def(py::init<>())
      .def("future", &StringPromise::future)
      .def("setValue", [](StringPromise& p, const std::string& value) { p.promise.set_value(value); })
      .def("setKelException", &StringPromise::fail<vek::kel::KelException>)
      .def("setTimeoutException", &StringPromise::fail<vek::kel::TimeoutException>)
      .def("setRuntimeError", &StringPromise::fail<std::runtime_error>);
  using VoidPromise = Promise<void>;
  py::class_<VoidPromise>(m, "VoidPromise")
      .def(py::init<>())
      .def("future", &VoidPromise::future)
      .def("setValue", [](VoidPromise& p) { p.promise.set_value(); })
      .def("setKelException", &VoidPromise::fail<vek::kel::KelException>);
  // boost::launch::deferred runs the lambda only when the future is waited on or read. Such a
  // future is not ready at first, yet it completes without another thread.
  m.def("deferredString", [](const std::string& value) {
    return std::make_unique<FutureDelegate<std::string, std::string>>(
        boost::async(boost::launch::deferred, [value] { return value; }));
  });
  // A default-constructed boost::future has no shared state (valid() is false), so FutureDelegate
  // receives a future with nothing to wait for.
  m.def("emptyFutureString",
        [] { return std::make_unique<FutureDelegate<std::string, std::string>>(boost::future<std::string>()); });

  m.def("throwKelException", [](const std::string& text) { throw vek::kel::KelException(text); });
  m.def("throwTimeoutException", [](const std::string& text) { throw vek::kel::TimeoutException(text); });
  // Once ModVarnu is imported, its translator raises this as ModVarnu.Varnu.ExceptionErr. For
  // example, throwExceptionErr("x", 3) leaves getDesc() returning "x" and getCode() returning 3 on
  // the class.
  m.def("throwExceptionErr",
        [](const std::string& desc, int32_t code) { throw varnu::ExceptionErr(desc, code); });

  // Identity of the calling thread's Python thread state (unique per state).
  m.def("threadStateId", [] { return PyThreadState_GetID(PyThreadState_Get()); });
  // Number of Python thread states of the interpreter.
  m.def("threadStateCount", [] {
    // The main interpreter's thread-state list is walked while the bound call holds the GIL.
    size_t count = 0;
    for (PyThreadState* s = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); s != nullptr;
         s = PyThreadState_Next(s)) {
      ++count;
    }
    return count;
  });
}
