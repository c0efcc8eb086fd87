#pragma once
// Bounded busy-waiting for the transport's hand-offs between threads. A result
// that comes back at once (the reply of a short service to a synchronous
// client) is seen sooner by a thread that polls for a few microseconds than by
// one that sleeps: waking a sleeping thread on another CPU costs more than the
// whole hand-off. Only the side waiting for the result polls: were both sides
// of a hand-off to poll, a thread woken onto the CPU of the other would wait
// for that poll to end. After the budget the caller sleeps as usual, so an
// idle thread costs nothing. Polling pays only while the thread awaited runs
// at once: with a single CPU to run on, that thread waits for the poller's
// CPU; with more than two runnable threads in the system per CPU, the poller
// is preempted while it polls and sees the work late, and a thread woken from
// sleep would have been run sooner. Then nobody polls.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace vek::kel::transport {

// How long a thread polls before it goes to sleep.
inline constexpr std::chrono::microseconds kSpinBudget{50};

// Most pauses between two looks at what a thread polls for.
inline constexpr unsigned kMostPauses = 64;

// How long a count of runnable threads stands before it is read again.
inline constexpr std::chrono::milliseconds kLoadCheck{10};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How many CPUs the process may run on (read once).
inline unsigned cpuCount() {
  static const unsigned count = [] {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
  }();
  return count;
}

inline bool severalCpus() { return cpuCount() > 1; }

// The number of runnable threads in the system (the fourth field of
// /proc/loadavg, "runnable/total"), or -1 where it cannot be read.
inline long runnableThreads() {
#if defined(__linux__)
  const int file = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  char text[128];
  const ssize_t size = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (size <= 0) return -1;
  text[size] = '\0';
  const char* field = text;
  for (int spaces = 0; spaces < 3; ++field) {
    if (*field == '\0') return -1;
    if (*field == ' ') ++spaces;
  }
  char* end = nullptr;
  const long runnable = std::strtol(field, &end, 10);
  return end != field && *end == '/' ? runnable : -1;
#else
  return -1;
#endif
}

// Whether the CPUs are crowded: more than two runnable threads in the system
// per CPU. The count is read again at most every kLoadCheck, by whichever
// thread polls.
inline bool cpusCrowded() {
  static std::atomic<std::int64_t> checkedAt{0};
  static std::atomic<bool> crowded{false};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = checkedAt.load(std::memory_order_relaxed);
  const std::int64_t period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLoadCheck).count();
  if (now - last >= period && checkedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const long runnable = runnableThreads();
    crowded.store(runnable > 2 * static_cast<long>(cpuCount()), std::memory_order_relaxed);
  }
  return crowded.load(std::memory_order_relaxed);
}

// Polls `ready` until it holds (true) or the budget is spent (false). The
// looks grow sparser, up to kMostPauses pauses apart: a look may take a lock
// (a future's) that the thread being waited for needs to finish, and a lock
// taken back to back makes that thread sleep on it.
template <class Ready>
bool spinUntil(Ready&& ready, std::chrono::microseconds budget = kSpinBudget) {
  if (!severalCpus() || cpusCrowded()) return ready();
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
