#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "vek/kel/ps/DataEntity.hpp"
#include "vek/kel/ps/DataEvent.hpp"
#include "vek/kel/ps/Subscription.hpp"

namespace vek::kel::ps {

// A sample lent by the subscriber: getData points into the middleware's own
// sample, valid until close or destruction of the loan.
template <class T>
class LoanedDataEntity {
 public:
  virtual T* getData() = 0;
  virtual void close() = 0;
  virtual ~LoanedDataEntity() = default;
};

template <class T>
class Subscriber : public virtual DataEntityFactory<T> {
 public:
  using EventCallback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
  using NotifierCallback = std::function<void(Subscriber<T>&)>;

  virtual void close() = 0;
  // Takes up to count queued samples (0: all), oldest first.
  virtual std::vector<std::shared_ptr<T>> read(size_t count) = 0;
  virtual std::shared_ptr<T> readInstance(const T& instance) = 0;
  virtual bool readInstanceValue(const T& instance, T& value) = 0;
  // Null when nothing is queued.
  virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;
  virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(T& instance) = 0;
  // Waits up to timeout for the first event that passes the filter, then takes
  // up to count (0: all) that pass.
  virtual void readDataEvents(const DataEventFilter<T>& filter,
                              std::vector<std::shared_ptr<DataEvent<T>>>& events, size_t count,
                              const std::chrono::milliseconds& timeout) = 0;
  // Deliveries happen inside poll, on the polling thread.
  virtual std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                                  EventCallback callback) = 0;
  // Serves up to count (0: all) pending deliveries of polled subscriptions,
  // waiting up to timeout for the first; returns how many were delivered.
  virtual size_t poll(size_t count, const std::chrono::milliseconds& timeout) = 0;
  // Deliveries happen on a middleware thread.
  virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                       EventCallback callback) = 0;
  virtual std::unique_ptr<Subscription> subscribeAsyncNotifier(const DataEventFilter<T>& filter,
                                                               NotifierCallback callback) = 0;
};

// Keeps the most recent value of each instance of a topic.
template <class T>
class MrvSubscriber {
 public:
  virtual void close() = 0;
  // Waits up to timeout until at least one value has arrived.
  virtual std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) = 0;
  virtual ~MrvSubscriber() = default;
};

}  // namespace vek::kel::ps
