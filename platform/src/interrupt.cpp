// Interruption checks of blocking waits, one stack of scopes per thread.
#include "vek/kel/Runtime.hpp"

namespace vek::kel::runtime {
namespace {

thread_local const InterruptionScope* tInnermost = nullptr;

}  // namespace

const char* Interrupted::what() const noexcept { return "the wait was interrupted"; }

InterruptionScope::InterruptionScope(Check check, void* context) noexcept
    : check_(check), context_(context), outer_(tInnermost) {
  tInnermost = this;
}

InterruptionScope::~InterruptionScope() { tInnermost = outer_; }

bool interruptible() noexcept { return tInnermost != nullptr; }

void throwIfInterrupted() {
  if (tInnermost != nullptr && tInnermost->interrupted()) throw Interrupted();
}

}  // namespace vek::kel::runtime
