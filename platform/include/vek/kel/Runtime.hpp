#pragma once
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

// Stops and joins every middleware thread (dispatchers, server workers,
// notifiers). Deliveries and requests still queued are dropped, and requests
// waiting for a reply fail. Idempotent. After it, operations that need a
// thread fail with KelException.
KEL_API void shutdown();
KEL_API bool isShutdown();

}  // namespace vek::kel::runtime
