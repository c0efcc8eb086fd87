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

// Thrown by the delivery of a polled subscription instead of running its
// callback: poll puts the sample back at the head of its queue, as if it had
// never taken it, and ends. With interrupted(), poll ends with Interrupted
// (the thread's check reported an interruption right before the callback
// would have run); otherwise it returns the count of what it delivered before
// (the callback can no longer run on this thread, e.g. its interpreter is
// exiting), and when that is none, only once its timeout has passed, so that
// a loop of polls does not spin; a subscriber closed meanwhile fails it with
// KelException, as it fails any poll.
class KEL_API NotDelivered : public std::exception {
 public:
  explicit NotDelivered(bool interrupted) noexcept : interrupted_(interrupted) {}
  bool interrupted() const noexcept { return interrupted_; }
  const char* what() const noexcept override;

 private:
  bool interrupted_;
};

// How often a blocking wait asks the check of its thread.
inline constexpr std::chrono::milliseconds kInterruptionInterval{20};

// While it lives, the blocking waits of the middleware on the thread that
// made it (publish on a full queue, poll, readDataEvents, readMostRecent, and
// the waits of Wait.hpp) wake every kInterruptionInterval and call
// check(context) with no middleware lock held; true ends the wait with
// Interrupted. Waits on threads without a check are plain waits. Scopes nest
// (the innermost is asked); end them on their thread, innermost first.
//
// A read that takes samples off a subscriber's queue (read, readInstance,
// readInstanceValue, the loaned reads, readDataEvents) asks once more right
// before it takes them, however short it was: handover(context), or check
// when handover is null. True ends the read with Interrupted and leaves the
// samples queued. After handover returned false, the read takes what it
// found and returns without waiting again, so handover may prepare the
// thread for the result (take a lock back that its caller needs then). A
// caller about to take a future's value after waiting for it asks the same
// (throwIfInterruptedAtHandover).
//
// A publish that had to wait for room asks the same handover once more when
// the room came, right before it places the sample: true ends it with
// nothing placed in that subscriber's queue; after false it places the
// sample at once, unless the room is gone again. A publish goes on to the
// next subscriber after that, and before it waits again (for room there, or
// because the room was gone) it calls release(context), which gives back
// what handover took; release is called only after a handover.
//
// A scope is not asked again by a wait or read inside its own check: that
// one goes on plainly.
class KEL_API InterruptionScope {
 public:
  using Check = bool (*)(void* context);
  using Release = void (*)(void* context);
  InterruptionScope(Check check, void* context, Check handover = nullptr, Release release = nullptr) noexcept;
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  bool interrupted() const { return ask(check_); }
  bool interruptedAtHandover() const;
  // Gives back what the last handover took, if it has not been given back.
  void releaseHandover() const;

 private:
  bool ask(Check check) const;

  Check check_;
  Check handover_;
  Release release_;
  void* context_;
  const InterruptionScope* outer_;
  mutable bool asking_ = false;
  mutable bool handedOver_ = false;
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
// The same with the handover check, for a read about to take samples, a
// publish about to place its sample or a caller about to take a future's
// value; call it with no middleware lock held.
KEL_API void throwIfInterruptedAtHandover();
// Gives back what the calling thread's last handover took, if anything;
// call it with no middleware lock held, before a wait that blocks.
KEL_API void releaseHandover();
// In a process forked from one where the middleware had started threads,
// none of them exists: there the middleware starts none either, and what
// needs one fails with KelException saying so.

}  // namespace vek::kel::runtime
