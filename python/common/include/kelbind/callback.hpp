#pragma once
// Python callables handed to the middleware as native functions.
//
// A Callback<R(A...)> is what an argument of that signature becomes: either a
// stateless native function bound through pybind11 with exactly that
// signature, called directly, or a strong reference to a Python callable,
// called with the interpreter lock taken on whatever thread the middleware
// uses. None and objects that are not callable do not convert.
#include "vek/kel/bindings/opaque.hpp"
#include "vek/kel/bindings/PythonEntry.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kelbind __attribute__((visibility("hidden"))) {

namespace detail {

// Releases a Python reference from any thread. Once the way into Python is
// closed (interpreter exit has begun) the reference is left alone: the
// interpreter frees what it still holds when it finalises.
inline void releaseWithLock(PyObject* object) noexcept {
  if (object == nullptr) return;
  try {
    vek::kel::bindings::enterPython([object] { vek::kel::bindings::contained([object] { Py_DECREF(object); }); });
  } catch (...) {
    // Nothing that dropping a reference throws can be handled here.
  }
}

// The pybind11-bound native function behind src when it has no state and
// exactly the signature Fn; null otherwise.
template <class Fn>
Fn statelessNative(pybind11::handle src) {
  namespace pyd = pybind11::detail;
  auto function = pybind11::reinterpret_borrow<pybind11::function>(src);
  pybind11::handle cfunc = function.cpp_function();
  if (!cfunc) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(cfunc.ptr());
  if (self == nullptr || !pybind11::isinstance<pybind11::capsule>(self)) return nullptr;
  auto capsule = pybind11::reinterpret_borrow<pybind11::capsule>(self);
  if (!pyd::is_function_record_capsule(capsule)) return nullptr;
  for (auto* rec = capsule.get_pointer<pyd::function_record>(); rec != nullptr; rec = rec->next) {
    if (rec->is_stateless && pyd::same_type(typeid(Fn), *reinterpret_cast<const std::type_info*>(rec->data[1]))) {
      struct Capture {
        Fn f;
      };
      return reinterpret_cast<const Capture*>(&rec->data)->f;
    }
  }
  return nullptr;
}

}  // namespace detail

// A strong reference to a Python object that any thread may copy and drop:
// copies share one reference, and the last one releases it under the lock.
// The owner of a copy may also release it early for every copy (release()),
// after which the copies hold nothing; the object is therefore read only with
// the lock held.
class PyShare {
 public:
  PyShare() = default;
  // The lock must be held.
  explicit PyShare(pybind11::handle object) {
    vek::kel::bindings::resolveEntryGate();
    ref_ = std::make_shared<Ref>(object);
  }
  // The object, or null once released; the lock must be held.
  PyObject* get() const noexcept { return ref_ ? ref_->object : nullptr; }
  // A new reference to the object, to use it by (empty once released); the
  // lock must be held.
  pybind11::object take() const { return pybind11::reinterpret_borrow<pybind11::object>(get()); }
  // Drops the reference of every copy now; the lock must be held.
  void release() noexcept {
    if (!ref_) return;
    PyObject* object = ref_->object;
    ref_->object = nullptr;
    Py_XDECREF(object);
  }
  explicit operator bool() const noexcept { return static_cast<bool>(ref_); }

 private:
  struct Ref {
    explicit Ref(pybind11::handle handle) : object(handle.inc_ref().ptr()) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { detail::releaseWithLock(object); }
    PyObject* object;
  };
  std::shared_ptr<Ref> ref_;
};

template <class Sig>
class Callback;

template <class R, class... A>
class Callback<R(A...)> {
 public:
  using Native = R (*)(A...);

  // The native function, when the callable is one; null otherwise.
  Native native() const noexcept { return native_; }
  // The Python callable, when it is not a native function; null otherwise,
  // and once released. The lock must be held.
  PyObject* object() const noexcept { return object_.get(); }
  // The share of the Python callable (empty for a native function).
  const PyShare& share() const noexcept { return object_; }

  // Calls the native function directly, or the Python callable with the lock
  // taken and the arguments converted without ownership (a registered object
  // comes back as its existing Python object). A Python error leaves as
  // pybind11::error_already_set. A released callable is not called, nor is
  // any once interpreter exit has begun: nothing happens, or for a result,
  // std::runtime_error.
  R operator()(A... args) const {
    if (native_ != nullptr) return native_(std::forward<A>(args)...);
    [[maybe_unused]] std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    const bool called = vek::kel::bindings::enterPython([&] {
      // Held for the call: the collector must not free it meanwhile.
      pybind11::object function = object_.take();
      if (!function) {
        if constexpr (std::is_void_v<R>) {
          return;
        } else {
          throw std::runtime_error("the Python callable has been released");
        }
      }
      const std::array<pybind11::object, sizeof...(A)> arguments{
          pybind11::cast(std::forward<A>(args), pybind11::return_value_policy::reference)...};
      PyObject* returned = callWith(function.ptr(), arguments, std::index_sequence_for<A...>());
      if (returned == nullptr) throw pybind11::error_already_set();
      auto owned = pybind11::reinterpret_steal<pybind11::object>(returned);
      if constexpr (!std::is_void_v<R>) result.emplace(std::move(owned).template cast<R>());
      // whatever a callable of no result returns is dropped
    });
    if constexpr (!std::is_void_v<R>) {
      if (!called) throw std::runtime_error("the Python callable is out of reach: the interpreter is exiting");
      return std::move(*result);
    } else {
      (void)called;
    }
  }

  std::function<R(A...)> function() const { return std::function<R(A...)>(*this); }

 private:
  template <std::size_t... I>
  static PyObject* callWith(PyObject* function, const std::array<pybind11::object, sizeof...(A)>& arguments,
                            std::index_sequence<I...>) {
    return vek::kel::bindings::callObject(function, {arguments[I].ptr()...});
  }

  friend struct pybind11::detail::type_caster<Callback>;
  Native native_ = nullptr;
  PyShare object_;
};

}  // namespace kelbind

namespace pybind11::detail {

template <class R, class... A>
struct type_caster<kelbind::Callback<R(A...)>> {
  using Value = kelbind::Callback<R(A...)>;
  using ResultName = conditional_t<std::is_void<R>::value, void_type, R>;
  PYBIND11_TYPE_CASTER(Value, const_name("Callable[[") + concat(make_caster<A>::name...) + const_name("], ") +
                                  make_caster<ResultName>::name + const_name("]"));

  bool load(handle src, bool /*convert*/) {
    if (!src || src.is_none() || !PyCallable_Check(src.ptr())) return false;
    value = Value();
    if (auto native = kelbind::detail::statelessNative<typename Value::Native>(src)) {
      value.native_ = native;
    } else {
      value.object_ = kelbind::PyShare(src);
    }
    return true;
  }
};

}  // namespace pybind11::detail
