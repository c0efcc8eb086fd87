#include "commands_client.hpp"

#include "commands_list.hpp"

#include <utility>

#include <pybind11/stl.h>

#include "kelbind/callback.hpp"
#include "kelbind/conversions.hpp"
#include "kelbind/factory.hpp"
#include "kelbind/references.hpp"
#include "kelbind/structure.hpp"
#include "network/uri.hpp"
#include "vek/kel/DroFactory.hpp"
#include "vek/kel/bindings/GilRelease.hpp"
#include "vek/kel/rr/qos.hpp"
#include "zarvo/TypeTraits.hpp"

namespace py = pybind11;

namespace zarvo {
namespace {

// The object a method is called on, refused when it is None (pybind11 would
// otherwise let None through as a null reference).
template <class T>
struct Self {
  T* object;
};

}  // namespace
}  // namespace zarvo

namespace pybind11::detail {

template <class T>
struct type_caster<zarvo::Self<T>> {
  PYBIND11_TYPE_CASTER(zarvo::Self<T>, make_caster<T>::name);

  bool load(handle src, bool convert) {
    if (!src || src.is_none()) return false;
    make_caster<T> inner;
    if (!inner.load(src, convert)) return false;
    value.object = &cast_op<T&>(inner);
    return true;
  }
};

}  // namespace pybind11::detail

namespace zarvo {

using vek::kel::bindings::FutureDelegate;

// ---------------------------------------------------------------- both

template <class Client>
ClientDelegate<Client>::ClientDelegate(std::unique_ptr<Client> client) : client_(std::move(client)) {}

template <class Client>
ClientDelegate<Client>::~ClientDelegate() = default;

template <class Client>
void ClientDelegate<Client>::close() {
  client_->close();
}

template <class Client>
FutureDelegate<void, void> ClientDelegate<Client>::asyncConnect() {
  vek::kel::bindings::gil_release release;
  return FutureDelegate<void, void>(client_->asyncConnect());
}

template <class Client>
vek::kel::rr::ListenerRegistration ClientDelegate<Client>::registerConnectionListener(
    const std::function<void(bool)>& listener) {
  return client_->registerConnectionListener(listener);
}

template <class Client>
std::shared_ptr<vek::kel::Kel> ClientDelegate<Client>::getKel() const {
  return client_->getKel();
}

template class ClientDelegate<CommandsSync>;
template class ClientDelegate<CommandsAsync>;

// ---------------------------------------------------------------- synchronous

std::string CommandsSyncDelegate::serviceDescription() const { return Commands::serviceDescription(); }

#define ZARVO_SYNC_COMMAND(Name, Arg) \
  std::string CommandsSyncDelegate::Name(Arg argument) { return static_cast<Commands&>(client()).Name(argument); }
ZARVO_COMMANDS(ZARVO_SYNC_COMMAND)
#undef ZARVO_SYNC_COMMAND

// ---------------------------------------------------------------- asynchronous

std::string CommandsAsyncDelegate::serviceDescription() const { return AsyncCommands::serviceDescription(); }

#define ZARVO_ASYNC_COMMAND(Name, Arg)                                                  \
  CommandsAsyncDelegate::Reply CommandsAsyncDelegate::Name(Arg argument) {              \
    return std::make_unique<FutureDelegate<std::string, std::string>>(                  \
        static_cast<AsyncCommands&>(client()).Name(argument));                           \
  }
ZARVO_COMMANDS(ZARVO_ASYNC_COMMAND)
#undef ZARVO_ASYNC_COMMAND

// ---------------------------------------------------------------- registration

namespace {

using QoSList = vek::kel::rr::qos::QoSList;
using BaseDelegate = vek::kel::bindings::rr::ClientRrEntityBaseDelegate;
using Listener = kelbind::Callback<void(bool)>;

// A client of interface T (CommandsSync or CommandsAsync) for an address: the
// address's middleware instance, its default properties overwritten by the
// caller's, and the type's registry pair. Null when the middleware gives none.
template <class T>
std::unique_ptr<T> getClient(vek::kel::DroFactory& factory, const std::string& address, const QoSList& qos,
                             const vek::kel::Properties& properties) {
  const std::shared_ptr<vek::kel::Kel> kel = kelbind::kelFor(factory, address);
  const vek::kel::Properties merged = kelbind::mergeProperties(*kel, properties);
  return std::unique_ptr<T>(kel->template createClientEntity<T>(kelbind::packageName<T>(),
                                                                kelbind::registryName<T>(), address, qos, merged));
}

// The delegate over a new client of the address, or null. Returned as the
// delegate's own class: pybind11 would reinterpret a holder of the virtual
// base as one of the most-derived class, with the base's address in it.
template <class Delegate, class Client>
std::unique_ptr<Delegate> newDelegate(vek::kel::DroFactory& factory, const std::string& address, const QoSList& qos,
                                      const vek::kel::Properties& properties) {
  std::unique_ptr<Client> client = getClient<Client>(factory, address, qos, properties);
  if (!client) return nullptr;
  return std::make_unique<Delegate>(std::move(client));
}

template <class Delegate, class Client>
void bindStaticGetClient(py::module_& scope) {
  const char* doc = "Return new instance of Client Rr Entity delegate";
  scope.def(
      "staticGetClient",
      [](vek::kel::DroFactory& factory, const network::uri& address, const QoSList& qos,
         const kelbind::PropertyMap& properties) {
        vek::kel::bindings::gil_release release;
        return newDelegate<Delegate, Client>(factory, address.string(), qos, properties.value);
      },
      doc, kelbind::notNone(), kelbind::notNone(), kelbind::notNone(), kelbind::notNone());
  scope.def(
      "staticGetClient",
      [](vek::kel::DroFactory& factory, const kelbind::Text& address, const QoSList& qos,
         const kelbind::PropertyMap& properties) {
        return newDelegate<Delegate, Client>(factory, address.value, qos, properties.value);
      },
      doc, kelbind::notNone(), kelbind::notNone(), kelbind::notNone(), kelbind::notNone(),
      py::call_guard<vek::kel::bindings::gil_release>());
}

// The methods shared by both client classes, in registration order; the
// commands follow. notNone() on an argument also gives the object itself an
// argument record that refuses None; methods without arguments take the
// object as Self for the same effect.
template <class Delegate>
void bindConnectionMethods(py::class_<Delegate, BaseDelegate, std::unique_ptr<Delegate>>& cls) {
  cls.def(
      "asyncConnect", [](Self<Delegate> self) { return self.object->asyncConnect(); }, "Explicit connect request");
  cls.def(
      "close", [](Self<Delegate> self) { self.object->close(); }, "Close this instance and release all resources");
  cls.def(
      "registerConnectionListener",
      [](Delegate& self, const Listener& listener) {
        // The registration owns the listener's callable (seen by the collector).
        return kelbind::ListenerReferences::wrap(self.registerConnectionListener(listener.function()), listener);
      },
      "Register connection listener", kelbind::notNone());
  cls.def(
      "getKel", [](Self<Delegate> self) { return self.object->getKel(); },
      "Return reference to the Kel owning this entity");
  cls.def(
      "serviceDescription", [](Self<Delegate> self) { return self.object->serviceDescription(); },
      "Return description of this service in XML format");
}

template <class Delegate, class Client>
py::class_<Delegate, BaseDelegate, std::unique_ptr<Delegate>> bindClient(py::module_& scope, const char* name) {
  bindStaticGetClient<Delegate, Client>(scope);
  // The base is virtual: method calls must go through the registered upcast.
  py::class_<Delegate, BaseDelegate, std::unique_ptr<Delegate>> cls(scope, name, py::multiple_inheritance());
  bindConnectionMethods(cls);
  return cls;
}

}  // namespace

void bindCommandClients(py::module_& commands) {
  // Commands release the lock once their argument is converted and take it
  // back before the reply is converted.
  const auto released = py::call_guard<vek::kel::bindings::gil_release>();
#define ZARVO_BIND_COMMAND(Name, Arg) cls.def(#Name, &Delegate::Name, #Name, kelbind::notNone(), released);

  {
    py::module_ scope = commands.def_submodule("CommandsSync", "Submodule for commandsSync");
    using Delegate = CommandsSyncDelegate;
    auto cls = bindClient<Delegate, CommandsSync>(scope, "CommandsSync");
    ZARVO_COMMANDS(ZARVO_BIND_COMMAND)
  }
  {
    py::module_ scope = commands.def_submodule("CommandsAsync", "Submodule for commandsAsync");
    using Delegate = CommandsAsyncDelegate;
    auto cls = bindClient<Delegate, CommandsAsync>(scope, "CommandsAsync");
    ZARVO_COMMANDS(ZARVO_BIND_COMMAND)
  }
#undef ZARVO_BIND_COMMAND
}

}  // namespace zarvo
