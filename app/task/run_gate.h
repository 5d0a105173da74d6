// The gate every compression run passes (Compress of a task image, CompressSync), so that a stopping
// process can refuse new runs and wait until the running ones have put their files back.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>

#include "app/error.h"

namespace quorv::task {

// A run that may go on; leaving its scope ends it. Movable only.
class RunPass {
 public:
  RunPass() = default;
  RunPass(RunPass&& other) noexcept : held_(other.held_) { other.held_ = false; }
  RunPass& operator=(RunPass&&) = delete;
  RunPass(const RunPass&) = delete;
  RunPass& operator=(const RunPass&) = delete;
  ~RunPass();

 private:
  friend Result<RunPass> EnterRun();
  explicit RunPass(bool held) : held_(held) {}
  bool held_ = false;
};

// The error of a run refused because the process is stopping.
inline const Error errorStopping = Error::New("stopping");

// A pass for one run, or errorStopping once CloseRuns has been called.
[[nodiscard]] Result<RunPass> EnterRun();

// Refuses every later run. Runs already in go on.
void CloseRuns();

// Waits until no run is in, or the deadline has passed; true when none is.
bool WaitRuns(std::chrono::steady_clock::time_point deadline);

// Opens the gate again (tests only).
void ReopenRunsForTest();

}  // namespace quorv::task
