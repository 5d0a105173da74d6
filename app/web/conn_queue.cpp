// Thread-per-connection task queue.
#include "app/web/conn_queue.h"

#include <system_error>
#include <thread>

namespace quorv::web {

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  {
    std::scoped_lock lock(mu_);
    ++running_;
  }
  auto run = [this, fn = std::move(fn)] {
    fn();
    // Notified under the lock: shutdown() cannot return, and the queue cannot go, before this
    // thread is done with it.
    std::scoped_lock lock(mu_);
    --running_;
    cv_.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serve the connection on the accepting thread rather than drop it.
    run();
  }
}

void ThreadPerConnection::shutdown() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace quorv::web
