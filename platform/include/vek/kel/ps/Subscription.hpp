#pragma once
#include "vek/kel/Export.hpp"

namespace vek::kel::ps {

// Handle of a subscription: destroying it (or cancel) stops further deliveries.
// Neither waits for a delivery already in progress on another thread.
class KEL_API Subscription {
 public:
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
  virtual ~Subscription() = default;
};

}  // namespace vek::kel::ps
