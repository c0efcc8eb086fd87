#include "vek/kel/bindings/opaque.hpp"

#include "bindings.hpp"
#include "commands_client.hpp"
#include "commands_service.hpp"

// The command interface under Zarvo.Commands: the submodules CommandsSync,
// CommandsAsync, CommandsSyncService and CommandsAsyncService, in this order.
void bind_Zarvo_0010(pybind11::module_ m) {
  zarvo::bindCommandClients(m);
  zarvo::bindCommandServices(m);
}
