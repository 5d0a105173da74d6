// A task queue for httplib that gives every connection its own thread, so any number of
// long-lived streams never starves other requests (httplib's own pool has a fixed size), with at
// most `limit` connection threads at once: each connection holds a descriptor and a thread, and
// the tools need descriptors of their own. At the limit the acceptor waits for a thread to end, so
// further connections wait in the listen backlog rather than take descriptors. When no thread can
// be started at all, the connection is refused on the accepting thread, which reads nothing of it
// (RefusingHere() tells the connection's code so).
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
  explicit ThreadPerConnection(size_t limit);
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // Whether the current thread runs a connection only to refuse it.
  static bool RefusingHere();

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;  // guarded by mu_
  bool warned_ = false;  // guarded by mu_
};

}  // namespace quorv::web
