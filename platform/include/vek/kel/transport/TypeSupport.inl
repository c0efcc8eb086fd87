#pragma once
// Definitions of the registration templates of TypeSupport.hpp and the typed
// endpoints they instantiate for each registered data type. The typed classes
// are thin: every queue, wait and thread lives in the type-erased cores of
// libkel (Core.hpp).
#include <atomic>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vek/kel/KelException.hpp"
#include "vek/kel/ps/DataEvent.hpp"
#include "vek/kel/ps/Publisher.hpp"
#include "vek/kel/ps/Subscriber.hpp"
#include "vek/kel/transport/Core.hpp"

namespace vek::kel::transport {
namespace detail {

template <class Iface>
const Iface& asIface(const ps::DataEntityBase& entity) {
  const auto* typed = dynamic_cast<const Iface*>(&entity);
  if (typed == nullptr) throw KelException(std::string("entity is not a ") + KelTypeTraits<Iface, true>::name);
  return *typed;
}

template <class Iface, class Impl>
class DataTypeOpsImpl final : public DataTypeOps {
 public:
  const std::type_info& type() const override { return typeid(Iface); }
  ps::DataEntityBase* create() const override {
    Iface* entity = new Impl();
    return entity;
  }
  ps::DataEntityBase* clone(const ps::DataEntityBase& entity) const override {
    void* iface = nullptr;
    return clone(entity, iface);
  }
  ps::DataEntityBase* clone(const ps::DataEntityBase& entity, void*& iface) const override {
    Iface* copy = asIface<Iface>(entity).clone().release();
    iface = copy;
    return copy;
  }
  void assign(ps::DataEntityBase& dst, const ps::DataEntityBase& src) const override {
    auto* target = dynamic_cast<Impl*>(&dst);
    if (target == nullptr) throw KelException(std::string("entity is not a ") + KelTypeTraits<Iface, true>::name);
    // Assign from a fresh clone so that dst shares no mutable member with src;
    // src is only read (by clone) and dst only written (by the assignment),
    // never both under one entity's lock, so copies in opposite directions
    // cannot deadlock.
    std::unique_ptr<Iface> copy = asIface<Iface>(src).clone();
    auto* fresh = dynamic_cast<Impl*>(copy.get());
    if (fresh == nullptr) throw KelException(std::string("clone is not a ") + KelTypeTraits<Iface, true>::name);
    *target = std::move(*fresh);
  }
  bool keyEquals(const ps::DataEntityBase& a, const ps::DataEntityBase& b) const override {
    return asIface<Iface>(a).keyEquals(asIface<Iface>(b));
  }
  bool isInstance(const ps::DataEntityBase& entity) const override {
    return dynamic_cast<const Iface*>(&entity) != nullptr;
  }
};

template <class T>
std::shared_ptr<T> typedSample(const Sample& sample) {
  if (!sample) return nullptr;
  auto typed = std::dynamic_pointer_cast<T>(sample);
  if (!typed) throw KelException(std::string("sample is not a ") + KelTypeTraits<T, true>::name);
  return typed;
}

// The sample of a record for a receiver of type T with the given ops: the
// interface pointer the copy was made with when the ops are the same, the
// checked cast otherwise.
template <class T>
std::shared_ptr<T> typedSample(const EventRecord& record, const DataTypeOps& ops) {
  if (record.iface != nullptr && record.ops == &ops) return std::shared_ptr<T>(record.data, static_cast<T*>(record.iface));
  return typedSample<T>(record.data);
}

template <class T>
std::shared_ptr<T> newEntity(const DataTypeOps& ops) {
  std::unique_ptr<ps::DataEntityBase> base(ops.create());
  T* typed = dynamic_cast<T*>(base.get());
  if (typed == nullptr) throw KelException(std::string("created entity is not a ") + KelTypeTraits<T, true>::name);
  base.release();
  return std::shared_ptr<T>(typed);
}

template <class T>
FilterSpec toFilterSpec(const ps::DataEventFilter<T>& filter) {
  FilterSpec spec;
  spec.instance = filter.instance;
  spec.state = filter.state;
  spec.events = filter.events;
  return spec;
}

template <class T>
class DataEventImpl final : public ps::DataEvent<T> {
 public:
  DataEventImpl(std::shared_ptr<T> data, double sourceTimestamp, ps::InstanceState state, ps::InstanceEvent event)
      : data_(std::move(data)), sourceTimestamp_(sourceTimestamp), state_(state), event_(event) {}
  bool hasValidData() override { return data_ != nullptr; }
  const std::shared_ptr<T>& getData() override { return data_; }
  ps::InstanceState getInstanceState() override { return state_; }
  ps::InstanceEvent getInstanceEvent() override { return event_; }
  double getSourceTimestamp() override { return sourceTimestamp_; }

 private:
  std::shared_ptr<T> data_;
  double sourceTimestamp_;
  ps::InstanceState state_;
  ps::InstanceEvent event_;
};

// Keeps its sample until destruction, so that views taken from getData stay
// valid memory after close; getData gives null once closed.
template <class T>
class LoanImpl final : public ps::LoanedDataEntity<T> {
 public:
  explicit LoanImpl(std::shared_ptr<T> sample) : sample_(std::move(sample)) {}
  T* getData() override { return closed_.load() ? nullptr : sample_.get(); }
  void close() override { closed_.store(true); }

 private:
  std::shared_ptr<T> sample_;
  std::atomic<bool> closed_{false};
};

template <class T>
class InstancePublisherImpl : public virtual ps::InstancePublisher<T> {
 public:
  explicit InstancePublisherImpl(std::shared_ptr<PublisherCore> core) : core_(std::move(core)) {}
  ~InstancePublisherImpl() override { core_->close(); }

  std::shared_ptr<T> createDataEntity() override { return newEntity<T>(core_->ops()); }
  std::shared_ptr<Kel> getKel() override { return core_->kel(); }
  void publish(const T& entity, const std::chrono::milliseconds& timeout) override {
    core_->publish(entity, nowSeconds(), timeout);
  }
  void publishWithTimestamp(double timestamp, const T& entity, const std::chrono::milliseconds& timeout) override {
    core_->publish(entity, timestamp, timeout);
  }
  void close() override { core_->close(); }

 protected:
  std::shared_ptr<PublisherCore> core_;
};

template <class T>
class PublisherImpl final : public ps::Publisher<T>, public InstancePublisherImpl<T> {
 public:
  explicit PublisherImpl(std::shared_ptr<PublisherCore> core) : InstancePublisherImpl<T>(std::move(core)) {}
  std::unique_ptr<ps::InstancePublisher<T>> createInstancePublisher(T& instance) override {
    return std::make_unique<InstancePublisherImpl<T>>(this->core_->duplicate());
  }
};

template <class T>
class SubscriberImpl final : public ps::Subscriber<T> {
 public:
  using typename ps::Subscriber<T>::EventCallback;
  using typename ps::Subscriber<T>::NotifierCallback;

  explicit SubscriberImpl(std::shared_ptr<SubscriberCore> core) : core_(std::move(core)) {}
  // Stops deliveries without waiting for one in progress on another thread;
  // such a callback must not use its subscriber reference after this.
  ~SubscriberImpl() override { core_->close(); }

  std::shared_ptr<T> createDataEntity() override { return newEntity<T>(core_->ops()); }
  void close() override { core_->close(); }

  std::vector<std::shared_ptr<T>> read(size_t count) override {
    std::vector<std::shared_ptr<T>> result;
    for (auto& sample : core_->read(count)) result.push_back(typedSample<T>(sample));
    return result;
  }
  std::shared_ptr<T> readInstance(const T& instance) override { return typedSample<T>(core_->take(&instance)); }
  bool readInstanceValue(const T& instance, T& value) override { return core_->readInstanceValue(instance, value); }
  std::shared_ptr<ps::LoanedDataEntity<T>> loanedRead() override { return loan(core_->take(nullptr)); }
  std::shared_ptr<ps::LoanedDataEntity<T>> loanedReadInstance(T& instance) override {
    return loan(core_->take(&instance));
  }
  void readDataEvents(const ps::DataEventFilter<T>& filter, std::vector<std::shared_ptr<ps::DataEvent<T>>>& events,
                      size_t count, const std::chrono::milliseconds& timeout) override {
    for (auto& record : core_->readDataEvents(toFilterSpec(filter), count, timeout)) {
      events.push_back(std::make_shared<DataEventImpl<T>>(typedSample<T>(record.data), record.sourceTimestamp,
                                                          record.state, record.event));
    }
  }
  std::unique_ptr<ps::Subscription> subscribe(const ps::DataEventFilter<T>& filter, EventCallback callback) override {
    return subscribeEvents(filter, DeliveryMode::Polled, std::move(callback));
  }
  size_t poll(size_t count, const std::chrono::milliseconds& timeout) override { return core_->poll(count, timeout); }
  std::unique_ptr<ps::Subscription> subscribeAsync(const ps::DataEventFilter<T>& filter,
                                                   EventCallback callback) override {
    return subscribeEvents(filter, DeliveryMode::Async, std::move(callback));
  }
  std::unique_ptr<ps::Subscription> subscribeAsyncNotifier(const ps::DataEventFilter<T>& filter,
                                                           NotifierCallback callback) override {
    if (!callback) throw KelException("subscribe: empty callback");
    ps::Subscriber<T>* self = this;
    return core_->subscribe(toFilterSpec(filter), DeliveryMode::Async, false,
                            [self, callback = std::move(callback)](const EventRecord&) { callback(*self); });
  }

 private:
  std::unique_ptr<ps::Subscription> subscribeEvents(const ps::DataEventFilter<T>& filter, DeliveryMode mode,
                                                    EventCallback callback) {
    if (!callback) throw KelException("subscribe: empty callback");
    ps::Subscriber<T>* self = this;
    return core_->subscribe(toFilterSpec(filter), mode, true,
                            [self, ops = &core_->ops(), callback = std::move(callback)](const EventRecord& record) {
                              DataEventImpl<T> event(typedSample<T>(record, *ops), record.sourceTimestamp,
                                                     record.state, record.event);
                              callback(*self, event);
                            });
  }

  static std::shared_ptr<ps::LoanedDataEntity<T>> loan(const Sample& sample) {
    if (!sample) return nullptr;
    return std::make_shared<LoanImpl<T>>(typedSample<T>(sample));
  }

  std::shared_ptr<SubscriberCore> core_;
};

template <class T>
class MrvSubscriberImpl final : public ps::MrvSubscriber<T> {
 public:
  explicit MrvSubscriberImpl(std::shared_ptr<MrvSubscriberCore> core) : core_(std::move(core)) {}
  ~MrvSubscriberImpl() override { core_->close(); }
  void close() override { core_->close(); }
  std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
    std::vector<std::shared_ptr<T>> result;
    for (auto& sample : core_->readMostRecent(timeout)) result.push_back(typedSample<T>(sample));
    return result;
  }

 private:
  std::shared_ptr<MrvSubscriberCore> core_;
};

}  // namespace detail

template <class Iface, class Impl>
void registerDataType() {
  static_assert(std::is_base_of_v<ps::DataEntityBase, Iface>, "Iface must be a data entity interface");
  static_assert(std::is_base_of_v<Iface, Impl>, "Impl must implement Iface");
  detail::DataTypeEntry entry;
  entry.ops = std::make_shared<detail::DataTypeOpsImpl<Iface, Impl>>();
  entry.makePublisher = [](std::shared_ptr<detail::PublisherCore> core) -> void* {
    ps::Publisher<Iface>* publisher = new detail::PublisherImpl<Iface>(std::move(core));
    return publisher;
  };
  entry.makeSubscriber = [](std::shared_ptr<detail::SubscriberCore> core) -> void* {
    ps::Subscriber<Iface>* subscriber = new detail::SubscriberImpl<Iface>(std::move(core));
    return subscriber;
  };
  entry.makeMrvSubscriber = [](std::shared_ptr<detail::MrvSubscriberCore> core) -> void* {
    ps::MrvSubscriber<Iface>* subscriber = new detail::MrvSubscriberImpl<Iface>(std::move(core));
    return subscriber;
  };
  detail::registerDataTypeEntry(KelTypeTraits<Iface, true>::libraryName, KelTypeTraits<Iface, true>::name,
                                std::move(entry));
}

template <class Iface, bool B>
void registerServiceInterface() {
  static_assert(std::is_base_of_v<rr::RrEntity, Iface>, "Iface must be a service interface");
  detail::registerServiceEntry(KelTypeTraits<Iface, B>::libraryName, KelTypeTraits<Iface, B>::name, typeid(Iface),
                               [](const rr::RrEntity& service) { return dynamic_cast<const Iface*>(&service) != nullptr; });
}

template <class Client>
void registerClientType(std::function<Client*(std::shared_ptr<ClientChannel>)> make) {
  if (!make) throw KelException("registerClientType: empty factory");
  detail::registerClientEntry(KelTypeTraits<Client, true>::libraryName, KelTypeTraits<Client, true>::name,
                              typeid(Client), [make = std::move(make)](std::shared_ptr<ClientChannel> channel) -> void* {
                                Client* client = make(std::move(channel));
                                return client;
                              });
}

}  // namespace vek::kel::transport
