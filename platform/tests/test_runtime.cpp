// Runtime: shutdown stops every middleware thread, and gives up on those that
// do not end; a forked child has none of the parent's threads. Shutdown cannot
// be undone, so each case runs in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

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
