#pragma once
// Deadlines and future waits of the middleware, shared with the clients and
// bindings built on it: every timeout turns into a deadline here, and every
// wait for a future of the middleware goes through here.
#include <algorithm>
#include <chrono>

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

// Waits for a middleware future until the deadline, as its wait_until does (a
// deferred future gives deferred at once). On a thread with an interruption
// check, the wait asks it every kInterruptionInterval and may throw
// Interrupted.
template <class Future>
boost::future_status waitUntil(const Future& future, FutureDeadline deadline) {
  noteWaiting();
  if (!interruptible()) return future.wait_until(deadline);
  const auto interval = boost::chrono::milliseconds(kInterruptionInterval.count());
  for (;;) {
    const auto now = boost::chrono::steady_clock::now();
    const auto status = future.wait_until(std::min(deadline, now + interval));
    if (status != boost::future_status::timeout || now + interval >= deadline) return status;
    throwIfInterrupted();
  }
}

// Waits until a middleware future is ready, as its wait does (a deferred
// future runs here); interruptible like waitUntil.
template <class Future>
void wait(const Future& future) {
  noteWaiting();
  if (!interruptible()) return future.wait();
  const auto interval = boost::chrono::milliseconds(kInterruptionInterval.count());
  for (;;) {
    switch (future.wait_until(boost::chrono::steady_clock::now() + interval)) {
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
