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
// entity into another cannot deadlock against the reverse copy. An array
// member is the one exception: it is copied under its lock (an allocation).
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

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

// An array of shared elements. get copies the array under the lock; set
// overwrites the elements in place when the length stays (no allocation),
// and the elements it replaced are released after the lock.
template <class E>
class ArrayMember {
  static_assert(std::is_nothrow_copy_constructible_v<E> && std::is_nothrow_move_constructible_v<E> &&
                    std::is_nothrow_swappable_v<E>,
                "an array member's elements must copy and move without throwing");

 public:
  ArrayMember() = default;
  explicit ArrayMember(std::vector<E> value) noexcept : value_(std::move(value)) {}
  ArrayMember(const ArrayMember& other) : value_(other.get()) {}
  ArrayMember& operator=(const ArrayMember& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  std::vector<E> get() const {
    std::lock_guard<SpinLock> hold(lock_);
    return value_;
  }

  void set(const std::vector<E>& value) {
    boost::container::small_vector<E, kInPlace> incoming(value.begin(), value.end());
    {
      std::lock_guard<SpinLock> hold(lock_);
      if (value_.size() == incoming.size()) {
        for (std::size_t i = 0; i < incoming.size(); ++i) std::swap(value_[i], incoming[i]);
        return;
      }
    }
    std::vector<E> replacement(value);
    std::lock_guard<SpinLock> hold(lock_);
    std::swap(value_, replacement);
  }

 private:
  // Arrays up to this length are staged on the stack.
  static constexpr std::size_t kInPlace = 8;

  mutable SpinLock lock_;
  std::vector<E> value_;
};

}  // namespace kel_inproc
