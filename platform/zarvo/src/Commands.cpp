// In-process command clients of the package zarvo.
//
// A command copies its structure argument (the transport's stand-in for
// serialising it) and runs on a worker of the server with the service
// registered at the client's address, whichever of the two service interfaces
// it implements. What the service throws reaches the client as the client
// should see it: any vek::kel::KelException (zarvo::LgsException and
// varnu::ExceptionErr among them) as itself, any other std::exception as a
// KelException carrying its text, anything else as a KelException.
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/thread/future.hpp>

#include "Registration.hpp"
#include "vek/kel/KelException.hpp"
#include "vek/kel/Wait.hpp"
#include "vek/kel/transport/Spin.hpp"
#include "vek/kel/transport/TypeSupport.hpp"
#include "zarvo/zarvo.hpp"

namespace zarvo_inproc {
namespace {

using vek::kel::KelException;
using vek::kel::transport::ClientChannel;

// The exception a client receives for one a service threw. Reading what() of
// an exception raised in Python takes the interpreter lock, so this runs on
// the thread that caught it and never under a lock of the transport.
std::exception_ptr asClientError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const KelException&) {
    return error;
  } catch (const std::exception& e) {
    return std::make_exception_ptr(KelException(e.what()));
  } catch (...) {
    return std::make_exception_ptr(KelException("the service failed with a non-standard exception"));
  }
}

// A future failed with the client's view of error, which it rethrows as the
// very object (Boost's own capture would keep only a standard base class).
boost::future<std::string> failed(std::exception_ptr error) {
  boost::promise<std::string> promise;
  try {
    std::rethrow_exception(asClientError(std::move(error)));
  } catch (...) {
    promise.set_exception(vek::kel::transport::currentException());
  }
  return promise.get_future();
}

// The reply of a future as the client should see it; converted on the thread
// that completes the future (the worker, or the thread of the service).
boost::future<std::string> asClientReply(boost::future<std::string> reply) {
  if (!reply.valid()) {
    return failed(std::make_exception_ptr(KelException("the asynchronous service returned no future")));
  }
  if (reply.is_ready()) {  // the usual case: converted at once, without a continuation
    if (reply.has_value()) return reply;
    try {
      return boost::make_ready_future(reply.get());
    } catch (...) {
      return failed(std::current_exception());
    }
  }
  auto promise = std::make_shared<boost::promise<std::string>>();
  auto result = promise->get_future();
  reply.then(boost::launch::sync, [promise](boost::future<std::string> done) {
    try {
      promise->set_value(done.get());
    } catch (...) {
      try {
        std::rethrow_exception(asClientError(std::current_exception()));
      } catch (...) {
        promise->set_exception(vek::kel::transport::currentException());
      }
    }
  });
  return result;
}

// What travels to the service: a copy of a structure, an enumeration as it is.
template <class T>
std::shared_ptr<T> transported(const std::shared_ptr<T>& entity) {
  return entity ? std::shared_ptr<T>(entity->clone()) : nullptr;
}
template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
E transported(E value) {
  return value;
}

template <class Param>
using SyncCommand = std::string (zarvo::Commands::*)(Param);
template <class Param>
using AsyncCommand = boost::future<std::string> (zarvo::AsyncCommands::*)(Param);

// The request of one command: runs it on the service the server holds.
template <class Param>
ClientChannel::Request request(std::decay_t<Param> argument, SyncCommand<Param> sync, AsyncCommand<Param> async) {
  return [argument = std::move(argument), sync, async](vek::kel::rr::RrEntity& service) {
    try {
      if (auto* commands = dynamic_cast<zarvo::Commands*>(&service)) {
        return boost::make_ready_future((commands->*sync)(argument));
      }
      if (auto* commands = dynamic_cast<zarvo::AsyncCommands*>(&service)) {
        return asClientReply((commands->*async)(argument));
      }
      throw KelException("the service implements neither zarvo::Commands nor zarvo::AsyncCommands");
    } catch (...) {
      return failed(std::current_exception());
    }
  };
}

// Sends one command over a client's channel.
template <class Param>
boost::future<std::string> send(ClientChannel& channel, const std::decay_t<Param>& argument,
                                SyncCommand<Param> sync, AsyncCommand<Param> async) {
  return channel.request(request<Param>(transported(argument), sync, async));
}

class CommandsSyncImpl final : public vek::kel::transport::ChannelClient<zarvo::CommandsSync> {
 public:
  using ChannelClient::ChannelClient;

  std::string SetAsterism(const std::shared_ptr<zarvo::LgsPositions>& new_positions) override {
    return call("SetAsterism", new_positions, &Commands::SetAsterism, &AsyncCommands::SetAsterism);
  }
  std::string SetTrackingMode(zarvo::LgsTrackingMode tracking_mode) override {
    return call("SetTrackingMode", tracking_mode, &Commands::SetTrackingMode, &AsyncCommands::SetTrackingMode);
  }
  std::string SetOpsMode(zarvo::LgsOperationalMode operational_state) override {
    return call("SetOpsMode", operational_state, &Commands::SetOpsMode, &AsyncCommands::SetOpsMode);
  }
  std::string EnablePositionStream(
      const std::shared_ptr<zarvo::EnablePositionStreamArgs>& enable_position_stream) override {
    return call("EnablePositionStream", enable_position_stream, &Commands::EnablePositionStream,
                &AsyncCommands::EnablePositionStream);
  }
  std::string SetActive(const std::shared_ptr<zarvo::SetActiveArgs>& set_active) override {
    return call("SetActive", set_active, &Commands::SetActive, &AsyncCommands::SetActive);
  }
  std::string SetJlmIgnore(const std::shared_ptr<zarvo::SetJlmIgnoreArgs>& jlm_ignore) override {
    return call("SetJlmIgnore", jlm_ignore, &Commands::SetJlmIgnore, &AsyncCommands::SetJlmIgnore);
  }
  std::string SetJlmParkPos(const std::shared_ptr<zarvo::SetJlmParkPosArgs>& park_pos) override {
    return call("SetJlmParkPos", park_pos, &Commands::SetJlmParkPos, &AsyncCommands::SetJlmParkPos);
  }
  std::string SetJlmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& offset) override {
    return call("SetJlmOffsetPos", offset, &Commands::SetJlmOffsetPos, &AsyncCommands::SetJlmOffsetPos);
  }
  std::string SetFsmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& offset) override {
    return call("SetFsmOffsetPos", offset, &Commands::SetFsmOffsetPos, &AsyncCommands::SetFsmOffsetPos);
  }
  std::string SetLaserDetuning(const std::shared_ptr<zarvo::SetLaserDetuningArgs>& detuning) override {
    return call("SetLaserDetuning", detuning, &Commands::SetLaserDetuning, &AsyncCommands::SetLaserDetuning);
  }
  std::string SetFocusOffset(const std::shared_ptr<zarvo::SetFocusOffsetArgs>& focus_offset) override {
    return call("SetFocusOffset", focus_offset, &Commands::SetFocusOffset, &AsyncCommands::SetFocusOffset);
  }
  std::string SetOpsState(const std::shared_ptr<zarvo::SetOpsStateArgs>& ops_state) override {
    return call("SetOpsState", ops_state, &Commands::SetOpsState, &AsyncCommands::SetOpsState);
  }

 private:
  using Commands = zarvo::Commands;
  using AsyncCommands = zarvo::AsyncCommands;

  // Waits for the reply up to the request timeout.
  template <class Param>
  std::string call(const char* command, const std::decay_t<Param>& argument, SyncCommand<Param> sync,
                   AsyncCommand<Param> async) {
    auto reply = send<Param>(channel(), argument, sync, async);
    const auto timeout = channel().requestTimeout();
    // A short service replies within the polling budget, before a sleep would.
    namespace runtime = vek::kel::runtime;
    if (!vek::kel::transport::spinUntil([&reply] { return reply.is_ready(); }) &&
        runtime::waitUntil(reply, runtime::deadlineAfter<boost::chrono::steady_clock>(timeout)) ==
            boost::future_status::timeout) {
      throw vek::kel::TimeoutException(std::string("zarvo command ") + command + ": no reply within " +
                                       std::to_string(timeout.count()) + " ms");
    }
    try {
      return reply.get();
    } catch (...) {
      std::rethrow_exception(asClientError(std::current_exception()));
    }
  }

};

class CommandsAsyncImpl final : public vek::kel::transport::ChannelClient<zarvo::CommandsAsync> {
 public:
  using ChannelClient::ChannelClient;

  boost::future<std::string> SetAsterism(const std::shared_ptr<zarvo::LgsPositions>& new_positions) override {
    return call(new_positions, &Commands::SetAsterism, &AsyncCommands::SetAsterism);
  }
  boost::future<std::string> SetTrackingMode(zarvo::LgsTrackingMode tracking_mode) override {
    return call(tracking_mode, &Commands::SetTrackingMode, &AsyncCommands::SetTrackingMode);
  }
  boost::future<std::string> SetOpsMode(zarvo::LgsOperationalMode operational_state) override {
    return call(operational_state, &Commands::SetOpsMode, &AsyncCommands::SetOpsMode);
  }
  boost::future<std::string> EnablePositionStream(
      const std::shared_ptr<zarvo::EnablePositionStreamArgs>& enable_position_stream) override {
    return call(enable_position_stream, &Commands::EnablePositionStream, &AsyncCommands::EnablePositionStream);
  }
  boost::future<std::string> SetActive(const std::shared_ptr<zarvo::SetActiveArgs>& set_active) override {
    return call(set_active, &Commands::SetActive, &AsyncCommands::SetActive);
  }
  boost::future<std::string> SetJlmIgnore(const std::shared_ptr<zarvo::SetJlmIgnoreArgs>& jlm_ignore) override {
    return call(jlm_ignore, &Commands::SetJlmIgnore, &AsyncCommands::SetJlmIgnore);
  }
  boost::future<std::string> SetJlmParkPos(const std::shared_ptr<zarvo::SetJlmParkPosArgs>& park_pos) override {
    return call(park_pos, &Commands::SetJlmParkPos, &AsyncCommands::SetJlmParkPos);
  }
  boost::future<std::string> SetJlmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& offset) override {
    return call(offset, &Commands::SetJlmOffsetPos, &AsyncCommands::SetJlmOffsetPos);
  }
  boost::future<std::string> SetFsmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& offset) override {
    return call(offset, &Commands::SetFsmOffsetPos, &AsyncCommands::SetFsmOffsetPos);
  }
  boost::future<std::string> SetLaserDetuning(const std::shared_ptr<zarvo::SetLaserDetuningArgs>& detuning) override {
    return call(detuning, &Commands::SetLaserDetuning, &AsyncCommands::SetLaserDetuning);
  }
  boost::future<std::string> SetFocusOffset(const std::shared_ptr<zarvo::SetFocusOffsetArgs>& focus_offset) override {
    return call(focus_offset, &Commands::SetFocusOffset, &AsyncCommands::SetFocusOffset);
  }
  boost::future<std::string> SetOpsState(const std::shared_ptr<zarvo::SetOpsStateArgs>& ops_state) override {
    return call(ops_state, &Commands::SetOpsState, &AsyncCommands::SetOpsState);
  }

 private:
  using Commands = zarvo::Commands;
  using AsyncCommands = zarvo::AsyncCommands;

  // A request that cannot be sent fails through the future, like its reply.
  // The reply needs no conversion here: the request converts what the
  // service throws, and the channel fails only with KelException.
  template <class Param>
  boost::future<std::string> call(const std::decay_t<Param>& argument, SyncCommand<Param> sync,
                                  AsyncCommand<Param> async) {
    try {
      return send<Param>(channel(), argument, sync, async);
    } catch (...) {
      return failed(std::current_exception());
    }
  }

};

}  // namespace

void registerCommands() {
  using namespace vek::kel::transport;
  registerServiceInterface<zarvo::Commands, true>();
  registerServiceInterface<zarvo::AsyncCommands, false>();
  registerClientType<zarvo::CommandsSync>(
      [](std::shared_ptr<ClientChannel> channel) { return new CommandsSyncImpl(std::move(channel)); });
  registerClientType<zarvo::CommandsAsync>(
      [](std::shared_ptr<ClientChannel> channel) { return new CommandsAsyncImpl(std::move(channel)); });
}

}  // namespace zarvo_inproc
