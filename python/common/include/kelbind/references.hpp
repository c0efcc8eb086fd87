#pragma once
// What the bindings hand Python for subscriptions and connection listeners,
// owning the Python callable it keeps alive, so that the collector sees it
// (vek::kel::bindings::PythonReferences): an object that keeps its own
// subscription or listener registration, whose callable refers back to it,
// is then freed like a pure-Python cycle, and its callable is no longer called.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <utility>

#include "kelbind/callback.hpp"
#include "vek/kel/bindings/PythonReferences.hpp"
#include "vek/kel/ps/Subscription.hpp"
#include "vek/kel/rr/RrEntity.hpp"

namespace kelbind __attribute__((visibility("hidden"))) {

// The middleware's subscription together with a share of its callable. It
// behaves as the middleware's: destroying it or cancel stops the deliveries
// (and drops the share); clearing it (the collector, or Python dropping it)
// also releases the callable for every holder, so that a delivery already on
// its way calls nothing.
class OwnedSubscription final : public vek::kel::ps::Subscription, public vek::kel::bindings::PythonReferences {
 public:
  OwnedSubscription(std::unique_ptr<vek::kel::ps::Subscription> subscription, PyShare callable)
      : callable_(std::move(callable)), subscription_(std::move(subscription)) {}
  // The subscription ends first, then the share goes.
  ~OwnedSubscription() override = default;

  void cancel() override {
    subscription_->cancel();
    takeShare();
  }
  bool isActive() const override { return subscription_->isActive(); }

  int traverse(visitproc visit, void* arg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Py_VISIT(callable_.get());
    return 0;
  }
  void clear() override {
    // Cancelling never waits for a delivery in progress.
    subscription_->cancel();
    takeShare().release();
  }

  // Wraps what a subscribe operation returned, with a share of callback's
  // Python callable; null stays null, and a native function needs no share.
  template <class Converted>
  static std::unique_ptr<vek::kel::ps::Subscription> wrap(std::unique_ptr<vek::kel::ps::Subscription> subscription,
                                                          const Converted& callback) {
    if (!subscription || !callback.share()) return subscription;
    return std::make_unique<OwnedSubscription>(std::move(subscription), callback.share());
  }

 private:
  // Our share, taken out under the lock and dropped by the caller outside it
  // (dropping or releasing it may run Python code).
  PyShare takeShare() {
    std::lock_guard<std::mutex> lock(mutex_);
    PyShare share = std::move(callable_);
    callable_ = PyShare();
    return share;
  }

  // Guards callable_: cancel may come without the interpreter lock.
  mutable std::mutex mutex_;
  PyShare callable_;
  std::unique_ptr<vek::kel::ps::Subscription> subscription_;
};

// A connection listener's registration with the middleware and the share of
// its Python callable, owned by the registration that Python holds; clearing
// it unregisters and releases the callable for every holder (the client's
// copy included).
class ListenerReferences final : public vek::kel::bindings::PythonReferences {
 public:
  ListenerReferences(vek::kel::rr::ListenerRegistration registration, PyShare callable)
      : callable_(std::move(callable)), registration_(std::move(registration)) {}

  // All calls below happen with the interpreter lock held (the registration
  // that owns this object lives in a Python object).
  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(callable_.get());
    return 0;
  }
  void clear() override {
    registration_.reset();
    callable_.release();
  }
  void unregister() { registration_.reset(); }

  // The registration Python receives: unregisters like the middleware's, and
  // owns the callable's share besides.
  template <class Converted>
  static vek::kel::rr::ListenerRegistration wrap(vek::kel::rr::ListenerRegistration registration,
                                                 const Converted& listener) {
    if (!registration.active() || !listener.share()) return registration;
    auto references = std::make_shared<ListenerReferences>(std::move(registration), listener.share());
    ListenerReferences* raw = references.get();
    return vek::kel::rr::ListenerRegistration(
        vek::kel::bindings::OwningAction([raw] { raw->unregister(); }, std::move(references)));
  }

 private:
  PyShare callable_;
  vek::kel::rr::ListenerRegistration registration_;
};

}  // namespace kelbind
