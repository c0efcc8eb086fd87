#pragma once
#include <memory>
#include <vector>

#include "vek/kel/Export.hpp"

namespace vek::kel::rr::qos {

// A quality-of-service setting of a request/reply endpoint. The in-process
// transport accepts and ignores them.
class KEL_API QoS {
 public:
  virtual ~QoS() = default;
};

using QoSList = std::vector<std::shared_ptr<QoS>>;

}  // namespace vek::kel::rr::qos
