#pragma once
// How implementation libraries of interface packages plug their concrete types
// into the stand-in's transports. Used only by the stand-in's own libraries
// (libkel-inproc-<package>); the interface library and the Python modules never
// include this.
//
// The middleware finds a type by its registry pair. When a pair is unknown it
// loads "libkel-inproc-<package name>.so" from its own folder once; that library
// registers its types from a static initialiser, e.g.
//
//   KEL_TRANSPORT_REGISTER(zarvo) {
//     registerDataType<zarvo::LgsPositions, LgsPositionsImpl>();
//     registerServiceInterface<zarvo::Commands>();
//     registerClientType<zarvo::CommandsSync>([](std::shared_ptr<ClientChannel> c) {
//       return new CommandsSyncImpl(std::move(c)); });
//   }
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/thread/future.hpp>

#include "vek/kel/Export.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/KelTypeTraits.hpp"
#include "vek/kel/ps/DataEntity.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/rr/RrEntity.hpp"

namespace vek::kel::transport {

// Type-erased operations on entities of one registered data type.
class KEL_API DataTypeOps {
 public:
  virtual ~DataTypeOps() = default;
  virtual const std::type_info& type() const = 0;
  virtual ps::DataEntityBase* create() const = 0;
  virtual ps::DataEntityBase* clone(const ps::DataEntityBase& entity) const = 0;
  // clone, also giving the copy as a pointer to this type's interface, so
  // that receivers of the same type reach it without a dynamic cast.
  virtual ps::DataEntityBase* clone(const ps::DataEntityBase& entity, void*& iface) const = 0;
  // Copies every member of src into dst (both of this type).
  virtual void assign(ps::DataEntityBase& dst, const ps::DataEntityBase& src) const = 0;
  virtual bool keyEquals(const ps::DataEntityBase& a, const ps::DataEntityBase& b) const = 0;
  // Whether entity implements this type's interface.
  virtual bool isInstance(const ps::DataEntityBase& entity) const = 0;
};

// Registers data type Iface (an abstract entity interface) implemented by the
// copyable concrete class Impl, under KelTypeTraits<Iface, true>. The
// transports build publishers, subscribers and most-recent-value subscribers
// of Iface generically from it. Impl is default-constructible (a new entity)
// and move-assignable; samples are copied with Iface::clone, which must copy
// deeply (a sample shares no mutable member with the entity it came from).
// The transports copy and assign entities that other threads may be using
// (callers release their own locks meanwhile), so clone, the move assignment
// and the accessors of Impl must be safe against each other.
template <class Iface, class Impl>
void registerDataType();

// The request path of one client: requests run on the server's worker threads
// with the service registered at the client's address.
class KEL_API ClientChannel {
 public:
  using Request = std::function<boost::future<std::string>(rr::RrEntity& service)>;

  virtual ~ClientChannel() = default;
  // Runs request on a worker; the returned future carries its reply, or the
  // exception it threw as it was thrown. Throws KelException itself when no
  // service is registered at the address, the channel is closed or the
  // middleware is shut down. The future fails with TimeoutException when no
  // reply came within the request timeout, and with KelException when the
  // server closes first.
  virtual boost::future<std::string> request(Request request) = 0;
  virtual std::chrono::milliseconds requestTimeout() const = 0;
  virtual std::shared_ptr<Kel> getKel() const = 0;
  // Refuses further requests and connects, and fails those still waiting
  // with KelException (a reply that comes later is dropped).
  virtual void close() = 0;
  // Closes the channel of a client that goes away: like close, but the
  // requests in flight still get their replies (a future may outlive its
  // client).
  virtual void detach() { close(); }
  virtual boost::future<void> asyncConnect() = 0;
  virtual rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) = 0;
};

// Base of a package's client types: the ClientRrEntity operations of Client
// (the client interface) carried out by its channel, which closes with it.
template <class Client>
class ChannelClient : public Client {
 public:
  explicit ChannelClient(std::shared_ptr<ClientChannel> channel) : channel_(std::move(channel)) {
    if (!channel_) throw KelException("client without a channel");
  }
  ~ChannelClient() override {
    try {
      channel_->detach();
    } catch (...) {
    }
  }
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  std::shared_ptr<Kel> getKel() const override { return channel_->getKel(); }
  void close() override { channel_->close(); }
  boost::future<void> asyncConnect() override { return channel_->asyncConnect(); }
  rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) override {
    return channel_->registerConnectionListener(listener);
  }

 protected:
  ClientChannel& channel() const { return *channel_; }

 private:
  std::shared_ptr<ClientChannel> channel_;
};

// Registers a service interface (for example zarvo::Commands) under
// KelTypeTraits<Iface, B>: servers accept services registered with that pair
// and check that the object implements Iface.
template <class Iface, bool B = true>
void registerServiceInterface();

// Registers a client interface (for example zarvo::CommandsSync) under
// KelTypeTraits<Client, true>; make builds the concrete client on a channel.
template <class Client>
void registerClientType(std::function<Client*(std::shared_ptr<ClientChannel>)> make);

}  // namespace vek::kel::transport

// Runs the body once when the implementation library is loaded.
#define KEL_TRANSPORT_REGISTER(package)                                          \
  static void kel_transport_register_##package();                               \
  namespace {                                                                    \
  struct KelTransportRegistrar_##package {                                       \
    KelTransportRegistrar_##package() { kel_transport_register_##package(); }    \
  } kel_transport_registrar_##package;                                           \
  }                                                                              \
  static void kel_transport_register_##package()

#include "vek/kel/transport/TypeSupport.inl"
