/*
 * Builds the Python classes for one data structure T: bind takes Derived::pyName and registers the
 * entity class, then seven companion classes named by suffixing it. The entity class receives the
 * member accessors that Derived::bindMembers adds through a Members object, then the cloning,
 * data-access, factory and subscribe functions. Member functions are bound through onSelf or
 * lambdas taking a reference, and notNone marks each object argument that must not be None. Calls
 * that can block the middleware go through withoutGil. Subscriptions made with a Python callback
 * come back wrapped by OwnedSubscription, so the collector can see the callable they keep.
 */
#pragma once
// The structure-binding family: for one data structure T, the Python class of
// the entity and its seven publish/subscribe companion classes.
//
// A structure binding derives from StructureBinding<Derived, T> and supplies
// only its Python name and its members:
//
//   class LgsPositionsBinding : public kelbind::StructureBinding<LgsPositionsBinding, zarvo::LgsPositions> {
//    public:
//     static constexpr const char* pyName = "LgsPositions";
//     static void bindMembers(Members& members) {
//       members.enumeration("preset_with_lpc", &zarvo::LgsPositions::getPreset_with_lpc,
//                           &zarvo::LgsPositions::setPreset_with_lpc);
//     }
//   };
//   ...
//   LgsPositionsBinding::bind(submodule);
//
// Conversions, ownership and lock rules are the same for every structure:
// None never reaches a native operation that takes an object, blocking
// middleware calls run with the interpreter lock released, everything else
// keeps it.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>
#include "vek/kel/bindings/GilRelease.hpp"
#include <pybind11/stl.h>

#include <cctype>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelbind/callback.hpp"
#include "kelbind/conversions.hpp"
#include "kelbind/delivery.hpp"
#include "kelbind/factory.hpp"
#include "kelbind/loan.hpp"
#include "kelbind/references.hpp"
#include "network/uri.hpp"
#include "vek/kel/DroFactory.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/ps/DataEntity.hpp"
#include "vek/kel/ps/DataEvent.hpp"
#include "vek/kel/ps/InstanceState.hpp"
#include "vek/kel/ps/Publisher.hpp"
#include "vek/kel/ps/Subscriber.hpp"
#include "vek/kel/ps/Subscription.hpp"
#include "vek/kel/ps/qos.hpp"
#include "vek/kel/rr/da/DataAccess.hpp"
#include "vek/kel/shared_vector.hpp"

namespace kelbind __attribute__((visibility("hidden"))) {

// Declared dimensions of an array member.
template <std::size_t... Dims>
struct Shape {};

// Unnamed positional argument that refuses None before any native call.
inline pybind11::arg notNone() { return pybind11::arg().none(false); }
// Unnamed positional argument converted by its own caster alone.
inline pybind11::arg positional() { return pybind11::arg(); }

namespace detail {

// Runs one native call with the interpreter lock released; the lock is back
// before the result is converted or an exception goes on.
template <class F>
decltype(auto) withoutGil(F&& call) {
  // The release object lives until the function returns, so only the call itself runs unlocked;
  // decltype(auto) hands back the call's own return type, a reference staying a reference.
  vek::kel::bindings::gil_release release;
  return std::forward<F>(call)();
}

// Accessor names of one member: get<M>, set<M>, swap<M>, get<M>Shape.
struct MemberNames {
  // upper is the declared name with only its first character raised; the cast to unsigned char
  // keeps toupper defined for negative chars. For "preset_with_lpc" the names become
  // getPreset_with_lpc, setPreset_with_lpc and getPreset_with_lpcShape; an empty name leaves "get"
  // and "set".
  explicit MemberNames(const char* member) : declared(member), upper(member) {
    if (!upper.empty()) upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  }
  std::string get() const { return "get" + upper; }
  std::string set() const { return "set" + upper; }
  std::string swap() const { return "swap" + upper; }
  std::string shape() const { return "get" + upper + "Shape"; }
  // Docstrings use the name as declared, so "Return preset_with_lpc", not the capitalised form.
  std::string getDoc() const { return "Return " + declared; }
  std::string setDoc() const { return "Set " + declared; }
  std::string swapDoc() const { return "Swap " + declared; }

  std::string declared;
  std::string upper;
};

// The data-access client that holder.ref() returns, with that result kept
// alive for as long as this object lives.
struct DataAccessClient {
  // Holds the object ref() returned, which owns the instance client points into; client is valid
  // only while this struct lives.
  pybind11::object ref;
  vek::kel::rr::da::DataAccessSync* client;
};

// Calls holder.ref() on every use rather than keeping the client, so each caller must keep the
// returned struct alive across its call. A None result becomes a TypeError, and an object that
// does not load as DataAccessSync (conversion allowed) becomes a cast error naming its Python
// type.
inline DataAccessClient dataAccessOf(pybind11::handle holder) {
  pybind11::object ref = holder.attr("ref")();
  if (ref.is_none()) {
    throw pybind11::type_error("ref() of the data-access object returned None, not a data-access client");
  }
  pybind11::detail::make_caster<vek::kel::rr::da::DataAccessSync> caster;
  if (!caster.load(ref, true)) {
    throw pybind11::cast_error("Unable to cast Python instance of type " + pybind11::str(ref.get_type()).cast<std::string>() +
                               " to C++ type 'vek::kel::rr::da::DataAccessSync'");
  }
  auto& client = pybind11::detail::cast_op<vek::kel::rr::da::DataAccessSync&>(caster);
  return {std::move(ref), &client};
}

// The dimensions as a Python tuple of ints: Shape<3, 4> gives (3, 4), and an empty Shape gives ().
template <std::size_t... Dims>
pybind11::tuple shapeTuple() {
  return pybind11::make_tuple(Dims...);
}

// A member function bound as a function of a reference to Self: None as the
// receiver then fails the reference cast (a TypeError) instead of reaching the
// call as a null pointer.
template <class Self, class R, class C, class... A>
auto onSelf(R (C::*f)(A...)) {
  // Parameters are taken by value in the lambda; std::forward then moves each one into the member
  // call.
  return [f](Self& self, A... args) -> R { return (self.*f)(std::forward<A>(args)...); };
}

}  // namespace detail

// Registers the accessors of the members of T, in the order they are called.
template <class T>
class Members {
 public:
  using Class = pybind11::class_<T, std::shared_ptr<T>>;

  // Keeps a reference to the class being built, so a Members must not outlive it; bindEntity uses
  // it only while its class object is in scope.
  explicit Members(Class& cls) : cls_(cls) {}

  // 32-bit signed or 16-bit unsigned integer, boolean or double: the binding
  // layer's own conversion of V.
  template <class V>
  Members& scalar(const char* member, V (T::*get)(), void (T::*set)(V)) {
    const detail::MemberNames names(member);
    // The getter takes no arguments besides self, so a None receiver fails in the reference cast
    // of onSelf.
    cls_.def(names.get().c_str(), detail::onSelf<T>(get), names.getDoc().c_str());
    cls_.def(names.set().c_str(), detail::onSelf<T>(set), names.setDoc().c_str());
    return *this;
  }

  // Enumeration: only objects of its own Python class.
  template <class E>
  Members& enumeration(const char* member, E (T::*get)(), void (T::*set)(E)) {
    const detail::MemberNames names(member);
    cls_.def(names.get().c_str(), detail::onSelf<T>(get), names.getDoc().c_str());
    // notNone makes pybind11 refuse None during overload matching, before the enumeration's caster
    // is tried.
    cls_.def(names.set().c_str(), detail::onSelf<T>(set), names.setDoc().c_str(), notNone());
    return *this;
  }

  // Structure held by shared pointer: shared in both directions, never copied.
  template <class S>
  Members& structure(const char* member, std::shared_ptr<S> (T::*get)(), void (T::*set)(const std::shared_ptr<S>&)) {
    const detail::MemberNames names(member);
    cls_.def(names.get().c_str(), detail::onSelf<T>(get), names.getDoc().c_str());
    // Without notNone the shared-pointer caster would take None as a null pointer and hand it to
    // the setter.
    cls_.def(names.set().c_str(), detail::onSelf<T>(set), names.setDoc().c_str(), notNone());
    return *this;
  }

  // Array of structures: a list out, any sequence (not str or bytes) in.
  template <class S, std::size_t... Dims>
  Members& structureArray(const char* member, std::vector<std::shared_ptr<S>> (T::*get)(),
                          void (T::*set)(const std::vector<std::shared_ptr<S>>&), Shape<Dims...>) {
    const detail::MemberNames names(member);
    // The getter's vector of shared pointers is wrapped in SharedList for conversion; the elements
    // are the same objects, so changing one from Python changes the structure's member.
    cls_.def(
        names.get().c_str(), [get](T& self) { return SharedList<S>{(self.*get)()}; }, names.getDoc().c_str());
    cls_.def(
        names.set().c_str(), [set](T& self, const SharedSequence<S>& items) { (self.*set)(items.value); },
        names.setDoc().c_str());
    // Static, so the shape can be read from the class without an instance; the Shape argument
    // carries only the dimensions and is otherwise unused.
    cls_.def_static(names.shape().c_str(), &detail::shapeTuple<Dims...>, "Return dimensions of the array");
    return *this;
  }

  // Array of a basic type: the shared vector class registered for E.
  template <class E, std::size_t... Dims>
  Members& basicArray(const char* member, vek::kel::shared_vector<const E> (T::*get)(),
                      void (T::*set)(const vek::kel::shared_vector<const E>&),
                      void (T::*swap)(vek::kel::shared_vector<const E>&), Shape<Dims...>) {
    const detail::MemberNames names(member);
    cls_.def(names.get().c_str(), detail::onSelf<T>(get), names.getDoc().c_str());
    cls_.def(names.set().c_str(), detail::onSelf<T>(set), names.setDoc().c_str(), notNone());
    // The argument is the Python-held shared vector by reference, so after the call that very
    // Python object holds the member's previous contents.
    cls_.def(names.swap().c_str(), detail::onSelf<T>(swap), names.swapDoc().c_str(), notNone());
    cls_.def_static(names.shape().c_str(), &detail::shapeTuple<Dims...>, "Return dimensions of the array");
    return *this;
  }

 private:
  // A reference to the class, not a copy: every def above adds to the caller's pybind11 class.
  Class& cls_;
};

// Derived supplies only the static pyName and bindMembers(Members&); everything else is shared by
// every structure.
template <class Derived, class T>
class StructureBinding {
 public:
  using Entity = T;
  using Members = kelbind::Members<T>;
  using EntityClass = pybind11::class_<T, std::shared_ptr<T>>;
  using InstancePublisher = vek::kel::ps::InstancePublisher<T>;
  using Publisher = vek::kel::ps::Publisher<T>;
  using DataEvent = vek::kel::ps::DataEvent<T>;
  using DataEventFilter = vek::kel::ps::DataEventFilter<T>;
  using LoanedDataEntity = vek::kel::ps::LoanedDataEntity<T>;
  using Subscriber = vek::kel::ps::Subscriber<T>;
  using MrvSubscriber = vek::kel::ps::MrvSubscriber<T>;

  // Registers the eight classes in `scope`, each complete before the next.
  static void bind(pybind11::module_ scope) {
    // The order matters for the publisher: its class names the instance publisher as base, and
    // pybind11 needs a base registered before the derived class.
    const std::string name = Derived::pyName;
    bindEntity(scope, name);
    bindInstancePublisher(scope, name);
    bindPublisher(scope, name);
    bindDataEvent(scope, name);
    bindDataEventFilter(scope, name);
    bindLoanedDataEntity(scope, name);
    bindSubscriber(scope, name);
    bindMrvSubscriber(scope, name);
  }

 private:
  using QoSList = vek::kel::ps::qos::QoSList;
  using Factory = vek::kel::DroFactory;
  using EventCallback = Callback<void(Subscriber*, DataEvent*)>;
  using NotifierCallback = Callback<void(Subscriber*)>;

  // Entity class and its static entry points; the member accessors come first, from Derived.
  static void bindEntity(pybind11::module_& scope, const std::string& name) {
    namespace py = pybind11;
    EntityClass cls(scope, name.c_str());
    Members members(cls);
    Derived::bindMembers(members);

    // The clone is put into a std::shared_ptr<T>, the holder the entity class is bound with.
    cls.def(
        "clone", [](const T& self) { return std::shared_ptr<T>(self.clone()); }, "Create clone of this instance");
    cls.def(
        "cloneKey", [](const T& self) { return std::shared_ptr<T>(self.cloneKey()); },
        "Create clone of this instance, only key fields are copied");
    // With notNone a None argument fails as a non-matching call rather than reaching the reference
    // cast.
    cls.def(
        "keyEquals", [](const T& self, const T& other) { return self.keyEquals(other); },
        "Test equality of key with another instance and return boolean result", notNone());
    cls.def(
        "hasKey", [](const T& self) { return self.hasKey(); }, "Check whether entity has a key");
    cls.def(
        "_internalReadDa",
        [](T& self, const py::object& holder, vek::kel::rr::da::SampleInfo& info) {
          // The client is fetched per call and its owner kept alive until the read returns; info
          // must not be None, while holder is any object whose ref() must yield a client.
          const detail::DataAccessClient access = detail::dataAccessOf(holder);
          access.client->readEntity(self, info);
        },
        "read instance value trough DataAccess client", positional(), notNone());
    cls.def(
        "_internalWriteDa",
        [](T& self, const py::object& holder) {
          const detail::DataAccessClient access = detail::dataAccessOf(holder);
          access.client->writeEntity(self);
        },
        "write instance value trough DataAccess client");

    // Only the subscriber factory wraps its result in a shared_ptr, matching its class's shared
    // holder; the publisher and MRV subscriber classes are bound with unique_ptr holders and get
    // the factory result unchanged.
    bindEndpointStatic(cls, "staticGetSubscriber", "Factory method, returning new instance of the Subscriber",
                       [](Factory& factory, const std::string& endpoint, const QoSList& qos, const Properties& props) {
                         return std::shared_ptr<Subscriber>(getSubscriber<T>(factory, endpoint, qos, props));
                       });
    bindEndpointStatic(cls, "staticGetPublisher", "Factory method, returning new instance of the Publisher",
                       [](Factory& factory, const std::string& endpoint, const QoSList& qos, const Properties& props) {
                         return getPublisher<T>(factory, endpoint, qos, props);
                       });
    bindEndpointStatic(cls, "staticGetMrvSubscriber", "Factory method, returning new instance of the MrvSubscriber",
                       [](Factory& factory, const std::string& endpoint, const QoSList& qos, const Properties& props) {
                         return getMrvSubscriber<T>(factory, endpoint, qos, props);
                       });
    // Returned as a unique_ptr, the holder its class is registered with; no argument, so nothing
    // can be None.
    cls.def_static(
        "staticGetDataEventFilter", []() { return std::make_unique<DataEventFilter>(); },
        "Factory method, returning new instance of DataEventFilter");
    cls.def_static(
        "staticCreateDataEntity",
        [](vek::kel::Kel& kel) {
          // createDataEntityByName is given the package and registry names for T; the entity it
          // creates is put into a shared pointer for Python.
          return std::shared_ptr<T>(kel.template createDataEntityByName<T>(packageName<T>(), registryName<T>()));
        },
        "Create new instance of the DataEntity", notNone());
    cls.def_static(
        "staticCreateDataEntityDa",
        [](const py::object& holder) {
          // The holder's result stays alive through createEntity; the client is used through its
          // DataAccess interface.
          const detail::DataAccessClient access = detail::dataAccessOf(holder);
          vek::kel::rr::da::DataAccess& client = *access.client;
          return std::shared_ptr<T>(client.template createEntity<T>(packageName<T>(), registryName<T>()));
        },
        py::return_value_policy::take_ownership, "Create new instance of the DataEntity trough DataAccess client");
    cls.def_static(
        "staticMakeVector", []() { return std::vector<std::shared_ptr<T>>(); },
        "Return new empty vector container for DataEntity");
    cls.def_static(
        "staticSubscribe",
        [](const std::shared_ptr<Subscriber>& subscriber, const DataEventFilter& filter, EventCallback callback) {
          // The Python callback is adapted with the subscriber and the polled delivery mode; wrap
          // then attaches the callback's share, so a null subscription becomes None and a callback
          // without a share gets the middleware's subscription back unwrapped.
          return OwnedSubscription::wrap(
              subscriber->subscribe(filter, typename Subscriber::EventCallback(
                                                EventAdapter<T>(callback, subscriber, Delivery::Polled))),
              callback);
        },
        "Subscribe to events to be polled", notNone(), notNone(), notNone());
    cls.def_static(
        "staticSubscribeAsync",
        [](const std::shared_ptr<Subscriber>& subscriber, const DataEventFilter& filter, EventCallback callback) {
          // Same as staticSubscribe, but deliveries are marked asynchronous through the adapter's
          // Delivery::Async.
          return OwnedSubscription::wrap(
              subscriber->subscribeAsync(filter, typename Subscriber::EventCallback(
                                                     EventAdapter<T>(callback, subscriber, Delivery::Async))),
              callback);
        },
        "Subscribe to events asynchronously", notNone(), notNone(), notNone());
    cls.def_static(
        "staticSubscribeAsyncNotifier",
        [](const std::shared_ptr<Subscriber>& subscriber, const DataEventFilter& filter, NotifierCallback callback) {
          // A notifier callback gets only the subscriber, not the event, so NotifierAdapter takes
          // no delivery mode.
          return OwnedSubscription::wrap(
              subscriber->subscribeAsyncNotifier(
                  filter, typename Subscriber::NotifierCallback(NotifierAdapter<T>(callback, subscriber))),
              callback);
        },
        "Subscribe to new data events asynchronously", notNone(), notNone(), notNone());
  }

  // The two overloads of an endpoint factory: URI object first, then str.
  template <class Make>
  static void bindEndpointStatic(EntityClass& cls, const char* name, const char* doc, Make make) {
    // pybind11 tries overloads in the order they are defined, so a network::uri argument takes the
    // first and anything else is tried as Text; both pass the URI as a string and props.value on
    // to make.
    cls.def_static(
        name,
        [make](Factory& factory, const network::uri& address, const QoSList& qos, const PropertyMap& props) {
          return make(factory, address.string(), qos, props.value);
        },
        doc, notNone(), notNone(), notNone(), notNone());
    cls.def_static(
        name,
        [make](Factory& factory, const Text& address, const QoSList& qos, const PropertyMap& props) {
          return make(factory, address.value, qos, props.value);
        },
        doc, notNone(), notNone(), notNone(), notNone());
  }

  static void bindInstancePublisher(pybind11::module_& scope, const std::string& name) {
    pybind11::class_<InstancePublisher, std::unique_ptr<InstancePublisher>> cls(scope,
                                                                                (name + "InstancePublisher").c_str());
    // Kept under the interpreter lock: only close, publish, publishWithTimestamp and getKel
    // release it.
    cls.def(
        "createDataEntity", [](InstancePublisher& self) { return self.createDataEntity(); },
        ("Create new " + name + " instance").c_str());
    cls.def(
        "close", [](InstancePublisher& self) { detail::withoutGil([&] { self.close(); }); },
        "Close this instance of the publisher");
    cls.def(
        "publish",
        [](InstancePublisher& self, const T& entity, const Timeout& timeout) {
          // entity and timeout are converted before the lock is released, so the unlocked call
          // reads only native values.
          detail::withoutGil([&] { self.publish(entity, timeout.value); });
        },
        "Publish data instance or raise TimeoutException on timeout", notNone(), notNone());
    cls.def(
        "publishWithTimestamp",
        [](InstancePublisher& self, double timestamp, const T& entity, const Timeout& timeout) {
          detail::withoutGil([&] { self.publishWithTimestamp(timestamp, entity, timeout.value); });
        },
        "Publish data instance with user supplied timestamp or raise TimeoutException on timeout", notNone(),
        notNone(), notNone());
    cls.def(
        "getKel", [](InstancePublisher& self) { return detail::withoutGil([&] { return self.getKel(); }); },
        "Return reference to the corresponding KEL instance");
  }

  static void bindPublisher(pybind11::module_& scope, const std::string& name) {
    // The instance publisher is a virtual base: its methods reach it through
    // the registered upcast, never by reinterpreting the pointer.
    pybind11::class_<Publisher, InstancePublisher, std::unique_ptr<Publisher>> cls(
        scope, (name + "Publisher").c_str(), pybind11::multiple_inheritance());
    // The entity must not be None; the returned instance publisher goes back with its class's
    // unique_ptr holder.
    cls.def(
        "createInstancePublisher", [](Publisher& self, T& entity) { return self.createInstancePublisher(entity); },
        ("Create new instance of the Instance Publisher for " + name).c_str(), notNone());
  }

  static void bindDataEvent(pybind11::module_& scope, const std::string& name) {
    pybind11::class_<DataEvent, std::shared_ptr<DataEvent>> cls(scope, (name + "DataEvent").c_str());
    // Methods and read-only properties share the same callables, so getData() and .data always
    // agree; getData is wrapped in a std::shared_ptr<T>.
    const auto data = [](DataEvent& self) { return std::shared_ptr<T>(self.getData()); };
    const auto valid = detail::onSelf<DataEvent>(&DataEvent::hasValidData);
    const auto state = detail::onSelf<DataEvent>(&DataEvent::getInstanceState);
    const auto event = detail::onSelf<DataEvent>(&DataEvent::getInstanceEvent);
    const auto timestamp = detail::onSelf<DataEvent>(&DataEvent::getSourceTimestamp);
    cls.def("hasValidData", valid, "Return indication whether event instance holds valid data");
    cls.def("getInstanceState", state, "Return instance state");
    cls.def("getInstanceEvent", event, "Return instance event");
    cls.def("getData", data, "Return data instance");
    cls.def("getSourceTimestamp", timestamp, "Return sample timestamp");
    cls.def_property_readonly("data", data, "Data property");
    cls.def_property_readonly("event", event, "Event property");
    cls.def_property_readonly("state", state, "State property");
    cls.def_property_readonly("sourceTimestamp", timestamp, "SourceTimestamp property");
  }

  static void bindDataEventFilter(pybind11::module_& scope, const std::string& name) {
    namespace py = pybind11;
    using vek::kel::ps::InstanceEvent;
    using vek::kel::ps::InstanceState;
    py::class_<DataEventFilter, std::unique_ptr<DataEventFilter>> cls(scope, (name + "DataEventFilter").c_str());
    // Each setter changes this filter, then hands back a copy of it.
    const auto setInstance = [](DataEventFilter& self, std::shared_ptr<T> instance) {
      self.instance = std::move(instance);
      return std::make_unique<DataEventFilter>(self);
    };
    const auto setState = [](DataEventFilter& self, InstanceState state) {
      self.state = state;
      return std::make_unique<DataEventFilter>(self);
    };
    // The converted set is moved out of its EnumSet wrapper into the filter.
    const auto setEvents = [](DataEventFilter& self, EnumSet<InstanceEvent> events) {
      self.events = std::move(events.value);
      return std::make_unique<DataEventFilter>(self);
    };
    const auto getInstance = [](const DataEventFilter& self) { return self.instance; };
    const auto getState = [](const DataEventFilter& self) { return self.state; };
    const auto getEvents = [](const DataEventFilter& self) { return self.events; };

    cls.def("setInstance", setInstance, "Set filter instance");
    cls.def("setInstanceState", setState, "Set filter instance state", notNone());
    cls.def("setInstanceEvents", setEvents, "Set filter instance events");
    cls.def("getInstance", getInstance, "Return filter instance");
    cls.def("getInstanceState", getState, "Return filter instance state");
    cls.def("getInstanceEvents", getEvents, "Return Filter instance events");
    cls.def_property("instance", getInstance, setInstance, "Topic instance property");
    // Built by hand so notNone can be attached; is_setter makes the assignment drop the copy
    // setState returns, and assigning None raises TypeError.
    cls.def_property("state", getState, py::cpp_function(setState, py::is_method(cls), py::is_setter(), notNone()),
                     "Instance state property");
    cls.def_property("events", getEvents, setEvents, "Instance events property");
  }

  static void bindLoanedDataEntity(pybind11::module_& scope, const std::string& name) {
    pybind11::class_<LoanedDataEntity, std::shared_ptr<LoanedDataEntity>> cls(scope,
                                                                              (name + "LoanedDataEntity").c_str());
    cls.def(
        "getData",
        [](const std::shared_ptr<LoanedDataEntity>& self) {
          // The holder caster takes None as an empty loan: refuse it as a non-matching receiver.
          if (!self) throw pybind11::reference_cast_error();
          // The loan is passed on as the shared pointer, so the view receives ownership of it.
          return loanView<T>(self);
        },
        "Return loaned data entity");
    cls.def("close", detail::onSelf<LoanedDataEntity>(&LoanedDataEntity::close), "Close and shutdown this instance");
  }

  static void bindSubscriber(pybind11::module_& scope, const std::string& name) {
    pybind11::class_<Subscriber, std::shared_ptr<Subscriber>> cls(scope, (name + "Subscriber").c_str());
    // No docstring, unlike the other methods here.
    cls.def("close", detail::onSelf<Subscriber>(&Subscriber::close));
    cls.def(
        "createDataEntity", [](Subscriber& self) { return self.createDataEntity(); }, "Create new data entity");
    cls.def(
        "read",
        [](Subscriber& self, std::size_t count) { return detail::withoutGil([&] { return self.read(count); }); },
        "read up to given number of samples, 0 = read all");
    cls.def(
        "readInstance",
        [](Subscriber& self, const T& instance) {
          return detail::withoutGil([&] { return self.readInstance(instance); });
        },
        "read instance", notNone());
    cls.def(
        "readInstanceValue",
        [](Subscriber& self, const T& instance, T& value) {
          return detail::withoutGil([&] { return self.readInstanceValue(instance, value); });
        },
        "read instance value", notNone(), notNone());
    cls.def(
        "loanedRead", [](Subscriber& self) { return detail::withoutGil([&] { return self.loanedRead(); }); },
        "loaned read");
    cls.def(
        "loanedReadInstance",
        [](Subscriber& self, T& instance) {
          return detail::withoutGil([&] { return self.loanedReadInstance(instance); });
        },
        "loaned read instance", notNone());
    cls.def(
        "readDataEvents",
        [](Subscriber& self, const DataEventFilter& filter, std::size_t count, const Timeout& timeout) {
          // A private copy, so that a setter running meanwhile in another
          // Python thread cannot race with the middleware reading it.
          const DataEventFilter own(filter);
          // Filled by the middleware while the lock is released; converted to a Python list only
          // after withoutGil returns.
          std::vector<std::shared_ptr<DataEvent>> events;
          detail::withoutGil([&] { self.readDataEvents(own, events, count, timeout.value); });
          return events;
        },
        "read data events", notNone(), notNone(), notNone());
    cls.def(
        "poll",
        [](Subscriber& self, std::size_t count, const Timeout& timeout) {
          // The returned value is converted once the lock is back.
          return detail::withoutGil([&] { return self.poll(count, timeout.value); });
        },
        "synchronous poll for events", notNone(), notNone());
  }

  static void bindMrvSubscriber(pybind11::module_& scope, const std::string& name) {
    // Bound with a unique_ptr holder, matching what staticGetMrvSubscriber returns unchanged.
    pybind11::class_<MrvSubscriber, std::unique_ptr<MrvSubscriber>> cls(scope, (name + "MrvSubscriber").c_str());
    cls.def("close", detail::onSelf<MrvSubscriber>(&MrvSubscriber::close),
            "close MRV subscriber and release all resources");
    cls.def(
        "readMostRecent",
        [](MrvSubscriber& self, const Timeout& timeout) {
          // The timeout is read before the lock is released; the most recent values are converted
          // after it is back.
          return detail::withoutGil([&] { return self.readMostRecent(timeout.value); });
        },
        "read most recent values", notNone());
  }
};

}  // namespace kelbind
