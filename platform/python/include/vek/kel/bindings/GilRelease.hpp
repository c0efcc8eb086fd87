#pragma once
// Releases the interpreter lock around a blocking native call.
//
// On the main thread the call can be interrupted the way time.sleep can. The
// middleware's waits ask an interruption check (runtime::InterruptionScope)
// every few tens of milliseconds while they block; calls that end sooner pay
// nothing else. Each check takes the lock for a moment and runs the Python
// signal handlers of what came so far (PyErr_CheckSignals), the program's
// signal wakeup fd untouched. When a handler raises (KeyboardInterrupt for
// Ctrl-C), the wait ends with runtime::Interrupted, and once the lock is back
// the handler's exception is set again, so that the caller sees it
// (pykelcpp's translator of Interrupted leaves it in place); when the
// handlers return, the wait goes on. Other threads wait plainly: Python runs
// signal handlers on the main thread only.
//
// A read about to take samples, a future's get() about to take its value, or
// a publish that waited for room about to place its sample, asks once more
// (the handover check): there the lock is taken back for good and the
// handlers run, so that a signal that came before the samples (the value)
// are taken ends the call with them still queued (in the future), or before
// the sample is placed ends the publish with it not placed. The call then
// returns without another wait for the lock. A signal that comes after that
// check, or while a call that needed none takes the lock back, is handled
// as the call returns: Python drops the result, as it would any function's,
// and the effect stays (a publish's sample is placed). A publish that must
// wait again, for another subscriber's room, gives the lock back first
// (release).
//
// A thread other than the main one that comes back while the interpreter is
// being finalised never takes the lock again: it waits for the process to
// end. Python 3.12 would instead end such a thread by unwinding it through the
// native frames, which aborts the whole process (a daemon thread blocked in a
// call at exit).
#include <optional>

#include <pybind11/pybind11.h>

#include "vek/kel/Runtime.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"

namespace vek::kel::bindings {

class gil_release {
 public:
  gil_release() : mainThread_(_PyOS_IsMainThread() != 0) {
    if (mainThread_) scope_.emplace(&interrupted, this, &handover, &release);
    state_ = PyEval_SaveThread();
  }
  ~gil_release() {
    if (!held_) {
      if (!mainThread_ && entry_detail::finalizing()) entry_detail::park();
      try {
        PyEval_RestoreThread(state_);
      } catch (...) {
        // Finalisation began while this thread waited for the lock, and the
        // interpreter is ending the thread: stop the unwinding here instead.
        // Only that forced unwinding can leave this C function; it has no
        // exception object, so no handler may bind a reference to one.
        entry_detail::park();
      }
    }
    scope_.reset();
    if (raised_ != nullptr) PyErr_SetRaisedException(raised_);
  }
  gil_release(const gil_release&) = delete;
  gil_release& operator=(const gil_release&) = delete;

 private:
  // With the lock taken back: runs the signal handlers; whether one raised
  // (its exception is then set).
  bool takeLockAndCheckSignals() {
    contained([this] { PyEval_RestoreThread(state_); });
    return PyErr_CheckSignals() != 0;
  }

  // The check of the waits, on the main thread without the lock. A wait
  // that runs under the lock (inside a callback of this call) is left plain.
  static bool interrupted(void* context) {
    auto& self = *static_cast<gil_release*>(context);
    if (self.raised_ != nullptr) return true;
    if (entry_detail::holdsLock()) return false;
    if (self.takeLockAndCheckSignals()) self.raised_ = PyErr_GetRaisedException();
    self.state_ = PyEval_SaveThread();
    return self.raised_ != nullptr;
  }

  // The handover check: the lock stays taken from here on, with the
  // handler's exception set when one raised.
  static bool handover(void* context) {
    auto& self = *static_cast<gil_release*>(context);
    if (self.raised_ != nullptr) return true;
    if (entry_detail::holdsLock()) return false;
    self.held_ = true;
    return self.takeLockAndCheckSignals();
  }

  // Gives back the lock that the handover took, before the call waits again.
  static void release(void* context) {
    auto& self = *static_cast<gil_release*>(context);
    if (!self.held_) return;
    self.held_ = false;
    self.state_ = PyEval_SaveThread();
  }

  bool mainThread_;
  PyThreadState* state_ = nullptr;
  bool held_ = false;           // the handover took the lock back
  PyObject* raised_ = nullptr;  // what a signal handler raised (a new reference)
  std::optional<runtime::InterruptionScope> scope_;
};

}  // namespace vek::kel::bindings
