// The events hub: every open Events stream receives every event. Unlike the progress-stream holder
// (progress.h, one subscriber), any number of subscribers are held.
//
// An event is encoded once and posted to each subscriber's stream, never waited for: the senders
// are compression workers and the task manager's callers. A subscriber whose stream holds more than
// kEventBacklog bytes not yet written has fallen too far behind: it is sent nothing more and is
// marked, and its call ends with a status (the client then reloads with Images). One lock covers
// subscribing, unsubscribing and every send, so a subscriber that has left receives nothing and
// events from several threads reach every subscriber in one order. All functions are safe from any
// thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "app/web/rpc.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::web {

inline constexpr size_t kEventBacklog = size_t{16} << 20;

// One Events call's place in the hub, for as long as it lives.
class EventSubscription {
 public:
  explicit EventSubscription(rpc::Stream& out);
  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // Fell too far behind: no more events come.
  bool Behind() const { return behind_.load(std::memory_order_acquire); }

  // For the hub, under its lock.
  void Deliver(const std::string& bytes);

 private:
  rpc::Stream& out_;
  std::atomic<bool> behind_{false};
};

// Whether any subscriber is held: an event nobody receives need not be made.
bool EventsWanted();
// Sends the event to every subscriber.
void BroadcastEvent(const ::Event& ev);

}  // namespace quorv::web
