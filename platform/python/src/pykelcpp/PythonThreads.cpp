#include "PythonThreads.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <pybind11/pybind11.h>

#include "vek/kel/Runtime.hpp"
#include "vek/kel/bindings/GilRelease.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"

namespace py = pybind11;

namespace vek::kel::python {
namespace {

using vek::kel::bindings::EntryGate;
using Clock = std::chrono::steady_clock;

// How long exit waits for middleware threads and Python entries to end.
constexpr auto kExitWait = std::chrono::seconds(3);
// How often that wait looks for a SIGINT.
constexpr auto kInterruptPoll = std::chrono::milliseconds(10);

enum class Phase { NotInstalled, Running, Exiting, Exited };

std::atomic<Phase> g_phase{Phase::NotInstalled};
PyInterpreterState* g_interpreter = nullptr;
EntryGate* g_gate = nullptr;

// The state made for this middleware thread by onThreadStart, if any.
thread_local PyThreadState* t_threadState = nullptr;

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool holdsLock() { return py::detail::get_thread_state_unchecked() != nullptr; }

// Both hooks count themselves in the gate, so that exit waits for them, but
// pass it while exit waits (Exiting): a thread that stops then deletes its
// state itself.
void onThreadStart() {
  const vek::kel::bindings::entry_detail::Counted counted(g_gate);
  if (g_phase.load() != Phase::Running || finalizing()) return;
  // Needs no interpreter lock; binds the state to this thread for PyGILState.
  t_threadState = PyThreadState_New(g_interpreter);
}

void onThreadStop() {
  PyThreadState* state = t_threadState;
  t_threadState = nullptr;
  if (state == nullptr) return;
  const vek::kel::bindings::entry_detail::Counted counted(g_gate);
  // Once exit has stopped waiting, the interpreter's own teardown frees the
  // state, and this thread must not touch it.
  const Phase phase = g_phase.load();
  if ((phase != Phase::Running && phase != Phase::Exiting) || finalizing()) return;
  using vek::kel::bindings::contained;
  contained([state] { PyEval_RestoreThread(state); });
  contained([state] { PyThreadState_Clear(state); });
  PyThreadState_DeleteCurrent();
}

// Waits until ready() holds, the deadline passes or a SIGINT arrives;
// releases nothing itself (the caller has released the lock).
class ExitWait {
 public:
  ExitWait(PyThreadState*& self, Clock::time_point deadline) : self_(self), deadline_(deadline) {}

  // Whether a SIGINT arrived; looks for one under the lock, which it takes
  // for that moment.
  bool interrupted() {
    if (!interrupted_) {
      PyEval_RestoreThread(self_);
      interrupted_ = PyOS_InterruptOccurred() != 0;
      self_ = PyEval_SaveThread();
    }
    return interrupted_;
  }

  template <class Ready>
  void until(Ready ready) {
    while (!ready() && Clock::now() < deadline_ && !interrupted()) std::this_thread::sleep_for(kInterruptPoll);
  }

  Clock::time_point deadline() const { return deadline_; }

 private:
  PyThreadState*& self_;
  Clock::time_point deadline_;
  bool interrupted_ = false;
};

// Registered with atexit; runs on the exiting thread with the lock held,
// before the interpreter finalises. Closes the way into Python (to every
// thread but this one, which goes on running the exit), stops the
// middleware, and waits a bounded time (cut short by SIGINT) for its threads
// and for the entries into Python that are still inside. Whatever is still
// running then is abandoned like a daemon thread: it never enters Python
// again, and the interpreter parks it if it comes back to take the lock.
void onInterpreterExit() {
  Phase expected = Phase::Running;
  if (!g_phase.compare_exchange_strong(expected, Phase::Exiting)) return;
  g_gate->closer.store(PyThread_get_thread_ident());
  g_gate->open.store(false);
  PyThreadState* self = PyEval_SaveThread();
  ExitWait wait(self, Clock::now() + kExitWait);
  try {
    vek::kel::runtime::shutdownUntil(wait.deadline(), [&wait] { return wait.interrupted(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pykelcpp: middleware shutdown failed: %s\n", e.what());
  }
  // Entries on threads of Python's own: polled deliveries, released references.
  wait.until([] { return g_gate->inside.load() <= 0; });
  g_phase.store(Phase::Exited);
  PyEval_RestoreThread(self);
}

// The forked child has only the forking thread: what the others were doing
// inside Python does not exist there.
void afterForkInChild() {
  if (g_gate != nullptr) g_gate->inside.store(0);
}

}  // namespace

void installRuntimeHooks() {
  Phase expected = Phase::NotInstalled;
  if (!g_phase.compare_exchange_strong(expected, Phase::Running)) return;
  g_interpreter = PyInterpreterState_Main();
  g_gate = &vek::kel::bindings::resolveEntryGate();
  pthread_atfork(nullptr, nullptr, &afterForkInChild);
  vek::kel::runtime::setThreadHooks({&onThreadStart, &onThreadStop});
  py::module_::import("atexit").attr("register")(py::cpp_function(&onInterpreterExit));
}

bool interpreterUsable() { return Py_IsInitialized() != 0 && !finalizing(); }

void runOutsideLock(const std::function<void()>& action) {
  if (holdsLock() && g_phase.load() == Phase::Running && !finalizing()) {
    vek::kel::bindings::gil_release release;
    action();
  } else {
    action();
  }
}

}  // namespace vek::kel::python
