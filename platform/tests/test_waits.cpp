// Blocking waits: interruption checks of the waiting thread, close waking
// the waiters of what was closed, and deadlines at the edges of their range.
#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "support.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Runtime.hpp"
#include "vek/kel/Wait.hpp"

using namespace std::chrono_literals;
using keltest::Sample;
using vek::kel::KelException;
using vek::kel::ps::DataEvent;
using vek::kel::ps::DataEventFilter;
using vek::kel::ps::Subscriber;
namespace runtime = vek::kel::runtime;
using BoostClock = boost::chrono::steady_clock;
using StdClock = std::chrono::steady_clock;

namespace {

// One hour, long enough that a wait ending during a test was ended by a check, a close or a
// delivery, not by its own timeout.
constexpr auto kHour = std::chrono::milliseconds(std::chrono::hours(1));

std::string newHost() {
  static std::atomic<int> next{0};
  return "inproc://waits-" + std::to_string(next++);
}

// One blocking call, waiting an hour, and what it needs. touch() takes the
// lock the call waits under: a check that calls it deadlocks if a wait asks
// the check while holding that lock. close() ends the wait with a
// KelException whose text holds `closed`.
struct Blocked {
  // Runs the blocking operation and is expected to end only by an exception: Interrupted from a
  // check, or KelException from close.
  std::function<void()> call;
  // May be empty when the call has no lock a test can reach, as in syncRequest.
  std::function<void()> touch;
  std::function<void()> close;
  // A substring, not the whole message: the close test searches e.what() for it.
  std::string closed;
  // Owns the objects the lambdas use. Callers also take keep.front() back out by
  // static_pointer_cast, so each factory must put the expected type first.
  std::vector<std::shared_ptr<void>> keep;
};

// A subscriber with queue depth 1 and a polled subscription nobody polls. After one publish its
// queue is full, so the call's publish waits an hour for room. touch is a zero-timeout read on
// that subscriber.
Blocked publishOnAFullQueue() {
  const auto topic = newHost() + "/full";
  std::shared_ptr<vek::kel::ps::Publisher<Sample>> pub = keltest::publisher(topic);
  auto sub = keltest::subscriber(topic, {{"ps.queue_depth", "1"}});
  // Kept in keep so the subscription, and with it the full queue, lasts as long as the Blocked.
  std::shared_ptr<vek::kel::ps::Subscription> subscription =
      sub->subscribe(DataEventFilter<Sample>(), [](Subscriber<Sample>&, const DataEvent<Sample>&) {});
  std::shared_ptr<Sample> entity(pub->createDataEntity());
  pub->publish(*entity, 1000ms);  // the polled queue is full now
  return {[pub, entity] { pub->publish(*entity, kHour); },
          [sub] { sub->read(0); },
          [pub] { pub->close(); },
          "the publisher is closed",
          {pub, sub, subscription}};
}

// A subscription on a topic nobody publishes to, so poll with an hour's timeout has nothing to
// deliver and waits.
Blocked poll() {
  auto sub = keltest::subscriber(newHost() + "/poll");
  std::shared_ptr<vek::kel::ps::Subscription> subscription =
      sub->subscribe(DataEventFilter<Sample>(), [](Subscriber<Sample>&, const DataEvent<Sample>&) {});
  return {[sub] { sub->poll(0, kHour); }, [sub] { sub->read(0); }, [sub] { sub->close(); },
          "the subscriber is closed", {sub, subscription}};
}

// No subscription and nothing published, so readDataEvents waits out its hour unless checked or
// closed.
Blocked readDataEvents() {
  auto sub = keltest::subscriber(newHost() + "/events");
  return {[sub] {
            std::vector<std::shared_ptr<DataEvent<Sample>>> events;
            sub->readDataEvents(DataEventFilter<Sample>(), events, 0, kHour);
          },
          [sub] { sub->read(0); },
          [sub] { sub->close(); },
          "the subscriber is closed",
          {sub}};
}

// A most-recent-value subscriber on a fresh topic with no publisher; touch is the same read with a
// zero timeout.
Blocked readMostRecent() {
  std::shared_ptr<vek::kel::ps::MrvSubscriber<Sample>> mrv(keltest::kel()->createMrvSubscriberEntity<Sample>(
      "keltest", "keltest_Sample", newHost() + "/mrv", {}, {}));
  return {[mrv] { mrv->readMostRecent(kHour); }, [mrv] { mrv->readMostRecent(0ms); }, [mrv] { mrv->close(); },
          "the subscriber is closed", {mrv}};
}

// A server whose service never answers, and a client of it waiting an hour.
struct Silent {
  // A member initializer, so the server exists before the constructor body reads its address for
  // the client.
  std::shared_ptr<vek::kel::rr::Server> server = keltest::server(newHost());
  std::shared_ptr<keltest::EchoClient> client;
  Silent() {
    server->registerServiceEntity("echo", std::make_shared<keltest::SilentEcho>(), "keltest", "keltest_AsyncEcho");
    // 3600000 ms is one hour, matching kHour, so the request's own timeout does not end a test.
    client = keltest::client(server->getAddress() + "/echo", {{"rr.timeout_ms", "3600000"}});
  }
};

// touch does nothing here, so the check is only counted, never made to take a lock.
Blocked syncRequest() {
  auto silent = std::make_shared<Silent>();
  return {[silent] { silent->client->echo("x"); }, [] {}, [silent] { silent->client->close(); },
          "the client is closed", {silent}};
}

// Reuses syncRequest and relies on keep.front() being the Silent. Closing the server instead of
// the client only has to produce an error whose text contains "closed".
Blocked syncRequestServerClosed() {
  auto blocked = syncRequest();
  auto silent = std::static_pointer_cast<Silent>(blocked.keep.front());
  blocked.close = [silent] { silent->server->close(); };
  blocked.closed = "closed";
  return blocked;
}

Blocked futureWaitUntil() {
  auto silent = std::make_shared<Silent>();
  // boost::future is move-only, so it lives in a shared_ptr that the call and touch lambdas share.
  auto reply = std::make_shared<boost::future<std::string>>(silent->client->echoAsync("x"));
  return {[reply] {
            // get() after the wait rethrows whatever ended the request, such as the error from
            // close, since waitUntil only reports a status.
            runtime::waitUntil(*reply, runtime::deadlineAfter<BoostClock>(kHour));
            reply->get();
          },
          [reply] { reply->is_ready(); },
          [silent] { silent->client->close(); },
          "the client is closed",
          {silent, reply}};
}

// Same as futureWaitUntil, but through the wait with no deadline.
Blocked futureWait() {
  auto silent = std::make_shared<Silent>();
  auto reply = std::make_shared<boost::future<std::string>>(silent->client->echoAsync("x"));
  return {[reply] {
            runtime::wait(*reply);
            reply->get();
          },
          [reply] { reply->is_ready(); },
          [silent] { silent->client->close(); },
          "the client is closed",
          {silent, reply}};
}

// Connects to an address on a fresh host where nothing was registered, so the connection future
// stays unready until close or interruption, as the tests expect.
Blocked connectWait() {
  std::shared_ptr<keltest::EchoClient> client = keltest::client(newHost() + "/nobody", {{"rr.timeout_ms", "3600000"}});
  auto connected = std::make_shared<boost::future<void>>(client->asyncConnect());
  return {[connected] {
            runtime::wait(*connected);
            connected->get();
          },
          [connected] { connected->is_ready(); },
          [client] { client->close(); },
          "the client is closed",
          {client, connected}};
}

// name becomes the test instance's suffix; make builds a fresh Blocked for each test.
struct BlockingCall {
  const char* name;
  Blocked (*make)();
};

// Each entry runs all three BlockingWait tests.
const BlockingCall kBlockingCalls[] = {
    {"PublishOnAFullQueue", publishOnAFullQueue},
    {"Poll", poll},
    {"ReadDataEvents", readDataEvents},
    {"ReadMostRecent", readMostRecent},
    {"SyncRequest", syncRequest},
    {"SyncRequestServerClosed", syncRequestServerClosed},
    {"FutureWaitUntil", futureWaitUntil},
    {"FutureWait", futureWait},
    {"ConnectWait", connectWait},
};

// Reports an interruption from its n-th call on; touches the call's lock on
// every call.
struct CountingCheck {
  std::function<void()> touch;
  // The default maximum keeps the check from ever reporting, in practice.
  int interruptAt = std::numeric_limits<int>::max();
  std::atomic<int> calls{0};

  // Matches the callback form InterruptionScope takes: a plain function receiving the context
  // pointer given beside it.
  static bool check(void* context) {
    auto& self = *static_cast<CountingCheck*>(context);
    if (self.touch) self.touch();
    // Pre-increment counts this call first. With interruptAt 3, calls 1 and 2 return false and
    // call 3 returns true.
    return ++self.calls >= self.interruptAt;
  }
};

class BlockingWait : public ::testing::TestWithParam<BlockingCall> {};

// The check reports on its third call, and exactly three calls must be seen. The wait has to throw
// Interrupted on the first true answer rather than ask again.
TEST_P(BlockingWait, EndsWithInterruptedWhenTheCheckSaysSo) {
  auto blocked = GetParam().make();
  CountingCheck counting{blocked.touch, 3};
  keltest::withinBound([&] {
    runtime::InterruptionScope scope(&CountingCheck::check, &counting);
    EXPECT_THROW(blocked.call(), runtime::Interrupted);
  });
  EXPECT_EQ(counting.calls.load(), 3) << "the wait went on after the interruption";
}

TEST_P(BlockingWait, AsksTheCheckOncePerIntervalWithoutItsLock) {
  // Wake-ups for other reasons (here, those of touch itself) ask nothing.
  auto blocked = GetParam().make();
  // Six calls must happen before the interruption. Each call runs touch, which takes the call's
  // lock, so a wait that asked while holding it would deadlock instead of finishing.
  CountingCheck counting{blocked.touch, 6};
  keltest::withinBound([&] {
    runtime::InterruptionScope scope(&CountingCheck::check, &counting);
    const auto start = StdClock::now();
    EXPECT_THROW(blocked.call(), runtime::Interrupted);
    // At least six intervals means each ask, including the first, comes after a full interval, not
    // at once.
    EXPECT_GE(StdClock::now() - start, 6 * runtime::kInterruptionInterval);
  });
}

// The closer sleeps 50 ms so the call is most likely already blocked when close runs on the other
// thread.
TEST_P(BlockingWait, CloseFromAnotherThreadEndsIt) {
  auto blocked = GetParam().make();
  keltest::withinBound([&] {
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      blocked.close();
    });
    try {
      blocked.call();
      ADD_FAILURE() << "the wait ended without an error";
    } catch (const KelException& e) {
      EXPECT_NE(std::string(e.what()).find(blocked.closed), std::string::npos) << e.what();
    }
    closer.join();
  });
}

// Names each instance from the table, for example BlockingWait.CloseFromAnotherThreadEndsIt/Poll.
INSTANTIATE_TEST_SUITE_P(Waits, BlockingWait, ::testing::ValuesIn(kBlockingCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The service sleeps 20 ms, so the request is still pending when the client is reset. The reply
// future must still complete with the echoed text.
TEST(CloseWakes, AClientDestroyedWithoutCloseLeavesItsRequestsToFinish) {
  auto srv = keltest::server(newHost());
  keltest::registerEcho(*srv, "echo", std::make_shared<keltest::EchoService>([](const std::string& text) {
                          std::this_thread::sleep_for(20ms);
                          return text;
                        }));
  auto client = keltest::client(srv->getAddress() + "/echo");
  auto reply = client->echoAsync("late");
  client.reset();
  keltest::withinBound([&] { EXPECT_EQ(reply.get(), "late"); });
}

// Outside any scope nothing is interruptible and throwIfInterrupted returns quietly. Both checks
// report on their first call.
TEST(Interruption, ChecksBelongToTheirThreadAndNest) {
  EXPECT_FALSE(runtime::interruptible());
  EXPECT_NO_THROW(runtime::throwIfInterrupted());
  CountingCheck outer{nullptr, 1};
  CountingCheck inner{nullptr, 1};
  {
    runtime::InterruptionScope outerScope(&CountingCheck::check, &outer);
    EXPECT_TRUE(runtime::interruptible());
    {
      // The inner scope hides the outer one: only inner is asked, which the counts 1 and 0 below
      // confirm. When the inner scope ends, the outer check is asked again.
      runtime::InterruptionScope innerScope(&CountingCheck::check, &inner);
      EXPECT_THROW(runtime::throwIfInterrupted(), runtime::Interrupted);
    }
    EXPECT_EQ(inner.calls.load(), 1);
    EXPECT_EQ(outer.calls.load(), 0);
    EXPECT_THROW(runtime::throwIfInterrupted(), runtime::Interrupted);
    EXPECT_EQ(outer.calls.load(), 1);

    // Another thread waits plainly, to the end of its own timeout.
    keltest::withinBound([] {
      // The scope opened above belongs to the thread that opened it; outer's count staying at 1
      // shows this thread's waits never asked it.
      EXPECT_FALSE(runtime::interruptible());
      auto mrv = readMostRecent();
      auto reader = std::static_pointer_cast<vek::kel::ps::MrvSubscriber<Sample>>(mrv.keep.front());
      // Three intervals with no data: the read returns empty on its own timeout.
      EXPECT_TRUE(reader->readMostRecent(3 * runtime::kInterruptionInterval).empty());
      boost::promise<void> never;
      EXPECT_EQ(runtime::waitUntil(never.get_future(), runtime::deadlineAfter<BoostClock>(3 * runtime::kInterruptionInterval)),
                boost::future_status::timeout);
    });
    EXPECT_EQ(outer.calls.load(), 1);
  }
  EXPECT_FALSE(runtime::interruptible());
  // The exception's text is fixed, and code that matches on it relies on this exact string.
  EXPECT_STREQ(runtime::Interrupted().what(), "the wait was interrupted");
}

// Reports an interruption at the handover of a read, as told; never earlier.
struct HandoverCheck {
  // check always returns false, so only the handover can end a read, and handovers counts how
  // often it was asked.
  bool interrupt = true;
  int handovers = 0;

  static bool check(void*) { return false; }
  static bool handover(void* context) {
    auto& self = *static_cast<HandoverCheck*>(context);
    ++self.handovers;
    return self.interrupt;
  }
};

std::vector<int> keys(const std::vector<std::shared_ptr<Sample>>& samples) {
  std::vector<int> result;
  for (const auto& sample : samples) result.push_back(sample->getKey());
  return result;
}

// Reuses one entity, setting its key before each publish; each publish gives up after one second.
void publishKeys(vek::kel::ps::Publisher<Sample>& pub, std::initializer_list<int> keys) {
  std::shared_ptr<Sample> entity(pub.createDataEntity());
  for (int key : keys) {
    entity->setKey(key);
    pub.publish(*entity, 1000ms);
  }
}

TEST(Interruption, AReadInterruptedAtItsHandoverLeavesItsSamplesQueued) {
  const auto topic = newHost() + "/handover";
  std::shared_ptr<vek::kel::ps::Publisher<Sample>> pub = keltest::publisher(topic);
  auto sub = keltest::subscriber(topic);
  publishKeys(*pub, {1, 2});
  std::shared_ptr<Sample> instance(pub->createDataEntity());
  std::shared_ptr<Sample> value(pub->createDataEntity());
  // The instance reads look up key 2, one of the two samples published.
  instance->setKey(2);
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"readDataEvents",
       [&] {
         std::vector<std::shared_ptr<DataEvent<Sample>>> events;
         sub->readDataEvents(DataEventFilter<Sample>(), events, 0, kHour);
       }},
      {"read", [&] { sub->read(0); }},
      {"readInstance", [&] { sub->readInstance(*instance); }},
      {"readInstanceValue", [&] { sub->readInstanceValue(*instance, *value); }},
      {"loanedRead", [&] { sub->loanedRead(); }},
      {"loanedReadInstance", [&] { sub->loanedReadInstance(*instance); }},
  };
  HandoverCheck interrupting;
  {
    runtime::InterruptionScope scope(&HandoverCheck::check, &interrupting, &HandoverCheck::handover);
    // Each of the six reads throws at its handover. The count below equals reads.size(), so each
    // read asked the handover exactly once.
    for (const auto& [name, read] : reads) EXPECT_THROW(read(), runtime::Interrupted) << name;
  }
  EXPECT_EQ(interrupting.handovers, static_cast<int>(reads.size()));
  // Asked once more, with no interruption, a read takes them.
  HandoverCheck quiet{false};
  runtime::InterruptionScope scope(&HandoverCheck::check, &quiet, &HandoverCheck::handover);
  // Both samples are still there in order, so no interrupted read consumed anything.
  EXPECT_EQ(keys(sub->read(0)), (std::vector<int>{1, 2}));
  EXPECT_EQ(quiet.handovers, 1);
}

TEST(Interruption, APolledDeliveryThatDoesNotTakePlaceLeavesItsSampleQueued) {
  const auto topic = newHost() + "/declined";
  std::shared_ptr<vek::kel::ps::Publisher<Sample>> pub = keltest::publisher(topic);
  auto sub = keltest::subscriber(topic);
  std::vector<int> delivered;
  std::optional<runtime::NotDelivered> declineKey3;
  std::shared_ptr<vek::kel::ps::Subscription> subscription =
      sub->subscribe(DataEventFilter<Sample>(), [&](Subscriber<Sample>&, const DataEvent<Sample>& event) {
        const int key = const_cast<DataEvent<Sample>&>(event).getData()->getKey();
        // std::exchange clears the option, so the next delivery of key 3 goes through. A declined
        // delivery returns before push_back and is not recorded.
        if (key == 3 && declineKey3) throw *std::exchange(declineKey3, std::nullopt);
        delivered.push_back(key);
      });
  publishKeys(*pub, {1, 2, 3, 4});
  // Not delivered for good: poll counts what it delivered before.
  declineKey3 = runtime::NotDelivered(false);
  // Keys 1 and 2 are delivered, then 3 is declined for good. Poll stops and returns 2, leaving 3
  // and 4 queued.
  EXPECT_EQ(sub->poll(0, 0ms), 2u);
  // Interrupted: poll ends with Interrupted.
  declineKey3 = runtime::NotDelivered(true);
  // Key 3 is at the head and is declined as interrupted, so nothing is delivered. The next poll
  // then delivers 3 and 4, still 2, and the last finds the queue empty.
  EXPECT_THROW(sub->poll(0, 0ms), runtime::Interrupted);
  EXPECT_EQ(sub->poll(0, 0ms), 2u);
  EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sub->poll(0, 0ms), 0u);
}

// Runs step(n) on its n-th call (from 1), with no lock held; interrupts when
// step says so.
struct ScriptedCheck {
  // Receives the 1-based call number; its result is the check's answer.
  std::function<bool(int)> step;
  int calls = 0;

  static bool check(void* context) {
    auto& self = *static_cast<ScriptedCheck*>(context);
    // The count is incremented before step runs, so step(1) is the first call.
    return self.step(++self.calls);
  }
};

// A publish that waited for room asks the check once more before it places
// its sample, so that a signal that came while it waited ends it with nothing
// delivered. The room is made from inside the check, while the wait is asked.
struct FullQueue {
  const std::string topic = newHost() + "/last-check";
  std::shared_ptr<vek::kel::ps::Publisher<Sample>> pub = keltest::publisher(topic);
  // A second publisher on the same topic, used to take freed room from inside a check.
  std::shared_ptr<vek::kel::ps::Publisher<Sample>> other = keltest::publisher(topic);
  std::shared_ptr<Subscriber<Sample>> sub = keltest::subscriber(topic, {{"ps.queue_depth", "1"}});
  std::vector<int> delivered;
  std::shared_ptr<vek::kel::ps::Subscription> subscription =
      sub->subscribe(DataEventFilter<Sample>(), [this](Subscriber<Sample>&, const DataEvent<Sample>& event) {
        delivered.push_back(const_cast<DataEvent<Sample>&>(event).getData()->getKey());
      });

  // Key 1 fills the depth-1 queue, so any further publish waits for room.
  FullQueue() { publishKeys(*pub, {1}); }
  // Polls exactly one sample, the one occupying the queue.
  void makeRoom() { EXPECT_EQ(sub->poll(1, 0ms), 1u); }
  static void publish(vek::kel::ps::Publisher<Sample>& by, int key, std::chrono::milliseconds timeout) {
    std::shared_ptr<Sample> entity(by.createDataEntity());
    entity->setKey(key);
    by.publish(*entity, timeout);
  }
};

TEST(Interruption, APublishInterruptedWhenRoomCameDeliversNothing) {
  FullQueue full;
  keltest::withinBound([&] {
    // Call 1 frees the queue and answers no. Call 2 is the final ask before placing, and it
    // answers yes.
    ScriptedCheck interrupting{[&](int call) {
      if (call == 1) full.makeRoom();
      return call >= 2;
    }};
    runtime::InterruptionScope scope(&ScriptedCheck::check, &interrupting);
    // The publish ends after exactly two asks, with key 2 never placed.
    EXPECT_THROW(full.publish(*full.pub, 2, kHour), runtime::Interrupted);
    EXPECT_EQ(interrupting.calls, 2);
    // With room at once, a publish asks nothing.
    full.publish(*full.pub, 3, kHour);
    EXPECT_EQ(interrupting.calls, 2);
  });
  // Only key 3 is queued, and delivered ends as {1, 3}: key 2 never reached the subscriber.
  EXPECT_EQ(full.sub->poll(0, 0ms), 1u);
  EXPECT_EQ(full.delivered, (std::vector<int>{1, 3}));
}

TEST(Interruption, APublishWhoseRoomWasTakenDuringTheLastCheckWaitsAgain) {
  FullQueue full;
  keltest::withinBound([&] {
    // Trace: call 1 frees key 1. During call 2, the final ask, the other publisher fills the room
    // with key 4, so the publish waits again. Call 3 frees key 4, and call 4 answers no, so key 2
    // is placed.
    ScriptedCheck taking{[&](int call) {
      if (call == 1 || call == 3) full.makeRoom();
      if (call == 2) full.publish(*full.other, 4, 0ms);
      return false;
    }};
    runtime::InterruptionScope scope(&ScriptedCheck::check, &taking);
    full.publish(*full.pub, 2, kHour);
    EXPECT_EQ(taking.calls, 4);
  });
  EXPECT_EQ(full.sub->poll(0, 0ms), 1u);
  // Four calls, key 2 queued last, and deliveries in order 1, 4, 2.
  EXPECT_EQ(full.delivered, (std::vector<int>{1, 4, 2}));
}

// With a handover on the scope, a publish that waited for room asks it (not
// the plain check) right before it places the sample, and gives back what it
// took before it waits again, for the next subscriber's room.
struct RecordedHandover {
  // Runs on each plain check; the test uses it to free room one subscriber at a time.
  std::function<void()> onCheck;
  std::vector<std::string> calls;

  static RecordedHandover& of(void* context) { return *static_cast<RecordedHandover*>(context); }
  static bool check(void* context) {
    of(context).calls.push_back("check");
    of(context).onCheck();
    return false;
  }
  static bool handover(void* context) {
    of(context).calls.push_back("handover");
    return false;
  }
  // Called when the publish gives back what it took and returns to waiting.
  static void release(void* context) { of(context).calls.push_back("release"); }
};

TEST(Interruption, APublishHandsOverBeforeEachPlacementItWaitedFor) {
  const auto topic = newHost() + "/handover-publish";
  std::shared_ptr<vek::kel::ps::Publisher<Sample>> pub = keltest::publisher(topic);
  std::vector<std::shared_ptr<Subscriber<Sample>>> subs;
  std::vector<std::shared_ptr<vek::kel::ps::Subscription>> subscriptions;
  for (int i = 0; i < 2; ++i) {
    subs.push_back(keltest::subscriber(topic, {{"ps.queue_depth", "1"}}));
    subscriptions.push_back(
        subs.back()->subscribe(DataEventFilter<Sample>(), [](Subscriber<Sample>&, const DataEvent<Sample>&) {}));
  }
  // One sample fills both depth-1 queues, so publishing key 2 must wait for room at each
  // subscriber.
  publishKeys(*pub, {1});  // both full
  std::size_t roomMade = 0;
  RecordedHandover recorded;
  // Each check frees one subscriber's queue in order. The roomMade bound keeps any later check
  // from polling again.
  recorded.onCheck = [&] {
    if (roomMade < subs.size()) {
      EXPECT_EQ(subs[roomMade++]->poll(1, 0ms), 1u);
    }
  };
  keltest::withinBound([&] {
    runtime::InterruptionScope scope(&RecordedHandover::check, &recorded, &RecordedHandover::handover,
                                     &RecordedHandover::release);
    publishKeys(*pub, {2});
  });
  // Trace: check frees subscriber 0, handover precedes placing there, then release since
  // subscriber 1 is still full. Next check frees subscriber 1, and a final handover precedes that
  // placement.
  EXPECT_EQ(recorded.calls, (std::vector<std::string>{"check", "handover", "release", "check", "handover"}));
  // Each subscriber ends with exactly key 2 queued.
  for (const auto& sub : subs) EXPECT_EQ(sub->poll(0, 0ms), 1u);
}

// A delivery that cannot take place on this thread, before anything was
// delivered: poll still waits until its deadline, and the sample stays
// queued; a subscriber that closes meanwhile fails it, as it fails any poll.
TEST(Interruption, APollThatCanDeliverNothingWaitsOutItsTimeout) {
  const auto topic = newHost() + "/cannot";
  std::shared_ptr<vek::kel::ps::Publisher<Sample>> pub = keltest::publisher(topic);
  auto sub = keltest::subscriber(topic);
  std::vector<int> delivered;
  std::atomic<bool> decline{true};
  std::shared_ptr<vek::kel::ps::Subscription> subscription =
      sub->subscribe(DataEventFilter<Sample>(), [&](Subscriber<Sample>&, const DataEvent<Sample>& event) {
        if (decline) throw runtime::NotDelivered(false);
        delivered.push_back(const_cast<DataEvent<Sample>&>(event).getData()->getKey());
      });
  publishKeys(*pub, {1});
  // Five intervals: the declined sample must not end the poll early. It returns 0 only after the
  // whole timeout.
  const auto timeout = 5 * runtime::kInterruptionInterval;
  const auto start = StdClock::now();
  EXPECT_EQ(sub->poll(0, timeout), 0u);
  EXPECT_GE(StdClock::now() - start, timeout);
  // With declining off, the same sample is still queued and delivered.
  decline = false;
  EXPECT_EQ(sub->poll(0, 0ms), 1u);
  EXPECT_EQ(delivered, (std::vector<int>{1}));

  decline = true;
  publishKeys(*pub, {2});
  keltest::withinBound([&] {
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      sub->close();
    });
    // With a fresh declined sample queued, closing the subscriber ends the hour-long poll with
    // KelException, and key 2 is not recorded.
    EXPECT_THROW(sub->poll(0, kHour), vek::kel::KelException);
    closer.join();
  });
  EXPECT_EQ(delivered, (std::vector<int>{1}));
}

// ---------------------------------------------------------------- deadlines

template <class Clock>
void checkDeadlines() {
  using ms = std::chrono::milliseconds;
  // Zero and negative timeouts, down to the smallest count, must give a deadline between the two
  // clock readings: clamped to now, with no overflow on conversion.
  for (const auto timeout : {ms::min(), ms(-86400000), ms(-1), ms(0)}) {
    const auto before = Clock::now();
    const auto deadline = runtime::deadlineAfter<Clock>(timeout);
    EXPECT_GE(deadline, before) << timeout.count();
    EXPECT_LE(deadline, Clock::now()) << timeout.count();
  }
  // Timeouts at and above kLongestTimeout, up to the largest count, must all give a deadline
  // kLongestTimeout ahead of the reading taken around the call.
  for (const auto timeout : {runtime::kLongestTimeout, runtime::kLongestTimeout + ms(1), ms(9'200'000'000'000'000),
                             ms::max()}) {
    const auto before = Clock::now();
    const auto deadline = runtime::deadlineAfter<Clock>(timeout);
    // Multiplies the millisecond count by 1000000 to express kLongestTimeout in the clock's own
    // duration type for comparison.
    const auto longest = typename Clock::duration(runtime::kLongestTimeout.count() * 1000000);
    EXPECT_GE(deadline - before, longest) << timeout.count();
    EXPECT_LE(deadline - Clock::now(), longest) << timeout.count();
  }
}

// The same limits must hold for the std and boost steady clocks.
TEST(Deadlines, SaturateOnBothClocks) {
  checkDeadlines<StdClock>();
  checkDeadlines<BoostClock>();
}

TEST(Deadlines, FutureWaitsTakeEveryTimeout) {
  using ms = std::chrono::milliseconds;
  boost::promise<int> promise;
  auto future = promise.get_future();
  // On an unset promise, zero and negative timeouts return timeout without blocking.
  for (const auto timeout : {ms::min(), ms(-86400000), ms(0)}) {
    EXPECT_EQ(runtime::waitUntil(future, runtime::deadlineAfter<BoostClock>(timeout)), boost::future_status::timeout);
  }
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    promise.set_value(1);
  });
  keltest::withinBound([&] {
    // The largest timeout still waits, ending ready once the other thread sets the value 20 ms
    // later.
    EXPECT_EQ(runtime::waitUntil(future, runtime::deadlineAfter<BoostClock>(ms::max())), boost::future_status::ready);
  });
  later.join();
  auto deferred = boost::async(boost::launch::deferred, [] { return 2; });
  // A deferred future reports deferred without running its function.
  EXPECT_EQ(runtime::waitUntil(deferred, runtime::deadlineAfter<BoostClock>(ms::max())),
            boost::future_status::deferred);
  runtime::wait(deferred);  // runs it
  EXPECT_EQ(deferred.get(), 2);
}

TEST(Deadlines, PublishSubscribeWaitsTakeEveryTimeout) {
  using ms = std::chrono::milliseconds;
  const auto topic = newHost() + "/edges";
  auto pub = keltest::publisher(topic);
  auto sub = keltest::subscriber(topic, {{"ps.queue_depth", "1"}});
  std::unique_ptr<vek::kel::ps::MrvSubscriber<Sample>> mrv(
      keltest::kel()->createMrvSubscriberEntity<Sample>("keltest", "keltest_Sample", topic, {}, {}));
  auto subscription = sub->subscribe(DataEventFilter<Sample>(), [](Subscriber<Sample>&, const DataEvent<Sample>&) {});
  auto entity = pub->createDataEntity();
  // The smallest timeouts return at once with nothing read.
  EXPECT_EQ(sub->poll(0, ms::min()), 0u);
  EXPECT_TRUE(mrv->readMostRecent(ms::min()).empty());
  keltest::withinBound([&] {
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      pub->publish(*entity, ms::max());
    });
    // Waits with the largest timeout until the publish 20 ms later arrives.
    EXPECT_EQ(mrv->readMostRecent(ms::max()).size(), 1u);
    later.join();
    // That sample now fills the depth-1 polled queue, so a publish with the smallest timeout fails
    // at once with TimeoutException.
    EXPECT_THROW(pub->publish(*entity, ms::min()), vek::kel::TimeoutException);  // the polled queue is full
    std::thread reader([&] {
      std::this_thread::sleep_for(20ms);
      sub->poll(1, ms::max());
    });
    // Waits without practical bound until the reader thread polls one sample and frees room.
    pub->publish(*entity, ms::max());
    reader.join();
  });
}

// rr.timeout_ms: every count of milliseconds that fits 64 signed bits, the
// largest waiting without a bound in practice; larger ones are refused.
TEST(Deadlines, RequestTimeoutPropertyTakesWhatADeadlineHolds) {
  auto srv = keltest::server(newHost());
  keltest::registerEcho(*srv, "echo", std::make_shared<keltest::EchoService>([](const std::string& text) {
                          std::this_thread::sleep_for(5ms);
                          return text;
                        }));
  const auto address = srv->getAddress() + "/echo";
  // Both values are accepted, including the signed 64-bit maximum, and each client still completes
  // a request.
  for (const char* timeout : {"9200000000000", "9223372036854775807"}) {
    auto client = keltest::client(address, {{"rr.timeout_ms", timeout}});
    keltest::withinBound([&] { EXPECT_EQ(client->echoAsync("x").get(), "x") << timeout; });
  }
  // Values just past the signed 64-bit range, and the unsigned maximum, must be refused with an
  // error that names the property.
  for (const char* timeout : {"9223372036854775808", "18446744073709551615"}) {
    try {
      keltest::client(address, {{"rr.timeout_ms", timeout}});
      ADD_FAILURE() << timeout << " accepted";
    } catch (const KelException& e) {
      EXPECT_NE(std::string(e.what()).find("rr.timeout_ms"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
