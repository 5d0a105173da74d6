// StreamReactor: the server side of one server-streaming call on gRPC's callback API, for handlers
// whose messages come from threads of their own (a walk, a timer, compression workers). The methods
// are registered in their raw form (messages as bytes, see rpc_codec.h); the reactor encodes what
// it sends.
//
// Messages are queued from any thread and written one at a time, in order, each as soon as the one
// before it is done, so each goes to the client as its own message. The response headers go out
// when the call starts, before any message: a client can tell that its call is held. The call
// learns that its client has gone from gRPC (OnCancel), without looking; a handler that waits does
// so with WaitUntilCancelled.
//
// The reactor deletes itself once gRPC is done with the call (OnDone), which comes only after
// FinishWith. A subclass that runs a thread of its own joins it in its destructor; that thread must
// call FinishWith as its last use of the reactor.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "app/web/rpc_codec.h"

namespace quorv::web {

// For the destructor of a reactor with a thread of its own: gRPC deletes a reactor on one of its
// own threads, but should it ever do so on the reactor's thread (within FinishWith), that thread
// cannot wait for itself; it touches nothing after FinishWith.
inline void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

template <class Message>
class StreamReactor : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  StreamReactor() { this->StartSendInitialMetadata(); }
  StreamReactor(const StreamReactor&) = delete;
  StreamReactor& operator=(const StreamReactor&) = delete;

  // Queues `msg` behind the messages queued before it. Any thread. Dropped, returning false, once
  // the stream is finishing or a write has failed (the client is gone), or when it cannot be
  // encoded.
  bool Send(const Message& msg) {
    grpc::ByteBuffer encoded;
    if (!Encode(msg, encoded).ok()) return false;
    const grpc::ByteBuffer* start = nullptr;
    {
      std::scoped_lock lock(mu_);
      if (finishing_ || broken_) return false;
      queue_.push_back(std::move(encoded));
      if (writing_) return true;
      writing_ = true;
      start = &queue_.front();
    }
    // Outside the lock: gRPC may run reactions on the calling thread. The queue's front stays
    // where it is until its write is done (a deque keeps its elements in place as it grows).
    this->StartWrite(start);
    return true;
  }

  // Waits until every message queued so far has been written or dropped.
  void WaitWritten() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !writing_; });
  }

  // Waits until `deadline` or until the call is cancelled; true when it has been cancelled.
  bool WaitUntilCancelled(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
  }

  // Ends the call with `status` once the queued messages are written. `last`, when given, is the
  // final message, written after the queued ones and before the status (encoded here: it need not
  // outlive the call). Later calls do nothing.
  void FinishWith(const Message* last = nullptr, grpc::Status status = grpc::Status::OK) {
    grpc::ByteBuffer encoded;
    const bool hasLast = last != nullptr && Encode(*last, encoded).ok();
    FinishWithEncoded(hasLast ? &encoded : nullptr, std::move(status));
  }

  // As FinishWith, with the final message already encoded (taken from `last`).
  void FinishWithEncoded(grpc::ByteBuffer* last, grpc::Status status = grpc::Status::OK) {
    const bool hasLast = last != nullptr;
    grpc::ByteBuffer encoded;
    if (hasLast) encoded.Swap(last);
    bool withLast = false;
    {
      std::scoped_lock lock(mu_);
      if (finishing_) return;
      finishing_ = true;
      hasLast_ = hasLast;
      last_ = std::move(encoded);
      status_ = std::move(status);
      if (writing_) return;  // OnWriteDone of the last queued message finishes
      withLast = hasLast_ && !broken_;
    }
    finish(withLast);
  }

 protected:
  ~StreamReactor() override = default;

  // Runs once when the call is cancelled (the client has gone, or the server is stopping), on a
  // gRPC thread: must not block.
  virtual void Cancelled() {}

 private:
  void OnWriteDone(bool ok) override {
    const grpc::ByteBuffer* next = nullptr;
    bool finishNow = false;
    bool withLast = false;
    {
      std::unique_lock lock(mu_);
      if (lastWriting_) {
        lastWriting_ = false;
        lock.unlock();
        this->Finish(status_);
        return;
      }
      queue_.pop_front();
      if (!ok) {
        broken_ = true;  // nothing written after a failed write gets through
        queue_.clear();
      }
      if (!queue_.empty()) {
        next = &queue_.front();
      } else {
        writing_ = false;
        finishNow = finishing_;
        withLast = hasLast_ && !broken_;
        cv_.notify_all();
      }
    }
    if (next != nullptr) {
      this->StartWrite(next);
    } else if (finishNow) {
      finish(withLast);
    }
  }

  void OnCancel() override {
    {
      std::scoped_lock lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    }
    Cancelled();
  }

  void OnDone() override { delete this; }

  // Called once, with no write in flight. A failed write drops the last message too. The final
  // message is written on its own and the status follows once it is done: sent together in one
  // batch through the in-process channel, the client now and then saw the status without the
  // message (under a load of 200 clients, about one Include in a hundred ended without its final
  // message).
  void finish(bool withLast) {
    if (withLast) {
      {
        std::scoped_lock lock(mu_);
        lastWriting_ = true;
      }
      this->StartWrite(&last_);
    } else {
      this->Finish(status_);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpc::ByteBuffer> queue_;  // the front is being written while writing_ is set
  bool writing_ = false;
  bool broken_ = false;
  bool cancelled_ = false;
  bool finishing_ = false;
  bool hasLast_ = false;
  bool lastWriting_ = false;  // the final message is being written; the status follows
  grpc::ByteBuffer last_;
  grpc::Status status_;
};

// A stream that ends at once with `status` (a request that could not be decoded), no message sent.
template <class Message>
StreamReactor<Message>* RefusedStream(grpc::Status status) {
  auto* reactor = new StreamReactor<Message>();
  reactor->FinishWith(nullptr, std::move(status));
  return reactor;
}

}  // namespace quorv::web
