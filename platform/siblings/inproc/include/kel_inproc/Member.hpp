#pragma once
// One member of an in-process entity. Several threads may use one entity at
// once: the middleware copies it (publish, commands, reads into it) while
// other threads call its accessors, so every member is read, written and
// exchanged as a whole.
//
// A scalar member is one lock-free atomic. Any other member (shared pointers,
// shared vectors) has a lock of its own, held only while its value is copied
// or exchanged; nothing else runs under it (no allocation, no destructor, no
// call into another entity), so these locks never nest and a copy of one
// entity into another cannot deadlock against the reverse copy.
#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kel_inproc {

// Lock of one member value, held for a few instructions at a time.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      // Wait reading only, so that waiters do not fight over the cache line;
      // yield in case the holder was preempted.
      for (unsigned spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  std::atomic<bool> locked_{false};
};

// Whether T fits one lock-free atomic (std::atomic<T> is only looked at for
// trivially copyable T).
template <class T>
struct LockFree : std::bool_constant<std::atomic<T>::is_always_lock_free> {};
template <class T>
inline constexpr bool kAtomicMember = std::conjunction_v<std::is_trivially_copyable<T>, LockFree<T>>;

template <class T, bool Atomic = kAtomicMember<T>>
class Member;

// A scalar: numbers, booleans, enumerations.
template <class T>
class Member<T, true> {
 public:
  Member() noexcept = default;
  explicit Member(T value) noexcept : value_(value) {}
  Member(const Member& other) noexcept : value_(other.get()) {}
  Member& operator=(const Member& other) noexcept {
    set(other.get());
    return *this;
  }

  T get() const noexcept { return value_.load(std::memory_order_acquire); }
  void set(T value) noexcept { value_.store(value, std::memory_order_release); }

 private:
  std::atomic<T> value_{};
};

// A value with shared parts: copying it only takes references.
template <class T>
class Member<T, false> {
  static_assert(std::is_nothrow_copy_constructible_v<T> && std::is_nothrow_move_constructible_v<T> &&
                    std::is_nothrow_move_assignable_v<T>,
                "a guarded member must copy and move without throwing");

 public:
  Member() = default;
  explicit Member(T value) noexcept : value_(std::move(value)) {}
  Member(const Member& other) noexcept : value_(other.get()) {}
  Member& operator=(const Member& other) noexcept {
    set(other.get());
    return *this;
  }

  T get() const noexcept {
    std::lock_guard<SpinLock> hold(lock_);
    return value_;
  }
  // The previous value is released after the lock, with the argument.
  void set(T value) noexcept { swap(value); }
  void swap(T& other) noexcept {
    std::lock_guard<SpinLock> hold(lock_);
    std::swap(value_, other);
  }

 private:
  mutable SpinLock lock_;
  T value_{};
};

}  // namespace kel_inproc
