// The clean stop: a thread that waits for the termination signals and runs the stop.
#include "cmd/core/stop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/log.h"
#include "app/task/journal.h"
#include "app/task/manager.h"
#include "app/task/run_gate.h"
#include "app/util/img/cmd.h"

namespace quorv::core {
namespace {

// Leaves room within the 2 seconds for writing out and exiting.
constexpr auto kCleanUpTime = std::chrono::milliseconds(1500);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

int waitSignal(const sigset_t& set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

[[noreturn]] void stopCleanly(int sig) {
  const auto deadline = std::chrono::steady_clock::now() + kCleanUpTime;
  const char* name = ::sigabbrev_np(sig);
  log::Info(fmt::format("stopping on SIG{}", name != nullptr ? name : "?"));
  // In this order: no run may start once the running tools are being killed.
  task::CloseRuns();
  task::Manager().Stop();
  img::StopTools();
  // A run busy in the back-end itself (decoding a large picture, say) cannot be killed like a tool;
  // its files are put in place for it, and its record stays for the next start.
  if (!task::WaitRuns(deadline)) {
    const int runs = task::PutBackRunning();
    log::Warn("stopping with compressions still running; their images are back under their own names",
              {{"runs", fmt::format("{}", runs)}});
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals() {
  std::thread([] {
    const sigset_t set = stopSignals();
    const int first = waitSignal(set);
    std::thread([first] { stopCleanly(first); }).detach();
    // A second signal: the default action, at once.
    const int second = waitSignal(set);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(second);
    std::_Exit(128 + second);
  }).detach();
}

}  // namespace quorv::core
