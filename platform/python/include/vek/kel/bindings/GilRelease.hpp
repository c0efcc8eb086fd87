#pragma once
// Releases the interpreter lock around a blocking native call. A thread other
// than the main one that comes back while the interpreter is being finalised
// never takes the lock again: it waits for the process to end. Python 3.12
// would instead end such a thread by unwinding it through the native frames,
// which aborts the whole process (a daemon thread blocked in a call at exit).
#include <chrono>
#include <thread>

#include <pybind11/pybind11.h>

namespace vek::kel::bindings {

class gil_release {
 public:
  gil_release() : mainThread_(_PyOS_IsMainThread() != 0), state_(PyEval_SaveThread()) {}
  ~gil_release() {
    if (!mainThread_ && _Py_IsFinalizing()) park();
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      // Finalisation began while this thread waited for the lock, and the
      // interpreter is ending the thread: stop the unwinding here instead.
      // Only that forced unwinding can leave this C function; it has no
      // exception object, so no handler may bind a reference to one.
      park();
    }
  }
  gil_release(const gil_release&) = delete;
  gil_release& operator=(const gil_release&) = delete;

 private:
  [[noreturn]] static void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  bool mainThread_;
  PyThreadState* state_;
};

}  // namespace vek::kel::bindings
