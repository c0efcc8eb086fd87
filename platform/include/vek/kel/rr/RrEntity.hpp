#pragma once
#include <functional>
#include <memory>
#include <utility>

#include <boost/thread/future.hpp>

#include "vek/kel/Export.hpp"

namespace vek::kel {
class Kel;
}

namespace vek::kel::rr {

// Root of every request/reply service interface.
class KEL_API RrEntity {
 public:
  virtual ~RrEntity() = default;
};

// Keeps a listener registered while it lives: destruction (or reset) runs the
// unregister action once. A moved-from registration does nothing.
class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  explicit ListenerRegistration(std::function<void()> unregister) : unregister_(std::move(unregister)) {}
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;
  ListenerRegistration(ListenerRegistration&& other) noexcept : unregister_(std::move(other.unregister_)) {
    other.unregister_ = nullptr;
  }
  ListenerRegistration& operator=(ListenerRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      unregister_ = std::move(other.unregister_);
      other.unregister_ = nullptr;
    }
    return *this;
  }
  ~ListenerRegistration() { reset(); }

  bool active() const noexcept { return static_cast<bool>(unregister_); }
  // The unregister action; empty once it has run.
  const std::function<void()>& action() const noexcept { return unregister_; }
  void reset() noexcept {
    auto action = std::move(unregister_);
    unregister_ = nullptr;
    if (action) {
      try {
        action();
      } catch (...) {
      }
    }
  }

 private:
  std::function<void()> unregister_;
};

// Client side of a request/reply service, beside the service interface that the
// concrete client also implements.
class KEL_API ClientRrEntity {
 public:
  virtual ~ClientRrEntity() = default;
  virtual std::shared_ptr<Kel> getKel() const = 0;
  virtual void close() = 0;
  // Ready once the service is reachable.
  virtual boost::future<void> asyncConnect() = 0;
  // The listener is told true when the service becomes reachable and false when
  // it goes away, on a middleware thread.
  virtual ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) = 0;
};

}  // namespace vek::kel::rr
