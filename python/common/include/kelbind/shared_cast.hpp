#pragma once
// Shared pointers to objects of a bound class given to Python as pybind11
// gives them, with fewer lookups in its class registry.
#include "vek/kel/bindings/opaque.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <typeinfo>

namespace kelbind __attribute__((visibility("hidden"))) {

// pybind11 looks an object's own class up in its registry on every cast (to
// give the most derived bound class), then E's: hashed lookups of type names,
// and a string comparison where another module bound E. The objects handed
// over are mostly of one class, an implementation that is not bound; this
// remembers the last class seen and what it came to, and E's bound class.
// Used with the interpreter lock held.
template <class E>
class SharedCast {
 public:
  pybind11::object operator()(const std::shared_ptr<E>& item) {
    namespace py = pybind11;
    if (!item) return py::none();
    const std::type_info* own = &typeid(*item);
    if (own != lastClass_) {
      asBound_ = py::detail::same_type(*own, typeid(E)) || py::detail::get_type_info(*own) == nullptr;
      lastClass_ = own;
    }
    if (asBound_ && bound_ == nullptr) bound_ = py::detail::get_type_info(typeid(E));
    if (asBound_ && bound_ != nullptr) {
      return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
          item.get(), py::return_value_policy::take_ownership, py::handle(), bound_, nullptr, nullptr, &item));
    }
    // A bound class of its own, or E not bound (pybind11 raises its error).
    return py::reinterpret_steal<py::object>(py::detail::make_caster<std::shared_ptr<E>>::cast(
        item, py::return_value_policy::take_ownership, py::handle()));
  }

 private:
  const pybind11::detail::type_info* bound_ = nullptr;
  const std::type_info* lastClass_ = nullptr;
  bool asBound_ = false;  // the last class seen is E or not bound: its objects go as E's
};

// One SharedCast per class for the process, for conversions made one object
// at a time (deliveries). Classes are bound once, at import, and never
// unbound.
template <class E>
SharedCast<E>& sharedCast() {
  static SharedCast<E> cast;
  return cast;
}

}  // namespace kelbind
