#pragma once
// Native objects that keep Python objects alive, seen by the garbage collector.
//
// A Python object that owns a native object (a Subscription, a Server, a
// ListenerRegistration) reports, through that native object, the Python
// references the native side holds for it, and drops them when the collector
// breaks a cycle: an object that keeps its own subscription, listener or
// server is then freed like any pure-Python cycle.
#include <Python.h>

#include <functional>
#include <memory>
#include <utility>

namespace vek::kel::bindings {

class PythonReferences {
 public:
  virtual ~PythonReferences() = default;
  // Calls visit on each Python object this object holds a counted reference
  // to, each reference once; returns the first non-zero result. The
  // interpreter lock is held.
  virtual int traverse(visitproc visit, void* arg) = 0;
  // Drops those references, so that what they kept alive is no longer
  // called. The interpreter lock is held: this must not wait for a
  // middleware thread (one may be waiting for the lock).
  virtual void clear() = 0;
};

// An unregister action (of vek::kel::rr::ListenerRegistration, whose only
// state is its action) that also owns Python references: the registration
// finds them through its action. Running it runs the action once, then drops
// the references.
class OwningAction {
 public:
  OwningAction(std::function<void()> action, std::shared_ptr<PythonReferences> references)
      : action_(std::move(action)), references_(std::move(references)) {}

  void operator()() {
    auto action = std::move(action_);
    auto references = std::move(references_);
    action_ = nullptr;
    if (action) action();
  }

  PythonReferences* references() const noexcept { return references_.get(); }

 private:
  std::function<void()> action_;
  std::shared_ptr<PythonReferences> references_;
};

}  // namespace vek::kel::bindings
