#pragma once
// Releases the interpreter lock around a blocking native call.
//
// On the main thread the call can be interrupted the way time.sleep can. The
// middleware's waits ask an interruption check (runtime::InterruptionScope)
// every few tens of milliseconds while they block; calls that end sooner pay
// nothing else. At the first check the lock is taken once: a private pipe
// becomes Python's signal wakeup fd (signal.set_wakeup_fd) for the rest of the
// call, and the Python signal handlers of what came so far run. Later checks
// only look at the pipe, and take the lock again only when a signal wrote to
// it. When a handler raises (KeyboardInterrupt for Ctrl-C), the wait ends with
// runtime::Interrupted, and once the lock is back the handler's exception is
// set again, so that the caller sees it (pykelcpp's translator of Interrupted
// leaves it in place); when the handlers return, the wait goes on. Bytes taken
// from the pipe are passed on to the wakeup fd set before, if any (asyncio's,
// for one), which is set again when the call ends. Other threads wait
// plainly: Python runs signal handlers on the main thread only.
//
// A thread other than the main one that comes back while the interpreter is
// being finalised never takes the lock again: it waits for the process to
// end. Python 3.12 would instead end such a thread by unwinding it through the
// native frames, which aborts the whole process (a daemon thread blocked in a
// call at exit).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <pybind11/pybind11.h>

#include "vek/kel/Runtime.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"

namespace vek::kel::bindings {

namespace detail {

// The pipe that takes the signal wakeup bytes while the main thread is in a
// native call: made on first use, and made anew, on the same descriptors, in
// a child after fork.
class SignalPipe {
 public:
  static SignalPipe& instance() {
    static SignalPipe pipe;
    return pipe;
  }

  // The write end, or -1 when no pipe could be made (waits then only end
  // the ordinary way).
  int writeEnd() const { return fds_[1]; }

  // Takes what the pipe holds and passes it on to `forward` (unless it is
  // negative); whether there was anything.
  bool drain(int forward) const {
    bool any = false;
    char bytes[64];
    for (;;) {
      const ssize_t n = ::read(fds_[0], bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;
      any = true;
      if (forward >= 0) {
        // Best effort, as Python's own handler writes: a full fd loses bytes.
        [[maybe_unused]] const ssize_t written = ::write(forward, bytes, static_cast<size_t>(n));
      }
    }
  }

 private:
  SignalPipe() {
    if (!open(fds_)) return;
    pthread_atfork(nullptr, nullptr, [] { instance().renew(); });
  }

  static bool open(int (&fds)[2]) { return ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0; }

  // The child's own pipe on the parent's descriptor numbers: a wakeup fd set
  // to the write end stays valid, and bytes no longer cross processes.
  void renew() {
    int fresh[2];
    if (!open(fresh)) return;
    for (int end = 0; end < 2; ++end) {
      ::dup3(fresh[end], fds_[end], O_CLOEXEC);
      ::close(fresh[end]);
    }
  }

  int fds_[2] = {-1, -1};
};

}  // namespace detail

class gil_release {
 public:
  gil_release() : mainThread_(_PyOS_IsMainThread() != 0) {
    if (mainThread_) scope_.emplace(&interrupted, this);
    state_ = PyEval_SaveThread();
  }
  ~gil_release() {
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
    if (mainThread_) {
      scope_.reset();
      if (watching_) unwatch();
      if (raised_ != nullptr) PyErr_SetRaisedException(raised_);
    }
  }
  gil_release(const gil_release&) = delete;
  gil_release& operator=(const gil_release&) = delete;

 private:
  // signal.set_wakeup_fd(fd), with the lock held: the fd it replaced, or
  // nullopt (and no Python error) when it failed.
  static std::optional<int> setWakeupFd(int fd) {
    PyObject* module = PyImport_ImportModule("signal");
    PyObject* result = module != nullptr ? PyObject_CallMethod(module, "set_wakeup_fd", "i", fd) : nullptr;
    Py_XDECREF(module);
    const long previous = result != nullptr ? PyLong_AsLong(result) : -1;
    Py_XDECREF(result);
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    return static_cast<int>(previous);
  }

  // The check of the waits, on this thread without the lock (a wait that
  // runs under the lock, inside a callback of this call, is left plain).
  static bool interrupted(void* context) {
    auto& self = *static_cast<gil_release*>(context);
    if (self.raised_ != nullptr) return true;
    if (self.unwatched_ || PyGILState_Check()) return false;
    const bool first = !self.watching_;
    // Later checks need the lock only when a signal wrote to the pipe.
    if (!first && !detail::SignalPipe::instance().drain(self.forward())) return false;
    PyEval_RestoreThread(self.state_);
    if (first) self.watch();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) self.raised_ = PyErr_GetRaisedException();
    if (!first) {
      // A handler may have set a wakeup fd of its own: that one is set again
      // at the end, and the pipe stays until then.
      const auto current = setWakeupFd(self.pipe_);
      if (current && *current != self.pipe_) self.previous_ = *current;
    }
    self.state_ = PyEval_SaveThread();
    return raised;
  }

  // Where bytes taken from the pipe go: the previous wakeup fd, unless that
  // is the pipe itself (a call made by a signal handler during this one).
  int forward() const { return previous_ != pipe_ ? previous_ : -1; }

  // With the lock held, at the first check: the pipe becomes the wakeup fd.
  // Bytes it held already are passed on; the handlers run right after.
  void watch() {
    pipe_ = detail::SignalPipe::instance().writeEnd();
    const auto previous = pipe_ >= 0 ? setWakeupFd(pipe_) : std::nullopt;
    watching_ = previous.has_value();
    unwatched_ = !watching_;
    if (!watching_) return;
    previous_ = *previous;
    detail::SignalPipe::instance().drain(forward());
  }

  // With the lock held, at the end: the previous wakeup fd again, with what
  // came for it meanwhile.
  void unwatch() {
    setWakeupFd(previous_);
    detail::SignalPipe::instance().drain(forward());
  }

  bool mainThread_;
  PyThreadState* state_ = nullptr;
  bool watching_ = false;   // the pipe is the wakeup fd
  bool unwatched_ = false;  // it could not be made so
  int pipe_ = -1;
  int previous_ = -1;
  PyObject* raised_ = nullptr;  // what a signal handler raised (a new reference)
  std::optional<runtime::InterruptionScope> scope_;
};

}  // namespace vek::kel::bindings
