#pragma once
#include <chrono>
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

// In a process forked from one where the middleware had started threads,
// none of them exists: there the middleware starts none either, and what
// needs one fails with KelException saying so.

}  // namespace vek::kel::runtime
