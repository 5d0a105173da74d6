// Helpers shared by the task manager's tests: a scratch directory, a recorder of the manager's
// callbacks, and a gate that holds fake compressions until the test opens it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/task/manager.h"
#include "app/util/fileio.h"
#include "app/util/path.h"

namespace quorv::task::testutil {

constexpr auto kPatience = std::chrono::seconds(20);

// A fresh directory under the system's temporary directory, deleted with its content at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorv-manager-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  // Writes a file at the relative path (parents created) and returns its full path.
  std::string File(const std::string& rel, const std::string& bytes = "data") const {
    std::string p = util::JoinPath(path_, rel);
    EXPECT_TRUE(util::MkdirAll(util::DirPath(p)).ok());
    EXPECT_TRUE(util::WriteFile(p, bytes).ok());
    return p;
  }

 private:
  std::string path_;
};

// Records the manager's callbacks as "start <id>", "ok <id>" and "fail <id> <text>".
class Events {
 public:
  void Install(taskManager& m) {
    m.OnCompressStart = [this](const std::shared_ptr<TaskImage>& im) { Add("start " + std::to_string(im->ID)); };
    m.OnCompressSuccess = [this](const std::shared_ptr<TaskImage>& im) { Add("ok " + std::to_string(im->ID)); };
    m.OnCompressFailed = [this](const std::shared_ptr<TaskImage>& im, const Error& e) {
      Add("fail " + std::to_string(im->ID) + " " + e.Text());
    };
  }
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard l(mu_);
    return events_;
  }
  // The events of one image.
  std::vector<std::string> Of(uint64_t id) {
    const std::string idText = std::to_string(id);
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      auto first = e.find(' ');
      auto second = e.find(' ', first + 1);
      if (e.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1) == idText) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Number of end callbacks (ok or fail) so far.
  size_t Ended() {
    std::lock_guard l(mu_);
    return endedLocked();
  }
  // Waits until n runs have ended; false on running out of patience.
  bool WaitEnded(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return endedLocked() >= n; });
  }
  // Waits until a run of the image has started.
  bool WaitStarted(uint64_t id) {
    const std::string start = "start " + std::to_string(id);
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return std::find(events_.begin(), events_.end(), start) != events_.end(); });
  }
  // Waits until a run of the image has ended, with success or failure.
  bool WaitRunEnded(uint64_t id) {
    const std::string ok = "ok " + std::to_string(id), failed = "fail " + std::to_string(id) + " ";
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const std::string& e) { return e == ok || e.starts_with(failed); });
    });
  }

 private:
  size_t endedLocked() const {
    size_t n = 0;
    for (const auto& e : events_) n += e.starts_with("ok ") || e.starts_with("fail ");
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Closed until Open(); Wait() blocks until then (or until patience runs out).
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A fake compression that, like the real one, holds the image's lock for its whole run.
inline taskManager::CompressFunc Locked(std::function<Error(TaskImage&)> body) {
  return [body = std::move(body)](TaskImage& im) {
    std::lock_guard l(im.Mutex());
    return body(im);
  };
}

inline std::vector<uint64_t> IDs(const std::vector<std::shared_ptr<TaskImage>>& images) {
  std::vector<uint64_t> ids;
  for (const auto& im : images) ids.push_back(im->ID);
  return ids;
}

}  // namespace quorv::task::testutil
