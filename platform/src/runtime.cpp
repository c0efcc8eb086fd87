// Middleware threads: their registry and hooks, shutdown, the dispatcher pool
// and the deadline timer.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <list>
#include <new>
#include <system_error>
#include <thread>

#include <boost/exception_ptr.hpp>

#include "internal.hpp"
#include "vek/kel/Runtime.hpp"

namespace vek::kel {

namespace transport {

boost::exception_ptr currentException() {
  // Wrap the standard exception_ptr in Boost's clone-enabled wrapper, which
  // boost::rethrow_exception unwraps with std::rethrow_exception.
  const std::exception_ptr inFlight = std::current_exception();
  try {
    throw boost::enable_current_exception(boost::exception_detail::std_exception_ptr_wrapper(inFlight));
  } catch (...) {
    return boost::current_exception();
  }
}

double nowSeconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

}  // namespace transport

namespace impl {
namespace {

constexpr std::size_t kDrainBatch = 64;
// How long shutdown() waits for threads before it abandons them.
constexpr auto kShutdownWait = std::chrono::seconds(5);
// How often a bounded wait asks whether it is interrupted.
constexpr auto kInterruptPoll = std::chrono::milliseconds(10);

thread_local bool tMiddlewareThread = false;

// Forks between the process that loaded the middleware and this one.
std::atomic<std::uint64_t> forks{0};

void afterForkInChild();

// Fails the start of the thread name with a KelException: error itself when
// it is one (the middleware refuses threads), else one saying why.
[[noreturn]] void throwCannotStart(const std::string& name, const std::exception_ptr& error) {
  std::string reason;
  try {
    std::rethrow_exception(error);
  } catch (const KelException&) {
    throw;
  } catch (const std::system_error& e) {
    reason = e.code() == std::errc::resource_unavailable_try_again
                 ? "no memory or other resource for another thread (" + e.code().message() + ")"
                 : e.code().message();
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "an exception of unknown type";
  }
  throw KelException("cannot start the middleware thread " + name + ": " + reason);
}

class Threads {
 public:
  static Threads& instance() { return *current().load(std::memory_order_acquire); }

  // In the child of a fork, only the forking thread exists, and the locks of
  // the runtime may be held by threads that are gone. A runtime that had
  // started threads is left behind untouched (its records are never joined
  // nor destroyed) for one that starts none.
  // True when it replaced the runtime.
  static bool replaceAfterFork() {
    Threads* inherited = current().load(std::memory_order_relaxed);
    if (!inherited->started_.load(std::memory_order_relaxed)) return false;
    current().store(new Threads("the middleware does not run in a process forked from one where it had started "
                                "threads (fork copies no threads)"),
                    std::memory_order_release);
    return true;
  }

  void setHooks(runtime::ThreadHooks hooks) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_ = std::make_shared<const runtime::ThreadHooks>(std::move(hooks));
  }

  void start(const std::string& name, std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) throw KelException(refusal_ + ": cannot start " + name);
    if (!exitHandler_) {
      // Registered once the embedding's own statics exist, so that the
      // threads stop before those are destroyed at exit.
      exitHandler_ = true;
      std::atexit([] { runtime::shutdown(); });
    }
    reap();
    try {
      // The record comes first: once the thread exists nothing may throw, as
      // a joinable std::thread that is destroyed ends the process.
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back(Record{std::thread(), done});
      try {
        threads_.back().thread = std::thread([this, name, body = std::move(body), done, hooks = hooks_]() mutable {
          tMiddlewareThread = true;
          pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
          if (hooks && hooks->onStart) runDroppingErrors(hooks->onStart);
          runDroppingErrors(body);
          body = nullptr;  // drop what the body captured before the stop hook
          if (hooks && hooks->onStop) runDroppingErrors(hooks->onStop);
          {
            std::lock_guard<std::mutex> ended(mutex_);
            done->store(true);
          }
          changed_.notify_all();
        });
      } catch (...) {
        threads_.pop_back();
        throw;
      }
    } catch (...) {
      if (!std::current_exception()) throw;  // the calling thread is being cancelled
      throwCannotStart(name, std::current_exception());
    }
    started_.store(true, std::memory_order_relaxed);
  }

  std::uint64_t addStopper(std::function<void()> stopper) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto id = nextStopper_++;
    stoppers_.emplace(id, std::move(stopper));
    return id;
  }

  void removeStopper(std::uint64_t id) {
    std::function<void()> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stoppers_.find(id);
    if (it != stoppers_.end()) {
      removed = std::move(it->second);
      stoppers_.erase(it);
    }
  }

  // Stops the threads and waits for them until deadline or until interrupted
  // says so. Those still running then are abandoned: detached, never joined,
  // left to end with the process.
  bool shutdown(Clock::time_point deadline, const std::function<bool()>& interrupted) {
    std::map<std::uint64_t, std::function<void()>> stoppers;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (shutdown_) {
        // Another caller is stopping: wait until it has finished.
        if (!onMiddlewareThread()) waitUntil(lock, [this] { return complete_; }, deadline, interrupted);
        return complete_ && abandoned_ == 0;
      }
      shutdown_ = true;
      stoppers.swap(stoppers_);
    }
    for (auto& entry : stoppers) {
      try {
        entry.second();
      } catch (...) {
      }
    }
    stoppers.clear();
    std::list<Record> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    bool waiting = true;
    std::size_t abandoned = 0;
    for (auto& record : threads) {
      if (record.thread.get_id() == std::this_thread::get_id()) {
        record.thread.detach();
        continue;
      }
      if (waiting) {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting = waitUntil(lock, [&record] { return record.done->load(); }, deadline, interrupted);
      }
      if (record.done->load()) {
        record.thread.join();
      } else {
        record.thread.detach();
        ++abandoned;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      complete_ = true;
      abandoned_ = abandoned;
    }
    changed_.notify_all();
    return abandoned == 0;
  }

  bool isShutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdown_;
  }

  std::string refusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
  }

 private:
  struct Record {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Threads() = default;
  // A runtime that is shut down from the start, for the given reason.
  explicit Threads(std::string refusal) : refusal_(std::move(refusal)), shutdown_(true), complete_(true) {}

  static std::atomic<Threads*>& current() {
    // Outlives every static destructor that may stop threads; registered for
    // fork before any thread can exist.
    static std::atomic<Threads*> threads{[] {
      pthread_atfork(nullptr, nullptr, &afterForkInChild);
      return new Threads();
    }()};
    return threads;
  }

  // Waits on changed_ until ready() holds (true), the deadline passes or
  // interrupted() says so (false); interrupted is asked without the lock.
  template <class Ready>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Ready ready, Clock::time_point deadline,
                 const std::function<bool()>& interrupted) {
    while (!ready()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      changed_.wait_until(lock, std::min(deadline, now + kInterruptPoll));
      if (ready()) return true;
      if (interrupted) {
        lock.unlock();
        const bool stop = interrupted();
        lock.lock();
        if (stop) return ready();
      }
    }
    return true;
  }

  // Joins threads that have ended (servers closed); called with the lock held.
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // a thread ended, or shutdown completed
  std::shared_ptr<const runtime::ThreadHooks> hooks_;
  std::list<Record> threads_;
  std::map<std::uint64_t, std::function<void()>> stoppers_;
  std::uint64_t nextStopper_ = 1;
  std::string refusal_ = "the middleware is shut down";
  std::atomic<bool> started_{false};
  bool shutdown_ = false;
  bool complete_ = false;
  bool exitHandler_ = false;
  std::size_t abandoned_ = 0;
};

// Stops the threads when the library is unloaded or the process exits
// without an explicit shutdown.
struct ShutdownAtExit {
  ShutdownAtExit() { Threads::instance(); }
  ~ShutdownAtExit() { runtime::shutdown(); }
} shutdownAtExit;

}  // namespace

void startThread(const std::string& name, std::function<void()> body) {
  Threads::instance().start(name, std::move(body));
}

bool onMiddlewareThread() { return tMiddlewareThread; }

std::uint64_t forkGeneration() noexcept { return forks.load(std::memory_order_relaxed); }

void throwIfShutdown(const char* what) {
  Threads& threads = Threads::instance();
  if (threads.isShutdown()) throw KelException(threads.refusal() + ": " + what);
}

std::uint64_t addStopper(std::function<void()> stopper) { return Threads::instance().addStopper(std::move(stopper)); }

void removeStopper(std::uint64_t id) { Threads::instance().removeStopper(id); }

// ---------------------------------------------------------------- Executor

namespace {

// Ends a forked child at its exit, before the exit handlers registered
// earlier run: they belong to the parent, and one that waits there for a
// thread of the parent, or for a lock such a thread held at the fork, would
// wait for ever.
void endForkedChild(int status, void*) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void afterForkInChild() {
  forks.fetch_add(1, std::memory_order_relaxed);
  on_exit(&endForkedChild, nullptr);
  if (Threads::replaceAfterFork()) {
    Executor::replaceAfterFork();
    Timer::replaceAfterFork();
  }
}

}  // namespace

std::atomic<Executor*>& Executor::current() {
  static std::atomic<Executor*> executor{new Executor()};
  return executor;
}

void Executor::replaceAfterFork() { current().store(new Executor(), std::memory_order_release); }

Executor& Executor::instance() { return *current().load(std::memory_order_acquire); }

bool Executor::startMissing() {
  std::lock_guard<std::mutex> starting(startMutex_);
  std::exception_ptr failure;
  while (running_.load(std::memory_order_relaxed) < kDispatchers) {
    try {
      if (!stopperAdded_) {
        addStopper([this] { stop(); });
        stopperAdded_ = true;
      }
      Sleepers::Bed* bed = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;
        bed = &dispatchers_.emplace_back();
      }
      try {
        startThread("kel-dispatch", [this, bed] { run(*bed); });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        dispatchers_.pop_back();  // no thread has it
        throw;
      }
    } catch (...) {
      if (!std::current_exception()) throw;  // the calling thread is being cancelled
      failure = std::current_exception();
      break;
    }
    running_.fetch_add(1, std::memory_order_release);
  }
  // Those that run serve the work; a later start tries the others again.
  if (running_.load(std::memory_order_relaxed) != 0) return true;
  if (runtime::isShutdown()) {
    // As after shutdown: nothing is dispatched.
    stop();
    return false;
  }
  throwCannotStart("kel-dispatch", failure);
}

bool Executor::post(std::function<void()> task) {
  if (running_.load(std::memory_order_acquire) == 0 && !startMissing()) return false;
  Sleepers::Bed* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    // A searching dispatcher takes this task or an earlier one at once, and
    // wakes others for what is left then.
    if (searching_.load() == 0) wake = wakeSleeping();
  }
  if (wake != nullptr) wake->woken.notify_one();
  return true;
}

Sleepers::Bed* Executor::wakeSleeping() {
  Sleepers::Bed* dispatcher = sleeping_.callLatest();
  if (dispatcher != nullptr) searching_.fetch_add(1);
  return dispatcher;
}

void Executor::run(Sleepers::Bed& self) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool searching = false;  // counted in searching_
  auto stopSearching = [&] {
    if (searching) searching_.fetch_sub(1);
    searching = false;
  };
  std::vector<Sleepers::Bed*> wakes;
  wakes.reserve(kDispatchers);
  for (;;) {
    if (stopped_) {
      stopSearching();
      return;
    }
    if (tasks_.empty()) {
      stopSearching();
      searching = sleeping_.sleep(lock, self, [this] { return stopped_; });  // counted by whoever called it
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    stopSearching();
    // Every task left gets a dispatcher of its own: one searching, or one woken now.
    while (searching_.load() < tasks_.size()) {
      Sleepers::Bed* other = wakeSleeping();
      if (other == nullptr) break;
      wakes.push_back(other);
    }
    lock.unlock();
    for (Sleepers::Bed* other : wakes) other->woken.notify_one();
    wakes.clear();
    runDroppingErrors(task);
    task = nullptr;
    // Bound to look at the queue before it may sleep: posts meanwhile need not wake another.
    searching_.fetch_add(1);
    searching = true;
    lock.lock();
  }
}

void Executor::stop() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  dropped.swap(tasks_);
  queued_.store(0, std::memory_order_relaxed);
  // Under the lock: a start may be adding a dispatcher.
  for (auto& dispatcher : dispatchers_) dispatcher.woken.notify_all();
}

// ---------------------------------------------------------------- Strand

void Strand::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
  }
  schedule();
}

void Strand::schedule() {
  auto self = shared_from_this();
  bool posted = false;
  try {
    posted = Executor::instance().post([self] { self->drain(); });
  } catch (...) {
    if (!std::current_exception()) throw;  // the calling thread is being cancelled
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    return;
  }
  if (!posted) {
    std::deque<std::function<void()>> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    dropped.swap(tasks_);
  }
}

void Strand::drain() {
  for (std::size_t n = 0; n < kDrainBatch; ++n) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    runDroppingErrors(task);
  }
  // Give other strands a turn.
  schedule();
}

// ---------------------------------------------------------------- Timer

std::atomic<Timer*>& Timer::current() {
  static std::atomic<Timer*> timer{new Timer()};
  return timer;
}

Timer& Timer::instance() { return *current().load(std::memory_order_acquire); }

void Timer::replaceAfterFork() { current().store(new Timer(), std::memory_order_release); }

void Timer::startMissing() {
  std::lock_guard<std::mutex> starting(startMutex_);
  if (running_.load(std::memory_order_relaxed)) return;
  try {
    if (!stopperAdded_) {
      addStopper([this] { stop(); });
      stopperAdded_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) throw KelException("the middleware is shut down");
    }
    startThread("kel-timer", [this] { run(); });
  } catch (...) {
    if (!std::current_exception()) throw;  // the calling thread is being cancelled
    // After shutdown, deadlines fail at once as the stop failed those it found.
    if (runtime::isShutdown()) stop();
    throwCannotStart("kel-timer", std::current_exception());
  }
  running_.store(true, std::memory_order_release);
}

std::uint64_t Timer::schedule(Clock::time_point deadline, std::weak_ptr<Expirable> target) {
  start();
  bool earliest = false;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) throw KelException("the middleware is shut down");
    id = nextId_++;
    // Wake the timer only when it sleeps past this deadline. Most deadlines
    // are later than the one it sleeps until, which stays set when that entry
    // is cancelled: one early wake then costs less than a wake per request.
    earliest = deadline < sleepsUntil_;
    entries_.emplace(deadline, std::make_pair(id, std::move(target)));
  }
  if (earliest) changed_.notify_one();
  return id;
}

void Timer::cancel(std::uint64_t id, Clock::time_point deadline) {
  std::weak_ptr<Expirable> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto range = entries_.equal_range(deadline);
  for (auto entry = range.first; entry != range.second; ++entry) {
    if (entry->second.first == id) {
      dropped = std::move(entry->second.second);
      entries_.erase(entry);
      break;
    }
  }
}

void Timer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    if (entries_.empty()) {
      sleepsUntil_ = Clock::time_point::max();
      changed_.wait(lock);
      sleepsUntil_ = Clock::time_point::min();
      continue;
    }
    const auto next = entries_.begin()->first;
    if (Clock::now() < next) {
      sleepsUntil_ = next;
      changed_.wait_until(lock, next);
      sleepsUntil_ = Clock::time_point::min();
      continue;
    }
    std::vector<std::weak_ptr<Expirable>> expired;
    const auto now = Clock::now();
    while (!entries_.empty() && entries_.begin()->first <= now) {
      expired.push_back(std::move(entries_.begin()->second.second));
      entries_.erase(entries_.begin());
    }
    lock.unlock();
    for (auto& weak : expired) {
      if (auto target = weak.lock()) target->expire(false);
    }
    expired.clear();
    lock.lock();
  }
}

void Timer::stop() {
  std::vector<std::weak_ptr<Expirable>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& entry : entries_) pending.push_back(std::move(entry.second.second));
    entries_.clear();
  }
  changed_.notify_all();
  for (auto& weak : pending) {
    if (auto target = weak.lock()) target->expire(true);
  }
}

}  // namespace impl

namespace runtime {

std::int64_t& waitDeadline() noexcept {
  thread_local std::int64_t deadline = 0;
  return deadline;
}

void setThreadHooks(ThreadHooks hooks) { impl::Threads::instance().setHooks(std::move(hooks)); }

void shutdown() { shutdownUntil(std::chrono::steady_clock::now() + impl::kShutdownWait, nullptr); }

bool shutdownUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& interrupted) {
  return impl::Threads::instance().shutdown(deadline, interrupted);
}

bool isShutdown() { return impl::Threads::instance().isShutdown(); }

}  // namespace runtime
}  // namespace vek::kel
