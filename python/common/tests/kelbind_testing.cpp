// Test-only module: the structure-binding conversions on their own, native
// callbacks of exact signatures, and a bare bound class as a benchmark
// baseline. Never shipped.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "vek/kel/bindings/ModuleInit.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kelbind/callback.hpp"
#include "kelbind/conversions.hpp"
#include "vek/kel/ps/DataEvent.hpp"
#include "vek/kel/ps/Subscriber.hpp"
#include "vek/kel/shared_vector.hpp"
#include "zarvo/LgsPositions.hpp"

namespace py = pybind11;

namespace {

using LgsSubscriber = vek::kel::ps::Subscriber<zarvo::LgsPositions>;
using LgsEvent = vek::kel::ps::DataEvent<zarvo::LgsPositions>;

std::atomic<long> boolCalls{0};
std::atomic<long> trueCalls{0};
std::atomic<long> eventCalls{0};
std::atomic<long> validEventCalls{0};
std::atomic<long> noticeCalls{0};

// Stateless native callbacks of exactly the converted signatures.
void recordBool(bool value) {
  ++boolCalls;
  if (value) ++trueCalls;
}

// Same argument, another result: not the converted signature.
bool recordBoolAndAnswer(bool value) {
  recordBool(value);
  return value;
}

void countEvent(LgsSubscriber* subscriber, LgsEvent* event) {
  ++eventCalls;
  if (subscriber != nullptr && event != nullptr && event->hasValidData()) ++validEventCalls;
}

void countNotice(LgsSubscriber* subscriber) {
  if (subscriber != nullptr) ++noticeCalls;
}

// A callable kept by native code until dropped on a thread of its own.
std::unique_ptr<kelbind::Callback<void(bool)>> heldCallback;

// Runs body on a new native thread with the lock released; its exception, if
// any, comes back to the caller.
template <class Body>
void onNativeThread(Body&& body) {
  std::exception_ptr error;
  {
    py::gil_scoped_release release;
    std::thread thread([&] {
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
    });
    thread.join();
  }
  if (error) std::rethrow_exception(error);
}

// The benchmark's baseline: accessors of the same shapes as an entity's,
// bound the plainest way.
enum BareMode : unsigned int { BARE_OFF, BARE_ON };

// An element of the baseline's list, shaped like an entity: an interface
// class under a shared holder, its objects of an unregistered implementation.
class BareItem {
 public:
  virtual ~BareItem() = default;
};

class BareItemImpl final : public BareItem {};

using BareItems = std::vector<std::shared_ptr<BareItem>>;

class Bare {
 public:
  virtual ~Bare() = default;
  virtual int getValue() { return value_; }
  virtual void setValue(int value) { value_ = value; }
  virtual BareMode getMode() { return mode_; }
  virtual void setMode(BareMode mode) { mode_ = mode; }
  virtual vek::kel::shared_vector<const bool> getFlags() { return flags_; }
  virtual void setFlags(const vek::kel::shared_vector<const bool>& flags) { flags_ = flags; }
  virtual BareItems getItems() { return items_; }
  virtual void setItems(const BareItems& items) { items_ = items; }

 private:
  int value_ = 0;
  BareMode mode_ = BARE_OFF;
  vek::kel::shared_vector<const bool> flags_{true, false, true, false, true, false};
  BareItems items_;
};

}  // namespace

KEL_PYTHON_MODULE(_kelbind_testing, m) {
  m.def("toMilliseconds", [](const kelbind::Timeout& timeout) { return timeout.value.count(); });
  m.def("textOf", [](const kelbind::Text& text) { return text.value; });

  // Converts the callable and calls it once with value, here or on a new
  // native thread; tells whether the native function was called directly.
  m.def("callBool", [](const kelbind::Callback<void(bool)>& callback, bool value, bool onOtherThread) {
    if (onOtherThread) {
      onNativeThread([&] { callback(value); });
    } else {
      callback(value);
    }
    return callback.native() != nullptr;
  });
  m.def("holdCallback", [](const kelbind::Callback<void(bool)>& callback) {
    heldCallback = std::make_unique<kelbind::Callback<void(bool)>>(callback);
  });
  // Copies the held callable on a native thread, then drops every copy there.
  m.def("dropCallbackOnThread", []() {
    auto held = std::move(heldCallback);
    onNativeThread([&] {
      auto copy = std::make_unique<kelbind::Callback<void(bool)>>(*held);
      held.reset();
      copy.reset();
    });
  });

  m.def("recordBool", &recordBool);
  m.def("recordBoolAndAnswer", &recordBoolAndAnswer);
  m.def("countEvent", &countEvent);
  m.def("countNotice", &countNotice);
  m.def("counts", []() {
    return py::dict(py::arg("bool") = boolCalls.load(), py::arg("true") = trueCalls.load(),
                    py::arg("event") = eventCalls.load(), py::arg("validEvent") = validEventCalls.load(),
                    py::arg("notice") = noticeCalls.load());
  });
  m.def("resetCounts", []() {
    boolCalls = 0;
    trueCalls = 0;
    eventCalls = 0;
    validEventCalls = 0;
    noticeCalls = 0;
  });

  py::enum_<BareMode>(m, "BareMode").value("BARE_OFF", BARE_OFF).value("BARE_ON", BARE_ON);
  py::class_<Bare, std::shared_ptr<Bare>>(m, "Bare")
      .def("getValue", &Bare::getValue)
      .def("setValue", &Bare::setValue)
      .def("getMode", &Bare::getMode)
      .def("setMode", &Bare::setMode)
      .def("getFlags", &Bare::getFlags)
      .def("setFlags", &Bare::setFlags)
      .def("getItems", &Bare::getItems)
      .def("setItems", &Bare::setItems);
  m.def("makeBare", []() { return std::make_shared<Bare>(); });
  py::class_<BareItem, std::shared_ptr<BareItem>>(m, "BareItem");
  m.def("makeBareItem", []() -> std::shared_ptr<BareItem> { return std::make_shared<BareItemImpl>(); });
}
