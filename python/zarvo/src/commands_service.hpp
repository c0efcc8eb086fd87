#pragma once
// Command services implemented by a Python object: the middleware calls a
// command on one of its threads, the service calls the Python method of the
// same name with the interpreter lock taken and turns its result or its
// exception into the native reply or exception.
#include "vek/kel/bindings/opaque.hpp"

#include <memory>
#include <string>

#include <boost/thread/future.hpp>
#include <pybind11/pybind11.h>

#include "vek/kel/bindings/PythonReferences.hpp"
#include "zarvo/Commands.hpp"

namespace zarvo {

class CommandsImpl : public virtual Commands, public vek::kel::bindings::PythonReferences {
 public:
  // Takes a new reference to implementation; the lock must be held.
  explicit CommandsImpl(pybind11::object implementation);
  CommandsImpl(const CommandsImpl&) = delete;
  CommandsImpl& operator=(const CommandsImpl&) = delete;
  // Drops the reference with the lock taken, on any thread.
  ~CommandsImpl() override;

  std::string SetAsterism(const std::shared_ptr<LgsPositions>& new_positions) override;
  std::string SetTrackingMode(LgsTrackingMode tracking_mode) override;
  std::string SetOpsMode(LgsOperationalMode operational_state) override;
  std::string EnablePositionStream(const std::shared_ptr<EnablePositionStreamArgs>& enable_position_stream) override;
  std::string SetActive(const std::shared_ptr<SetActiveArgs>& set_active) override;
  std::string SetJlmIgnore(const std::shared_ptr<SetJlmIgnoreArgs>& jlm_ignore) override;
  std::string SetJlmParkPos(const std::shared_ptr<SetJlmParkPosArgs>& park_pos) override;
  std::string SetJlmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) override;
  std::string SetFsmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) override;
  std::string SetLaserDetuning(const std::shared_ptr<SetLaserDetuningArgs>& detuning) override;
  std::string SetFocusOffset(const std::shared_ptr<SetFocusOffsetArgs>& focus_offset) override;
  std::string SetOpsState(const std::shared_ptr<SetOpsStateArgs>& ops_state) override;

  // The implementation object, for the collector; clear() drops it, and the
  // commands fail from then on. The lock must be held.
  int traverse(visitproc visit, void* arg) override;
  void clear() override;

 private:
  pybind11::object implementation_;
};

class AsyncCommandsImpl : public virtual AsyncCommands, public vek::kel::bindings::PythonReferences {
 public:
  // Takes a new reference to implementation; the lock must be held.
  explicit AsyncCommandsImpl(pybind11::object implementation);
  AsyncCommandsImpl(const AsyncCommandsImpl&) = delete;
  AsyncCommandsImpl& operator=(const AsyncCommandsImpl&) = delete;
  // Drops the reference with the lock taken, on any thread.
  ~AsyncCommandsImpl() override;

  boost::future<std::string> SetAsterism(const std::shared_ptr<LgsPositions>& new_positions) override;
  boost::future<std::string> SetTrackingMode(LgsTrackingMode tracking_mode) override;
  boost::future<std::string> SetOpsMode(LgsOperationalMode operational_state) override;
  boost::future<std::string> EnablePositionStream(
      const std::shared_ptr<EnablePositionStreamArgs>& enable_position_stream) override;
  boost::future<std::string> SetActive(const std::shared_ptr<SetActiveArgs>& set_active) override;
  boost::future<std::string> SetJlmIgnore(const std::shared_ptr<SetJlmIgnoreArgs>& jlm_ignore) override;
  boost::future<std::string> SetJlmParkPos(const std::shared_ptr<SetJlmParkPosArgs>& park_pos) override;
  boost::future<std::string> SetJlmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) override;
  boost::future<std::string> SetFsmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) override;
  boost::future<std::string> SetLaserDetuning(const std::shared_ptr<SetLaserDetuningArgs>& detuning) override;
  boost::future<std::string> SetFocusOffset(const std::shared_ptr<SetFocusOffsetArgs>& focus_offset) override;
  boost::future<std::string> SetOpsState(const std::shared_ptr<SetOpsStateArgs>& ops_state) override;

  // As for CommandsImpl.
  int traverse(visitproc visit, void* arg) override;
  void clear() override;

 private:
  pybind11::object implementation_;
};

// Registers the submodules CommandsSyncService and CommandsAsyncService, each
// with its registerService function.
void bindCommandServices(pybind11::module_& commands);

}  // namespace zarvo
