#pragma once
// How the middleware's threads live beside the Python interpreter.
//
// Thread states: every middleware thread started after installRuntimeHooks()
// gets one Python thread state when it starts, kept (without the interpreter
// lock) until the thread stops, when the thread deletes it again. pybind11's
// gil_scoped_acquire finds that state through PyGILState and reuses it, so a
// callback costs one lock hand-over instead of creating and deleting a thread
// state each time. Making the state needs no interpreter lock, so starting a
// thread never waits for Python; deleting it takes the lock.
//
// Interpreter exit: an atexit function (atexit runs before finalisation)
// releases the lock and calls vek::kel::runtime::shutdown(), which joins every
// middleware thread; threads that wait for the lock in a callback get it, finish
// and stop. From then on no middleware thread exists, so none can try to take
// the lock while the interpreter finalises (with Python 3.12 such a thread ends
// the process). The thread hooks do nothing once exit has begun or the
// interpreter is finalising.
//
// Threads started before installation have no hook-made state: pybind11 gives
// them a fresh state per callback, and shutdown() joins them at exit as well.
//
// Rule for callers: a middleware call that may join a middleware thread (for
// example closing or destroying a server) must run without the interpreter
// lock, since the stopping thread takes the lock to delete its state.
// releaseOutsideLock() drops an object that way.
#include <functional>
#include <memory>
#include <utility>

namespace vek::kel::python {

// Installs the middleware thread hooks and registers the exit function with
// Python's atexit. Call once, from the module initialisation (lock held).
void installRuntimeHooks();

// True while Python objects may still be released from any thread: the
// interpreter is initialised and not finalising.
bool interpreterUsable();

// Runs action without the interpreter lock when the calling thread holds it
// and the interpreter is not exiting; otherwise runs it as it is.
void runOutsideLock(const std::function<void()>& action);

// Drops owner; if that destroys the object, it happens outside the lock.
template <class T>
void releaseOutsideLock(std::shared_ptr<T>& owner) {
  if (owner && owner.use_count() == 1) {
    runOutsideLock([&owner] { owner.reset(); });
  } else {
    owner.reset();
  }
}

// A share of object whose last release (from Python or anywhere) happens
// outside the interpreter lock.
template <class T>
std::shared_ptr<T> withReleaseOutsideLock(std::shared_ptr<T> object) {
  if (!object) return object;
  T* raw = object.get();
  return std::shared_ptr<T>(raw, [owner = std::move(object)](T*) mutable { releaseOutsideLock(owner); });
}

}  // namespace vek::kel::python
