// The logging library beside the middleware. Every middleware library links
// log4cplus, which starts a pool of four threads for asynchronous appenders
// when it is loaded. Nothing logs through it, and those idle threads would
// make every process that loads the middleware multi-threaded before the
// middleware starts a thread of its own (a fork() there warns of deadlocks
// in the child). libkel, always loaded after log4cplus, stops the pool.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/config.hxx>

namespace vek::kel::impl {
namespace {

// How long loading waits for the pool's threads to be gone.
constexpr auto kPoolEndWait = std::chrono::seconds(1);
// Threads of log4cplus's pool: it starts this many, whatever the machine.
constexpr std::size_t kPoolThreads = 4;
// Signals 1 to 31 but SIGKILL and SIGSTOP, which no thread can block.
constexpr unsigned long long kStandardSignals = 0x7ffbfeffULL;

// The threads that may be the pool's: the other threads of the process that
// block every signal, as log4cplus starts them. Others may do the same (a
// watchdog thread of the embedding, a sanitizer's own thread), and last.
std::vector<std::string> blockingThreads() {
  std::vector<std::string> found;
  const std::string self = std::to_string(gettid());
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent* task = readdir(tasks)) {
    const std::string tid = task->d_name;
    if (tid[0] == '.' || tid == self) continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((blocked & kStandardSignals) == kStandardSignals) found.push_back(tid);
      break;
    }
  }
  closedir(tasks);
  return found;
}

// The pool's threads detach themselves as they stop and end a moment later;
// until then the kernel lists them, the process counts them, and their
// stacks are not free for new threads. Waits until as many of the candidates
// as the pool had are gone: the others need not ever end.
void waitForPoolEnd(const std::vector<std::string>& candidates) {
  const std::size_t pool = std::min(kPoolThreads, candidates.size());
  const auto deadline = std::chrono::steady_clock::now() + kPoolEndWait;
  for (;;) {
    std::size_t gone = 0;
    for (const auto& tid : candidates) {
      if (access(("/proc/self/task/" + tid).c_str(), F_OK) != 0) ++gone;
    }
    if (gone >= pool || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct StopLoggingPool {
  StopLoggingPool() {
    const auto candidates = blockingThreads();
    log4cplus::deinitialize();
    waitForPoolEnd(candidates);
  }
} stopLoggingPool;

}  // namespace
}  // namespace vek::kel::impl
