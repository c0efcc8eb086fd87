#pragma once
// Threads that race on shared entities: they start together behind a
// barrier; each copier runs its rounds, and the setters loop until every
// copier is done. A check reports what it found wrong as a text (empty when
// all is well); the first few reports are kept for the test to show.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel_race {

class Race {
 public:
  // step(n) runs for n = 1, 2, 3, ... until the copiers are done.
  void setter(std::function<std::string(unsigned)> step) { setters_.push_back(std::move(step)); }
  // round(r) runs for r = 0 .. rounds - 1.
  void copier(unsigned rounds, std::function<std::string(unsigned)> round) {
    copiers_.push_back({rounds, std::move(round)});
  }

  // Runs every thread to its end; the problems seen, at most kKept of them.
  std::vector<std::string> run() {
    const std::size_t threads = setters_.size() + copiers_.size();
    copiersLeft_ = copiers_.size();
    std::vector<std::thread> running;
    running.reserve(threads);
    for (auto& step : setters_) {
      running.emplace_back([this, threads, &step] {
        arrive(threads);
        for (unsigned n = 1; copiersLeft_.load() > 0; ++n) guarded([&] { return step(n); });
      });
    }
    for (auto& copier : copiers_) {
      running.emplace_back([this, threads, &copier] {
        arrive(threads);
        for (unsigned r = 0; r < copier.rounds; ++r) guarded([&] { return copier.round(r); });
        --copiersLeft_;
      });
    }
    for (auto& thread : running) thread.join();
    return problems_;
  }

 private:
  static constexpr std::size_t kKept = 5;

  struct Copier {
    unsigned rounds;
    std::function<std::string(unsigned)> round;
  };

  void arrive(std::size_t threads) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++arrived_ == threads) {
      started_.notify_all();
    } else {
      started_.wait(lock, [&] { return arrived_ == threads; });
    }
  }

  template <class F>
  void guarded(F&& body) {
    std::string problem;
    try {
      problem = body();
    } catch (const std::exception& e) {
      problem = std::string("exception: ") + e.what();
    } catch (...) {
      problem = "unknown exception";
    }
    if (problem.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (problems_.size() < kKept) problems_.push_back(std::move(problem));
  }

  std::vector<std::function<std::string(unsigned)>> setters_;
  std::vector<Copier> copiers_;
  std::atomic<std::size_t> copiersLeft_{0};
  std::mutex mutex_;
  std::condition_variable started_;
  std::size_t arrived_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace kel_race
