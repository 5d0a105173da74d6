// Handoff<T>: a rendezvous queue without buffer. Send() returns only once a receiver has the value:
// it has taken it, or it was already waiting in Receive() and the value is now set aside for it
// (it returns that value, whatever happens after). When the queue is closed before that, Send()
// returns false and the value is dropped. Receive() waits for a value and returns nullopt once the
// queue is closed and no sender is pending. Safe for any number of senders and receivers.
//
// Thread wake-ups are what a hand-over costs: discovering a large folder makes two hand-overs per
// file. So a sender that finds a receiver waiting does not also wait for that receiver to run,
// senders and receivers sleep on separate condition variables, and every notification is made
// after the lock is released, so that a woken thread does not at once block on the mutex.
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
    senderCv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++sent_;
    // A receiver waiting in Receive() leaves it only with a value while the slot holds one, even
    // after Close(): this value is as good as taken.
    const bool setAside = parked_ > setAside_;
    if (setAside) ++setAside_;
    lock.unlock();
    receiverCv_.notify_one();
    if (setAside) return true;

    lock.lock();
    senderCv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Closed before anyone took it.
    slot_.reset();
    lock.unlock();
    senderCv_.notify_all();
    return false;
  }

  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    if (!slot_.has_value() && !closed_) {
      ++parked_;
      receiverCv_.wait(lock, [&] { return slot_.has_value() || closed_; });
      --parked_;
      // Possibly the value set aside for this receiver; when another receiver took that one
      // first, the count stays one too high until a waiting receiver next gets a value, which
      // only makes later senders wait for the take themselves.
      if (slot_.has_value() && setAside_ > 0) --setAside_;
    }
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    ++taken_;
    lock.unlock();
    // The sender waiting for this ticket, and any sender waiting for the slot.
    senderCv_.notify_all();
    return v;
  }

  // Ends the stream: pending and later sends fail, receivers see the end.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    senderCv_.notify_all();
    receiverCv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable senderCv_;    // slot free, or the sender's value taken
  std::condition_variable receiverCv_;  // a value in the slot
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  int parked_ = 0;    // receivers waiting in Receive()
  int setAside_ = 0;  // of those, how many a value has been promised to
  bool closed_ = false;
};

}  // namespace quorv::util
