#pragma once
#include <functional>
#include <memory>

#include "vek/kel/Kel.hpp"
#include "vek/kel/bindings/FutureDelegate.hpp"
#include "vek/kel/rr/RrEntity.hpp"

namespace vek::kel::bindings::rr {

// Python face shared by the command clients of every interface package.
class ClientRrEntityBaseDelegate {
 public:
  virtual void close() = 0;
  virtual FutureDelegate<void, void> asyncConnect() = 0;
  virtual vek::kel::rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) = 0;
  virtual std::shared_ptr<vek::kel::Kel> getKel() const = 0;
  virtual ~ClientRrEntityBaseDelegate() = default;
};

}  // namespace vek::kel::bindings::rr
