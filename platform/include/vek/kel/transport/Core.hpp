#pragma once
// Type-erased transport cores behind the typed endpoint templates of
// TypeSupport.inl. Internal to the stand-in: only implementation libraries of
// interface packages (through TypeSupport.hpp) and libkel itself include it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/exception_ptr.hpp>

#include "vek/kel/Export.hpp"
#include "vek/kel/ps/DataEntity.hpp"
#include "vek/kel/ps/InstanceState.hpp"
#include "vek/kel/ps/Subscription.hpp"

namespace vek::kel {
class Kel;
namespace rr {
class RrEntity;
}
}  // namespace vek::kel

namespace vek::kel::transport {

class DataTypeOps;
class ClientChannel;

// The exception in flight as a boost::exception_ptr that rethrows the very
// object, with its dynamic type. (boost::current_exception slices the standard
// exception types it knows, e.g. every std::runtime_error, to their base.)
// Call only inside a catch block.
KEL_API boost::exception_ptr currentException();

// Now, as seconds since the epoch.
KEL_API double nowSeconds();

namespace detail {

using Sample = std::shared_ptr<ps::DataEntityBase>;

// One sample as a subscriber sees it.
struct EventRecord {
  Sample data;  // empty for notifier deliveries
  double sourceTimestamp = 0.0;
  ps::InstanceState state = ps::InstanceState::ALIVE;
  ps::InstanceEvent event = ps::InstanceEvent::DATA_AVAILABLE;
  // The ops that made data, and data as a pointer to their type's interface.
  const DataTypeOps* ops = nullptr;
  void* iface = nullptr;
};

// The fields of a ps::DataEventFilter, without its type.
struct FilterSpec {
  Sample instance;
  ps::InstanceState state = ps::InstanceState::ANY;
  std::set<ps::InstanceEvent> events;
};

enum class DeliveryMode { Polled, Async };
using Delivery = std::function<void(const EventRecord&)>;

class KEL_API PublisherCore {
 public:
  virtual ~PublisherCore() = default;
  virtual const DataTypeOps& ops() const = 0;
  virtual std::shared_ptr<Kel> kel() const = 0;
  // Hands every subscriber of the topic its own clone of sample.
  virtual void publish(const ps::DataEntityBase& sample, double sourceTimestamp,
                       std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
  // Another handle on the same topic, closed independently.
  virtual std::shared_ptr<PublisherCore> duplicate() const = 0;
};

class KEL_API SubscriberCore {
 public:
  virtual ~SubscriberCore() = default;
  virtual const DataTypeOps& ops() const = 0;
  virtual void close() = 0;
  virtual std::vector<Sample> read(std::size_t count) = 0;
  // Takes the oldest queued sample whose key equals instance's (any sample when
  // instance is null); null when there is none.
  virtual Sample take(const ps::DataEntityBase* instance) = 0;
  virtual bool readInstanceValue(const ps::DataEntityBase& instance, ps::DataEntityBase& value) = 0;
  virtual std::vector<EventRecord> readDataEvents(const FilterSpec& filter, std::size_t count,
                                                  std::chrono::milliseconds timeout) = 0;
  // withData false: deliveries carry no sample (notifiers).
  virtual std::unique_ptr<ps::Subscription> subscribe(const FilterSpec& filter, DeliveryMode mode, bool withData,
                                                      Delivery delivery) = 0;
  virtual std::size_t poll(std::size_t count, std::chrono::milliseconds timeout) = 0;
};

class KEL_API MrvSubscriberCore {
 public:
  virtual ~MrvSubscriberCore() = default;
  virtual void close() = 0;
  // Clones of the most recent value of each instance.
  virtual std::vector<Sample> readMostRecent(std::chrono::milliseconds timeout) = 0;
};

// What registerDataType hands the middleware: the type's operations and the
// factories of its typed endpoints over the cores (each returns the requested
// interface, e.g. ps::Publisher<T>*, as void*).
struct DataTypeEntry {
  std::shared_ptr<const DataTypeOps> ops;
  std::function<void*(std::shared_ptr<PublisherCore>)> makePublisher;
  std::function<void*(std::shared_ptr<SubscriberCore>)> makeSubscriber;
  std::function<void*(std::shared_ptr<MrvSubscriberCore>)> makeMrvSubscriber;
};

KEL_API void registerDataTypeEntry(const std::string& packageName, const std::string& registryName,
                                   DataTypeEntry entry);
KEL_API void registerServiceEntry(const std::string& packageName, const std::string& registryName,
                                  const std::type_info& type,
                                  std::function<bool(const rr::RrEntity&)> implements);
KEL_API void registerClientEntry(const std::string& packageName, const std::string& registryName,
                                 const std::type_info& type,
                                 std::function<void*(std::shared_ptr<ClientChannel>)> make);

}  // namespace detail
}  // namespace vek::kel::transport
