// Runtime: shutdown stops every middleware thread. Shutdown cannot be undone,
// so it runs in a child process.
#include <atomic>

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
bool throwsKelException(F f) {
  try {
    f();
  } catch (const vek::kel::KelException&) {
    return true;
  } catch (...) {
  }
  return false;
}

class NeverAnswers final : public keltest::AsyncEcho {
 public:
  boost::future<std::string> echo(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    promises_.emplace_back();
    return promises_.back().get_future();
  }

 private:
  std::mutex mutex_;
  std::vector<boost::promise<std::string>> promises_;
};

// Busy middleware, then shutdown; exits 0 when everything held.
void busyThenShutdown() {
  auto srv = keltest::server("inproc://rt-busy");
  keltest::registerEcho(*srv, "echo", std::make_shared<keltest::EchoService>([](const std::string& t) { return t; }));
  srv->registerServiceEntity("silent", std::make_shared<NeverAnswers>(), "keltest", "keltest_AsyncEcho");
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
