// The gate of compression runs: a count of runs in, and whether new ones may enter.
#include "app/task/run_gate.h"

#include <condition_variable>
#include <mutex>

namespace quorv::task {
namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;
};

Gate& gate() {
  // Never destroyed: runs on other threads may still leave while the process exits.
  static Gate* const g = new Gate();
  return *g;
}

}  // namespace

RunPass::~RunPass() {
  if (!held_) return;
  Gate& g = gate();
  std::scoped_lock l(g.mu);
  if (--g.running == 0) g.idle.notify_all();
}

Result<RunPass> EnterRun() {
  Gate& g = gate();
  std::scoped_lock l(g.mu);
  if (g.closed) return Fail(errorStopping);
  g.running++;
  return RunPass(true);
}

void CloseRuns() {
  Gate& g = gate();
  std::scoped_lock l(g.mu);
  g.closed = true;
}

bool WaitRuns(std::chrono::steady_clock::time_point deadline) {
  Gate& g = gate();
  std::unique_lock l(g.mu);
  return g.idle.wait_until(l, deadline, [&] { return g.running == 0; });
}

void ReopenRunsForTest() {
  Gate& g = gate();
  std::scoped_lock l(g.mu);
  g.closed = false;
}

}  // namespace quorv::task
