#pragma once
// Bounded busy-waiting for the transport's hand-offs between threads. Work
// that arrives back to back (a client sending its next request, a worker
// finishing a short service) is seen sooner by a thread that polls for a few
// microseconds than by one that sleeps: waking a sleeping thread on another
// CPU costs more than the whole hand-off. After the budget the caller sleeps
// as usual, so an idle thread costs nothing. With a single CPU to run on, the
// thread awaited cannot run while this one polls, so nobody polls.
#include <sched.h>

#include <chrono>
#include <thread>

namespace vek::kel::transport {

// How long a thread polls before it goes to sleep.
inline constexpr std::chrono::microseconds kSpinBudget{50};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Whether the process may run on more than one CPU (read once).
inline bool severalCpus() {
  static const bool several = [] {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
    return std::thread::hardware_concurrency() > 1;
  }();
  return several;
}

// Most pauses between two looks at `ready`.
inline constexpr unsigned kMostPauses = 128;

// Polls `ready` until it holds (true) or the budget is spent (false). The
// looks grow sparser, up to kMostPauses pauses apart: a look may take a lock
// (a future's) that the thread being waited for needs to finish, and a lock
// taken back to back makes that thread sleep on it.
template <class Ready>
bool spinUntil(Ready&& ready, std::chrono::microseconds budget = kSpinBudget) {
  if (!severalCpus()) return ready();
  const auto until = std::chrono::steady_clock::now() + budget;
  unsigned pauses = 1;
  do {
    if (ready()) return true;
    for (unsigned i = 0; i < pauses; ++i) cpuRelax();
    if (pauses < kMostPauses) pauses *= 2;
  } while (std::chrono::steady_clock::now() < until);
  return ready();
}

}  // namespace vek::kel::transport
