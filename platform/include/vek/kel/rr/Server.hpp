#pragma once
#include <memory>
#include <string>

#include "vek/kel/Export.hpp"
#include "vek/kel/rr/RrEntity.hpp"

namespace vek::kel::rr {

// Serves registered services at <server address>/<service name>, on middleware
// worker threads.
class KEL_API Server {
 public:
  virtual ~Server() = default;
  // The server keeps a share of the service until it is unregistered or the
  // server is closed. The pair names the service interface the object implements.
  virtual void registerServiceEntity(const std::string& serviceName, std::shared_ptr<RrEntity> service,
                                     const std::string& packageName, const std::string& registryName) = 0;
  virtual void unregisterServiceEntity(const std::string& serviceName) = 0;
  virtual std::string getAddress() const = 0;
  // Stops serving and drops every service; requests in flight fail.
  virtual void close() = 0;
};

}  // namespace vek::kel::rr
