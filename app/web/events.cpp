#include "app/web/events.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quorv::web {
namespace {

std::mutex gHubMu;
std::vector<EventSubscription*> gSubscribers;  // guarded by gHubMu
std::atomic<size_t> gCount{0};

}  // namespace

EventSubscription::EventSubscription(rpc::Stream& out) : out_(out) {
  std::scoped_lock lock(gHubMu);
  gSubscribers.push_back(this);
  gCount.store(gSubscribers.size(), std::memory_order_release);
}

EventSubscription::~EventSubscription() {
  std::scoped_lock lock(gHubMu);
  std::erase(gSubscribers, this);
  gCount.store(gSubscribers.size(), std::memory_order_release);
}

void EventSubscription::Deliver(const std::string& bytes) {
  if (behind_.load(std::memory_order_relaxed)) return;
  // From here the client would miss events: it is told so and not sent a list with a hole.
  if (out_.Backlog() + bytes.size() > kEventBacklog) {
    behind_.store(true, std::memory_order_release);
    return;
  }
  out_.Post(bytes);
}

bool EventsWanted() { return gCount.load(std::memory_order_acquire) != 0; }

void BroadcastEvent(const ::Event& ev) {
  if (!EventsWanted()) return;
  std::string bytes;
  if (!ev.SerializeToString(&bytes)) return;
  std::scoped_lock lock(gHubMu);
  for (EventSubscription* s : gSubscribers) s->Deliver(bytes);
}

}  // namespace quorv::web
