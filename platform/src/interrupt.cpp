// Interruption checks of blocking waits, one stack of scopes per thread.
#include "vek/kel/Runtime.hpp"

namespace vek::kel::runtime {
namespace {

// The calling thread's innermost live scope, or null; each scope links to the one it found here,
// so the scopes on a thread form a stack and must end in reverse order of creation.
thread_local const InterruptionScope* tInnermost = nullptr;

}  // namespace

const char* Interrupted::what() const noexcept { return "the wait was interrupted"; }

const char* NotDelivered::what() const noexcept { return "the delivery did not take place"; }

InterruptionScope::InterruptionScope(Check check, void* context, Check handover, Release release) noexcept
    : check_(check), handover_(handover), release_(release), context_(context), outer_(tInnermost) {
  tInnermost = this;
}

bool InterruptionScope::interruptedAtHandover() const {
  if (handover_ == nullptr) return ask(check_);
  // While a check of this scope is running, a nested handover check reports no interruption
  // instead of re-entering; otherwise handedOver_ records that releaseHandover must call release_.
  if (asking_) return false;
  handedOver_ = true;
  return ask(handover_);
}

void InterruptionScope::releaseHandover() const {
  if (!handedOver_) return;
  handedOver_ = false;
  if (release_ != nullptr) release_(context_);
}

InterruptionScope::~InterruptionScope() { tInnermost = outer_; }

bool InterruptionScope::ask(Check check) const {
  if (asking_) return false;
  asking_ = true;
  // Done clears asking_ both when check returns and when it throws, so a failed check does not
  // block later ones.
  struct Done {
    bool& asking;
    ~Done() { asking = false; }
  } done{asking_};
  return check(context_);
}

bool interruptible() noexcept { return tInnermost != nullptr; }

void throwIfInterrupted() {
  if (tInnermost != nullptr && tInnermost->interrupted()) throw Interrupted();
}

void throwIfInterruptedAtHandover() {
  if (tInnermost != nullptr && tInnermost->interruptedAtHandover()) throw Interrupted();
}

void releaseHandover() {
  if (tInnermost != nullptr) tInnermost->releaseHandover();
}

}  // namespace vek::kel::runtime
