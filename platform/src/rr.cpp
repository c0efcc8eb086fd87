// Request/reply of the in-process transports: servers with worker threads,
// the service directory, client channels and connection listeners.

#include <algorithm>
#include <optional>
#include <set>

#include "internal.hpp"

namespace vek::kel::impl {

using ReplySlot = Slot<std::string>;

// ---------------------------------------------------------------- ServerCore

// A pool of worker threads serving one queue of requests in the order they
// came: an idle worker takes the next request at once; a request waits only
// while every worker is inside one.
class ServerCore : public std::enable_shared_from_this<ServerCore>, private ForkAware {
 public:
  ServerCore(std::shared_ptr<KelImpl> kel, Address address) : kel_(std::move(kel)), address_(std::move(address)) {}

  void start(std::size_t workers) {
    std::weak_ptr<ServerCore> weak = weak_from_this();
    stopper_ = addStopper([weak] {
      if (auto self = weak.lock()) self->close();
    });
    for (std::size_t i = 0; i < workers; ++i) beds_.push_back(std::make_unique<Bed>());
    try {
      for (std::size_t i = 0; i < workers; ++i) {
        auto self = shared_from_this();
        Bed* bed = beds_[i].get();
        startThread("kel-worker", [self, bed] { self->run(*bed); });
      }
    } catch (...) {
      close();
      throw;
    }
  }

  std::string address() const { return address_.base(); }

  void registerService(const std::string& name, std::shared_ptr<rr::RrEntity> service, const std::string& package,
                       const std::string& registry) {
    if (inherited()) {
      throw KelException("registerServiceEntity: the server " + address() +
                         " belongs to the process this one was forked from");
    }
    if (name.empty()) throw KelException("registerServiceEntity: empty service name");
    checkReachable(name);
    if (!service) throw KelException("registerServiceEntity: no service object for " + name);
    auto record = Registry::instance().service(package, registry);
    if (!record->implements(*service)) {
      throw KelException("registerServiceEntity: the service object for " + name + " does not implement " + package +
                         "/" + registry);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw KelException("registerServiceEntity: the server " + address() + " is closed");
      if (names_.count(name) != 0) {
        throw KelException("registerServiceEntity: a service is already registered as " + serviceAddress(name));
      }
      names_.insert(name);
    }
    try {
      kel_->directory().add(serviceAddress(name), weak_from_this(), std::move(service));
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.erase(name);
      throw;
    }
  }

  void unregisterService(const std::string& name) {
    if (inherited()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (names_.erase(name) == 0) {
        throw KelException("unregisterServiceEntity: no service registered as " + serviceAddress(name));
      }
    }
    // The share is dropped here, outside every lock (its destructor may
    // need locks of its own, such as the interpreter lock).
    auto dropped = kel_->directory().remove(serviceAddress(name));
  }

  // Queues a request for a worker; throws KelException when closed.
  void submit(std::shared_ptr<ReplySlot> slot, std::shared_ptr<rr::RrEntity> service,
              transport::ClientChannel::Request request) {
    Bed* wake = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw KelException("request: the server " + address() + " is closed");
      const std::size_t place = track(slot);
      tasks_.push_back(Task{std::move(slot), std::move(service), std::move(request), place});
      // Each queued request has a worker on its way, unless every worker is
      // inside a request (the first to finish takes it).
      if (tasks_.size() > called_) wake = wakeOne();
    }
    if (wake) wake->woken.notify_one();
  }

  void close() {
    if (inherited()) return;
    std::set<std::string> names;
    std::vector<std::shared_ptr<ReplySlot>> inFlight;
    std::deque<Task> tasks;
    std::uint64_t stopper = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      names.swap(names_);
      inFlight.swap(inFlight_);
      freePlaces_.clear();
      tasks.swap(tasks_);
      stopper = stopper_;
    }
    for (const auto& bed : beds_) bed->woken.notify_all();
    if (stopper != 0) removeStopper(stopper);
    std::vector<std::shared_ptr<rr::RrEntity>> dropped;
    for (const auto& name : names) dropped.push_back(kel_->directory().remove(serviceAddress(name)));
    const auto error = makeExceptionPtr(KelException("request: the server " + address() + " closed"));
    for (const auto& slot : inFlight) {
      if (slot) slot->fail(error);
    }
    // Queued requests, their services and the service shares go here, outside the locks.
  }

 private:
  struct Task {
    std::shared_ptr<ReplySlot> slot;
    std::shared_ptr<rr::RrEntity> service;
    transport::ClientChannel::Request request;
    std::size_t place;  // in inFlight_
  };

  // Where a worker sleeps; made with the server, so a worker woken after
  // the mutex is released is still there to be notified.
  using Bed = Sleepers::Bed;

  std::string serviceAddress(const std::string& name) const { return address_.base() + "/" + name; }

  // A client names a service by the address text base + "/" + name, read by
  // the same parser; a name whose text does not read back as exactly that
  // address would be registered where no client can reach it.
  void checkReachable(const std::string& name) const {
    const std::string text = serviceAddress(name);
    std::string why;
    try {
      const Address parsed = parseAddress(text);
      if (parsed.full() == text) return;
      why = "the address " + quoted(text) + " reads as " + quoted(parsed.full()) +
            " ('?' and '#' end the service name)";
    } catch (const KelException&) {
      // Its text would show the name unescaped, and cut at a NUL.
      why = "the address " + quoted(text) + " is no valid URI";
    }
    throw KelException("registerServiceEntity: no client address reaches the service name " + quoted(name) + ": " +
                       why);
  }

  // The requests not yet answered, failed by close; each keeps its place, so
  // adding and removing one needs no search. The mutex is held.
  std::size_t track(std::shared_ptr<ReplySlot> slot) {
    if (freePlaces_.empty()) {
      inFlight_.push_back(std::move(slot));
      return inFlight_.size() - 1;
    }
    const std::size_t place = freePlaces_.back();
    freePlaces_.pop_back();
    inFlight_[place] = std::move(slot);
    return place;
  }

  // The mutex is held; the share returned is dropped outside it.
  std::shared_ptr<ReplySlot> untrack(std::size_t place, const ReplySlot* slot) {
    if (place >= inFlight_.size() || inFlight_[place].get() != slot) return nullptr;  // closed meanwhile
    freePlaces_.push_back(place);
    return std::move(inFlight_[place]);
  }

  void finished(std::size_t place, const ReplySlot* slot) {
    std::shared_ptr<ReplySlot> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = untrack(place, slot);
  }

  // Calls the worker that went to sleep last (the mutex is held), to be
  // notified once the mutex is released.
  Bed* wakeOne() {
    Bed* bed = sleepers_.callLatest();
    if (bed != nullptr) ++called_;
    return bed;
  }

  // A worker: takes the oldest request whenever it is free, else sleeps
  // until called. It does not poll for the next request: a client paced
  // slower than the poll would find both this worker and itself on one CPU,
  // each waiting for the other's poll to end.
  void run(Bed& bed) {
    // Shares of the slot this worker completed last, dropped once it has
    // taken the next request or before it sleeps: dropping one at once would
    // take its future's lock while the client that just woke reads the reply
    // under it.
    std::vector<std::shared_ptr<ReplySlot>> spent;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
      if (!tasks_.empty()) {
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        const std::size_t place = task.place;
        std::shared_ptr<ReplySlot> slot = task.slot;
        lock.unlock();
        spent.clear();
        const bool ended = serve(std::move(task));
        lock.lock();
        if (ended) spent.push_back(untrack(place, slot.get()));
        spent.push_back(std::move(slot));
        continue;
      }
      if (!spent.empty()) {
        lock.unlock();
        spent.clear();
        lock.lock();
        continue;
      }
      if (sleepers_.sleep(lock, bed, [this] { return closed_; })) --called_;
    }
  }

  // Runs one request and completes its reply when the service gave it at
  // once (or failed); true then, false when the service's future completes
  // it later. Runs outside the mutex; the request and its share of the
  // service go with the task, here.
  bool serve(Task task) {
    ReplySlot& slot = *task.slot;
    if (slot.done()) return true;  // timed out while queued
    boost::future<std::string> reply;
    try {
      reply = task.request(*task.service);
    } catch (...) {
      if (!std::current_exception()) throw;  // the thread is being cancelled
      slot.fail(transport::currentException());
      return true;
    }
    task.service.reset();
    if (!reply.valid()) {
      slot.fail(makeExceptionPtr(KelException("request: the service gave no reply")));
      return true;
    }
    if (reply.is_ready()) {
      complete(slot, reply);
      return true;
    }
    // A service's pending future completes later, on whatever thread sets it;
    // no worker waits for it.
    std::weak_ptr<ServerCore> weak = weak_from_this();
    reply.then(boost::launch::sync, [slot = task.slot, place = task.place, weak](boost::future<std::string> done) {
      complete(*slot, done);
      if (auto self = weak.lock()) self->finished(place, slot.get());
    });
    return false;
  }

  static void complete(ReplySlot& slot, boost::future<std::string>& reply) {
    try {
      slot.setValue(reply.get());
    } catch (...) {
      slot.fail(transport::currentException());
    }
  }

  std::shared_ptr<KelImpl> kel_;
  const Address address_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Bed>> beds_;  // one per worker
  Sleepers sleepers_;                       // of them, those asleep and not called
  std::size_t called_ = 0;                  // workers called and not yet awake: each takes a queued request
  bool closed_ = false;
  std::set<std::string> names_;
  std::deque<Task> tasks_;
  std::vector<std::shared_ptr<ReplySlot>> inFlight_;
  std::vector<std::size_t> freePlaces_;
  std::uint64_t stopper_ = 0;
};

namespace {

class ServerImpl final : public rr::Server {
 public:
  explicit ServerImpl(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  ~ServerImpl() override { core_->close(); }
  void registerServiceEntity(const std::string& serviceName, std::shared_ptr<rr::RrEntity> service,
                             const std::string& packageName, const std::string& registryName) override {
    core_->registerService(serviceName, std::move(service), packageName, registryName);
  }
  void unregisterServiceEntity(const std::string& serviceName) override { core_->unregisterService(serviceName); }
  std::string getAddress() const override { return core_->address(); }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace

// ---------------------------------------------------------------- ChannelImpl

class ChannelImpl final : public transport::ClientChannel,
                          public std::enable_shared_from_this<ChannelImpl>,
                          private ForkAware {
 public:
  ChannelImpl(std::shared_ptr<KelImpl> kel, std::string address, std::chrono::milliseconds timeout)
      : kel_(std::move(kel)), address_(std::move(address)), timeout_(timeout),
        requestTimeoutText_(std::make_shared<const std::string>("request to " + address_ + ": no reply within " +
                                                                std::to_string(timeout_.count()) + " ms")),
        connectTimeoutText_(std::make_shared<const std::string>("connect to " + address_ + ": no service within " +
                                                                std::to_string(timeout_.count()) + " ms")),
        strand_(std::make_shared<Strand>()) {}

  ~ChannelImpl() override { kel_->directory().unwatch(address_, this); }

  boost::future<std::string> request(Request request) override {
    if (!request) throw KelException("request: empty request");
    throwIfShutdown("request");
    // Before the request is sent: its deadline must be able to fire.
    Timer::instance().start();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw KelException("request to " + address_ + ": the client is closed");
    }
    auto entry = kel_->directory().find(address_);
    std::shared_ptr<ServerCore> server = entry ? entry->server.lock() : nullptr;
    if (!server) throw KelException("request to " + address_ + ": no service is registered at this address");
    auto slot = std::make_shared<ReplySlot>(requestTimeoutText_);
    auto future = slot->future();
    const auto deadline = deadlineAfter(timeout_);
    {
      // Kept until it completes, for close to fail it.
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw KelException("request to " + address_ + ": the client is closed");
      track(slot);
    }
    server->submit(slot, std::move(entry->service), std::move(request));
    slot->arm(deadline);
    return future;
  }

  std::chrono::milliseconds requestTimeout() const override { return timeout_; }
  std::shared_ptr<Kel> getKel() const override { return kel_; }

  void close() override { shut(true); }
  void detach() override { shut(false); }

  boost::future<void> asyncConnect() override {
    auto slot = std::make_shared<Slot<void>>(connectTimeoutText_);
    auto future = slot->future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        slot->fail(makeExceptionPtr(KelException("connect to " + address_ + ": the client is closed")));
        return future;
      }
      // Connects that timed out are dropped here rather than kept forever.
      connects_.erase(std::remove_if(connects_.begin(), connects_.end(), [](const auto& c) { return c->done(); }),
                      connects_.end());
      connects_.push_back(slot);
    }
    if (reachable()) {
      connected();
    } else {
      try {
        throwIfShutdown("connect");
        slot->arm(deadlineAfter(timeout_));
      } catch (...) {
        slot->fail(transport::currentException());
      }
    }
    return future;
  }

  rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) override {
    if (!listener) throw KelException("registerConnectionListener: empty listener");
    Executor::instance().start();  // listeners are called on a dispatcher
    auto state = std::make_shared<Listener>();
    state->function = listener;
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw KelException("registerConnectionListener: the client is closed");
      id = nextListener_++;
      listeners_.emplace(id, state);
    }
    std::weak_ptr<ChannelImpl> weak = weak_from_this();
    return rr::ListenerRegistration([weak, id] {
      if (auto self = weak.lock()) self->removeListener(id);
    });
  }

  // Told by the directory when the service at the address comes or goes.
  void connectionChanged(bool up) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      for (auto& entry : listeners_) listeners.push_back(entry.second);
    }
    for (auto& listener : listeners) {
      strand_->post([listener, up] {
        if (listener->active) listener->function(up);
      });
    }
    if (up) connected();
  }

 private:
  struct Listener {
    std::function<void(bool)> function;
    std::atomic<bool> active{true};
  };

  bool reachable() const {
    auto entry = kel_->directory().find(address_);
    return entry && !entry->server.expired();
  }

  void connected() {
    std::vector<std::shared_ptr<Slot<void>>> connects;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connects.swap(connects_);
    }
    for (auto& slot : connects) slot->setValue();
  }

  // Closes the channel; failRequests: also fail the requests in flight.
  void shut(bool failRequests) {
    if (inherited()) return;
    std::map<std::uint64_t, std::shared_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<Slot<void>>> connects;
    std::vector<std::weak_ptr<ReplySlot>> requests;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      listeners.swap(listeners_);
      connects.swap(connects_);
      requests.swap(requests_);
    }
    kel_->directory().unwatch(address_, this);
    for (auto& entry : listeners) entry.second->active = false;
    const auto error = makeExceptionPtr(KelException("connect to " + address_ + ": the client is closed"));
    for (auto& slot : connects) slot->fail(error);
    if (failRequests) {
      // Whoever waits for a reply wakes now; a reply coming later is dropped.
      const auto requestError = makeExceptionPtr(KelException("request to " + address_ + ": the client is closed"));
      for (auto& weak : requests) {
        if (auto slot = weak.lock()) slot->fail(requestError);
      }
    }
    // Listener functions are released here, outside the lock.
  }

  // Keeps a request for close; called with mutex_ held. Slots that have
  // ended are dropped once the list has doubled, so it stays within twice
  // the requests in flight.
  void track(const std::shared_ptr<ReplySlot>& slot) {
    if (requests_.size() >= pruneAt_) {
      requests_.erase(std::remove_if(requests_.begin(), requests_.end(), [](const auto& r) { return r.expired(); }),
                      requests_.end());
      pruneAt_ = std::max<std::size_t>(kMinPruneAt, 2 * requests_.size());
    }
    requests_.push_back(slot);
  }

  void removeListener(std::uint64_t id) {
    std::shared_ptr<Listener> removed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = listeners_.find(id);
      if (it == listeners_.end()) return;
      removed = std::move(it->second);
      listeners_.erase(it);
    }
    removed->active = false;
  }

  std::shared_ptr<KelImpl> kel_;
  const std::string address_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<const std::string> requestTimeoutText_;
  const std::shared_ptr<const std::string> connectTimeoutText_;
  std::shared_ptr<Strand> strand_;
  std::mutex mutex_;
  bool closed_ = false;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t nextListener_ = 1;
  std::vector<std::shared_ptr<Slot<void>>> connects_;
  static constexpr std::size_t kMinPruneAt = 64;
  std::vector<std::weak_ptr<ReplySlot>> requests_;  // those not known to have ended
  std::size_t pruneAt_ = kMinPruneAt;
};

// ---------------------------------------------------------------- ServiceDirectory

void ServiceDirectory::add(const std::string& address, std::weak_ptr<ServerCore> server,
                           std::shared_ptr<rr::RrEntity> service) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (services_.count(address) != 0) {
      throw KelException("registerServiceEntity: a service is already registered at " + address);
    }
    services_.emplace(address, Entry{std::move(server), std::move(service)});
  }
  notify(address, true);
}

std::shared_ptr<rr::RrEntity> ServiceDirectory::remove(const std::string& address) {
  std::shared_ptr<rr::RrEntity> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = services_.find(address);
    if (it == services_.end()) return nullptr;
    removed = std::move(it->second.service);
    services_.erase(it);
  }
  notify(address, false);
  return removed;
}

std::optional<ServiceDirectory::Entry> ServiceDirectory::find(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(address);
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

void ServiceDirectory::watch(const std::string& address, const std::shared_ptr<ChannelImpl>& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  watchers_.emplace(address, channel);
}

void ServiceDirectory::unwatch(const std::string& address, const ChannelImpl* channel) {
  std::vector<std::weak_ptr<ChannelImpl>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto range = watchers_.equal_range(address);
  for (auto it = range.first; it != range.second;) {
    auto locked = it->second.lock();
    if (!locked || locked.get() == channel) {
      dropped.push_back(std::move(it->second));
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServiceDirectory::notify(const std::string& address, bool up) {
  std::vector<std::shared_ptr<ChannelImpl>> channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto range = watchers_.equal_range(address);
    for (auto it = range.first; it != range.second; ++it) {
      if (auto channel = it->second.lock()) channels.push_back(std::move(channel));
    }
  }
  for (auto& channel : channels) channel->connectionChanged(up);
}

// ---------------------------------------------------------------- factories

std::shared_ptr<rr::Server> makeServer(std::shared_ptr<KelImpl> kel, const Address& address, std::size_t workers) {
  throwIfShutdown("cannot create a server");
  auto core = makeShared<ServerCore>(std::move(kel), address);
  core->start(workers);
  return makeShared<ServerImpl>(std::move(core));
}

std::shared_ptr<transport::ClientChannel> makeChannel(std::shared_ptr<KelImpl> kel, const Address& address,
                                                      std::chrono::milliseconds timeout) {
  auto channel = makeShared<ChannelImpl>(kel, address.full(), timeout);
  kel->directory().watch(address.full(), channel);
  return channel;
}

}  // namespace vek::kel::impl
