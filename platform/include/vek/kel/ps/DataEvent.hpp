#pragma once
#include <memory>
#include <set>

#include "vek/kel/ps/InstanceState.hpp"

namespace vek::kel::ps {

// One delivered sample of a topic and what it means for its instance.
template <class T>
class DataEvent {
 public:
  virtual bool hasValidData() = 0;
  virtual const std::shared_ptr<T>& getData() = 0;
  virtual InstanceState getInstanceState() = 0;
  virtual InstanceEvent getInstanceEvent() = 0;
  virtual double getSourceTimestamp() = 0;
  virtual ~DataEvent() = default;
};

// Selects data events by instance, instance state and instance events.
// An empty instance, state ANY and no events let every event through.
template <class T>
class DataEventFilter {
 public:
  DataEventFilter() = default;
  DataEventFilter(const DataEventFilter&) = default;
  DataEventFilter& operator=(const DataEventFilter&) = default;
  virtual ~DataEventFilter() = default;

  std::shared_ptr<T> instance;
  InstanceState state = InstanceState::ANY;
  std::set<InstanceEvent> events;
};

}  // namespace vek::kel::ps
