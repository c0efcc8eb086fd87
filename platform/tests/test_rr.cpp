// Request/reply through the in-process transport.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Wait.hpp"

using namespace std::chrono_literals;
using keltest::eventually;
using keltest::EchoError;
using keltest::EchoService;

namespace {

// An asynchronous service whose replies the test completes by hand.
class ManualAsyncEcho final : public keltest::AsyncEcho {
 public:
  boost::future<std::string> echo(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    promises_.emplace_back();
    texts_.push_back(text);
    return promises_.back().get_future();
  }
  std::size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return promises_.size();
  }
  void answerFirst(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    promises_.front().set_value(prefix + texts_.front());
    promises_.erase(promises_.begin());
    texts_.erase(texts_.begin());
  }

 private:
  std::mutex mutex_;
  std::vector<boost::promise<std::string>> promises_;
  std::vector<std::string> texts_;
};

// A server with a ManualAsyncEcho registered as "echo", and a client of it.
struct ManualEcho {
  std::shared_ptr<vek::kel::rr::Server> server;
  std::shared_ptr<ManualAsyncEcho> service;
  std::unique_ptr<keltest::EchoClient> client;
};

ManualEcho manualEcho(const std::string& host, const vek::kel::Properties& serverProperties,
                      const vek::kel::Properties& clientProperties) {
  ManualEcho made{keltest::server(host, serverProperties), std::make_shared<ManualAsyncEcho>(), nullptr};
  made.server->registerServiceEntity("echo", made.service, "keltest", "keltest_AsyncEcho");
  made.client = keltest::client(host + "/echo", clientProperties);
  return made;
}

}  // namespace

TEST(RequestReply, RequestRunsOnAWorkerAndTheReplyComesBack) {
  auto srv = keltest::server("inproc://rr-basic");
  std::thread::id serviceThread;
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([&](const std::string& text) {
                          serviceThread = std::this_thread::get_id();
                          return "re: " + text;
                        }));
  auto cli = keltest::client("inproc://rr-basic/echo");
  keltest::withinBound([&] { EXPECT_EQ(cli->echo("hello"), "re: hello"); });
  EXPECT_NE(serviceThread, std::this_thread::get_id());
  EXPECT_TRUE(keltest::isHookedThread(serviceThread)) << "service ran on a thread the hooks did not see";
  EXPECT_EQ(srv->getAddress(), "inproc://rr-basic");
  EXPECT_EQ(cli->getKel(), keltest::kel());
}

TEST(RequestReply, ServiceExceptionsComeBackAsThrown) {
  auto srv = keltest::server("inproc://rr-throw");
  keltest::registerEcho(*srv, "typed", std::make_shared<EchoService>([](const std::string& text) -> std::string {
                          throw EchoError("bad " + text, 7);
                        }));
  keltest::registerEcho(*srv, "plain", std::make_shared<EchoService>([](const std::string&) -> std::string {
                          throw std::logic_error("plain failure");
                        }));
  keltest::withinBound([&] {
    try {
      keltest::client("inproc://rr-throw/typed")->echo("x");
      ADD_FAILURE() << "no exception";
    } catch (const EchoError& error) {
      EXPECT_STREQ(error.what(), "bad x");
      EXPECT_EQ(error.code, 7);
    }
    EXPECT_THROW(keltest::client("inproc://rr-throw/plain")->echo("x"), std::logic_error);
  });
}

TEST(RequestReply, NoServiceFailsWithKelExceptionPromptly) {
  auto cli = keltest::client("inproc://rr-nobody/echo");
  ASSERT_TRUE(cli);
  keltest::withinBound([&] { EXPECT_THROW(cli->echo("x"), vek::kel::KelException); }, std::chrono::seconds(5));
}

TEST(RequestReply, AsyncServiceIsServedWithoutBlockingAWorker) {
  // One worker: a second request is served while the first one's reply is still pending.
  const ManualEcho echo = manualEcho("inproc://rr-async", {{"rr.workers", "1"}}, {});
  keltest::withinBound([&] {
    auto first = echo.client->echoAsync("one");
    auto second = echo.client->echoAsync("two");
    ASSERT_TRUE(eventually([&] { return echo.service->pending() == 2; }));
    echo.service->answerFirst("a:");
    echo.service->answerFirst("b:");
    EXPECT_EQ(first.get(), "a:one");
    EXPECT_EQ(second.get(), "b:two");
  });
}

TEST(RequestReply, ReplyThatNeverComesTimesOut) {
  const ManualEcho echo = manualEcho("inproc://rr-silent", {}, {{"rr.timeout_ms", "30"}});
  keltest::withinBound([&] {
    auto reply = echo.client->echoAsync("x");
    EXPECT_THROW(reply.get(), vek::kel::TimeoutException);
  });
}

TEST(RequestReply, WaitsForAReplyEndAtTheirDeadlineOrWhenItComes) {
  using ms = std::chrono::milliseconds;
  using BoostClock = boost::chrono::steady_clock;
  namespace runtime = vek::kel::runtime;
  const ManualEcho echo = manualEcho("inproc://rr-waits", {}, {{"rr.timeout_ms", "3600000"}});
  keltest::withinBound([&] {
    auto reply = echo.client->echoAsync("x");
    ASSERT_TRUE(eventually([&] { return echo.service->pending() == 1; }));
    for (const auto timeout : {ms::min(), ms(-1), ms(0), ms(30)}) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(runtime::waitUntil(reply, runtime::deadlineAfter<BoostClock>(timeout)), boost::future_status::timeout);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::max(timeout, ms(0)));
    }
    // A wait of boost's own, outside the middleware's, times out as well.
    EXPECT_EQ(reply.wait_for(boost::chrono::milliseconds(10)), boost::future_status::timeout);
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      echo.service->answerFirst("a:");
    });
    EXPECT_EQ(runtime::waitUntil(reply, runtime::deadlineAfter<BoostClock>(ms::max())), boost::future_status::ready);
    later.join();
    EXPECT_EQ(reply.get(), "a:x");
    // A request's own timeout ends a wait without a bound.
    auto silent = keltest::client("inproc://rr-waits/echo", {{"rr.timeout_ms", "30"}})->echoAsync("y");
    runtime::wait(silent);
    EXPECT_THROW(silent.get(), vek::kel::TimeoutException);
  });
}

TEST(RequestReply, OneClientSendingOneRequestAtATimeIsServedByOneWorker) {
  auto srv = keltest::server("inproc://rr-same-worker", {{"rr.workers", "4"}});
  std::mutex mutex;
  std::set<std::thread::id> threads;
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([&](const std::string& text) {
                          std::lock_guard<std::mutex> lock(mutex);
                          threads.insert(std::this_thread::get_id());
                          return text;
                        }));
  auto cli = keltest::client("inproc://rr-same-worker/echo");
  // Workers that start late go to sleep after the others; once all sleep,
  // a run of requests finds the same one at the top every time.
  EXPECT_TRUE(eventually([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.clear();
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(cli->echo("x"), "x");
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size() == 1;
  })) << "the worker that slept last is woken first";
}

TEST(RequestReply, RegistrationIsChecked) {
  auto srv = keltest::server("inproc://rr-register");
  auto echo = std::make_shared<EchoService>([](const std::string& t) { return t; });
  EXPECT_THROW(srv->registerServiceEntity("x", echo, "keltest", "keltest_AsyncEcho"), vek::kel::KelException)
      << "an Echo is no AsyncEcho";
  EXPECT_THROW(srv->registerServiceEntity("x", echo, "keltest", "keltest_Sample"), vek::kel::KelException)
      << "a data type is no service interface";
  EXPECT_THROW(srv->registerServiceEntity("x", nullptr, "keltest", "keltest_Echo"), vek::kel::KelException);
  keltest::registerEcho(*srv, "x", echo);
  EXPECT_THROW(keltest::registerEcho(*srv, "x", echo), vek::kel::KelException) << "name taken";
  EXPECT_THROW(srv->unregisterServiceEntity("nobody"), vek::kel::KelException);
  srv->close();
  EXPECT_THROW(keltest::registerEcho(*srv, "y", echo), vek::kel::KelException) << "closed server";
}

// A service is registered only under a name that a client's address
// base + "/" + name reaches; every such name is served there.
TEST(RequestReply, ServiceNamesAreThoseAClientAddressReaches) {
  using namespace std::string_literals;
  const std::string base = "inproc://rr-names";
  auto srv = keltest::server(base);
  const auto answering = [](const std::string& name) {
    return std::make_shared<EchoService>([name](const std::string& text) { return name + ":" + text; });
  };
  const std::vector<std::string> reached = {
      "commands", "a/b", "a-b_c.d~e", "a%20b", "%41", "A", "/x", "x/", "a//b", "..", "a:b@c",
      "!$&'()*+,;=", "x/../y"};
  keltest::withinBound([&] {
    for (const auto& name : reached) {
      keltest::registerEcho(*srv, name, answering(name));
      EXPECT_EQ(keltest::client(base + "/" + name)->echo("x"), name + ":x") << name;
    }
  });
  // name, the name as the message shows it, why it is refused
  const std::vector<std::array<std::string, 3>> refused = {
      {"x?q=1", "x?q=1", "reads as '" + base + "/x'"},
      {"y#f", "y#f", "reads as '" + base + "/y'"},
      {"?", "?", "reads as '" + base + "/'"},
      {"a\0b"s, "a\\x00b", "is no valid URI"},
      {"tab\there", "tab\\x09here", "is no valid URI"},
      {"a b", "a b", "is no valid URI"},
      {"a%zz", "a%zz", "is no valid URI"},
      {"[x]", "[x]", "is no valid URI"},
      {"a\"b", "a\"b", "is no valid URI"},
      {"<a>", "<a>", "is no valid URI"},
      {"a\\b", "a\\b", "is no valid URI"},
      {"{a}|^`", "{a}|^`", "is no valid URI"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "is no valid URI"},
      {"a\x80\xc3", "a\\x80\\xc3", "is no valid URI"},
  };
  auto echo = answering("any");
  for (const auto& [name, shown, why] : refused) {
    try {
      keltest::registerEcho(*srv, name, echo);
      ADD_FAILURE() << "registered " << shown;
    } catch (const vek::kel::KelException& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("service name '" + shown + "': "), std::string::npos) << what;
      EXPECT_NE(what.find(why), std::string::npos) << what;
      EXPECT_EQ(what.find_first_of("\0\t"s), std::string::npos) << shown;
    }
  }
  EXPECT_THROW(keltest::registerEcho(*srv, "", echo), vek::kel::KelException);
  // Nothing was registered under the part of a name that a client reaches.
  keltest::registerEcho(*srv, "x", answering("x"));
  keltest::registerEcho(*srv, "y", answering("y"));
  keltest::withinBound([&] { EXPECT_EQ(keltest::client(base + "/x?q=1")->echo("z"), "x:z"); });
}

// A server at an IP-literal host serves its services under the host as
// written, brackets and all.
TEST(RequestReply, ServersAtIpLiteralHostsServeTheirNames) {
  for (const std::string base : {"inproc://[::1]", "inproc://[fe80::1]", "inproc://[2001:db8::7]", "inproc://[v7.x]"}) {
    auto srv = keltest::server(base);
    EXPECT_EQ(srv->getAddress(), base);
    for (const std::string name : {"svc", "a/b"}) {
      keltest::registerEcho(*srv, name, std::make_shared<EchoService>([name](const std::string& t) { return name + t; }));
      keltest::withinBound([&] { EXPECT_EQ(keltest::client(base + "/" + name)->echo("!"), name + "!") << base; });
    }
    srv->close();
  }
}

TEST(RequestReply, ServerDropsServiceSharesOnUnregisterAndClose) {
  auto srv = keltest::server("inproc://rr-shares");
  auto first = std::make_shared<EchoService>([](const std::string& t) { return t; });
  auto second = std::make_shared<EchoService>([](const std::string& t) { return t; });
  keltest::registerEcho(*srv, "first", first);
  keltest::registerEcho(*srv, "second", second);
  EXPECT_GT(first.use_count(), 1);
  srv->unregisterServiceEntity("first");
  EXPECT_EQ(first.use_count(), 1);
  srv->close();
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_THROW(keltest::client("inproc://rr-shares/second")->echo("x"), vek::kel::KelException);
}

TEST(RequestReply, ConnectionListenerAndConnectFollowTheService) {
  auto cli = keltest::client("inproc://rr-conn/echo");
  std::mutex mutex;
  std::vector<bool> changes;
  std::set<std::thread::id> threads;
  auto registration = cli->registerConnectionListener([&](bool up) {
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back(up);
    threads.insert(std::this_thread::get_id());
  });
  auto connected = cli->asyncConnect();
  EXPECT_FALSE(connected.is_ready());
  auto srv = keltest::server("inproc://rr-conn");
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([](const std::string& t) { return t; }));
  keltest::withinBound([&] { connected.get(); });
  EXPECT_TRUE(cli->asyncConnect().is_ready()) << "already reachable";
  srv->unregisterServiceEntity("echo");
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([](const std::string& t) { return t; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return changes.size() == 3;
  }));
  registration.reset();
  srv->close();
  std::this_thread::sleep_for(20ms);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true})) << "a listener called after its registration ended";
  for (auto id : threads) EXPECT_TRUE(keltest::isHookedThread(id));
}

TEST(RequestReply, ClosedClientRefusesAndFailsPendingConnects) {
  auto cli = keltest::client("inproc://rr-closedclient/echo");
  auto connected = cli->asyncConnect();
  cli->close();
  EXPECT_THROW(connected.get(), vek::kel::KelException);
  EXPECT_THROW(cli->echo("x"), vek::kel::KelException);
  EXPECT_THROW(cli->registerConnectionListener([](bool) {}), vek::kel::KelException);
}

// Server close must not wait for a service in progress, which here waits for
// a lock the closing thread holds (as a Python service waits for the
// interpreter lock); the request in flight fails.
TEST(RequestReply, ServerCloseDoesNotWaitForARunningService) {
  auto srv = keltest::server("inproc://rr-closeblocked");
  std::mutex interpreterLock;
  std::atomic<bool> entered{false};
  auto service = std::make_shared<EchoService>([&](const std::string& t) {
    entered = true;
    std::lock_guard<std::mutex> lock(interpreterLock);
    return t;
  });
  keltest::registerEcho(*srv, "echo", service);
  std::weak_ptr<EchoService> weak = service;
  service.reset();
  auto cli = keltest::client("inproc://rr-closeblocked/echo");
  boost::future<std::string> reply;
  keltest::withinBound([&] {
    std::unique_lock<std::mutex> held(interpreterLock);
    reply = cli->echoAsync("x");
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    srv->close();
    EXPECT_FALSE(weak.expired()) << "the running request keeps its service";
    held.unlock();
    EXPECT_THROW(reply.get(), vek::kel::KelException);
  });
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the service was never released";
}

TEST(RequestReply, ClosingClientsAndServersWhileTrafficFlowsNeitherCrashesNorDeadlocks) {
  keltest::withinBound([] {
    for (int round = 0; round < 20; ++round) {
      const std::string host = "inproc://rr-stress" + std::to_string(round);
      auto srv = keltest::server(host, {{"rr.workers", "2"}});
      keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([](const std::string& t) { return t; }));
      std::atomic<long> answered{0};
      std::atomic<bool> stop{false};
      std::vector<std::thread> callers;
      for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&, host, c] {
          auto cli = keltest::client(host + "/echo", {{"rr.timeout_ms", "2000"}});
          for (int i = 0; !stop; ++i) {
            try {
              if (cli->echo("x") == "x") ++answered;
            } catch (const vek::kel::KelException&) {
              // server or client closed meanwhile: the expected end
            }
            if (i == 10 && c == 0) cli->close();
          }
        });
      }
      // Close while requests flow.
      EXPECT_TRUE(eventually([&] { return answered.load() > 3; }));
      if (round % 2 == 0) {
        srv->close();
      } else {
        srv.reset();
      }
      std::this_thread::sleep_for(1ms);
      stop = true;
      for (auto& t : callers) t.join();
    }
  });
}

TEST(RequestReply, EachDeadlineFiresWhateverTheTimerWaitsFor) {
  auto srv = keltest::server("inproc://rr-deadlines");
  auto silent = std::make_shared<ManualAsyncEcho>();
  srv->registerServiceEntity("silent", silent, "keltest", "keltest_AsyncEcho");
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([](const std::string& text) { return text; }));
  auto patient = keltest::client("inproc://rr-deadlines/silent", {{"rr.timeout_ms", "60000"}});
  auto hasty = keltest::client("inproc://rr-deadlines/silent", {{"rr.timeout_ms", "30"}});
  auto answered = keltest::client("inproc://rr-deadlines/echo", {{"rr.timeout_ms", "100"}});
  auto slower = keltest::client("inproc://rr-deadlines/silent", {{"rr.timeout_ms", "300"}});
  const auto failsWithin = [](boost::future<std::string> reply, std::chrono::milliseconds bound) {
    EXPECT_EQ(reply.wait_for(boost::chrono::milliseconds(bound.count())), boost::future_status::ready);
    EXPECT_THROW(reply.get(), vek::kel::TimeoutException);
  };
  keltest::withinBound([&] {
    // The timer sleeps until the first deadline; an earlier one must wake it.
    auto waiting = patient->echoAsync("late");
    failsWithin(hasty->echoAsync("soon"), 5000ms);
    // A request answered at once leaves the timer sleeping until its cancelled
    // deadline; a later deadline must still fire after that one passes.
    EXPECT_EQ(answered->echo("now"), "now");
    failsWithin(slower->echoAsync("later"), 5000ms);
    EXPECT_EQ(waiting.wait_for(boost::chrono::milliseconds(0)), boost::future_status::timeout);
  });
}

TEST(RequestReply, RequestsArrivingAsWorkersGoToSleepAreAllServed) {
  auto srv = keltest::server("inproc://rr-handoff", {{"rr.workers", "2"}});
  // Shared with the service: a request whose client timed out may still run after the test.
  auto served = std::make_shared<std::atomic<int>>(0);
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([served](const std::string& text) {
                          ++*served;
                          return text;
                        }));
  // Pauses around the time a worker takes to go to sleep after a reply, and
  // around the client's polling budget: a request that arrives just as a
  // worker goes to sleep must still wake one.
  const std::vector<std::chrono::microseconds> pauses{0us, 20us, 45us, 50us, 55us, 80us, 200us, 1000us};
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  keltest::withinBound([&] {
    std::vector<std::thread> threads;
    std::atomic<int> replies{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto cli = keltest::client("inproc://rr-handoff/echo", {{"rr.timeout_ms", "5000"}});
        for (int round = 0; round < kRounds; ++round) {
          for (const auto pause : pauses) {
            std::this_thread::sleep_for(pause);
            const auto text = std::to_string(t) + ":" + std::to_string(round);
            try {
              if (cli->echo(text) == text) ++replies;
            } catch (const vek::kel::KelException&) {
              // counted as missing below
            }
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(replies.load(), kThreads * kRounds * static_cast<int>(pauses.size()));
  });
  EXPECT_EQ(served->load(), kThreads * kRounds * static_cast<int>(pauses.size()));
}

namespace {

// A service that holds the requests named "hold" until released, and holds
// "after:<text>" until the test has seen the reply to <text>. Shared with
// the service, which may still run when the test ends.
class HoldingEcho : public std::enable_shared_from_this<HoldingEcho> {
 public:
  std::shared_ptr<EchoService> service() {
    return std::make_shared<EchoService>([self = shared_from_this(), this](const std::string& text) {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_.push_back(text);
      changed_.notify_all();
      if (text == "hold") {
        changed_.wait_for(lock, 30s, [this] { return released_; });
      } else if (text.rfind("after:", 0) == 0) {
        const std::string awaited = text.substr(6);
        changed_.wait_for(lock, 30s, [&] { return seen_.count(awaited) != 0; });
      }
      return text;
    });
  }
  bool waitEntered(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return std::find(entered_.begin(), entered_.end(), text) != entered_.end();
    });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void seen(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.insert(text);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entered_;
  std::set<std::string> seen_;
  bool released_ = false;
};

class HeldUpService : public ::testing::TestWithParam<int> {
 protected:
  std::string host() const { return "inproc://rr-heldup-" + std::to_string(GetParam()) + "-" + name_; }
  std::shared_ptr<vek::kel::rr::Server> serve(const std::string& name) {
    name_ = name;
    auto srv = keltest::server(host(), {{"rr.workers", std::to_string(GetParam())}});
    keltest::registerEcho(*srv, "echo", echo->service());
    return srv;
  }
  std::unique_ptr<keltest::EchoClient> client() { return keltest::client(host() + "/echo", {{"rr.timeout_ms", "60000"}}); }

  std::shared_ptr<HoldingEcho> echo = std::make_shared<HoldingEcho>();

 private:
  std::string name_;
};

using HeldUpByManyWorkers = HeldUpService;

}  // namespace

// A request queued behind one whose service does not return is served by
// another worker.
TEST_P(HeldUpByManyWorkers, RequestBehindItIsServedByAnotherWorker) {
  auto srv = serve("behind");
  auto cli = client();
  keltest::withinBound([&] {
    auto held = cli->echoAsync("hold");
    ASSERT_TRUE(echo->waitEntered("hold"));
    auto next = cli->echoAsync("next");
    ASSERT_EQ(next.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    EXPECT_EQ(next.get(), "next");
    echo->release();
    EXPECT_EQ(held.get(), "hold");
  });
}

INSTANTIATE_TEST_SUITE_P(RequestReply, HeldUpByManyWorkers, ::testing::Values(2, 4));

// Requests queued together: the reply to the first comes back even though
// the service of the second waits for the client to have seen it.
TEST_P(HeldUpService, ReplyServedBeforeItComesBack) {
  auto srv = serve("before");
  auto cli = client();
  keltest::withinBound([&] {
    auto gate = cli->echoAsync("hold");
    ASSERT_TRUE(echo->waitEntered("hold"));
    auto first = cli->echoAsync("first");
    auto second = cli->echoAsync("after:first");
    echo->release();
    // Bounded well below the service's own wait for "first".
    ASSERT_EQ(gate.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    ASSERT_EQ(first.wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
    EXPECT_EQ(gate.get(), "hold");
    EXPECT_EQ(first.get(), "first");
    echo->seen("first");
    EXPECT_EQ(second.get(), "after:first");
  });
}

// A request served before the server closes keeps its reply; the one still
// running fails.
TEST_P(HeldUpService, CloseKeepsRepliesAlreadyServed) {
  auto srv = serve("close");
  auto cli = client();
  keltest::withinBound([&] {
    auto gate = cli->echoAsync("hold");
    ASSERT_TRUE(echo->waitEntered("hold"));
    auto first = cli->echoAsync("first");
    auto second = cli->echoAsync("after:never");
    echo->release();
    ASSERT_TRUE(echo->waitEntered("after:never"));
    for (auto* served : {&gate, &first}) {
      if (GetParam() == 1) {
        // The one worker handed each reply back before it took the next request.
        EXPECT_EQ(served->wait_for(boost::chrono::milliseconds(0)), boost::future_status::ready);
      } else {
        // Other workers serve them meanwhile, in parallel.
        ASSERT_EQ(served->wait_for(boost::chrono::seconds(20)), boost::future_status::ready);
      }
    }
    srv->close();
    EXPECT_EQ(gate.get(), "hold");
    EXPECT_EQ(first.get(), "first");
    EXPECT_THROW(second.get(), vek::kel::KelException);
    echo->seen("never");
  });
}

INSTANTIATE_TEST_SUITE_P(RequestReply, HeldUpService, ::testing::Values(1, 2, 4));

// A burst of requests from one client, served while more arrive: every reply
// comes back with its own text; when the server closes mid-burst, each reply
// sent before is its text or a KelException, and none is lost.
class Burst : public ::testing::TestWithParam<bool> {};

TEST_P(Burst, EveryReplyComesBack) {
  const bool closeMidway = GetParam();
  const std::string host = std::string("inproc://rr-burst-") + (closeMidway ? "close" : "full");
  auto srv = keltest::server(host, {{"rr.workers", "4"}});
  // Shared with the service: requests running when the server closes end
  // after the test has seen them fail.
  auto served = std::make_shared<std::atomic<int>>(0);
  // Each request takes a little while, so that requests queue up behind
  // the busy workers.
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([served](const std::string& text) {
                          const auto until = std::chrono::steady_clock::now() + 10us;
                          while (std::chrono::steady_clock::now() < until) {
                          }
                          ++*served;
                          return text;
                        }));
  auto cli = keltest::client(host + "/echo", {{"rr.timeout_ms", "60000"}});
  constexpr int kRequests = 5000;
  keltest::withinBound([&] {
    std::vector<boost::future<std::string>> replies;
    replies.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      replies.push_back(cli->echoAsync(std::to_string(i)));
      if (closeMidway && i == kRequests / 2) {
        srv->close();
        break;  // later requests are refused at once
      }
    }
    int answered = 0;
    for (int i = 0; i < static_cast<int>(replies.size()); ++i) {
      try {
        EXPECT_EQ(replies[i].get(), std::to_string(i));
        ++answered;
      } catch (const vek::kel::KelException&) {
        EXPECT_TRUE(closeMidway) << "request " << i << " failed";
      }
    }
    if (!closeMidway) {
      EXPECT_EQ(answered, kRequests);
    }
    EXPECT_LE(answered, served->load());
  });
}

INSTANTIATE_TEST_SUITE_P(RequestReply, Burst, ::testing::Bool());

// A client that keeps sending without waiting is still served while it
// sends: its first replies come back before it stops.
TEST(RequestReply, EndlessStreamIsServedWhileItLasts) {
  auto srv = keltest::server("inproc://rr-endless", {{"rr.workers", "4"}});
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([](const std::string& text) { return text; }));
  auto cli = keltest::client("inproc://rr-endless/echo", {{"rr.timeout_ms", "60000"}});
  keltest::withinBound([&] {
    // The tenth is sent while earlier ones are still queued or served.
    constexpr std::size_t kWatched = 10;
    std::vector<boost::future<std::string>> replies;
    const auto bound = std::chrono::steady_clock::now() + 20s;
    const auto served = [&] { return replies.size() > kWatched && replies[kWatched].is_ready(); };
    constexpr std::size_t kMost = 200000;  // bounds the memory a failure takes
    while (!served() && replies.size() < kMost && std::chrono::steady_clock::now() < bound) {
      replies.push_back(cli->echoAsync(std::to_string(replies.size())));
    }
    ASSERT_TRUE(served()) << "no reply while " << replies.size() << " requests were sent";
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].get(), std::to_string(i));
  });
}

// Requests of one client are served in the order it sent them.
TEST(RequestReply, OneWorkerServesRequestsInTheOrderTheyCame) {
  auto srv = keltest::server("inproc://rr-order", {{"rr.workers", "1"}});
  std::mutex mutex;
  std::vector<std::string> served;
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([&](const std::string& text) {
                          std::lock_guard<std::mutex> lock(mutex);
                          served.push_back(text);
                          return text;
                        }));
  auto cli = keltest::client("inproc://rr-order/echo", {{"rr.timeout_ms", "60000"}});
  constexpr int kRequests = 500;
  keltest::withinBound([&] {
    std::vector<boost::future<std::string>> replies;
    std::vector<std::string> sent;
    for (int i = 0; i < kRequests; ++i) {
      sent.push_back(std::to_string(i));
      replies.push_back(cli->echoAsync(sent.back()));
    }
    for (auto& reply : replies) reply.get();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(served, sent);
  });
}

// As many services run at once as the server has workers, never more: four
// client threads call a service that sleeps for a millisecond (a service
// waiting on hardware, holding no lock) until that many overlap.
class Parallel : public ::testing::TestWithParam<int> {};

TEST_P(Parallel, AsManyServicesRunAtOnceAsThereAreWorkers) {
  const int workers = GetParam();
  const std::string host = "inproc://rr-parallel-" + std::to_string(workers);
  auto srv = keltest::server(host, {{"rr.workers", std::to_string(workers)}});
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([&](const std::string& text) {
                          const int now = ++inside;
                          int seen = most.load();
                          while (now > seen && !most.compare_exchange_weak(seen, now)) {
                          }
                          std::this_thread::sleep_for(1ms);
                          --inside;
                          return text;
                        }));
  constexpr int kClients = 4;
  constexpr int kLeast = 20;  // calls per client, whatever overlap was seen
  keltest::withinBound([&] {
    const auto bound = std::chrono::steady_clock::now() + 20s;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        auto cli = keltest::client(host + "/echo", {{"rr.timeout_ms", "60000"}});
        for (int i = 0; i < kLeast || (most.load() < workers && std::chrono::steady_clock::now() < bound); ++i) {
          EXPECT_EQ(cli->echo("x"), "x");
        }
      });
    }
    for (auto& client : clients) client.join();
  });
  EXPECT_EQ(most.load(), workers);
}

INSTANTIATE_TEST_SUITE_P(RequestReply, Parallel, ::testing::Values(1, 2, 4));

// A client sending a request every millisecond without waiting for the
// replies, to a service taking two (as a service waiting on hardware, holding
// no lock), has each served as it comes by the idle workers, not held back
// until the stream pauses: nearly all within 100 ms of being sent, even on a
// busy machine.
TEST(RequestReply, StreamIsServedAsItComes) {
  auto srv = keltest::server("inproc://rr-paced");
  using Clock = std::chrono::steady_clock;
  constexpr int kRequests = 300;
  std::vector<Clock::time_point> sent(kRequests);
  std::vector<Clock::time_point> entered(kRequests);
  keltest::registerEcho(*srv, "echo", std::make_shared<EchoService>([&](const std::string& text) {
                          entered[std::stoi(text)] = Clock::now();
                          std::this_thread::sleep_for(2ms);
                          return text;
                        }));
  auto cli = keltest::client("inproc://rr-paced/echo", {{"rr.timeout_ms", "60000"}});
  keltest::withinBound([&] {
    std::vector<boost::future<std::string>> replies;
    for (int i = 0; i < kRequests; ++i) {
      std::this_thread::sleep_for(1ms);
      sent[i] = Clock::now();
      replies.push_back(cli->echoAsync(std::to_string(i)));
    }
    for (auto& reply : replies) reply.get();
  });
  int late = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (entered[i] - sent[i] >= 100ms) ++late;
  }
  EXPECT_LE(late, kRequests / 10) << late << " of " << kRequests << " requests waited 100 ms or more";
}
