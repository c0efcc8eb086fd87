#pragma once
// The recording transport (scheme "probe"): behaves like "inproc" and records
// every creation call made on its Kel and on its data-access clients. The probe
// Kel implements ProbeControl; reach it with dynamic_cast from the Kel.
#include <optional>
#include <string>
#include <vector>

#include "vek/kel/Export.hpp"
#include "vek/kel/Kel.hpp"

namespace vek::kel {

struct ProbeCall {
  // "createPublisherEntity", "createSubscriberEntity", "createMrvSubscriberEntity",
  // "createDataEntityByName", "createClientEntity" or "createEntity" (data access).
  std::string operation;
  std::string package;
  std::string registry;
  std::string endpoint;  // empty for createDataEntityByName; the data-access address for createEntity
  Properties properties;  // empty for createDataEntityByName
};

class KEL_API ProbeControl {
 public:
  virtual ~ProbeControl() = default;
  // The recorded calls, oldest first.
  virtual std::vector<ProbeCall> calls() const = 0;
  virtual void clearCalls() = 0;
  // While set, creations are recorded and then return null.
  virtual void setReturnNull(bool returnNull) = 0;
  // While set, creations are recorded and then throw KelException with the text.
  // Takes precedence over setReturnNull.
  virtual void setFailure(std::optional<std::string> failure) = 0;
};

}  // namespace vek::kel
