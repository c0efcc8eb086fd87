#pragma once
// Internals of libkel shared between its sources; nothing here is exported.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>

#include "vek/kel/Kel.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Probe.hpp"
#include "vek/kel/Runtime.hpp"
#include "vek/kel/Wait.hpp"
#include "vek/kel/rr/Server.hpp"
#include "vek/kel/rr/da/DataAccess.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

namespace vek::kel::impl {

using Clock = std::chrono::steady_clock;
using transport::DataTypeOps;
using transport::detail::Sample;

// ---------------------------------------------------------------- helpers

template <class E>
boost::exception_ptr makeExceptionPtr(const E& error) {
  try {
    throw error;
  } catch (...) {
    return transport::currentException();
  }
}

// Runs task and drops any exception it throws, except the unwinding of a
// cancelled thread, which must go on.
template <class F>
void runDroppingErrors(F&& task) {
  try {
    task();
  } catch (...) {
    // A cancelled thread's unwinding has no exception object (no handler may
    // bind a reference to it).
    if (!std::current_exception()) throw;
  }
}

// Deadline for a timeout; zero and negative timeouts mean "now", the longest
// stand for "forever".
inline Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  return runtime::deadlineAfter<Clock>(timeout);
}

// Every blocking wait of the transports: waits on cv under lock until
// ready() holds (true) or the deadline passes (false). On a thread with an
// interruption check it wakes every interval to ask the check, with the lock
// released, and throws runtime::Interrupted when the check says so (the lock
// is then released).
template <class Ready>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
               Ready ready) {
  if (ready()) return true;
  if (!runtime::interruptible()) return cv.wait_until(lock, deadline, ready);
  for (;;) {
    const auto check = Clock::now() + runtime::kInterruptionInterval;
    if (cv.wait_until(lock, std::min(deadline, check), ready)) return true;
    if (check >= deadline) return false;
    lock.unlock();
    runtime::throwIfInterrupted();
    lock.lock();
  }
}

// The text in single quotes, control characters and bytes that are no UTF-8
// written as \xNN, so that nothing of it is lost or breaks the message (a
// message reaches Python as UTF-8 text).
std::string quoted(const std::string& text);

// waitUntil for a wait whose end commits what an interruption must prevent
// (a publish placing its sample): on a thread with an interruption check, a
// wait that had to block asks the handover check once more when ready()
// holds, with the lock released, and goes on only if ready() still holds
// then (else it waits and asks again). A signal that came while it waited
// then ends the wait before the commit rather than after it. What the
// handover took (the interpreter lock of a Python caller) stays taken until
// the caller returns, so a signal that comes after the check is seen only
// then, with the commit made; a later wait of the caller gives it back
// before it blocks.
template <class Ready>
bool waitUntilBeforeCommit(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           Clock::time_point deadline, Ready ready) {
  if (ready()) return true;
  if (!runtime::interruptible()) return cv.wait_until(lock, deadline, ready);
  for (;;) {
    lock.unlock();
    runtime::releaseHandover();
    lock.lock();
    if (!waitUntil(cv, lock, deadline, ready)) return false;
    lock.unlock();
    runtime::throwIfInterruptedAtHandover();
    lock.lock();
    if (ready()) return true;
  }
}

// Reads a count property, or the fallback when it is absent. One rule for
// every count: decimal digits only (no sign, blank or other character), from
// least to most; anything else throws KelException naming the key, the value
// and the rule.
std::size_t countProperty(const Properties& properties, const std::string& key, std::size_t fallback,
                          std::size_t least, std::size_t most);

// An address split into its parts (scheme lower-cased).
struct Address {
  std::string scheme;
  std::string host;
  std::string path;
  std::string base() const { return scheme + "://" + host; }
  std::string full() const { return base() + path; }
};
// Throws KelException for text that is no valid absolute URI or names no
// host ("inproc:///x", "inproc://", "inproc:x").
Address parseAddress(const std::string& text);

// ---------------------------------------------------------------- runtime

// Starts a middleware thread (hooks around body). Throws KelException after
// shutdown, and when the thread cannot start (saying why); nothing is left
// of it then.
void startThread(const std::string& name, std::function<void()> body);
bool onMiddlewareThread();
void throwIfShutdown(const char* what);

// How many forks lie between the process that loaded the middleware and this one.
std::uint64_t forkGeneration() noexcept;

// Tells whether this object was made before a fork, by the parent: a forked
// child then leaves it alone rather than take its locks (see makeShared), as
// a thread of the parent may have held one at the fork.
class ForkAware {
 public:
  bool inherited() const noexcept { return generation_ != forkGeneration(); }

 private:
  std::uint64_t generation_ = forkGeneration();
};

// std::make_shared for objects whose locks and condition variables threads of
// the middleware use. In a forked child, those made before the fork cannot be
// torn down: a thread of the parent may have held or waited on them at the
// fork, and none is left to let go. Dropped there, they are left as they are.
template <class T, class... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
  const std::uint64_t generation = forkGeneration();
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [generation](T* object) {
    if (forkGeneration() == generation) delete object;
  });
}
// The threads of a pool that are asleep until called, each on a bed of its
// own, so that a caller wakes exactly the one it called. The one that went to
// sleep last is called first: its cache is the warmest, and a client sending
// one request at a time keeps meeting the same thread. Guarded by the pool's
// mutex; a caller notifies the bed it called once it has released that mutex,
// so beds live as long as the pool.
class Sleepers {
 public:
  struct Bed {
    std::condition_variable woken;
    bool called = false;
  };

  // The bed that went to sleep last, taken off the sleepers and called; null
  // when none sleeps.
  Bed* callLatest() {
    if (beds_.empty()) return nullptr;
    Bed* bed = beds_.back();
    beds_.pop_back();
    bed->called = true;
    return bed;
  }

  // Sleeps on bed until it is called (true) or stopped() holds (false, the
  // bed off the sleepers).
  template <class Stopped>
  bool sleep(std::unique_lock<std::mutex>& lock, Bed& bed, Stopped stopped) {
    bed.called = false;
    beds_.push_back(&bed);
    bed.woken.wait(lock, [&] { return bed.called || stopped(); });
    if (!bed.called) beds_.erase(std::find(beds_.begin(), beds_.end(), &bed));
    return bed.called;
  }

 private:
  std::vector<Bed*> beds_;  // in the order they went to sleep
};

// Actions that shutdown runs before it joins the threads.
std::uint64_t addStopper(std::function<void()> stopper);
void removeStopper(std::uint64_t id);

// A pool of dispatcher threads, started on first use; those that could not
// start are started by a later start(). A dispatcher is
// searching while it is awake outside any task and bound to look at the
// queue before it may sleep: woken for work, or just done with a task. A
// post wakes a sleeping dispatcher only when none is searching; the
// dispatcher that takes a task wakes one for every task left that no
// searching dispatcher will take. Tasks queued together thus run in
// parallel, while their poster pays for one wake at most.
class Executor {
 public:
  static Executor& instance();
  // In a forked child: a new executor, holding none of the parent's locks or work.
  static void replaceAfterFork();
  // Makes the dispatchers run, starting those that do not. Throws
  // KelException when none runs and none could start; false when the
  // middleware is shut down (nothing will be dispatched).
  bool start() { return running_.load(std::memory_order_acquire) == kDispatchers || startMissing(); }
  // Whether every dispatcher runs (a hint, without the lock).
  bool allRunning() const { return running_.load(std::memory_order_acquire) == kDispatchers; }
  // Queues task, starting the dispatchers when none runs. False when the
  // middleware is shut down (the task is dropped); throws KelException when
  // no dispatcher runs nor can start (the task is not queued).
  bool post(std::function<void()> task);
  // Whether posted tasks wait for a dispatcher (a hint, read without the lock).
  bool hasQueued() const { return queued_.load(std::memory_order_relaxed) != 0; }

 private:
  static constexpr std::size_t kDispatchers = 4;

  Executor() = default;
  static std::atomic<Executor*>& current();
  bool startMissing();
  void run(Sleepers::Bed& self);
  void stop();
  // Takes a sleeping dispatcher off the sleepers, counted as searching, for
  // the caller to notify once it has unlocked; null when none sleeps. The
  // lock is held.
  Sleepers::Bed* wakeSleeping();

  std::mutex startMutex_;     // held while dispatchers start
  bool stopperAdded_ = false;  // guarded by startMutex_
  // Dispatchers started; raised under startMutex_ once a thread runs.
  std::atomic<std::size_t> running_{0};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size()
  // One per dispatcher started, kept for the life of the executor: a post may
  // wake one after unlocking.
  std::deque<Sleepers::Bed> dispatchers_;
  Sleepers sleeping_;
  // Dispatchers between tasks or woken and not yet at the queue; raised
  // without the lock only by a dispatcher leaving a task (it then takes the
  // lock and looks at the queue), lowered with the lock held.
  std::atomic<std::size_t> searching_{0};
  bool stopped_ = false;
};

// Runs posted tasks one at a time, in order, on the executor.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  void post(std::function<void()> task);

 private:
  // Posts a drain to the executor, or drops the tasks once it is stopped.
  // When no dispatcher can start, the tasks stay for the next post.
  void schedule();
  void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

// Something that fails when its deadline passes or the middleware stops.
class Expirable {
 public:
  virtual ~Expirable() = default;
  virtual void expire(bool shutdown) = 0;
};

// One thread that expires deadlines.
class Timer {
 public:
  static Timer& instance();
  // In a forked child: a new timer, holding none of the parent's locks or deadlines.
  static void replaceAfterFork();
  // Makes the timer thread run, starting it when it does not; throws
  // KelException when it cannot start or the middleware is shut down.
  void start() {
    if (!running_.load(std::memory_order_acquire)) startMissing();
  }
  // Starts the thread as start() does, then adds the deadline.
  std::uint64_t schedule(Clock::time_point deadline, std::weak_ptr<Expirable> target);
  // Cancels the entry that schedule(deadline, ...) gave id to.
  void cancel(std::uint64_t id, Clock::time_point deadline);

 private:
  Timer() = default;
  static std::atomic<Timer*>& current();
  void startMissing();
  void run();
  void stop();

  std::mutex startMutex_;      // held while the thread starts
  bool stopperAdded_ = false;  // guarded by startMutex_
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::pair<std::uint64_t, std::weak_ptr<Expirable>>> entries_;
  std::uint64_t nextId_ = 1;
  // What the timer thread waits for while it sleeps; min() while it runs,
  // when it sees every new entry anyway.
  Clock::time_point sleepsUntil_ = Clock::time_point::min();
  bool stopped_ = false;
};

// A promise completed once, by the first of: value, error, deadline, shutdown.
template <class T>
class Slot : public Expirable, public std::enable_shared_from_this<Slot<T>> {
 public:
  // The text is shared: a client makes it once for all its requests.
  explicit Slot(std::shared_ptr<const std::string> timeoutText) : timeoutText_(std::move(timeoutText)) {}

  // Call once, after construction as a shared object. A middleware wait for
  // the future (see runtime::waitDeadline) waits on the slot: boost wakes the
  // waiters of a future with its lock held, and a waiter woken on the CPU of
  // the thread completing it would at once sleep again on that lock.
  boost::future<T> future() {
    promise_.set_wait_callback(WaitCallback{this->weak_from_this()});
    return promise_.get_future();
  }

  // Arms the deadline; call once, after construction as a shared object.
  void arm(Clock::time_point deadline) {
    const auto id = Timer::instance().schedule(deadline, this->weak_from_this());
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) {
      Timer::instance().cancel(id, deadline);
    } else {
      timerId_ = id;
      deadline_ = deadline;
    }
  }

  template <class... V>
  bool setValue(V&&... value) {
    if (!claim()) return false;
    promise_.set_value(std::forward<V>(value)...);
    settle();
    return true;
  }
  bool fail(const boost::exception_ptr& error) {
    if (!claim()) return false;
    promise_.set_exception(error);
    settle();
    return true;
  }
  bool done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  void expire(bool shutdown) override {
    if (shutdown) {
      fail(makeExceptionPtr(KelException("the middleware is shut down")));
    } else {
      fail(makeExceptionPtr(TimeoutException(*timeoutText_)));
    }
  }

 private:
  // Wins the right to complete the promise, which is then set outside the lock
  // (continuations of the future may run inside set_value).
  bool claim() {
    std::uint64_t timerId = 0;
    Clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return false;
      done_ = true;
      timerId = timerId_;
      deadline = deadline_;
    }
    if (timerId != 0) Timer::instance().cancel(timerId, deadline);
    return true;
  }

  struct WaitCallback {
    using result_type = void;
    std::weak_ptr<Slot> slot;
    void operator()(boost::promise<T>&) const {
      if (auto self = slot.lock()) self->awaitSettled();
    }
  };

  // Wakes the middleware waits in awaitSettled, once the promise is set.
  void settle() {
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      settled_ = true;
      waiting = waiting_ != 0;
    }
    if (waiting) settledChanged_.notify_all();
  }

  // The wait callback: within a middleware wait, waits here until the
  // promise is set or the wait's deadline passes; boost's own wait follows.
  void awaitSettled() {
    const std::int64_t until = runtime::waitDeadline();
    if (until == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    if (until == std::numeric_limits<std::int64_t>::max()) {
      settledChanged_.wait(lock, [this] { return settled_; });
    } else {
      settledChanged_.wait_until(lock, Clock::time_point(Clock::duration(until)), [this] { return settled_; });
    }
    --waiting_;
  }

  mutable std::mutex mutex_;
  std::condition_variable settledChanged_;
  boost::promise<T> promise_;
  std::shared_ptr<const std::string> timeoutText_;
  bool done_ = false;
  bool settled_ = false;     // the promise is set
  std::size_t waiting_ = 0;  // threads in awaitSettled
  std::uint64_t timerId_ = 0;
  Clock::time_point deadline_;  // of timerId_
};

// ---------------------------------------------------------------- registry

struct DataRecord {
  transport::detail::DataTypeEntry entry;
};
struct ServiceRecord {
  const std::type_info* type;
  std::function<bool(const rr::RrEntity&)> implements;
};
struct ClientRecord {
  const std::type_info* type;
  std::function<void*(std::shared_ptr<transport::ClientChannel>)> make;
};

class Registry {
 public:
  static Registry& instance();
  void addData(const std::string& package, const std::string& name, transport::detail::DataTypeEntry entry);
  void addService(const std::string& package, const std::string& name, ServiceRecord record);
  void addClient(const std::string& package, const std::string& name, ClientRecord record);

  // Each loads the package's implementation library once when the pair is
  // unknown; throws KelException naming the pair when it stays unknown.
  std::shared_ptr<const DataRecord> data(const std::string& package, const std::string& name);
  std::shared_ptr<const ServiceRecord> service(const std::string& package, const std::string& name);
  std::shared_ptr<const ClientRecord> client(const std::string& package, const std::string& name);
  // The registered type of an entity, or null.
  std::shared_ptr<const DataTypeOps> opsOf(const ps::DataEntityBase& entity);

 private:
  using Key = std::pair<std::string, std::string>;
  template <class R>
  std::shared_ptr<const R> find(const std::map<Key, std::shared_ptr<const R>>& records, const std::string& package,
                                const std::string& name, const char* kind);
  // Loads libkel-inproc-<package>.so once; the error text of a failed load.
  std::string load(const std::string& package);

  std::mutex mutex_;
  std::map<Key, std::shared_ptr<const DataRecord>> data_;
  std::map<Key, std::shared_ptr<const ServiceRecord>> services_;
  std::map<Key, std::shared_ptr<const ClientRecord>> clients_;

  std::mutex loadMutex_;
  std::map<std::string, std::string> loaded_;  // package -> load error ("" when loaded)
};

// ---------------------------------------------------------------- publish/subscribe

class Sink {
 public:
  virtual ~Sink() = default;
  // False when the sample found no room before the deadline, or stop was set
  // (by the publisher's close) while it waited for room.
  virtual bool deliver(const DataTypeOps& ops, const ps::DataEntityBase& sample, double timestamp,
                       Clock::time_point deadline, const std::atomic<bool>& stop) = 0;
  // Wakes the deliveries waiting for room, so that they see their stop.
  virtual void wakeDeliveries() {}
  // Whether deliveries to it need the dispatchers.
  virtual bool dispatches() const { return false; }
};

class KelImpl;

// The sinks of one topic (an endpoint text with a type). Its Kel knows it while
// an endpoint of it (publisher, subscriber, MRV subscriber) is open: each one
// joins it through the Kel and leaves it once, when closed or destroyed.
class Topic {
 public:
  Topic(std::weak_ptr<KelImpl> kel, std::string key) : kel_(std::move(kel)), key_(std::move(key)) {}
  void attach(const std::shared_ptr<Sink>& sink);
  void detach(const Sink* sink);
  std::vector<std::shared_ptr<Sink>> sinks() const;
  const std::string& key() const { return key_; }
  // One endpoint is gone; the last one makes the Kel forget the topic.
  void leave();

 private:
  friend class KelImpl;
  const std::weak_ptr<KelImpl> kel_;
  const std::string key_;
  std::size_t endpoints_ = 0;  // guarded by the Kel's mutex
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// ---------------------------------------------------------------- request/reply

class ServerCore;
class ChannelImpl;

// Services reachable per address, and the clients watching each address.
class ServiceDirectory {
 public:
  struct Entry {
    std::weak_ptr<ServerCore> server;
    std::shared_ptr<rr::RrEntity> service;
  };
  void add(const std::string& address, std::weak_ptr<ServerCore> server, std::shared_ptr<rr::RrEntity> service);
  // The removed service share (null when none), for the caller to drop outside its locks.
  std::shared_ptr<rr::RrEntity> remove(const std::string& address);
  std::optional<Entry> find(const std::string& address) const;
  void watch(const std::string& address, const std::shared_ptr<ChannelImpl>& channel);
  void unwatch(const std::string& address, const ChannelImpl* channel);

 private:
  void notify(const std::string& address, bool up);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> services_;
  std::multimap<std::string, std::weak_ptr<ChannelImpl>> watchers_;
};

// ---------------------------------------------------------------- Kel

class KelImpl : public Kel, public std::enable_shared_from_this<KelImpl> {
 public:
  explicit KelImpl(std::string scheme);

  std::string getScheme() const override { return scheme_; }
  Properties getDefaultProperties() const override;
  void setDefaultProperties(const Properties& properties) override;

  Properties merged(const Properties& properties) const;
  std::shared_ptr<rr::Server> createServer(const Address& address, const Properties& properties);
  std::shared_ptr<rr::da::DataAccessSync> createDataAccess(const Address& address, const Properties& properties);
  ServiceDirectory& directory() { return directory_; }
  // The topic of key, with one more endpoint (made if the Kel knows none);
  // each join is followed by one Topic::leave.
  std::shared_ptr<Topic> joinTopic(const std::string& key);
  void leaveTopic(Topic& topic);

  // Recorded-creation hook of the probe: false makes the creation return null.
  virtual bool beforeCreation(const char* operation, const std::string& package, const std::string& registry,
                              const std::string& endpoint, const Properties& properties);

  // Last value written per address and type.
  struct StoredValue {
    Sample value;
    double timestamp = 0.0;
    unsigned long long sequence = 0;
  };
  void storeValue(const std::string& address, const DataTypeOps& ops, const ps::DataEntityBase& entity);
  std::optional<StoredValue> storedValue(const std::string& address, const DataTypeOps& ops) const;

 protected:
  void* createEndpoint(EndpointKind kind, const std::type_info& type, const std::string& packageName,
                       const std::string& registryName, const std::string& endpoint, const ps::qos::QoSList& qos,
                       const Properties& properties) override;
  ps::DataEntityBase* createEntity(const std::type_info& type, const std::string& packageName,
                                   const std::string& registryName) override;
  void* createClient(const std::type_info& type, const std::string& packageName, const std::string& registryName,
                     const std::string& endpoint, const rr::qos::QoSList& qos, const Properties& properties) override;

 private:
  Address endpointAddress(const std::string& endpoint) const;

  const std::string scheme_;
  mutable std::mutex mutex_;
  Properties defaults_;
  std::map<std::string, std::weak_ptr<Topic>> topics_;  // those with an open endpoint
  std::map<std::pair<std::string, const DataTypeOps*>, StoredValue> store_;
  ServiceDirectory directory_;
};

class ProbeKel final : public KelImpl, public ProbeControl {
 public:
  ProbeKel() : KelImpl("probe") {}
  std::vector<ProbeCall> calls() const override;
  void clearCalls() override;
  void setReturnNull(bool returnNull) override;
  void setFailure(std::optional<std::string> failure) override;
  bool beforeCreation(const char* operation, const std::string& package, const std::string& registry,
                      const std::string& endpoint, const Properties& properties) override;

 private:
  mutable std::mutex probeMutex_;
  std::vector<ProbeCall> calls_;
  bool returnNull_ = false;
  std::optional<std::string> failure_;
};

// Typed-free endpoint cores (pubsub.cpp), each taking over a join of its topic.
std::shared_ptr<transport::detail::PublisherCore> makePublisherCore(std::shared_ptr<KelImpl> kel,
                                                                    std::shared_ptr<Topic> topic,
                                                                    std::shared_ptr<const DataTypeOps> ops,
                                                                    std::string endpoint);
std::shared_ptr<transport::detail::SubscriberCore> makeSubscriberCore(std::shared_ptr<Topic> topic,
                                                                      std::shared_ptr<const DataTypeOps> ops,
                                                                      std::size_t depth);
std::shared_ptr<transport::detail::MrvSubscriberCore> makeMrvSubscriberCore(std::shared_ptr<Topic> topic);

// Request/reply (rr.cpp).
std::shared_ptr<rr::Server> makeServer(std::shared_ptr<KelImpl> kel, const Address& address, std::size_t workers);
std::shared_ptr<transport::ClientChannel> makeChannel(std::shared_ptr<KelImpl> kel, const Address& address,
                                                      std::chrono::milliseconds timeout);

// Data access (dataaccess.cpp).
std::shared_ptr<rr::da::DataAccessSync> makeDataAccess(std::shared_ptr<KelImpl> kel, std::string address,
                                                       Properties properties);

}  // namespace vek::kel::impl
