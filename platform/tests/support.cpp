/*
 * Implements the keltest helpers and registers the package's types with the transport: the Sample
 * data type, the synchronous and asynchronous echo interfaces, and an EchoClient whose calls go
 * over a client channel. The helpers create Kels, publishers, subscribers, clients and servers by
 * the library and type names that the traits below define. main installs runtime thread hooks
 * before GoogleTest starts. Middleware threads that start later are therefore recorded in
 * hookedThreads, and their ends are counted in stoppedThreads.
 */
#include "support.hpp"

#include <atomic>

#include "vek/kel/Runtime.hpp"
#include "vek/kel/Wait.hpp"

using vek::kel::KelException;
using vek::kel::KelTypeTraits;
using vek::kel::Properties;
using vek::kel::transport::ClientChannel;

// Each pair must match the strings that the helpers and tests pass to the create calls, for
// example "keltest" and "keltest_Sample". AsyncEcho uses the false form of the traits, and its
// registration below uses the same flag.
template <>
const char* KelTypeTraits<keltest::Sample, true>::libraryName = "keltest";
template <>
const char* KelTypeTraits<keltest::Sample, true>::name = "keltest_Sample";
template <>
const char* KelTypeTraits<keltest::Echo, true>::libraryName = "keltest";
template <>
const char* KelTypeTraits<keltest::Echo, true>::name = "keltest_Echo";
template <>
const char* KelTypeTraits<keltest::AsyncEcho, false>::libraryName = "keltest";
template <>
const char* KelTypeTraits<keltest::AsyncEcho, false>::name = "keltest_AsyncEcho";
template <>
const char* KelTypeTraits<keltest::EchoClient, true>::libraryName = "keltest";
template <>
const char* KelTypeTraits<keltest::EchoClient, true>::name = "keltest_EchoClient";

namespace keltest {
namespace {

class EchoClientImpl final : public vek::kel::transport::ChannelClient<EchoClient> {
 public:
  using ChannelClient::ChannelClient;

  boost::future<std::string> echoAsync(const std::string& text) override {
    // The lambda captures text by value, so it owns a copy whenever the channel runs it. It picks
    // the service's interface at run time: a synchronous Echo's answer is wrapped in a ready
    // future, and an AsyncEcho's future is passed through unchanged.
    return channel().request([text](vek::kel::rr::RrEntity& service) -> boost::future<std::string> {
      if (auto* sync = dynamic_cast<Echo*>(&service)) return boost::make_ready_future(sync->echo(text));
      if (auto* async = dynamic_cast<AsyncEcho*>(&service)) return async->echo(text);
      // A registered entity that is neither echo interface is refused here.
      throw KelException("not an echo service");
    });
  }

  // The blocking echo is built on echoAsync, so both paths share one request.
  std::string echo(const std::string& text) override {
    auto reply = echoAsync(text);
    namespace runtime = vek::kel::runtime;
    // The deadline is the channel's request timeout counted from now. A reply that is not ready by
    // then becomes a TimeoutException, so get() is never reached without a value.
    const auto deadline = runtime::deadlineAfter<boost::chrono::steady_clock>(channel().requestTimeout());
    if (runtime::waitUntil(reply, deadline) != boost::future_status::ready) {
      throw vek::kel::TimeoutException("echo: no reply");
    }
    return reply.get();
  }
};

// Never destroyed: hooks may run while the process exits.
std::mutex& hookMutex = *new std::mutex();
// The start hook in main inserts thread ids here, and isHookedThread reads them; both take
// hookMutex. The stop hook only increments the atomic counter below, so it needs no lock.
std::set<std::thread::id>& hookedThreads = *new std::set<std::thread::id>();
std::atomic<std::size_t> stoppedThreads{0};

}  // namespace

std::shared_ptr<vek::kel::Kel> kel(const std::string& address) {
  // The factory returns one shared Kel per scheme, so helpers that pass different addresses on one
  // scheme share a Kel.
  return vek::kel::DroFactory::getInstance().getKel(address);
}

std::shared_ptr<Sample> makeSample(vek::kel::Kel& kel, int key, int value) {
  // The entity is created by its registered name pair, so the factory builds a SampleImpl. The raw
  // pointer it returns is owned by this shared_ptr from here on. The key and value are set
  // afterwards.
  std::shared_ptr<Sample> sample(kel.createDataEntityByName<Sample>("keltest", "keltest_Sample"));
  sample->setKey(key);
  sample->setValue(value);
  return sample;
}

std::unique_ptr<vek::kel::ps::Publisher<Sample>> publisher(const std::string& endpoint, const Properties& properties) {
  return std::unique_ptr<vek::kel::ps::Publisher<Sample>>(
      kel(endpoint)->createPublisherEntity<Sample>("keltest", "keltest_Sample", endpoint, {}, properties));
}

std::shared_ptr<vek::kel::ps::Subscriber<Sample>> subscriber(const std::string& endpoint,
                                                             const Properties& properties) {
  return std::shared_ptr<vek::kel::ps::Subscriber<Sample>>(
      kel(endpoint)->createSubscriberEntity<Sample>("keltest", "keltest_Sample", endpoint, {}, properties));
}

std::unique_ptr<EchoClient> client(const std::string& address, const Properties& properties) {
  return std::unique_ptr<EchoClient>(
      kel(address)->createClientEntity<EchoClient>("keltest", "keltest_EchoClient", address, {}, properties));
}

std::shared_ptr<vek::kel::rr::Server> server(const std::string& address, const Properties& properties) {
  // The server is made by the factory directly, not through a Kel.
  return vek::kel::DroFactory::getInstance().createServer(address, {}, properties);
}

void registerEcho(vek::kel::rr::Server& server, const std::string& name,
                  std::shared_ptr<vek::kel::rr::RrEntity> service) {
  // The service is registered under the keltest Echo type pair, whether it implements Echo or
  // AsyncEcho. EchoClientImpl tells the two apart when a request arrives.
  server.registerServiceEntity(name, std::move(service), "keltest", "keltest_Echo");
}

bool isHookedThread(std::thread::id id) {
  std::lock_guard<std::mutex> lock(hookMutex);
  return hookedThreads.count(id) != 0;
}

std::size_t hookedThreadsStopped() { return stoppedThreads.load(); }

}  // namespace keltest

// Package registration: SampleImpl is the concrete Sample, both echo interfaces are registered as
// service types, and EchoClient instances are built around the ClientChannel that the transport
// hands to the lambda.
KEL_TRANSPORT_REGISTER(keltest) {
  using namespace vek::kel::transport;
  registerDataType<keltest::Sample, keltest::SampleImpl>();
  registerServiceInterface<keltest::Echo>();
  registerServiceInterface<keltest::AsyncEcho, false>();
  registerClientType<keltest::EchoClient>(
      [](std::shared_ptr<ClientChannel> channel) { return new keltest::EchoClientImpl(std::move(channel)); });
}

int main(int argc, char** argv) {
  // Before any middleware thread exists, so that every one is seen.
  vek::kel::runtime::setThreadHooks(vek::kel::runtime::ThreadHooks{
      [] {
        std::lock_guard<std::mutex> lock(keltest::hookMutex);
        keltest::hookedThreads.insert(std::this_thread::get_id());
      },
      [] { ++keltest::stoppedThreads; }});
  ::testing::InitGoogleTest(&argc, argv);
  // The threadsafe style re-executes the test binary for each death test instead of forking a
  // process that already runs middleware threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
