#pragma once
#include <cstdint>

namespace vek::kel::ps {

// State of a topic instance, as reported with each data event and selected by
// filters. ANY selects every state (the filter default).
enum class InstanceState : int32_t {
  ALIVE = 0,
  NOT_ALIVE = 1,
  ANY = 2,
};

// What happened to a topic instance. A filter with no events selects all.
enum class InstanceEvent : int32_t {
  CREATED = 0,
  DATA_AVAILABLE = 1,
  DISPOSED = 2,
  UNREGISTERED = 3,
};

}  // namespace vek::kel::ps
