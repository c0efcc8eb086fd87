// Publish/subscribe of the in-process transports: topics, bounded subscriber
// queues, polled and dispatched subscriptions, most-recent-value subscribers.
//
// Rules kept throughout: no user callback runs and no callback is destroyed
// while a transport lock is held; closing never waits for a delivery in
// progress.
#include <algorithm>
#include <cstring>

#include "internal.hpp"
#include "vek/kel/Runtime.hpp"

namespace vek::kel::impl {

using transport::detail::DeliveryMode;
using transport::detail::EventRecord;
using transport::detail::FilterSpec;

// ---------------------------------------------------------------- Topic

void Topic::attach(const std::shared_ptr<Sink>& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.push_back(sink);
}

void Topic::detach(const Sink* sink) {
  std::shared_ptr<Sink> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [sink](const auto& s) { return s.get() == sink; });
  if (it != sinks_.end()) {
    removed = std::move(*it);
    sinks_.erase(it);
  }
}

std::vector<std::shared_ptr<Sink>> Topic::sinks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_;
}

void Topic::leave() {
  if (auto kel = kel_.lock()) kel->leaveTopic(*this);
}

namespace {

bool passes(const DataTypeOps& ops, const FilterSpec& filter, const ps::DataEntityBase& sample,
            const EventRecord& record) {
  if (filter.state != ps::InstanceState::ANY && filter.state != record.state) return false;
  if (!filter.events.empty() && filter.events.count(record.event) == 0) return false;
  if (filter.instance && !ops.keyEquals(*filter.instance, sample)) return false;
  return true;
}

// ---------------------------------------------------------------- Publisher

class PublisherCoreImpl final : public transport::detail::PublisherCore, private ForkAware {
 public:
  PublisherCoreImpl(std::shared_ptr<KelImpl> kel, std::shared_ptr<Topic> topic,
                    std::shared_ptr<const DataTypeOps> ops, std::string endpoint)
      : kel_(std::move(kel)), topic_(std::move(topic)), ops_(std::move(ops)), endpoint_(std::move(endpoint)) {}
  ~PublisherCoreImpl() override { close(); }

  const DataTypeOps& ops() const override { return *ops_; }
  std::shared_ptr<Kel> kel() const override { return kel_; }

  void publish(const ps::DataEntityBase& sample, double sourceTimestamp,
               std::chrono::milliseconds timeout) override {
    if (closed_.load()) throw KelException("publish on " + endpoint_ + ": the publisher is closed");
    if (!ops_->isInstance(sample)) throw KelException("publish on " + endpoint_ + ": the sample has the wrong type");
    const auto deadline = deadlineAfter(timeout);
    bool timedOut = false;
    const auto sinks = topic_->sinks();
    // Nothing is delivered unless the asynchronous deliveries can run.
    Executor& executor = Executor::instance();
    if (!executor.allRunning() &&
        std::any_of(sinks.begin(), sinks.end(), [](const auto& sink) { return sink->dispatches(); })) {
      executor.start();
    }
    // Every subscriber with room gets the sample, even when another one
    // stayed full until the deadline.
    for (const auto& sink : sinks) {
      if (!sink->deliver(*ops_, sample, sourceTimestamp, deadline, closed_)) {
        if (closed_.load()) throw KelException("publish on " + endpoint_ + ": the publisher is closed");
        timedOut = true;
      }
    }
    if (timedOut) {
      // The wait applied: none for a negative timeout, a century at most.
      throw TimeoutException("publish on " + endpoint_ + ": a subscriber queue stayed full for " +
                             std::to_string(runtime::saturated(timeout).count()) + " ms");
    }
  }

  void close() override {
    if (closed_.exchange(true) || inherited()) return;
    // A publish waiting for room on this publisher ends now.
    for (const auto& sink : topic_->sinks()) sink->wakeDeliveries();
    topic_->leave();
  }

  // Joins the topic of its name anew: this publisher may be closed, and the
  // Kel may have forgotten its topic.
  std::shared_ptr<transport::detail::PublisherCore> duplicate() const override {
    auto topic = kel_->joinTopic(topic_->key());
    try {
      return makeShared<PublisherCoreImpl>(kel_, topic, ops_, endpoint_);
    } catch (...) {
      topic->leave();
      throw;
    }
  }

 private:
  std::shared_ptr<KelImpl> kel_;
  std::shared_ptr<Topic> topic_;
  std::shared_ptr<const DataTypeOps> ops_;
  std::string endpoint_;
  std::atomic<bool> closed_{false};
};

// ---------------------------------------------------------------- Subscriber

class SubscriberCoreImpl;

// How many records ahead a drain fetches reference counts.
constexpr std::size_t kPrefetchDistance = 8;

// Starts loading the reference count of a sample into the cache (a hint; it
// does nothing where the layout of std::shared_ptr is not known).
inline void prefetchCount(const Sample& sample) {
#if defined(__GLIBCXX__)
  // libstdc++ keeps the stored pointer, then the pointer to the control block.
  static_assert(sizeof(Sample) == 2 * sizeof(void*));
  const void* words[2];
  std::memcpy(static_cast<void*>(words), static_cast<const void*>(&sample), sizeof words);
  __builtin_prefetch(words[1], 1);
#else
  (void)sample;
#endif
}

// A subscription; every field but the constants is guarded by the owner's mutex.
struct SubState {
  SubState(std::weak_ptr<SubscriberCoreImpl> owner, FilterSpec filter, DeliveryMode mode, bool withData,
           std::shared_ptr<transport::detail::Delivery> delivery)
      : owner(std::move(owner)), filter(std::move(filter)), mode(mode), withData(withData),
        delivery(std::move(delivery)) {}

  const std::weak_ptr<SubscriberCoreImpl> owner;
  const FilterSpec filter;
  const DeliveryMode mode;
  const bool withData;
  std::shared_ptr<transport::detail::Delivery> delivery;  // null once cancelled
  std::vector<EventRecord> queue;                         // async deliveries
  bool scheduled = false;                                 // an async drain is posted
  // False once cancelled or closed; read without the lock between deliveries.
  std::atomic<bool> active{true};
};

class SubscriptionImpl final : public ps::Subscription, private ForkAware {
 public:
  explicit SubscriptionImpl(std::shared_ptr<SubState> state) : state_(std::move(state)) {}
  ~SubscriptionImpl() override { cancel(); }
  void cancel() override;
  bool isActive() const override;

 private:
  std::shared_ptr<SubState> state_;
};

class SubscriberCoreImpl final : public transport::detail::SubscriberCore,
                                 public Sink,
                                 public std::enable_shared_from_this<SubscriberCoreImpl>,
                                 private ForkAware {
 public:
  SubscriberCoreImpl(std::shared_ptr<Topic> topic, std::shared_ptr<const DataTypeOps> ops, std::size_t depth)
      : topic_(std::move(topic)), ops_(std::move(ops)), depth_(depth) {}

  const DataTypeOps& ops() const override { return *ops_; }

  bool deliver(const DataTypeOps& ops, const ps::DataEntityBase& sample, double timestamp,
               Clock::time_point deadline, const std::atomic<bool>& stop) override {
    EventRecord event;
    event.sourceTimestamp = timestamp;
    std::vector<std::shared_ptr<SubState>> toSchedule;
    Sample dropped;  // released outside the lock
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto hasRoom = [&] {
        if (closed_ || stop.load()) return true;
        for (const auto& sub : subs_) {
          if (!passes(ops, sub->filter, sample, event)) continue;
          if (sub->mode == DeliveryMode::Polled ? polled_.size() >= depth_ : sub->queue.size() >= depth_) return false;
        }
        return true;
      };
      if (!waitUntilBeforeCommit(room_, lock, deadline, hasRoom)) return false;
      if (closed_) return true;
      if (stop.load()) return false;
      // The read queue keeps the newest samples: a subscriber used only
      // through its subscriptions must not hold up publishers.
      if (queue_.size() >= depth_) {
        dropped = std::move(queue_.front().data);
        queue_.pop_front();
      }
      // One copy per subscriber, shared by its read queue and its subscriptions.
      void* iface = nullptr;
      const Sample copy(ops.clone(sample, iface));
      queue_.push_back(EventRecord{copy, timestamp, event.state, event.event});
      const bool running = !runtime::isShutdown();
      for (const auto& sub : subs_) {
        if (!passes(ops, sub->filter, sample, event)) continue;
        EventRecord record{sub->withData ? copy : Sample(), timestamp, event.state, event.event};
        if (sub->withData) {
          record.ops = &ops;
          record.iface = iface;
        }
        if (sub->mode == DeliveryMode::Polled) {
          polled_.emplace_back(sub, std::move(record));
        } else if (running) {
          sub->queue.push_back(std::move(record));
          if (!sub->scheduled) {
            sub->scheduled = true;
            toSchedule.push_back(sub);
          }
        }
      }
    }
    dataReady_.notify_all();
    for (auto& sub : toSchedule) schedule(sub);
    return true;
  }

  void wakeDeliveries() override {
    { std::lock_guard<std::mutex> lock(mutex_); }  // a waiter is asleep or sees the stop
    room_.notify_all();
  }

  bool dispatches() const override { return asyncSubs_.load(std::memory_order_relaxed) != 0; }

  void close() override {
    if (inherited()) return;
    std::vector<std::shared_ptr<SubState>> subs;
    std::vector<std::shared_ptr<transport::detail::Delivery>> deliveries;
    std::deque<EventRecord> queue;
    std::deque<Polled> polled;
    std::vector<std::vector<EventRecord>> subQueues;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      subs.swap(subs_);
      asyncSubs_.store(0, std::memory_order_relaxed);
      for (auto& sub : subs) {
        sub->active.store(false, std::memory_order_release);
        deliveries.push_back(std::move(sub->delivery));
        subQueues.push_back(std::move(sub->queue));
        sub->queue.clear();
      }
      queue.swap(queue_);
      polled.swap(polled_);
    }
    topic_->detach(this);
    topic_->leave();
    dataReady_.notify_all();
    room_.notify_all();
    // Callbacks and samples are released here, outside the lock.
  }

  std::vector<Sample> read(std::size_t count) override {
    runtime::throwIfInterruptedAtHandover();
    std::vector<Sample> result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwIfClosed("read");
      const std::size_t n = count == 0 ? queue_.size() : std::min(count, queue_.size());
      result.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        result.push_back(std::move(queue_.front().data));
        queue_.pop_front();
      }
    }
    room_.notify_all();
    return result;
  }

  Sample take(const ps::DataEntityBase* instance) override {
    runtime::throwIfInterruptedAtHandover();
    Sample result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwIfClosed("read");
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (instance == nullptr || ops_->keyEquals(*instance, *it->data)) {
          result = std::move(it->data);
          queue_.erase(it);
          break;
        }
      }
    }
    if (result) room_.notify_all();
    return result;
  }

  bool readInstanceValue(const ps::DataEntityBase& instance, ps::DataEntityBase& value) override {
    Sample sample = take(&instance);
    if (!sample) return false;
    ops_->assign(value, *sample);
    return true;
  }

  std::vector<EventRecord> readDataEvents(const FilterSpec& filter, std::size_t count,
                                          std::chrono::milliseconds timeout) override {
    std::vector<EventRecord> result;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      throwIfClosed("readDataEvents");
      auto anyPasses = [&] {
        if (closed_) return true;
        return std::any_of(queue_.begin(), queue_.end(),
                           [&](const EventRecord& r) { return passes(*ops_, filter, *r.data, r); });
      };
      waitUntil(dataReady_, lock, deadlineAfter(timeout), anyPasses);
      if (runtime::interruptible()) {
        lock.unlock();
        runtime::throwIfInterruptedAtHandover();
        lock.lock();
      }
      throwIfClosed("readDataEvents");
      for (auto it = queue_.begin(); it != queue_.end() && (count == 0 || result.size() < count);) {
        if (passes(*ops_, filter, *it->data, *it)) {
          result.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!result.empty()) room_.notify_all();
    return result;
  }

  std::unique_ptr<ps::Subscription> subscribe(const FilterSpec& filter, DeliveryMode mode, bool withData,
                                              transport::detail::Delivery delivery) override {
    if (!delivery) throw KelException("subscribe: empty callback");
    if (mode == DeliveryMode::Async) {
      throwIfShutdown("cannot subscribe asynchronously");
      Executor::instance().start();
    }
    auto state = std::make_shared<SubState>(weak_from_this(), filter, mode, withData,
                                            std::make_shared<transport::detail::Delivery>(std::move(delivery)));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwIfClosed("subscribe");
      subs_.push_back(state);
      if (mode == DeliveryMode::Async) asyncSubs_.fetch_add(1, std::memory_order_relaxed);
    }
    return std::make_unique<SubscriptionImpl>(std::move(state));
  }

  std::size_t poll(std::size_t count, std::chrono::milliseconds timeout) override {
    const auto deadline = deadlineAfter(timeout);
    std::size_t delivered = 0;
    std::size_t limit = count;
    for (;;) {
      std::shared_ptr<transport::detail::Delivery> delivery;
      Polled entry;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        throwIfClosed("poll");
        if (delivered == 0) {
          waitUntil(dataReady_, lock, deadline, [this] { return closed_ || !polled_.empty(); });
          throwIfClosed("poll");
          // "All" means those pending now, so that poll ends under steady traffic.
          if (count == 0) limit = polled_.size();
        }
        if (polled_.empty() || delivered >= limit) return delivered;
        entry = std::move(polled_.front());
        polled_.pop_front();
        delivery = entry.first->delivery;
      }
      room_.notify_all();
      if (!delivery) continue;  // cancelled meanwhile
      try {
        (*delivery)(entry.second);  // an exception leaves poll; the rest stays queued
      } catch (const runtime::NotDelivered& declined) {
        requeue(std::move(entry));
        if (declined.interrupted()) throw runtime::Interrupted();
        // Nothing can be delivered on this thread: a poll that delivered
        // nothing still takes its timeout, so that a caller looping on poll
        // does not spin, and fails as any poll does if the subscriber
        // closes meanwhile.
        if (delivered == 0) waitOutDeadline(deadline);
        return delivered;
      }
      ++delivered;
    }
  }

  void cancel(const std::shared_ptr<SubState>& state) {
    std::shared_ptr<transport::detail::Delivery> delivery;
    std::vector<EventRecord> queue;
    std::deque<Polled> removed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!state->delivery) return;
      state->active.store(false, std::memory_order_release);
      delivery = std::move(state->delivery);
      state->delivery = nullptr;
      queue.swap(state->queue);
      subs_.erase(std::remove(subs_.begin(), subs_.end(), state), subs_.end());
      if (state->mode == DeliveryMode::Async) asyncSubs_.fetch_sub(1, std::memory_order_relaxed);
      for (auto it = polled_.begin(); it != polled_.end();) {
        if (it->first == state) {
          removed.push_back(std::move(*it));
          it = polled_.erase(it);
        } else {
          ++it;
        }
      }
    }
    room_.notify_all();
  }

  bool active(const SubState& state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_ && state.delivery != nullptr;
  }

 private:
  using Polled = std::pair<std::shared_ptr<SubState>, EventRecord>;

  void throwIfClosed(const char* operation) const {
    if (closed_) throw KelException(std::string(operation) + ": the subscriber is closed");
  }

  // A polled delivery that did not take place goes back to the head of the
  // queue, unless its subscription or the subscriber ended meanwhile (then
  // it is released here, outside the lock).
  void requeue(Polled entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || !entry.first->delivery) return;
      polled_.push_front(std::move(entry));
    }
    dataReady_.notify_all();
  }

  // Waits until the deadline; throws KelException when the subscriber closes first.
  void waitOutDeadline(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitUntil(dataReady_, lock, deadline, [this] { return closed_; });
    throwIfClosed("poll");
  }

  // Posts a drain of the subscription. Once the middleware is shut down its
  // queue is dropped; when no dispatcher can start, it stays for the next
  // delivery to schedule.
  void schedule(const std::shared_ptr<SubState>& state) {
    auto self = shared_from_this();
    bool posted = false;
    try {
      posted = Executor::instance().post([self, state] { self->drain(state); });
    } catch (...) {
      if (!std::current_exception()) throw;  // the calling thread is being cancelled
      std::lock_guard<std::mutex> lock(mutex_);
      state->scheduled = false;
      return;
    }
    if (!posted) {
      std::vector<EventRecord> dropped;
      std::lock_guard<std::mutex> lock(mutex_);
      state->scheduled = false;
      dropped.swap(state->queue);
    }
  }

  // Serves one async subscription's deliveries, in order: takes all that is
  // queued under one lock (a swap, no per-event copy) and delivers it, each
  // record released right after its delivery while it is still in the cache.
  // The thread stays on this subscription while no other work waits for the
  // executor, and gives it a turn otherwise; a drain whose queue is empty
  // ends without posting itself again.
  void drain(const std::shared_ptr<SubState>& state) {
    std::vector<EventRecord> batch;
    for (bool first = true;; first = false) {
      std::shared_ptr<transport::detail::Delivery> delivery;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!state->delivery || state->queue.empty()) {
          state->scheduled = false;
          return;
        }
        if (!first && Executor::instance().hasQueued()) break;
        delivery = state->delivery;
        batch.clear();
        batch.swap(state->queue);  // the queue keeps the capacity of the last batch
      }
      room_.notify_all();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!state->active.load(std::memory_order_acquire)) break;  // cancelled meanwhile
        // The samples of a long queue have left the cache: start loading the
        // reference count of a later one while this one is delivered.
        if (i + kPrefetchDistance < batch.size()) prefetchCount(batch[i + kPrefetchDistance].data);
        // The subscription stays; a failing callback must not stop the dispatcher.
        runDroppingErrors([&] { (*delivery)(batch[i]); });
        batch[i].data.reset();
      }
      batch.clear();  // what a cancellation left; the samples go outside the lock
    }
    schedule(state);
  }

  std::shared_ptr<Topic> topic_;
  std::shared_ptr<const DataTypeOps> ops_;
  const std::size_t depth_;

  mutable std::mutex mutex_;
  std::condition_variable dataReady_;
  std::condition_variable room_;
  bool closed_ = false;
  std::deque<EventRecord> queue_;
  std::deque<Polled> polled_;
  std::vector<std::shared_ptr<SubState>> subs_;
  std::atomic<std::size_t> asyncSubs_{0};  // of subs_, the asynchronous ones
};

void SubscriptionImpl::cancel() {
  if (inherited()) return;
  if (auto owner = state_->owner.lock()) owner->cancel(state_);
}

bool SubscriptionImpl::isActive() const {
  auto owner = state_->owner.lock();
  return owner && owner->active(*state_);
}

// ---------------------------------------------------------------- MRV subscriber

class MrvSubscriberCoreImpl final : public transport::detail::MrvSubscriberCore, public Sink, private ForkAware {
 public:
  explicit MrvSubscriberCoreImpl(std::shared_ptr<Topic> topic) : topic_(std::move(topic)) {}

  bool deliver(const DataTypeOps& ops, const ps::DataEntityBase& sample, double, Clock::time_point,
               const std::atomic<bool>&) override {
    Sample copy(ops.clone(sample));
    Sample replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return true;
      ops_ = &ops;
      auto it = std::find_if(latest_.begin(), latest_.end(), [&](const Sample& s) { return ops.keyEquals(*s, sample); });
      if (it != latest_.end()) {
        replaced = std::move(*it);
        *it = std::move(copy);
      } else {
        latest_.push_back(std::move(copy));
      }
    }
    arrived_.notify_all();
    return true;
  }

  void close() override {
    if (inherited()) return;
    std::vector<Sample> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      dropped.swap(latest_);
    }
    topic_->detach(this);
    topic_->leave();
    arrived_.notify_all();
  }

  std::vector<Sample> readMostRecent(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) throw KelException("readMostRecent: the subscriber is closed");
    waitUntil(arrived_, lock, deadlineAfter(timeout), [this] { return closed_ || !latest_.empty(); });
    if (closed_) throw KelException("readMostRecent: the subscriber is closed");
    std::vector<Sample> result;
    result.reserve(latest_.size());
    for (const auto& sample : latest_) result.emplace_back(ops_->clone(*sample));
    return result;
  }

 private:
  std::shared_ptr<Topic> topic_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool closed_ = false;
  const DataTypeOps* ops_ = nullptr;
  std::vector<Sample> latest_;
};

}  // namespace

std::shared_ptr<transport::detail::PublisherCore> makePublisherCore(std::shared_ptr<KelImpl> kel,
                                                                    std::shared_ptr<Topic> topic,
                                                                    std::shared_ptr<const DataTypeOps> ops,
                                                                    std::string endpoint) {
  return makeShared<PublisherCoreImpl>(std::move(kel), std::move(topic), std::move(ops), std::move(endpoint));
}

std::shared_ptr<transport::detail::SubscriberCore> makeSubscriberCore(std::shared_ptr<Topic> topic,
                                                                      std::shared_ptr<const DataTypeOps> ops,
                                                                      std::size_t depth) {
  auto core = makeShared<SubscriberCoreImpl>(topic, std::move(ops), depth);
  topic->attach(core);
  return core;
}

std::shared_ptr<transport::detail::MrvSubscriberCore> makeMrvSubscriberCore(std::shared_ptr<Topic> topic) {
  auto core = makeShared<MrvSubscriberCoreImpl>(topic);
  topic->attach(core);
  return core;
}

}  // namespace vek::kel::impl
