#pragma once
#include <chrono>

#include <boost/thread/future.hpp>

namespace vek::kel::bindings {

// Polymorphic face of a native future handed to Python.
class FutureBaseDelegate {
 public:
  virtual bool valid() = 0;
  virtual void wait() const = 0;
  virtual boost::future_status wait_for(const std::chrono::milliseconds& timeout) = 0;
  virtual ~FutureBaseDelegate() = default;
};

}  // namespace vek::kel::bindings
