#pragma once
// Deadlines and future waits of the middleware, shared with the clients and
// bindings built on it: every timeout turns into a deadline here, and every
// wait for a future of the middleware goes through here.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/chrono.hpp>
#include <boost/thread/future.hpp>

#include "vek/kel/Runtime.hpp"

namespace vek::kel::runtime {

// The longest wait: longer timeouts wait this long, i.e. without a bound in
// practice, and keep the clocks' arithmetic in range. Negative ones mean now.
inline constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

inline std::chrono::milliseconds saturated(std::chrono::milliseconds timeout) {
  return std::clamp(timeout, std::chrono::milliseconds(0), kLongestTimeout);
}

// Now plus timeout (saturated) on Clock: std::chrono::steady_clock or
// boost::chrono::steady_clock.
template <class Clock>
typename Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  using Period = typename Clock::period;
  static_assert(Period::num == 1 && Period::den % 1000 == 0, "a clock that counts milliseconds exactly");
  const auto ticks = saturated(timeout).count() * (Period::den / 1000);
  return Clock::now() + typename Clock::duration(ticks);
}

using FutureDeadline = boost::chrono::steady_clock::time_point;

// Sets the calling thread's waitDeadline while it lives (both clocks are the
// same monotonic clock); the longest deadline stands for none at all.
class WaitDeadlineScope {
 public:
  explicit WaitDeadlineScope(FutureDeadline deadline) noexcept : saved_(waitDeadline()) {
    const auto ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::nanoseconds(boost::chrono::duration_cast<boost::chrono::nanoseconds>(
                                                        deadline.time_since_epoch())
                                                        .count()))
                           .count();
    waitDeadline() = std::max<std::int64_t>(ticks, 1);
  }
  WaitDeadlineScope() noexcept : saved_(waitDeadline()) {
    waitDeadline() = std::numeric_limits<std::int64_t>::max();
  }
  ~WaitDeadlineScope() { waitDeadline() = saved_; }
  WaitDeadlineScope(const WaitDeadlineScope&) = delete;
  WaitDeadlineScope& operator=(const WaitDeadlineScope&) = delete;

 private:
  std::int64_t saved_;
};

// Waits for a middleware future until the deadline, as its wait_until does (a
// deferred future gives deferred at once). On a thread with an interruption
// check, the wait asks it every kInterruptionInterval and may throw
// Interrupted.
template <class Future>
boost::future_status waitUntil(const Future& future, FutureDeadline deadline) {
  if (!interruptible()) {
    const WaitDeadlineScope scope(deadline);
    return future.wait_until(deadline);
  }
  const auto interval = boost::chrono::milliseconds(kInterruptionInterval.count());
  for (;;) {
    const auto now = boost::chrono::steady_clock::now();
    const auto until = std::min(deadline, now + interval);
    const auto status = [&] {
      const WaitDeadlineScope scope(until);
      return future.wait_until(until);
    }();
    if (status != boost::future_status::timeout || now + interval >= deadline) return status;
    throwIfInterrupted();
  }
}

// Waits until a middleware future is ready, as its wait does (a deferred
// future runs here); interruptible like waitUntil.
template <class Future>
void wait(const Future& future) {
  if (!interruptible()) {
    const WaitDeadlineScope scope;
    return future.wait();
  }
  const auto interval = boost::chrono::milliseconds(kInterruptionInterval.count());
  for (;;) {
    const auto until = boost::chrono::steady_clock::now() + interval;
    const auto status = [&] {
      const WaitDeadlineScope scope(until);
      return future.wait_until(until);
    }();
    switch (status) {
      case boost::future_status::ready:
        return;
      case boost::future_status::deferred:
        return future.wait();
      case boost::future_status::timeout:
        throwIfInterrupted();
        break;
    }
  }
}

}  // namespace vek::kel::runtime
