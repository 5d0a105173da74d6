// A task queue for httplib that gives every connection its own thread, so any number of
// long-lived streams never starves other requests (httplib's own pool has a fixed size).
//
// shutdown() waits until every connection thread has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include <httplib.h>

namespace quorv::web {

class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;  // guarded by mu_
};

}  // namespace quorv::web
