// Runtime: shutdown stops every middleware thread, and gives up on those that
// do not end; a forked child has none of the parent's threads; threads that
// could not start start later. Shutdown and a capped address space cannot be
// undone, so each case runs in a child process.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Runtime.hpp"

using namespace std::chrono_literals;
using keltest::Sample;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::_Exit(1);
  }
}

template <class F>
bool throwsKelException(F f, const char* saying = "") {
  try {
    f();
  } catch (const vek::kel::KelException& error) {
    return std::strstr(error.what(), saying) != nullptr;
  } catch (...) {
  }
  return false;
}

// Busy middleware, then shutdown; exits 0 when everything held.
void busyThenShutdown() {
  auto srv = keltest::server("inproc://rt-busy");
  keltest::registerEcho(*srv, "echo", std::make_shared<keltest::EchoService>([](const std::string& t) { return t; }));
  srv->registerServiceEntity("silent", std::make_shared<keltest::SilentEcho>(), "keltest", "keltest_AsyncEcho");
  auto cli = keltest::client("inproc://rt-busy/echo");
  check(cli->echo("x") == "x", "echo before shutdown");
  auto silent = keltest::client("inproc://rt-busy/silent");
  auto pending = silent->echoAsync("x");

  auto pub = keltest::publisher("inproc://rt/topic");
  auto sub = keltest::subscriber("inproc://rt/topic");
  std::atomic<int> delivered{0};
  auto subscription = sub->subscribeAsync(vek::kel::ps::DataEventFilter<Sample>(), [&](auto&, auto&) { ++delivered; });
  pub->publish(*pub->createDataEntity(), 1000ms);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  check(delivered.load() == 1, "async delivery before shutdown");

  check(!vek::kel::runtime::isShutdown(), "not shut down yet");
  vek::kel::runtime::shutdown();
  check(vek::kel::runtime::isShutdown(), "shut down");
  check(keltest::hookedThreadsStopped() > 0, "stop hooks ran");
  vek::kel::runtime::shutdown();  // idempotent

  check(throwsKelException([&] { pending.get(); }), "a request waiting for its reply fails");
  check(throwsKelException([&] { cli->echo("x"); }), "requests fail");
  check(throwsKelException([] { keltest::server("inproc://rt-after"); }), "no new server");
  check(throwsKelException([&] {
          sub->subscribeAsync(vek::kel::ps::DataEventFilter<Sample>(), [](auto&, auto&) {});
        }),
        "no new asynchronous subscription");
  pub->publish(*pub->createDataEntity(), 0ms);
  check(sub->read(0).size() == 2, "queues without threads still work");
  std::_Exit(0);
}

}  // namespace

TEST(RuntimeDeathTest, ShutdownStopsEveryThreadAndFailsWhatNeedsOne) {
  EXPECT_EXIT(busyThenShutdown(), ::testing::ExitedWithCode(0), "");
}

namespace {

// A subscription whose callback never returns, entered.
struct Stuck {
  Stuck() {
    subscription = sub->subscribeAsync(vek::kel::ps::DataEventFilter<Sample>(), [this](auto&, auto&) {
      entered = true;
      for (;;) std::this_thread::sleep_for(1h);
    });
    pub->publish(*pub->createDataEntity(), 1000ms);
    check(keltest::eventually([this] { return entered.load(); }), "the callback runs");
  }
  std::unique_ptr<vek::kel::ps::Publisher<Sample>> pub = keltest::publisher("inproc://rt-stuck");
  std::shared_ptr<vek::kel::ps::Subscriber<Sample>> sub = keltest::subscriber("inproc://rt-stuck");
  std::unique_ptr<vek::kel::ps::Subscription> subscription;
  std::atomic<bool> entered{false};
};

void abandonAtTheDeadline() {
  Stuck stuck;
  check(!vek::kel::runtime::shutdownUntil(std::chrono::steady_clock::now() + 200ms, nullptr),
        "the stuck thread is abandoned");
  check(vek::kel::runtime::isShutdown(), "shut down");
  check(!vek::kel::runtime::shutdownUntil(std::chrono::steady_clock::now() + 1h, nullptr),
        "a second call returns at once");
  vek::kel::runtime::shutdown();
  std::_Exit(0);
}

void abandonWhenInterrupted() {
  Stuck stuck;
  int asked = 0;
  check(!vek::kel::runtime::shutdownUntil(std::chrono::steady_clock::now() + 1h, [&asked] { return ++asked == 3; }),
        "the stuck thread is abandoned");
  check(asked == 3, "asked until it said so");
  std::_Exit(0);
}

// The exit status of child, or -1 when it does not end in time.
int statusOf(pid_t child) {
  int status = 0;
  const bool ended = keltest::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 30s);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool echoes(const std::string& address) {
  auto srv = keltest::server(address);
  keltest::registerEcho(*srv, "echo", std::make_shared<keltest::EchoService>([](const std::string& t) { return t; }));
  return keltest::client(address + "/echo")->echo("x") == "x";
}

// Children end with exit(), which runs the exit handlers: none of them may
// wait for threads of the parent.
void forkedChildren() {
  pid_t child = fork();
  if (child == 0) std::exit(echoes("inproc://rt-fork-early") ? 0 : 1);
  check(statusOf(child) == 0, "a child of a process without middleware threads has a middleware of its own");

  auto srv = keltest::server("inproc://rt-fork");
  keltest::registerEcho(*srv, "echo", std::make_shared<keltest::EchoService>([](const std::string& t) { return t; }));
  auto cli = keltest::client("inproc://rt-fork/echo");
  check(cli->echo("x") == "x", "echo in the parent");
  child = fork();
  if (child == 0) {
    const bool refused = throwsKelException([] { keltest::server("inproc://rt-fork-child"); }, "forked") &&
                         throwsKelException([&] { cli->echo("x"); }, "forked");
    vek::kel::runtime::shutdown();
    std::exit(refused ? 0 : 1);
  }
  check(statusOf(child) == 0, "a child of a process with middleware threads refuses to start any");
  check(cli->echo("y") == "y", "the parent goes on");
  std::_Exit(0);
}

}  // namespace

TEST(RuntimeDeathTest, ShutdownAbandonsThreadsStillRunningAtTheDeadline) {
  EXPECT_EXIT(abandonAtTheDeadline(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeDeathTest, ShutdownStopsWaitingWhenInterrupted) {
  EXPECT_EXIT(abandonWhenInterrupted(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeDeathTest, ForkedChildrenHaveNoneOfTheParentsThreads) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support starting threads in a child forked from a threaded process";
#endif
  EXPECT_EXIT(forkedChildren(), ::testing::ExitedWithCode(0), "");
}

namespace {

std::size_t defaultStackSize() {
  pthread_attr_t attr;
  std::size_t size = 0;
  pthread_getattr_default_np(&attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Caps the address space at headroom above what the process maps now;
// returns the limit to restore. Threads share one malloc arena from then on:
// a new thread's own arena, mapped and trimmed by that thread, would move
// what is mapped once the cap is set.
rlimit capAddressSpace(std::size_t headroom) {
  rlimit previous{};
  getrlimit(RLIMIT_AS, &previous);
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit capped = previous;
  capped.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
  setrlimit(RLIMIT_AS, &capped);
  return previous;
}

// Threads that wait until released. The C library keeps the stacks of
// threads that ended for new ones, which then need no memory: under a cap,
// threads parked on them until no new thread starts leave none for the
// middleware.
class ParkedThreads {
 public:
  ParkedThreads() {
    // Room for every record before the cap.
    threads_.reserve(kMost);
    releases_.reserve(kMost);
  }
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;
  ~ParkedThreads() {
    while (!threads_.empty()) releaseOne();
  }

  // Parks threads until one cannot start (true), or kMost started (false).
  bool fillUp() {
    while (threads_.size() < kMost) {
      releases_.emplace_back();
      try {
        threads_.emplace_back([released = releases_.back().get_future()] { released.wait(); });
      } catch (const std::system_error&) {
        releases_.pop_back();
        return true;
      }
    }
    return false;
  }

  // Ends the thread parked last: its stack is free for one new thread.
  void releaseOne() {
    releases_.back().set_value();
    threads_.back().join();
    releases_.pop_back();
    threads_.pop_back();
  }

 private:
  static constexpr std::size_t kMost = 64;
  std::vector<std::promise<void>> releases_;
  std::vector<std::thread> threads_;
};

// The exit status of a case whose cap let a new thread start: it proves nothing here.
constexpr int kCapDoesNotStopThreads = 2;

void capOrLeave(std::size_t headroom, rlimit& previous, ParkedThreads& parked) {
  previous = capAddressSpace(headroom);
  if (!parked.fillUp()) std::_Exit(kCapDoesNotStopThreads);
}

// Threads of this process with the given name.
std::size_t threadsNamed(const std::string& name) {
  std::size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::string comm;
    std::ifstream(std::string("/proc/self/task/") + task->d_name + "/comm") >> comm;
    if (comm == name) ++count;
  }
  closedir(tasks);
  return count;
}

// An asynchronous echo that records what reaches it and never answers.
class Recording final : public keltest::AsyncEcho {
 public:
  boost::future<std::string> echo(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(text);
    promises_.emplace_back();
    return promises_.back().get_future();
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<boost::promise<std::string>> promises_;
};

template <class F>
bool timesOut(F& future) {
  if (future.wait_for(boost::chrono::seconds(30)) != boost::future_status::ready) return false;
  try {
    future.get();
  } catch (const vek::kel::TimeoutException&) {
    return true;
  } catch (...) {
  }
  return false;
}

void startOnceThreadsFit() {
  mallopt(M_ARENA_MAX, 1);  // see capAddressSpace
  auto srv = keltest::server("inproc://rt-cap", {{"rr.workers", "1"}});
  auto service = std::make_shared<Recording>();
  srv->registerServiceEntity("silent", service, "keltest", "keltest_AsyncEcho");
  const vek::kel::Properties timeout{{"rr.timeout_ms", "300"}};
  auto cli = keltest::client("inproc://rt-cap/silent", timeout);
  auto nobody = keltest::client("inproc://rt-cap-nobody/none", timeout);
  auto pub = keltest::publisher("inproc://rt-cap/topic");
  auto sub = keltest::subscriber("inproc://rt-cap/topic");
  std::atomic<int> delivered{0};
  auto count = [&](auto&, auto&) { ++delivered; };
  const vek::kel::ps::DataEventFilter<Sample> all;

  rlimit previous{};
  ParkedThreads parked;
  capOrLeave(defaultStackSize() / 2, previous, parked);  // half a stack: no new thread fits
  check(throwsKelException([&] { sub->subscribeAsync(all, count); }, "cannot start the middleware thread kel-dispatch"),
        "an asynchronous subscription fails without dispatchers");
  check(throwsKelException([&] { cli->registerConnectionListener([](bool) {}); }, "kel-dispatch"),
        "a connection listener fails without dispatchers");
  check(throwsKelException([&] { cli->echoAsync("capped"); }, "cannot start the middleware thread kel-timer"),
        "a request fails without the timer");
  auto connect = nobody->asyncConnect();
  check(throwsKelException([&] { connect.get(); }, "kel-timer"), "a connect fails without the timer");
  pub->publish(*pub->createDataEntity(), 1000ms);  // no asynchronous subscription: needs no thread
  setrlimit(RLIMIT_AS, &previous);

  auto subscription = sub->subscribeAsync(all, count);
  for (int i = 0; i < 3; ++i) pub->publish(*pub->createDataEntity(), 1000ms);
  check(keltest::eventually([&] { return delivered.load() == 3; }), "three asynchronous deliveries");
  auto late = nobody->asyncConnect();
  check(timesOut(late), "a connect times out");
  auto reply = cli->echoAsync("sent");
  check(timesOut(reply), "a request times out");
  check(service->received() == std::vector<std::string>{"sent"}, "the refused request never reached the service");
  std::_Exit(0);
}

void servedByThoseThatStarted() {
  mallopt(M_ARENA_MAX, 1);  // see capAddressSpace
  auto pub = keltest::publisher("inproc://rt-part");
  auto sub = keltest::subscriber("inproc://rt-part");
  std::atomic<int> delivered{0};
  const vek::kel::ps::DataEventFilter<Sample> all;

  rlimit previous{};
  // One new stack fits, not a second; the thread parked last then ends,
  // leaving the stack of one thread free.
  ParkedThreads parked;
  capOrLeave(defaultStackSize() + defaultStackSize() / 2, previous, parked);
  parked.releaseOne();
  auto subscription = sub->subscribeAsync(all, [&](auto&, auto&) { ++delivered; });
  check(keltest::eventually([] { return threadsNamed("kel-dispatch") == 1; }), "one dispatcher started");
  for (int i = 0; i < 3; ++i) pub->publish(*pub->createDataEntity(), 1000ms);
  check(keltest::eventually([&] { return delivered.load() == 3; }), "it serves the deliveries");
  setrlimit(RLIMIT_AS, &previous);

  pub->publish(*pub->createDataEntity(), 1000ms);
  check(keltest::eventually([] { return threadsNamed("kel-dispatch") == 4; }), "a later publish starts the others");
  check(keltest::eventually([&] { return delivered.load() == 4; }), "the deliveries go on");
  std::_Exit(0);
}

// Runs a capped case in a child process (whose only threads are its own); a
// cap that did not stop threads skips the test.
template <class Case>
void runCapped(Case capped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own allocator cannot live with a capped address space";
#endif
  bool stopped = true;
  EXPECT_EXIT(capped(), ([&stopped](int status) {
                stopped = !(WIFEXITED(status) && WEXITSTATUS(status) == kCapDoesNotStopThreads);
                return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || !stopped);
              }),
              "");
  if (!stopped) GTEST_SKIP() << "capping the address space does not stop new threads here";
}

}  // namespace

TEST(RuntimeDeathTest, ThreadsThatCouldNotStartStartLater) { runCapped(startOnceThreadsFit); }

TEST(RuntimeDeathTest, DispatchersThatStartedServeWhileTheOthersCannot) { runCapped(servedByThoseThatStarted); }
