// Benchmark-only module: a native event counter whose function has exactly the
// native signature of an LgsPositions subscription callback, so the binding
// calls it directly on the middleware's threads without entering Python.
//
// A run is armed for a number of events with the gate closed: deliveries wait
// at the gate, so the subscription's queue fills while Python publishes. Opening
// the gate starts the clock; the event that completes the count stops it. The
// figure is therefore the rate at which the middleware hands queued events to
// the callback, not the rate at which Python can publish them.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "kelbind/callback.hpp"
#include "kelbind/delivery.hpp"
#include "vek/kel/ps/DataEvent.hpp"
#include "vek/kel/ps/Subscriber.hpp"
#include "zarvo/LgsPositions.hpp"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;
using LgsSubscriber = vek::kel::ps::Subscriber<zarvo::LgsPositions>;
using LgsEvent = vek::kel::ps::DataEvent<zarvo::LgsPositions>;

// Only deliveries to the armed subscriber count: a delivery of an earlier run
// may still be in progress when the next run is armed.
std::atomic<const LgsSubscriber*> armed{nullptr};
std::atomic<bool> gateOpen{true};
std::atomic<long> counted{0};
std::atomic<long> invalid{0};
std::atomic<long> target{0};

std::mutex mutex;
std::condition_variable changed;
bool waitingAtGate = false;
bool gateReachedWithLock = false;  // the first delivery held the interpreter lock
bool finished = false;
Clock::time_point started;
Clock::time_point stopped;

void waitAtGate() {
  const bool withLock = PyGILState_Check() != 0;
  std::unique_lock<std::mutex> lock(mutex);
  gateReachedWithLock = withLock;
  waitingAtGate = true;
  changed.notify_all();
  // Called through Python: waiting with the interpreter lock would stop the
  // process; the run is reported as invalid instead.
  if (withLock) return;
  changed.wait(lock, [] { return gateOpen.load(); });
}

void countEvent(LgsSubscriber* subscriber, LgsEvent* event) {
  if (subscriber == nullptr || subscriber != armed.load(std::memory_order_acquire)) return;
  if (!gateOpen.load(std::memory_order_acquire)) waitAtGate();
  if (event == nullptr || !event->hasValidData()) invalid.fetch_add(1);
  // Deliveries of one subscription never overlap, so a plain increment does,
  // as the Python consumer's count += 1 does.
  const long count = counted.load(std::memory_order_relaxed) + 1;
  counted.store(count, std::memory_order_relaxed);
  if (count == target.load(std::memory_order_relaxed)) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    stopped = now;
    finished = true;
    changed.notify_all();
  }
}

void arm(const std::shared_ptr<LgsSubscriber>& subscriber, long events) {
  if (!subscriber) throw py::type_error("arm: the subscriber must not be None");
  if (events < 1) throw py::value_error("arm: the number of events must be at least 1");
  std::lock_guard<std::mutex> lock(mutex);
  armed = nullptr;
  gateOpen = false;
  counted = 0;
  invalid = 0;
  target = events;
  waitingAtGate = false;
  gateReachedWithLock = false;
  finished = false;
  armed = subscriber.get();
}

// Waits (lock released) until a delivery waits at the closed gate.
bool waitForGate(double seconds) {
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::duration<double>(seconds), [] { return waitingAtGate; });
}

void openGate() {
  std::lock_guard<std::mutex> lock(mutex);
  started = Clock::now();
  gateOpen = true;
  changed.notify_all();
}

// Waits (lock released) until the armed number of events has arrived; gives
// the seconds from opening the gate to the last event, or None on time-out.
py::object waitForAll(double seconds) {
  bool done;
  double elapsed = 0.0;
  {
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(mutex);
    done = changed.wait_for(lock, std::chrono::duration<double>(seconds), [] { return finished; });
    if (done) elapsed = std::chrono::duration<double>(stopped - started).count();
  }
  if (!done) return py::none();
  return py::float_(elapsed);
}

// An event holding one sample, as the middleware would deliver it.
class HeldEvent final : public LgsEvent {
 public:
  explicit HeldEvent(std::shared_ptr<zarvo::LgsPositions> sample) : sample_(std::move(sample)) {}
  bool hasValidData() override { return sample_ != nullptr; }
  const std::shared_ptr<zarvo::LgsPositions>& getData() override { return sample_; }
  vek::kel::ps::InstanceState getInstanceState() override { return vek::kel::ps::InstanceState::ALIVE; }
  vek::kel::ps::InstanceEvent getInstanceEvent() override { return vek::kel::ps::InstanceEvent::DATA_AVAILABLE; }
  double getSourceTimestamp() override { return 0.0; }

 private:
  std::shared_ptr<zarvo::LgsPositions> sample_;
};

// Seconds per call of the subscription adapter around callback, which must be
// a native function (a Python callable would only time Python).
double adapterSeconds(const std::shared_ptr<LgsSubscriber>& subscriber,
                      const kelbind::Callback<void(LgsSubscriber*, LgsEvent*)>& callback,
                      const std::shared_ptr<zarvo::LgsPositions>& sample, long events) {
  if (callback.native() == nullptr) throw py::type_error("adapterSeconds: the callback is not a native function");
  if (!subscriber || !sample) throw py::type_error("adapterSeconds: subscriber and sample must not be None");
  if (events < 1) throw py::value_error("adapterSeconds: the number of events must be at least 1");
  const LgsSubscriber::EventCallback delivered(
      kelbind::EventAdapter<zarvo::LgsPositions>(callback, subscriber, kelbind::Delivery::Async));
  HeldEvent event(sample);
  arm(subscriber, events);
  openGate();
  py::gil_scoped_release release;
  const auto start = Clock::now();
  for (long n = 0; n < events; ++n) delivered(*subscriber, event);
  const auto stop = Clock::now();
  return std::chrono::duration<double>(stop - start).count() / static_cast<double>(events);
}

}  // namespace

KEL_PYTHON_MODULE(_zarvo_bench, m) {
  m.doc() = "Native event counter for the subscription delivery benchmark";
  m.def("countEvent", &countEvent, "Count one LgsPositions event (native subscription callback)");
  m.def("arm", &arm, "Count only events of this subscriber, expect this many, reset the count, close the gate");
  m.def("waitForGate", &waitForGate, "Wait until a delivery waits at the closed gate");
  m.def("openGate", &openGate, "Open the gate and start the clock");
  m.def("waitForAll", &waitForAll, "Seconds from opening the gate to the last expected event, or None");
  m.def("adapterSeconds", &adapterSeconds,
        "Seconds per call of the subscription adapter around a native callback, without the middleware");
  m.def("gateReachedWithLock", [] {
    std::lock_guard<std::mutex> lock(mutex);
    return gateReachedWithLock;
  }, "Whether the delivery that waited at the gate held the interpreter lock (it was called through Python)");
  m.def("counted", [] { return counted.load(); }, "Events counted since arm");
  m.def("invalid", [] { return invalid.load(); }, "Counted events without valid data");
}
