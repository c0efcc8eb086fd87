#pragma once
// A tiny package "keltest" for the tests: one keyed entity, a synchronous and
// an asynchronous service interface and a client, registered through the
// plug-in API like any package implementation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/future.hpp>
#include <gtest/gtest.h>

#include "vek/kel/DroFactory.hpp"
#include "vek/kel/Kel.hpp"
#include "vek/kel/KelTypeTraits.hpp"
#include "vek/kel/rr/RrEntity.hpp"
#include "vek/kel/transport/TypeSupport.hpp"

namespace keltest {

class Sample : public vek::kel::ps::DataEntity<Sample> {
 public:
  virtual std::unique_ptr<Sample> clone() const = 0;
  virtual bool keyEquals(const Sample& other) const = 0;
  virtual int getKey() const = 0;
  virtual void setKey(int key) = 0;
  virtual int getValue() const = 0;
  virtual void setValue(int value) = 0;
};

class SampleImpl final : public Sample {
 public:
  std::unique_ptr<Sample> clone() const override { return std::make_unique<SampleImpl>(*this); }
  bool keyEquals(const Sample& other) const override { return key_ == other.getKey(); }
  int getKey() const override { return key_; }
  void setKey(int key) override { key_ = key; }
  int getValue() const override { return value_; }
  void setValue(int value) override { value_ = value; }

 private:
  int key_ = 0;
  int value_ = 0;
};

// Another entity type, for type-mismatch checks.
class Other : public vek::kel::ps::DataEntity<Other> {
 public:
  virtual std::unique_ptr<Other> clone() const = 0;
  virtual bool keyEquals(const Other& other) const = 0;
};

class Echo : public virtual vek::kel::rr::RrEntity {
 public:
  virtual std::string echo(const std::string& text) = 0;
};

class AsyncEcho : public virtual vek::kel::rr::RrEntity {
 public:
  virtual boost::future<std::string> echo(const std::string& text) = 0;
};

// An asynchronous echo that never answers while the test runs.
class SilentEcho final : public AsyncEcho {
 public:
  boost::future<std::string> echo(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    promises_.emplace_back();
    return promises_.back().get_future();
  }

 private:
  std::mutex mutex_;
  std::vector<boost::promise<std::string>> promises_;
};

class EchoClient : public virtual Echo, public virtual vek::kel::rr::ClientRrEntity {
 public:
  // The reply as a future, for tests that need to see it arrive.
  virtual boost::future<std::string> echoAsync(const std::string& text) = 0;
};

// Thrown by test services; travels back to the client as itself.
class EchoError : public vek::kel::KelException {
 public:
  EchoError(const std::string& what, int code) : KelException(what), code(code) {}
  int code;
};

std::shared_ptr<vek::kel::Kel> kel(const std::string& address = "inproc://test");

std::shared_ptr<Sample> makeSample(vek::kel::Kel& kel, int key, int value);

// A publisher/subscriber/client of keltest types through the Kel.
std::unique_ptr<vek::kel::ps::Publisher<Sample>> publisher(const std::string& endpoint,
                                                           const vek::kel::Properties& properties = {});
std::shared_ptr<vek::kel::ps::Subscriber<Sample>> subscriber(const std::string& endpoint,
                                                             const vek::kel::Properties& properties = {});
std::unique_ptr<EchoClient> client(const std::string& address, const vek::kel::Properties& properties = {});
std::shared_ptr<vek::kel::rr::Server> server(const std::string& address, const vek::kel::Properties& properties = {});

// A service answering with a function of its own.
class EchoService final : public Echo {
 public:
  explicit EchoService(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {}
  std::string echo(const std::string& text) override { return answer_(text); }

 private:
  std::function<std::string(const std::string&)> answer_;
};

void registerEcho(vek::kel::rr::Server& server, const std::string& name, std::shared_ptr<vek::kel::rr::RrEntity> service);

// Threads that the middleware reported through its start hook.
bool isHookedThread(std::thread::id id);
std::size_t hookedThreadsStopped();

// Waits (bounded) until pred holds; false if it never did.
template <class P>
bool eventually(P pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs body on its own thread; a body still running after the bound is a
// deadlock: the process ends with a message instead of hanging the suite.
template <class F>
void withinBound(F body, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock)\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                 static_cast<long long>(bound.count()));
    std::_Exit(3);
  }
  done.get();
}

}  // namespace keltest
