// End to end through the in-process transport: zarvo clients made by the
// middleware call zarvo services registered on an in-process server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

#include "TestSupport.hpp"
#include "varnu/ExceptionErr.hpp"
#include "vek/kel/Runtime.hpp"
#include "vek/kel/Wait.hpp"
#include "vek/kel/rr/Server.hpp"

namespace zarvo_test {
namespace {

using vek::kel::KelException;

// The signature of a member function of zarvo::Commands that takes Param; Client::call and the
// case builders take one of these and one AsyncCommand for the same command.
template <class Param>
using SyncCommand = std::string (zarvo::Commands::*)(Param);
template <class Param>
using AsyncCommand = boost::future<std::string> (zarvo::AsyncCommands::*)(Param);

// What the service answers: a text, or an error.
struct Reply {
  // The reply text, used only when error is empty.
  std::string text;
  // An empty pointer means success. A boost pointer lets Handler rethrow it from a synchronous
  // service and also hand it to a boost::promise for a late reply.
  boost::exception_ptr error;
};
using Behaviour = std::function<Reply(const std::string& command, const std::string& argument)>;

// Enumerations are described by their underlying number, so the expected reply of an enumeration
// case is the command name, a space and that number.
template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
std::string describeArgument(E value) {
  return std::to_string(static_cast<unsigned>(value));
}
template <class T>
std::string describeArgument(const std::shared_ptr<T>& entity) {
  return describe(entity);
}

// A one-way latch: once opened it stays open, and every present and later wait() returns at once.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form rechecks open_ under the lock, so neither a spurious wakeup nor an open()
    // that happens before the wait can lose the signal.
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The service side shared by the synchronous and the asynchronous service:
// records each argument, answers by the behaviour, and for late replies
// completes the futures on a thread of its own.
class Handler {
 public:
  // completer_ is declared last, so the thread starts only after the mutex, the queue, the flags
  // and the default behaviour are constructed.
  Handler() : completer_([this] { runCompleter(); }) {}
  // Joining here keeps the completer thread from running a job on a Handler that is already
  // destroyed.
  ~Handler() { stop(); }

  void setBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = std::move(behaviour);
  }
  // Only structure arguments are recorded; a command with an enumeration argument leaves the
  // previous value in place.
  std::shared_ptr<vek::kel::ps::DataEntityBase> lastArgument() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastArgument_;
  }

  // Runs the behaviour on the calling thread. A Reply with an error becomes an exception thrown
  // out of the service method.
  template <class A>
  std::string serve(const char* command, const A& argument) {
    Reply reply = answer(command, argument);
    if (reply.error) boost::rethrow_exception(reply.error);
    return reply.text;
  }

  // The returned future is still pending when this returns; the completer thread computes the
  // reply later and completes it with the text or with the error.
  template <class A>
  boost::future<std::string> serveLater(const char* command, const A& argument) {
    auto promise = std::make_shared<boost::promise<std::string>>();
    auto future = promise->get_future();
    std::string name = command;
    // The job runs after this call has returned, so it captures its own copies of the name and the
    // argument rather than the caller's pointer and reference.
    push([this, promise, name, argument] {
      Reply reply = answer(name.c_str(), argument);
      if (reply.error) {
        promise->set_exception(reply.error);
      } else {
        promise->set_value(reply.text);
      }
    });
    return future;
  }

  // Setting stopping_ under the lock keeps the completer from missing the wakeup. Jobs already
  // queued still run before the thread exits, because runCompleter returns only once the queue is
  // empty.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    if (completer_.joinable()) completer_.join();
  }

 private:
  template <class A>
  Reply answer(const char* command, const A& argument) {
    // The behaviour is copied out under the lock and called after the lock is released. A
    // behaviour that blocks therefore stalls only its own thread, and setBehaviour stays usable
    // from the test meanwhile.
    Behaviour behaviour;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The assignment converts shared_ptr<T> to the base pointer, so the test can cast it back
      // down.
      if constexpr (!std::is_enum_v<A>) lastArgument_ = argument;
      behaviour = behaviour_;
    }
    return behaviour(command, describeArgument(argument));
  }

  // Called from serveLater on a server thread; the completer thread is the only consumer.
  void push(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }

  void runCompleter() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // This is reached only when stopping_ is set or a job is present. An empty queue here
      // therefore means stop, and pending jobs are drained first.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs without the lock because answer() takes the same mutex; holding it would
      // deadlock.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // The default echoes "command argument", which is the form the expected strings of structureCase
  // and enumerationCase take.
  Behaviour behaviour_ = [](const std::string& command, const std::string& argument) {
    return Reply{command + " " + argument, {}};
  };
  std::shared_ptr<vek::kel::ps::DataEntityBase> lastArgument_;
  std::thread completer_;
};

// Synchronous service: each method forwards its command name and argument to the shared Handler
// and returns or throws on the calling thread.
class SyncService final : public zarvo::Commands {
 public:
  explicit SyncService(std::shared_ptr<Handler> handler) : h_(std::move(handler)) {}
  std::string SetAsterism(const std::shared_ptr<zarvo::LgsPositions>& a) override { return h_->serve("SetAsterism", a); }
  std::string SetTrackingMode(zarvo::LgsTrackingMode a) override { return h_->serve("SetTrackingMode", a); }
  std::string SetOpsMode(zarvo::LgsOperationalMode a) override { return h_->serve("SetOpsMode", a); }
  std::string EnablePositionStream(const std::shared_ptr<zarvo::EnablePositionStreamArgs>& a) override {
    return h_->serve("EnablePositionStream", a);
  }
  std::string SetActive(const std::shared_ptr<zarvo::SetActiveArgs>& a) override { return h_->serve("SetActive", a); }
  std::string SetJlmIgnore(const std::shared_ptr<zarvo::SetJlmIgnoreArgs>& a) override {
    return h_->serve("SetJlmIgnore", a);
  }
  std::string SetJlmParkPos(const std::shared_ptr<zarvo::SetJlmParkPosArgs>& a) override {
    return h_->serve("SetJlmParkPos", a);
  }
  std::string SetJlmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& a) override {
    return h_->serve("SetJlmOffsetPos", a);
  }
  std::string SetFsmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& a) override {
    return h_->serve("SetFsmOffsetPos", a);
  }
  std::string SetLaserDetuning(const std::shared_ptr<zarvo::SetLaserDetuningArgs>& a) override {
    return h_->serve("SetLaserDetuning", a);
  }
  std::string SetFocusOffset(const std::shared_ptr<zarvo::SetFocusOffsetArgs>& a) override {
    return h_->serve("SetFocusOffset", a);
  }
  std::string SetOpsState(const std::shared_ptr<zarvo::SetOpsStateArgs>& a) override {
    return h_->serve("SetOpsState", a);
  }

 private:
  std::shared_ptr<Handler> h_;
};

// later: replies complete on the handler's thread after the command returned;
// otherwise the command answers at once (an error is thrown from the command).
class AsyncService final : public zarvo::AsyncCommands {
 public:
  // With later true every reply completes on the Handler's thread after the method has returned.
  // With later false the future is already ready, or the method throws.
  AsyncService(std::shared_ptr<Handler> handler, bool later) : h_(std::move(handler)), later_(later) {}
  boost::future<std::string> SetAsterism(const std::shared_ptr<zarvo::LgsPositions>& a) override {
    return serve("SetAsterism", a);
  }
  boost::future<std::string> SetTrackingMode(zarvo::LgsTrackingMode a) override { return serve("SetTrackingMode", a); }
  boost::future<std::string> SetOpsMode(zarvo::LgsOperationalMode a) override { return serve("SetOpsMode", a); }
  boost::future<std::string> EnablePositionStream(const std::shared_ptr<zarvo::EnablePositionStreamArgs>& a) override {
    return serve("EnablePositionStream", a);
  }
  boost::future<std::string> SetActive(const std::shared_ptr<zarvo::SetActiveArgs>& a) override {
    return serve("SetActive", a);
  }
  boost::future<std::string> SetJlmIgnore(const std::shared_ptr<zarvo::SetJlmIgnoreArgs>& a) override {
    return serve("SetJlmIgnore", a);
  }
  boost::future<std::string> SetJlmParkPos(const std::shared_ptr<zarvo::SetJlmParkPosArgs>& a) override {
    return serve("SetJlmParkPos", a);
  }
  boost::future<std::string> SetJlmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& a) override {
    return serve("SetJlmOffsetPos", a);
  }
  boost::future<std::string> SetFsmOffsetPos(const std::shared_ptr<zarvo::SetOffsetPosArgs>& a) override {
    return serve("SetFsmOffsetPos", a);
  }
  boost::future<std::string> SetLaserDetuning(const std::shared_ptr<zarvo::SetLaserDetuningArgs>& a) override {
    return serve("SetLaserDetuning", a);
  }
  boost::future<std::string> SetFocusOffset(const std::shared_ptr<zarvo::SetFocusOffsetArgs>& a) override {
    return serve("SetFocusOffset", a);
  }
  boost::future<std::string> SetOpsState(const std::shared_ptr<zarvo::SetOpsStateArgs>& a) override {
    return serve("SetOpsState", a);
  }

 private:
  template <class A>
  boost::future<std::string> serve(const char* command, const A& argument) {
    if (later_) return h_->serveLater(command, argument);
    // When serve throws, no future is made, so the error leaves the method as an exception.
    return boost::make_ready_future(h_->serve(command, argument));
  }

  std::shared_ptr<Handler> h_;
  bool later_;
};

enum class ClientKind { Sync, Async };
enum class ServiceKind { Sync, AsyncAtOnce, AsyncLater };

std::ostream& operator<<(std::ostream& out, ClientKind kind) {
  // These printed names become part of each parameterised test name through kindsName.
  return out << (kind == ClientKind::Sync ? "SyncClient" : "AsyncClient");
}
std::ostream& operator<<(std::ostream& out, ServiceKind kind) {
  // The array is indexed by the enumerator's value, so it must list the names in the order of
  // ServiceKind.
  static const char* names[] = {"SyncService", "AsyncServiceAtOnce", "AsyncServiceLater"};
  return out << names[static_cast<int>(kind)];
}

// Bounds every wait of a test, so that a lost reply fails instead of hanging.
const boost::chrono::seconds kWatchdog(60);

// Exactly one of the two pointers is set by makeClient.
struct Client {
  std::unique_ptr<zarvo::CommandsSync> sync;
  std::unique_ptr<zarvo::CommandsAsync> async;

  // Both client kinds expose the ClientRrEntity operations, which lets a test use connect and
  // close without knowing the kind.
  vek::kel::rr::ClientRrEntity& entity() const {
    if (sync) return *sync;
    return *async;
  }

  template <class Param>
  std::string call(SyncCommand<Param> s, AsyncCommand<Param> a, const std::decay_t<Param>& argument) {
    // The static_cast is to the interface that declares the member pointer; s is a member of
    // zarvo::Commands, so it is called through that base.
    if (sync) return (static_cast<zarvo::Commands&>(*sync).*s)(argument);
    auto reply = (static_cast<zarvo::AsyncCommands&>(*async).*a)(argument);
    // A reply that never comes fails this one test after kWatchdog instead of blocking get()
    // forever.
    if (reply.wait_for(kWatchdog) != boost::future_status::ready) throw std::logic_error("no reply (watchdog)");
    return reply.get();
  }
};

// Overrides replace the middleware's defaults key by key; for example {"rr.timeout_ms", "50"}
// changes only the request timeout.
Client makeClient(ClientKind kind, const std::string& address, const vek::kel::Properties& overrides = {}) {
  auto kel = vek::kel::DroFactory::getInstance().getKel(address);
  auto properties = kel->getDefaultProperties();
  for (const auto& [key, value] : overrides) properties[key] = value;
  Client client;
  if (kind == ClientKind::Sync) {
    using Names = vek::kel::KelTypeTraits<zarvo::CommandsSync, true>;
    client.sync.reset(kel->createClientEntity<zarvo::CommandsSync>(Names::libraryName, Names::name, address,
                                                                   vek::kel::rr::qos::QoSList{}, properties));
  } else {
    using Names = vek::kel::KelTypeTraits<zarvo::CommandsAsync, true>;
    client.async.reset(kel->createClientEntity<zarvo::CommandsAsync>(Names::libraryName, Names::name, address,
                                                                     vek::kel::rr::qos::QoSList{}, properties));
  }
  // A factory that returns null would otherwise surface later as a null dereference in the test
  // body.
  if (!client.sync && !client.async) throw std::logic_error("the middleware made no client");
  return client;
}

std::string newHost() {
  static std::atomic<int> counter{0};
  return "inproc://zarvo-commands-" + std::to_string(++counter);
}

// A server at a new host with one service "lgs" of the given kind.
class ServedCommands {
 public:
  // The same Handler backs the service whichever kind it is, so every test observes arguments and
  // sets replies the same way.
  explicit ServedCommands(ServiceKind kind)
      : handler_(std::make_shared<Handler>()),
        server_(vek::kel::DroFactory::getInstance().createServer(newHost(), {}, {})) {
    if (kind == ServiceKind::Sync) {
      using Names = vek::kel::KelTypeTraits<zarvo::Commands, true>;
      server_->registerServiceEntity("lgs", std::make_shared<SyncService>(handler_), Names::libraryName, Names::name);
    } else {
      using Names = vek::kel::KelTypeTraits<zarvo::AsyncCommands, false>;
      server_->registerServiceEntity("lgs", std::make_shared<AsyncService>(handler_, kind == ServiceKind::AsyncLater),
                                     Names::libraryName, Names::name);
    }
  }
  // The gate opens first, so a behaviour blocked in gate->wait() can return and its service call
  // can end. The handler stops last, after its completer may still have late jobs to run.
  ~ServedCommands() {
    gate_->open();
    server_->close();
    handler_->stop();
  }

  // The client address is the server address followed by the service name registered under it.
  std::string address() const { return server_->getAddress() + "/lgs"; }
  Handler& handler() { return *handler_; }
  // Opened when the server goes; shared with services that wait on it.
  std::shared_ptr<Gate> gate() const { return gate_; }

 private:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<vek::kel::rr::Server> server_;
};

// served_ is declared before client_, so the server exists when the client is made and outlives it
// at destruction.
class CommandsTest : public ::testing::TestWithParam<std::tuple<ClientKind, ServiceKind>> {
 protected:
  CommandsTest() : served_(std::get<1>(GetParam())), client_(makeClient(std::get<0>(GetParam()), served_.address())) {}

  ServedCommands served_;
  Client client_;
};

// One command called with a filled argument: the reply, and the reply expected.
struct CommandCase {
  const char* name;
  std::function<std::pair<std::string, std::string>(Client&)> run;
};

// The expected text is built from the same filled argument the client sends, so a match shows that
// the contents arrived intact.
template <class T>
CommandCase structureCase(const char* name, SyncCommand<const std::shared_ptr<T>&> s,
                          AsyncCommand<const std::shared_ptr<T>&> a) {
  return {name, [name, s, a](Client& client) {
            auto argument = create<T>();
            Members<T>::fill(*argument);
            const auto expected = std::string(name) + " " + describe(argument);
            return std::make_pair(client.call(s, a, argument), expected);
          }};
}

template <class E>
CommandCase enumerationCase(const char* name, SyncCommand<E> s, AsyncCommand<E> a, E value) {
  return {name, [name, s, a, value](Client& client) {
            return std::make_pair(client.call(s, a, value), std::string(name) + " " + describeArgument(value));
          }};
}

TEST_P(CommandsTest, EveryCommandReachesItsOperationWithItsArgument) {
  using C = zarvo::Commands;
  using A = zarvo::AsyncCommands;
  // One case for each command of the interfaces, with both member pointers of a case naming the
  // same operation.
  const std::vector<CommandCase> cases{
      structureCase<zarvo::LgsPositions>("SetAsterism", &C::SetAsterism, &A::SetAsterism),
      enumerationCase<zarvo::LgsTrackingMode>("SetTrackingMode", &C::SetTrackingMode, &A::SetTrackingMode, zarvo::SKY),
      enumerationCase<zarvo::LgsOperationalMode>("SetOpsMode", &C::SetOpsMode, &A::SetOpsMode, zarvo::INSTRUMENT_2),
      structureCase<zarvo::EnablePositionStreamArgs>("EnablePositionStream", &C::EnablePositionStream,
                                                     &A::EnablePositionStream),
      structureCase<zarvo::SetActiveArgs>("SetActive", &C::SetActive, &A::SetActive),
      structureCase<zarvo::SetJlmIgnoreArgs>("SetJlmIgnore", &C::SetJlmIgnore, &A::SetJlmIgnore),
      structureCase<zarvo::SetJlmParkPosArgs>("SetJlmParkPos", &C::SetJlmParkPos, &A::SetJlmParkPos),
      structureCase<zarvo::SetOffsetPosArgs>("SetJlmOffsetPos", &C::SetJlmOffsetPos, &A::SetJlmOffsetPos),
      structureCase<zarvo::SetOffsetPosArgs>("SetFsmOffsetPos", &C::SetFsmOffsetPos, &A::SetFsmOffsetPos),
      structureCase<zarvo::SetLaserDetuningArgs>("SetLaserDetuning", &C::SetLaserDetuning, &A::SetLaserDetuning),
      structureCase<zarvo::SetFocusOffsetArgs>("SetFocusOffset", &C::SetFocusOffset, &A::SetFocusOffset),
      structureCase<zarvo::SetOpsStateArgs>("SetOpsState", &C::SetOpsState, &A::SetOpsState),
  };
  for (const auto& command : cases) {
    // It labels any failure with the command it belongs to, since one test walks every command.
    SCOPED_TRACE(command.name);
    const auto [reply, expected] = command.run(client_);
    EXPECT_EQ(reply, expected);
  }
}

TEST_P(CommandsTest, StructureArgumentTravelsAsACopy) {
  auto offset = create<zarvo::SetOffsetPosArgs>();
  Members<zarvo::SetOffsetPosArgs>::fill(*offset);
  const auto sent = describe(offset);
  // The behaviour echoes only the description of the argument it received, so the reply equals
  // sent when the copy keeps the contents.
  served_.handler().setBehaviour([](const std::string&, const std::string& argument) { return Reply{argument, {}}; });

  EXPECT_EQ(client_.call(&zarvo::Commands::SetFsmOffsetPos, &zarvo::AsyncCommands::SetFsmOffsetPos, offset), sent);

  auto received = std::dynamic_pointer_cast<zarvo::SetOffsetPosArgs>(served_.handler().lastArgument());
  ASSERT_NE(received, nullptr);
  // A different pointer shows the service got a copy rather than the client's object.
  EXPECT_NE(received, offset);
  // The nested offset is a separate object too, so the copy goes deeper than the top-level entity.
  EXPECT_NE(received->getOffset(), offset->getOffset());
  // Changing the received copy must leave the client's object as it was.
  Members<zarvo::SetOffsetPosArgs>::change(*received);
  EXPECT_EQ(describe(offset), sent);
}

TEST_P(CommandsTest, NullArgumentArrivesAsNull) {
  // A null structure argument is not cloned; the service sees null, and the default behaviour
  // replies with its description.
  EXPECT_EQ(client_.call(&zarvo::Commands::SetActive, &zarvo::AsyncCommands::SetActive, nullptr), "SetActive null");
}

// A KelException subclass of the test's own, used to show that a service's KelException subtype
// reaches the client as that exact type.
struct UnitBusy : KelException {
  using KelException::KelException;
};

template <class E>
boost::exception_ptr errorOf(const E& error) {
  // Captured through boost, so the Handler can rethrow it or store it in a boost::promise.
  return boost::copy_exception(error);
}
boost::exception_ptr nonStandardError() {
  try {
    // A thrown int derives from no standard exception class, which is the last branch of the
    // client's conversion.
    throw 42;
  } catch (...) {
    return boost::current_exception();
  }
}

// Rethrows error and checks what is caught.
struct ErrorCase {
  const char* name;
  boost::exception_ptr error;
  std::function<void(std::exception_ptr)> check;
};

// There is one case for each kind of error the client can see: a declared LgsException and
// ExceptionErr, another KelException subtype, a standard exception and a non-standard one.
std::vector<ErrorCase> errorCases() {
  return {
      {"declared LgsException", errorOf(zarvo::LgsException("position stream enabled on unit 3", 7)),
       [](std::exception_ptr caught) {
         try {
           std::rethrow_exception(caught);
         } catch (const zarvo::LgsException& e) {
           EXPECT_EQ(e.getDesc(), "position stream enabled on unit 3");
           EXPECT_EQ(e.getCode(), 7);
           // LgsException's what() gives its type name; the description and the code travel in
           // their own fields.
           EXPECT_STREQ(e.what(), "::zarvo::LgsException");
         } catch (...) {
           ADD_FAILURE() << "not a zarvo::LgsException";
         }
       }},
      {"declared ExceptionErr", errorOf(varnu::ExceptionErr("unit 2 not ready", -4)),
       [](std::exception_ptr caught) {
         try {
           std::rethrow_exception(caught);
         } catch (const varnu::ExceptionErr& e) {
           EXPECT_EQ(e.getDesc(), "unit 2 not ready");
           EXPECT_EQ(e.getCode(), -4);
         } catch (...) {
           ADD_FAILURE() << "not a varnu::ExceptionErr";
         }
       }},
      {"other KelException", errorOf(UnitBusy("unit 5 busy")),
       [](std::exception_ptr caught) {
         try {
           std::rethrow_exception(caught);
         } catch (const UnitBusy& e) {
           EXPECT_STREQ(e.what(), "unit 5 busy");
         } catch (...) {
           ADD_FAILURE() << "not the service's own KelException";
         }
       }},
      {"std::exception", errorOf(std::out_of_range("focus offset out of range")),
       [](std::exception_ptr caught) {
         try {
           std::rethrow_exception(caught);
         } catch (const KelException& e) {
           // The typeid check shows the std::out_of_range was converted into a plain KelException
           // carrying its text, not passed through.
           EXPECT_EQ(typeid(e), typeid(KelException));
           EXPECT_STREQ(e.what(), "focus offset out of range");
         } catch (...) {
           ADD_FAILURE() << "not a KelException";
         }
       }},
      {"non-standard exception", nonStandardError(),
       [](std::exception_ptr caught) {
         try {
           std::rethrow_exception(caught);
         } catch (const KelException& e) {
           EXPECT_EQ(typeid(e), typeid(KelException));
           // Only a non-empty message is required, since no text exists to carry over from the
           // thrown int.
           EXPECT_STRNE(e.what(), "");
         } catch (...) {
           ADD_FAILURE() << "not a KelException";
         }
       }},
  };
}

TEST_P(CommandsTest, ServiceExceptionsReachTheClient) {
  for (const auto& error : errorCases()) {
    SCOPED_TRACE(error.name);
    // The capture by reference is valid because the behaviour is replaced on the next pass, before
    // error goes out of scope.
    served_.handler().setBehaviour([&error](const std::string&, const std::string&) {
      return Reply{{}, error.error};
    });
    auto offset = create<zarvo::SetOffsetPosArgs>();
    try {
      client_.call(&zarvo::Commands::SetJlmOffsetPos, &zarvo::AsyncCommands::SetJlmOffsetPos, offset);
      ADD_FAILURE() << "the command did not fail";
    } catch (...) {
      // The check receives the exception exactly as the client threw it, whether a synchronous
      // call threw it or the future's get() did.
      error.check(std::current_exception());
    }
  }
}

TEST_P(CommandsTest, ClientOperationsForwardToTheChannel) {
  auto& entity = client_.entity();
  // The client reports the same middleware instance the factory gives for its address.
  EXPECT_EQ(entity.getKel(), vek::kel::DroFactory::getInstance().getKel(served_.address()));
  auto connected = entity.asyncConnect();
  ASSERT_EQ(connected.wait_for(kWatchdog), boost::future_status::ready);
  EXPECT_NO_THROW(connected.get());

  entity.close();
  // After close a command fails with KelException rather than reaching the service.
  EXPECT_THROW(client_.call(&zarvo::Commands::SetTrackingMode, &zarvo::AsyncCommands::SetTrackingMode, zarvo::PUPIL),
               KelException);
}

// For example "SyncClientAsyncServiceLater", built from the two operator<< overloads.
std::string kindsName(const ::testing::TestParamInfo<std::tuple<ClientKind, ServiceKind>>& info) {
  return ::testing::PrintToString(std::get<0>(info.param)) + ::testing::PrintToString(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommandsTest,
                         ::testing::Combine(::testing::Values(ClientKind::Sync, ClientKind::Async),
                                            ::testing::Values(ServiceKind::Sync, ServiceKind::AsyncAtOnce,
                                                              ServiceKind::AsyncLater)),
                         kindsName);

class SyncClientTimeoutTest : public ::testing::TestWithParam<ServiceKind> {};

TEST_P(SyncClientTimeoutTest, NoReplyWithinTheRequestTimeoutThrowsTimeoutException) {
  ServedCommands served(GetParam());
  // The gate opens only in ServedCommands' destructor, so no reply comes during the test and the
  // 50 ms timeout must fire.
  served.handler().setBehaviour([gate = served.gate()](const std::string& command, const std::string&) {
    gate->wait();
    return Reply{command, {}};
  });
  // The client is destroyed before served, whose destructor then opens the gate and lets the
  // blocked service call finish.
  auto client = makeClient(ClientKind::Sync, served.address(), {{"rr.timeout_ms", "50"}});
  EXPECT_THROW(client.sync->SetOpsMode(zarvo::STANDALONE), vek::kel::TimeoutException);
}

INSTANTIATE_TEST_SUITE_P(Services, SyncClientTimeoutTest,
                         ::testing::Values(ServiceKind::Sync, ServiceKind::AsyncAtOnce, ServiceKind::AsyncLater),
                         ::testing::PrintToStringParamName());

// Runs body on its own thread; a body still running after the bound ends the
// process with a message instead of hanging the suite.
template <class F>
void withinBound(F body) {
  // The body runs on its own thread, so a deadlock in it cannot also block the check of the bound.
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: %s did not finish (deadlock)\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // std::_Exit ends the process without running destructors. The std::async future would
    // otherwise block in its own destructor, waiting for the hung body.
    std::_Exit(3);
  }
  done.get();
}

// A command whose reply does not come: the client waits in the middleware's
// waits, which its thread's interruption check and the client's close end.
class WaitingClientTest : public ::testing::TestWithParam<std::tuple<ClientKind, ServiceKind>> {
 protected:
  WaitingClientTest() : served_(std::get<1>(GetParam())) {
    // The first command of each test waits for the gate; later ones answer at once.
    served_.handler().setBehaviour([gate = served_.gate(), first = std::make_shared<std::atomic<bool>>(true)](
                                       const std::string& command, const std::string&) {
      // The flag lives behind a shared_ptr because Handler::answer copies the behaviour on every
      // call. A flag held by value would be reset in each copy, and every command would wait.
      if (first->exchange(false)) gate->wait();
      return Reply{command, {}};
    });
  }

  // Sends SetOpsMode and waits for the reply through the middleware's waits.
  static std::string command(Client& client) {
    if (client.sync) return client.sync->SetOpsMode(zarvo::STANDALONE);
    auto reply = client.async->SetOpsMode(zarvo::STANDALONE);
    // The middleware's wait, unlike a plain boost wait, observes interruption scopes and the
    // client's close.
    vek::kel::runtime::wait(reply);
    return reply.get();
  }

  ServedCommands served_;
};

TEST_P(WaitingClientTest, InterruptionEndsTheWaitAndTheLateReplyIsDropped) {
  // A one-hour timeout ensures that only interruption or close, never the timeout, ends the wait.
  auto client = makeClient(std::get<0>(GetParam()), served_.address(), {{"rr.timeout_ms", "3600000"}});
  std::atomic<int> checks{0};
  // The check counts its calls and reports interruption on the third, so the count shows the wait
  // stopped at the first true result.
  auto check = [](void* count) { return ++*static_cast<std::atomic<int>*>(count) >= 3; };
  withinBound([&] {
    vek::kel::runtime::InterruptionScope scope(check, &checks);
    EXPECT_THROW(command(client), vek::kel::runtime::Interrupted);
  });
  EXPECT_EQ(checks.load(), 3);
  served_.gate()->open();  // the abandoned command is answered now
  // The answer to the abandoned command must not be taken as the reply to this one; this command
  // gets its own reply.
  withinBound([&] { EXPECT_EQ(command(client), "SetOpsMode"); });
}

TEST_P(WaitingClientTest, CloseFromAnotherThreadEndsTheWait) {
  auto client = makeClient(std::get<0>(GetParam()), served_.address(), {{"rr.timeout_ms", "3600000"}});
  std::thread closer([&] {
    // The delay normally lets the command reach its wait before close is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.entity().close();
  });
  withinBound([&] {
    try {
      command(client);
      ADD_FAILURE() << "the command was answered";
    } catch (const KelException& e) {
      EXPECT_NE(std::string(e.what()).find("the client is closed"), std::string::npos) << e.what();
    }
  });
  closer.join();
}

TEST_P(WaitingClientTest, RequestTimeoutsUpToTheLargestCountAreHonoured) {
  // The longest are waited for without a bound in practice; the reply comes first.
  served_.handler().setBehaviour([](const std::string& command, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the client's polling
    return Reply{command, {}};
  });
  // Both values lie at or below the largest signed 64-bit count, and a reply must still come
  // through normally.
  for (const char* timeout : {"9200000000000", "9223372036854775807"}) {
    SCOPED_TRACE(timeout);
    auto client = makeClient(std::get<0>(GetParam()), served_.address(), {{"rr.timeout_ms", timeout}});
    withinBound([&] { EXPECT_EQ(command(client), "SetOpsMode"); });
  }
  // Values past the signed 64-bit range are rejected when the client is made, with a message
  // naming the property.
  for (const char* timeout : {"9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(timeout);
    try {
      makeClient(std::get<0>(GetParam()), served_.address(), {{"rr.timeout_ms", timeout}});
      ADD_FAILURE() << "accepted";
    } catch (const KelException& e) {
      EXPECT_NE(std::string(e.what()).find("rr.timeout_ms"), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitingClientTest,
                         ::testing::Combine(::testing::Values(ClientKind::Sync, ClientKind::Async),
                                            ::testing::Values(ServiceKind::Sync, ServiceKind::AsyncLater)),
                         kindsName);

TEST(CommandsWithoutServiceTest, FailWithKelException) {
  // No server is registered at this host, so each command fails instead of reaching a service.
  const auto address = newHost() + "/nobody";
  auto sync = makeClient(ClientKind::Sync, address);
  EXPECT_THROW(sync.sync->SetOpsMode(zarvo::STANDALONE), KelException);
  auto async = makeClient(ClientKind::Async, address);
  // The asynchronous failure surfaces through get() inside Client::call.
  EXPECT_THROW(async.call(&zarvo::Commands::SetOpsMode, &zarvo::AsyncCommands::SetOpsMode, zarvo::STANDALONE),
               KelException);
}

}  // namespace
}  // namespace zarvo_test
