#pragma once
// Entering Python from native code: the one way in for a thread that may not
// hold the interpreter lock (a middleware thread calling a callback or a
// service, a thread polling with the lock released, a native owner dropping
// its Python reference).
//
// Exit closes the way in. pykelcpp's exit function (run by atexit, before the
// interpreter finalises) closes the gate, then waits a bounded time for the
// entries still inside. An entry counts itself in before it looks at the
// gate, exit closes the gate before it reads the count: an entry that exit
// did not see never takes the lock. The thread that closed the gate goes on
// running the interpreter's exit (later exit functions, weakref.finalize):
// it still enters, until the interpreter finalises.
//
// Python 3.12 ends a thread that takes the lock while another finalises the
// interpreter by unwinding it (pthread_exit). Such an unwinding stops at the
// nearest handler and the thread is parked there for ever: going on would run
// destructors that touch Python objects or the lock. So a call that may run
// Python code is made through the raw C API right inside the handler
// (callObject, callMethod, contained), and never from inside another catch
// handler, where the runtime cannot catch that unwinding (it terminates).
//
// The gate is one per process: it lives in pybind11's shared data, made by
// the first module that needs it (normally pykelcpp), and each module looks
// it up once while it initialises (resolveEntryGate, lock held).
#include <atomic>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <thread>
#include <unordered_map>

#include <pybind11/pybind11.h>

namespace vek::kel::bindings {
inline namespace entry __attribute__((visibility("hidden"))) {

struct EntryGate {
  // False once exit has begun: no new entry takes the lock.
  std::atomic<bool> open{true};
  // Entries between counting in and leaving. A forked child starts from
  // zero, so an entry of the forking thread may leave it below.
  std::atomic<long> inside{0};
  // The thread that closed the gate (PyThread_get_thread_ident), 0 before.
  std::atomic<unsigned long> closer{0};
};

namespace entry_detail {

// The layout of EntryGate is part of the key.
inline constexpr const char* kGateKey = "vek.kel.bindings.EntryGate.v2";

inline std::atomic<EntryGate*>& cachedGate() noexcept {
  static std::atomic<EntryGate*> gate{nullptr};
  return gate;
}

// Whether this thread holds the interpreter lock (its thread state is attached).
inline bool holdsLock() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] inline void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// In a catch-all handler: goes on with a C++ exception; parks a thread that
// is being unwound by pthread_exit. That unwinding has no exception object
// (no handler may bind a reference to it) and must not end in a handler that
// returns, so it is told apart by the missing exception_ptr.
inline void parkIfEnded() {
  if (!std::current_exception()) park();
}

// Whether this thread may take the lock through the gate: the interpreter
// runs, and exit has not begun or is run by this thread.
inline bool mayEnter(const EntryGate* gate) noexcept {
  if (!Py_IsInitialized() || finalizing()) return false;
  return gate == nullptr || gate->open.load() || gate->closer.load() == PyThread_get_thread_ident();
}

// Counts the thread in for as long as it lives; a parked thread stays in.
class Counted {
 public:
  explicit Counted(EntryGate* gate) noexcept : gate_(gate) {
    if (gate_ != nullptr) gate_->inside.fetch_add(1);
  }
  ~Counted() {
    if (gate_ != nullptr) gate_->inside.fetch_sub(1);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  EntryGate* gate_;
};

}  // namespace entry_detail

// The process's gate: looked up, or made and published, on the first call,
// which must hold the lock (a module's initialisation). Kept for the life of
// the process: threads may look at it after the interpreter is gone.
inline EntryGate& resolveEntryGate() {
  auto& cached = entry_detail::cachedGate();
  if (EntryGate* gate = cached.load(std::memory_order_acquire)) return *gate;
  auto* gate = static_cast<EntryGate*>(pybind11::get_shared_data(entry_detail::kGateKey));
  if (gate == nullptr) gate = static_cast<EntryGate*>(pybind11::set_shared_data(entry_detail::kGateKey, new EntryGate()));
  cached.store(gate, std::memory_order_release);
  return *gate;
}

// Runs f(), which calls into Python with the lock held; a thread that the
// interpreter ends meanwhile is parked here. f must hold no object whose
// destructor touches Python.
template <class F>
decltype(auto) contained(F&& f) {
  try {
    return f();
  } catch (...) {
    entry_detail::parkIfEnded();
    throw;
  }
}

// callable(args...): a new reference, or null with the Python error set.
inline PyObject* callObject(PyObject* callable, std::initializer_list<PyObject*> args) {
  return contained([&] { return PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr); });
}

// The interned str of name, a string literal, made at its first use and kept
// for the life of the process (the lock is held): a lookup by an interned
// name is answered from the type's method cache.
inline PyObject* internedName(const char* name) {
  static std::unordered_map<const char*, PyObject*> names;
  if (auto known = names.find(name); known != names.end()) return known->second;
  PyObject* made = PyUnicode_InternFromString(name);
  if (made != nullptr) names.emplace(name, made);
  return made;
}

// self.name(argument), name a string literal, without a bound method or an
// argument tuple: a new reference, or null with the Python error set.
inline PyObject* callMethod(PyObject* self, const char* name, PyObject* argument) {
  return contained([&]() -> PyObject* {
    PyObject* method = internedName(name);
    if (method == nullptr) return nullptr;
    PyObject* arguments[] = {self, argument};
    return PyObject_VectorcallMethod(method, arguments, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  });
}

// Runs body with the interpreter lock held, taking it for the call when this
// thread does not hold it. Returns false without running body once the way
// in is closed (exit has begun on another thread, or the interpreter is
// finalising or gone). An exception
// from body leaves once the lock is released, so it must not own Python
// objects (pybind11's error_already_set takes the lock itself to drop them).
template <class Body>
bool enterPython(Body&& body) {
  if (entry_detail::holdsLock()) {
    body();
    return true;
  }
  EntryGate* gate = entry_detail::cachedGate().load(std::memory_order_acquire);
  const entry_detail::Counted counted(gate);
  if (!entry_detail::mayEnter(gate)) return false;
  const PyGILState_STATE state = contained([] { return PyGILState_Ensure(); });
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    entry_detail::parkIfEnded();
    failure = std::current_exception();  // goes on once out of this handler
  }
  contained([state] { PyGILState_Release(state); });
  if (failure) std::rethrow_exception(failure);
  return true;
}

}  // namespace entry
}  // namespace vek::kel::bindings
