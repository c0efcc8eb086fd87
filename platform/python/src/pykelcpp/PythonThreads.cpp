#include "PythonThreads.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

#include <pybind11/pybind11.h>

#include "vek/kel/Runtime.hpp"

namespace py = pybind11;

namespace vek::kel::python {
namespace {

enum class Phase { NotInstalled, Running, Exiting, Exited };

std::atomic<Phase> g_phase{Phase::NotInstalled};
PyInterpreterState* g_interpreter = nullptr;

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

void onThreadStart() {
  if (g_phase.load() != Phase::Running || finalizing()) return;
  // Needs no interpreter lock; binds the state to this thread for PyGILState.
  t_threadState = PyThreadState_New(g_interpreter);
}

void onThreadStop() {
  PyThreadState* state = t_threadState;
  t_threadState = nullptr;
  if (state == nullptr) return;
  // While Running or Exiting the interpreter is whole: exit waits for this
  // thread before finalisation starts. Otherwise the interpreter's own
  // teardown frees the state, and this thread must not touch it.
  const Phase phase = g_phase.load();
  if ((phase != Phase::Running && phase != Phase::Exiting) || finalizing()) return;
  PyEval_RestoreThread(state);
  PyThreadState_Clear(state);
  PyThreadState_DeleteCurrent();
}

// Registered with atexit; runs on the exiting thread with the lock held.
void onInterpreterExit() {
  Phase expected = Phase::Running;
  if (!g_phase.compare_exchange_strong(expected, Phase::Exiting)) return;
  try {
    py::gil_scoped_release release;
    vek::kel::runtime::shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pykelcpp: middleware shutdown failed: %s\n", e.what());
  }
  g_phase.store(Phase::Exited);
}

}  // namespace

void installRuntimeHooks() {
  Phase expected = Phase::NotInstalled;
  if (!g_phase.compare_exchange_strong(expected, Phase::Running)) return;
  g_interpreter = PyInterpreterState_Main();
  vek::kel::runtime::setThreadHooks({&onThreadStart, &onThreadStop});
  py::module_::import("atexit").attr("register")(py::cpp_function(&onInterpreterExit));
}

bool interpreterUsable() { return Py_IsInitialized() != 0 && !finalizing(); }

void runOutsideLock(const std::function<void()>& action) {
  if (holdsLock() && g_phase.load() == Phase::Running && !finalizing()) {
    py::gil_scoped_release release;
    action();
  } else {
    action();
  }
}

}  // namespace vek::kel::python
