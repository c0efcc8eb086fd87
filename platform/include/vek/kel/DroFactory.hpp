#pragma once
#include <memory>
#include <string>

#include "vek/kel/Export.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/rr/Server.hpp"
#include "vek/kel/rr/da/DataAccess.hpp"
#include "vek/kel/rr/qos.hpp"

namespace vek::kel {

// The process-wide entry to the middleware.
class KEL_API DroFactory {
 public:
  static DroFactory& getInstance();

  // The middleware instance for an address, chosen by its scheme ("inproc",
  // "probe"); one shared instance per scheme. Throws KelException for an
  // invalid address or an unknown scheme; never returns null.
  std::shared_ptr<Kel> getKel(const std::string& address);

  // A request/reply server at "<scheme>://<host>".
  std::shared_ptr<rr::Server> createServer(const std::string& address, const rr::qos::QoSList& qos,
                                           const Properties& properties);

  // A data-access client for an address; entities written through clients of
  // the same address are read back by all of them.
  std::shared_ptr<rr::da::DataAccessSync> getDataAccess(const std::string& address, const rr::qos::QoSList& qos,
                                                        const Properties& properties);

  DroFactory(const DroFactory&) = delete;
  DroFactory& operator=(const DroFactory&) = delete;

 private:
  DroFactory() = default;
};

}  // namespace vek::kel
