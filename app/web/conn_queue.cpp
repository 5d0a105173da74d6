// Thread-per-connection task queue with a bound.
#include "app/web/conn_queue.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "app/log.h"

namespace quorv::web {
namespace {

thread_local bool tRefusing = false;

}  // namespace

ThreadPerConnection::ThreadPerConnection(size_t limit) : limit_(limit > 0 ? limit : 1) {}

bool ThreadPerConnection::RefusingHere() { return tRefusing; }

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  {
    std::unique_lock lock(mu_);
    if (running_ >= limit_ && !warned_) {
      warned_ = true;
      log::Warn("connection limit reached; new connections wait", {{"limit", fmt::format("{}", limit_)}});
    }
    cv_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
  }
  auto done = [this] {
    // Notified under the lock: shutdown() cannot return, and the queue cannot go, before this
    // thread is done with it.
    std::scoped_lock lock(mu_);
    --running_;
    cv_.notify_all();
  };
  try {
    std::thread([fn, done] {
      fn();
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection is answered 503 and closed here, without being read.
    tRefusing = true;
    fn();
    tRefusing = false;
    done();
  }
}

void ThreadPerConnection::shutdown() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace quorv::web
