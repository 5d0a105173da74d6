// Handoff<T>: a rendezvous queue without buffer. Send() returns only once a receiver has taken the
// value (or the queue was closed: then it returns false and the value is dropped). Receive() waits
// for a value and returns nullopt once the queue is closed and no sender is pending.
// Safe for any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace quorv::util {

template <class T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  bool Send(T value) {
    std::unique_lock lock(mu_);
    // One value in the slot at a time; later senders wait for their turn.
    cv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Closed before anyone took it.
    slot_.reset();
    cv_.notify_all();
    return false;
  }

  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  // Ends the stream: pending and later sends fail, receivers see the end.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace quorv::util
