#pragma once
// What the middleware calls when it delivers to a subscription, and what it
// hands to Python then.
//
// Python receives owning objects only: the event as an owning snapshot of the
// delivered event, and the subscriber as its own Python object (found through
// a weak reference taken at subscribe time; None once the subscriber is gone).
// Both stay safe to use after the callback has returned.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <utility>

#include "kelbind/callback.hpp"
#include "kelbind/shared_cast.hpp"
#include "vek/kel/Runtime.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"
#include "vek/kel/ps/DataEvent.hpp"
#include "vek/kel/ps/InstanceState.hpp"
#include "vek/kel/ps/Subscriber.hpp"

namespace kelbind __attribute__((visibility("hidden"))) {

// A delivered event copied out of the middleware: the same entity (shared),
// state, event and timestamp, owned by whoever holds the snapshot.
template <class T>
class EventSnapshot final : public vek::kel::ps::DataEvent<T> {
 public:
  explicit EventSnapshot(vek::kel::ps::DataEvent<T>& event)
      : valid_(event.hasValidData()),
        data_(event.getData()),
        state_(event.getInstanceState()),
        event_(event.getInstanceEvent()),
        timestamp_(event.getSourceTimestamp()) {}

  bool hasValidData() override { return valid_; }
  const std::shared_ptr<T>& getData() override { return data_; }
  vek::kel::ps::InstanceState getInstanceState() override { return state_; }
  vek::kel::ps::InstanceEvent getInstanceEvent() override { return event_; }
  double getSourceTimestamp() override { return timestamp_; }

 private:
  bool valid_;
  std::shared_ptr<T> data_;
  vek::kel::ps::InstanceState state_;
  vek::kel::ps::InstanceEvent event_;
  double timestamp_;
};

// Polled deliveries run inside poll, whose caller gets the callback's error;
// asynchronous ones run on middleware threads, where nobody could.
//
// A polled delivery that does not call its callback tells poll so
// (runtime::NotDelivered), which leaves the sample queued: when a Python
// signal handler raises right before the call (Ctrl-C), poll ends with that
// exception; when this thread can no longer enter Python (exit has begun on
// another thread), poll returns what it delivered before (0 only once its
// timeout has passed).
enum class Delivery { Polled, Async };

namespace detail {

// Reports the Python error that is set through sys.unraisablehook; context
// names where it came from (None when null, as once released). The lock must
// be held.
inline void reportUnraisable(PyObject* context) {
  vek::kel::bindings::contained([context] { PyErr_WriteUnraisable(context); });
}

// Makes the native exception in flight the Python error that is set.
inline void setErrorFromNative() noexcept {
  try {
    throw;
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception in a subscription callback");
  }
}

template <class T>
pybind11::object subscriberObject(const std::weak_ptr<vek::kel::ps::Subscriber<T>>& subscriber) {
  if (auto alive = subscriber.lock()) return sharedCast<vek::kel::ps::Subscriber<T>>()(alive);
  return pybind11::none();
}

}  // namespace detail

// Adapts a converted (subscriber, event) callable to the middleware's event
// callback.
template <class T>
class EventAdapter {
 public:
  using Subscriber = vek::kel::ps::Subscriber<T>;
  using Event = vek::kel::ps::DataEvent<T>;
  using Converted = Callback<void(Subscriber*, Event*)>;

  EventAdapter(Converted callback, std::weak_ptr<Subscriber> subscriber, Delivery delivery)
      : callback_(std::move(callback)), subscriber_(std::move(subscriber)), delivery_(delivery) {}

  void operator()(Subscriber& subscriber, const Event& event) const {
    auto& delivered = const_cast<Event&>(event);
    // A native function is called at once; this adapter is not used after.
    if (const auto native = callback_.native()) {
      native(&subscriber, &delivered);
      return;
    }
    // Own copies first: the middleware may drop this adapter while we wait.
    const Converted callback = callback_;
    const std::weak_ptr<Subscriber> weak = subscriber_;
    const Delivery delivery = delivery_;
    // Nothing is delivered once interpreter exit has begun on another thread.
    const bool entered = vek::kel::bindings::enterPython([&] {
      // A signal that came so far ends poll here, with nothing lost; its
      // handler's exception stays set for poll's caller.
      if (delivery == Delivery::Polled && PyErr_CheckSignals() != 0) throw vek::kel::runtime::NotDelivered(true);
      // Held for the call: the collector must not free it meanwhile. Released
      // (its subscription collected): not called any more.
      pybind11::object function = callback.share().take();
      if (!function) return;
      bool converted = false;
      pybind11::object pySubscriber;
      pybind11::object pyEvent;
      try {
        pySubscriber = detail::subscriberObject<T>(weak);
        pyEvent = sharedCast<Event>()(std::make_shared<EventSnapshot<T>>(delivered));
        converted = true;
      } catch (...) {
        if (delivery == Delivery::Polled) throw;
        detail::setErrorFromNative();
      }
      if (converted) {
        PyObject* result = vek::kel::bindings::callObject(function.ptr(), {pySubscriber.ptr(), pyEvent.ptr()});
        if (result != nullptr) {
          Py_DECREF(result);
          return;
        }
        if (delivery == Delivery::Polled) throw pybind11::error_already_set();
      }
      detail::reportUnraisable(function.ptr());
    });
    if (!entered && delivery == Delivery::Polled) throw vek::kel::runtime::NotDelivered(false);
  }

 private:
  Converted callback_;
  std::weak_ptr<Subscriber> subscriber_;
  Delivery delivery_;
};

// Adapts a converted (subscriber) callable to the middleware's notifier
// callback; notifiers are always asynchronous.
template <class T>
class NotifierAdapter {
 public:
  using Subscriber = vek::kel::ps::Subscriber<T>;
  using Converted = Callback<void(Subscriber*)>;

  NotifierAdapter(Converted callback, std::weak_ptr<Subscriber> subscriber)
      : callback_(std::move(callback)), subscriber_(std::move(subscriber)) {}

  void operator()(Subscriber& subscriber) const {
    if (const auto native = callback_.native()) {
      native(&subscriber);
      return;
    }
    const Converted callback = callback_;
    const std::weak_ptr<Subscriber> weak = subscriber_;
    vek::kel::bindings::enterPython([&] {
      pybind11::object function = callback.share().take();
      if (!function) return;
      pybind11::object pySubscriber;
      try {
        pySubscriber = detail::subscriberObject<T>(weak);
      } catch (...) {
        detail::setErrorFromNative();
      }
      if (pySubscriber) {
        PyObject* result = vek::kel::bindings::callObject(function.ptr(), {pySubscriber.ptr()});
        if (result != nullptr) {
          Py_DECREF(result);
          return;
        }
      }
      detail::reportUnraisable(function.ptr());
    });
  }

 private:
  Converted callback_;
  std::weak_ptr<Subscriber> subscriber_;
};

}  // namespace kelbind
