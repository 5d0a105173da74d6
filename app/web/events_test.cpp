// The events hub: every subscriber receives every event, in one order; one whose stream holds too
// much that is not written yet gets nothing more and is marked, the others go on; a subscriber
// that has left receives nothing.
#include "app/web/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace quorv::web {
namespace {

// A stream whose client reads nothing: every post stays in the backlog.
class HeldStream final : public rpc::Stream {
 public:
  bool Write(std::string_view) override { return true; }
  void Post(std::string message) override {
    std::scoped_lock lock(mu_);
    backlog_ += message.size();
    posted_.push_back(std::move(message));
  }
  size_t Backlog() const override {
    std::scoped_lock lock(mu_);
    return backlog_;
  }
  bool Wait(std::optional<rpc::Clock::time_point>) override { return false; }
  // What was posted, decoded.
  std::vector<uint64_t> Ids() {
    std::scoped_lock lock(mu_);
    std::vector<uint64_t> ids;
    for (const auto& m : posted_) {
      ::Event ev;
      EXPECT_TRUE(ev.ParseFromString(m));
      ids.push_back(ev.id());
    }
    return ids;
  }
  // The client read everything.
  void Drain() {
    std::scoped_lock lock(mu_);
    backlog_ = 0;
  }

 private:
  mutable std::mutex mu_;
  size_t backlog_ = 0;
  std::vector<std::string> posted_;
};

::Event Included(uint64_t id, size_t pathBytes) {
  ::Event ev;
  ev.set_kind(::Event::INCLUDED);
  ev.set_id(id);
  ev.mutable_image()->set_path(std::string(pathBytes, 'p'));
  return ev;
}

TEST(EventsHub, EverySubscriberGetsEveryEventAndOneLeftBehindIsMarked) {
  HeldStream a, b;
  EXPECT_FALSE(EventsWanted());
  BroadcastEvent(Included(1, 10));  // nobody holds a stream: lost
  {
    EventSubscription subA(a);
    {
      EventSubscription subB(b);
      EXPECT_TRUE(EventsWanted());
      // Events of 1 MiB each: the 17th passes the backlog of a stream that reads nothing.
      const size_t big = size_t{1} << 20;
      for (uint64_t id = 2; id <= 20; ++id) {
        BroadcastEvent(Included(id, big));
        if (id <= 10) a.Drain();  // a reads, for a while
      }
      EXPECT_TRUE(subB.Behind());
      EXPECT_FALSE(subA.Behind());
      const auto gotB = b.Ids();
      ASSERT_FALSE(gotB.empty());
      EXPECT_LT(gotB.size(), 16u);
      for (size_t i = 0; i < gotB.size(); ++i) EXPECT_EQ(gotB[i], i + 2);
      // Once behind, nothing more, even after its client catches up: it has missed events.
      b.Drain();
      BroadcastEvent(Included(21, 1));
      EXPECT_EQ(b.Ids(), gotB);
    }
    // a read until event 10: the ten after it fit in its backlog.
    EXPECT_FALSE(subA.Behind());
    std::vector<uint64_t> all;
    for (uint64_t id = 2; id <= 21; ++id) all.push_back(id);
    EXPECT_EQ(a.Ids(), all);
  }
  EXPECT_FALSE(EventsWanted());
  const size_t before = a.Ids().size();
  BroadcastEvent(Included(22, 1));
  EXPECT_EQ(a.Ids().size(), before) << "a subscriber that left gets nothing";
}

TEST(EventsHub, ASubscriberThatReadsGetsEveryEventInOrder) {
  HeldStream a, b;
  EventSubscription subA(a), subB(b);
  std::vector<uint64_t> want;
  for (uint64_t id = 1; id <= 1000; ++id) {
    BroadcastEvent(Included(id, 100));
    want.push_back(id);
  }
  EXPECT_EQ(a.Ids(), want);
  EXPECT_EQ(b.Ids(), want);
  EXPECT_FALSE(subA.Behind());
}

// A burst larger than the backlog, sent paced: the subscriber whose client reads gets all of it;
// the one whose client reads nothing is waited for once, for kPaceWait, and then falls behind.
TEST(EventsHub, APacedBurstWaitsForAReaderAndNotForEver) {
  HeldStream reading, stalled;
  std::atomic<bool> stop{false};
  std::thread client([&] {
    while (!stop.load()) {
      reading.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<uint64_t> want;
  {
    EventSubscription subReading(reading), subStalled(stalled);
    const size_t big = size_t{1} << 20;
    for (uint64_t id = 1; id <= 40; ++id) {
      BroadcastEventPaced(Included(id, big));
      want.push_back(id);
    }
    EXPECT_FALSE(subReading.Behind());
    EXPECT_TRUE(subStalled.Behind());
  }
  stop = true;
  client.join();
  EXPECT_EQ(reading.Ids(), want);
}

}  // namespace
}  // namespace quorv::web
