#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

#include "vek/kel/Export.hpp"

namespace vek::kel::runtime {

// Called on every middleware thread right after it starts and right before it
// ends, so that an embedding (such as a Python module) can attach long-lived
// per-thread state. Applies to threads started after the call.
struct ThreadHooks {
  std::function<void()> onStart;
  std::function<void()> onStop;
};
KEL_API void setThreadHooks(ThreadHooks hooks);

// Stops every middleware thread (dispatchers, server workers, notifiers) and
// joins them. Deliveries and requests still queued are dropped, and requests
// waiting for a reply fail. Idempotent. After it, operations that need a
// thread fail with KelException. A thread that does not end within a few
// seconds (a callback that never returns) is abandoned: left running, never
// joined.
KEL_API void shutdown();
// The same, but waits for the threads only until deadline, or until
// interrupted (asked every few milliseconds; may be empty) returns true.
// True when every thread has ended and been joined.
KEL_API bool shutdownUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& interrupted);
KEL_API bool isShutdown();

// ---------------------------------------------------------------- interruption

// Thrown by a blocking middleware call whose thread's interruption check
// reported an interruption. The call is abandoned: what it had started goes
// on by itself (a request's late reply is dropped).
class KEL_API Interrupted : public std::exception {
 public:
  const char* what() const noexcept override;
};

// How often a blocking wait asks the check of its thread.
inline constexpr std::chrono::milliseconds kInterruptionInterval{20};

// While it lives, the blocking waits of the middleware on the thread that
// made it (publish on a full queue, poll, readDataEvents, readMostRecent, and
// the waits of Wait.hpp) wake every kInterruptionInterval and call
// check(context) with no middleware lock held; true ends the wait with
// Interrupted. Waits on threads without a check are plain waits. Scopes nest
// (the innermost is asked); end them on their thread, innermost first.
class KEL_API InterruptionScope {
 public:
  using Check = bool (*)(void* context);
  InterruptionScope(Check check, void* context) noexcept;
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  bool interrupted() const { return check_(context_); }

 private:
  Check check_;
  void* context_;
  const InterruptionScope* outer_;
};

// The deadline of the wait for a middleware future that the calling thread
// is in, in std::chrono::steady_clock ticks, or 0 outside such a wait. The
// waits of Wait.hpp set it while they run: a future of the middleware may
// then do the waiting itself, woken by whoever completes it once its lock is
// released rather than from under it.
KEL_API std::int64_t& waitDeadline() noexcept;

// Whether the calling thread has an interruption check.
KEL_API bool interruptible() noexcept;
// Asks the calling thread's check, if any; throws Interrupted when it reports
// an interruption.
KEL_API void throwIfInterrupted();
// In a process forked from one where the middleware had started threads,
// none of them exists: there the middleware starts none either, and what
// needs one fails with KelException saying so.

}  // namespace vek::kel::runtime
