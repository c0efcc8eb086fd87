#pragma once
// Common part of the in-process entity classes of types without key members.
#include <memory>

namespace kel_inproc {

// Self is the concrete class; its copy constructor copies every member,
// nested entities included, so clone() gives an independent entity.
template <class Iface, class Self>
class KeylessEntity : public Iface {
 public:
  std::unique_ptr<Iface> clone() const override { return std::make_unique<Self>(static_cast<const Self&>(*this)); }
  // Without key members every entity of the type is the same instance.
  bool keyEquals(const Iface&) const override { return true; }
  std::unique_ptr<Iface> cloneKey() const override { return std::make_unique<Self>(); }
  bool hasKey() const override { return false; }
};

// Copy of a nested entity held by share (null stays null).
template <class E>
std::shared_ptr<E> copyOf(const std::shared_ptr<E>& entity) {
  return entity ? std::shared_ptr<E>(entity->clone()) : nullptr;
}

}  // namespace kel_inproc
