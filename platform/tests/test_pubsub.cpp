// Publish/subscribe through the in-process transport.
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <vector>

#include "support.hpp"
#include "vek/kel/KelException.hpp"

using namespace std::chrono_literals;
using keltest::eventually;
using keltest::Sample;
using keltest::publisher;
using keltest::subscriber;
using vek::kel::ps::DataEvent;
using vek::kel::ps::DataEventFilter;
using vek::kel::ps::InstanceEvent;
using vek::kel::ps::InstanceState;
using vek::kel::ps::Subscriber;

namespace {

// Maps samples to their values in the order given, so a test can compare delivery order with one
// vector.
std::vector<int> values(const std::vector<std::shared_ptr<Sample>>& samples) {
  std::vector<int> result;
  for (const auto& s : samples) result.push_back(s->getValue());
  return result;
}

// The callback's event is const; its accessors are not.
int valueOf(const DataEvent<Sample>& event) { return const_cast<DataEvent<Sample>&>(event).getData()->getValue(); }

}  // namespace

// Two subscribers on the publisher's topic and one on another topic. After five publishes of one
// entity, each topic subscriber reads 0 to 4 once, because read takes the samples out. Changing a
// read sample, or the publisher's entity, leaves the other copies as they were.
TEST(PubSub, EverySubscriberGetsEachSampleOnceInOrderAsItsOwnCopy) {
  auto pub = publisher("inproc://ps/order");
  auto first = subscriber("inproc://ps/order");
  auto second = subscriber("inproc://ps/order");
  auto elsewhere = subscriber("inproc://ps/other-topic");
  auto entity = pub->createDataEntity();
  for (int i = 0; i < 5; ++i) {
    entity->setValue(i);
    pub->publish(*entity, 1000ms);
  }
  entity->setValue(99);  // the samples already handed over must not change

  auto a = first->read(0);
  auto b = second->read(0);
  EXPECT_EQ(values(a), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(values(b), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(first->read(0).empty()) << "a sample was delivered twice";
  EXPECT_TRUE(elsewhere->read(0).empty()) << "a sample leaked to another topic";
  a[0]->setValue(42);
  EXPECT_EQ(b[0]->getValue(), 0) << "subscribers share one sample";
  EXPECT_NE(a[0].get(), entity.get());
}

// read(3) takes at most three samples, oldest first. Of 0, 1, 2, 3, the first read gives 0, 1, 2
// and the second gives the remaining 3.
TEST(PubSub, ReadCountTakesOldestFirst) {
  auto pub = publisher("inproc://ps/count");
  auto sub = subscriber("inproc://ps/count");
  auto entity = pub->createDataEntity();
  for (int i = 0; i < 4; ++i) {
    entity->setValue(i);
    pub->publish(*entity, 1000ms);
  }
  EXPECT_EQ(values(sub->read(3)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(values(sub->read(3)), (std::vector<int>{3}));
}

TEST(PubSub, InstanceReadsTakeOnlyMatchingKeys) {
  auto k = keltest::kel();
  auto pub = publisher("inproc://ps/instance");
  auto sub = subscriber("inproc://ps/instance");
  // Keys 1, 2, 1, 2 are published with values key*10+1, which gives 11, 21, 11, 21.
  for (int key : {1, 2, 1, 2}) pub->publish(*keltest::makeSample(*k, key, key * 10 + 1), 1000ms);

  auto key2 = keltest::makeSample(*k, 2, 0);
  // readInstance takes the first queued sample whose key matches key2, which is 21.
  // readInstanceValue copies the second 21 into value, and the third call finds no key 2 left.
  auto got = sub->readInstance(*key2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getKey(), 2);

  auto value = keltest::makeSample(*k, 0, 0);
  EXPECT_TRUE(sub->readInstanceValue(*key2, *value));
  EXPECT_EQ(value->getKey(), 2);
  EXPECT_FALSE(sub->readInstanceValue(*key2, *value)) << "no key 2 left";

  // The loan takes the first key-1 sample, so read(0) finds only the second key-1 sample, 11.
  auto loan = sub->loanedReadInstance(*keltest::makeSample(*k, 1, 0));
  ASSERT_TRUE(loan);
  EXPECT_EQ(loan->getData()->getKey(), 1);
  EXPECT_EQ(values(sub->read(0)), (std::vector<int>{11}));
}

// On an empty queue loanedRead returns nullptr. A loan lends one sample and returns the same
// pointer on each getData. After close, getData gives nullptr, but the lent sample stays alive
// until the loan is destroyed, and it is no longer in the queue.
TEST(PubSub, LoanIsNullWhenEmptyAndKeepsItsSampleAfterClose) {
  auto pub = publisher("inproc://ps/loan");
  auto sub = subscriber("inproc://ps/loan");
  EXPECT_EQ(sub->loanedRead(), nullptr);
  auto entity = pub->createDataEntity();
  entity->setValue(7);
  pub->publish(*entity, 1000ms);
  auto loan = sub->loanedRead();
  ASSERT_TRUE(loan);
  Sample* view = loan->getData();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(loan->getData(), view) << "getData must lend the same sample each time";
  loan->close();
  EXPECT_EQ(loan->getData(), nullptr);
  EXPECT_EQ(view->getValue(), 7) << "a closed loan still owns its sample until destroyed";
  EXPECT_EQ(sub->loanedRead(), nullptr) << "the loan took the sample from the queue";
}

// One filter case: the name that makes the topic and the test name, whether to filter on key 1,
// the state and event set, and the values expected in delivery order.
struct FilterCase {
  const char* name;
  bool withInstance;
  InstanceState state;
  std::set<InstanceEvent> events;
  std::vector<int> expected;  // values read
};

class DataEventFilters : public ::testing::TestWithParam<FilterCase> {};

// Three samples are queued: (key 1, value 10) with source timestamp 12.5, then (2, 20), then (1,
// 11). readDataEvents with count 0 and a 0 ms timeout takes every queued event that passes the
// filter. The rest stay queued, so read(0) afterwards returns 3 minus the number taken; for the
// instance filter that is 1.
TEST_P(DataEventFilters, SelectEventsAndLeaveTheRestQueued) {
  const auto& param = GetParam();
  const std::string topic = std::string("inproc://ps/filter/") + param.name;
  auto k = keltest::kel();
  auto pub = publisher(topic);
  auto sub = subscriber(topic);
  pub->publishWithTimestamp(12.5, *keltest::makeSample(*k, 1, 10), 1000ms);
  pub->publish(*keltest::makeSample(*k, 2, 20), 1000ms);
  pub->publish(*keltest::makeSample(*k, 1, 11), 1000ms);

  DataEventFilter<Sample> filter;
  if (param.withInstance) filter.instance = keltest::makeSample(*k, 1, 0);
  filter.state = param.state;
  filter.events = param.events;
  std::vector<std::shared_ptr<DataEvent<Sample>>> events;
  sub->readDataEvents(filter, events, 0, 0ms);

  std::vector<int> got;
  for (const auto& e : events) {
    EXPECT_TRUE(e->hasValidData());
    EXPECT_EQ(e->getInstanceState(), InstanceState::ALIVE);
    EXPECT_EQ(e->getInstanceEvent(), InstanceEvent::DATA_AVAILABLE);
    got.push_back(e->getData()->getValue());
  }
  EXPECT_EQ(got, param.expected);
  // Only the first sample carries an explicit timestamp, so the check applies only when value 10
  // was taken first.
  if (!events.empty() && events[0]->getData()->getValue() == 10) {
    EXPECT_DOUBLE_EQ(events[0]->getSourceTimestamp(), 12.5);
  }
  EXPECT_EQ(sub->read(0).size(), 3 - got.size()) << "events that did not pass must stay queued";
}

INSTANTIATE_TEST_SUITE_P(
    PubSub, DataEventFilters,
    ::testing::Values(FilterCase{"default", false, InstanceState::ANY, {}, {10, 20, 11}},
                      FilterCase{"instance", true, InstanceState::ANY, {}, {10, 11}},
                      FilterCase{"alive", false, InstanceState::ALIVE, {}, {10, 20, 11}},
                      FilterCase{"notalive", false, InstanceState::NOT_ALIVE, {}, {}},
                      FilterCase{"dataavailable", false, InstanceState::ANY, {InstanceEvent::DATA_AVAILABLE},
                                 {10, 20, 11}},
                      FilterCase{"disposed", false, InstanceState::ANY, {InstanceEvent::DISPOSED}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PubSub, ReadDataEventsWaitsForAPassingEvent) {
  auto pub = publisher("inproc://ps/wait");
  auto sub = subscriber("inproc://ps/wait");
  std::vector<std::shared_ptr<DataEvent<Sample>>> events;
  DataEventFilter<Sample> filter;
  // With a 0 ms timeout the call returns at once, and nothing has been published yet.
  sub->readDataEvents(filter, events, 0, 0ms);
  EXPECT_TRUE(events.empty());
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    auto entity = pub->createDataEntity();
    entity->setValue(5);
    pub->publish(*entity, 1000ms);
  });
  // The largest timeout means "until it comes".
  keltest::withinBound([&] { sub->readDataEvents(filter, events, 1, std::chrono::milliseconds::max()); });
  later.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->getData()->getValue(), 5);
}

// The subscriber has ps.queue_depth 2 and no subscription. When its read queue is full it drops
// the oldest sample, so three publishes with a 0 ms timeout all succeed, and read gives 1 and 2.
TEST(PubSub, FullReadQueueKeepsTheNewestSamplesWithoutHoldingUpPublish) {
  auto pub = publisher("inproc://ps/keeplast");
  auto sub = subscriber("inproc://ps/keeplast", {{"ps.queue_depth", "2"}});
  auto entity = pub->createDataEntity();
  for (int i = 0; i < 3; ++i) {
    entity->setValue(i);
    pub->publish(*entity, 0ms);
  }
  EXPECT_EQ(values(sub->read(0)), (std::vector<int>{1, 2}));
}

// A subscription's queue of depth 2 does not drop samples. The third publish, with 0 ms, finds no
// room and throws TimeoutException, and the two queued events stay. After poll serves them, the
// same entity with value 2 publishes without waiting.
TEST(PubSub, FullSubscriptionQueueMakesPublishTimeOutAndKeepsWhatItHas) {
  auto pub = publisher("inproc://ps/full");
  auto sub = subscriber("inproc://ps/full", {{"ps.queue_depth", "2"}});
  std::vector<int> seen;
  auto subscription = sub->subscribe(DataEventFilter<Sample>(),
                                     [&](Subscriber<Sample>&, const DataEvent<Sample>& e) { seen.push_back(valueOf(e)); });
  auto entity = pub->createDataEntity();
  for (int i = 0; i < 2; ++i) {
    entity->setValue(i);
    pub->publish(*entity, 1000ms);
  }
  entity->setValue(2);
  EXPECT_THROW(pub->publish(*entity, 0ms), vek::kel::TimeoutException);
  EXPECT_EQ(sub->poll(0, 0ms), 2u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  pub->publish(*entity, 0ms);  // room again
  EXPECT_EQ(sub->poll(0, 0ms), 1u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

// Depth 1: the first publish fills the subscription's queue, so the writer's second publish waits
// for up to 60 s. After 50 ms it must still be waiting. poll(1) serves one event, which frees the
// slot, and the writer finishes. The last poll serves the writer's sample, so seen reaches 2.
TEST(PubSub, PublishBlockedOnAFullQueueResumesWhenTheSubscriptionIsServed) {
  auto pub = publisher("inproc://ps/blocked");
  auto sub = subscriber("inproc://ps/blocked", {{"ps.queue_depth", "1"}});
  std::atomic<int> seen{0};
  auto subscription =
      sub->subscribe(DataEventFilter<Sample>(), [&](Subscriber<Sample>&, const DataEvent<Sample>&) { ++seen; });
  auto entity = pub->createDataEntity();
  pub->publish(*entity, 1000ms);
  std::atomic<bool> published{false};
  keltest::withinBound([&] {
    std::thread writer([&] {
      entity->setValue(1);
      pub->publish(*entity, 60000ms);
      published = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(published) << "publish must wait while the subscription's queue is full";
    EXPECT_EQ(sub->poll(1, 0ms), 1u);  // makes room
    writer.join();
  });
  EXPECT_TRUE(published);
  EXPECT_EQ(sub->poll(0, 0ms), 1u);
  EXPECT_EQ(seen.load(), 2);
}

// Polled subscriptions run only inside poll, on the calling thread. poll(2) serves two of the
// three events, poll(0) serves the rest, and a further poll serves none. The callback receives the
// subscriber it was registered on, and read still finds all three samples.
TEST(PubSub, PolledSubscriptionIsServedInsidePollOnThePollingThread) {
  auto pub = publisher("inproc://ps/poll");
  auto sub = subscriber("inproc://ps/poll");
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  Subscriber<Sample>* seenSubscriber = nullptr;
  auto subscription = sub->subscribe(DataEventFilter<Sample>(), [&](Subscriber<Sample>& s, const DataEvent<Sample>& e) {
    seenSubscriber = &s;
    seen.push_back(valueOf(e));
    threads.push_back(std::this_thread::get_id());
  });
  auto entity = pub->createDataEntity();
  for (int i = 0; i < 3; ++i) {
    entity->setValue(i);
    pub->publish(*entity, 1000ms);
  }
  EXPECT_TRUE(seen.empty()) << "polled deliveries must wait for poll";
  EXPECT_EQ(sub->poll(2, 0ms), 2u);
  EXPECT_EQ(sub->poll(0, 0ms), 1u);
  EXPECT_EQ(sub->poll(0, 0ms), 0u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(seenSubscriber, sub.get());
  EXPECT_EQ(sub->read(0).size(), 3u) << "the read queue is independent of subscriptions";
}

// The callback records each value and then throws on value 1. poll passes that exception on after
// serving 0 and 1. The next poll serves only 2, so the event that threw is not delivered again.
TEST(PubSub, ExceptionFromPolledCallbackLeavesPollAndTheRestStaysQueued) {
  auto pub = publisher("inproc://ps/pollthrow");
  auto sub = subscriber("inproc://ps/pollthrow");
  std::vector<int> seen;
  auto subscription = sub->subscribe(DataEventFilter<Sample>(), [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
    seen.push_back(valueOf(e));
    if (valueOf(e) == 1) throw std::runtime_error("callback failed");
  });
  auto entity = pub->createDataEntity();
  for (int i = 0; i < 3; ++i) {
    entity->setValue(i);
    pub->publish(*entity, 1000ms);
  }
  EXPECT_THROW(sub->poll(0, 0ms), std::runtime_error);
  EXPECT_EQ(sub->poll(0, 0ms), 1u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

// Asynchronous callbacks run on dispatcher threads, never on the test thread, and each of those
// threads must have passed the start hook installed in main. Even values throw, yet all 50 arrive
// in publish order. The notifier, which receives no event, must also count 50 calls.
TEST(PubSub, AsyncSubscriptionRunsOnAMiddlewareThreadInOrderAndSurvivesExceptions) {
  auto pub = publisher("inproc://ps/async");
  auto sub = subscriber("inproc://ps/async");
  std::mutex mutex;
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  int notified = 0;
  auto subscription =
      sub->subscribeAsync(DataEventFilter<Sample>(), [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(valueOf(e));
        threads.insert(std::this_thread::get_id());
        if (valueOf(e) % 2 == 0) throw std::runtime_error("ignored by the dispatcher");
      });
  auto notifier = sub->subscribeAsyncNotifier(DataEventFilter<Sample>(), [&](Subscriber<Sample>&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++notified;
  });
  EXPECT_TRUE(subscription->isActive());
  auto entity = pub->createDataEntity();
  for (int i = 0; i < 50; ++i) {
    entity->setValue(i);
    pub->publish(*entity, 1000ms);
  }
  // eventually checks every millisecond for up to 20 s until both counts reach 50. The lock keeps
  // its reads consistent with the callbacks.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 50 && notified == 50;
  }));
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, expected);
  for (auto id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(keltest::isHookedThread(id)) << "callback on a thread the hooks did not see";
  }
}

// Cancel comes while one sample is still queued for the subscription. Neither that sample nor a
// later one is served, so poll returns 0.
TEST(PubSub, CancelledSubscriptionGetsNothingMore) {
  auto pub = publisher("inproc://ps/cancel");
  auto sub = subscriber("inproc://ps/cancel");
  int polled = 0;
  auto subscription = sub->subscribe(DataEventFilter<Sample>(), [&](auto&, auto&) { ++polled; });
  auto entity = pub->createDataEntity();
  pub->publish(*entity, 1000ms);
  subscription->cancel();
  EXPECT_FALSE(subscription->isActive());
  pub->publish(*entity, 1000ms);
  EXPECT_EQ(sub->poll(0, 0ms), 0u);
  EXPECT_EQ(polled, 0);
}

TEST(PubSub, ClosedEndpointsRefuseCalls) {
  auto pub = publisher("inproc://ps/closed");
  auto sub = subscriber("inproc://ps/closed");
  auto entity = pub->createDataEntity();
  sub->close();
  // The subscriber is closed, so no queue can be full, and a 0 ms publish succeeds.
  pub->publish(*entity, 0ms);  // no subscriber left: nothing to wait for
  // Each read-side call of the closed subscriber throws KelException. After the publisher's own
  // close, publish throws too.
  EXPECT_THROW(sub->read(0), vek::kel::KelException);
  EXPECT_THROW(sub->poll(0, 0ms), vek::kel::KelException);
  EXPECT_THROW(sub->loanedRead(), vek::kel::KelException);
  EXPECT_THROW(sub->subscribe(DataEventFilter<Sample>(), [](auto&, auto&) {}), vek::kel::KelException);
  pub->close();
  EXPECT_THROW(pub->publish(*entity, 0ms), vek::kel::KelException);
}

// The instance publisher has its own close. After it, only its own publish throws, while the
// parent still publishes, and both published samples arrive. It reports the same shared inproc
// Kel.
TEST(PubSub, InstancePublisherIsClosedIndependently) {
  auto pub = publisher("inproc://ps/instpub");
  auto sub = subscriber("inproc://ps/instpub");
  auto entity = pub->createDataEntity();
  auto instancePublisher = pub->createInstancePublisher(*entity);
  instancePublisher->publish(*entity, 1000ms);
  instancePublisher->close();
  EXPECT_THROW(instancePublisher->publish(*entity, 0ms), vek::kel::KelException);
  pub->publish(*entity, 1000ms);
  EXPECT_EQ(sub->read(0).size(), 2u);
  EXPECT_EQ(instancePublisher->getKel(), keltest::kel());
}

// Keys 1 and 2 receive 10 and 20, then key 1 receives 11. readMostRecent gives one latest value
// per key, 11 and 20, as copies, so changing one does not change the next read. Before any
// publish, a 0 ms read is empty.
TEST(PubSub, MostRecentValueKeepsTheLatestPerInstance) {
  auto k = keltest::kel();
  auto pub = publisher("inproc://ps/mrv");
  std::unique_ptr<vek::kel::ps::MrvSubscriber<Sample>> mrv(
      k->createMrvSubscriberEntity<Sample>("keltest", "keltest_Sample", "inproc://ps/mrv", {}, {}));
  EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
  for (auto [key, value] : std::vector<std::pair<int, int>>{{1, 10}, {2, 20}, {1, 11}}) {
    pub->publish(*keltest::makeSample(*k, key, value), 1000ms);
  }
  auto latest = mrv->readMostRecent(0ms);
  EXPECT_EQ(values(latest), (std::vector<int>{11, 20}));
  latest[0]->setValue(0);
  EXPECT_EQ(values(mrv->readMostRecent(0ms)), (std::vector<int>{11, 20})) << "reads are copies";
  mrv->close();
  EXPECT_THROW(mrv->readMostRecent(0ms), vek::kel::KelException);
}

TEST(PubSub, MostRecentValueWaitsForTheFirstValue) {
  auto k = keltest::kel();
  auto pub = publisher("inproc://ps/mrvwait");
  std::unique_ptr<vek::kel::ps::MrvSubscriber<Sample>> mrv(
      k->createMrvSubscriberEntity<Sample>("keltest", "keltest_Sample", "inproc://ps/mrvwait", {}, {}));
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    pub->publish(*keltest::makeSample(*k, 1, 3), 1000ms);
  });
  std::vector<std::shared_ptr<Sample>> latest;
  // A 30 s timeout waits for the first value, which the other thread publishes 20 ms later.
  keltest::withinBound([&] { latest = mrv->readMostRecent(30000ms); });
  later.join();
  EXPECT_EQ(values(latest), (std::vector<int>{3}));
}

// Closing must never wait for a callback in progress: the callback here waits
// for a lock that the closing thread holds (as a Python callback waits for the
// interpreter lock that the closing Python thread holds).
enum class CloseWhat { Subscriber, Subscription, SubscriberObject };

// Names the test instances after the enumerator. The final return covers a value outside the enum.
std::string closeWhatName(CloseWhat what) {
  switch (what) {
    case CloseWhat::Subscriber:
      return "Subscriber";
    case CloseWhat::Subscription:
      return "Subscription";
    case CloseWhat::SubscriberObject:
      return "SubscriberObject";
  }
  return "unknown";
}

class CloseDuringCallback : public ::testing::TestWithParam<CloseWhat> {};

// The test thread holds interpreterLock, publishes, and waits until the callback has entered and
// is blocked on that lock. It then closes in one of three ways while still holding the lock. A
// close that waited for the callback would never return, and withinBound would end the process.
// Once the lock is released the callback completes once, and a later publish must not reach it.
TEST_P(CloseDuringCallback, DoesNotWaitForTheCallback) {
  // Each parameter gets its own topic, so instances do not see one another's subscribers.
  const std::string topic = "inproc://ps/closeblocked/" + std::to_string(static_cast<int>(GetParam()));
  auto pub = publisher(topic);
  auto sub = subscriber(topic);
  std::mutex interpreterLock;
  std::atomic<bool> entered{false};
  std::atomic<int> calls{0};
  auto subscription = sub->subscribeAsync(DataEventFilter<Sample>(), [&](auto&, auto&) {
    entered = true;
    std::lock_guard<std::mutex> lock(interpreterLock);
    ++calls;
  });
  keltest::withinBound([&] {
    std::unique_lock<std::mutex> held(interpreterLock);
    pub->publish(*pub->createDataEntity(), 1000ms);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    switch (GetParam()) {
      case CloseWhat::Subscriber:
        sub->close();
        break;
      case CloseWhat::Subscription:
        subscription.reset();
        break;
      case CloseWhat::SubscriberObject:
        subscription.reset();
        sub.reset();
        break;
    }
    held.unlock();
  });
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  pub->publish(*pub->createDataEntity(), 1000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1) << "a delivery after close";
}

INSTANTIATE_TEST_SUITE_P(PubSub, CloseDuringCallback,
                         ::testing::Values(CloseWhat::Subscriber, CloseWhat::Subscription,
                                           CloseWhat::SubscriberObject),
                         [](const auto& info) { return closeWhatName(info.param); });

// The callback closes its own subscriber from the dispatcher thread while five samples are queued.
// Only the first call may happen, and the close must not wait for the callback that is making it.
TEST(PubSub, ClosingFromInsideTheOwnCallbackDoesNotDeadlock) {
  auto pub = publisher("inproc://ps/selfclose");
  auto sub = subscriber("inproc://ps/selfclose");
  std::atomic<int> calls{0};
  auto subscription = sub->subscribeAsync(DataEventFilter<Sample>(), [&](Subscriber<Sample>& s, auto&) {
    ++calls;
    s.close();
  });
  keltest::withinBound([&] {
    auto entity = pub->createDataEntity();
    for (int i = 0; i < 5; ++i) pub->publish(*entity, 1000ms);
    ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);
}

// Stress test. A writer publishes without pause using 5 ms timeouts and ignores timeouts from full
// queues. Each of 40 rounds makes a subscriber of depth 8 with an asynchronous and a polled
// subscription, plus a reader thread that polls and reads. After 1 ms the round closes the
// subscriber under the reader; even rounds first drop the asynchronous subscription.
TEST(PubSub, ClosingWhileTrafficFlowsNeitherCrashesNorDeadlocks) {
  keltest::withinBound([] {
    auto pub = publisher("inproc://ps/stress");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      auto entity = pub->createDataEntity();
      int i = 0;
      while (!stop) {
        entity->setValue(i++);
        try {
          pub->publish(*entity, 5ms);
        } catch (const vek::kel::TimeoutException&) {
        }
      }
    });
    std::atomic<long> delivered{0};
    for (int round = 0; round < 40; ++round) {
      auto sub = subscriber("inproc://ps/stress", {{"ps.queue_depth", "8"}});
      auto async = sub->subscribeAsync(DataEventFilter<Sample>(), [&](auto&, auto&) { ++delivered; });
      auto polled = sub->subscribe(DataEventFilter<Sample>(), [&](auto&, auto&) { ++delivered; });
      std::thread reader([sub] {
        try {
          for (int i = 0; i < 20; ++i) {
            sub->poll(0, 1ms);
            sub->read(0);
          }
        } catch (const vek::kel::KelException&) {
          // closed under our feet: the expected end
        }
      });
      std::this_thread::sleep_for(1ms);
      if (round % 2 == 0) async.reset();
      sub->close();
      reader.join();
    }
    stop = true;
    writer.join();
    EXPECT_GT(delivered.load(), 0);
  });
}

// The first callback blocks until 99 more samples are queued and then cancels. The dispatcher may
// already have taken some of them out of the queue, and none of those may be delivered, so seen
// must stay at {0}.
TEST(PubSub, CancellingFromTheCallbackStopsTheRestOfAQueuedBatch) {
  auto pub = publisher("inproc://ps/cancel-batch");
  auto sub = subscriber("inproc://ps/cancel-batch");
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<int> seen;
  // Declared before subscribeAsync so the callback can capture it by reference. The first publish
  // comes only after the assignment, so the callback never sees it empty.
  std::unique_ptr<vek::kel::ps::Subscription> subscription;
  // The first delivery waits until the rest is queued, then cancels: what
  // the dispatcher already took out of the queue must not be delivered.
  subscription = sub->subscribeAsync(DataEventFilter<Sample>(), [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(valueOf(e));
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    subscription->cancel();
  });
  auto entity = pub->createDataEntity();
  keltest::withinBound([&] {
    entity->setValue(0);
    pub->publish(*entity, 1000ms);
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Waiting for the first delivery makes sure the callback is blocked before the other 99
      // samples are published.
      changed.wait(lock, [&] { return !seen.empty(); });
    }
    for (int i = 1; i < 100; ++i) {
      entity->setValue(i);
      pub->publish(*entity, 1000ms);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(eventually([&] { return !subscription->isActive(); }));
  });
  std::this_thread::sleep_for(50ms);  // room for a wrong delivery to show
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, std::vector<int>{0});
}

// ---------------------------------------------------------------- dispatchers

namespace {

constexpr int kDispatchers = 4;  // the pool that every asynchronous delivery shares

// Where callbacks wait for each other: an arrival for a round waits until the
// round has all its parties, the meeting is opened, or a bound passes.
class Meeting {
 public:
  explicit Meeting(int parties) : parties_(parties) {}

  // False when the round was not complete within the bound.
  bool meet(int round) {
    // Arrivals are counted per round, so a late callback of one round is never counted toward the
    // next. Each arrival wakes the waiters to check again. With 2 parties, the first arrival of
    // round 5 waits until the second arrives, the meeting opens, or 20 s pass. The result is false
    // only on that timeout.
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrivals_[round];
    changed_.notify_all();
    return changed_.wait_for(lock, 20s, [&] { return open_ || arrivals_[round] >= parties_; });
  }

  // Releases every current and later waiter. The flag is set under the lock, so a waiter cannot
  // miss it between its check and its wait.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  const int parties_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, int> arrivals_;
  bool open_ = false;
};

}  // namespace

class ParallelDeliveries : public ::testing::TestWithParam<int> {};

// A publish queues a delivery for every subscription of its topic at once;
// each gets a dispatcher of its own, up to all of them, though the publisher
// woke at most one. Each callback waits for the others of its sample: run one
// after the other, they would never meet.
TEST_P(ParallelDeliveries, EverySubscriptionOfASampleIsServedAtOnce) {
  const int count = GetParam();
  const std::string topic = "inproc://ps/parallel/" + std::to_string(count);
  auto pub = publisher(topic);
  Meeting meeting(count);
  std::atomic<int> delivered{0};
  std::atomic<int> alone{0};
  std::vector<std::shared_ptr<Subscriber<Sample>>> subs;
  std::vector<std::unique_ptr<vek::kel::ps::Subscription>> subscriptions;
  for (int i = 0; i < count; ++i) {
    subs.push_back(subscriber(topic));
    // Each callback meets on its sample's value, which is the round. A failed meeting counts as
    // alone and opens the meeting, so the remaining callbacks return at once instead of each
    // waiting 20 s.
    subscriptions.push_back(subs.back()->subscribeAsync(DataEventFilter<Sample>(), [&](auto&, const DataEvent<Sample>& e) {
      if (!meeting.meet(valueOf(e))) {
        ++alone;
        meeting.open();  // one miss tells enough: the rest need not wait
      }
      ++delivered;
    }));
  }
  keltest::withinBound([&] {
    auto entity = pub->createDataEntity();
    // One sample at a time: each finds the dispatchers as the last one left them.
    for (int round = 0; round < 20; ++round) {
      entity->setValue(round);
      pub->publish(*entity, 1000ms);
      // Each round waits for all of its deliveries before the next publish, so round r ends at
      // (r+1)*count deliveries.
      ASSERT_TRUE(eventually([&] { return delivered.load() == (round + 1) * count; }));
    }
  });
  EXPECT_EQ(alone.load(), 0) << "deliveries of one sample ran one after another";
}

// Two subscriptions, and then as many subscriptions as there are dispatchers, where all four
// callbacks of a round must run at once.
INSTANTIATE_TEST_SUITE_P(PubSub, ParallelDeliveries, ::testing::Values(2, kDispatchers));

class BlockedCallbacks : public ::testing::TestWithParam<int> {};

// Callbacks that block keep their dispatchers; another subscription is served
// meanwhile, in publish order, by one that is left.
TEST_P(BlockedCallbacks, HoldUpNoOtherSubscription) {
  // The blocked callbacks each hold a dispatcher. With kDispatchers - 1, that is 3 of the 4, so
  // exactly one is left for the free subscription.
  const int blocked = GetParam();
  const std::string topic = "inproc://ps/blocked-callbacks/" + std::to_string(blocked);
  auto pub = publisher(topic);
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int inside = 0;
  int finished = 0;  // calls of the blocking callbacks
  std::vector<int> seen;
  std::vector<std::shared_ptr<Subscriber<Sample>>> subs;
  std::vector<std::unique_ptr<vek::kel::ps::Subscription>> subscriptions;
  for (int i = 0; i < blocked; ++i) {
    subs.push_back(subscriber(topic));
    // Each blocking callback counts itself inside and waits up to 60 s for released. When it
    // leaves, it counts itself finished.
    subscriptions.push_back(subs.back()->subscribeAsync(DataEventFilter<Sample>(), [&](auto&, auto&) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait_for(lock, 60s, [&] { return released; });
      --inside;
      ++finished;
      changed.notify_all();
    }));
  }
  subs.push_back(subscriber(topic));
  subscriptions.push_back(subs.back()->subscribeAsync(DataEventFilter<Sample>(), [&](auto&, const DataEvent<Sample>& e) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(valueOf(e));
    changed.notify_all();
  }));
  keltest::withinBound([&] {
    auto entity = pub->createDataEntity();
    std::unique_lock<std::mutex> lock(mutex);
    // One sample at a time, each published once the last one was served:
    // each must find a dispatcher beside the blocked ones.
    int published = 0;
    // The lock is dropped around publish so callbacks can take it. The loop then waits until every
    // blocking callback is inside and the free subscription has recorded this sample. On a timeout
    // it reports the counts and stops publishing.
    while (published < 50) {
      entity->setValue(published);
      lock.unlock();
      pub->publish(*entity, 1000ms);
      lock.lock();
      ++published;
      if (!changed.wait_for(lock, 20s, [&] { return inside == blocked && seen.size() == std::size_t(published); })) {
        ADD_FAILURE() << inside << " of " << blocked << " callbacks blocked, " << seen.size() << " of " << published
                      << " samples delivered to the other subscription";
        break;
      }
    }
    std::vector<int> expected;
    for (int i = 0; i < published; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    // released is set under the lock that the loop still holds. The final wait keeps the locals
    // alive until every blocking subscription has returned from one call per published sample,
    // blocked*published calls in all.
    released = true;
    changed.notify_all();
    // Every delivery ends before the test's variables go.
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return finished == blocked * published; }));
  });
}

INSTANTIATE_TEST_SUITE_P(PubSub, BlockedCallbacks, ::testing::Values(1, kDispatchers - 1));

// ---------------------------------------------------------------- topics

namespace {

// Declared weak, so without a sanitizer runtime the symbol's address is null and heapInUse falls
// back to malloc's statistics.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Bytes the process has allocated and not freed (the sanitizers keep their
// own heap, which malloc's statistics do not see).
std::size_t heapInUse() {
  if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  // mallinfo2 reports the heap in use as uordblks, the bytes allocated from the main allocator,
  // plus hblkhd, the bytes in separately mapped blocks.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::unique_ptr<vek::kel::ps::MrvSubscriber<Sample>> mrvSubscriber(const std::string& endpoint) {
  return std::unique_ptr<vek::kel::ps::MrvSubscriber<Sample>>(
      keltest::kel(endpoint)->createMrvSubscriberEntity<Sample>("keltest", "keltest_Sample", endpoint, {}, {}));
}

// Opens one endpoint of a kind on an endpoint text, and closes it first or
// only destroys it.
struct EndpointUse {
  const char* name;
  std::function<void(const std::string&)> use;
};

std::string topicName(const char* kind, int i) {
  return "inproc://ps/names/" + std::string(kind) + "/" + std::to_string(i) + "/with-a-longer-name";
}

}  // namespace

class TopicNames : public ::testing::TestWithParam<EndpointUse> {};

// Every distinct name used to keep some 300 bytes for good.
TEST_P(TopicNames, AreForgottenWhenTheirLastEndpointGoes) {
  const auto& use = GetParam().use;
  // The 200 warm-up names are used before the first measurement, so one-time allocations are not
  // charged to the measured names. The limit allows 5000 names to add less than 320000 bytes in
  // total.
  constexpr int kWarmUp = 200;
  constexpr int kNames = 5000;
  for (int i = 0; i < kWarmUp; ++i) use(topicName(GetParam().name, i));
  const std::size_t before = heapInUse();
  for (int i = kWarmUp; i < kWarmUp + kNames; ++i) use(topicName(GetParam().name, i));
  // Computed in double, so a heap that shrank gives a negative figure instead of wrapping the
  // unsigned difference.
  const double perName = (static_cast<double>(heapInUse()) - static_cast<double>(before)) / kNames;
  EXPECT_LT(perName, 64.0) << "bytes kept per topic name";
}

INSTANTIATE_TEST_SUITE_P(
    PubSub, TopicNames,
    ::testing::Values(EndpointUse{"publisher_closed", [](const std::string& t) { publisher(t)->close(); }},
                      EndpointUse{"publisher_destroyed", [](const std::string& t) { publisher(t); }},
                      EndpointUse{"instance_publisher",
                                  [](const std::string& t) {
                                    // The instance publisher outlives its parent's close until the
                                    // lambda returns, so a name can still be held by an instance
                                    // publisher alone.
                                    auto pub = publisher(t);
                                    auto entity = pub->createDataEntity();
                                    auto instance = pub->createInstancePublisher(*entity);
                                    pub->close();
                                  }},
                      EndpointUse{"subscriber_closed", [](const std::string& t) { subscriber(t)->close(); }},
                      EndpointUse{"subscriber_destroyed", [](const std::string& t) { subscriber(t); }},
                      EndpointUse{"mrv_closed", [](const std::string& t) { mrvSubscriber(t)->close(); }},
                      EndpointUse{"mrv_destroyed", [](const std::string& t) { mrvSubscriber(t); }},
                      EndpointUse{"all_on_one_name",
                                  [](const std::string& t) {
                                    // All three endpoint kinds share one name, and one sample
                                    // passes through, before each is closed or destroyed.
                                    auto pub = publisher(t);
                                    auto sub = subscriber(t);
                                    auto mrv = mrvSubscriber(t);
                                    pub->publish(*pub->createDataEntity(), 1000ms);
                                    sub->close();
                                  }}),
    [](const ::testing::TestParamInfo<EndpointUse>& info) { return std::string(info.param.name); });

// After the last endpoint closes, the name starts a new topic for the new subscriber and
// publisher. An instance publisher made from the old, closed publisher publishes into that new
// topic, so sub reads 1 and then 2.
TEST(PubSub, ANameUsedAgainAfterItsEndpointsWentIsOneTopicAgain) {
  const std::string name = "inproc://ps/reused";
  auto oldSub = subscriber(name);
  auto oldPub = publisher(name);
  auto entity = oldPub->createDataEntity();
  oldSub->close();
  oldPub->close();  // the last endpoint: the name is forgotten

  auto sub = subscriber(name);
  auto pub = publisher(name);
  // An instance publisher of the closed publisher publishes to the name's
  // topic of now.
  auto instance = oldPub->createInstancePublisher(*entity);
  entity->setValue(1);
  pub->publish(*entity, 1000ms);
  entity->setValue(2);
  instance->publish(*entity, 1000ms);
  EXPECT_EQ(values(sub->read(0)), (std::vector<int>{1, 2}));
}

TEST(PubSub, EndpointsComingAndGoingOnOneNameMeetOnOneTopic) {
  // Each thread's publisher must reach its own subscriber, while the others'
  // endpoints on the same name come and go (the name is forgotten and made
  // again all the time).
  constexpr int kThreads = 4;
  // Four threads each create a subscriber and a publisher on one name 2000 times. A publish must
  // reach its own thread's subscriber even while other threads' closes remove the name's last
  // endpoint. missed counts rounds in which read found nothing.
  constexpr int kRounds = 2000;
  std::atomic<int> missed{0};
  keltest::withinBound([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&missed] {
        for (int i = 0; i < kRounds; ++i) {
          auto sub = subscriber("inproc://ps/churn");
          auto pub = publisher("inproc://ps/churn");
          pub->publish(*pub->createDataEntity(), 1000ms);
          if (sub->read(0).empty()) ++missed;
          pub->close();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  EXPECT_EQ(missed.load(), 0);
}
