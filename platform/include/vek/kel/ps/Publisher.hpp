/*
 * Declares typed publisher interfaces: InstancePublisher sends samples of T, with or without an
 * explicit source timestamp, and builds new entities as a DataEntityFactory; Publisher adds
 * per-instance publishers.
 */
#pragma once
#include <chrono>
#include <memory>

#include "vek/kel/ps/DataEntity.hpp"

namespace vek::kel {
class Kel;
}

namespace vek::kel::ps {

template <class T>
class InstancePublisher : public virtual DataEntityFactory<T> {
 public:
  virtual std::shared_ptr<Kel> getKel() = 0;
  // Throws TimeoutException when the sample cannot be handed over in time.
  virtual void publish(const T& entity, const std::chrono::milliseconds& timeout) = 0;
  virtual void publishWithTimestamp(double timestamp, const T& entity,
                                    const std::chrono::milliseconds& timeout) = 0;
  virtual void close() = 0;
};

template <class T>
class Publisher : public virtual InstancePublisher<T> {
 public:
  // The caller owns the returned publisher; the instance is passed by non-const reference.
  virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(T& instance) = 0;
};

}  // namespace vek::kel::ps
