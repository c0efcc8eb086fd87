#pragma once
#include <memory>
#include <string>

// boost::future is that of Boost.Thread's API version 4, which the middleware
// and this library are built with; an includer need not choose it.
#ifndef BOOST_THREAD_VERSION
#define BOOST_THREAD_VERSION 4
#elif BOOST_THREAD_VERSION != 4
#error "zarvo/Commands.hpp needs BOOST_THREAD_VERSION 4: define it before any Boost.Thread header is included"
#endif
#include <boost/thread/future.hpp>

#include "vek/kel/rr/RrEntity.hpp"
#include "zarvo/Enums.hpp"
#include "zarvo/Export.hpp"
#include "zarvo/LgsPositions.hpp"
#include "zarvo/UnitArgs.hpp"

namespace zarvo {

// The commands of the LGS units. SetJlmOffsetPos and SetFsmOffsetPos throw
// LgsException (only allowed while the unit's position stream is disabled);
// the others throw varnu::ExceptionErr.

// Synchronous service: each command returns its reply.
class ZARVO_API Commands : public virtual vek::kel::rr::RrEntity {
 public:
  virtual ~Commands() = default;
  virtual std::string SetAsterism(const std::shared_ptr<LgsPositions>& new_positions) = 0;
  virtual std::string SetTrackingMode(LgsTrackingMode tracking_mode) = 0;
  virtual std::string SetOpsMode(LgsOperationalMode operational_state) = 0;
  virtual std::string EnablePositionStream(const std::shared_ptr<EnablePositionStreamArgs>& enable_position_stream) = 0;
  virtual std::string SetActive(const std::shared_ptr<SetActiveArgs>& set_active) = 0;
  virtual std::string SetJlmIgnore(const std::shared_ptr<SetJlmIgnoreArgs>& jlm_ignore) = 0;
  virtual std::string SetJlmParkPos(const std::shared_ptr<SetJlmParkPosArgs>& park_pos) = 0;
  virtual std::string SetJlmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) = 0;
  virtual std::string SetFsmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) = 0;
  virtual std::string SetLaserDetuning(const std::shared_ptr<SetLaserDetuningArgs>& detuning) = 0;
  virtual std::string SetFocusOffset(const std::shared_ptr<SetFocusOffsetArgs>& focus_offset) = 0;
  virtual std::string SetOpsState(const std::shared_ptr<SetOpsStateArgs>& ops_state) = 0;

  // The service description document of the package (XML).
  static std::string serviceDescription();
};

// Asynchronous service: each command returns a future of its reply.
class ZARVO_API AsyncCommands : public virtual vek::kel::rr::RrEntity {
 public:
  virtual ~AsyncCommands() = default;
  virtual boost::future<std::string> SetAsterism(const std::shared_ptr<LgsPositions>& new_positions) = 0;
  virtual boost::future<std::string> SetTrackingMode(LgsTrackingMode tracking_mode) = 0;
  virtual boost::future<std::string> SetOpsMode(LgsOperationalMode operational_state) = 0;
  virtual boost::future<std::string> EnablePositionStream(const std::shared_ptr<EnablePositionStreamArgs>& enable_position_stream) = 0;
  virtual boost::future<std::string> SetActive(const std::shared_ptr<SetActiveArgs>& set_active) = 0;
  virtual boost::future<std::string> SetJlmIgnore(const std::shared_ptr<SetJlmIgnoreArgs>& jlm_ignore) = 0;
  virtual boost::future<std::string> SetJlmParkPos(const std::shared_ptr<SetJlmParkPosArgs>& park_pos) = 0;
  virtual boost::future<std::string> SetJlmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) = 0;
  virtual boost::future<std::string> SetFsmOffsetPos(const std::shared_ptr<SetOffsetPosArgs>& offset) = 0;
  virtual boost::future<std::string> SetLaserDetuning(const std::shared_ptr<SetLaserDetuningArgs>& detuning) = 0;
  virtual boost::future<std::string> SetFocusOffset(const std::shared_ptr<SetFocusOffsetArgs>& focus_offset) = 0;
  virtual boost::future<std::string> SetOpsState(const std::shared_ptr<SetOpsStateArgs>& ops_state) = 0;

  // The service description document of the package (XML).
  static std::string serviceDescription();
};

// Synchronous client, made by the middleware.
class ZARVO_API CommandsSync : public virtual Commands, public virtual vek::kel::rr::ClientRrEntity {
 public:
  ~CommandsSync() override = default;
};

// Asynchronous client, made by the middleware.
class ZARVO_API CommandsAsync : public virtual AsyncCommands, public virtual vek::kel::rr::ClientRrEntity {
 public:
  ~CommandsAsync() override = default;
};

}  // namespace zarvo
