#pragma once
// How the middleware's threads live beside the Python interpreter.
//
// Thread states: every middleware thread started after installRuntimeHooks()
// gets one Python thread state when it starts, kept (without the interpreter
// lock) until the thread stops, when the thread deletes it again. Entries into
// Python find that state through PyGILState and reuse it, so a callback costs
// one lock hand-over instead of creating and deleting a thread state each
// time. Making the state needs no interpreter lock, so starting a
// thread never waits for Python; deleting it takes the lock.
//
// Interpreter exit: an atexit function (atexit runs before finalisation)
// closes the way into Python (vek/kel/bindings/PythonEntry.hpp), releases the
// lock and stops the middleware: runtime::shutdownUntil() stops its threads
// and waits for them, then the entries into Python still inside are waited
// for, all within a few seconds that a SIGINT cuts short. Threads still
// running Python code then (a service or callback that never returns) are
// abandoned like daemon threads: no thread enters Python any more, and one
// that comes back to take the lock while the interpreter finalises is parked
// for ever, never unwound. The thread hooks do nothing once exit has stopped
// waiting or the interpreter is finalising.
//
// fork: the child has none of the parent's threads. The middleware refuses to
// start threads there (KelException) when the parent had started any, and
// the entries into Python counted for the parent's threads are forgotten.
//
// Threads started before installation have no hook-made state: PyGILState
// gives them a fresh state per callback, and exit waits for them as well.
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
