/*
 * Python-facing proxies for the command clients. ClientDelegate holds the middleware client in a
 * unique_ptr and implements the connection operations of the delegate base. The sync and async
 * classes inherit its constructor and add the twelve commands: the sync one returns each reply
 * string directly, the async one a future delegate that yields it. bindCommandClients exposes both
 * under the commands module.
 */
#pragma once
// Python proxies of the command clients: each owns one middleware client and
// forwards every call to it.
#include "vek/kel/bindings/opaque.hpp"

#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "vek/kel/Kel.hpp"
#include "vek/kel/bindings/ClientRrEntityBaseDelegate.hpp"
#include "vek/kel/bindings/FutureDelegate.hpp"
#include "vek/kel/rr/RrEntity.hpp"
#include "zarvo/Commands.hpp"

namespace zarvo {

// What both proxies share: the middleware client they own, and the
// connection operations forwarded to it.
template <class Client>
class ClientDelegate : public virtual vek::kel::bindings::rr::ClientRrEntityBaseDelegate {
 public:
  // Takes over a non-null client.
  explicit ClientDelegate(std::unique_ptr<Client> client);
  // Copying is deleted because the unique_ptr member makes each delegate the single owner of its
  // client; with the copy operations user-declared, no implicit move is generated either, so a
  // delegate stays where it is made.
  ClientDelegate(const ClientDelegate&) = delete;
  ClientDelegate& operator=(const ClientDelegate&) = delete;
  ~ClientDelegate() override;

  void close() override;
  // Releases the interpreter lock around the middleware call.
  vek::kel::bindings::FutureDelegate<void, void> asyncConnect() override;
  vek::kel::rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) override;
  std::shared_ptr<vek::kel::Kel> getKel() const override;

 protected:
  // Dereferences without a check, relying on the constructor's non-null precondition; const
  // applies only to the pointer, so const members can still reach non-const client methods.
  Client& client() const { return *client_; }

 private:
  // Destroyed together with the delegate at the latest, so the client cannot outlive its proxy.
  std::unique_ptr<Client> client_;
};

// Each command returns its reply string from the same call; the inherited constructor takes the
// client, so construction follows the rules of ClientDelegate.
class CommandsSyncDelegate : public ClientDelegate<CommandsSync> {
 public:
  using ClientDelegate::ClientDelegate;

  std::string serviceDescription() const;

  std::string SetAsterism(const std::shared_ptr<LgsPositions>& new_positions);
  std::string SetTrackingMode(LgsTrackingMode tracking_mode);
  std::string SetOpsMode(LgsOperationalMode operational_state);
  std::string EnablePositionStream(const std::shared_ptr<EnablePositionStreamArgs>& enable_position_stream);
  std::string SetActive(const std::shared_ptr<SetActiveArgs>& set_active);
  std::string SetJlmIgnore(const std::shared_ptr<SetJlmIgnoreArgs>& jlm_ignore);
  std::string SetJlmParkPos(const std::shared_ptr<SetJlmParkPosArgs>& park_pos);
  std::string SetJlmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset);
  std::string SetFsmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset);
  std::string SetLaserDetuning(const std::shared_ptr<SetLaserDetuningArgs>& detuning);
  std::string SetFocusOffset(const std::shared_ptr<SetFocusOffsetArgs>& focus_offset);
  std::string SetOpsState(const std::shared_ptr<SetOpsStateArgs>& ops_state);
};

// Reply is a newly owned future delegate, so each async command hands the caller the only handle
// to its pending string result instead of the string itself.
class CommandsAsyncDelegate : public ClientDelegate<CommandsAsync> {
 public:
  using Reply = std::unique_ptr<vek::kel::bindings::FutureDelegate<std::string, std::string>>;

  using ClientDelegate::ClientDelegate;

  std::string serviceDescription() const;

  Reply SetAsterism(const std::shared_ptr<LgsPositions>& new_positions);
  Reply SetTrackingMode(LgsTrackingMode tracking_mode);
  Reply SetOpsMode(LgsOperationalMode operational_state);
  Reply EnablePositionStream(const std::shared_ptr<EnablePositionStreamArgs>& enable_position_stream);
  Reply SetActive(const std::shared_ptr<SetActiveArgs>& set_active);
  Reply SetJlmIgnore(const std::shared_ptr<SetJlmIgnoreArgs>& jlm_ignore);
  Reply SetJlmParkPos(const std::shared_ptr<SetJlmParkPosArgs>& park_pos);
  Reply SetJlmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset);
  Reply SetFsmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset);
  Reply SetLaserDetuning(const std::shared_ptr<SetLaserDetuningArgs>& detuning);
  Reply SetFocusOffset(const std::shared_ptr<SetFocusOffsetArgs>& focus_offset);
  Reply SetOpsState(const std::shared_ptr<SetOpsStateArgs>& ops_state);
};

// Registers the submodules CommandsSync and CommandsAsync with their
// staticGetClient functions and client classes.
void bindCommandClients(pybind11::module_& commands);

}  // namespace zarvo
